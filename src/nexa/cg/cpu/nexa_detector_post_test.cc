/*
 * Checks the detector arithmetic first on small cases with known answers, then against independent
 * references: a quadratic suppression written in C++ and a numpy script run once through the
 * oracle. Priors must match numpy bit for bit and suppressed boxes must match exactly, while
 * softmax is allowed a few rounding steps because exp and log differ between math libraries.
 * Random inputs come from fixed seeds, so changing the order of draws changes the data.
 */
#include "nexa/cg/cpu/nexa_detector_post.h"

#include <math.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/peer_check.h"
#include "testing/py_oracle.h"

namespace {

// Owns one float tensor and frees it at scope end. A copy would free the same tensor twice, so
// keep it a local. Tensors returned by the prior generator are freed by hand instead.
struct PostTensor {
  explicit PostTensor(std::vector<int32_t> ext) {
    t = nexa_tensor_create(static_cast<int32_t>(ext.size()), ext.data(), 6);
  }
  ~PostTensor() { nexa_tensor_free(&t); }
  float* f() { return static_cast<float*>(t->data); }
  nexa_tensor* t;
};

// Floats of one sign have bit patterns in numeric order, so the integer difference counts the
// representable steps between them: 1.0 and the next float above it are 1 apart. It means nothing
// across signs; softmax outputs are not negative.
int32_t UlpDistance(float a, float b) {
  int32_t ia, ib;
  memcpy(&ia, &a, 4);
  memcpy(&ib, &b, 4);
  return std::abs(ia - ib);
}

TEST(DetectorPostTest, SoftmaxGroups) {
  // A very large entry: 1 and 0, no overflow.
  PostTensor big({3, 1});
  big.f()[0] = 1e30f;
  big.f()[1] = 1.0f;
  big.f()[2] = -5.0f;
  // Source and destination are the same tensor, so this covers in-place use too. Subtracting the
  // maximum leaves 0 and about -1e30 twice, whose exponentials are 1, 0 and 0.
  ASSERT_EQ(0, nexa_softmax_rows(big.t, big.t, 3));
  EXPECT_THAT(std::vector<float>(big.f(), big.f() + 3),
              ::testing::ElementsAre(1.0f, 0.0f, 0.0f));
  // Group 3 on 10 values: three groups, the tenth left alone.
  PostTensor ten({10}), out({10});
  for (int i = 0; i < 10; ++i) {
    ten.f()[i] = static_cast<float>(i);
    // A marker no probability can equal, so an untouched element is recognisable.
    out.f()[i] = -7.0f;
  }
  ASSERT_EQ(0, nexa_softmax_rows(out.t, ten.t, 3));
  EXPECT_EQ(-7.0f, out.f()[9]);
  EXPECT_NEAR(1.0f, out.f()[6] + out.f()[7] + out.f()[8], 1e-6);
  // Refusals.
  PostTensor other({2, 5});
  // Also holds 10 values, so it is the shape that is refused and not the count.
  EXPECT_EQ(1, nexa_softmax_rows(other.t, ten.t, 3));
  EXPECT_EQ(1, nexa_softmax_rows(out.t, ten.t, 0));
  // One more than the 10 values present, so not even one group fits.
  EXPECT_EQ(1, nexa_softmax_rows(out.t, ten.t, 11));
  EXPECT_EQ(1, nexa_softmax_rows(nullptr, ten.t, 2));
}

TEST(DetectorPostTest, PackedCopyEqualsPlainCopy) {
  // 13 channels: one block of 8, one of 4, one single plane.
  const int w = 4, h = 4, c = 13;
  PostTensor plain({w, h, c}), packed({w, h, c});
  PostTensor a({w, h, c}), b({w, h, c});
  // The value encodes its place: p stays below 16, so k * 100 + p is unique, and is small enough
  // to be exact in a float.
  for (int k = 0; k < c; ++k) {
    for (int p = 0; p < w * h; ++p)
      plain.f()[k * w * h + p] = static_cast<float>(k * 100 + p);
  }
  // The same values in the blocked layout.
  int base = 0;
  // base takes the values 0, 8 and 12, the first channel of the three blocks.
  for (int size : {8, 4, 1}) {
    for (int j = 0; j < size; ++j) {
      for (int p = 0; p < w * h; ++p)
        packed.f()[base * w * h + p * size + j] =
            plain.f()[(base + j) * w * h + p];
    }
    base += size;
  }
  // Set by hand, since the kernel goes by this field to accept its source. plain keeps the layout
  // it was created with.
  packed.t->layout = NEXA_LAYOUT_BLOCKED;
  ASSERT_EQ(0, nexa_output_copy_plain(a.t, plain.t));
  ASSERT_EQ(0, nexa_output_copy_packed(b.t, packed.t));
  EXPECT_EQ(NEXA_LAYOUT_INTERLEAVED, b.t->layout);
  EXPECT_EQ(0, memcmp(a.f(), b.f(), sizeof(float) * w * h * c));
  // Equality of the two copies would also hold if both were wrong in the same way; this pins the
  // order itself.
  EXPECT_EQ(107.0f, a.f()[7 * c + 1]);  // pixel 7, channel 1
  // Wrong source layout; a destination of two extents.
  EXPECT_EQ(1, nexa_output_copy_plain(a.t, packed.t));
  // The count is the same 208, so the refusal comes from having two extents.
  PostTensor flat({w * h, c});
  EXPECT_EQ(1, nexa_output_copy_plain(flat.t, plain.t));
}

TEST(DetectorPostTest, PriorsOfTheFaceDetector) {
  nexa_tensor* p = nexa_detector_make_priors(120, 160, 0);
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(4, p->extents[0]);
  // 20 * 15 * 3 + 10 * 8 * 2 + 5 * 4 * 2 + 3 * 2 * 3 = 900 + 160 + 40 + 18.
  EXPECT_EQ(1118, p->extents[1]);
  const float* v = static_cast<const float*>(p->data);
  // The first cell is centred at 0.5 / 20 across and 0.5 / 15 down, and its first prior is 10
  // pixels of 160 by 10 of 120.
  EXPECT_FLOAT_EQ(0.025f, v[0]);
  EXPECT_FLOAT_EQ(0.5f / 15.0f, v[1]);
  EXPECT_FLOAT_EQ(0.0625f, v[2]);
  EXPECT_FLOAT_EQ(10.0f / 120.0f, v[3]);
  // The last level's 256 prior is wider and higher than the input.
  const float* last = v + 4 * (1118 - 1);
  // 256 / 160 = 1.6 and 256 / 120 = 2.13, both clamped to 1.
  EXPECT_EQ(1.0f, last[2]);
  EXPECT_EQ(1.0f, last[3]);
  nexa_tensor_free(&p);

  p = nexa_detector_make_priors(240, 320, 0);
  // 40 * 30 * 3 + 20 * 15 * 2 + 10 * 8 * 2 + 5 * 4 * 3 = 3600 + 600 + 160 + 60.
  EXPECT_EQ(4420, p->extents[1]);
  nexa_tensor_free(&p);

  // An unlisted size: class-0 extents (16x12, 8x6, 4x3, 2x2), real steps.
  p = nexa_detector_make_priors(100, 100, 0);
  EXPECT_EQ(16 * 12 * 3 + 8 * 6 * 2 + 4 * 3 * 2 + 2 * 2 * 3, p->extents[1]);
  v = static_cast<const float*>(p->data);
  EXPECT_FLOAT_EQ(0.5f / 16.0f, v[0]);
  // 10 / 100: sizes are divided by the real input side, not by a side of class 0.
  EXPECT_FLOAT_EQ(0.1f, v[2]);
  nexa_tensor_free(&p);
}

TEST(DetectorPostTest, DecodeAndCorners) {
  const float prior[4] = {0.3f, 0.6f, 0.2f, 0.1f};
  float boxes[4] = {0, 0, 0, 0};
  // The zero deltas are also the output, so this checks aliasing. exp(0) is 1 and the centre shift
  // is 0, which makes exact equality with the prior a fair demand.
  nexa_detector_decode_boxes(boxes, boxes, prior, 1, 0.1f, 0.2f);
  EXPECT_THAT(boxes, ::testing::ElementsAreArray(prior));
  nexa_boxes_center_to_corner(boxes, 1);
  EXPECT_FLOAT_EQ(0.2f, boxes[0]);
  EXPECT_FLOAT_EQ(0.55f, boxes[1]);
  EXPECT_FLOAT_EQ(0.4f, boxes[2]);
  EXPECT_FLOAT_EQ(0.65f, boxes[3]);
}

// O(n^2) greedy suppression from the description: repeatedly take the
// highest remaining score, drop what overlaps it above the threshold.
std::vector<std::vector<float>> PostNaiveNms(std::vector<std::vector<float>> b,
                                             float threshold) {
  std::vector<std::vector<float>> kept;
  // Marks boxes kept or dropped. A round marks at least the best one, so the outer loop ends.
  std::vector<bool> gone(b.size(), false);
  for (;;) {
    int best = -1;
    for (size_t i = 0; i < b.size(); ++i) {
      // A tie goes to the lower index, while the kernel's order for ties is unspecified, so
      // compare the two on distinct scores. NaN scores don't fit here either: a NaN taken first
      // would stay best.
      if (!gone[i] && (best < 0 || b[i][4] > b[best][4]))
        best = static_cast<int>(i);
    }
    if (best < 0)
      return kept;
    gone[best] = true;
    const auto& e = b[best];
    kept.push_back(e);
    auto area = [](const std::vector<float>& r) {
      return std::max(0.0f, r[3] - r[1]) * std::max(0.0f, r[2] - r[0]);
    };
    for (size_t i = 0; i < b.size(); ++i) {
      if (gone[i])
        continue;
      const auto& k = b[i];
      const float inter =
          std::max(0.0f, std::min(e[3], k[3]) - std::max(e[1], k[1])) *
          std::max(0.0f, std::min(e[2], k[2]) - std::max(e[0], k[0]));
      // The same float expression as the kernel with the opposite test, so both decide alike even
      // at the threshold.
      if (inter / ((area(k) + area(e) - inter) + 0.00001f) > threshold)
        gone[i] = true;
    }
  }
}

TEST(DetectorPostTest, Suppression) {
  float out[25];
  const float twins[10] = {0, 0, 1, 1, 0.8f, 0, 0, 1, 1, 0.9f};
  ASSERT_EQ(1, nexa_nms(out, twins, 2, 0.3f));
  // The second row wins on score although it comes later in the input.
  EXPECT_EQ(0.9f, out[4]);
  EXPECT_EQ(1, nexa_nms(out, twins, 1, 0.3f));
  EXPECT_EQ(0.8f, out[4]);
  EXPECT_EQ(0, nexa_nms(out, twins, 0, 0.3f));

  // IoU exactly at the threshold (after the 0.00001 term) keeps both: the
  // threshold is taken from the very value the kernel computes.
  const float pair[10] = {0, 0, 2, 1, 0.9f, 1, 0, 3, 1, 0.5f};
  // Two 2 x 1 boxes shifted by 1 share a unit square: 1 / 3.00001, about 0.3333. One float step
  // below that value as the threshold is enough to drop the second box.
  const float inter = 1.0f, area = 2.0f;
  const float iou = inter / ((area + area - inter) + 0.00001f);
  EXPECT_EQ(2, nexa_nms(out, pair, 2, iou));
  EXPECT_EQ(1, nexa_nms(out, pair, 2, std::nextafter(iou, 0.0f)));

  // NaN scores sort below all others (and never break the sort).
  std::vector<float> with_nan;
  for (int i = 0; i < 40; ++i) {
    // Unit boxes placed 2 apart do not overlap, so all 40 survive and only the order is under
    // test.
    const float x = static_cast<float>(i) * 2.0f;
    const float s = i % 3 == 0 ? NAN : static_cast<float>(i) / 40.0f;
    with_nan.insert(with_nan.end(), {x, 0, x + 1, 1, s});
  }
  std::vector<float> kept(with_nan.size());
  ASSERT_EQ(40, nexa_nms(kept.data(), with_nan.data(), 40, 0.3f));
  // i = 39 is a multiple of 3 and has a NaN score, so 38 is the best real one.
  EXPECT_EQ(38.0f / 40.0f, kept[4]);
  // Scores of i = 0, 3, ..., 39 are NaN: the last 14 kept.
  for (int i = 26; i < 40; ++i)
    EXPECT_TRUE(isnan(kept[i * 5 + 4])) << i;

  // Random boxes with distinct scores against the naive suppression.
  std::mt19937 rng(17);
  std::uniform_real_distribution<float> pos(0.0f, 1.0f), size(0.05f, 0.4f);
  for (int round = 0; round < 20; ++round) {
    std::vector<std::vector<float>> boxes;
    std::vector<float> flat;
    const int n = 1 + round * 3;
    for (int i = 0; i < n; ++i) {
      const float x = pos(rng), y = pos(rng);
      // 7919 is prime and n is at most 58, so the residues are a permutation of 0..n-1, spaced 1 /
      // n apart. The second term stays below 0.001, less than that spacing, so no two scores tie.
      const float s = static_cast<float>((i * 7919) % n) / n + 0.001f * i / n;
      boxes.push_back({x, y, x + size(rng), y + size(rng), s});
      flat.insert(flat.end(), boxes.back().begin(), boxes.back().end());
    }
    const auto want = PostNaiveNms(boxes, 0.3f);
    std::vector<float> got(flat.size());
    ASSERT_EQ(static_cast<int>(want.size()),
              nexa_nms(got.data(), flat.data(), n, 0.3f));
    // Compares all five floats exactly and in order, so the ranking is checked along with the
    // selection.
    for (size_t i = 0; i < want.size(); ++i)
      EXPECT_EQ(want[i], std::vector<float>(got.begin() + 5 * i,
                                            got.begin() + 5 * i + 5));
  }
}

// Softmax against float32 numpy steps within 2 ulp, and the priors of every
// size class in both orientations against a generator written from the table.
TEST(DetectorPostTest, AgreesWithNumpy) {
  TAVO_REQUIRE_PEERS(test::PyOracle::MissingReason({"numpy"}));
  std::mt19937 rng(29);
  std::normal_distribution<float> d(0.0f, 4.0f);
  // The extent of 2 runs fastest, so a group of 2 is one score pair, the same as a row of the
  // (1118, 2) array that numpy loads.
  PostTensor scores({2, 1118}), probs({2, 1118});
  std::vector<float> x(2 * 1118);
  for (float& v : x)
    v = d(rng);
  memcpy(scores.f(), x.data(), x.size() * sizeof(float));
  ASSERT_EQ(0, nexa_softmax_rows(probs.t, scores.t, 2));

  // 100 x 100 is absent from the script's tables and takes their default grid, just as the kernel
  // falls back to class 0.
  const int kSizes[][2] = {{120, 160}, {180, 240},  {240, 320}, {360, 480},
                           {480, 640}, {960, 1280}, {100, 100}};
  test::PyOracle py;
  py.PutFloat32("x", x, {1118, 2});
  std::string script = R"(
import numpy as np
f = np.float32
x = np.load('x.npy')
# Every step rounded to float32; exp and log evaluated in double and
# rounded once, as a correctly rounded single-precision library would.
def e32(v):
    return np.exp(v.astype(np.float64)).astype(f)
m = x.max(axis=1, keepdims=True)
s = e32(x - m)
s = (s[:, 0:1] + s[:, 1:2]).astype(f)
t = (m + np.log(s.astype(np.float64)).astype(f)).astype(f)
np.save('y.npy', e32((x - t).astype(f)))
np.save('t.npy', t)
W = {(120,160): [20,10,5,3], (180,240): [30,15,8,4], (240,320): [40,20,10,5],
     (360,480): [60,30,15,8], (480,640): [80,40,20,10],
     (960,1280): [160,80,40,20]}
H = {(120,160): [15,8,4,2], (180,240): [23,12,6,3], (240,320): [30,15,8,4],
     (360,480): [45,23,12,6], (480,640): [60,30,15,8],
     (960,1280): [120,60,30,15]}
SIZES = [[10,16,24],[32,48],[64,96],[128,192,256]]
def clamp(v):
    return f(0) if v < 0 else min(v, f(1))
def priors(a, b, flag):
    w = W.get((a, b), [16,8,4,2]); h = H.get((a, b), [12,6,3,2])
    out = []
    for l in range(4):
        sw = f(b) / f(w[l]); sh = f(a) / f(h[l])
        gx, gy = (f(b), f(a)) if flag == 0 else (f(a), f(b))
        rows, cols = (h[l], w[l]) if flag == 0 else (w[l], h[l])
        for r in range(rows):
            for q in range(cols):
                for size in SIZES[l]:
                    out += [clamp((f(q) + f(0.5)) / (gx / sw)),
                            clamp((f(r) + f(0.5)) / (gy / sh)),
                            clamp(f(size) / gx), clamp(f(size) / gy)]
    return np.array(out, dtype=f)
)";
  for (auto [a, b] : kSizes) {
    for (int flag : {0, 1}) {
      // The file name carries both sides and the flag; the lookup after the run builds the same
      // name.
      script += "np.save('p_" + std::to_string(a) + "_" + std::to_string(b) +
                "_" + std::to_string(flag) + ".npy', priors(" +
                std::to_string(a) + ", " + std::to_string(b) + ", " +
                std::to_string(flag) + "))\n";
    }
  }
  std::string error;
  ASSERT_TRUE(py.Run(script, &error)) << error;
  const std::vector<float> want = py.Get("y").As<float>();
  ASSERT_EQ(x.size(), want.size());
  // Within 2 ulp where both sides share the offset t = m + log(s). A libm's
  // log may differ from the rounded one by an ulp; that moves t by ulp(t),
  // x - t by up to one ulp of it more after rounding, and exp turns both
  // into relative error (the report quotes the raw ulp maximum).
  const std::vector<float> t = py.Get("t").As<float>();
  ASSERT_EQ(x.size() / 2, t.size());
  // Gap from |v| to the next larger float, about 1.19e-7 at 1.0.
  auto ulp = [](float v) {
    return std::nextafter(std::fabs(v), INFINITY) - std::fabs(v);
  };
  int32_t worst = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    const float got = probs.f()[i];
    // Recorded before the allowance below, so the reported maximum includes elements accepted
    // through it.
    worst = std::max(worst, UlpDistance(want[i], got));
    if (UlpDistance(want[i], got) <= 2)
      continue;
    // t has one entry per pair, so elements 2k and 2k + 1 share entry k.
    const float ti = t[i / 2];
    // A small error d in the exponent scales the result by about 1 + d, so the errors of t and x -
    // t are multiplied by want. The factor 1.01 leaves room for the higher-order terms.
    const float slack =
        2.0f * ulp(want[i]) + 1.01f * want[i] * (ulp(ti) + ulp(x[i] - ti));
    ASSERT_LE(std::fabs(want[i] - got), slack) << i;
  }
  RecordProperty("softmax_max_ulp", worst);
  for (auto [a, b] : kSizes) {
    for (int flag : {0, 1}) {
      SCOPED_TRACE(std::to_string(a) + "x" + std::to_string(b) + " flag " +
                   std::to_string(flag));
      const std::vector<float> gen =
          py.Get("p_" + std::to_string(a) + "_" + std::to_string(b) + "_" +
                 std::to_string(flag))
              .As<float>();
      nexa_tensor* p = nexa_detector_make_priors(a, b, flag);
      ASSERT_NE(nullptr, p);
      // Checked first so that the byte comparison stays inside the tensor.
      ASSERT_EQ(static_cast<int64_t>(gen.size()), p->count);
      EXPECT_EQ(0, memcmp(gen.data(), p->data, gen.size() * sizeof(float)));
      nexa_tensor_free(&p);
    }
  }
}

}  // namespace
