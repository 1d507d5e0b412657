// libFuzzer target for the video frame buffer: scripts of frames (picture
// id, references, timestamp, layers, key or delta) inserted in any order,
// frames pulled, decode notices and clock steps. A peer picks every id and
// reference: the frame table must stay bounded and no more frames may come
// out than went in.
#include <stddef.h>
#include <stdint.h>

#include <memory>

#include "base/rtc_base/checks.h"
#include "base/system_wrappers/clock.h"
#include "rqse/testing/fuzz_input.h"
#include "rqse/video_coding/frame_buffer.h"
#include "rqse/video_coding/frame_object.h"
#include "rqse/video_coding/jitter_estimator.h"
#include "rqse/video_coding/timing.h"

namespace {

using webrtc_qos::fuzz::FuzzInput;
using webrtc_qos::video_coding::FrameBuffer;
using webrtc_qos::video_coding::FrameObject;

class FuzzFrame : public FrameObject {
 public:
  bool CopyBitstream(uint8_t*) const override { return true; }
  uint32_t FrameTimestamp() const override { return rtp_timestamp; }
  int64_t CompletionTime() const override { return completion_ms; }
  int64_t RenderTime() const override { return RenderTimeMs(); }
  bool WasRetransmitted() const override { return retransmitted; }
  int64_t completion_ms = 0;
  bool retransmitted = false;
};

// Frames held (600), decoded history (50), and for each of them the frames
// it waits for (8 references): a table past this grows with the peer.
constexpr size_t kMostEntries = (600 + 50) * (1 + 8);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  webrtc_qos::fuzz::QuietLogsOnce();
  if (size > 32768)
    return 0;
  FuzzInput in(data, size);
  webrtc::SimulatedClock clock(1000000);
  webrtc_qos::VCMJitterEstimator jitter(&clock);
  webrtc_qos::VCMTiming timing(&clock);
  FrameBuffer buffer(7, &clock, &jitter, &timing, nullptr);
  buffer.SetProtectionMode(in.U8() % 4);
  const uint16_t base = in.U16();
  int64_t inserted = 0;
  int64_t handed_out = 0;
  while (!in.empty()) {
    const uint8_t op = in.U8();
    switch (op % 6) {
      case 0:
      case 1:
      case 2: {
        auto frame = std::make_unique<FuzzFrame>();
        const uint8_t flags = in.U8();
        // Mostly near the base, now and then anywhere.
        frame->picture_id = (flags & 0x80)
                                ? in.U16()
                                : static_cast<uint16_t>(base + in.U8() * 2);
        frame->num_references =
            (flags & 7) % (FrameObject::kMaxFrameReferences + 1);
        for (size_t i = 0; i < frame->num_references; ++i) {
          frame->references[i] =
              static_cast<uint16_t>(frame->picture_id - 1 - in.U8() % 16);
        }
        frame->rtp_timestamp =
            (flags & 0x40) ? static_cast<uint32_t>(in.U16()) << 16 | in.U16()
                           : frame->picture_id * 3000u;
        frame->spatial_layer = (flags & 0x20) ? in.U8() % 3 : 0;
        frame->temporal_id = (flags & 0x10) ? in.U8() % 8 : 0;
        frame->inter_layer_predicted = (flags & 0x08) != 0;
        frame->frame_type = frame->num_references == 0
                                ? webrtc_qos::EncodedImage::kKey
                                : webrtc_qos::EncodedImage::kDelta;
        frame->length = 100 + in.U8() * 40;
        frame->completion_ms = clock.TimeInMilliseconds();
        frame->retransmitted = (op & 0x40) != 0;
        frame->playout_delay_min_ms = (op & 0x80) ? in.U8() : 0;
        frame->playout_delay_max_ms = (op & 0x80) ? in.U8() * 10 : 0;
        ++inserted;
        buffer.InsertFrame(std::move(frame));
        break;
      }
      case 3: {
        std::unique_ptr<FrameObject> out;
        if (buffer.NextFrame(0, &out) == FrameBuffer::kFrameReady) {
          RTC_CHECK(out);
          ++handed_out;
          if (op & 0x40)
            buffer.OnFrameDecoded();
        }
        break;
      }
      case 4:
        clock.AdvanceTimeMilliseconds(in.U8() * ((op & 0x40) ? 40 : 1));
        break;
      case 5:
        if ((op & 0xF0) == 0xF0) {
          buffer.Stop();
          buffer.Start();
        } else {
          buffer.SetProtectionMode(op >> 6);
        }
        break;
    }
    RTC_CHECK_LE(handed_out, inserted);
    RTC_CHECK_LE(buffer.FramesHeldForTesting(), kMostEntries);
  }
  return 0;
}
