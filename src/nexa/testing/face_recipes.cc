#include "nexa/testing/face_recipes.h"

#include <algorithm>
#include <cmath>
#include <random>

#include "nexa/face/nexa_face_landmark.h"

namespace nexa_test {

std::vector<float> FillRandom(std::span<const Block> blocks, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> weight(-0.5f, 0.5f);
  std::uniform_real_distribution<float> scale(0.5f, 1.5f);
  std::uniform_real_distribution<float> shift(-0.1f, 0.1f);
  std::vector<float> v;
  v.reserve(RecipeValues(blocks));
  for (const Block& b : blocks) {
    const int32_t plain = b.size - (b.bn ? 4 * b.out : 0);
    for (int32_t i = 0; i < plain; ++i)
      v.push_back(weight(rng));
    if (!b.bn)
      continue;
    for (int part = 0; part < 4; ++part) {
      for (int32_t c = 0; c < b.out; ++c)
        v.push_back(part == 0 || part == 3 ? scale(rng) : shift(rng));
    }
  }
  return v;
}

std::vector<float> FillZero(std::span<const Block> blocks) {
  std::vector<float> v(RecipeValues(blocks), 0.0f);
  int64_t at = 0;
  for (const Block& b : blocks) {
    at += b.size;
    if (b.bn) {
      for (int32_t c = 0; c < b.out; ++c)
        v[at - b.out + c] = 1.0f;
    }
  }
  return v;
}

std::span<float> Bias(std::vector<float>& values,
                      std::span<const Block> blocks,
                      int i) {
  const Block& b = blocks[i];
  if (!b.bias)
    return {};
  return std::span<float>(values).subspan(
      BlockOffset(blocks, i) + b.weight_count(), b.out);
}

std::vector<float> DetectorFacesEverywhere() {
  std::vector<float> w = FillZero(kDetectorRecipe);
  // The score heads, blocks 29, 31, 33 and 34: (background, face) = (0, 3).
  for (int block : {29, 31, 33, 34}) {
    auto b = Bias(w, kDetectorRecipe, block);
    for (size_t i = 0; i < b.size(); ++i)
      b[i] = i % 2 ? 3.0f : 0.0f;
  }
  return w;
}

std::vector<float> LandmarksOnAGrid(int above) {
  std::vector<float> w = FillZero(kLandmarkRecipe);
  auto points = Bias(w, kLandmarkRecipe, 41);
  for (int k = 0; k < 106; ++k) {
    points[2 * k] = (1.0f + 10.0f * (k % 11) / 10.0f) / 12.0f;
    points[2 * k + 1] = (1.0f + 10.0f * (k / 11) / 9.0f) / 12.0f;
  }
  auto scores = Bias(w, kLandmarkRecipe, 40);
  for (int k = 0; k < 106; ++k)
    scores[k] = k < above ? 3.0f : -3.0f;
  auto b = Bias(w, kLandmarkRecipe, 57);
  for (size_t k = 0; k < b.size(); ++k)
    b[k] = 0.5f;
  return w;
}

}  // namespace nexa_test

namespace nexa_test {
namespace {

// Value `index` of block `i`'s weights.
float& Weight(std::vector<float>& values,
              std::span<const Block> blocks,
              int i,
              int64_t index) {
  return values[BlockOffset(blocks, i) + index];
}

// Batch-norm gamma of channel `c` of block `i` (1 passes the channel on,
// as mean 0 and variance 1 leave it).
float& Gamma(std::vector<float>& values,
             std::span<const Block> blocks,
             int i,
             int c) {
  const Block& b = blocks[i];
  return values[BlockOffset(blocks, i) + b.size - 4 * b.out + c];
}

float& Beta(std::vector<float>& values,
            std::span<const Block> blocks,
            int i,
            int c) {
  const Block& b = blocks[i];
  return values[BlockOffset(blocks, i) + b.size - 3 * b.out + c];
}

}  // namespace

std::vector<float> DetectorOneFace(float side) {
  const std::span<const Block> r(kDetectorRecipe);
  std::vector<float> w = FillZero(r);
  // Block 0: 3x3 convolution 3 -> 16 at stride 2, weights [out][in][3][3];
  // channel 0 = the window's mean of plane 0 less that of plane 2, less
  // 0.3. The effects engine hands the detector its frames as R, G, B
  // bytes, which land in planes 0, 1 and 2 in that order: red less blue.
  for (int t = 0; t < 9; ++t) {
    Weight(w, r, 0, 0 * 9 + t) = 1.0f / 9;
    Weight(w, r, 0, 2 * 9 + t) = -1.0f / 9;
  }
  Gamma(w, r, 0, 0) = 1;
  Beta(w, r, 0, 0) = -0.3f;
  // Blocks 1..24: depthwise [c][1][3][3] then pointwise [out][in], each
  // with a batch norm; channel 0 is passed on by the centre tap (at stride
  // 2, output i reads input 2i), after 3x3 means in the first three
  // depthwise steps (to stride 4: about 20 input pixels), so that a cell
  // of the coarsest level (stride 64) reads the skin around one point of
  // the input, 64 i: a cell on a face's nose is lit, its neighbours, a
  // face-width away, are not.
  for (int i = 1; i <= 23; i += 2) {
    for (int t = 0; t < 9; ++t)
      Weight(w, r, i, t) = i <= 5 ? 1.0f / 9 : t == 4 ? 1.0f : 0.0f;
    Gamma(w, r, i, 0) = 1;
    Weight(w, r, i + 1, 0) = 1;
    Gamma(w, r, i + 1, 0) = 1;
  }
  // The bottleneck to the coarsest level: 1x1, depthwise 3x3 at stride 2,
  // 1x1, each with a bias and no batch norm.
  Weight(w, r, 25, 0) = 1;
  Weight(w, r, 26, 4) = 1;
  Weight(w, r, 27, 0) = 1;
  // Block 34: that level's 3x3 score head, 128 -> 6 = 3 anchors x
  // (background, face); the largest anchor's face channel (5) reads the
  // centre tap of channel 0: logit 20 * feature - 3, above the engine's
  // 0.8 (logit 1.39) from a feature of 0.22.
  Weight(w, r, 34, (5 * 128 + 0) * 9 + 4) = 20;
  Bias(w, r, 34)[5] = -3;
  // Block 41: its box head, 3 anchors x (dx, dy, dw, dh), decoded as
  // centre + 0.1 * d * prior size and exp(0.2 * d) * prior size. The
  // largest anchor's prior is 240 x 256 input pixels (its width clamped to
  // the input's 240 of 240 x 320) centred at (64 i + 32, 60 j + 30); the
  // cell reads (64 i, 64 j): moved by (-32, -20), the box is centred
  // within 6 pixels of the point read on rows 1..4 (2 on rows 2 and 3).
  auto boxes = Bias(w, r, 41);
  boxes[8 + 0] = -32.0f / (0.1f * 240);
  boxes[8 + 1] = -20.0f / (0.1f * 256);
  boxes[8 + 2] = 5.0f * std::log(side / 240.0f);
  boxes[8 + 3] = 5.0f * std::log(side / 256.0f);
  return w;
}

std::vector<float> LandmarksLikeAFace(std::span<const float> unit) {
  const std::span<const Block> r(kLandmarkRecipe);
  std::vector<float> w = FillZero(r);
  if (unit.size() < 560)
    return w;
  float x0 = unit[0], x1 = unit[0], y0 = unit[1], y1 = unit[1];
  for (int k = 0; k < 106; ++k) {
    x0 = std::min(x0, unit[2 * k]);
    x1 = std::max(x1, unit[2 * k]);
    y0 = std::min(y0, unit[2 * k + 1]);
    y1 = std::max(y1, unit[2 * k + 1]);
  }
  const float cx = (x0 + x1) / 2, cy = (y0 + y1) / 2;
  const float scale = 1.0f / (1.2f * std::max(x1 - x0, y1 - y0));
  auto place = [&](std::span<float> out, int from, int count) {
    for (int k = 0; k < count; ++k) {
      out[2 * k] = 0.5f + (unit[2 * (from + k)] - cx) * scale;
      out[2 * k + 1] = 0.5f + (unit[2 * (from + k) + 1] - cy) * scale;
    }
  };
  // Main points (block 41) come out in the network's order: point i of
  // the delivered face is output nexa_face_landmark_order[i].
  std::vector<float> main(212);
  place(main, 0, 106);
  auto points = Bias(w, r, 41);
  for (int i = 0; i < 106; ++i) {
    points[2 * nexa_face_landmark_order[i]] = main[2 * i];
    points[2 * nexa_face_landmark_order[i] + 1] = main[2 * i + 1];
  }
  place(Bias(w, r, 49), 240, 40);   // option A: the eyes
  place(Bias(w, r, 57), 106, 134);  // option B: the dense contours
  for (int i : {40, 50, 58}) {
    for (float& s : Bias(w, r, i))
      s = 3.0f;
  }
  return w;
}

}  // namespace nexa_test
