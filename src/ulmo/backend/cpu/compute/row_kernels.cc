#include "ulmo/backend/cpu/compute/row_kernels.h"

#include <cmath>

namespace Ulmo {

void layerNormRow(float* dst,
                  const float* src,
                  const float* gamma,
                  const float* beta,
                  size_t count,
                  float epsilon) {
  if (count == 0)
    return;
  float sum = 0.0f;
  for (size_t i = 0; i < count; ++i)
    sum += src[i];
  const float mean = sum / static_cast<float>(count);
  float squares = 0.0f;
  for (size_t i = 0; i < count; ++i) {
    const float d = src[i] - mean;
    squares += d * d;
  }
  const float variance = squares / static_cast<float>(count);
  const float s = 1.0f / std::sqrt(variance + epsilon);
  if (gamma && beta) {
    for (size_t i = 0; i < count; ++i)
      dst[i] = (src[i] - mean) * s * gamma[i] + beta[i];
  } else {
    for (size_t i = 0; i < count; ++i)
      dst[i] = (src[i] - mean) * s;
  }
}

// Plain comparisons (a NaN never replaces a lane), which the compiler
// keeps in registers and vectorises, unlike calls to fmax.
void foldMaxPairs(const float* src, float* acc, size_t count) {
  float a0 = acc[0], a1 = acc[1], a2 = acc[2], a3 = acc[3];
  for (size_t i = 0; i < count; ++i, src += 8) {
    a0 = src[0] > a0 ? src[0] : a0;
    a1 = src[2] > a1 ? src[2] : a1;
    a2 = src[4] > a2 ? src[4] : a2;
    a3 = src[6] > a3 ? src[6] : a3;
    a0 = src[1] > a0 ? src[1] : a0;
    a1 = src[3] > a1 ? src[3] : a1;
    a2 = src[5] > a2 ? src[5] : a2;
    a3 = src[7] > a3 ? src[7] : a3;
  }
  acc[0] = a0;
  acc[1] = a1;
  acc[2] = a2;
  acc[3] = a3;
}

void foldMinPairs(const float* src, float* acc, size_t count) {
  float a0 = acc[0], a1 = acc[1], a2 = acc[2], a3 = acc[3];
  for (size_t i = 0; i < count; ++i, src += 8) {
    a0 = src[0] < a0 ? src[0] : a0;
    a1 = src[2] < a1 ? src[2] : a1;
    a2 = src[4] < a2 ? src[4] : a2;
    a3 = src[6] < a3 ? src[6] : a3;
    a0 = src[1] < a0 ? src[1] : a0;
    a1 = src[3] < a1 ? src[3] : a1;
    a2 = src[5] < a2 ? src[5] : a2;
    a3 = src[7] < a3 ? src[7] : a3;
  }
  acc[0] = a0;
  acc[1] = a1;
  acc[2] = a2;
  acc[3] = a3;
}

void argMaxFloat(const float* src,
                 float* outMax,
                 int32_t* outIndex,
                 size_t count) {
  float best = src[0];
  int32_t index = 0;
  for (size_t i = 1; i < 4 * count; ++i) {
    // Only a strictly greater value replaces the maximum, so a NaN (which
    // compares false) never does; a NaN first value is replaced by any
    // number.
    if (src[i] > best || (std::isnan(best) && !std::isnan(src[i]))) {
      best = src[i];
      index = static_cast<int32_t>(i);
    }
  }
  *outMax = best;
  *outIndex = index;
}

void argMaxInt32(const int32_t* src,
                 int32_t* outMax,
                 int32_t* outIndex,
                 size_t count) {
  int32_t best = src[0];
  int32_t index = 0;
  for (size_t i = 1; i < 4 * count; ++i) {
    if (src[i] > best) {
      best = src[i];
      index = static_cast<int32_t>(i);
    }
  }
  *outMax = best;
  *outIndex = index;
}

void reluInt8(int8_t* dst, const int8_t* src, size_t count) {
  for (size_t i = 0; i < count; ++i)
    dst[i] = src[i] >= 0 ? src[i] : 0;
}

void subtractZeroPointInt16(int16_t* dst,
                            const uint8_t* src,
                            int32_t zeroPoint,
                            size_t width,
                            size_t height,
                            size_t dstStride,
                            size_t srcStride) {
  const size_t dstStep = (dstStride & ~size_t{1}) / sizeof(int16_t);
  for (size_t y = 0; y < height; ++y) {
    int16_t* d = dst + y * dstStep;
    const uint8_t* s = src + y * srcStride;
    for (size_t x = 0; x < 4 * width; ++x)
      d[x] = static_cast<int16_t>(static_cast<int32_t>(s[x]) - zeroPoint);
  }
}

}  // namespace Ulmo
