#include "render/animation.h"

#include <cmath>
#include <memory>
#include <vector>

#include "gtest/gtest.h"
#include "render/view.h"

namespace avcore {
namespace {

TEST(EquaBoxTest, EasingValues) {
  struct Case {
    int32_t type;
    float x;
    float expected;
  };
  const Case kCases[] = {
      {0, 0.3f, 1.0f},
      {9, 0.3f, 1.0f},
      {-1, 0.3f, 1.0f},
      {1, 0.25f, 0.25f},
      {2, 1.0f, 1.0f},
      {2, 0.5f, -0.3f},
      {2, 0.0f, 0.0f},
      {4, 0.5f, 0.75f},
      {7, 0.0f, 0.0f},
      {7, 0.5f, 1.0f},
      {7, 1.0f, 0.0f},
      {7, 0.25f, 0.5f},
      // Bounce completes in the first third, holds, then falls to 0.
      {5, 0.0f, 0.0f},
      {5, 0.5f, 1.0f},
      {5, 1.0f, 0.0f},
      {5, 5.0f / 6, 0.5f},
      // Elastic settles at 1; pull-then-loose pulls to 1 at 32/202 and
      // loosens back to 0.
      {3, 1.0f, 1.0f},
      {6, 0.0f, 0.0f},
      {6, 32.0f / 202, 1.0f},
      {6, 1.0f, 0.0f},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "type " << c.type << " x " << c.x);
    EXPECT_NEAR(c.expected, EquaBox::Get(c.type)->Calc(c.x), 2e-3);
  }
  // One shared object per type.
  EXPECT_EQ(EquaBox::Get(4), EquaBox::Get(4));
  EXPECT_EQ(EquaBox::Get(0), EquaBox::Get(12));
}

TEST(EquaBoxTest, ElasticOutOvershootsEarly) {
  // Past the first swing the curve overshoots 1 before it settles.
  Equation* e = EquaBox::Get(EquaBox::kElasticOut);
  float peak = 0;
  for (int i = 0; i <= 100; ++i)
    peak = std::max(peak, e->Calc(i / 100.0f));
  EXPECT_GT(peak, 1.05f);
  EXPECT_NEAR(0.0f, e->Calc(0.0f), 0.05f);
}

// Records what the engine calls.
class RecordingAnimation : public Animation {
 public:
  explicit RecordingAnimation(const AnimationOperation& op) : Animation(op) {}
  void Update(int64_t elapsed, float progress) override {
    progress_.push_back(progress);
    elapsed_.push_back(elapsed);
  }
  void OnEnd() override { ++ends_; }
  void OnRepeat() override { ++repeats_; }
  void OnPending() override { ++pendings_; }

  std::vector<float> progress_;
  std::vector<int64_t> elapsed_;
  int ends_ = 0;
  int repeats_ = 0;
  int pendings_ = 0;
};

AnimationOperation LinearOp(int64_t start,
                            int64_t duration,
                            int32_t repeat,
                            int64_t gap = 0,
                            int64_t hold = 0) {
  AnimationOperation op(RENDER_OP_ADD_DISPLAY_ANIMATION);
  op.start = start;
  op.duration = duration;
  op.repeat_mode = repeat;
  op.gap = gap;
  op.hold = hold;
  op.equation_type = EquaBox::kLinear;
  return op;
}

class AnimationTest : public ::testing::Test {
 protected:
  std::shared_ptr<RecordingAnimation> Make(const AnimationOperation& op) {
    auto a = std::make_shared<RecordingAnimation>(op);
    a->set_target(view_);
    a->set_last_tick(a->start());
    return a;
  }
  // A view made without GL (no draw).
  std::shared_ptr<View> view_ = std::make_shared<BasicView>(5, 0);
};

TEST_F(AnimationTest, ZeroDurationRunsUntilStopped) {
  auto a = Make(LinearOp(1000, 0, 0));
  for (int64_t t : {1000, 5000, 1000000})
    EXPECT_TRUE(a->Step(t));
  EXPECT_EQ(std::vector<float>({0, 0, 0}), a->progress_);
  EXPECT_EQ(0, a->ends_);
}

TEST_F(AnimationTest, PendingBeforeStart) {
  auto a = Make(LinearOp(1000, 100, 0));
  EXPECT_TRUE(a->Step(500));
  EXPECT_EQ(1, a->pendings_);
  EXPECT_TRUE(a->progress_.empty());
}

TEST_F(AnimationTest, LoopJumpUsesFractionAndAdvancesOneCycle) {
  auto a = Make(LinearOp(0, 100, Animation::kLoop, /*gap=*/10));
  // 3.25 cycles in one jump: progress is the fraction, start moves by one
  // cycle plus the gap only.
  EXPECT_TRUE(a->Step(325));
  ASSERT_EQ(1u, a->progress_.size());
  EXPECT_NEAR(0.25f, a->progress_[0], 1e-5);
  EXPECT_EQ(110, a->start());
  EXPECT_EQ(1, a->repeats_);
}

TEST_F(AnimationTest, LoopTickInsideTheGapShowsTheCycleEnd) {
  // Ticks landing between a cycle's end and the gap's end all show the
  // end; the next cycle starts from 0 after the gap, whatever the phase.
  for (int64_t tick : {100, 105, 109}) {
    SCOPED_TRACE(tick);
    auto a = Make(LinearOp(0, 100, Animation::kLoop, /*gap=*/10));
    EXPECT_TRUE(a->Step(tick));
    EXPECT_EQ(110, a->start());
    EXPECT_TRUE(a->Step(110));
    EXPECT_EQ(std::vector<float>({1.0f, 0.0f}), a->progress_);
  }
}

TEST_F(AnimationTest, ForwardBackwardThenHold) {
  auto a = Make(LinearOp(0, 100, Animation::kForwardBackward, 0, /*hold=*/50));
  EXPECT_TRUE(a->Step(50));    // forward, 0.5
  EXPECT_TRUE(a->Step(100));   // end of cycle 1: reverse
  EXPECT_TRUE(a->Step(125));   // mirrored: 1 - 0.25
  EXPECT_TRUE(a->Step(200));   // end of cycle 2, hold begins
  EXPECT_TRUE(a->Step(249));   // still holding
  EXPECT_FALSE(a->Step(250));  // hold over
  EXPECT_NEAR(0.5f, a->progress_[0], 1e-5);
  EXPECT_NEAR(1.0f, a->progress_[1], 1e-5);
  EXPECT_NEAR(0.75f, a->progress_[2], 1e-5);
  EXPECT_NEAR(0.0f, a->progress_[3], 1e-5);
  EXPECT_EQ(1, a->ends_);
  EXPECT_EQ(-1, a->start());
}

TEST_F(AnimationTest, PingPongAlternatesForEver) {
  auto a = Make(LinearOp(0, 100, Animation::kPingPong));
  // A quarter into each cycle and at each cycle's end.
  for (int64_t t : {25, 100, 125, 200, 225, 300, 325})
    EXPECT_TRUE(a->Step(t));
  const std::vector<float> expected = {0.25f, 1.0f, 0.75f, 0.0f,
                                       0.25f, 1.0f, 0.75f};
  ASSERT_EQ(expected.size(), a->progress_.size());
  for (size_t i = 0; i < expected.size(); ++i)
    EXPECT_NEAR(expected[i], a->progress_[i], 1e-5) << i;
}

TEST_F(AnimationTest, RepeatTwoPlaysThreeCycles) {
  auto a = Make(LinearOp(0, 100, 2));
  int64_t t = 0;
  while (a->Step(t += 10) && t < 10000) {
  }
  EXPECT_EQ(2, a->repeats_);
  EXPECT_EQ(1, a->ends_);
  EXPECT_EQ(300, t);
}

TEST_F(AnimationTest, GoneViewDropsWithoutEnd) {
  auto a = Make(LinearOp(0, 100, 0));
  view_.reset();
  EXPECT_FALSE(a->Step(10));
  EXPECT_EQ(0, a->ends_);
}

TEST_F(AnimationTest, DestructorUnregistersOwnId) {
  ObjectMap<Animation> map;
  auto op = LinearOp(0, 100, 0);
  op.id = 7;
  auto a = Make(op);
  ASSERT_TRUE(map.Insert(7, a));
  a->set_id_map(&map);
  a.reset();
  EXPECT_EQ(0u, map.size());
}

TEST_F(AnimationTest, DelAndDisplayAnimationsDriveTheirView) {
  DelAnimation del(LinearOp(0, 100, 0));
  del.set_target(view_);
  EXPECT_FALSE(del.Step(100));
  EXPECT_FALSE(view_->isSizeUnlocked());

  DisplayAnimation show(LinearOp(100, 100, 0));
  show.set_target(view_);
  show.Step(50);  // pending: hidden
  EXPECT_EQ(1, view_->visibility());
  show.Step(150);  // running: displayed
  EXPECT_EQ(3, view_->visibility());
  show.Step(200);  // progress 1: hidden again
  EXPECT_EQ(1, view_->visibility());
}

TEST_F(AnimationTest, EngineAddsLaterFirstAndDropsFinished) {
  AnimEngineSync engine;
  auto first = Make(LinearOp(0, 100, 0));
  auto second = Make(LinearOp(0, 50, 0));
  engine.Add(first);
  engine.Add(second);
  engine.Request(10);  // paused: nothing happens
  EXPECT_TRUE(engine.active().empty());
  engine.Resume();
  engine.Request(10);
  ASSERT_EQ(2u, engine.active().size());
  EXPECT_EQ(second, engine.active().front());
  engine.Request(60);  // the 50 us one ends
  ASSERT_EQ(1u, engine.active().size());
  EXPECT_EQ(first, engine.active().front());
  first->set_start(-1);  // stopped by the canvas
  engine.Request(70);
  EXPECT_TRUE(engine.active().empty());
}

}  // namespace
}  // namespace avcore
