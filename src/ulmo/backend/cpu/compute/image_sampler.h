// Row samplers of the image process: each fetches `count` source pixels
// along a straight line (start point and step per destination pixel) into
// a destination row. A plain row copy when nothing is transformed,
// nearest and bilinear sampling of 1-, 3- and 4-byte pixels, and nearest
// sampling of YUV 4:2:0 images (NV21, NV12, I420), which every YUV sampler
// delivers as NV21 rows: `count` luma bytes at [index, index + count), then
// at offset `capacity` the V, U pairs of the pixels, the pair of pixel j at
// capacity + 2 * (j / 2).
//
//   Ulmo::CV::Sampler s = Ulmo::CV::chooseSampler(/*RGBA*/ 0, /*nearest*/ 0,
//                                                 /*direct=*/false);
//   const float point[4] = {x, y, dx, dy};
//   s(src, row, point, 0, n, n, width, height, stride);
//
// Positions are limited to [0, extent - 1] (NaN to 0), then rounded with
// ties away from zero.
#ifndef ULMO_BACKEND_CPU_COMPUTE_IMAGE_SAMPLER_H_
#define ULMO_BACKEND_CPU_COMPUTE_IMAGE_SAMPLER_H_

#include <cstddef>
#include <cstdint>

namespace Ulmo {

enum class SimdLevel : int;

namespace CV {

// (source, destination row, {x, y, dx, dy}, first destination pixel,
// pixel count, chunk length (the chroma offset of the YUV samplers), source
// width, source height, source row stride in bytes or 0 for packed rows).
using Sampler = void (*)(const uint8_t* source,
                         uint8_t* dest,
                         const float* point,
                         size_t index,
                         size_t count,
                         size_t capacity,
                         size_t iw,
                         size_t ih,
                         size_t stride);

// Formats with samplers: 0-4 and 11-13 (the mask 0x381F). `direct` picks
// the row copy, filter 1 bilinear (YUV: nearest), anything else nearest.
// Null after "Don't support sampler for format:%d, type:%d" otherwise.
// At the configured SIMD level (ULMO_SIMD).
Sampler chooseSampler(int format, int filter, bool direct);
// The same at `level` (capped at what the CPU runs). Bilinear sampling of
// 4-byte pixels has SSE2 and AVX2 forms, nearest sampling (YUV luma and
// chroma included) an AVX2 form, each giving the byte loop's bytes; the
// row copies have one form.
Sampler chooseSamplerAt(SimdLevel level, int format, int filter, bool direct);

// Bytes an image of `format` occupies with row stride `stride` (0: packed):
// packed formats stride * (h - 1) + w * bpp. YUV: the luma plane (rows of
// `stride` bytes, or w), then for NV21/NV12 ceil(h/2) rows of chroma pairs
// at the luma stride rounded up to even, for I420 two planes of ceil(h/2)
// rows of ceil(stride/2) bytes. -1 for another format.
int64_t imageBytes(int format, int w, int h, int stride);

}  // namespace CV
}  // namespace Ulmo

#endif  // ULMO_BACKEND_CPU_COMPUTE_IMAGE_SAMPLER_H_
