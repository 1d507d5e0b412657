// Float <-> int8 conversion kernels of the int8 table, in quads (4 lanes,
// one scale per lane), and the saturating float -> int32 conversion every
// float-to-integer cast uses: C++ leaves NaN and out-of-range conversions
// undefined (x86 gives 0x80000000), so they are pinned here.
#ifndef ULMO_BACKEND_CPU_COMPUTE_INT8_CONVERSION_H_
#define ULMO_BACKEND_CPU_COMPUTE_INT8_CONVERSION_H_

#include <cstddef>
#include <cstdint>

namespace Ulmo {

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

}  // namespace Ulmo

#endif  // ULMO_BACKEND_CPU_COMPUTE_INT8_CONVERSION_H_
