// AR writing: the pen's state machine on scripted hands (pinch, pose angle,
// writing-pose score against the speed-dependent thresholds), the stroke
// states' lifetime across runs, the result's capacity, and the records.
#include "nexa/hand/nexa_ar_writing.h"

#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "nexa/nexa_base.h"
#include "nexa/testing/hand_recipes.h"
#include "nexa/testing/image_fixtures.h"
#include "nexa/testing/model_writer.h"
#include "nexa/testing/stdout_capture.h"
#include "testing/simulated_clock.h"
#include "testing/temp_dir.h"

namespace {

// A hand whose palm measures 100 pixels (wrist to middle-finger base), so
// pixels are the 100-unit palm scale; its pen at (x, y), the thumb and index
// tips `gap` apart; index base left of the little-finger base as seen from
// the wrist (angle a about 37 degrees).
nexa_hand_entry AwHand(float x,
                       float y,
                       float gap,
                       float score,
                       int type = 1,
                       int id = 3) {
  nexa_hand_entry e = {};
  auto set = [&](int k, float px, float py) {
    e.keypoints[k][0] = px;
    e.keypoints[k][1] = py;
  };
  set(0, 100, 200);
  set(9, 100, 100);
  set(5, 80, 120);
  set(17, 130, 130);
  set(4, x - gap / 2, y);
  set(8, x + gap / 2, y);
  e.hand_type = type;
  e.extra_score = score;
  e.track_id = id;
  return e;
}

// The same hand seen mirrored (little finger on the other side).
nexa_hand_entry AwMirrored(float score, int type) {
  nexa_hand_entry e = AwHand(50, 50, 0, score, type);
  e.keypoints[5][0] = 120;
  e.keypoints[17][0] = 70;
  return e;
}

TEST(NexaArWritingTest, PenFollowsPinchPoseAndSpeed) {
  struct Update {
    nexa_hand_entry hand;
    double dt_ms;
    int down, start;
  };
  struct Case {
    const char* name;
    std::vector<Update> updates;
  } cases[] = {
      {"tips 40 apart: no stroke", {{AwHand(50, 50, 40, 0.9f), 0, 0, 0}}},
      {"tips 29 apart, first seen, score 0.21",
       {{AwHand(50, 50, 29, 0.21f), 0, 1, 1},
        {AwHand(50, 50, 29, 0.21f), 33, 1, 0}}},
      {"first seen, score 0.2", {{AwHand(50, 50, 0, 0.2f), 0, 0, 0}}},
      {"hand type 2 needs the mirrored angle",
       {{AwHand(50, 50, 0, 0.9f, 2), 0, 0, 0},
        {AwMirrored(0.9f, 2), 33, 1, 1}}},
      {"hand type 1 mirrored", {{AwMirrored(0.9f, 1), 0, 0, 0}}},
      // 25 units in 100 ms: 0.25 units/ms, v = 0.125.
      {"entering at 0.25 units/ms needs above 0.7",
       {{AwHand(50, 50, 0, 0.1f), 0, 0, 0},
        {AwHand(75, 50, 0, 0.69f), 100, 0, 0},
        {AwHand(100, 50, 0, 0.71f), 100, 1, 1}}},
      {"staying down at 0.25 units/ms needs above 0.075",
       {{AwHand(50, 50, 0, 0.9f), 0, 1, 1},
        {AwHand(75, 50, 0, 0.08f), 100, 1, 0},
        {AwHand(100, 50, 0, 0.07f), 100, 0, 0}}},
      {"the pinch opening lifts the pen",
       {{AwHand(50, 50, 0, 0.9f), 0, 1, 1},
        {AwHand(50, 50, 31, 0.9f), 33, 0, 0},
        {AwHand(50, 50, 0, 0.9f), 33, 1, 1}}},
      {"no time passed: no speed",
       {{AwHand(50, 50, 0, 0.1f), 0, 0, 0},
        {AwHand(90, 50, 0, 0.3f), 0, 1, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nexa_ar_writing_state s = {};
    s.track_id = 3;
    double t = 5000;
    for (size_t i = 0; i < c.updates.size(); ++i) {
      const Update& u = c.updates[i];
      t += u.dt_ms;
      nexa_ar_writing_update(&s, &u.hand, t);
      EXPECT_EQ(u.down, s.pen_down) << i;
      EXPECT_EQ(u.start, s.stroke_start) << i;
      EXPECT_EQ(0, s.missed_frames);
      EXPECT_EQ(t, s.time_ms);
      EXPECT_FLOAT_EQ((u.hand.keypoints[4][0] + u.hand.keypoints[8][0]) / 2,
                      s.pen_x);
    }
  }
}

class NexaArWritingStepTest : public testing::Test {
 protected:
  void SetUp() override {
    memset(&context_, 0, sizeof(context_));
    context_.missed_limit = 5;
    hands_.entries = entries_;
    hands_.capacity = 8;
  }
  // One run's bookkeeping with the hands given; the entries written.
  int Run(std::vector<nexa_hand_entry> hands, nexa_ar_writing_info* info) {
    hands_.count = static_cast<int>(hands.size());
    std::copy(hands.begin(), hands.end(), entries_);
    t_ += 33;
    nexa_ar_writing_step(info, &hands_, &context_, t_);
    return info->count;
  }
  nexa_ar_writing_context context_;
  nexa_hand_entry entries_[8];
  nexa_hand_info hands_ = {};
  double t_ = 1000;
};

TEST_F(NexaArWritingStepTest, StatesLiveUntilFiveRunsMissed) {
  nexa_ar_writing_info* info = nexa_create_ar_writing_info(8);
  ASSERT_TRUE(info);
  // The pen up, then far away after the gap: a kept state measures a speed
  // that keeps it up at score 0.3; a new state starts at speed 0.
  const nexa_hand_entry near = AwHand(50, 50, 0, 0.15f, 1, 7);
  const nexa_hand_entry far = AwHand(400, 50, 0, 0.3f, 1, 7);
  for (int missed : {4, 5}) {
    SCOPED_TRACE(missed);
    context_.state_count = 0;
    ASSERT_EQ(1, Run({near}, info));
    EXPECT_EQ(7, info->entries[0].track_id);
    for (int i = 1; i <= missed; ++i) {
      EXPECT_EQ(0, Run({}, info));
      EXPECT_EQ(i < 5 ? 1 : 0, context_.state_count) << i;
    }
    ASSERT_EQ(1, Run({far}, info));
    EXPECT_EQ(missed == 5 ? 1 : 0, info->entries[0].pen_down);
    EXPECT_FLOAT_EQ(400, info->entries[0].pen_x);
  }
  nexa_destroy_ar_writing_info(&info);
}

TEST_F(NexaArWritingStepTest, EntriesStopAtTheCapacity) {
  nexa_ar_writing_info* info = nexa_create_ar_writing_info(2);
  ASSERT_TRUE(info);
  std::vector<nexa_hand_entry> hands;
  for (int id = 0; id < 5; ++id)
    hands.push_back(AwHand(50, 50, 0, 0.9f, 1, id));
  EXPECT_EQ(2, Run(hands, info));
  EXPECT_EQ(5, context_.state_count);
  EXPECT_EQ(0, info->entries[0].track_id);
  EXPECT_EQ(1, info->entries[1].track_id);
  // Only hands updated in this run are written.
  EXPECT_EQ(1, Run({AwHand(50, 50, 0, 0.9f, 1, 3)}, info));
  EXPECT_EQ(3, info->entries[0].track_id);
  nexa_destroy_ar_writing_info(&info);
}

TEST(NexaArWritingTest, RecordsAndContext) {
  EXPECT_EQ(nullptr, nexa_create_ar_writing_info(0));
  EXPECT_EQ(nullptr, nexa_create_ar_writing_info(-3));
  nexa_ar_writing_info* info = nexa_create_ar_writing_info(40);
  ASSERT_TRUE(info);
  EXPECT_EQ(32, info->capacity);
  EXPECT_EQ(0, info->count);
  EXPECT_EQ(0, nexa_destroy_ar_writing_info(&info));
  EXPECT_EQ(nullptr, info);
  EXPECT_EQ(1, nexa_destroy_ar_writing_info(&info));
  EXPECT_EQ(nullptr, nexa_create_ar_writing_context(nullptr));
  EXPECT_EQ(1, nexa_destroy_ar_writing_context(nullptr));

  test::ScopedTempDir dir;
  const std::string detector = dir.path() + "/hand.model";
  const std::string keypoint = dir.path() + "/ar_writing.model";
  ASSERT_TRUE(nexa_test::WriteModel(
      detector, nexa_test::FillZero(nexa_test::kHandDetectorRecipe)));
  std::vector<float> kp = nexa_test::FillZero(nexa_test::kHandKeypointV2Recipe);
  ASSERT_TRUE(nexa_test::WriteModel(keypoint, kp));
  nexa_ar_writing_config config = {0, 1, 10, detector.c_str(), keypoint.c_str(),
                                   ""};
  {
    // The detector's file where the writing network's belongs: no context.
    nexa_ar_writing_config wrong = config;
    wrong.keypoint_model_path = detector.c_str();
    nexa_test::StdoutCapture quiet;
    EXPECT_EQ(nullptr, nexa_create_ar_writing_context(&wrong));
  }
  nexa_ar_writing_context* c = nullptr;
  {
    nexa_test::StdoutCapture quiet;
    c = nexa_create_ar_writing_context(&config);
  }
  ASSERT_TRUE(c);
  EXPECT_EQ(8, c->hands->capacity);
  EXPECT_EQ(5, c->missed_limit);
  EXPECT_EQ(0, c->state_count);
  const nexa_hand_context* h = c->hand;
  EXPECT_EQ(0, h->mode);
  EXPECT_EQ(2, h->keypoint_variant);
  EXPECT_EQ(10, h->detect_interval);
  EXPECT_EQ(20, h->min_hand_size);
  EXPECT_EQ(0.7f, h->hand_threshold);
  EXPECT_EQ(0.5f, h->detector->score_threshold);
  EXPECT_EQ(1, h->detector->size_index);
  EXPECT_EQ(0, h->detector->portrait);
  EXPECT_FLOAT_EQ(2.0f, h->filter.beta);
  EXPECT_EQ(1, h->smooth_scores);
  EXPECT_EQ(0.8f, h->score_blend);
  EXPECT_EQ(0, h->motion_analysis);
  EXPECT_EQ(60.0f, h->field_of_view);
  EXPECT_EQ(5, h->tracker->config.max_age);
  EXPECT_EQ(1, h->tracker->config.min_hits);
  // A run on a frame without hands (zero weights find none).
  rtc::ScopedSimulatedClock clock(1'000'000);
  info = nexa_create_ar_writing_info(8);
  auto frame = nexa_test::MakeImage(160, 120, 1);
  nexa_test::FillNoise(frame.get(), 2);
  EXPECT_EQ(0, nexa_ar_writing_run(info, frame.get(), c));
  EXPECT_EQ(0, info->count);
  EXPECT_EQ(1, nexa_ar_writing_run(nullptr, frame.get(), c));
  EXPECT_EQ(1, nexa_ar_writing_run(info, nullptr, c));
  EXPECT_EQ(1, nexa_ar_writing_run(info, frame.get(), nullptr));
  nexa_destroy_ar_writing_info(&info);
  EXPECT_EQ(0, nexa_destroy_ar_writing_context(&c));
  EXPECT_EQ(nullptr, c);
}

}  // namespace
