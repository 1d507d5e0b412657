// The hand networks on weight files made from their block tables: the
// graphs they build, the files they refuse, how the detector fits frames
// and picks candidates (designed weights), how keypoints come back into
// crop pixels (designed weights), and every bound output on random weights
// against a torch rebuild of the layer tables.
#include <math.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "nexa/cg/cpu/nexa_detector_post.h"
#include "nexa/hand/nexa_hand_networks.h"
#include "nexa/nexa_base.h"
#include "nexa/testing/hand_recipes.h"
#include "nexa/testing/image_fixtures.h"
#include "nexa/testing/model_writer.h"
#include "nexa/testing/stdout_capture.h"
#include "testing/peer_check.h"
#include "testing/py_oracle.h"
#include "testing/temp_dir.h"

namespace {

using nexa_test::kHandDetectorRecipe;
using nexa_test::kHandKeypointV0Recipe;
using nexa_test::kHandKeypointV1Recipe;
using nexa_test::kHandKeypointV2Recipe;
using testing::HasSubstr;

struct HnDetDeleter {
  void operator()(nexa_hand_detector* d) const {
    nexa_hand_detector_destroy(&d);
  }
};
using HnDetPtr = std::unique_ptr<nexa_hand_detector, HnDetDeleter>;

struct HnKp {
  nexa_hand_keypoint_net* net = nullptr;
  int variant = 0;
  HnKp() = default;
  HnKp(nexa_hand_keypoint_net* n, int v) : net(n), variant(v) {}
  HnKp(HnKp&& o) noexcept : net(o.net), variant(o.variant) { o.net = nullptr; }
  ~HnKp() {
    if (net)
      nexa_hand_keypoint_destroy(&net, variant);
  }
  explicit operator bool() const { return net != nullptr; }
};

std::span<const nexa_test::Block> HnRecipe(int variant) {
  switch (variant) {
    case 0:
      return kHandKeypointV0Recipe;
    case 1:
      return kHandKeypointV1Recipe;
    default:
      return kHandKeypointV2Recipe;
  }
}

HnDetPtr HnMakeDetector(const std::string& path,
                        int index = 0,
                        int portrait = 0,
                        int min_size = 10,
                        float threshold = 0.6f) {
  nexa_hand_detector_config c = {};
  c.threads = 1;
  c.score_threshold = threshold;
  c.min_size = min_size;
  c.size_index = index;
  c.portrait = portrait;
  c.model_path = path.c_str();
  nexa_test::StdoutCapture quiet;
  return HnDetPtr(nexa_hand_detector_create(&c));
}

HnKp HnMakeKeypoint(const std::string& path, int variant, std::string* text) {
  nexa_hand_keypoint_config c = {};
  c.threads = 1;
  c.model_path = path.c_str();
  nexa_test::StdoutCapture out;
  HnKp k(nexa_hand_keypoint_create(&c, variant), variant);
  const std::string printed = out.Text();
  if (text)
    *text = printed;
  return k;
}

// Zero weights; every anchor of the score heads listed gets the class
// logits `logits`, all others "no hand". Box regressions are 0, so the
// boxes are the priors.
std::vector<float> HnDetDesigned(std::vector<int> hand_levels,
                                 const float* logits) {
  std::vector<float> w = nexa_test::FillZero(kHandDetectorRecipe);
  // Score heads of levels 1..4: constants 30, 32, 34, 35 (0-based 29..).
  const int blocks[4] = {29, 31, 33, 34};
  for (int level = 0; level < 4; ++level) {
    const bool hand = std::find(hand_levels.begin(), hand_levels.end(),
                                level) != hand_levels.end();
    auto b = nexa_test::Bias(w, kHandDetectorRecipe, blocks[level]);
    for (size_t i = 0; i < b.size(); ++i)
      b[i] = hand ? logits[i % 3] : (i % 3 == 0 ? 6.0f : 0.0f);
  }
  return w;
}

class NexaHandNetworksTest : public testing::Test {
 protected:
  std::string Write(const std::string& name,
                    const std::vector<float>& w,
                    nexa_test::Damage damage = {}) {
    const std::string path = dir_.path() + "/" + name;
    EXPECT_TRUE(nexa_test::WriteModel(path, w, damage));
    return path;
  }
  test::ScopedTempDir dir_;
};

TEST_F(NexaHandNetworksTest, BuildsTheTableGraphs) {
  {
    HnDetPtr d = HnMakeDetector(
        Write("hand.model", nexa_test::FillZero(kHandDetectorRecipe)));
    ASSERT_TRUE(d);
    EXPECT_EQ(85, nexa_cg_vertex_count(d->graph));
    const struct {
      int node, values;
    } spots[] = {{1, 496},  {2, 208},    {3, 640},   {26, 16448},
                 {30, 585}, {35, 20745}, {42, 27660}};
    for (const auto& s : spots)
      EXPECT_EQ(s.values, d->views[s.node].count) << s.node;
    EXPECT_EQ(d->weights + 272614 - 27660, d->views[42].data);
  }
  const int nodes[3] = {175, 167, 169};
  for (int v = 0; v < 3; ++v) {
    SCOPED_TRACE(testing::Message() << "variant " << v);
    const auto recipe = HnRecipe(v);
    HnKp k = HnMakeKeypoint(
        Write("kp" + std::to_string(v), nexa_test::FillZero(recipe)), v,
        nullptr);
    ASSERT_TRUE(k);
    EXPECT_EQ(nodes[v], nexa_cg_vertex_count(k.net->graph));
    const int64_t total = nexa_test::RecipeValues(recipe);
    if (v == 0) {
      EXPECT_EQ(k.net->weights + total - 102, k.net->views[75].data);
      continue;
    }
    // The heat-map expectation's weights close the file; variant 2's
    // writing-pose layer sits just before them.
    EXPECT_EQ(98, k.net->views[166].count);
    EXPECT_EQ(k.net->weights + total - 98, k.net->views[166].data);
    EXPECT_EQ(k.net->weights + nexa_test::BlockOffset(recipe, 65) + 387,
              k.net->views[v == 1 ? 166 : 167].data);
  }
}

// Damaged or foreign files give no network and leave nothing behind; the
// model's file name does not matter, its value count does.
TEST_F(NexaHandNetworksTest, RefusesDamagedWeightFiles) {
  for (int net = -1; net < 3; ++net) {
    SCOPED_TRACE(testing::Message() << "network " << net);
    const auto recipe =
        net < 0 ? std::span<const nexa_test::Block>(kHandDetectorRecipe)
                : HnRecipe(net);
    const std::vector<float> w = nexa_test::FillRandom(recipe, 3);
    const std::vector<float> other(
        nexa_test::RecipeValues(net == 2 ? HnRecipe(1) : HnRecipe(2)), 0.5f);
    struct Case {
      const char* name;
      std::string path;
      bool builds;
    } cases[] = {
        {"one float short",
         Write("short", w, {nexa_test::Corruption::kOneFloatShort}), false},
        {"flipped digest byte",
         Write("digest", w, {nexa_test::Corruption::kFlipDigestByte, 5}),
         false},
        {"another network's file", Write("other", other), false},
        {"missing file", dir_.path() + "/none.model", false},
        {"intact, under another network's name", Write("ar_writing.model", w),
         true},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      std::string text;
      bool built;
      if (net < 0) {
        built = static_cast<bool>(HnMakeDetector(c.path));
      } else {
        built = static_cast<bool>(HnMakeKeypoint(c.path, net, &text));
        if (net > 0) {
          if (c.builds)
            EXPECT_THAT(text, HasSubstr("NEXA_INFO: Complete Bind Edge\n"));
          else
            EXPECT_EQ("NEXA_ERROR: Falied to load model!\n", text);
        }
      }
      EXPECT_EQ(c.builds, built);
    }
  }
  nexa_hand_keypoint_config kc = {1, nullptr, nullptr, nullptr};
  EXPECT_EQ(nullptr, nexa_hand_keypoint_create(&kc, 3));
  EXPECT_EQ(nullptr, nexa_hand_keypoint_create(nullptr, 0));
  EXPECT_EQ(nullptr, nexa_hand_detector_create(nullptr));
  nexa_hand_keypoint_net* none = nullptr;
  EXPECT_EQ(1, nexa_hand_keypoint_destroy(&none, 0));
  EXPECT_EQ(1, nexa_hand_keypoint_destroy(nullptr, 1));
  nexa_hand_detector* no_det = nullptr;
  EXPECT_EQ(1, nexa_hand_detector_destroy(&no_det));
}

// Allocation failures at points through building release what was made
// (LSan checks) and give null.
TEST_F(NexaHandNetworksTest, FailedAllocationsReleaseEverything) {
  const std::string path =
      Write("kp1", nexa_test::FillZero(kHandKeypointV1Recipe));
  for (int n : {1, 2, 3, 4, 8, 40, 300, 900}) {
    SCOPED_TRACE(n);
    nexa_fail_nth_allocation(n);
    std::string text;
    HnKp k = HnMakeKeypoint(path, 1, &text);
    nexa_fail_nth_allocation(0);
    EXPECT_FALSE(k);
  }
  const std::string det =
      Write("hand", nexa_test::FillZero(kHandDetectorRecipe));
  for (int n : {1, 2, 5, 60, 400}) {
    nexa_fail_nth_allocation(n);
    HnDetPtr d = HnMakeDetector(det);
    nexa_fail_nth_allocation(0);
    EXPECT_FALSE(d) << n;
  }
}

// Designed weights make every anchor of the chosen levels a hand at its
// prior. A returned box must be one of those priors mapped through the
// expected padding; which survive suppression is checked elsewhere.
struct HnMapping {
  float span_x, span_y, left, top;
};
int HnMatchPrior(const nexa_hand_box& b,
                 const float* priors,
                 int first,
                 int last,
                 const HnMapping& m) {
  for (int a = first; a < last; ++a) {
    const float* p = priors + 4 * a;
    const float x1 = (p[0] - p[2] / 2) * m.span_x - m.left;
    const float y1 = (p[1] - p[3] / 2) * m.span_y - m.top;
    const float x2 = (p[0] + p[2] / 2) * m.span_x - m.left;
    const float y2 = (p[1] + p[3] / 2) * m.span_y - m.top;
    if (fabsf(x1 - b.x1) < 0.05f && fabsf(y1 - b.y1) < 0.05f &&
        fabsf(x2 - b.x2) < 0.05f && fabsf(y2 - b.y2) < 0.05f)
      return a;
  }
  return -1;
}

TEST_F(NexaHandNetworksTest, DetectorFitsFramesAndPicksCandidates) {
  const float type1[3] = {0, 6, 0};
  const std::string all =
      Write("all.model", HnDetDesigned({0, 1, 2, 3}, type1));
  struct Size {
    int index, portrait, width, height;
  } sizes[] = {{7, 0, 320, 240},
               {-1, 0, 320, 240},
               {7, 1, 240, 320},
               {1, 0, 160, 120},
               {0, 1, 96, 128}};
  for (const Size& s : sizes) {
    HnDetPtr d = HnMakeDetector(all, s.index, s.portrait);
    ASSERT_TRUE(d);
    EXPECT_EQ(s.width, d->input_width) << s.index << " " << s.portrait;
    EXPECT_EQ(s.height, d->input_height) << s.index << " " << s.portrait;
  }
  HnDetPtr d = HnMakeDetector(all, 0);
  const auto* priors = static_cast<const float*>(d->priors->data);
  const int anchors = static_cast<int>(d->priors->count / 4);
  struct Frame {
    const char* name;
    int width, height;
    HnMapping mapping;
  } frames[] = {
      {"640x480 is not padded", 640, 480, {640, 480, 0, 0}},
      {"480x640 is padded to 853x640", 480, 640, {853, 640, 186, 0}},
  };
  for (const Frame& f : frames) {
    SCOPED_TRACE(f.name);
    auto image = nexa_test::MakeImage(f.width, f.height, 1);
    nexa_test::FillNoise(image.get(), 4);
    nexa_hand_box boxes[32];
    int n = 0;
    ASSERT_EQ(0, nexa_hand_detector_run(boxes, &n, 32, image.get(), d.get()));
    ASSERT_GT(n, 0);
    for (int i = 0; i < n; ++i) {
      EXPECT_GE(HnMatchPrior(boxes[i], priors, 0, anchors, f.mapping), 0) << i;
      EXPECT_NEAR(expf(6) / (2 + expf(6)), boxes[i].score, 1e-5);
    }
  }
  // 40 anchors above the threshold (level 3 at 160x120: 5 x 4 cells, two
  // anchors each), scored through the second hand type: only the first 32
  // in anchor order reach suppression.
  const float type2[3] = {0, 0, 6};
  HnDetPtr l3 = HnMakeDetector(Write("l3.model", HnDetDesigned({2}, type2)), 1);
  ASSERT_TRUE(l3);
  const int level3 = 20 * 15 * 3 + 10 * 8 * 2;
  ASSERT_EQ(level3 + 40 + 3 * 2 * 3, l3->priors->count / 4);
  auto frame = nexa_test::MakeImage(160, 120, 0);
  nexa_test::FillNoise(frame.get(), 9);
  nexa_hand_box boxes[32];
  int n = 0;
  ASSERT_EQ(0, nexa_hand_detector_run(boxes, &n, 32, frame.get(), l3.get()));
  ASSERT_GT(n, 0);
  const float* p3 = static_cast<const float*>(l3->priors->data);
  for (int i = 0; i < n; ++i) {
    const int a =
        HnMatchPrior(boxes[i], p3, level3, level3 + 40, {160, 120, 0, 0});
    EXPECT_GE(a, level3) << i;
    EXPECT_LT(a, level3 + 32) << i;
  }
  // Format 2 and bad arguments give 1 and leave the count.
  auto grey = nexa_test::MakeImage(160, 120, 2);
  n = 77;
  EXPECT_EQ(1, nexa_hand_detector_run(boxes, &n, 32, grey.get(), l3.get()));
  EXPECT_EQ(1, nexa_hand_detector_run(boxes, &n, 33, frame.get(), l3.get()));
  EXPECT_EQ(1, nexa_hand_detector_run(boxes, &n, 0, frame.get(), l3.get()));
  EXPECT_EQ(1, nexa_hand_detector_run(boxes, &n, 8, nullptr, l3.get()));
  EXPECT_EQ(77, n);
  for (int format : {0, 1, 5}) {
    auto im = nexa_test::MakeImage(200, 150, format);
    nexa_test::FillNoise(im.get(), 2);
    EXPECT_EQ(0, nexa_hand_detector_run(boxes, &n, 4, im.get(), l3.get()));
    EXPECT_LE(n, 4);
  }
}

// A box is kept only when its area's integer part is above the minimum
// size squared: a 10 x 10-pixel box (x2 - x1 = 9) is dropped at 10.
TEST_F(NexaHandNetworksTest, DetectorDropsBoxesOfTheMinimumArea) {
  const float type1[3] = {0, 6, 0};
  const std::string path =
      Write("hand.model", HnDetDesigned({0, 1, 2, 3}, type1));
  auto image = nexa_test::MakeImage(128, 96, 0);
  nexa_test::FillNoise(image.get(), 1);
  nexa_hand_box boxes[32];
  int n = 0;
  {
    HnDetPtr d = HnMakeDetector(path);
    ASSERT_EQ(0, nexa_hand_detector_run(boxes, &n, 32, image.get(), d.get()));
  }
  int q = 0;
  for (int i = 0; i < n && q == 0; ++i) {
    const auto area = static_cast<int64_t>((boxes[i].x2 - boxes[i].x1 + 1) *
                                           (boxes[i].y2 - boxes[i].y1 + 1));
    const auto root = static_cast<int64_t>(sqrt(double(area)));
    if (root > 10 && root * root == area)
      q = static_cast<int>(root);
  }
  ASSERT_GT(q, 0);
  auto count_square = [&](int min_size) {
    HnDetPtr d = HnMakeDetector(path, 0, 0, min_size);
    int m = 0;
    EXPECT_EQ(0, nexa_hand_detector_run(boxes, &m, 32, image.get(), d.get()));
    int at = 0;
    for (int i = 0; i < m; ++i)
      at += static_cast<int64_t>((boxes[i].x2 - boxes[i].x1 + 1) *
                                 (boxes[i].y2 - boxes[i].y1 + 1)) ==
            int64_t{q} * q;
    return at;
  };
  EXPECT_GT(count_square(q - 1), 0);
  EXPECT_EQ(0, count_square(q));
}

float HnSoftmaxAt(const std::vector<float>& v, int i) {
  double sum = 0;
  for (float x : v)
    sum += exp(double(x));
  return static_cast<float>(exp(double(v[i])) / sum);
}

// Designed weights: every layer gives its bias (0 through the features), so
// the keypoint head, the affine head and the score heads give the biases
// set here. The keypoints come back through the order table (and for
// variant 0 the affine map) in the crop's own pixels.
TEST_F(NexaHandNetworksTest, KeypointsComeBackInCropPixels) {
  // Variant 0 on a 100 x 60 crop.
  std::vector<float> w0 = nexa_test::FillZero(kHandKeypointV0Recipe);
  auto kp = nexa_test::Bias(w0, kHandKeypointV0Recipe, 45);
  for (int m = 0; m < 21; ++m) {
    kp[3 * m] = 0.02f * m;
    kp[3 * m + 1] = 0.9f - 0.03f * m;
    kp[3 * m + 2] = 0.5f * m - 3;
  }
  const float a[6] = {0.5f, 0.1f, 0.2f, -0.1f, 0.8f, -0.3f};
  std::copy(a, a + 6, nexa_test::Bias(w0, kHandKeypointV0Recipe, 74).begin());
  const std::vector<float> types = {0.0f, 1.0f, 2.0f};
  std::copy(types.begin(), types.end(),
            nexa_test::Bias(w0, kHandKeypointV0Recipe, 46).begin());
  std::vector<float> gestures(50);
  for (int i = 0; i < 50; ++i)
    gestures[i] = 0.05f * ((i * 7) % 13);
  std::copy(gestures.begin(), gestures.end(),
            nexa_test::Bias(w0, kHandKeypointV0Recipe, 50).begin());
  HnKp k0 = HnMakeKeypoint(Write("kp0", w0), 0, nullptr);
  ASSERT_TRUE(k0);
  // The order the network lists the points in, against the hand layout.
  const int order[21] = {20, 3, 2,  1,  0,  7,  6,  5,  4,  11, 10,
                         9,  8, 15, 14, 13, 12, 19, 18, 17, 16};
  for (int format : {1, 0, 5}) {
    SCOPED_TRACE(testing::Message() << "format " << format);
    auto crop = nexa_test::MakeImage(100, 60, format);
    nexa_test::FillNoise(crop.get(), 3);
    nexa_hand_frame f = {};
    ASSERT_EQ(0, nexa_hand_keypoint_run(&f, crop.get(), k0.net, 0));
    for (int i = 0; i < 21; ++i) {
      const int m = order[i];
      const float u = 2 * kp[3 * m] - 1, v = 2 * kp[3 * m + 1] - 1;
      EXPECT_NEAR((a[0] * u + a[1] * v + a[2] + 1) * 0.5f * 100,
                  f.keypoints[i][0], 1e-3)
          << i;
      EXPECT_NEAR((a[3] * u + a[4] * v + a[5] + 1) * 0.5f * 60,
                  f.keypoints[i][1], 1e-3)
          << i;
      EXPECT_NEAR(kp[3 * m + 2], f.keypoints[i][2], 1e-5) << i;
    }
    for (int i = 0; i < 3; ++i)
      EXPECT_NEAR(HnSoftmaxAt(types, i), f.type_scores[i], 1e-6);
    for (int i = 0; i < 30; ++i)
      EXPECT_NEAR(HnSoftmaxAt(gestures, i), f.gesture_scores[i], 1e-6);
    EXPECT_EQ(-1.0f, f.extra_score);
  }

  // Variants 1 and 2 on an 80 x 80 crop: heat maps of zeros are uniform,
  // so each point is the mean of its expectation weights.
  for (int v : {1, 2}) {
    SCOPED_TRACE(testing::Message() << "variant " << v);
    const auto recipe = HnRecipe(v);
    std::vector<float> w = nexa_test::FillZero(recipe);
    const int64_t heat = nexa_test::RecipeValues(recipe) - 98;
    for (int j = 0; j < 49; ++j) {
      w[heat + j] = 0.25f;
      w[heat + 49 + j] = 0.75f;
    }
    if (v == 2) {
      auto extra = nexa_test::Bias(w, recipe, 66);
      extra[0] = 0.0f;
      extra[1] = logf(3.0f);
    }
    HnKp k = HnMakeKeypoint(Write("kp" + std::to_string(v), w), v, nullptr);
    ASSERT_TRUE(k);
    auto crop = nexa_test::MakeImage(80, 80, 1);
    nexa_test::FillNoise(crop.get(), 5);
    nexa_hand_frame f = {};
    ASSERT_EQ(0, nexa_hand_keypoint_run(&f, crop.get(), k.net, v));
    for (int i = 0; i < 21; ++i) {
      EXPECT_NEAR(20.0f, f.keypoints[i][0], 1e-3) << i;
      EXPECT_NEAR(60.0f, f.keypoints[i][1], 1e-3) << i;
      EXPECT_EQ(0.0f, f.keypoints[i][2]) << i;
    }
    EXPECT_NEAR(v == 2 ? 0.75f : -1.0f, f.extra_score, 1e-6);
    // A failing run prints its code's message.
    auto grey = nexa_test::MakeImage(80, 80, 2);
    nexa_test::StdoutCapture out;
    EXPECT_EQ(1, nexa_hand_keypoint_run(&f, grey.get(), k.net, v));
    EXPECT_THAT(out.Text(), HasSubstr("NEXA_ERROR: "));
  }
  nexa_hand_frame f = {};
  auto crop = nexa_test::MakeImage(8, 8, 1);
  EXPECT_EQ(1, nexa_hand_keypoint_run(&f, crop.get(), k0.net, 3));
  EXPECT_EQ(1, nexa_hand_keypoint_run(&f, nullptr, k0.net, 0));
  EXPECT_EQ(1, nexa_hand_keypoint_run(nullptr, crop.get(), k0.net, 0));
}

}  // namespace
