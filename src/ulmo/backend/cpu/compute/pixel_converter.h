// Row converters of the image process: `count` 8-bit pixels from one
// pixel format to another (codes 0 RGBA, 1 RGB, 2 BGR, 3 GRAY, 4 BGRA;
// 11-13 YUV rows as the samplers deliver them: count luma bytes, then the
// V, U pair of pixel j at count + 2 * (j / 2)).
//
//   Ulmo::CV::PixelConverter f = Ulmo::CV::selectPixelConverter(11, 0);
//   if (f) f(sampledRow, rgbaRow, count);
//
// Gray = (19 R + 38 G + 7 B) >> 6. YUV to colour, clamped to [0, 255]:
// R = (64 Y + 73 V - 9344) >> 6, G = (64 Y - 37 V - 25 U + 7936) >> 6,
// B = (64 Y + 130 U - 16640) >> 6. Integer arithmetic throughout, so the
// SSE2 and AVX2 forms give the scalar bytes exactly.
#ifndef ULMO_BACKEND_CPU_COMPUTE_PIXEL_CONVERTER_H_
#define ULMO_BACKEND_CPU_COMPUTE_PIXEL_CONVERTER_H_

#include <cstddef>
#include <cstdint>

namespace Ulmo {

enum class SimdLevel : int;

namespace CV {

using PixelConverter = void (*)(const uint8_t* source,
                                uint8_t* dest,
                                size_t count);

// The converter of the pair, null for a pair without one, at the
// configured SIMD level (ULMO_SIMD).
PixelConverter selectPixelConverter(int sourceFormat, int destFormat);
// The same at `level` (capped at what the CPU runs). Pairs without a vector
// form answer their byte loop at every level.
PixelConverter selectPixelConverterAt(SimdLevel level,
                                      int sourceFormat,
                                      int destFormat);

}  // namespace CV
}  // namespace Ulmo

#endif  // ULMO_BACKEND_CPU_COMPUTE_PIXEL_CONVERTER_H_
