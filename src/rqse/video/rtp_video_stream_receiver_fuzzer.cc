// libFuzzer target for the video RTP receiver's OnRtpPacket: a run of
// packets with arbitrary headers and payloads, their payload types and
// SSRCs steered towards the configured media, RED, ULPFEC, RS-FEC and RTX
// types so that every encapsulation is reached, through one receiver set
// up by the first byte (duv mode, FEC scheme, RTX, NACK, out-of-band
// parameter sets). Time is simulated and moves by the input. ASan and
// UBSan report what goes wrong; nothing else is checked.
//
// Input: config byte, then repeated: flags (bits 0-2 payload type choice,
// 3 RTX SSRC, 4 decode the newest picture), time step (ms), length (two
// bytes), packet bytes (header included; the SSRC and payload type are
// overwritten).
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/rtc_base/time_utils.h"
#include "base/system_wrappers/clock.h"
#include "rqse/common_types.h"
#include "rqse/rqse_context.h"
#include "rqse/rtp_rtcp/rtp_packet.h"
#include "rqse/rtp_rtcp/rtp_sender.h"
#include "rqse/video/rtp_video_stream_receiver.h"
#include "rqse/video_coding/frame_object.h"
#include "rqse/video_coding/nack_module.h"

namespace {

constexpr uint32_t kFuzzSsrc = 0x1234;
constexpr uint32_t kFuzzRtxSsrc = 0x5678;
constexpr uint8_t kFuzzPayloadTypes[8] = {96, 125, 127, 118, 98, 99, 0, 96};

class FuzzTransport : public webrtc_qos::Transport {
 public:
  bool SendRtp(const uint8_t*,
               size_t,
               const webrtc_qos::PacketOptions&) override {
    return true;
  }
  bool SendRtcp(const uint8_t*, size_t) override { return true; }
};

class FuzzSenders : public webrtc_qos::NackSender,
                    public webrtc_qos::KeyFrameRequestSender {
 public:
  void SendNack(const std::vector<uint16_t>&) override {}
  void RequestKeyFrame() override {}
  void RequestReferencePictureSelection(uint64_t) override {}
  void RequestVbcm(uint64_t) override {}
  bool LtrEnabled() override { return false; }
  void GetLtrRecoveryInfo(webrtc_qos::LtrRecoveryInfo*) override {}
};

class FuzzFrames : public webrtc_qos::video_coding::OnCompleteFrameCallback {
 public:
  void OnCompleteFrame(std::unique_ptr<webrtc_qos::video_coding::RtpFrameObject>
                           frame) override {
    last_picture_id = frame->picture_id;
  }
  uint16_t last_picture_id = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1)
    return 0;
  static webrtc::SimulatedClock* clock = [] {
    auto* c = new webrtc::SimulatedClock(1000000000);
    rtc::SetClockForTesting(c);
    return c;
  }();
  const uint8_t config_byte = data[0];
  webrtc_qos::rqse_context context;
  context.duv_mode = (config_byte & 3) == 3   ? 3
                     : (config_byte & 3) == 2 ? 2
                                              : 0;
  webrtc_qos::RtpVideoStreamReceiverConfig config;
  config.remote_ssrc = kFuzzSsrc;
  config.context = &context;
  config.red_payload_type = 125;
  if (config_byte & 4)
    config.rsfec_payload_type = 118;
  else
    config.ulpfec_payload_type = 127;
  if (config_byte & 8) {
    config.rtx_ssrc = kFuzzRtxSsrc;
    config.red_rtx_payload_types[0] = 98;
  }
  config.nack_history_ms = (config_byte & 16) ? 0 : 1000;
  config.rsfec_receive = (config_byte & 32) != 0;

  FuzzTransport transport;
  FuzzSenders senders;
  FuzzFrames frames;
  webrtc_qos::RtpVideoStreamReceiver receiver(&transport, nullptr, nullptr,
                                              &config, {}, nullptr, &senders,
                                              &senders, &frames, nullptr);
  webrtc_qos::VideoCodec h264;
  h264.codecType = webrtc_qos::kVideoCodecH264;
  strcpy(h264.plName, "H264");
  h264.plType = 96;
  std::map<std::string, std::string> params;
  if (config_byte & 64) {
    // The parameter sets of a 64x48 x264 stream.
    params["sprop-parameter-sets"] = "Z2QACqyyCPQgAAADACAAAAZB4kTJ,aOvBEsiw";
  }
  receiver.AddReceiveCodec(h264, params);
  receiver.StartReceive();

  size_t at = 1;
  while (size - at >= 4) {
    const uint8_t flags = data[at];
    clock->AdvanceTimeMilliseconds(data[at + 1]);
    size_t length = (static_cast<size_t>(data[at + 2]) << 8) | data[at + 3];
    at += 4;
    if (length > size - at)
      length = size - at;
    std::vector<uint8_t> bytes(data + at, data + at + length);
    at += length;
    if (bytes.size() >= 12) {
      bytes[0] = static_cast<uint8_t>(0x80 | (bytes[0] & 0x3F));
      bytes[1] = static_cast<uint8_t>((bytes[1] & 0x80) |
                                      kFuzzPayloadTypes[flags & 7]);
      const uint32_t ssrc = (flags & 8) ? kFuzzRtxSsrc : kFuzzSsrc;
      bytes[8] = static_cast<uint8_t>(ssrc >> 24);
      bytes[9] = static_cast<uint8_t>(ssrc >> 16);
      bytes[10] = static_cast<uint8_t>(ssrc >> 8);
      bytes[11] = static_cast<uint8_t>(ssrc);
    }
    webrtc_qos::RtpPacketReceived packet(nullptr);
    if (packet.Parse(bytes.data(), bytes.size())) {
      packet.set_arrival_time_ms(clock->TimeInMilliseconds());
      receiver.OnRtpPacket(packet);
    }
    if (flags & 16)
      receiver.FrameDecoded(frames.last_picture_id);
  }
  receiver.StopReceive();
  return 0;
}
