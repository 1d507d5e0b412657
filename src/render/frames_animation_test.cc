#include "render/frames_animation.h"

#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "render/view.h"
#include "testing/log_recorder.h"

namespace avcore {
namespace {

// Reads nothing from disk: each load makes a 1x1 bitmap and records the
// path, so that the order of reads shows.
class LoggingFrames : public FramesAnimation {
 public:
  using FramesAnimation::FramesAnimation;
  std::vector<std::string> loads;

 protected:
  std::shared_ptr<DrawBitmap> LoadImage(const std::string& path) override {
    loads.push_back(path);
    auto* pixels = static_cast<uint8_t*>(calloc(4, 1));
    return std::make_shared<DrawBitmap>(pixels, 0, 1, 1, 1, &free);
  }
};

FramesOperation FramesOp(int32_t frames,
                         int64_t step_us,
                         int32_t look_ahead,
                         int64_t duration) {
  FramesOperation op(RENDER_OP_ADD_FRAMES_ANIMATION);
  op.start = 0;
  op.duration = duration;
  op.natural_length = duration;
  op.repeat_mode = Animation::kLoop;
  op.equation_type = EquaBox::kLinear;
  op.look_ahead = look_ahead;
  for (int32_t i = 0; i < frames; ++i) {
    op.image_paths.push_back("p" + std::to_string(i));
    op.picture_numbers.push_back(i);
    op.frame_times.push_back(i * step_us);
  }
  op.x = 0.25f;
  op.y = 0.25f;
  op.width = 0.5f;
  op.height = 0.2f;
  return op;
}

class FramesAnimationTest : public ::testing::Test {
 protected:
  std::shared_ptr<LoggingFrames> Make(const FramesOperation& op) {
    auto a = std::make_shared<LoggingFrames>(op);
    a->set_target(view_);
    a->set_last_tick(a->start());
    return a;
  }
  std::shared_ptr<View> view_ = std::make_shared<BasicView>(5, 1);
};

TEST_F(FramesAnimationTest, ShowsTheFrameOfTheCycleTime) {
  auto a = Make(FramesOp(3, 100000, -1, 300000));
  const struct {
    float progress;
    int32_t frame;
  } kCases[] = {{0.0f, 0}, {0.5f, 1}, {0.9f, 2}, {1.0f, 2}, {0.1f, 0}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.progress);
    a->Update(0, c.progress);
    EXPECT_EQ(c.frame, a->current_frame());
    EXPECT_EQ(a->cache()[c.frame], view_->bitmap());
  }
  // Negative look-ahead reads each picture once and keeps it.
  EXPECT_EQ((std::vector<std::string>{"p0", "p1", "p2"}), a->loads);
  // Placed once, in device coordinates.
  EXPECT_FLOAT_EQ(-0.5f, view_->position()[0]);
  EXPECT_FLOAT_EQ(0.5f, view_->position()[1]);
  EXPECT_FLOAT_EQ(0.2f, view_->size_factors()[1]);
}

TEST_F(FramesAnimationTest, LookAheadTwoReadsAheadInTurn) {
  auto a = Make(FramesOp(5, 100000, 2, 500000));
  a->Update(0, 0.0f);  // shows frame 0, reads frame 1 ahead
  EXPECT_EQ((std::vector<std::string>{"p0", "p1"}), a->loads);
  a->Update(0, 0.05f);  // same frame, reads frame 2
  EXPECT_EQ((std::vector<std::string>{"p0", "p1", "p2"}), a->loads);
  a->Update(0, 0.2f);  // frame 1 comes from the cache, frame 3 is read
  EXPECT_EQ(1, a->current_frame());
  EXPECT_EQ((std::vector<std::string>{"p0", "p1", "p2", "p3"}), a->loads);
  EXPECT_FALSE(a->cache()[1]);  // taken out of its slot
  EXPECT_TRUE(view_->bitmap());
  // Zero look-ahead reads on every frame change and keeps nothing.
  auto b = Make(FramesOp(2, 100000, 0, 200000));
  b->Update(0, 0.0f);
  b->Update(0, 0.6f);
  b->Update(0, 0.1f);
  EXPECT_EQ((std::vector<std::string>{"p0", "p1", "p0"}), b->loads);
}

TEST_F(FramesAnimationTest, RepeatShowsTheFirstFrameAgain) {
  // One picture for both frames: only the index change (or a new cycle)
  // hands the view a bitmap.
  auto op = FramesOp(1, 0, -1, 100);
  auto a = Make(op);
  EXPECT_TRUE(a->Step(10));
  auto shown = view_->bitmap();
  view_->setTxtBitmap(nullptr);
  EXPECT_TRUE(a->Step(20));  // same frame: nothing handed over
  EXPECT_FALSE(view_->bitmap());
  EXPECT_TRUE(a->Step(100));  // end of cycle: OnRepeat
  EXPECT_TRUE(a->Step(110));
  EXPECT_EQ(shown, view_->bitmap());
}

TEST_F(FramesAnimationTest, BadPictureNumbersAndEmptyListsLoadNothing) {
  ::test::LogRecorder log(rtc::LS_WARNING, ::test::kFrontEndLogChannel);
  auto op = FramesOp(2, 100000, -1, 200000);
  op.picture_numbers = {0, 7};
  auto a = Make(op);
  a->Update(0, 0.6f);
  a->OnRepeat();
  a->Update(0, 0.7f);
  EXPECT_TRUE(a->loads.empty());
  EXPECT_EQ(1, log.Count("picture 7 has no image"));
  // Look-ahead over no frames must not divide by zero.
  auto empty = Make(FramesOp(0, 0, 3, 200000));
  empty->Update(0, 0.5f);
  EXPECT_TRUE(empty->loads.empty());
}

TEST_F(FramesAnimationTest, TimeSegmentMapping) {
  // Natural length 1 s with a loop segment 0.2..0.4 s between two others.
  auto op = FramesOp(10, 100000, -1, 1500000);
  op.natural_length = 1000000;
  op.time_segments = {{0, 200000, false, 0, 1},
                      {200000, 400000, false, 0, 0},
                      {400000, 1000000, false, 0, 1}};
  auto longer = Make(op);
  const struct {
    int64_t a;
    int64_t mapped;
  } kLonger[] = {
      {100000, 100000},  // before the loop
      {300000, 300000},  // inside it
      {650000, 250000},  // wraps: 0.65 s is 2 loops past 0.25 s
      {850000, 250000},  // still the loop (extended by 0.5 s)
      {950000, 450000},  // after it: a - ext
      {1200000, 700000},
  };
  for (const auto& c : kLonger) {
    SCOPED_TRACE(c.a);
    EXPECT_EQ(c.mapped, longer->MapTime(c.a));
  }
  // A loop segment of no length never wraps (and never divides by zero).
  op.time_segments[1] = {300000, 300000, false, 0, 0};
  EXPECT_EQ(300000, Make(op)->MapTime(500000));
  // Shorter than natural with a shrinking segment: scaled by L / D and kept
  // within the segment.
  op.duration = 500000;
  op.time_segments = {{0, 500000, true, -1, 1}, {500000, 1000000, true, 0, 0}};
  auto shorter = Make(op);
  EXPECT_EQ(400000, shorter->MapTime(200000));
  EXPECT_EQ(1000000, shorter->MapTime(600000));
  op.time_segments[0].shrink = op.time_segments[1].shrink = false;
  EXPECT_EQ(200000, Make(op)->MapTime(200000));
}

}  // namespace
}  // namespace avcore
