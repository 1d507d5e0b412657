#include "ulmo/backend/cpu/compute/affine_kernels.h"

#include <algorithm>

namespace Ulmo {

void addBiasAndClamp(float* dst,
                     const float* src,
                     const float* bias,
                     size_t planeCount,
                     size_t dstBlockStride,
                     size_t srcBlockStride,
                     size_t blockCount,
                     const float* postParameters) {
  const float factor = postParameters[1];
  const float low = postParameters[2];
  const float high = postParameters[3];
  for (size_t z = 0; z < blockCount; ++z) {
    float b[4];
    for (int k = 0; k < 4; ++k)
      b[k] = bias[4 * z + k] * factor;
    const float* s = src + z * srcBlockStride;
    float* d = dst + z * dstBlockStride;
    for (size_t p = 0; p < planeCount; ++p) {
      for (int k = 0; k < 4; ++k) {
        const float v = s[4 * p + k] + b[k];
        // (v < high ? v : high), then the lower bound: the operand order of
        // minps/maxps, so NaN resolves the same way in every variant.
        const float upper = v < high ? v : high;
        d[4 * p + k] = upper > low ? upper : low;
      }
    }
  }
}

void scaleAndBiasC4(float* dst,
                    const float* src,
                    const float* bias,
                    const float* scale,
                    size_t planeCount,
                    size_t blockCount) {
  for (size_t z = 0; z < blockCount; ++z) {
    const float* s = src + z * planeCount * 4;
    float* d = dst + z * planeCount * 4;
    for (size_t p = 0; p < planeCount; ++p) {
      for (int k = 0; k < 4; ++k)
        d[4 * p + k] = s[4 * p + k] * scale[4 * z + k] + bias[4 * z + k];
    }
  }
}

void preluC4(float* dst,
             const float* src,
             const float* slope,
             size_t planeCount,
             size_t blockCount) {
  for (size_t z = 0; z < blockCount; ++z) {
    const float* s = src + z * planeCount * 4;
    float* d = dst + z * planeCount * 4;
    for (size_t p = 0; p < planeCount; ++p) {
      for (int k = 0; k < 4; ++k) {
        const float x = s[4 * p + k];
        d[4 * p + k] = x < 0.0f ? x * slope[4 * z + k] : x;
      }
    }
  }
}

void scaleAndBias(float* dst,
                  const float* src,
                  size_t count,
                  float bias,
                  float scale) {
  const size_t blocks = count / 4;
  const float b[4] = {bias, bias, bias, bias};
  const float s[4] = {scale, scale, scale, scale};
  if (blocks > 0)
    scaleAndBiasC4(dst, src, b, s, blocks, 1);
  for (size_t i = blocks * 4; i < count; ++i)
    dst[i] = src[i] * scale + bias;
}

void leakyRelu(float* dst, const float* src, size_t count, float slope) {
  const size_t blocks = count / 4;
  const float s[4] = {slope, slope, slope, slope};
  if (blocks > 0)
    preluC4(dst, src, s, blocks, 1);
  for (size_t i = blocks * 4; i < count; ++i)
    dst[i] = src[i] < 0.0f ? src[i] * slope : src[i];
}

}  // namespace Ulmo
