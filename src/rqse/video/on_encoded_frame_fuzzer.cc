// libFuzzer target for the video send stream's encoded-frame entry
// (VideoSendStreamImpl::onEncodedFrame) on a started camera stream over a
// real transport controller: arbitrary bytes are the encoded frame. A frame
// is accepted exactly when the Annex B scan finds a unit in it; a refused
// frame is counted and not one packet of it leaves. A violation traps.
//
// Input: byte 0 picks the frame type (bit 0) and the codec (bit 1: HEVC),
// byte 1 the QP; the rest is the frame.
#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <memory>

#include "base/rtc_base/logging.h"
#include "base/rtc_base/time_utils.h"
#include "base/system_wrappers/clock.h"
#include "rqse/call/rtp_transport_controller_send.h"
#include "rqse/gray_config.h"
#include "rqse/rqse.h"
#include "rqse/rqse_context.h"
#include "rqse/rtp_rtcp/rtp_extension_uris.h"
#include "rqse/rtp_rtcp/rtp_sender.h"
#include "rqse/video/nalu_fragmentation.h"
#include "rqse/video/video_send_stream.h"
#include "rqse/video/video_send_stream_impl.h"
#include "rqse/video_coding/encoded_image.h"

namespace {

using namespace webrtc_qos;

class CountingTransport : public Transport {
 public:
  bool SendRtp(const uint8_t*, size_t, const PacketOptions&) override {
    ++rtp;
    return true;
  }
  bool SendRtcp(const uint8_t*, size_t) override { return true; }
  std::atomic<uint64_t> rtp{0};
};

struct Stream {
  Stream() {
    rtc::LogMessage::SetConsoleSeverity(rtc::LS_NONE);
    gray_switches.enable_bbr = 0;  // packets leave at once
    transport = std::make_unique<RtpTransportControllerSend>(
        webrtc::Clock::GetRealTimeClock(), nullptr, 1000000, 50000, 5000000,
        &context, 4);
    VideoSendStreamConfig config;
    config.ssrc = 0x5678;
    config.track_name = "halden_video_camera_large";
    config.stream_type = 2;
    config.cname = "cname";
    config.context = &context;
    config.extensions = {{kTransportSequenceNumberUri, 3},
                         {kVideoContentTypeUri, 5}};
    config.payload_name = "H264";
    config.pt = 96;
    config.def_bw = 800000;
    config.min_bw = 100000;
    config.width = 640;
    config.height = 360;
    config.fps = 20;
    config.transport = &sent;
    stream =
        std::make_unique<VideoSendStreamImpl>(config, nullptr, transport.get());
    stream->Start();
  }
  rqse_context context;
  CountingTransport sent;
  std::unique_ptr<RtpTransportControllerSend> transport;
  std::unique_ptr<VideoSendStreamImpl> stream;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > (1 << 20))
    return 0;
  static Stream* s = new Stream();
  static uint32_t timestamp = 0;
  // An exact-size copy, so that ASan sees any read past the frame.
  const size_t length = size - 2;
  std::unique_ptr<uint8_t[]> frame(new uint8_t[length ? length : 1]);
  for (size_t i = 0; i < length; ++i)
    frame[i] = data[2 + i];

  EncodedImage image;
  image.buffer = frame.get();
  image.length = length;
  image.size = length;
  image.timestamp = (timestamp += 4500);
  image.capture_time_ms = rtc::TimeMillis();
  image.frame_type = (data[0] & 1) ? EncodedImage::kKey : EncodedImage::kDelta;
  CodecSpecificHeader header;
  header.codec_type = (data[0] & 2) ? 3 : 2;
  header.key = data[0] & 1;
  rqse_video_frame extra{};
  extra.frame_byte = data[1];

  NaluFragmentation scan;
  const bool scannable = ScanAnnexB(frame.get(), length, &scan);
  VideoSendStreamStats before;
  s->stream->GetStats(&before, false);
  const uint64_t packets_before = s->sent.rtp;
  const bool accepted =
      s->stream->onEncodedFrame(image, header, nullptr, &extra);
  VideoSendStreamStats after;
  s->stream->GetStats(&after, false);
  if (!scannable) {
    if (accepted || after.refused_frames != before.refused_frames + 1 ||
        s->sent.rtp != packets_before)
      __builtin_trap();
  } else if (after.refused_frames != before.refused_frames) {
    __builtin_trap();
  }
  return 0;
}
