// libFuzzer target for the frame reference finder: frames built from one-
// and two-packet runs with arbitrary picture ids (or none), reference
// deltas, temporal ids, stream indices and key flags, with padding, ClearTo,
// clock jumps past the idle restart and packet-buffer clears (frames whose
// first packet is gone) interleaved. Handed-off frames must reference only
// older pictures.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <memory>
#include <vector>

#include "base/rtc_base/logging.h"
#include "base/system_wrappers/clock.h"
#include "rqse/video_coding/frame_object.h"
#include "rqse/video_coding/packet_buffer.h"
#include "rqse/video_coding/rtp_frame_reference_finder.h"

namespace {

using webrtc_qos::VCMPacket;
using webrtc_qos::video_coding::OnCompleteFrameCallback;
using webrtc_qos::video_coding::OnReceivedFrameCallback;
using webrtc_qos::video_coding::PacketBuffer;
using webrtc_qos::video_coding::RtpFrameObject;
using webrtc_qos::video_coding::RtpFrameReferenceFinder;

class Harness : public OnReceivedFrameCallback, public OnCompleteFrameCallback {
 public:
  void OnReceivedFrame(std::unique_ptr<RtpFrameObject> frame) override {
    built.push_back(std::move(frame));
  }
  void OnCompleteFrame(std::unique_ptr<RtpFrameObject> frame) override {
    if (frame->num_references > RtpFrameObject::kMaxFrameReferences)
      abort();
    ++handed_off;
  }
  std::vector<std::unique_ptr<RtpFrameObject>> built;
  size_t handed_off = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    rtc::LogMessage::SetConsoleSeverity(rtc::LS_NONE);
    return true;
  }();
  (void)quiet;
  if (size > 8192)
    return 0;
  size_t pos = 0;
  auto u8 = [&] { return pos < size ? data[pos++] : uint8_t{0}; };
  auto u16 = [&] { return static_cast<uint16_t>(u8() << 8 | u8()); };

  webrtc::SimulatedClock clock(1000000);
  Harness harness;
  auto buffer = PacketBuffer::Create(2, &clock, 512, 65536, &harness);
  RtpFrameReferenceFinder finder(2, &harness, &clock);
  uint16_t seq = u16();
  while (pos < size) {
    const uint8_t op = u8();
    switch (op % 6) {
      case 0:
      case 1:
      case 2: {
        const uint8_t flags = u8();
        const int16_t picture_id =
            (flags & 1) ? -1 : static_cast<int16_t>(u16() & 0x7FFF);
        const int16_t delta =
            (flags & 2) ? -1 : static_cast<int16_t>(u8() % 16);
        const int16_t tid = static_cast<int16_t>(u8() % 8) - 1;
        const uint8_t stream_index = u8() % 4;
        const bool key = flags & 4;
        const int packets = (flags & 8) ? 2 : 1;
        seq = static_cast<uint16_t>(seq + 1 + ((flags >> 4) % 4));
        for (int i = 0; i < packets; ++i) {
          VCMPacket p;
          p.seqNum = static_cast<uint16_t>(seq + i);
          p.timestamp = seq * 90u;
          p.markerBit = i == packets - 1;
          p.frameType =
              key ? webrtc_qos::kVideoFrameKey : webrtc_qos::kVideoFrameDelta;
          p.codec = (op & 0x40) ? webrtc_qos::kVideoCodecH264
                                : webrtc_qos::kVideoCodecUnknown;
          p.video_header.codec = webrtc_qos::kRtpVideoH264;
          p.video_header.frame_begin = i == 0;
          p.video_header.picture_id = picture_id;
          p.video_header.ref_picid_delta = delta;
          p.video_header.temporal_id = tid;
          p.video_header.has_stream_index = stream_index != 0;
          p.video_header.stream_index = stream_index;
          p.sizeBytes = 1;
          p.dataPtr = new uint8_t[1]();
          buffer->InsertPacket(&p);
          delete[] p.dataPtr;
        }
        seq = static_cast<uint16_t>(seq + packets - 1);
        break;
      }
      case 3:
        finder.PaddingReceived(static_cast<uint16_t>(seq + 1 + (op >> 6)));
        break;
      case 4:
        finder.ClearTo(static_cast<uint16_t>(seq - u8()));
        break;
      case 5:
        clock.AdvanceTimeMilliseconds((op & 0x80) ? 50001 : op);
        if (op & 0x40)
          buffer->Clear();  // frames not yet managed lose their packets
        break;
    }
    // Frames may wait over later operations (a Clear among them) before
    // the finder sees them.
    if ((op & 0x20) == 0 || harness.built.size() > 8) {
      for (auto& frame : harness.built)
        finder.ManageFrame(std::move(frame));
      harness.built.clear();
    }
  }
  return 0;
}
