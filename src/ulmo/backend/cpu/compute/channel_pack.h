// Channel packing between the plain layouts (per-channel planes, NHWC rows)
// and NC4HW4 blocks of 4 channels, for 32-, 16- and 8-bit elements; strided
// copies and sums of 4-float vectors; a strided 32-bit transpose.
//
// Conventions: `area` pixels per channel plane, `depth` channels.
// areaOffset[0] is the source's and areaOffset[1] the destination's plane
// size (plain side) or block pixel count (packed side), in elements; block b
// starts at 4 * b * areaOffset of its side. Packing zeroes the unused lanes
// of a partial last block; unpacking never writes past channel depth - 1.
// Kernels never allocate and write only their destination.
#ifndef ULMO_BACKEND_CPU_COMPUTE_CHANNEL_PACK_H_
#define ULMO_BACKEND_CPU_COMPUTE_CHANNEL_PACK_H_

#include <cstddef>
#include <cstdint>

namespace Ulmo {

// Scalar forms (the reference for every vector variant).
void packC4Scalar(float* dst,
                  const float* src,
                  size_t area,
                  size_t depth,
                  const int32_t* areaOffset);
void unpackC4Scalar(float* dst,
                    const float* src,
                    size_t area,
                    size_t depth,
                    const int32_t* areaOffset);
void packC4FromNHWCScalar(float* dst,
                          const float* src,
                          size_t area,
                          size_t depth,
                          const int32_t* areaOffset);
void unpackC4ToNHWCScalar(float* dst,
                          const float* src,
                          size_t area,
                          size_t depth,
                          const int32_t* areaOffset);
void copyC4WithStrideScalar(const float* src,
                            float* dst,
                            size_t srcStride,
                            size_t dstStride,
                            size_t count);
void addC4WithStrideScalar(const float* src,
                           float* dst,
                           size_t srcStride,
                           size_t dstStride,
                           size_t count);

// 128-bit (SSE2, the x86-64 baseline) and 256-bit (AVX2) forms; call the
// AVX2 ones only where the CPU has AVX2.
void packC4Sse(float* dst,
               const float* src,
               size_t area,
               size_t depth,
               const int32_t* areaOffset);
void unpackC4Sse(float* dst,
                 const float* src,
                 size_t area,
                 size_t depth,
                 const int32_t* areaOffset);
void packC4FromNHWCSse(float* dst,
                       const float* src,
                       size_t area,
                       size_t depth,
                       const int32_t* areaOffset);
void unpackC4ToNHWCSse(float* dst,
                       const float* src,
                       size_t area,
                       size_t depth,
                       const int32_t* areaOffset);
void copyC4WithStrideSse(const float* src,
                         float* dst,
                         size_t srcStride,
                         size_t dstStride,
                         size_t count);
void addC4WithStrideSse(const float* src,
                        float* dst,
                        size_t srcStride,
                        size_t dstStride,
                        size_t count);
void packC4Avx2(float* dst,
                const float* src,
                size_t area,
                size_t depth,
                const int32_t* areaOffset);
void unpackC4Avx2(float* dst,
                  const float* src,
                  size_t area,
                  size_t depth,
                  const int32_t* areaOffset);

// 128-bit forms of the plane packs for 16- and 8-bit elements.
void packC4Int16Sse(int16_t* dst,
                    const int16_t* src,
                    size_t area,
                    size_t depth,
                    const int32_t* areaOffset);
void unpackC4Int16Sse(int16_t* dst,
                      const int16_t* src,
                      size_t area,
                      size_t depth,
                      const int32_t* areaOffset);
void packC4Int8Sse(int8_t* dst,
                   const int8_t* src,
                   size_t area,
                   size_t depth,
                   const int32_t* areaOffset);
void unpackC4Int8Sse(int8_t* dst,
                     const int8_t* src,
                     size_t area,
                     size_t depth,
                     const int32_t* areaOffset);

void packC4Int16(int16_t* dst,
                 const int16_t* src,
                 size_t area,
                 size_t depth,
                 const int32_t* areaOffset);
void unpackC4Int16(int16_t* dst,
                   const int16_t* src,
                   size_t area,
                   size_t depth,
                   const int32_t* areaOffset);
void packC4FromNHWCInt16(int16_t* dst,
                         const int16_t* src,
                         size_t area,
                         size_t depth,
                         const int32_t* areaOffset);
void unpackC4ToNHWCInt16(int16_t* dst,
                         const int16_t* src,
                         size_t area,
                         size_t depth,
                         const int32_t* areaOffset);
void packC4Int8(int8_t* dst,
                const int8_t* src,
                size_t area,
                size_t depth,
                const int32_t* areaOffset);
void unpackC4Int8(int8_t* dst,
                  const int8_t* src,
                  size_t area,
                  size_t depth,
                  const int32_t* areaOffset);
void packC4FromNHWCInt8(int8_t* dst,
                        const int8_t* src,
                        size_t area,
                        size_t depth,
                        const int32_t* areaOffset);
void unpackC4ToNHWCInt8(int8_t* dst,
                        const int8_t* src,
                        size_t area,
                        size_t depth,
                        const int32_t* areaOffset);

// unpackC4 with the same plane size on both sides, through the process
// table.
void unpackC4SameStride(float* dst,
                        const float* src,
                        size_t area,
                        size_t depth,
                        size_t areaStride);
// dims = (columns n, rows m, source stride, destination stride): for i < m,
// j < n: dst[i * dims[3] + j] = src[j * dims[2] + i].
void transposeInt32(int32_t* dst, const int32_t* src, const int32_t* dims);

}  // namespace Ulmo

#endif  // ULMO_BACKEND_CPU_COMPUTE_CHANNEL_PACK_H_
