// The face detector on weight files made from its block table: the graph it
// builds, the files it refuses, how frames are fitted to the input, the
// decoding on designed weights (against numpy). The torch rebuild is in
// nexa_face_rebuild_test.cc.
#include "nexa/face/nexa_face_detector.h"

#include <math.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "nexa/cg/cpu/nexa_detector_post.h"
#include "nexa/nexa_base.h"
#include "nexa/testing/face_recipes.h"
#include "nexa/testing/image_fixtures.h"
#include "nexa/testing/model_writer.h"
#include "nexa/testing/stdout_capture.h"
#include "testing/peer_check.h"
#include "testing/py_oracle.h"
#include "testing/temp_dir.h"

namespace {

using nexa_test::kDetectorRecipe;

struct DetDeleter {
  // The pointer arrives by value, so the destroy call clears only this local copy.
  void operator()(nexa_face_detector* d) const {
    nexa_face_detector_destroy(&d);
  }
};
using DetPtr = std::unique_ptr<nexa_face_detector, DetDeleter>;

// Returns null when creation fails, which the refusal test relies on. The default index 1 gives a
// 320x240 input, and the threshold of 0.8 lies below the 0.953 of the designed weights.
DetPtr MakeDetector(const std::string& path,
                    int index = 1,
                    int portrait = 0,
                    int min_size = 10) {
  nexa_face_detector_config c = {};
  c.threads = 1;
  c.score_threshold = 0.8f;
  c.min_size = min_size;
  c.size_index = index;
  c.portrait = portrait;
  c.model_path = path.c_str();
  nexa_test::StdoutCapture quiet;
  return DetPtr(nexa_face_detector_create(&c));
}

// Every anchor scores (0, 3) before the softmax (face probability 0.953)
// and regresses by 0: the decoded boxes are the priors.
std::vector<float> DetDesigned() {
  // With zero weights the heads output only their biases, whatever the image holds. The box heads
  // keep zero biases as well, which gives the zero regression.
  std::vector<float> w = nexa_test::FillZero(kDetectorRecipe);
  // Score heads: constants 30, 32, 34 (1x1) and 35 (3x3), blocks 29.. 0-based.
  for (int block : {29, 31, 33, 34}) {
    // Writing through `b` has to change `w` itself. Block 29 is constant 30 with 198 = 32 * 6 + 6
    // values, so it has six biases, one per score output of level 0.
    auto b = nexa_test::Bias(w, kDetectorRecipe, block);
    // Odd entries are the face scores: exp(3) / (1 + exp(3)) = 0.9526.
    for (size_t i = 0; i < b.size(); ++i)
      b[i] = i % 2 ? 3.0f : 0.0f;
  }
  return w;
}

class NexaFaceDetectorTest : public testing::Test {
 protected:
  // A failed write is reported here but does not stop the test, and the path is returned either
  // way.
  std::string Write(const std::string& name,
                    const std::vector<float>& w,
                    nexa_test::Damage damage = {}) {
    const std::string path = dir_.path() + "/" + name;
    EXPECT_TRUE(nexa_test::WriteModel(path, w, damage));
    return path;
  }
  test::ScopedTempDir dir_;
};

TEST_F(NexaFaceDetectorTest, BuildsTheTableGraph) {
  DetPtr d = MakeDetector(Write("face.model", DetDesigned()));
  ASSERT_TRUE(d);
  // One input, 42 constants and 42 operators.
  EXPECT_EQ(85, nexa_cg_vertex_count(d->graph));
  int edges = 0;
  // The input and the constants have no predecessors, and each of the 42 operators has two, which
  // gives 84 edges. The options expected here are those add_network sets when it is given no bits.
  for (int i = 0; i < 85; ++i) {
    int n = 0;
    nexa_cg_predecessors(d->graph, i, &n);
    edges += n;
    EXPECT_EQ(i == 0 ? 7 : i >= 43 ? 9 : 0, d->graph->node_options[i]) << i;
  }
  EXPECT_EQ(84, edges);
  int w = 0, h = 0;
  ASSERT_EQ(0, nexa_face_detector_input_size(&w, &h, d.get()));
  EXPECT_EQ(320, w);
  EXPECT_EQ(240, h);
  // The constants lend consecutive slices of the one weight buffer.
  EXPECT_EQ(d->weights, d->views[1].data);
  // The last slice holds 13836 values and must end exactly at the buffer's end, so this also
  // checks that the block sizes add up to 85644.
  EXPECT_EQ(d->weights + 85644 - 13836, d->views[42].data);
}

TEST_F(NexaFaceDetectorTest, RefusesDamagedWeightFiles) {
  const std::vector<float> w = nexa_test::FillRandom(kDetectorRecipe, 3);
  // This file holds more values than the 85644 the detector reads, so it is not short; the digest
  // has to give it away.
  const std::vector<float> other(342528, 0.5f);
  struct Case {
    const char* name;
    std::string path;
  } cases[] = {
      {"one float short",
       Write("short.model", w, {nexa_test::Corruption::kOneFloatShort})},
      {"flipped digest byte",
       Write("digest.model", w, {nexa_test::Corruption::kFlipDigestByte, 5})},
      {"truncated digest",
       Write("trunc.model", w, {nexa_test::Corruption::kShortDigest})},
      {"the landmark network's file", Write("landmark.model", other)},
      {"missing file", dir_.path() + "/none.model"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(MakeDetector(c.path));
  }
  EXPECT_FALSE(nexa_face_detector_create(nullptr));
  // The intact file still builds; so does one with bytes after the digest.
  EXPECT_TRUE(MakeDetector(Write("ok.model", w)));
  // Reading stops after the digest, so extra bytes behind it do not make a file invalid.
  EXPECT_TRUE(MakeDetector(
      Write("trail.model", w, {nexa_test::Corruption::kTrailingBytes})));
}

TEST_F(NexaFaceDetectorTest, FitsFramesToTheInput) {
  const std::string path = Write("face.model", DetDesigned());
  // `want` lists resized, padded, width, height, then the top, bottom, left and right borders. In
  // the 1000x10 case the height is 240 * 10 / 1000 + 0.5 = 2.9, cut to 2, and the missing 178 rows
  // split into 89 and 89.
  struct Case {
    int index, portrait, width, height;
    nexa_face_detector_fit want;
  } cases[] = {
      {1, 0, 320, 240, {0, 0, 320, 240, 0, 0, 0, 0}},
      {1, 0, 640, 480, {1, 0, 320, 240, 0, 0, 0, 0}},
      {1, 1, 720, 1280, {1, 1, 180, 320, 0, 0, 30, 30}},
      {1, 0, 1280, 720, {1, 1, 320, 180, 30, 30, 0, 0}},
      {0, 0, 1000, 10, {1, 1, 240, 2, 89, 89, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " index "
                                    << c.index << " portrait " << c.portrait);
    // The input size is fixed at creation, so each case needs its own detector.
    DetPtr d = MakeDetector(path, c.index, c.portrait);
    ASSERT_TRUE(d);
    nexa_face_detector_fit f;
    ASSERT_EQ(0, nexa_face_detector_plan_fit(&f, c.width, c.height, d.get()));
    EXPECT_EQ(c.want.resized, f.resized);
    EXPECT_EQ(c.want.padded, f.padded);
    EXPECT_EQ(c.want.width, f.width);
    EXPECT_EQ(c.want.height, f.height);
    EXPECT_EQ(c.want.top, f.top);
    EXPECT_EQ(c.want.bottom, f.bottom);
    EXPECT_EQ(c.want.left, f.left);
    EXPECT_EQ(c.want.right, f.right);
  }
}

// Designed weights make every anchor a face at its prior, all of equal
// score. Suppression orders equal scores in no fixed way, so numpy checks
// that the boxes are what a greedy suppression of the first 256 anchors
// keeps in some order: every box one of those anchors (mapped into the
// frame), no two kept boxes overlapping above 0.3, and every other of those
// anchors overlapping a kept one above 0.3.
TEST_F(NexaFaceDetectorTest, DesignedWeightsGiveTheScriptsSurvivors) {
  TAVO_REQUIRE_PEERS(test::PyOracle::MissingReason({"numpy"}));
  const std::string path = Write("face.model", DetDesigned());
  test::PyOracle py;
  // `check` rebuilds the candidates from the priors `p`, cut to the first 256 as in the run, and
  // matches each box in `got` to the nearest one. sx and sy are the padded size in frame pixels.
  // The area assertion matters because a candidate dropped for its size would otherwise look like
  // a lost anchor. Overlaps are taken on the unscaled boxes, and the 1e-6 margins absorb the
  // difference between float and double.
  std::string script =
      "import numpy as np\n"
      "def iou(k, r):\n"
      "  iw = np.maximum(0, np.minimum(k[2], r[:, 2]) - np.maximum(k[0], "
      "r[:, 0]))\n"
      "  ih = np.maximum(0, np.minimum(k[3], r[:, 3]) - np.maximum(k[1], "
      "r[:, 1]))\n"
      "  a = lambda q: np.maximum(0, q[..., 2] - q[..., 0]) * "
      "np.maximum(0, q[..., 3] - q[..., 1])\n"
      "  inter = iw * ih\n"
      "  return inter / (a(r) + a(k) - inter + 1e-5)\n"
      "def check(p, got, sx, sy, left, top):\n"
      "  c = np.concatenate([p[:, :2] - p[:, 2:] / 2, p[:, :2] + p[:, 2:] / "
      "2], 1)[:256]\n"
      "  px = c.copy(); px[:, [0, 2]] = px[:, [0, 2]] * sx - left; "
      "px[:, [1, 3]] = px[:, [1, 3]] * sy - top\n"
      "  assert (((px[:, 2] - px[:, 0] + 1) * (px[:, 3] - px[:, 1] + 1)) > "
      "101).all(), 'a candidate is small'\n"
      "  kept = []\n"
      "  for g in got:\n"
      "    d = np.abs(px - g[:4]).max(1); i = int(np.argmin(d))\n"
      "    assert d[i] < 1e-2, 'box %s is no candidate' % g\n"
      "    assert abs(g[4] - 0.952574) < 1e-4\n"
      "    kept.append(i)\n"
      "  assert len(set(kept)) == len(kept) and kept\n"
      "  for a in kept:\n"
      "    o = iou(c[a], c[kept]); o[kept.index(a)] = 0\n"
      "    assert (o <= 0.3 + 1e-6).all(), 'kept boxes overlap'\n"
      "  for i in set(range(len(c))) - set(kept):\n"
      "    assert (iou(c[i], c[kept]) > 0.3 - 1e-6).any(), 'anchor %d "
      "lost' % i\n";
  // The 720x1280 frame shrinks by 4 to 180x320 and gets 30 pixels on each side, which is 120 in
  // frame pixels. The 640x480 frame has the input's aspect and needs no border.
  struct Case {
    const char* name;
    int portrait, width, height;
    float left, top;  // borders in frame pixels
  } cases[] = {
      {"landscape", 0, 640, 480, 0, 0},
      {"portrait", 1, 720, 1280, 120, 0},
  };
  for (size_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    DetPtr d = MakeDetector(path, 1, c.portrait);
    ASSERT_TRUE(d);
    auto image = nexa_test::MakeImage(c.width, c.height, 1);
    nexa_test::FillNoise(image.get(), 7);
    // Room for 256 boxes and a limit of 256, equal to the candidate capacity, so the limit cannot
    // cut off a survivor.
    std::vector<nexa_face_box> boxes(256);
    int n = -1;
    ASSERT_EQ(
        0, nexa_face_detector_run(boxes.data(), &n, 256, image.get(), d.get()));
    std::vector<float> flat;
    for (int i = 0; i < n; ++i)
      flat.insert(flat.end(), {boxes[i].x1, boxes[i].y1, boxes[i].x2,
                               boxes[i].y2, boxes[i].score});
    const auto* p = static_cast<const float*>(d->priors->data);
    std::vector<float> priors(p, p + d->priors->count);
    const std::string s = std::to_string(k);
    ASSERT_TRUE(py.PutFloat32("p" + s, priors, {d->priors->count / 4, 4}));
    ASSERT_TRUE(py.PutFloat32("g" + s, flat, {n, 5}));
    // Adds one call per case to the shared script. The borders are equal on both sides here, so
    // the span is the frame's size plus twice the border.
    script += "check(np.load('p" + s + ".npy').astype(np.float64), np.load('g" +
              s + ".npy'), " + std::to_string(c.width + 2 * c.left) + ", " +
              std::to_string(c.height + 2 * c.top) + ", " +
              std::to_string(c.left) + ", " + std::to_string(c.top) + ")\n";
  }
  std::string error;
  // All cases run in a single Python process after the loop, so the first failing assertion ends
  // the script.
  EXPECT_TRUE(py.Run(script, &error)) << error;
}

// Finds a box whose area is a perfect square, then sets min_size just below and exactly at its
// root. The size filter comes after suppression, so these runs have the same survivors to filter.
TEST_F(NexaFaceDetectorTest, DropsABoxOfExactlyTheMinimumArea) {
  const std::string path = Write("face.model", DetDesigned());
  auto image = nexa_test::MakeImage(320, 240, 0);
  nexa_test::FillNoise(image.get(), 1);
  std::vector<nexa_face_box> boxes(256);
  int n = 0;
  {
    DetPtr d = MakeDetector(path);
    ASSERT_EQ(
        0, nexa_face_detector_run(boxes.data(), &n, 256, image.get(), d.get()));
  }
  // A box whose area's integer part is a perfect square q * q.
  int q = 0;
  // The root must exceed 10 because the detector raises min_size to at least 10. With q = 11 the
  // smaller setting, 10, still takes effect; with q = 10 it would be raised from 9 to 10.
  for (int i = 0; i < n && q == 0; ++i) {
    const nexa_face_box& b = boxes[i];
    // The same formula and the same cut to an integer as in the run; otherwise the boundary tested
    // here would not be the one the detector uses.
    const auto area =
        static_cast<int64_t>((b.x2 - b.x1 + 1.0f) * (b.y2 - b.y1 + 1.0f));
    const auto root = static_cast<int64_t>(sqrt(static_cast<double>(area)));
    if (root > 10 && root * root == area)
      q = static_cast<int>(root);
  }
  // Without such a box the checks below would prove nothing, so the test stops here.
  ASSERT_GT(q, 0);
  // Runs a new detector with the given min_size and counts the boxes whose area is exactly q * q.
  // It reuses `boxes`, which is fine because q is already known.
  auto count_square = [&](int min_size) {
    DetPtr d = MakeDetector(path, 1, 0, min_size);
    int m = 0;
    EXPECT_EQ(
        0, nexa_face_detector_run(boxes.data(), &m, 256, image.get(), d.get()));
    int at = 0;
    for (int i = 0; i < m; ++i) {
      const nexa_face_box& b = boxes[i];
      at += static_cast<int64_t>((b.x2 - b.x1 + 1.0f) * (b.y2 - b.y1 + 1.0f)) ==
            int64_t{q} * q;
    }
    return at;
  };
  // At q - 1 the area q * q lies above the minimum and the box stays. At q the two are equal, and
  // equality drops it.
  EXPECT_GT(count_square(q - 1), 0);
  EXPECT_EQ(0, count_square(q));
}

TEST_F(NexaFaceDetectorTest, RefusesBadRunArguments) {
  DetPtr d = MakeDetector(Write("face.model", DetDesigned()));
  ASSERT_TRUE(d);
  auto rgb = nexa_test::MakeImage(64, 48, 1);
  auto grey = nexa_test::MakeImage(64, 48, 2);
  nexa_face_box boxes[4];
  // A marker value: the refused calls must leave `n` untouched, which is checked after them.
  int n = 77;
  EXPECT_EQ(1, nexa_face_detector_run(boxes, &n, 0, rgb.get(), d.get()));
  EXPECT_EQ(1, nexa_face_detector_run(boxes, &n, 257, rgb.get(), d.get()));
  EXPECT_EQ(1, nexa_face_detector_run(boxes, &n, 4, grey.get(), d.get()));
  EXPECT_EQ(1, nexa_face_detector_run(boxes, &n, 4, nullptr, d.get()));
  EXPECT_EQ(1, nexa_face_detector_run(boxes, &n, 4, rgb.get(), nullptr));
  EXPECT_EQ(77, n);
  // Formats 0, 1 and 5 run; the limit bounds the boxes.
  for (int format : {0, 1, 5}) {
    auto im = nexa_test::MakeImage(320, 240, format);
    nexa_test::FillNoise(im.get(), 2);
    ASSERT_EQ(0, nexa_face_detector_run(boxes, &n, 4, im.get(), d.get()));
    // The designed weights leave more than four survivors, so the count equals the limit exactly.
    EXPECT_EQ(4, n);
  }
  // Covers both refusals: a valid address holding a null handle, and a null address.
  nexa_face_detector* null_det = nullptr;
  EXPECT_EQ(1, nexa_face_detector_destroy(&null_det));
  EXPECT_EQ(1, nexa_face_detector_destroy(nullptr));
}

}  // namespace
