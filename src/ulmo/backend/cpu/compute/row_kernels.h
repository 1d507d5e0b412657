// Small row kernels that executions call directly: the normalisation of one
// row (layer normalisation), folds of eight floats at a time into four
// running maxima or minima (reductions), the first maximum of a run
// (top-k), the ReLU of signed bytes, and bytes minus a zero point widened
// to 16 bits (quantised depthwise convolution). Batched forms run several
// rows at once (layer normalisation, row sums).
//
// Each kernel has a plain form and 128-bit (SSE2) and 256-bit (AVX2) forms
// that give the same bits: where a row's sum is defined in index order the
// vector forms keep that order per row and run rows side by side instead.
// The free functions go through the table of the configured level
// (configuredSimdLevel(), chosen once).
//
//   float acc[4] = {x[0], x[0], x[0], x[0]};
//   Ulmo::foldMaxPairs(x, acc, n / 8);   // then combine acc[0..3]
#ifndef ULMO_BACKEND_CPU_COMPUTE_ROW_KERNELS_H_
#define ULMO_BACKEND_CPU_COMPUTE_ROW_KERNELS_H_

#include <cstddef>
#include <cstdint>

namespace Ulmo {

enum class SimdLevel : int;

// dst = (src - mean) / sqrt(variance + epsilon), then * gamma + beta when
// both are given; sums in index order in single precision.
void layerNormRow(float* dst,
                  const float* src,
                  const float* gamma,
                  const float* beta,
                  size_t count,
                  float epsilon);
// layerNormRow over `rows` consecutive rows of `count` floats.
void layerNormRows(float* dst,
                   const float* src,
                   const float* gamma,
                   const float* beta,
                   size_t count,
                   size_t rows,
                   float epsilon);
// dst[r] = 0 + src[r * count] + ... + src[r * count + count - 1], added in
// index order, for each of `rows` consecutive rows.
void sumRows(float* dst, const float* src, size_t count, size_t rows);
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

using LayerNormRowsFn = void (*)(float*,
                                 const float*,
                                 const float*,
                                 const float*,
                                 size_t,
                                 size_t,
                                 float);
using SumRowsFn = void (*)(float*, const float*, size_t, size_t);
using FoldPairsFn = void (*)(const float*, float*, size_t);
using ArgMaxFloatFn = void (*)(const float*, float*, int32_t*, size_t);
using ArgMaxInt32Fn = void (*)(const int32_t*, int32_t*, int32_t*, size_t);
using ReluInt8Fn = void (*)(int8_t*, const int8_t*, size_t);
using SubtractZeroPointFn =
    void (*)(int16_t*, const uint8_t*, int32_t, size_t, size_t, size_t, size_t);

struct RowKernels {
  LayerNormRowsFn layerNormRows;
  SumRowsFn sumRows;
  FoldPairsFn foldMaxPairs;
  FoldPairsFn foldMinPairs;
  ArgMaxFloatFn argMaxFloat;
  ArgMaxInt32Fn argMaxInt32;
  ReluInt8Fn reluInt8;
  SubtractZeroPointFn subtractZeroPointInt16;
};

// The kernels of at most `level` (capped at what the CPU runs).
RowKernels rowKernelsFor(SimdLevel level);

}  // namespace Ulmo

#endif  // ULMO_BACKEND_CPU_COMPUTE_ROW_KERNELS_H_
