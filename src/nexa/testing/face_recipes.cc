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

}  // namespace nexa_test
