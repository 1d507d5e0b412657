#include "nexa/testing/face_recipes.h"

#include <random>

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
