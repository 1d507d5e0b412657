// Float <-> int8 conversion kernels of the int8 table, in quads (4 lanes,
// one scale per lane), and the saturating float -> int32 conversion every
// float-to-integer cast uses: C++ leaves NaN and out-of-range conversions
// undefined (x86 gives 0x80000000), so they are pinned here.
//
// Each kernel has a scalar, a 128-bit (SSE2) and a 256-bit (AVX2) form
// giving the same bytes; the *For(level) selectors return the form of a
// level (capped at what the CPU runs).
#ifndef ULMO_BACKEND_CPU_COMPUTE_INT8_CONVERSION_H_
#define ULMO_BACKEND_CPU_COMPUTE_INT8_CONVERSION_H_

#include <cstddef>
#include <cstdint>

namespace Ulmo {

enum class SimdLevel : int;

// Truncation toward zero; NaN gives 0, values beyond the range give
// INT32_MAX or INT32_MIN.
int32_t saturatingFloatToInt32(float v);

// dst = max(min(round-half-away(src * scale[lane]) + zeroPoint, maxValue),
// minValue) for sizeQuad quads.
void floatToInt8(const float* src,
                 int8_t* dst,
                 size_t sizeQuad,
                 const float* scale,
                 ptrdiff_t minValue,
                 ptrdiff_t maxValue,
                 ptrdiff_t zeroPoint);
// dst = (src - zeroPoint) * scale[lane] for sizeQuad quads.
void int8ToFloat(float* dst,
                 const int8_t* src,
                 const float* scale,
                 size_t sizeQuad,
                 ptrdiff_t zeroPoint);

using FloatToInt8Fn = void (*)(const float*,
                               int8_t*,
                               size_t,
                               const float*,
                               ptrdiff_t,
                               ptrdiff_t,
                               ptrdiff_t);
using Int8ToFloatFn =
    void (*)(float*, const int8_t*, const float*, size_t, ptrdiff_t);
FloatToInt8Fn floatToInt8For(SimdLevel level);
Int8ToFloatFn int8ToFloatFor(SimdLevel level);

// Element casts of the Cast operator over `count` elements: float to int32
// saturating as above; float to 8 bits keeps the low byte of that; integers
// to float round to nearest.
using CastFloatToInt32Fn = void (*)(const float*, int32_t*, size_t);
using CastFloatToByteFn = void (*)(const float*, uint8_t*, size_t);
using CastInt32ToFloatFn = void (*)(const int32_t*, float*, size_t);
CastFloatToInt32Fn castFloatToInt32For(SimdLevel level);
CastFloatToByteFn castFloatToByteFor(SimdLevel level);
CastInt32ToFloatFn castInt32ToFloatFor(SimdLevel level);

}  // namespace Ulmo

#endif  // ULMO_BACKEND_CPU_COMPUTE_INT8_CONVERSION_H_
