// One row of 4:4:4 YUV to BGRA pixels in the colour converter's fixed-point
// arithmetic, byte for byte: the camera picture's CPU path converts each
// row while its samples are still in the cache instead of a whole plane
// set at a time.
#ifndef RENDER_YUV_ROWS_H_
#define RENDER_YUV_ROWS_H_

#include <cstdint>

#include "render/plane_sampler.h"

namespace avcore {

// A BT.601 matrix in 1/64ths: luma scaled by yg / 65536 of y * 257 plus
// yb, chroma centred on 128.
struct YuvMatrix {
  int16_t ub;
  int16_t ug;
  int16_t vg;
  int16_t vr;
  int16_t yg;
  int16_t yb;
};

// Full range (NV12 from the camera) and video range (I420).
extern const YuvMatrix kYuvFullRange;
extern const YuvMatrix kYuvVideoRange;

// `width` pixels of `y`, `u`, `v` to B, G, R, 255 in `bgra`, with the loops
// of `simd` where the processor has them (every form gives the same bytes).
void YuvRowToBgra(const uint8_t* y,
                  const uint8_t* u,
                  const uint8_t* v,
                  uint8_t* bgra,
                  int32_t width,
                  const YuvMatrix& matrix,
                  PlaneSampler::Simd simd);

// The same from each plane's taps, blended as the sampler blends them, in
// one pass: the samples never leave the registers.
void BlendYuvRowToBgra(const PlaneSampler::Taps& y,
                       const PlaneSampler::Taps& u,
                       const PlaneSampler::Taps& v,
                       uint8_t* bgra,
                       int32_t width,
                       const YuvMatrix& matrix,
                       PlaneSampler::Simd simd);

// Output row `y` of the U and V planes of a picture pixel for pixel with
// NV12 chroma of `pairs` U V pairs a row and `rows` rows: bilinear at each
// pixel's centre, clamped at the edges, as the sampler does (weights 3:1
// in each direction). `uv` is the chroma's first row, `scratch` holds
// 2 * pairs + 4 values. U and V get 2 * pairs samples each.
void Nv12ChromaRow(const uint8_t* uv,
                   int32_t stride,
                   int32_t pairs,
                   int32_t rows,
                   int32_t y,
                   uint16_t* scratch,
                   uint8_t* u,
                   uint8_t* v,
                   PlaneSampler::Simd simd);

}  // namespace avcore

#endif  // RENDER_YUV_ROWS_H_
