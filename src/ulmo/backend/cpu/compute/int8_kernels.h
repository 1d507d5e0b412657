// The 8-bit kernels of the int8 table: the dense GEMM unit with its three
// im2col packers, the block-sparse products with their packer and im2col,
// and the depthwise line kernel.
//
// Every product sums int8 x int8 in 32 bits and, when given a scale,
// requantises: (float)(sum + bias) * scale, max with minValue, min with
// maxValue, rounded half away from zero. Every SIMD form gives the scalar
// form's bytes.
#ifndef ULMO_BACKEND_CPU_COMPUTE_INT8_KERNELS_H_
#define ULMO_BACKEND_CPU_COMPUTE_INT8_KERNELS_H_

#include <cstddef>
#include <cstdint>

namespace Ulmo {

enum class SimdLevel : int;

struct Int8PostParameters {
  const float* scale = nullptr;   // per output channel; null: no requantising
  const int32_t* bias = nullptr;  // per output channel; may be null (sparse)
  int32_t maxValue = 127;
  int32_t minValue = -128;
  float roundPositive = 0.5f;   // kept for callers; the kernels round
  float roundNegative = -0.5f;  // half away from zero themselves
};

struct Int8Im2ColConfig {
  int32_t padX = 0, padY = 0;
  int32_t dilateX = 1, dilateY = 1;
  int32_t strideX = 1, strideY = 1;
  int32_t kernelX = 1, kernelY = 1;
  int32_t inputQuads = 0;       // input channels / 4, rounded up
  int32_t depthBlockCount = 0;  // 16-byte K units per column
  int32_t iw = 0, ih = 0, ow = 0, oh = 0;
  int32_t planeStep = 0;  // bytes between channel quads of the input
  int32_t rowStep = 0;    // bytes between input rows
  // Sparse im2col only.
  int32_t pixelStep = 4;  // bytes between input pixels
  int32_t tapStride = 0;  // bytes between kernel taps of the column rows
};

// Output block 4 channels, K unit 16 values, column block 2 columns.
constexpr int kInt8Unit = 4;
constexpr int kInt8SrcUnit = 16;
constexpr int kInt8DstXUnit = 2;
// Sparse: 16 columns per block, 1 value per K step, 4 rows per weight block.
constexpr int kInt8SparseEP = 16;

// The requantisation every int8 output goes through.
int8_t int8Requantize(int32_t sumWithBias,
                      float scale,
                      int32_t minValue,
                      int32_t maxValue);

// realCount <= 2 columns. Source: per K unit, 2 columns of 16 bytes.
// Weights: [dstDepthQuad][srcDepthQuad][4][16]. Output block dz at
// dst + dz * dstStep (bytes), column x at x * 4 bytes (int8) or x * 16
// bytes (float, when post->scale is null).
using Int8GemmUnitFn = void (*)(int8_t* dst,
                                const int8_t* src,
                                const int8_t* weight,
                                size_t srcDepthQuad,
                                size_t dstStep,
                                size_t dstDepthQuad,
                                const Int8PostParameters* post,
                                size_t realCount);
void int8GemmUnitSizes(int* unit, int* srcUnit, int* dstXUnit);
void int8SparsePackMode(int* eP, int* lP, int* hP);

// Fills the columns of output pixels xIndexStart .. + realDstCount - 1;
// taps outside the input keep zeroPoint.
using Int8Im2ColFn = void (*)(int8_t* colAddr,
                              const int8_t* inputOrigin,
                              int32_t zeroPoint,
                              const Int8Im2ColConfig* config,
                              size_t xIndexStart,
                              size_t realDstCount);
// The 1x1 routine for a stride-1, unpadded 1x1 kernel over an even number
// of contiguous single-image quads whose output is the input's size, else the
// single-quad routine for at most 4 channels, else the general one.
Int8Im2ColFn chooseInt8Im2Col(const Int8Im2ColConfig* config,
                              int inputChannels);
void int8Im2ColGeneral(int8_t*,
                       const int8_t*,
                       int32_t,
                       const Int8Im2ColConfig*,
                       size_t,
                       size_t);
void int8Im2ColSingleQuad(int8_t*,
                          const int8_t*,
                          int32_t,
                          const Int8Im2ColConfig*,
                          size_t,
                          size_t);
void int8Im2Col1x1(int8_t*,
                   const int8_t*,
                   int32_t,
                   const Int8Im2ColConfig*,
                   size_t,
                   size_t);

// info: {column count, eP, unused, row count}. Channel byte c of a tap
// goes to row tap * (tapStride / eP) + c; only channels below
// tapStride / eP are copied, so a tap's rows never spill into the next
// tap's or past the buffer.
void int8SparseIm2Col(int8_t* colAddr,
                      const int8_t* inputOrigin,
                      int32_t zeroPoint,
                      const Int8Im2ColConfig* config,
                      const int32_t* info,
                      size_t xIndexStart);

// Weights [h][channels][area]. values: at most h * area * channels bytes;
// nnzMap: one entry per block of blockSize rows and per leftover row;
// offsetMap: at most h * area * channels + 1 entries (signed byte
// distances between the column rows of consecutive non-zeros; the first
// from the block start, the last back to it).
void packInt8SparseWeights(int8_t* values,
                           int32_t* nnzMap,
                           int32_t* offsetMap,
                           int blockSize,
                           const int8_t* weights,
                           size_t h,
                           size_t area,
                           size_t channels,
                           size_t rowStep);
// params: {eSize, eP, aStride, unused, h, cStride}. Output channel c of
// column x at dst + (c / 4) * cStride + x * 4 + c % 4.
using Int8SparseMatMulFn = void (*)(int8_t* dst,
                                    const int8_t* col,
                                    const int8_t* values,
                                    const size_t* params,
                                    const Int8PostParameters* post,
                                    const int32_t* nnzMap,
                                    const int32_t* offsetMap);
void int8SparseMatMulBlock1(int8_t*,
                            const int8_t*,
                            const int8_t*,
                            const size_t*,
                            const Int8PostParameters*,
                            const int32_t*,
                            const int32_t*);
void int8SparseMatMulBlock4(int8_t*,
                            const int8_t*,
                            const int8_t*,
                            const size_t*,
                            const Int8PostParameters*,
                            const int32_t*,
                            const int32_t*);

// One channel block of 4 lanes over `width` output pixels.
using Int8DepthwiseLineFn = void (*)(int8_t* dst,
                                     const int8_t* src,
                                     const int8_t* weight,
                                     const Int8PostParameters* post,
                                     size_t width,
                                     size_t srcPixelStep,
                                     size_t kernelX,
                                     size_t kernelY,
                                     size_t dilateXStep,
                                     size_t dilateYStep);
void int8DepthwiseLine(int8_t*,
                       const int8_t*,
                       const int8_t*,
                       const Int8PostParameters*,
                       size_t,
                       size_t,
                       size_t,
                       size_t,
                       size_t,
                       size_t);

// The forms of a level (capped at what the CPU runs).
Int8GemmUnitFn int8GemmUnitFor(SimdLevel level);
Int8DepthwiseLineFn int8DepthwiseLineFor(SimdLevel level);

}  // namespace Ulmo

#endif  // ULMO_BACKEND_CPU_COMPUTE_INT8_KERNELS_H_
