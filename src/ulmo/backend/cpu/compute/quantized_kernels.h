// Integer kernels of the 8-bit quantised operators: uint8 average pooling
// over batch-major channel-packed data, the uint8 logistic and softmax in
// fixed point, the int8 block dot product of the uint8 convolution and the
// uint8 addition. The dot product and the addition go through a table
// chosen once per SIMD level; every level gives the scalar form's bits.
#ifndef ULMO_BACKEND_CPU_COMPUTE_QUANTIZED_KERNELS_H_
#define ULMO_BACKEND_CPU_COMPUTE_QUANTIZED_KERNELS_H_

#include <cstddef>
#include <cstdint>

namespace Ulmo {

enum class SimdLevel : int;

// Input extents {N, H, W, C}, output extents {., OH, OW, .}; both buffers
// [N][ceil(C/4)][rows][cols][4]. Window cells outside the input are left
// out; a window with no cell inside writes the clamped 0. Sums are 32-bit,
// so any window size is exact.
void averagePoolUint8C4(const uint8_t* input,
                        const int inputDims[4],
                        int strideX,
                        int strideY,
                        int padX,
                        int padY,
                        int kernelWidth,
                        int kernelHeight,
                        int lowerClamp,
                        int upperClamp,
                        uint8_t* output,
                        const int outputDims[4]);

// e^a for a <= 0 in Q4.27, Q0.31 out.
int32_t expOnNegativeValues(int32_t a);

// The logistic of (u - zeroPoint) scaled into Q4.27 by multiplier and
// 2^leftShift (a negative leftShift divides, rounding), as round(256 p)
// capped at 255; inputs beyond the radius give 0 or 255.
void logisticUint8(const uint8_t* input,
                   const int* dims,
                   int dimCount,
                   int32_t zeroPoint,
                   int32_t radius,
                   int32_t multiplier,
                   int32_t leftShift,
                   uint8_t* output);

// The logistic's input rescaling for an input scale: real = scale * 2^27
// split into a Q0.31 multiplier and a shift, and the radius beyond which
// the output is 0 or 255. False for a scale that is negative or not finite.
struct LogisticConstants {
  int32_t multiplier = 0, leftShift = 0, radius = 0;
};
bool logisticConstants(float scale, LogisticConstants* out);

// The softmax's exponent rescaling for beta and the input scale, and the
// most negative difference that still contributes. False for a product
// that is negative or NaN.
struct SoftmaxConstants {
  int32_t multiplier = 0, shift = 0, diffMin = 0;
};
bool softmaxConstants(float beta, float scale, SoftmaxConstants* out);

// Softmax over the innermost extent of {N, H, W, C} rows; out = round(256
// p) capped at 255. A negative shift divides d * multiplier, rounding.
void quantizedSoftmaxUint8(const uint8_t* input,
                           const int shape[4],
                           int32_t multiplier,
                           int32_t shift,
                           int32_t diffMin,
                           uint8_t* output);

// Constants of the uint8 addition, derived once per resize.
struct QuantizedAddConstants {
  int32_t offset0 = 0, offset1 = 0, outputOffset = 0;
  int32_t m0 = 0, m1 = 0, mOut = 0;
  int32_t leftMul0 = 0, leftMul1 = 0;
  int32_t right0 = 0, right1 = 0, outLeft = 0, outRight = 0;
  int32_t minOut = 0, maxOut = 255;
};

// Rows of 8 int32: value[h][lane] = sum over blocks b and l < 16 of
// weights[r][b][lane][l] * source[b][h][l] - offsets[h]. Weights
// [row][block][4][16], source [block][2][16]; row r at r * dstRowStride
// bytes, rounded down to 4.
using Int8DotBlocksFn = void (*)(int32_t* dst,
                                 const int8_t* source,
                                 const int8_t* weights,
                                 const int32_t offsets[2],
                                 size_t blockCount,
                                 size_t dstRowStride,
                                 size_t rowCount);
using QuantizedAddUint8Fn = void (*)(const uint8_t* in0,
                                     const uint8_t* in1,
                                     uint8_t* out,
                                     size_t count,
                                     const QuantizedAddConstants& c);

struct QuantizedFunctionTable {
  Int8DotBlocksFn int8DotBlocks = nullptr;
  QuantizedAddUint8Fn quantizedAddUint8 = nullptr;
};

// The kernels of at most `level` (capped at what the CPU runs).
QuantizedFunctionTable quantizedFunctionsFor(SimdLevel level);
// The table of the configured level (ULMO_SIMD), made on first use.
const QuantizedFunctionTable& quantizedFunctions();

// The scalar forms, the reference of every level.
void int8DotBlocks(int32_t* dst,
                   const int8_t* source,
                   const int8_t* weights,
                   const int32_t offsets[2],
                   size_t blockCount,
                   size_t dstRowStride,
                   size_t rowCount);
void quantizedAddUint8(const uint8_t* in0,
                       const uint8_t* in1,
                       uint8_t* out,
                       size_t count,
                       const QuantizedAddConstants& c);

}  // namespace Ulmo

#endif  // ULMO_BACKEND_CPU_COMPUTE_QUANTIZED_KERNELS_H_
