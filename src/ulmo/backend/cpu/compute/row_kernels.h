// Small row kernels that executions call directly: the normalisation of one
// row (layer normalisation), folds of eight floats at a time into four
// running maxima or minima (reductions), the first maximum of a run
// (top-k), the ReLU of signed bytes, and bytes minus a zero point widened
// to 16 bits (quantised depthwise convolution).
//
//   float acc[4] = {x[0], x[0], x[0], x[0]};
//   Ulmo::foldMaxPairs(x, acc, n / 8);   // then combine acc[0..3]
#ifndef ULMO_BACKEND_CPU_COMPUTE_ROW_KERNELS_H_
#define ULMO_BACKEND_CPU_COMPUTE_ROW_KERNELS_H_

#include <cstddef>
#include <cstdint>

namespace Ulmo {

// dst = (src - mean) / sqrt(variance + epsilon), then * gamma + beta when
// both are given; sums in index order in single precision.
void layerNormRow(float* dst,
                  const float* src,
                  const float* gamma,
                  const float* beta,
                  size_t count,
                  float epsilon);
// For i < count, j < 4: acc[j] = max(acc[j], src[8i + 2j], src[8i + 2j + 1]).
void foldMaxPairs(const float* src, float* acc, size_t count);
void foldMinPairs(const float* src, float* acc, size_t count);
// The first maximum of 4 * count values and its index; a NaN never becomes
// the maximum.
void argMaxFloat(const float* src,
                 float* outMax,
                 int32_t* outIndex,
                 size_t count);
void argMaxInt32(const int32_t* src,
                 int32_t* outMax,
                 int32_t* outIndex,
                 size_t count);
void reluInt8(int8_t* dst, const int8_t* src, size_t count);
// 4 bytes a pixel become 4 int16 values byte - zeroPoint; strides in bytes
// (the destination's rounded down to even).
void subtractZeroPointInt16(int16_t* dst,
                            const uint8_t* src,
                            int32_t zeroPoint,
                            size_t width,
                            size_t height,
                            size_t dstStride,
                            size_t srcStride);

}  // namespace Ulmo

#endif  // ULMO_BACKEND_CPU_COMPUTE_ROW_KERNELS_H_
