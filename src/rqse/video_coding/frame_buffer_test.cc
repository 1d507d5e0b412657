/*
 * Drives a FrameBuffer through its public calls on a simulated clock and checks which picture ids
 * come out, in what order, and why a pull comes back empty. The fixture turns a short frame
 * description into a frame, inserts it, and reduces a pull to a picture id or -1. Time stands
 * still unless a test advances it, so wait limits can be hit to the millisecond. Refusals and
 * clears leave no return code to check, so several tests capture the log and then pull to see what
 * survived. The frame delay tracker is tested on its own, without the fixture.
 */
#include "rqse/video_coding/frame_buffer.h"

#include <memory>
#include <vector>

#include "base/system_wrappers/clock.h"
#include "base/testing/log_capture.h"
#include "gtest/gtest.h"
#include "rqse/utility/option_store.h"
#include "rqse/video_coding/frame_object.h"
#include "rqse/video_coding/jitter_estimator.h"
#include "rqse/video_coding/timing.h"

namespace webrtc_qos {
namespace video_coding {
namespace test_frame_buffer {

class TestFrame : public FrameObject {
 public:
  bool CopyBitstream(uint8_t*) const override { return true; }
  uint32_t FrameTimestamp() const override { return rtp_timestamp; }
  int64_t CompletionTime() const override { return completion_ms; }
  int64_t RenderTime() const override { return RenderTimeMs(); }
  bool WasRetransmitted() const override { return false; }
  int64_t completion_ms = 0;
};

// Leaving `refs` empty makes the frame a key frame; one or more references make it a delta frame.
struct FrameSpec {
  uint16_t pid = 0;
  std::vector<uint16_t> refs;
  uint32_t ts = 0;  // 0: pid x 3000
  int16_t tid = 0;
  uint8_t layer = 0;
  bool inter_layer = false;
};

class RecordingStats : public VCMReceiveStatisticsCallback {
 public:
  void OnCompleteFrame(bool is_keyframe, size_t, int64_t) override {
    ++complete;
    keys += is_keyframe;
  }
  void OnFrameBufferOutputUpdated(int64_t out, int64_t received) override {
    last_out = out;
    last_received = received;
  }
  void OnFrameBufferTimingsUpdated(int, int, int, int, int, int, int) override {
    ++timings;
  }
  int complete = 0, keys = 0, timings = 0;
  int64_t last_out = 0, last_received = 0;
};

class FrameBufferTest : public ::testing::Test {
 protected:
  FrameBufferTest()
      : clock_(1000000),
        jitter_(&clock_),
        timing_(&clock_),
        buffer_(std::make_unique<FrameBuffer>(9,
                                              &clock_,
                                              &jitter_,
                                              &timing_,
                                              &stats_)) {}

  // Returns what InsertFrame returns: the last continuous picture id, or -1. The references are
  // copied without a bounds check, so a spec must not name more than FrameObject can hold.
  int Insert(const FrameSpec& s) {
    auto f = std::make_unique<TestFrame>();
    f->picture_id = s.pid;
    // At 3000 ticks per id, picture 101 gets timestamp 303000. A spec cannot ask for timestamp 0
    // except through picture id 0.
    f->rtp_timestamp = s.ts ? s.ts : s.pid * 3000u;
    f->num_references = s.refs.size();
    for (size_t i = 0; i < s.refs.size(); ++i)
      f->references[i] = s.refs[i];
    f->frame_type = s.refs.empty() ? EncodedImage::kKey : EncodedImage::kDelta;
    f->temporal_id = s.tid;
    f->spatial_layer = s.layer;
    f->inter_layer_predicted = s.inter_layer;
    f->length = 1000;
    f->completion_ms = clock_.TimeInMilliseconds();
    // Render as soon as due: no waiting on the simulated clock.
    f->playout_delay_min_ms = 0;
    f->playout_delay_max_ms = 0;
    return buffer_->InsertFrame(std::move(f));
  }

  // The picture id handed out, -1 for none (with `reason` set).
  int Pull(int64_t wait_ms, FrameBuffer::ReturnReason* reason = nullptr) {
    std::unique_ptr<FrameObject> frame;
    // NextFrame does not block, so `wait_ms` only runs out if the test advances the clock between
    // pulls.
    const auto r = buffer_->NextFrame(wait_ms, &frame);
    if (reason)
      *reason = r;
    return r == FrameBuffer::kFrameReady ? frame->picture_id : -1;
  }

  webrtc::SimulatedClock clock_;
  VCMJitterEstimator jitter_;
  VCMTiming timing_;
  RecordingStats stats_;
  // Declared last so that it is destroyed first: it holds raw pointers to the clock, estimator,
  // timing and stats above. It is held by pointer so that a test can build a new buffer after
  // changing an option.
  std::unique_ptr<FrameBuffer> buffer_;
};

TEST_F(FrameBufferTest, ConstructionState) {
  EXPECT_FALSE(buffer_->stream_jitter_opt());
  EXPECT_EQ(buffer_->protection_mode(), 3);
  // The weights are filled at construction even though the optimisation is off.
  EXPECT_EQ(buffer_->jitter_opt_weights()[0], 536936448);
  EXPECT_EQ(buffer_->jitter_opt_weights()[13], 65536);
  EXPECT_EQ(buffer_->jitter_opt_weights()[14], 0);
}

TEST_F(FrameBufferTest, MissingFrameHoldsTheRestThenTimesOut) {
  Insert({.pid = 1});
  Insert({.pid = 2, .refs = {1}});
  Insert({.pid = 4, .refs = {3}});
  Insert({.pid = 5, .refs = {4}});
  EXPECT_EQ(Pull(500), 1);
  EXPECT_EQ(Pull(500), 2);
  FrameBuffer::ReturnReason reason;
  EXPECT_EQ(Pull(500, &reason), -1);
  EXPECT_EQ(reason, FrameBuffer::kNotYet);
  // No time has passed since the first empty pull, so 499 ms is still inside the wait of 500, and
  // the one further millisecond below reaches the limit, which already counts as a timeout.
  clock_.AdvanceTimeMilliseconds(499);
  EXPECT_EQ(Pull(500, &reason), -1);
  EXPECT_EQ(reason, FrameBuffer::kNotYet);
  clock_.AdvanceTimeMilliseconds(1);
  EXPECT_EQ(Pull(500, &reason), -1);
  EXPECT_EQ(reason, FrameBuffer::kWaitTimeout);
  // The missing frame arrives: the rest follow in order.
  Insert({.pid = 3, .refs = {2}});
  EXPECT_EQ(Pull(500), 3);
  EXPECT_EQ(Pull(500), 4);
  EXPECT_EQ(Pull(500), 5);
  EXPECT_EQ(stats_.complete, 5);
  EXPECT_EQ(stats_.last_out, 5);
  buffer_->Stop();
  EXPECT_EQ(Pull(500, &reason), -1);
  EXPECT_EQ(reason, FrameBuffer::kBufferStopped);
}

TEST_F(FrameBufferTest, FullBufferClearsAndKeepsTheNewFrame) {
  for (uint16_t pid = 1; pid <= 600; ++pid)
    Insert({.pid = pid,
            .refs = {static_cast<uint16_t>(pid - 1)}});  // 0 never comes
  tavo_test::ScopedLogCapture log;
  // The chain hangs on picture 0, so none of the 600 frames could leave and the buffer is at its
  // limit. This key frame needs nothing from the cleared frames, so it is continuous at once and
  // its own id is returned.
  EXPECT_EQ(Insert({.pid = 601}), 601);
  EXPECT_TRUE(log.Contains("Clear full Frame Buffer"));
  EXPECT_EQ(Pull(0), 601);
  FrameBuffer::ReturnReason reason;
  EXPECT_EQ(Pull(0, &reason), -1);
  // A wait of 0 has run out from the start, so the result is a timeout and not kNotYet.
  EXPECT_EQ(reason, FrameBuffer::kWaitTimeout);
}

TEST_F(FrameBufferTest, RefusalsAndClears) {
  Insert({.pid = 100});
  Insert({.pid = 101, .refs = {100}});
  EXPECT_EQ(Pull(0), 100);
  EXPECT_EQ(Pull(0), 101);
  const struct {
    const char* name;
    FrameSpec frame;
    int pulled;  // -1: refused
  } kCases[] = {
      // Depends on a picture before the last handed out that is gone.
      {"stale reference", {.pid = 102, .refs = {90}}, -1},
      {"invalid reference", {.pid = 103, .refs = {104}}, -1},
      {"older delta", {.pid = 99, .refs = {98}}, -1},
      // A newer key frame with a lower picture id restarts the buffer.
      {"newer key, lower id", {.pid = 50, .ts = 900000}, 50},
  };
  // The cases share one buffer, so their order matters. The first three are judged against 101,
  // the last picture handed out; the key frame restarts the buffer and must stay last. It needs
  // its explicit timestamp: the default for id 50 would be 150000, older than the 303000 of
  // picture 101.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Insert(c.frame);
    EXPECT_EQ(Pull(0), c.pulled);
  }
}

TEST_F(FrameBufferTest, TemporalClassSwitchClears) {
  Insert({.pid = 1, .tid = 0});
  Insert({.pid = 2, .refs = {1}, .tid = 1});  // same class 0
  tavo_test::ScopedLogCapture log;
  Insert({.pid = 10, .tid = 3});  // class 1: the other simulcast stream
  EXPECT_TRUE(log.Contains("big and small switching was detected"));
  // Pictures 1 and 2 were never pulled and would have come out first, so getting 10 shows that
  // they were cleared.
  EXPECT_EQ(Pull(0), 10);
}

TEST_F(FrameBufferTest, DependentsPastTheCapAreRefusedNotFatal) {
  Insert({.pid = 1});
  // Nine frames naming the same missing picture: the ninth is refused.
  tavo_test::ScopedLogCapture log;
  // Pictures 3 to 10 take the eight dependent slots of picture 2, and 11 finds none left.
  for (uint16_t pid = 3; pid < 12; ++pid)
    Insert({.pid = pid, .refs = {2}});
  EXPECT_EQ(log.lines.size(), 1u);
  EXPECT_TRUE(log.Contains("(11:0) references a frame that already has 8"));
  // The inter-layer path counts against the same room.
  Insert({.pid = 2, .layer = 1, .inter_layer = true});
  EXPECT_TRUE(log.Contains("(2:1) references a frame that already has 8"));
  Insert({.pid = 2, .refs = {1}});
  std::vector<int> pulled;
  for (int pid = Pull(0); pid != -1; pid = Pull(0))
    pulled.push_back(pid);
  // Picture 2 releases its eight dependents in order. The refused 11 is absent, as is the refused
  // layer 1 frame, which would have shown up as a second 2.
  EXPECT_EQ(pulled, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

TEST_F(FrameBufferTest, StreamJitterOnlyWhenSwitchedOn) {
  const auto feed = [&] {
    // The ids run 1, 7, 8, 14, 15 and so on: a step of 6 leaves five ids out, then a step of 1
    // follows directly.
    uint16_t pid = 1;
    Insert({.pid = pid});
    for (int i = 0; i < 40; ++i) {
      // Every other picture lost: gaps the optimisation measures.
      pid = static_cast<uint16_t>(pid + (i % 2 ? 1 : 6));
      Insert({.pid = pid, .refs = {static_cast<uint16_t>(pid - 1)}});
    }
  };
  feed();
  EXPECT_EQ(jitter_.ExtraDelay(), 0);

  SetOptionForTesting("enable_stream_jitter_opt", "true");
  // The switch is a const member fixed at construction, so the option must be set before the
  // buffer is built and can be cleared straight after.
  buffer_ =
      std::make_unique<FrameBuffer>(9, &clock_, &jitter_, &timing_, &stats_);
  ClearOptionsForTesting();
  EXPECT_TRUE(buffer_->stream_jitter_opt());
  feed();
  EXPECT_GT(buffer_->stream_jitter_delay_ms(), 0);
  // Equality shows that the buffer passes its delay on to the estimator it shares with the
  // fixture.
  EXPECT_EQ(jitter_.ExtraDelay(), buffer_->stream_jitter_delay_ms());
}

TEST(FrameDelayTrackerTest, DelayAcrossTheWrapAndOutOfOrder) {
  FrameDelayTracker tracker(0);
  int64_t delay = -1;
  // With no earlier frame to compare against, the first call reports 0; the -1 above proves that
  // the value was written.
  EXPECT_TRUE(tracker.ComputeFrameDelay(0xFFFFFFFFu - 900, &delay, 1000));
  EXPECT_EQ(delay, 0);
  // 1800 ticks (20 ms) later across the wrap, arriving 30 ms later.
  EXPECT_TRUE(tracker.ComputeFrameDelay(899, &delay, 1030));
  // From 0xFFFFFFFF - 900 it is 901 ticks to the wrap and 899 beyond it, 1800 in all. At 90 ticks
  // per ms that is 20 ms, and 30 - 20 leaves 10.
  EXPECT_EQ(delay, 10);
  // 100 is 799 ticks behind 899, too small a step back to be taken for another wrap.
  EXPECT_FALSE(tracker.ComputeFrameDelay(100, &delay, 1040));
  EXPECT_EQ(delay, 0);
}

}  // namespace test_frame_buffer
}  // namespace video_coding
}  // namespace webrtc_qos
