// libFuzzer target for the RTP receiver: the input is a sequence of packets
// (a length byte, then that many bytes, each in its own exact-size copy),
// fed to a fresh audio or video receiver (first byte) with RED,
// telephone-event and comfort-noise types registered.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "base/rtc_base/logging.h"
#include "base/system_wrappers/clock.h"
#include "rqse/rtp_rtcp/rtp_receiver.h"
#include "rqse/rtp_rtcp/rtp_utility.h"

namespace {

// Serves as both the data and the feedback callback of the receiver, accepting everything.
class DiscardingStream : public webrtc_qos::RtpData,
                         public webrtc_qos::RtpFeedback {
 public:
  int32_t OnReceivedPayloadData(const uint8_t* payload,
                                size_t size,
                                const webrtc_qos::WebRtcRTPHeader*) override {
    // Touch every delivered byte so an over-read shows.
    uint32_t sum = 0;
    for (size_t i = 0; i < size; ++i)
      sum += payload[i];
    // Gives the reads above a result that is used.
    sink_ += sum;
    return 0;
  }
  int32_t OnInitializeDecoder(int8_t,
                              const char*,
                              int,
                              size_t,
                              uint32_t) override {
    return 0;
  }
  void OnIncomingSSRCChanged(uint32_t) override {}
  void OnIncomingCSRCChanged(uint32_t, bool) override {}

 private:
  uint32_t sink_ = 0;
};

webrtc_qos::CodecInst Audio(int pt, const char* name, int freq) {
  webrtc_qos::CodecInst codec;
  codec.pltype = pt;
  strncpy(codec.plname, name, sizeof(codec.plname) - 1);
  codec.plfreq = freq;
  codec.channels = 1;
  return codec;
}

webrtc_qos::VideoCodec Video(int pt,
                             const char* name,
                             webrtc_qos::VideoCodecType type) {
  webrtc_qos::VideoCodec codec;
  codec.codecType = type;
  strncpy(codec.plName, name, sizeof(codec.plName) - 1);
  codec.plType = static_cast<uint8_t>(pt);
  return codec;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built on the first input and reused for later ones, with logging silenced at the same time.
  // Extension types 1 to 13 are registered under ids equal to their own numbers.
  static const webrtc_qos::RtpHeaderExtensionMap map = [] {
    rtc::LogMessage::SetConsoleSeverity(rtc::LS_NONE);
    webrtc_qos::RtpHeaderExtensionMap m;
    for (int type = 1; type <= 13; ++type)
      m.RegisterByType(type, type);
    return m;
  }();
  // At least the selector byte is needed; the upper bound limits the work for one input.
  if (size < 1 || size > 8192)
    return 0;
  const bool audio = data[0] & 1;
  ++data;
  --size;

  // The stream and the registry are declared before the receiver so that they are destroyed after
  // it: the receiver's destructor still reports its remaining CSRCs to the stream.
  DiscardingStream stream;
  webrtc_qos::RTPPayloadRegistry registry;
  auto receiver =
      audio
          ? webrtc_qos::RtpReceiver::CreateAudioReceiver(
                webrtc::Clock::GetRealTimeClock(), &stream, &stream, &registry)
          : webrtc_qos::RtpReceiver::CreateVideoReceiver(
                webrtc::Clock::GetRealTimeClock(), &stream, &stream, &registry);
  if (audio) {
    receiver->RegisterReceivePayload(Audio(111, "opus", 48000));
    receiver->RegisterReceivePayload(Audio(100, "red", 48000));
    receiver->RegisterReceivePayload(Audio(101, "telephone-event", 8000));
    receiver->RegisterReceivePayload(Audio(13, "CN", 8000));
    // Lets telephone events reach the data callback instead of being dropped. Audio only, as the
    // video receiver's handler is null.
    receiver->GetTelephoneEventHandler()->SetTelephoneEventForwardToDecoder(
        true);
  } else {
    receiver->RegisterReceivePayload(
        Video(96, "H264", webrtc_qos::kVideoCodecH264));
    receiver->RegisterReceivePayload(
        Video(98, "HEVC", webrtc_qos::kVideoCodecHEVC));
    receiver->RegisterReceivePayload(
        Video(99, "generic", webrtc_qos::kVideoCodecGeneric));
    receiver->RegisterReceivePayload(
        Video(100, "red", webrtc_qos::kVideoCodecRED));
    receiver->RegisterReceivePayload(
        Video(97, "VP8", webrtc_qos::kVideoCodecVP8));
  }
  // The length is clamped to what is left. The bytes 3 a b c 0 5 x give packets of 3, 0 and 1
  // bytes, since the 5 finds a single byte behind it. Each round uses up at least the length byte,
  // so the loop ends.
  while (size > 0) {
    const size_t length = std::min<size_t>(data[0], size - 1);
    ++data;
    --size;
    std::unique_ptr<uint8_t[]> packet(new uint8_t[length > 0 ? length : 1]);
    if (length > 0)
      memcpy(packet.get(), data, length);
    data += length;
    size -= length;
    webrtc_qos::RTPHeader header;
    webrtc_qos::RtpUtility::RtpHeaderParser parser(packet.get(), length, 0);
    // A packet whose header does not parse is skipped, and the receiver keeps its state for the
    // next one.
    if (!parser.Parse(&header, &map))
      continue;
    // Padding is still counted here; the receiver takes it off using the header's padding length.
    const size_t payload_length = length - header.headerLength;
    receiver->IncomingRtpPacket(header, packet.get() + header.headerLength,
                                payload_length, {}, true);
  }
  return 0;
}
