// libFuzzer target for the call's packet entry points: arbitrary bytes given
// to DeliverRtp (with every media type and flag), DeliverRtcp and
// OnRecoveredPacket of a started call with small test streams (an audio and a
// video receive stream, the call's own audio send stream). A sink checks
// that what reaches it is a whole packet of its own SSRC.
//
// Input: byte 0 picks the entry point and the flags, byte 1 the media type
// (0..3), the rest is the packet, copied to an exact-size buffer so that
// ASan sees any over-read.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "base/rtc_base/logging.h"
#include "base/system_wrappers/clock.h"
#include "rqse/call/audio_receive_stream.h"
#include "rqse/call/audio_send_stream.h"
#include "rqse/call/call_impl.h"
#include "rqse/call/rtp_transport_controller_send.h"
#include "rqse/rqse_context.h"
#include "rqse/rtp_rtcp/rtp_extension_uris.h"
#include "rqse/rtp_rtcp/rtp_packet.h"
#include "rqse/rtp_rtcp/rtp_sender.h"
#include "rqse/video/video_receive_stream.h"
#include "rqse/video/video_send_stream.h"

namespace {

using namespace webrtc_qos;

constexpr uint32_t kAudioSsrc = 0x11223344;
constexpr uint32_t kVideoSsrc = 0x55667788;
constexpr uint32_t kVideoRtxSsrc = 0x55667789;

// A delivered packet must be whole and one of the sink's SSRCs.
void CheckPacket(const RtpPacketReceived& p, uint32_t a, uint32_t b) {
  if ((p.Ssrc() != a && p.Ssrc() != b) || p.size() < 12 ||
      p.headers_size() + p.payload_size() + p.padding_size() != p.size()) {
    abort();
  }
}

class FuzzAudioReceive : public AudioReceiveStream,
                         public RtpPacketSinkInterface {
 public:
  explicit FuzzAudioReceive(RtpDemuxer* d) : d_(d) {
    d_->AddSink(kAudioSsrc, this);
  }
  ~FuzzAudioReceive() override { d_->RemoveSink(this); }
  int GetAudioFrameWithInfo(webrtc::AudioFrame*, bool*) override { return 0; }
  void OnRtpPacket(const RtpPacketReceived& p) override {
    CheckPacket(p, kAudioSsrc, kAudioSsrc);
  }

 private:
  RtpDemuxer* d_;
};

class FuzzVideoReceive : public VideoReceiveStream,
                         public RtpPacketSinkInterface {
 public:
  explicit FuzzVideoReceive(RtpDemuxer* d) : d_(d) {
    d_->AddSink(kVideoSsrc, this);
    d_->AddSink(kVideoRtxSsrc, this);
  }
  ~FuzzVideoReceive() override { d_->RemoveSink(this); }
  void Start() override {}
  void OnDecodeResult(const VideoDecodeResult&) override {}
  void OnRtpPacket(const RtpPacketReceived& p) override {
    CheckPacket(p, kVideoSsrc, kVideoRtxSsrc);
  }

 private:
  RtpDemuxer* d_;
};

// Where the call's own packets (feedback, reports) go.
class DropTransport : public Transport {
 public:
  bool SendRtp(const uint8_t*, size_t, const PacketOptions&) override {
    return true;
  }
  bool SendRtcp(const uint8_t*, size_t) override { return true; }
};

class FuzzStreams : public CallStreamFactory {
 public:
  std::unique_ptr<AudioSendStream> CreateAudioSendStream(
      const AudioSendStreamConfig&) override {
    return nullptr;
  }
  std::unique_ptr<AudioReceiveStream> CreateAudioReceiveStream(
      RtpDemuxer* d,
      PacketRouter*,
      const AudioReceiveStreamConfig&) override {
    return std::make_unique<FuzzAudioReceive>(d);
  }
  std::unique_ptr<VideoSendStream> CreateVideoSendStream(
      const VideoSendStreamConfig&,
      rtc::Thread*,
      RtpTransportControllerSend*) override {
    return nullptr;
  }
  std::unique_ptr<VideoReceiveStream> CreateVideoReceiveStream(
      RtpDemuxer* d,
      int32_t,
      PacketRouter*,
      VideoReceiveStreamConfig,
      ProcessThread*,
      CallStats*) override {
    return std::make_unique<FuzzVideoReceive>(d);
  }
};

CallImpl* MakeCall() {
  rtc::LogMessage::SetConsoleSeverity(rtc::LS_NONE);
  static rqse_context context;
  static FuzzStreams streams;
  CallConfig config;
  config.context = &context;
  CallImpl::Dependencies deps;
  deps.transport = std::make_shared<RtpTransportControllerSend>(
      webrtc::Clock::GetRealTimeClock(), nullptr, 1000000, 50000, 5000000,
      &context, 4);
  deps.stream_factory = &streams;
  CallImpl* call = CallImpl::Create(config, std::move(deps)).release();
  call->Start();
  const std::vector<std::pair<std::string, int32_t>> ext = {
      {kTransportSequenceNumberUri, 5}, {kAudioLevelUri, 1}};
  AudioReceiveStreamConfig ac;
  ac.ssrc = kAudioSsrc;
  ac.extensions = ext;
  call->CreateAudioReceiveStream(ac);
  VideoReceiveStreamConfig vc;
  vc.ssrc = kVideoSsrc;
  vc.rtx_ssrc = kVideoRtxSsrc;
  vc.extensions = ext;
  call->CreateVideoReceiveStream(vc);
  AudioSendStreamConfig sc;
  sc.ssrc = 0x0A0B0C0D;
  sc.payload_name = "opus";
  sc.pt = 111;
  sc.spl_rt = 48000;
  sc.chn_cnt = 2;
  sc.context = &context;
  static DropTransport drop;
  sc.transport = &drop;
  call->CreateAudioSendStream(sc);
  return call;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static CallImpl* call = MakeCall();
  if (size < 2)
    return 0;
  const uint8_t op = data[0];
  const int32_t media = data[1] & 3;
  const size_t n = size - 2;
  std::unique_ptr<uint8_t[]> bytes(new uint8_t[n ? n : 1]);
  if (n)
    memcpy(bytes.get(), data + 2, n);
  int32_t status = 0;
  switch (op % 3) {
    case 0:
      status = call->DeliverRtp(media, bytes.get(), n, (op & 0x10) ? -1 : 1500,
                                (op & 0x20) != 0, (op & 0x40) != 0);
      break;
    case 1:
      status = call->DeliverRtcp(media, bytes.get(), n);
      break;
    default:
      call->OnRecoveredPacket(bytes.get(), n);
      break;
  }
  if (status < 0 || status > 2)
    abort();
  return 0;
}
