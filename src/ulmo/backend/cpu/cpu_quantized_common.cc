/*
 * Supplies the parameter checks and the packed-layout helpers that the quantised executions share.
 * The two copy functions are inverses of each other and take their extents from a PackedShape,
 * usually one read from a tensor by packedShapeOf. Nothing here keeps state.
 */
#include <cmath>
#include <cstring>

#include "ulmo/backend/cpu/cpu_quantized.h"
#include "ulmo/core/tensor.h"

namespace Ulmo {
namespace quantized_detail {

bool usableScale(float scale) {
  // NaN and infinity fail the first test. Zero passes, so a caller that divides by a scale must
  // exclude it itself.
  return std::isfinite(scale) && scale >= 0.0f;
}

bool usableZeroPoint(int32_t zeroPoint) {
  return zeroPoint >= 0 && zeroPoint <= 255;
}

// Missing dimensions count as 1 and those past the fourth fold into the width: {1, 8, 2, 3, 4}
// gives w = 12.
PackedShape packedShapeOf(const Tensor* t) {
  PackedShape s;
  const int d = t->dimensions();
  if (d > 0)
    s.n = t->length(0);
  if (d > 1)
    s.c = t->length(1);
  if (d > 2)
    s.h = t->length(2);
  for (int i = 3; i < d; ++i)
    s.w *= t->length(i);
  return s;
}

void blockMajorToBatchMajor(const uint8_t* src,
                            uint8_t* dst,
                            const PackedShape& s) {
  // One plane is one block of four channels of one image. With 2 images and 3 blocks, block 1 of
  // image 0 moves from plane 2 to plane 1. The buffers must not overlap.
  const int64_t plane = s.area() * 4;
  for (int z = 0; z < s.blocks(); ++z) {
    for (int n = 0; n < s.n; ++n) {
      std::memcpy(dst + (int64_t{n} * s.blocks() + z) * plane,
                  src + (int64_t{z} * s.n + n) * plane,
                  static_cast<size_t>(plane));
    }
  }
}

void batchMajorToBlockMajor(const uint8_t* src,
                            uint8_t* dst,
                            const PackedShape& s) {
  const int64_t plane = s.area() * 4;
  for (int z = 0; z < s.blocks(); ++z) {
    for (int n = 0; n < s.n; ++n) {
      std::memcpy(dst + (int64_t{z} * s.n + n) * plane,
                  src + (int64_t{n} * s.blocks() + z) * plane,
                  static_cast<size_t>(plane));
    }
  }
}

}  // namespace quantized_detail
}  // namespace Ulmo
