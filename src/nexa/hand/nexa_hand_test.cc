// The hand interface: configuration and result records, the detection run
// on designed weights (every anchor a hand, keypoints an open hand at fixed
// places of the crop), and the tracking run's bookkeeping on scripted
// keypoint frames (new and tracked hands, capacity, overlap, list order).
#include "nexa/hand/nexa_hand.h"

#include <math.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "nexa/hand/nexa_hand_internal.h"
#include "nexa/nexa_base.h"
#include "nexa/testing/hand_recipes.h"
#include "nexa/testing/image_fixtures.h"
#include "nexa/testing/model_writer.h"
#include "nexa/testing/stdout_capture.h"
#include "testing/simulated_clock.h"
#include "testing/temp_dir.h"

namespace {

using nexa_test::kHandDetectorRecipe;
using nexa_test::kHandKeypointV0Recipe;

struct HiCtxDeleter {
  void operator()(nexa_hand_context* c) const {
    nexa_hand_destroy_detector_context(&c);
  }
};
using HiCtxPtr = std::unique_ptr<nexa_hand_context, HiCtxDeleter>;
struct HiInfoDeleter {
  void operator()(nexa_hand_info* i) const { nexa_hand_destroy_info(&i); }
};
using HiInfoPtr = std::unique_ptr<nexa_hand_info, HiInfoDeleter>;

// An open hand, fingers up, as fractions of a unit square: wrist at the
// bottom centre, five straight fingers of four points each, 0.6 wide and
// high (in a crop of twice the box's side the keypoints span a little more
// than the box, so a tracked box grows slowly from frame to frame). It is
// the geometric gesture 25's pose.
void HiOpenHand(float (*points)[2]) {
  points[0][0] = 0.5f;
  points[0][1] = 0.8f;
  for (int f = 0; f < 5; ++f) {
    for (int j = 0; j < 4; ++j) {
      points[1 + 4 * f + j][0] = 0.2f + 0.15f * f;
      points[1 + 4 * f + j][1] = 0.5f - 0.1f * j;
    }
  }
}

// Every anchor of every level a hand of type 1; boxes are the priors.
std::vector<float> HiDetectorWeights() {
  std::vector<float> w = nexa_test::FillZero(kHandDetectorRecipe);
  for (int block : {29, 31, 33, 34}) {
    auto b = nexa_test::Bias(w, kHandDetectorRecipe, block);
    for (size_t i = 0; i < b.size(); ++i)
      b[i] = i % 3 == 1 ? 6.0f : 0.0f;
  }
  return w;
}

// Keypoint variant 0 that always answers an open hand filling the middle of
// its crop, hand type 1 (0.91) and gesture class 5.
std::vector<float> HiKeypointWeights() {
  std::vector<float> w = nexa_test::FillZero(kHandKeypointV0Recipe);
  float hand[21][2];
  HiOpenHand(hand);
  auto kp = nexa_test::Bias(w, kHandKeypointV0Recipe, 45);
  for (int i = 0; i < 21; ++i) {
    const int m = nexa_hand_keypoint_order[i];
    kp[3 * m] = hand[i][0];
    kp[3 * m + 1] = hand[i][1];
  }
  const float affine[6] = {1, 0, 0, 0, 1, 0};
  std::copy(affine, affine + 6,
            nexa_test::Bias(w, kHandKeypointV0Recipe, 74).begin());
  nexa_test::Bias(w, kHandKeypointV0Recipe, 46)[1] = 3;
  nexa_test::Bias(w, kHandKeypointV0Recipe, 50)[5] = 3;
  return w;
}

// A scripted keypoint frame: the open hand `size` pixels wide at (x, y),
// type scores [0.05, t1, t2].
nexa_hand_frame HiFrame(float x,
                        float y,
                        float size = 100,
                        float t1 = 0.9f,
                        float t2 = 0.05f) {
  nexa_hand_frame f = {};
  float hand[21][2];
  HiOpenHand(hand);
  for (int k = 0; k < 21; ++k) {
    f.keypoints[k][0] = x + hand[k][0] * size;
    f.keypoints[k][1] = y + hand[k][1] * size;
  }
  f.type_scores[0] = 0.05f;
  f.type_scores[1] = t1;
  f.type_scores[2] = t2;
  f.gesture_scores[5] = 0.8f;
  f.extra_score = -1;
  return f;
}

class NexaHandTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::ScopedTempDir();
    detector_ = dir_->path() + "/hand.model";
    keypoint_ = dir_->path() + "/hand_keypoint_fast.model";
    ASSERT_TRUE(nexa_test::WriteModel(detector_, HiDetectorWeights()));
    ASSERT_TRUE(nexa_test::WriteModel(keypoint_, HiKeypointWeights()));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static nexa_hand_config Config(int mode) {
    nexa_hand_config c = {};
    c.mode = mode;
    c.input_size_index = 1;
    c.score_threshold = 0.5f;
    c.detect_interval = 5;
    c.min_hand_size = 20;
    c.hand_threshold = 0.5f;
    c.smoothing = 0.3f;
    c.score_blend = 0.5f;
    c.tracker_min_hits = 1;
    c.tracker_max_age = 5;
    c.motion_analysis = 1;
    c.field_of_view = 60;
    c.detector_model_path = detector_.c_str();
    c.keypoint_model_path = keypoint_.c_str();
    return c;
  }
  static HiCtxPtr Make(const nexa_hand_config& c) {
    nexa_test::StdoutCapture quiet;
    return HiCtxPtr(nexa_hand_create_detector_context(&c));
  }

  static test::ScopedTempDir* dir_;
  static std::string detector_, keypoint_;
};
test::ScopedTempDir* NexaHandTest::dir_ = nullptr;
std::string NexaHandTest::detector_;
std::string NexaHandTest::keypoint_;

TEST_F(NexaHandTest, RecordsAndConfiguration) {
  for (auto [count, capacity] : {std::pair{0, 1}, {-5, 1}, {40, 32}, {8, 8}}) {
    HiInfoPtr info(nexa_hand_create_info(count));
    ASSERT_TRUE(info);
    EXPECT_EQ(capacity, info->capacity) << count;
    EXPECT_EQ(0, info->count);
  }
  nexa_hand_info* info = nexa_hand_create_info(2);
  EXPECT_EQ(0, nexa_hand_destroy_info(&info));
  EXPECT_EQ(nullptr, info);
  EXPECT_EQ(1, nexa_hand_destroy_info(&info));
  EXPECT_EQ(1, nexa_hand_destroy_info(nullptr));

  struct Refused {
    const char* name;
    void (*change)(nexa_hand_config*);
  } refused[] = {
      {"min_hand_size 0", [](nexa_hand_config* c) { c->min_hand_size = 0; }},
      {"null detector path",
       [](nexa_hand_config* c) { c->detector_model_path = nullptr; }},
      {"null keypoint path",
       [](nexa_hand_config* c) { c->keypoint_model_path = nullptr; }},
      {"variant 3", [](nexa_hand_config* c) { c->keypoint_variant = 3; }},
      {"variant -1", [](nexa_hand_config* c) { c->keypoint_variant = -1; }},
      {"keypoint file given as the detector's",
       [](nexa_hand_config* c) {
         c->detector_model_path = c->keypoint_model_path;
       }},
      {"minimum hits 0 (tracking)",
       [](nexa_hand_config* c) { c->tracker_min_hits = 0.9f; }},
  };
  for (const Refused& r : refused) {
    nexa_hand_config c = Config(0);
    r.change(&c);
    EXPECT_FALSE(Make(c)) << r.name;
  }
  // Defaults have no model paths.
  EXPECT_EQ(nullptr, nexa_hand_create_detector_context(nullptr));

  struct Clamped {
    const char* name;
    void (*change)(nexa_hand_config*);
    float fov, beta, detector_threshold, blend;
    int interval;
  } clamped[] = {
      {"as given", [](nexa_hand_config*) {}, 60, 1 / 0.3f, 0.5f, 0.5f, 5},
      {"field of view -1", [](nexa_hand_config* c) { c->field_of_view = -1; },
       60, 1 / 0.3f, 0.5f, 0.5f, 5},
      {"field of view 180", [](nexa_hand_config* c) { c->field_of_view = 180; },
       60, 1 / 0.3f, 0.5f, 0.5f, 5},
      {"field of view 90", [](nexa_hand_config* c) { c->field_of_view = 90; },
       90, 1 / 0.3f, 0.5f, 0.5f, 5},
      {"smoothing 20", [](nexa_hand_config* c) { c->smoothing = 20; }, 60, 0.1f,
       0.5f, 0.5f, 5},
      {"smoothing 0", [](nexa_hand_config* c) { c->smoothing = 0; }, 60, 1e4f,
       0.5f, 0.5f, 5},
      {"score threshold 0.2",
       [](nexa_hand_config* c) { c->score_threshold = 0.2f; }, 60, 1 / 0.3f,
       0.5f, 0.5f, 5},
      {"score threshold 3", [](nexa_hand_config* c) { c->score_threshold = 3; },
       60, 1 / 0.3f, 1.0f, 0.5f, 5},
      {"blend 2, interval 0",
       [](nexa_hand_config* c) {
         c->score_blend = 2;
         c->detect_interval = 0;
       },
       60, 1 / 0.3f, 0.5f, 1.0f, 1},
  };
  for (const Clamped& k : clamped) {
    SCOPED_TRACE(k.name);
    nexa_hand_config c = Config(1);
    k.change(&c);
    HiCtxPtr ctx = Make(c);
    ASSERT_TRUE(ctx);
    EXPECT_EQ(k.fov, ctx->field_of_view);
    EXPECT_FLOAT_EQ(k.beta, ctx->filter.beta);
    EXPECT_EQ(1.0f, ctx->filter.te);
    EXPECT_EQ(0.001f, ctx->filter.min_cutoff);
    EXPECT_EQ(k.detector_threshold, ctx->detector->score_threshold);
    EXPECT_EQ(k.blend, ctx->score_blend);
    EXPECT_EQ(k.interval, ctx->detect_interval);
    EXPECT_EQ(-1000, ctx->last_drop_frame);
    EXPECT_FALSE(ctx->tracker);
    EXPECT_FALSE(ctx->slots);
  }
}

TEST_F(NexaHandTest, BadArgumentsAndModes) {
  HiCtxPtr ctx = Make(Config(1));
  ASSERT_TRUE(ctx);
  // A mode other than 0 and 1 has no tracker: every run fails.
  HiCtxPtr odd = Make(Config(2));
  ASSERT_TRUE(odd);
  HiInfoPtr info(nexa_hand_create_info(8));
  auto frame = nexa_test::MakeImage(160, 120, 1);
  nexa_test::FillNoise(frame.get(), 1);
  nexa_test::StdoutCapture quiet;
  EXPECT_EQ(1, nexa_hand_detect_run(nullptr, frame.get(), ctx.get()));
  EXPECT_EQ(1, nexa_hand_detect_run(info.get(), nullptr, ctx.get()));
  EXPECT_EQ(1, nexa_hand_detect_run(info.get(), frame.get(), nullptr));
  // A format the networks do not take fails in them and leaves the info.
  info->count = 5;
  auto grey = nexa_test::MakeImage(160, 120, 2);
  EXPECT_EQ(1, nexa_hand_detect_run(info.get(), grey.get(), ctx.get()));
  EXPECT_EQ(5, info->count);
  EXPECT_EQ(2, nexa_hand_detect_run(info.get(), frame.get(), odd.get()));
  EXPECT_EQ(1, nexa_hand_destroy_detector_context(nullptr));
  nexa_hand_context* raw = ctx.release();
  EXPECT_EQ(0, nexa_hand_destroy_detector_context(&raw));
  EXPECT_EQ(nullptr, raw);
}

// Designed weights: the entries carry the keypoints' box, hand type 1,
// gesture 5, no dynamic gesture, track or distance; a 4-byte frame gives
// what its 3-byte copy gives. The detector's box must reach the minimum
// size however far the keypoints spread (the tracking side, where the
// keypoints' box decides, is in TrackingDropsHands); the context's minimum
// is raised after creation so that the detector, which has a minimum of its
// own, finds the same boxes.
TEST_F(NexaHandTest, DetectionRun) {
  nexa_hand_config c = Config(1);
  c.min_hand_size = 1;
  HiCtxPtr ctx = Make(c);
  ASSERT_TRUE(ctx);
  auto rgb = nexa_test::MakeImage(160, 120, 1);
  nexa_test::FillNoise(rgb.get(), 4);
  auto rgba = nexa_test::MakeImage(160, 120, 4);
  for (int y = 0; y < 120; ++y) {
    for (int x = 0; x < 160; ++x) {
      for (int k = 0; k < 3; ++k)
        nexa_test::At(rgba.get(), y, x, k) = nexa_test::At(rgb.get(), y, x, k);
      nexa_test::At(rgba.get(), y, x, 3) = static_cast<uint8_t>(x * 7 + y);
    }
  }
  nexa_hand_box boxes[4];
  int n = 0;
  ASSERT_EQ(0, nexa_hand_detector_run(boxes, &n, 4, rgb.get(), ctx->detector));
  ASSERT_EQ(4, n);
  HiInfoPtr a(nexa_hand_create_info(4)), b(nexa_hand_create_info(4));
  ASSERT_EQ(0, nexa_hand_detect_run(a.get(), rgb.get(), ctx.get()));
  ASSERT_EQ(0, nexa_hand_detect_run(b.get(), rgba.get(), ctx.get()));
  ASSERT_EQ(n, a->count);
  ASSERT_EQ(a->count, b->count);
  EXPECT_EQ(0,
            memcmp(a->entries, b->entries, sizeof(nexa_hand_entry) * a->count));
  for (int i = 0; i < a->count; ++i) {
    SCOPED_TRACE(i);
    const nexa_hand_entry& e = a->entries[i];
    float x1 = 1e9f, x2 = -1e9f, y1 = 1e9f, y2 = -1e9f;
    for (const auto& k : e.keypoints) {
      x1 = std::min(x1, k[0]);
      x2 = std::max(x2, k[0]);
      y1 = std::min(y1, k[1]);
      y2 = std::max(y2, k[1]);
    }
    EXPECT_EQ(x1, e.box[0]);
    EXPECT_EQ(y1, e.box[1]);
    EXPECT_EQ(x2, e.box[2]);
    EXPECT_EQ(y2, e.box[3]);
    EXPECT_GT(x2 - x1, 1.1f * (boxes[i].x2 - boxes[i].x1));
    EXPECT_EQ(1, e.hand_type);
    EXPECT_NEAR(expf(3) / (2 + expf(3)), e.hand_type_score, 1e-5);
    EXPECT_EQ(5, e.gesture);
    EXPECT_EQ(-1, e.dynamic_gesture);
    EXPECT_EQ(-1, e.track_id);
    EXPECT_EQ(0.0f, e.distance);
    EXPECT_EQ(-1.0f, e.extra_score);
  }
  float smallest = 1e9f;
  for (int i = 0; i < n; ++i)
    smallest = std::min(
        {smallest, boxes[i].x2 - boxes[i].x1, boxes[i].y2 - boxes[i].y1});
  const int min_size = static_cast<int>(smallest) + 1;
  int expected = 0;
  for (int i = 0; i < n; ++i)
    expected += boxes[i].x2 - boxes[i].x1 >= min_size &&
                boxes[i].y2 - boxes[i].y1 >= min_size;
  ASSERT_LT(expected, n);
  ctx->min_hand_size = min_size;
  ASSERT_EQ(0, nexa_hand_detect_run(a.get(), rgb.get(), ctx.get()));
  EXPECT_EQ(expected, a->count);
}

// The tracking run's list: candidates first, then unmatched detections;
// a matched candidate takes its detection's box only after missing a frame
// or more (two frames since its update), and the list stops at 32.
TEST(NexaHandMergeTest, CandidatesThenUnmatchedDetections) {
  auto box = [](float x) { return nexa_hand_box{x, 100, x + 40, 140, 0.9f}; };
  const nexa_hand_candidate fresh = {box(100), 4, 1, nullptr};
  const nexa_hand_candidate stale = {box(300), 9, 2, nullptr};
  nexa_hand_candidate list[32];
  int n = -1;
  {
    const nexa_hand_candidate candidates[2] = {fresh, stale};
    const nexa_hand_box detections[3] = {box(306), box(500), box(104)};
    ASSERT_EQ(0, nexa_hand_merge_boxes(list, &n, candidates, 2, detections, 3));
    ASSERT_EQ(3, n);
    EXPECT_EQ(4, list[0].id);
    EXPECT_EQ(100, list[0].box.x1);  // updated last frame: keeps its box
    EXPECT_EQ(9, list[1].id);
    EXPECT_EQ(306, list[1].box.x1);  // missed a frame: the detection's box
    EXPECT_EQ(-1, list[2].id);
    EXPECT_EQ(500, list[2].box.x1);
    EXPECT_EQ(nullptr, list[2].history);
  }
  std::vector<nexa_hand_box> many;
  for (int i = 0; i < 32; ++i)
    many.push_back(box(1000.0f + 100 * i));
  {
    ASSERT_EQ(0, nexa_hand_merge_boxes(list, &n, nullptr, 0, many.data(), 32));
    EXPECT_EQ(32, n);
    EXPECT_EQ(-1, list[31].id);
    std::vector<nexa_hand_candidate> candidates(31, fresh);
    for (int i = 0; i < 31; ++i)
      candidates[i].box = box(100.0f * i - 3000);
    ASSERT_EQ(0, nexa_hand_merge_boxes(list, &n, candidates.data(), 31,
                                       many.data(), 4));
    EXPECT_EQ(32, n);
    ASSERT_EQ(
        0, nexa_hand_merge_boxes(list, &n, candidates.data(), 31, nullptr, 0));
    EXPECT_EQ(31, n);
  }
}

// Drives the tracking steps after the keypoint run: predicted targets in
// the tracker's order (each given the frame scripted for its identifier, or
// an empty frame that fails the type test), then the new hands.
struct HiTracking {
  nexa_hand_context* c;
  nexa_hand_info* info;
  int Step(const std::map<int, nexa_hand_frame>& tracked,
           const std::vector<nexa_hand_frame>& fresh) {
    nexa_track_list* p = nexa_tracker_predict(c->tracker);
    EXPECT_TRUE(p);
    if (!p)
      return -1;
    std::vector<nexa_hand_candidate> list;
    std::vector<nexa_hand_frame> frames;
    for (int i = 0; i < p->count; ++i) {
      const float* b = p->boxes + 4 * i;
      list.push_back({{b[0], b[1], b[2], b[3], 1},
                      p->ids[i],
                      p->time_since_update[i],
                      reinterpret_cast<const nexa_hand_history*>(
                          p->user_data + i * p->user_length)});
      auto it = tracked.find(p->ids[i]);
      frames.push_back(it != tracked.end() ? it->second : nexa_hand_frame{});
    }
    for (const nexa_hand_frame& f : fresh) {
      list.push_back({{0, 0, 0, 0, 1}, -1, 0, nullptr});
      frames.push_back(f);
    }
    const int ret =
        nexa_hand_track_frames(info, list.data(), frames.data(),
                               static_cast<int>(list.size()), 640, 480, c);
    nexa_track_list_destroy(&p);
    return ret;
  }
  // The history the tracker holds for `id`, or null.
  const nexa_hand_history* History(int id) const {
    for (int i = 0; i < c->tracker->count; ++i) {
      if (c->tracker->tracks[i]->id == id)
        return reinterpret_cast<const nexa_hand_history*>(
            c->tracker->user_data + i * c->tracker->user_length);
    }
    return nullptr;
  }
};

TEST_F(NexaHandTest, TrackingBookkeeping) {
  rtc::ScopedSimulatedClock clock(1'000'000);
  nexa_hand_config config = Config(0);
  config.tracker_max_age = 0;  // a target missing one frame is gone
  HiCtxPtr ctx = Make(config);
  ASSERT_TRUE(ctx);
  HiInfoPtr info(nexa_hand_create_info(8));
  HiTracking t = {ctx.get(), info.get()};

  // A new hand: no dynamic gesture and no history record yet; the record is
  // written on its second tracked frame. The list box (empty here) does
  // not count, the keypoints' box does.
  ASSERT_EQ(0, t.Step({}, {HiFrame(100, 100)}));
  ASSERT_EQ(1, info->count);
  EXPECT_EQ(0, info->entries[0].track_id);
  EXPECT_EQ(-1, info->entries[0].dynamic_gesture);
  EXPECT_EQ(0, t.History(0)->record_count);
  EXPECT_EQ(25, info->entries[0].gesture);  // with motion analysis
  EXPECT_NE(0.0f, info->entries[0].distance);
  clock.AdvanceMs(33);
  ASSERT_EQ(0, t.Step({{0, HiFrame(104, 100)}}, {}));
  ASSERT_EQ(1, info->count);
  EXPECT_EQ(1, t.History(0)->record_count);
  // The keypoints are filtered toward the last frame's.
  EXPECT_LT(info->entries[0].keypoints[0][0], 104 + 50.0f);
  EXPECT_GT(info->entries[0].keypoints[0][0], 100 + 50.0f);

  // A second hand (id 1) beside it; then the first is lost and the second
  // moves to the head of the list with its own records.
  for (int i = 0; i < 3; ++i) {
    clock.AdvanceMs(33);
    ASSERT_EQ(0, t.Step({{0, HiFrame(104, 100)}, {1, HiFrame(400, 100 + i)}},
                        i == 0 ? std::vector{HiFrame(400, 100)}
                               : std::vector<nexa_hand_frame>{}));
  }
  ASSERT_EQ(2, info->count);
  ASSERT_TRUE(t.History(1));
  EXPECT_EQ(2, t.History(1)->record_count);
  for (int i = 0; i < 2; ++i) {
    clock.AdvanceMs(33);
    ASSERT_EQ(0, t.Step({{1, HiFrame(400, 110 + i)}}, {}));
  }
  EXPECT_FALSE(t.History(0));
  ASSERT_EQ(1, info->count);
  EXPECT_EQ(1, info->entries[0].track_id);
  const nexa_hand_history* h = t.History(1);
  ASSERT_TRUE(h);
  EXPECT_EQ(4, h->record_count);
  EXPECT_NEAR(400 + 0.5f * 100, h->ring[3].palm_anchor[0], 1.0f);
  EXPECT_NEAR(111 + 0.5f * 100, h->ring[3].palm_anchor[1], 3.0f);  // lags
}

// One context for all cases: a target missing one frame is gone, so an
// empty step clears the tracker between cases. The list boxes are empty:
// the keypoints' box is what the minimum size is held against.
TEST_F(NexaHandTest, TrackingDropsHands) {
  rtc::ScopedSimulatedClock clock(1'000'000);
  nexa_hand_config config = Config(0);
  config.tracker_max_age = 0;
  HiCtxPtr ctx = Make(config);
  ASSERT_TRUE(ctx);
  EXPECT_EQ(static_cast<int64_t>(sizeof(nexa_hand_history)),
            ctx->tracker->user_length);
  const nexa_hand_frame hand = HiFrame(100, 100);
  nexa_hand_box tb;
  nexa_hand_track_box(&tb, &hand);
  const float w = tb.x2 - tb.x1;
  struct Case {
    const char* name;
    std::vector<nexa_hand_frame> hands;
    int capacity;
    float hand_threshold;
    int count;
  } cases[] = {
      {"keypoints 60 wide, an empty list box", {hand}, 8, 0.5f, 1},
      {"keypoints 18 wide", {HiFrame(100, 100, 30)}, 8, 0.5f, 0},
      // Same height, shifted by a quarter of the width: 3/5 overlap.
      {"overlap 0.6: the earlier only",
       {hand, HiFrame(100 + w / 4, 100)},
       8,
       0.5f,
       1},
      {"overlap 0.4: both", {hand, HiFrame(100 + 3 * w / 7, 100)}, 8, 0.5f, 2},
      {"more than the capacity",
       {hand, HiFrame(300, 100), HiFrame(500, 100)},
       2,
       0.5f,
       2},
      {"type scores 0.4 / 0.45 under 0.5",
       {HiFrame(100, 100, 100, 0.4f, 0.45f)},
       8,
       0.5f,
       0},
      {"type score 0.45 reaching 0.45",
       {HiFrame(100, 100, 100, 0.4f, 0.45f)},
       8,
       0.45f,
       1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    HiInfoPtr info(nexa_hand_create_info(k.capacity));
    HiTracking t = {ctx.get(), info.get()};
    ASSERT_EQ(0, t.Step({}, {}));
    ASSERT_EQ(0, ctx->tracker->count);
    ctx->hand_threshold = k.hand_threshold;
    ASSERT_EQ(0, t.Step({}, k.hands));
    EXPECT_EQ(k.count, info->count);
    if (k.count > 0) {
      EXPECT_EQ(k.hands[0].keypoints[0][0], info->entries[0].keypoints[0][0]);
    }
  }
}

// The tracking run on designed weights: the detector runs on the first
// frame and every `detect_interval`th, hands keep their identifiers, and a
// failure leaves the info.
TEST_F(NexaHandTest, TrackingRunFollowsHands) {
  rtc::ScopedSimulatedClock clock(1'000'000);
  HiCtxPtr ctx = Make(Config(0));
  ASSERT_TRUE(ctx);
  HiInfoPtr info(nexa_hand_create_info(1));
  auto frame = nexa_test::MakeImage(160, 120, 1);
  nexa_test::FillNoise(frame.get(), 5);
  std::vector<int> first;
  for (int i = 0; i < 6; ++i) {
    ASSERT_EQ(0, nexa_hand_detect_run(info.get(), frame.get(), ctx.get()));
    ASSERT_EQ(1, info->count);
    std::vector<int> ids;
    for (int k = 0; k < info->count; ++k)
      ids.push_back(info->entries[k].track_id);
    if (i == 0)
      first = ids;
    EXPECT_EQ(first, ids) << i;
    clock.AdvanceMs(33);
  }
  EXPECT_EQ(6, nexa_tracker_frame_count(ctx->tracker));
  const int count = info->count;
  auto grey = nexa_test::MakeImage(160, 120, 2);
  nexa_test::StdoutCapture quiet;
  EXPECT_NE(0, nexa_hand_detect_run(info.get(), grey.get(), ctx.get()));
  EXPECT_EQ(count, info->count);
}

// After the reported hands drop, the detector runs on each of the frames 2
// to 9 after the drop, then again only at its interval. A grey frame shows
// when it runs: with no hand to follow only the detector can fail on it.
TEST_F(NexaHandTest, DetectorReturnsAfterAHandIsLost) {
  rtc::ScopedSimulatedClock clock(1'000'000);
  nexa_hand_config c = Config(0);
  c.detect_interval = 100;
  c.tracker_max_age = 0;
  HiCtxPtr ctx = Make(c);
  ASSERT_TRUE(ctx);
  HiInfoPtr info(nexa_hand_create_info(1));
  auto frame = nexa_test::MakeImage(160, 120, 1);
  nexa_test::FillNoise(frame.get(), 6);
  auto grey = nexa_test::MakeImage(160, 120, 2);
  ASSERT_EQ(0, nexa_hand_detect_run(info.get(), frame.get(), ctx.get()));
  ASSERT_EQ(1, info->count);
  ctx->hand_threshold = 1.0f;  // the hand fails the type test: lost
  ASSERT_EQ(0, nexa_hand_detect_run(info.get(), frame.get(), ctx.get()));
  ASSERT_EQ(0, info->count);
  EXPECT_EQ(2, ctx->last_drop_frame);
  std::vector<int> codes;
  nexa_test::StdoutCapture quiet;
  for (int f = 3; f <= 12; ++f)
    codes.push_back(nexa_hand_detect_run(info.get(), grey.get(), ctx.get()));
  EXPECT_EQ((std::vector<int>{0, 1, 1, 1, 1, 1, 1, 1, 1, 0}), codes);
}

}  // namespace
