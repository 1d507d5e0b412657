/*
 * Rearranges tensor elements between plain channel order and blocks of four interleaved channels,
 * without doing arithmetic on them; one pair of strided helpers copies or sums four-float vectors,
 * and one routine transposes 32-bit integers. The generic templates define the result, and the
 * scalar and narrow-integer entry points just instantiate them. The vector plane kernels take
 * whole blocks several pixels at a time, finish leftover pixels one by one, and hand a partial
 * last block of one to three channels to the generic code. The NHWC kernels walk pixel by pixel
 * instead. Callers pick a form by name, except in unpackC4SameStride, which goes through the
 * function table. No state is kept between calls.
 */
#include "ulmo/backend/cpu/compute/channel_pack.h"

#include <immintrin.h>

#include <cstring>

#include "ulmo/backend/cpu/core_functions.h"

namespace Ulmo {
namespace {

// Element-width generic forms; the float scalar kernels and the 8/16-bit
// kernels are these.
template <typename T>
void PackPlanes(T* dst,
                const T* src,
                size_t area,
                size_t depth,
                const int32_t* areaOffset) {
  // The offsets become size_t here, so they must not be negative. They may exceed area, in which
  // case the gap after each plane or block is neither read nor written. A destination offset below
  // area would make consecutive blocks overwrite each other.
  const size_t src_area = areaOffset[0];
  const size_t dst_area = areaOffset[1];
  const size_t full = depth / 4;
  const size_t rest = depth % 4;
  // With depth 6, area 3 and offsets {3, 4}, this loop runs once for channels 0 to 3, and the
  // branch below handles channels 4 and 5. A depth under 4 skips the loop entirely.
  for (size_t b = 0; b < full; ++b) {
    T* d = dst + 4 * b * dst_area;
    const T* s = src + 4 * b * src_area;
    for (size_t p = 0; p < area; ++p) {
      // Gathers one pixel from four planes that lie src_area apart, so the source is read in four
      // separate streams while the destination is written in order.
      for (size_t k = 0; k < 4; ++k)
        d[4 * p + k] = s[k * src_area + p];
    }
  }
  // Continuing the depth 6 example, the last block starts at dst[16] and reads from src[12]. Pixel
  // 2 gets src[14], src[17], 0, 0 in dst[24] to dst[27].
  if (rest) {
    T* d = dst + 4 * full * dst_area;
    const T* s = src + 4 * full * src_area;
    for (size_t p = 0; p < area; ++p) {
      // The test on k guards the read as well as the value: planes at or beyond rest do not exist
      // in the source, so they must not be touched. The zeros give the spare lanes a defined
      // content.
      for (size_t k = 0; k < 4; ++k)
        d[4 * p + k] = k < rest ? s[k * src_area + p] : T(0);
    }
  }
}

// Inverse of PackPlanes, run channel by channel rather than block by block. That way a partial
// last block needs no special case, since lanes beyond depth are never visited.
template <typename T>
void UnpackPlanes(T* dst,
                  const T* src,
                  size_t area,
                  size_t depth,
                  const int32_t* areaOffset) {
  const size_t src_area = areaOffset[0];
  const size_t dst_area = areaOffset[1];
  for (size_t c = 0; c < depth; ++c) {
    // Channel c sits in block c / 4 at lane c % 4. With a packed offset of 4, channel 5 starts at
    // src[17], and its pixel 2 is at src[25], four elements further per pixel.
    const T* s = src + 4 * (c / 4) * src_area + c % 4;
    T* d = dst + c * dst_area;
    for (size_t p = 0; p < area; ++p)
      d[p] = s[4 * p];
  }
}

// Packs rows whose pixels are stored as depth consecutive values. The source is taken as dense, so
// areaOffset[0] is not used; only the distance between destination blocks comes from the caller.
template <typename T>
void PackFromNHWC(T* dst,
                  const T* src,
                  size_t area,
                  size_t depth,
                  const int32_t* areaOffset) {
  const size_t dst_area = areaOffset[1];
  const size_t full = depth / 4;
  const size_t rest = depth % 4;
  // Depth 4 means a single block starting at offset 0, so the block stride plays no part and one
  // copy covers everything. Four-byte elements take the general loop below, which gives the same
  // result.
  if (sizeof(T) < 4 && depth == 4) {
    // The two layouts coincide.
    std::memcpy(dst, src, area * 4 * sizeof(T));
    return;
  }
  // One source pixel is scattered over all blocks before moving on. With depth 6 and a destination
  // offset of 4, pixel 2 reads src[12] to src[17]: four values go to dst[8], the other two to
  // dst[24], followed by two zeros.
  for (size_t p = 0; p < area; ++p) {
    const T* s = src + p * depth;
    for (size_t b = 0; b < full; ++b)
      std::memcpy(dst + 4 * b * dst_area + 4 * p, s + 4 * b, 4 * sizeof(T));
    // The leftover channels are copied singly, because a four-element copy would take in the first
    // channels of the next pixel and, at the last pixel, run past the source.
    if (rest) {
      T* d = dst + 4 * full * dst_area + 4 * p;
      for (size_t k = 0; k < 4; ++k)
        d[k] = k < rest ? s[4 * full + k] : T(0);
    }
  }
}

// Inverse of PackFromNHWC. The destination rows are dense, so areaOffset[1] is not used and only
// the spacing of the source blocks matters.
template <typename T>
void UnpackToNHWC(T* dst,
                  const T* src,
                  size_t area,
                  size_t depth,
                  const int32_t* areaOffset) {
  const size_t src_area = areaOffset[0];
  const size_t full = depth / 4;
  const size_t rest = depth % 4;
  for (size_t p = 0; p < area; ++p) {
    T* d = dst + p * depth;
    for (size_t b = 0; b < full; ++b)
      std::memcpy(d + 4 * b, src + 4 * b * src_area + 4 * p, 4 * sizeof(T));
    // Only rest values are written. Storing all four lanes would spill padding into the next
    // pixel's row, or past the end of the destination at the last pixel.
    for (size_t k = 0; k < rest; ++k)
      d[4 * full + k] = src[4 * full * src_area + 4 * p + k];
  }
}

}  // namespace

// Besides being callable directly, this form finishes the partial block for both the 128-bit and
// the 256-bit plane packs, so its zero padding is what they produce too.
void packC4Scalar(float* dst,
                  const float* src,
                  size_t area,
                  size_t depth,
                  const int32_t* areaOffset) {
  PackPlanes(dst, src, area, depth, areaOffset);
}
// Also used by the vector unpacks for their last one to three channels, where full four-plane
// stores would write planes the destination does not have.
void unpackC4Scalar(float* dst,
                    const float* src,
                    size_t area,
                    size_t depth,
                    const int32_t* areaOffset) {
  UnpackPlanes(dst, src, area, depth, areaOffset);
}
void packC4FromNHWCScalar(float* dst,
                          const float* src,
                          size_t area,
                          size_t depth,
                          const int32_t* areaOffset) {
  PackFromNHWC(dst, src, area, depth, areaOffset);
}
void unpackC4ToNHWCScalar(float* dst,
                          const float* src,
                          size_t area,
                          size_t depth,
                          const int32_t* areaOffset) {
  UnpackToNHWC(dst, src, area, depth, areaOffset);
}

// Strides count floats, not vectors, and are applied after each vector. A source stride of 0
// repeats one vector into every destination position; a count of 0 touches nothing.
void copyC4WithStrideScalar(const float* src,
                            float* dst,
                            size_t srcStride,
                            size_t dstStride,
                            size_t count) {
  for (size_t i = 0; i < count; ++i) {
    for (int k = 0; k < 4; ++k)
      dst[k] = src[k];
    src += srcStride;
    dst += dstStride;
  }
}

// Accumulates into the destination, which must therefore hold valid values beforehand. With a
// destination stride of 0 all source vectors are summed into the same four floats.
void addC4WithStrideScalar(const float* src,
                           float* dst,
                           size_t srcStride,
                           size_t dstStride,
                           size_t count) {
  for (size_t i = 0; i < count; ++i) {
    for (int k = 0; k < 4; ++k)
      dst[k] = dst[k] + src[k];
    src += srcStride;
    dst += dstStride;
  }
}

// The 16-bit and 8-bit entry points only move bit patterns, so they serve any value of that width.
// The zero padding is the integer 0, with no zero point of a quantized format applied.
void packC4Int16(int16_t* dst,
                 const int16_t* src,
                 size_t area,
                 size_t depth,
                 const int32_t* areaOffset) {
  PackPlanes(dst, src, area, depth, areaOffset);
}
void unpackC4Int16(int16_t* dst,
                   const int16_t* src,
                   size_t area,
                   size_t depth,
                   const int32_t* areaOffset) {
  UnpackPlanes(dst, src, area, depth, areaOffset);
}
// Depth 4 takes the single-copy path of PackFromNHWC, as the element is narrower than four bytes;
// the 8-bit version does the same.
void packC4FromNHWCInt16(int16_t* dst,
                         const int16_t* src,
                         size_t area,
                         size_t depth,
                         const int32_t* areaOffset) {
  PackFromNHWC(dst, src, area, depth, areaOffset);
}
void unpackC4ToNHWCInt16(int16_t* dst,
                         const int16_t* src,
                         size_t area,
                         size_t depth,
                         const int32_t* areaOffset) {
  UnpackToNHWC(dst, src, area, depth, areaOffset);
}
void packC4Int8(int8_t* dst,
                const int8_t* src,
                size_t area,
                size_t depth,
                const int32_t* areaOffset) {
  PackPlanes(dst, src, area, depth, areaOffset);
}
void unpackC4Int8(int8_t* dst,
                  const int8_t* src,
                  size_t area,
                  size_t depth,
                  const int32_t* areaOffset) {
  UnpackPlanes(dst, src, area, depth, areaOffset);
}
void packC4FromNHWCInt8(int8_t* dst,
                        const int8_t* src,
                        size_t area,
                        size_t depth,
                        const int32_t* areaOffset) {
  PackFromNHWC(dst, src, area, depth, areaOffset);
}
void unpackC4ToNHWCInt8(int8_t* dst,
                        const int8_t* src,
                        size_t area,
                        size_t depth,
                        const int32_t* areaOffset) {
  UnpackToNHWC(dst, src, area, depth, areaOffset);
}

// ---- 128-bit forms: one packed pixel per vector ----------------------------

void packC4Sse(float* dst,
               const float* src,
               size_t area,
               size_t depth,
               const int32_t* areaOffset) {
  // Source and destination must not overlap: each step writes interleaved pixels over positions
  // that later steps would still read as planes.
  const size_t src_area = areaOffset[0];
  const size_t dst_area = areaOffset[1];
  const size_t full = depth / 4;
  for (size_t b = 0; b < full; ++b) {
    float* d = dst + 4 * b * dst_area;
    // The four plane pointers are valid only because this loop covers complete blocks. For a
    // partial block, some of them would point beyond the last channel.
    const float* s0 = src + 4 * b * src_area;
    const float* s1 = s0 + src_area;
    const float* s2 = s1 + src_area;
    const float* s3 = s2 + src_area;
    size_t p = 0;
    // The bound p + 4 <= area keeps each load inside its plane. With area 10 the loop handles
    // pixels 0 to 7 and leaves 8 and 9 to the scalar tail.
    for (; p + 4 <= area; p += 4) {
      __m128 r0 = _mm_loadu_ps(s0 + p);
      __m128 r1 = _mm_loadu_ps(s1 + p);
      __m128 r2 = _mm_loadu_ps(s2 + p);
      __m128 r3 = _mm_loadu_ps(s3 + p);
      // Before the transpose each register holds four pixels of one channel; after it, each holds
      // four channels of one pixel, which is the packed order. The macro overwrites its arguments,
      // hence the non-const registers.
      _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
      _mm_storeu_ps(d + 4 * p, r0);
      _mm_storeu_ps(d + 4 * p + 4, r1);
      _mm_storeu_ps(d + 4 * p + 8, r2);
      _mm_storeu_ps(d + 4 * p + 12, r3);
    }
    for (; p < area; ++p) {
      d[4 * p] = s0[p];
      d[4 * p + 1] = s1[p];
      d[4 * p + 2] = s2[p];
      d[4 * p + 3] = s3[p];
    }
  }
  if (depth % 4) {
    // The partial block once, out of the main loop.
    const int32_t offsets[2] = {areaOffset[0], areaOffset[1]};
    // Both pointers already stand at the partial block, so the callee sees a depth of 1 to 3 and
    // starts from its own block 0. The offsets stay valid because they are distances, not
    // positions.
    packC4Scalar(dst + 4 * full * dst_area, src + 4 * full * src_area, area,
                 depth % 4, offsets);
  }
}

void unpackC4Sse(float* dst,
                 const float* src,
                 size_t area,
                 size_t depth,
                 const int32_t* areaOffset) {
  // Here areaOffset[0] spaces the packed blocks and areaOffset[1] the planes, the reverse of their
  // roles when packing.
  const size_t src_area = areaOffset[0];
  const size_t dst_area = areaOffset[1];
  const size_t full = depth / 4;
  for (size_t b = 0; b < full; ++b) {
    const float* s = src + 4 * b * src_area;
    float* d0 = dst + 4 * b * dst_area;
    float* d1 = d0 + dst_area;
    float* d2 = d1 + dst_area;
    float* d3 = d2 + dst_area;
    size_t p = 0;
    for (; p + 4 <= area; p += 4) {
      __m128 r0 = _mm_loadu_ps(s + 4 * p);
      __m128 r1 = _mm_loadu_ps(s + 4 * p + 4);
      __m128 r2 = _mm_loadu_ps(s + 4 * p + 8);
      __m128 r3 = _mm_loadu_ps(s + 4 * p + 12);
      // A 4 x 4 transpose is its own inverse, so the same macro turns four packed pixels back into
      // four runs of one channel each.
      _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
      _mm_storeu_ps(d0 + p, r0);
      _mm_storeu_ps(d1 + p, r1);
      _mm_storeu_ps(d2 + p, r2);
      _mm_storeu_ps(d3 + p, r3);
    }
    for (; p < area; ++p) {
      d0[p] = s[4 * p];
      d1[p] = s[4 * p + 1];
      d2[p] = s[4 * p + 2];
      d3[p] = s[4 * p + 3];
    }
  }
  // The vector loop stores to four planes at once, so channels after the last full block go to the
  // scalar form, which writes exactly depth % 4 planes.
  if (depth % 4) {
    unpackC4Scalar(dst + 4 * full * dst_area, src + 4 * full * src_area, area,
                   depth % 4, areaOffset);
  }
}

void packC4FromNHWCSse(float* dst,
                       const float* src,
                       size_t area,
                       size_t depth,
                       const int32_t* areaOffset) {
  const size_t dst_area = areaOffset[1];
  const size_t full = depth / 4;
  const size_t rest = depth % 4;
  for (size_t p = 0; p < area; ++p) {
    const float* s = src + p * depth;
    // A whole group of four channels is already contiguous in the source pixel, so it moves with
    // one unaligned load and store, and no shuffle is needed.
    for (size_t b = 0; b < full; ++b)
      _mm_storeu_ps(dst + 4 * b * dst_area + 4 * p, _mm_loadu_ps(s + 4 * b));
    if (rest) {
      // The remainder is staged in a zeroed array because a direct four-float load would read into
      // the next pixel or past the source. The full-width store is fine, as a packed block has
      // four lanes for each pixel even when fewer are used.
      float lanes[4] = {0.0f, 0.0f, 0.0f, 0.0f};
      for (size_t k = 0; k < rest; ++k)
        lanes[k] = s[4 * full + k];
      _mm_storeu_ps(dst + 4 * full * dst_area + 4 * p, _mm_loadu_ps(lanes));
    }
  }
}

void unpackC4ToNHWCSse(float* dst,
                       const float* src,
                       size_t area,
                       size_t depth,
                       const int32_t* areaOffset) {
  const size_t src_area = areaOffset[0];
  const size_t full = depth / 4;
  const size_t rest = depth % 4;
  for (size_t p = 0; p < area; ++p) {
    float* d = dst + p * depth;
    for (size_t b = 0; b < full; ++b)
      _mm_storeu_ps(d + 4 * b, _mm_loadu_ps(src + 4 * b * src_area + 4 * p));
    // Scalar writes keep the remainder inside this pixel's row; the packed side's padding lanes
    // are left behind.
    for (size_t k = 0; k < rest; ++k)
      d[4 * full + k] = src[4 * full * src_area + 4 * p + k];
  }
}

void copyC4WithStrideSse(const float* src,
                         float* dst,
                         size_t srcStride,
                         size_t dstStride,
                         size_t count) {
  for (size_t i = 0; i < count; ++i) {
    // All four floats are loaded before any is stored, whereas the scalar form moves them one at a
    // time. The two agree when a source vector and its destination are identical or disjoint.
    _mm_storeu_ps(dst, _mm_loadu_ps(src));
    src += srcStride;
    dst += dstStride;
  }
}

void addC4WithStrideSse(const float* src,
                        float* dst,
                        size_t srcStride,
                        size_t dstStride,
                        size_t count) {
  for (size_t i = 0; i < count; ++i) {
    // The destination is reloaded on each pass, so a stride of 0 still accumulates correctly.
    _mm_storeu_ps(dst, _mm_add_ps(_mm_loadu_ps(dst), _mm_loadu_ps(src)));
    src += srcStride;
    dst += dstStride;
  }
}

// 16-bit: eight pixels of a block per step; 8-bit: sixteen. SSE2 unpacks
// interleave the four channel planes into packed pixels and back.

void packC4Int16Sse(int16_t* dst,
                    const int16_t* src,
                    size_t area,
                    size_t depth,
                    const int32_t* areaOffset) {
  const size_t src_area = areaOffset[0];
  const size_t dst_area = areaOffset[1];
  const size_t full = depth / 4;
  for (size_t b = 0; b < full; ++b) {
    int16_t* d = dst + 4 * b * dst_area;
    const int16_t* s0 = src + 4 * b * src_area;
    const int16_t* s1 = s0 + src_area;
    const int16_t* s2 = s1 + src_area;
    const int16_t* s3 = s2 + src_area;
    size_t p = 0;
    // Each step reads eight values from each of four planes and writes 32 values, so the output
    // advances by 4 * p.
    for (; p + 8 <= area; p += 8) {
      const __m128i r0 =
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(s0 + p));
      const __m128i r1 =
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(s1 + p));
      const __m128i r2 =
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(s2 + p));
      const __m128i r3 =
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(s3 + p));
      // The first round pairs channels 0 with 1 and 2 with 3: t0 holds c0 p0, c1 p0, c0 p1, c1 p1
      // and so on. The second round treats each pair as one 32-bit unit, so joining t0 with t2
      // gives all four channels of pixel 0, then of pixel 1.
      const __m128i t0 = _mm_unpacklo_epi16(r0, r1);
      const __m128i t1 = _mm_unpackhi_epi16(r0, r1);
      const __m128i t2 = _mm_unpacklo_epi16(r2, r3);
      const __m128i t3 = _mm_unpackhi_epi16(r2, r3);
      __m128i* out = reinterpret_cast<__m128i*>(d + 4 * p);
      _mm_storeu_si128(out, _mm_unpacklo_epi32(t0, t2));      // pixels 0 1
      _mm_storeu_si128(out + 1, _mm_unpackhi_epi32(t0, t2));  // 2 3
      _mm_storeu_si128(out + 2, _mm_unpacklo_epi32(t1, t3));  // 4 5
      _mm_storeu_si128(out + 3, _mm_unpackhi_epi32(t1, t3));  // 6 7
    }
    for (; p < area; ++p) {
      d[4 * p] = s0[p];
      d[4 * p + 1] = s1[p];
      d[4 * p + 2] = s2[p];
      d[4 * p + 3] = s3[p];
    }
  }
  if (depth % 4) {
    // The generic template is called directly with the shifted pointers; with a depth below 4 it
    // only runs its padding branch.
    PackPlanes(dst + 4 * full * dst_area, src + 4 * full * src_area, area,
               depth % 4, areaOffset);
  }
}

void unpackC4Int16Sse(int16_t* dst,
                      const int16_t* src,
                      size_t area,
                      size_t depth,
                      const int32_t* areaOffset) {
  const size_t src_area = areaOffset[0];
  const size_t dst_area = areaOffset[1];
  const size_t full = depth / 4;
  for (size_t b = 0; b < full; ++b) {
    const int16_t* s = src + 4 * b * src_area;
    int16_t* d0 = dst + 4 * b * dst_area;
    int16_t* d1 = d0 + dst_area;
    int16_t* d2 = d1 + dst_area;
    int16_t* d3 = d2 + dst_area;
    size_t p = 0;
    for (; p + 8 <= area; p += 8) {
      const __m128i* in = reinterpret_cast<const __m128i*>(s + 4 * p);
      const __m128i v0 = _mm_loadu_si128(in);      // pixels 0 1
      const __m128i v1 = _mm_loadu_si128(in + 1);  // 2 3
      const __m128i v2 = _mm_loadu_si128(in + 2);  // 4 5
      const __m128i v3 = _mm_loadu_si128(in + 3);  // 6 7
      // Each round of interleaving halves the distance between pixels of the same channel. The
      // first puts c0 p0 beside c0 p2, the second merges in pixels 1 and 3 to give c0 p0 to p3 in
      // order.
      const __m128i a0 = _mm_unpacklo_epi16(v0, v1);
      const __m128i a1 = _mm_unpackhi_epi16(v0, v1);
      const __m128i a2 = _mm_unpacklo_epi16(v2, v3);
      const __m128i a3 = _mm_unpackhi_epi16(v2, v3);
      const __m128i b0 = _mm_unpacklo_epi16(a0, a1);  // c0 p0-3, c1 p0-3
      const __m128i b1 = _mm_unpackhi_epi16(a0, a1);  // c2, c3
      const __m128i b2 = _mm_unpacklo_epi16(a2, a3);  // c0 p4-7, c1 p4-7
      const __m128i b3 = _mm_unpackhi_epi16(a2, a3);  // c2, c3
      // Each b register carries two channels for four pixels, so joining equal 64-bit halves
      // yields eight pixels of a single channel.
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d0 + p),
                       _mm_unpacklo_epi64(b0, b2));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d1 + p),
                       _mm_unpackhi_epi64(b0, b2));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d2 + p),
                       _mm_unpacklo_epi64(b1, b3));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d3 + p),
                       _mm_unpackhi_epi64(b1, b3));
    }
    for (; p < area; ++p) {
      d0[p] = s[4 * p];
      d1[p] = s[4 * p + 1];
      d2[p] = s[4 * p + 2];
      d3[p] = s[4 * p + 3];
    }
  }
  if (depth % 4) {
    UnpackPlanes(dst + 4 * full * dst_area, src + 4 * full * src_area, area,
                 depth % 4, areaOffset);
  }
}

void packC4Int8Sse(int8_t* dst,
                   const int8_t* src,
                   size_t area,
                   size_t depth,
                   const int32_t* areaOffset) {
  const size_t src_area = areaOffset[0];
  const size_t dst_area = areaOffset[1];
  const size_t full = depth / 4;
  for (size_t b = 0; b < full; ++b) {
    int8_t* d = dst + 4 * b * dst_area;
    const int8_t* s0 = src + 4 * b * src_area;
    const int8_t* s1 = s0 + src_area;
    const int8_t* s2 = s1 + src_area;
    const int8_t* s3 = s2 + src_area;
    size_t p = 0;
    // Planes shorter than 16 pixels never enter this loop and are packed wholly by the scalar
    // tail, with the same result.
    for (; p + 16 <= area; p += 16) {
      const __m128i r0 =
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(s0 + p));
      const __m128i r1 =
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(s1 + p));
      const __m128i r2 =
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(s2 + p));
      const __m128i r3 =
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(s3 + p));
      // Same two-round scheme as for 16-bit elements, with units of half the size: bytes are
      // paired first, then the byte pairs are joined into four-byte pixels.
      const __m128i t0 = _mm_unpacklo_epi8(r0, r1);
      const __m128i t1 = _mm_unpackhi_epi8(r0, r1);
      const __m128i t2 = _mm_unpacklo_epi8(r2, r3);
      const __m128i t3 = _mm_unpackhi_epi8(r2, r3);
      __m128i* out = reinterpret_cast<__m128i*>(d + 4 * p);
      _mm_storeu_si128(out, _mm_unpacklo_epi16(t0, t2));      // pixels 0-3
      _mm_storeu_si128(out + 1, _mm_unpackhi_epi16(t0, t2));  // 4-7
      _mm_storeu_si128(out + 2, _mm_unpacklo_epi16(t1, t3));  // 8-11
      _mm_storeu_si128(out + 3, _mm_unpackhi_epi16(t1, t3));  // 12-15
    }
    for (; p < area; ++p) {
      d[4 * p] = s0[p];
      d[4 * p + 1] = s1[p];
      d[4 * p + 2] = s2[p];
      d[4 * p + 3] = s3[p];
    }
  }
  if (depth % 4) {
    PackPlanes(dst + 4 * full * dst_area, src + 4 * full * src_area, area,
               depth % 4, areaOffset);
  }
}

void unpackC4Int8Sse(int8_t* dst,
                     const int8_t* src,
                     size_t area,
                     size_t depth,
                     const int32_t* areaOffset) {
  const size_t src_area = areaOffset[0];
  const size_t dst_area = areaOffset[1];
  const size_t full = depth / 4;
  for (size_t b = 0; b < full; ++b) {
    const int8_t* s = src + 4 * b * src_area;
    int8_t* d0 = dst + 4 * b * dst_area;
    int8_t* d1 = d0 + dst_area;
    int8_t* d2 = d1 + dst_area;
    int8_t* d3 = d2 + dst_area;
    size_t p = 0;
    for (; p + 16 <= area; p += 16) {
      const __m128i* in = reinterpret_cast<const __m128i*>(s + 4 * p);
      const __m128i v0 = _mm_loadu_si128(in);      // pixels 0-3
      const __m128i v1 = _mm_loadu_si128(in + 1);  // 4-7
      const __m128i v2 = _mm_loadu_si128(in + 2);  // 8-11
      const __m128i v3 = _mm_loadu_si128(in + 3);  // 12-15
      // Bytes need three rounds where 16-bit elements need two, because a register holds four
      // pixels instead of two. For channel 0 the order goes from p0 p4, to p0 p2 p4 p6, to p0
      // through p7.
      const __m128i a0 = _mm_unpacklo_epi8(v0, v1);
      const __m128i a1 = _mm_unpackhi_epi8(v0, v1);
      const __m128i a2 = _mm_unpacklo_epi8(v2, v3);
      const __m128i a3 = _mm_unpackhi_epi8(v2, v3);
      const __m128i b0 = _mm_unpacklo_epi8(a0, a1);  // even pixels 0-6
      const __m128i b1 = _mm_unpackhi_epi8(a0, a1);  // odd pixels 1-7
      const __m128i b2 = _mm_unpacklo_epi8(a2, a3);  // even pixels 8-14
      const __m128i b3 = _mm_unpackhi_epi8(a2, a3);  // odd pixels 9-15
      const __m128i e0 = _mm_unpacklo_epi8(b0, b1);  // c0 p0-7, c1 p0-7
      const __m128i e1 = _mm_unpackhi_epi8(b0, b1);  // c2, c3
      const __m128i e2 = _mm_unpacklo_epi8(b2, b3);  // c0 p8-15, c1 p8-15
      const __m128i e3 = _mm_unpackhi_epi8(b2, b3);  // c2, c3
      // The low half of e0 and of e2 are channel 0 for pixels 0 to 7 and 8 to 15; the high halves
      // are channel 1. Channels 2 and 3 come from e1 and e3 in the same way.
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d0 + p),
                       _mm_unpacklo_epi64(e0, e2));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d1 + p),
                       _mm_unpackhi_epi64(e0, e2));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d2 + p),
                       _mm_unpacklo_epi64(e1, e3));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d3 + p),
                       _mm_unpackhi_epi64(e1, e3));
    }
    for (; p < area; ++p) {
      d0[p] = s[4 * p];
      d1[p] = s[4 * p + 1];
      d2[p] = s[4 * p + 2];
      d3[p] = s[4 * p + 3];
    }
  }
  if (depth % 4) {
    UnpackPlanes(dst + 4 * full * dst_area, src + 4 * full * src_area, area,
                 depth % 4, areaOffset);
  }
}

// ---- 256-bit forms: eight pixels of one block per step ---------------------

__attribute__((target("avx2"))) void packC4Avx2(float* dst,
                                                const float* src,
                                                size_t area,
                                                size_t depth,
                                                const int32_t* areaOffset) {
  const size_t src_area = areaOffset[0];
  const size_t dst_area = areaOffset[1];
  const size_t full = depth / 4;
  for (size_t b = 0; b < full; ++b) {
    float* d = dst + 4 * b * dst_area;
    const float* s0 = src + 4 * b * src_area;
    const float* s1 = s0 + src_area;
    const float* s2 = s1 + src_area;
    const float* s3 = s2 + src_area;
    size_t p = 0;
    for (; p + 8 <= area; p += 8) {
      const __m256 r0 = _mm256_loadu_ps(s0 + p);
      const __m256 r1 = _mm256_loadu_ps(s1 + p);
      const __m256 r2 = _mm256_loadu_ps(s2 + p);
      const __m256 r3 = _mm256_loadu_ps(s3 + p);
      // 256-bit unpacks and shuffles work within each 128-bit half, so pixels 0 to 3 and 4 to 7
      // are transposed side by side. That leaves u0 with pixels 0 and 4 rather than 0 and 1.
      const __m256 t0 = _mm256_unpacklo_ps(r0, r1);
      const __m256 t1 = _mm256_unpackhi_ps(r0, r1);
      const __m256 t2 = _mm256_unpacklo_ps(r2, r3);
      const __m256 t3 = _mm256_unpackhi_ps(r2, r3);
      const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44);  // pixels 0 | 4
      const __m256 u1 = _mm256_shuffle_ps(t0, t2, 0xEE);  // 1 | 5
      const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44);  // 2 | 6
      const __m256 u3 = _mm256_shuffle_ps(t1, t3, 0xEE);  // 3 | 7
      // The permutes restore pixel order: 0x20 joins the lower halves, giving pixels 0 1 and 2 3,
      // and 0x31 joins the upper halves, giving 4 5 and 6 7. Storing u0 to u3 directly would
      // scramble the pixels.
      _mm256_storeu_ps(d + 4 * p, _mm256_permute2f128_ps(u0, u1, 0x20));
      _mm256_storeu_ps(d + 4 * p + 8, _mm256_permute2f128_ps(u2, u3, 0x20));
      _mm256_storeu_ps(d + 4 * p + 16, _mm256_permute2f128_ps(u0, u1, 0x31));
      _mm256_storeu_ps(d + 4 * p + 24, _mm256_permute2f128_ps(u2, u3, 0x31));
    }
    // Up to seven pixels can remain here, and they are packed singly so that no load passes the
    // end of a plane.
    for (; p < area; ++p) {
      d[4 * p] = s0[p];
      d[4 * p + 1] = s1[p];
      d[4 * p + 2] = s2[p];
      d[4 * p + 3] = s3[p];
    }
  }
  if (depth % 4) {
    packC4Scalar(dst + 4 * full * dst_area, src + 4 * full * src_area, area,
                 depth % 4, areaOffset);
  }
}

__attribute__((target("avx2"))) void unpackC4Avx2(float* dst,
                                                  const float* src,
                                                  size_t area,
                                                  size_t depth,
                                                  const int32_t* areaOffset) {
  const size_t src_area = areaOffset[0];
  const size_t dst_area = areaOffset[1];
  const size_t full = depth / 4;
  for (size_t b = 0; b < full; ++b) {
    const float* s = src + 4 * b * src_area;
    float* d0 = dst + 4 * b * dst_area;
    float* d1 = d0 + dst_area;
    float* d2 = d1 + dst_area;
    float* d3 = d2 + dst_area;
    size_t p = 0;
    for (; p + 8 <= area; p += 8) {
      const __m256 in0 = _mm256_loadu_ps(s + 4 * p);             // pixels 0 1
      const __m256 in1 = _mm256_loadu_ps(s + 4 * p + 8);         // 2 3
      const __m256 in2 = _mm256_loadu_ps(s + 4 * p + 16);        // 4 5
      const __m256 in3 = _mm256_loadu_ps(s + 4 * p + 24);        // 6 7
      // The halves are rearranged before the transpose, the reverse of the packing order. Pairing
      // pixel 0 with 4, 1 with 5 and so on lets the in-half shuffles below finish with pixels 0 to
      // 3 and 4 to 7 of one channel in sequence.
      const __m256 a0 = _mm256_permute2f128_ps(in0, in2, 0x20);  // 0 | 4
      const __m256 a1 = _mm256_permute2f128_ps(in0, in2, 0x31);  // 1 | 5
      const __m256 a2 = _mm256_permute2f128_ps(in1, in3, 0x20);  // 2 | 6
      const __m256 a3 = _mm256_permute2f128_ps(in1, in3, 0x31);  // 3 | 7
      const __m256 t0 = _mm256_unpacklo_ps(a0, a1);
      const __m256 t1 = _mm256_unpackhi_ps(a0, a1);
      const __m256 t2 = _mm256_unpacklo_ps(a2, a3);
      const __m256 t3 = _mm256_unpackhi_ps(a2, a3);
      // t0 has c0 p0, c0 p1, c1 p0, c1 p1 in its lower half and t2 the same for pixels 2 and 3.
      // 0x44 takes the low pairs, giving channel 0, and 0xEE the high pairs, giving channel 1.
      _mm256_storeu_ps(d0 + p, _mm256_shuffle_ps(t0, t2, 0x44));
      _mm256_storeu_ps(d1 + p, _mm256_shuffle_ps(t0, t2, 0xEE));
      _mm256_storeu_ps(d2 + p, _mm256_shuffle_ps(t1, t3, 0x44));
      _mm256_storeu_ps(d3 + p, _mm256_shuffle_ps(t1, t3, 0xEE));
    }
    for (; p < area; ++p) {
      d0[p] = s[4 * p];
      d1[p] = s[4 * p + 1];
      d2[p] = s[4 * p + 2];
      d3[p] = s[4 * p + 3];
    }
  }
  if (depth % 4) {
    unpackC4Scalar(dst + 4 * full * dst_area, src + 4 * full * src_area, area,
                   depth % 4, areaOffset);
  }
}

void unpackC4SameStride(float* dst,
                        const float* src,
                        size_t area,
                        size_t depth,
                        size_t areaStride) {
  // One stride fills both offset slots, since the kernels expect a pair. It is narrowed to 32
  // bits, so areaStride must fit in int32_t.
  const int32_t offsets[2] = {static_cast<int32_t>(areaStride),
                              static_cast<int32_t>(areaStride)};
  const CoreFunctionTable* core = getCoreFunctionTable();
  // The scalar form stands in when there is no table or its entry is unset, so the call does its
  // work either way, differing only in speed.
  if (core && core->unpackC4)
    core->unpackC4(dst, src, area, depth, offsets);
  else
    unpackC4Scalar(dst, src, area, depth, offsets);
}

// With dims = {3, 2, 2, 3}, source 0 1 2 3 4 5 read as three rows of two becomes 0 2 4 1 3 5.
// Strides may be larger than the row lengths, and the gaps in the destination keep their content.
// Source and destination must not overlap.
void transposeInt32(int32_t* dst, const int32_t* src, const int32_t* dims) {
  const int32_t n = dims[0];
  const int32_t m = dims[1];
  const int32_t src_stride = dims[2];
  const int32_t dst_stride = dims[3];
  // The outer loop follows destination rows, so writes are sequential and reads jump by
  // src_stride. Index products are formed in int32_t and must stay within its range; a zero or
  // negative n or m copies nothing.
  for (int32_t i = 0; i < m; ++i) {
    for (int32_t j = 0; j < n; ++j)
      dst[i * dst_stride + j] = src[j * src_stride + i];
  }
}

}  // namespace Ulmo
