/*
 * Scales and crops byte images, either interleaved or as three 4:2:0 planes. nexa_image_resize
 * checks both records, then picks a plain copy for equal sizes, 2x2 means for an exact halving,
 * and otherwise a bilinear or nearest kernel according to the mode and to whether the height
 * grows. The kernels work on raw pointers, extents and row lengths and check little themselves, so
 * the record checks must come first. Planar images go through the same kernels one plane at a time
 * as single-channel data. The bilinear and nearest kernels build their column tables once per
 * call, then reuse them for all rows.
 */
#include <math.h>
#include <string.h>

#include <cmath>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "nexa/image/nexa_image.h"
#include "nexa/image/nexa_image_internal.h"
#include "nexa/nexa_base.h"
#include "nexa/nexa_simd.h"

namespace {

constexpr const char kNexaImageResizerFile[] =
    "face-beauty/src/image/nexa_image_resizer";

// Together with format 5 these are the formats nexa_image_resize accepts; the other planar layouts
// are turned away there.
bool Interleaved(int format) {
  return format == 0 || format == 1 || format == 2 || format == 8 ||
         format == 11;
}

// Bytes per pixel serve as the channel count because the kernels treat a pixel as that many
// separate byte samples. Planar layouts give 0, so callers branch on the planar case before using
// this.
int ChannelsOf(const nexa_image* im) {
  return nexa::InterleavedBytes(im);
}

// One plane: its pixels, extent and row length.
struct Plane {
  // A view into memory owned elsewhere; nothing here frees it.
  uint8_t* data;
  int width;
  int height;
  // Distance in bytes from one row to the next. It may exceed the pixel bytes of a row, so rows
  // are stepped one by one and not treated as one block.
  int64_t row_length;
};

// The three planes of a 4:2:0 record; the chroma planes hold ceil(w/2) x
// ceil(h/2) samples at their own row lengths.
void Planes420(const nexa_image* im, Plane out[3]) {
  // Rounding up keeps the chroma sample of an odd last column or row: a 5x3 image has 3x2 chroma
  // planes.
  int cw = (im->width + 1) / 2, ch = (im->height + 1) / 2;
  out[0] = {im->data, im->width, im->height, im->row_length0};
  out[1] = {im->plane1, cw, ch, im->row_length1};
  out[2] = {im->plane2, cw, ch, im->row_length2};
}

// Copies the source extent, so the destination must be at least as large and must not overlap it.
// Row padding in the destination is left as it was.
void CopyRows(const Plane& dst, const Plane& src, int bytes_per_pixel) {
  size_t row = static_cast<size_t>(src.width) * bytes_per_pixel;
  for (int r = 0; r < src.height; ++r)
    memcpy(dst.data + r * dst.row_length, src.data + r * src.row_length, row);
}

// 2x2 means, (a + b + c + d + 2) >> 2 per channel. Neighbours past the
// source's last row or column (a chroma plane of an odd size) repeat it.
void Halve(const Plane& dst, const Plane& src, int channels) {
  for (int r = 0; r < dst.height; ++r) {
    int r0 = 2 * r < src.height ? 2 * r : src.height - 1;
    int r1 = 2 * r + 1 < src.height ? 2 * r + 1 : src.height - 1;
    const uint8_t* s0 = src.data + r0 * src.row_length;
    const uint8_t* s1 = src.data + r1 * src.row_length;
    uint8_t* d = dst.data + r * dst.row_length;
    for (int c = 0; c < dst.width; ++c) {
      // With a source 10 wide and a destination 5 wide, the chroma planes are 5 and 3 wide. Column
      // 2 then wants source columns 4 and 5, and 5 is pulled back to 4, so that sample is averaged
      // with itself.
      int c0 = 2 * c < src.width ? 2 * c : src.width - 1;
      int c1 = 2 * c + 1 < src.width ? 2 * c + 1 : src.width - 1;
      for (int k = 0; k < channels; ++k) {
        d[c * channels + k] = static_cast<uint8_t>(
            (s0[c0 * channels + k] + s0[c1 * channels + k] +
             s1[c0 * channels + k] + s1[c1 * channels + k] + 2) >>
            2);
      }
    }
  }
}

// Column table entry of the downscaling bilinear: byte offsets of the left
// pixel and of its right neighbour (the left pixel itself at the last
// column, where the weight is 0, so nothing past the row is read), and the
// 11-bit weight.
struct DownColumn {
  int32_t left;
  int32_t right;
  int32_t weight;
};

// One destination row from source rows `top` and `bottom`: each row's
// 8-bit horizontal value (2048 p[x] + w (p[x'] - p[x]) + 1024) >> 11, then
// ((h_top << 11) + (h_bottom - h_top) v + 1024) >> 11.
template <int kChannels>
void DownscaleRow(const uint8_t* top,
                  const uint8_t* bottom,
                  int v,
                  const DownColumn* columns,
                  int from,
                  int dst_width,
                  uint8_t* out) {
  // `from` is the first pixel the vector path has not written; without that path it is 0 and the
  // loop does the whole row.
  for (int i = from; i < dst_width; ++i) {
    const DownColumn c = columns[i];
    for (int k = 0; k < kChannels; ++k) {
      const int at = top[c.left + k], bt = top[c.right + k];
      const int ab = bottom[c.left + k], bb = bottom[c.right + k];
      // Rounding to 8 bits here, before the vertical step, is part of the result: 10 and 20 at
      // weight 1024 give (20480 + 10240 + 1024) >> 11 = 15, not 15.5. Keeping more precision would
      // change the output and break the match with the vector path. Weights stay between 0 and
      // 2047, so values remain within 0 to 255 and need no clamp.
      const int ht = ((at << 11) + c.weight * (bt - at) + 1024) >> 11;
      const int hb = ((ab << 11) + c.weight * (bb - ab) + 1024) >> 11;
      out[i * kChannels + k] =
          static_cast<uint8_t>(((ht << 11) + (hb - ht) * v + 1024) >> 11);
    }
  }
}

#if defined(__x86_64__)

bool ResizerHasAvx2() {
  return nexa_simd_level() >= NEXA_SIMD_AVX2;
}

// Filters eight samples of one row. `weight` holds 2048 - w in the low half of a lane and w in the
// high half, and `shift` is the bit distance to the right neighbour. The target attribute permits
// AVX2 in this function alone, so it may be reached only after ResizerHasAvx2 has returned true.
__attribute__((target("avx2"))) inline __m256i HorizontalAvx2(
    const uint8_t* row,
    __m256i index,
    __m256i weight,
    __m128i shift) {
  const __m256i k_byte = _mm256_set1_epi32(0xFF);
  __m256i word =
      _mm256_i32gather_epi32(reinterpret_cast<const int*>(row), index, 1);
  // Places p[x] in the low 16 bits and the neighbour in the high 16 bits, matching the layout of
  // the weights, so that one multiply-add yields the weighted sum.
  __m256i pair = _mm256_or_si256(
      _mm256_and_si256(word, k_byte),
      _mm256_slli_epi32(_mm256_and_si256(_mm256_srl_epi32(word, shift), k_byte),
                        16));
  return _mm256_srli_epi32(_mm256_add_epi32(_mm256_madd_epi16(pair, weight),
                                            _mm256_set1_epi32(1024)),
                           11);
}

// The same row eight samples at a time. Per sample a 32-bit gather at the
// left pixel's byte brings p[x] (byte 0) and the right neighbour's byte
// (byte `channels`, the gather's top byte for 3 channels); the two products
// go through pmaddwd as p[x] (2048 - w) + p[x'] w, which is the same integer
// as 2048 p[x] + w (p[x'] - p[x]) (all factors non-negative and below
// 2^15). Only the samples whose 4-byte gather stays inside the row come
// here (`count`); the caller finishes the row with the scalar loop.
__attribute__((target("avx2"))) int DownscaleRowAvx2(const uint8_t* top,
                                                     const uint8_t* bottom,
                                                     int v,
                                                     const int32_t* offsets,
                                                     const int32_t* weights,
                                                     int count,
                                                     int channels,
                                                     uint8_t* out) {
  const __m256i k_half = _mm256_set1_epi32(1024);
  // The row weights are packed like the column weights: 2048 - v for the top row in the low half,
  // v for the bottom row in the high half.
  const __m256i k_vertical = _mm256_set1_epi32((2048 - v) | (v << 16));
  // The neighbour sits 8 bits up for one channel and 24 for three. With four channels it would
  // fall outside the 32-bit gather.
  const __m128i k_shift = _mm_cvtsi32_si128(8 * channels);
  int s = 0;
  for (; s + 8 <= count; s += 8) {
    // Unaligned loads are needed: the weights start `row` entries into the shared buffer, and
    // `row` need not be a multiple of eight.
    __m256i index =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(offsets + s));
    __m256i weight =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(weights + s));
    __m256i ht = HorizontalAvx2(top, index, weight, k_shift);
    __m256i hb = HorizontalAvx2(bottom, index, weight, k_shift);
    __m256i blended = _mm256_srli_epi32(
        _mm256_add_epi32(
            _mm256_madd_epi16(_mm256_or_si256(ht, _mm256_slli_epi32(hb, 16)),
                              k_vertical),
            k_half),
        11);
    // Packing the two 128-bit halves keeps the samples in order; a 256-bit pack works within lanes
    // and would interleave them. The store then writes exactly eight bytes, so it never runs past
    // the samples counted.
    __m128i words = _mm_packus_epi32(_mm256_castsi256_si128(blended),
                                     _mm256_extracti128_si256(blended, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + s),
                     _mm_packus_epi16(words, words));
  }
  return s;
}

#endif

// Downscaling bilinear for 1 or 3 channels: floor-truncated 11-bit weights,
// 8-bit intermediates after the horizontal pass. At the right and bottom
// edges the last source column or row is taken with weight 0.
int DownscaleBilinear(uint8_t* dst,
                      int dst_width,
                      int dst_height,
                      int64_t dst_row_length,
                      const uint8_t* src,
                      int src_width,
                      int src_height,
                      int64_t src_row_length,
                      int channels) {
  // One entry per destination column, because the horizontal positions and weights are the same
  // for all rows.
  auto* columns = static_cast<DownColumn*>(nexa_malloc(
      int64_t{dst_width} * static_cast<int64_t>(sizeof(DownColumn))));
  if (!columns)
    return NEXA_RET_ERR_MEM;
  const float sx =
      static_cast<float>(src_width) / static_cast<float>(dst_width);
  const float sy =
      static_cast<float>(src_height) / static_cast<float>(dst_height);
  for (int i = 0; i < dst_width; ++i) {
    // Maps pixel centres onto pixel centres. For 6 columns to 4 the step is 1.5, so the positions
    // are 0.25, 1.75, 3.25 and 4.75, giving left pixels 0, 1, 3, 4 and weights 512, 1536, 512,
    // 1536.
    float f = (static_cast<float>(i) + 0.5f) * sx - 0.5f;
    float fx = floorf(f);
    int x = static_cast<int>(fx);
    int w;
    // Happens when the width grows while the height does not, since the choice of kernel looks at
    // height alone. Doubling the width puts the first position at -0.25, which is pinned to column
    // 0.
    if (x < 0) {
      x = 0;
      w = 0;
    } else {
      w = static_cast<int>(floorf((f - fx) * 2048.0f));
    }
    // Comes after the clamp at zero so that a source one column wide also ends with weight 0 and
    // no neighbour.
    if (x >= src_width - 1) {
      x = src_width - 1;
      w = 0;
    }
    columns[i] = {x * channels, (x + (w != 0 ? 1 : 0)) * channels, w};
  }
  // Per-sample gather offsets and weight pairs for the vector path, over the
  // leading whole pixels whose 4-byte gathers stay inside a source row.
  const int64_t row = int64_t{dst_width} * channels;
  int32_t* samples = nullptr;
  int vector_samples = 0;
#if defined(__x86_64__)
  // A row below eight samples cannot fill one vector. The buffer holds `row` offsets followed by
  // `row` packed weights, four bytes each. If the allocation fails, samples stays null and the
  // scalar loop does all the work, so this is not an error.
  if (ResizerHasAvx2() && row >= 8)
    samples = static_cast<int32_t*>(nexa_malloc(2 * row * 4));
  if (samples) {
    const int64_t row_bytes = int64_t{src_width} * channels;
    int pixels = 0;
    // The last channel of a pixel gathers up to byte left + channels + 2, so the test keeps one
    // byte in hand. For a 10 pixel RGB row of 30 bytes, left may be at most 21, which is pixel 7.
    // Left offsets never decrease, so the first failure ends the usable run.
    while (pixels < dst_width &&
           columns[pixels].left + channels + 3 < row_bytes)
      ++pixels;
    for (int i = 0; i < dst_width; ++i) {
      for (int k = 0; k < channels; ++k) {
        // The right offset is not stored: the gather takes the byte `channels` further on. Where
        // the table repeats the left pixel the weight is 0, so the byte read there has no effect
        // and both paths agree.
        samples[i * channels + k] = columns[i].left + k;
        samples[row + i * channels + k] =
            (2048 - columns[i].weight) | (columns[i].weight << 16);
      }
    }
    // Whole groups of eight pixels (8 or 24 samples).
    vector_samples = (pixels / 8) * 8 * channels;
  }
#endif
  for (int j = 0; j < dst_height; ++j) {
    float f = (static_cast<float>(j) + 0.5f) * sy - 0.5f;
    float fy = floorf(f);
    int y = static_cast<int>(fy);
    int v;
    if (y < 0) {
      y = 0;
      v = 0;
    } else {
      v = static_cast<int>(floorf((f - fy) * 2048.0f));
    }
    int y1 = y + 1;
    // The bottom row is read even when its weight is 0, so it must point into the source. Both
    // rows become the last one here, which also covers a source of a single row.
    if (y >= src_height - 1) {
      y = y1 = src_height - 1;
      v = 0;
    }
    const uint8_t* top = src + y * src_row_length;
    const uint8_t* bottom = src + y1 * src_row_length;
    uint8_t* out = dst + j * dst_row_length;
    int from = 0;
#if defined(__x86_64__)
    if (samples) {
      // The count returned is in samples; dividing by the channels turns it into the pixel at
      // which the scalar loop continues.
      from = DownscaleRowAvx2(top, bottom, v, samples, samples + row,
                              vector_samples, channels, out) /
             channels;
    }
#endif
    if (channels == 3)
      DownscaleRow<3>(top, bottom, v, columns, from, dst_width, out);
    else
      DownscaleRow<1>(top, bottom, v, columns, from, dst_width, out);
  }
  nexa_free(samples);
  nexa_free(columns);
  return NEXA_RET_OK;
}

// Resizes the three planes one after another, each with the scale given by its own rounded
// extents. `taller` is decided once from the full image, so luma and chroma go through the same
// filter. Modes other than 1 end in nearest, which is why the caller refuses unknown modes first.
// An error stops the loop, leaving earlier planes already written.
int ResizePlanes(const nexa_image* dst,
                 const nexa_image* src,
                 int mode,
                 bool taller) {
  Plane d[3], s[3];
  Planes420(dst, d);
  Planes420(src, s);
  for (int p = 0; p < 3; ++p) {
    int ret;
    if (mode == 1 && taller) {
      ret = fast_bilinear_resizer(d[p].data, d[p].width, d[p].height,
                                  d[p].row_length, 1, s[p].data, s[p].width,
                                  s[p].height, s[p].row_length, 0);
    } else if (mode == 1) {
      ret = gray_image_resizer_bilinear(d[p].data, d[p].width, d[p].height,
                                        d[p].row_length, s[p].data, s[p].width,
                                        s[p].height, s[p].row_length);
    } else {
      ret = nexa_image_resize_nearest(d[p].data, d[p].width, d[p].height,
                                      d[p].row_length, s[p].data, s[p].width,
                                      s[p].height, s[p].row_length, 1);
    }
    if (ret != NEXA_RET_OK)
      return ret;
  }
  return NEXA_RET_OK;
}

// Copies one plane of a crop: destination rows from the clamped source rows,
// columns clamped into the source (one block when the region lies inside).
void CropPlane(const Plane& dst,
               const Plane& src,
               int x,
               int y,
               int bytes_per_pixel) {
  for (int r = 0; r < dst.height; ++r) {
    int sr = y + r;
    // Rows above or below the source repeat its first or last row, so a region may hang over an
    // edge without being refused.
    sr = sr < 0 ? 0 : sr >= src.height ? src.height - 1 : sr;
    const uint8_t* s = src.data + sr * src.row_length;
    uint8_t* d = dst.data + r * dst.row_length;
    // The 64-bit sum keeps a large x from wrapping round and passing as inside.
    if (x >= 0 && int64_t{x} + dst.width <= src.width) {
      memcpy(d, s + static_cast<int64_t>(x) * bytes_per_pixel,
             static_cast<size_t>(dst.width) * bytes_per_pixel);
      continue;
    }
    for (int c = 0; c < dst.width; ++c) {
      // Starting at column 7 of a 10 wide source, a crop 4 wide takes columns 7, 8, 9 and 9 again.
      int64_t sc = int64_t{x} + c;
      sc = sc < 0 ? 0 : sc >= src.width ? src.width - 1 : sc;
      memcpy(d + c * bytes_per_pixel, s + sc * bytes_per_pixel,
             static_cast<size_t>(bytes_per_pixel));
    }
  }
}

}  // namespace

// The single-channel form of the downscaling kernel, also used for the planes of a 4:2:0 image.
// Extents must be positive, since the scales divide by them.
int gray_image_resizer_bilinear(uint8_t* dst,
                                int dst_width,
                                int dst_height,
                                int64_t dst_row_length,
                                const uint8_t* src,
                                int src_width,
                                int src_height,
                                int64_t src_row_length) {
  return DownscaleBilinear(dst, dst_width, dst_height, dst_row_length, src,
                           src_width, src_height, src_row_length, 1);
}

// Bilinear filter used when the height grows. Unlike DownscaleBilinear it rounds its weights to
// nearest and keeps the horizontal result at full precision in 32 bits, so the samples are rounded
// once, at the end. Neighbouring output rows often need the same source rows, so the two latest
// filtered rows are kept and reused.
int fast_bilinear_resizer(uint8_t* dst,
                          int dst_width,
                          int dst_height,
                          int64_t dst_row_length,
                          int channels,
                          const uint8_t* src,
                          int src_width,
                          int src_height,
                          int64_t src_row_length,
                          int element_type) {
  if (element_type != 0 || channels < 1)
    return NEXA_RET_OK;
  const int64_t row = int64_t{channels} * dst_width;
  // Per destination sample: the source offset and two weights; two row
  // buffers of horizontally filtered samples (units of 1/2048).
  auto* offsets = static_cast<int32_t*>(nexa_malloc(row * 4));
  // Also four bytes per sample: two 16-bit weights, left then right.
  auto* weights = static_cast<int16_t*>(nexa_malloc(row * 4));
  // Rounds the row up to a multiple of 32 entries, so 100 samples take 128. The second buffer
  // starts at that distance.
  const int64_t buffer = (row + 31) & ~int64_t{31};
  auto* rows = static_cast<int32_t*>(nexa_malloc(buffer * 2 * 4));
  if (!offsets || !weights || !rows) {
    nexa_free(offsets);
    nexa_free(weights);
    nexa_free(rows);
    return NEXA_RET_ERR_MEM;
  }
  const double sx = 1.0 / (static_cast<double>(dst_width) / src_width);
  const double sy = 1.0 / (static_cast<double>(dst_height) / src_height);
  for (int i = 0; i < dst_width; ++i) {
    // Doubling 2 columns to 4 gives positions -0.25, 0.25, 0.75 and 1.25. The first and last are
    // pinned to columns 0 and 1 with fraction 0; the second gets weights 1536 and 512.
    float f = static_cast<float>((i + 0.5) * sx - 0.5);
    float fx = floorf(f);
    int x = static_cast<int>(fx);
    f -= fx;
    if (x < 0) {
      x = 0;
      f = 0.0f;
    }
    if (x >= src_width - 1) {
      x = src_width - 1;
      f = 0.0f;
    }
    auto a0 = static_cast<int16_t>(std::nearbyint((1.0f - f) * 2048.0f));
    auto a1 = static_cast<int16_t>(std::nearbyint(f * 2048.0f));
    for (int k = 0; k < channels; ++k) {
      offsets[i * channels + k] = x * channels + k;
      // The last source column has no right neighbour: its weight is 0 and
      // a negative offset marks it.
      weights[2 * (i * channels + k)] = a0;
      weights[2 * (i * channels + k) + 1] = a1;
      // Subtracting 1 keeps the mark negative even for offset 0, which occurs when the source is
      // one column wide: 0 is stored as -1, and filter turns it back with -o - 1.
      if (x == src_width - 1)
        offsets[i * channels + k] = -(x * channels + k) - 1;
    }
  }
  // Filters one source row into `out`, with values scaled by 2048. The row number must already be
  // clamped. A marked sample is multiplied by 2048 directly, which equals its full left weight and
  // avoids reading past the row.
  auto filter = [&](int source_row, int32_t* out) {
    const uint8_t* s = src + source_row * src_row_length;
    for (int64_t i = 0; i < row; ++i) {
      int32_t o = offsets[i];
      if (o < 0)
        out[i] = s[-o - 1] * 2048;
      else
        out[i] = weights[2 * i] * s[o] + weights[2 * i + 1] * s[o + channels];
    }
  };
  int32_t* buf[2] = {rows, rows + buffer};
  int held[2] = {-1, -1};  // source rows held by buf[0] and buf[1]
  for (int j = 0; j < dst_height; ++j) {
    float g = static_cast<float>((j + 0.5) * sy - 0.5);
    float gy = floorf(g);
    int y = static_cast<int>(gy);
    g -= gy;
    int b0 = static_cast<int>(std::nearbyint((1.0f - g) * 2048.0f));
    int b1 = static_cast<int>(std::nearbyint(g * 2048.0f));
    // Above the first or below the last row centre both numbers clamp to the same row. Blending a
    // row with itself gives that row back, so the weights need no reset here as they do for
    // columns.
    int r0 = y < 0 ? 0 : y >= src_height ? src_height - 1 : y;
    int r1 = y + 1 < 0 ? 0 : y + 1 >= src_height ? src_height - 1 : y + 1;
    // Reuse the filtered rows of the previous output row where they match.
    if (held[0] != r0) {
      // Row numbers never decrease, so the old lower row often becomes the new upper one and
      // swapping pointers saves a filter pass. For 2 rows to 4 the pairs are (0,0), (0,1), (0,1),
      // (1,1): the third needs no filtering and the fourth swaps.
      if (held[1] == r0) {
        int32_t* t = buf[0];
        buf[0] = buf[1];
        buf[1] = t;
        held[0] = r0;
        // After the swap buf[1] holds an outdated row. As r1 is never negative, -1 forces it to be
        // filtered again below.
        held[1] = -1;
      } else {
        filter(r0, buf[0]);
        held[0] = r0;
      }
    }
    if (held[1] != r1) {
      filter(r1, buf[1]);
      held[1] = r1;
    }
    uint8_t* d = dst + j * dst_row_length;
    for (int64_t i = 0; i < row; ++i) {
      // Both passes scaled by 2048, so the sum carries a factor of 2^22; adding 2^21 first rounds
      // to nearest.
      d[i] = static_cast<uint8_t>((static_cast<int64_t>(b0) * buf[0][i] +
                                   static_cast<int64_t>(b1) * buf[1][i] +
                                   (1 << 21)) >>
                                  22);
    }
  }
  nexa_free(offsets);
  nexa_free(weights);
  nexa_free(rows);
  return NEXA_RET_OK;
}

int resizer2_linear(uint8_t* dst,
                    int dst_width,
                    int dst_height,
                    int64_t dst_row_length,
                    const uint8_t* src,
                    int src_width,
                    int src_height,
                    int64_t src_row_length,
                    int channels) {
  if (channels != 1 && channels != 3)
    return NEXA_RET_OK;
  // The source extent is taken as twice the destination's, so that many pixels must be readable;
  // nexa_image_resize comes here only when the sizes match exactly. The cast is needed because
  // Plane holds a writable pointer, though Halve only reads from its source.
  Halve({dst, dst_width, dst_height, dst_row_length},
        {const_cast<uint8_t*>(src), 2 * dst_width, 2 * dst_height,
         src_row_length},
        channels);
  return NEXA_RET_OK;
}

// Takes the sample at floor(i * scale), with no half-pixel shift, so picks lean to the top left:
// 10 columns to 4 use 0, 2, 5 and 7. Growing 2 to 4 uses 0, 0, 1, 1.
int nexa_image_resize_nearest(uint8_t* dst,
                              int dst_width,
                              int dst_height,
                              int64_t dst_row_length,
                              const uint8_t* src,
                              int src_width,
                              int src_height,
                              int64_t src_row_length,
                              int channels) {
  const int bytes = channels == 1 ? 1 : 3;
  auto* columns = static_cast<int32_t*>(
      nexa_malloc(int64_t{dst_width} * static_cast<int64_t>(sizeof(int32_t))));
  if (!columns)
    return NEXA_RET_ERR_MEM;
  const float sx =
      static_cast<float>(src_width) / static_cast<float>(dst_width);
  const float sy =
      static_cast<float>(src_height) / static_cast<float>(dst_height);
  for (int i = 0; i < dst_width; ++i) {
    int x = static_cast<int>(floorf(static_cast<float>(i) * sx));
    // The clamp covers a float product that rounds up to the source width. Offsets are stored in
    // bytes, ready for the copy.
    columns[i] = (x < src_width - 1 ? x : src_width - 1) * bytes;
  }
  for (int j = 0; j < dst_height; ++j) {
    int y = static_cast<int>(floorf(static_cast<float>(j) * sy));
    y = y < src_height - 1 ? y : src_height - 1;
    const uint8_t* s = src + y * src_row_length;
    uint8_t* d = dst + j * dst_row_length;
    for (int i = 0; i < dst_width; ++i)
      memcpy(d + i * bytes, s + columns[i], static_cast<size_t>(bytes));
  }
  nexa_free(columns);
  return NEXA_RET_OK;
}

// Mode 1 is bilinear and mode 0 nearest. The order of the tests matters: equal sizes and exact
// halving are settled before the mode picks a kernel, and the usability check precedes any pixel
// access.
int nexa_image_resize(nexa_image* dst, const nexa_image* src, int mode) {
  // Both images of one layout: the path is chosen by the source's format and
  // the destination is walked as if it had it.
  if (!dst || !src || dst->kind != NEXA_KIND_IMAGE ||
      src->kind != NEXA_KIND_IMAGE || dst->code != src->code ||
      !(Interleaved(dst->format) || dst->format == 5) ||
      dst->format != src->format) {
    nexa_report(nexa_message(NEXA_RET_ERR_PARA), kNexaImageResizerFile, 1567);
    return NEXA_RET_ERR_PARA;
  }
  // Lent planar frames without planes, or rows shorter than the width.
  if (!nexa::PixelsUsable(dst) || !nexa::PixelsUsable(src)) {
    nexa_report(nexa_message(NEXA_RET_ERR_PARA), kNexaImageResizerFile,
                __LINE__);
    return NEXA_RET_ERR_PARA;
  }
  const bool planar = src->format == 5;
  if (dst->height == src->height && dst->width == src->width &&
      dst->depth == src->depth) {
    // Two records over the same pixels need no work, and memcpy must not be given overlapping
    // rows.
    if (dst->data == src->data)
      return NEXA_RET_OK;
    if (planar) {
      Plane d[3], s[3];
      Planes420(dst, d);
      Planes420(src, s);
      for (int p = 0; p < 3; ++p)
        CopyRows(d[p], s[p], 1);
    } else {
      CopyRows({dst->data, dst->width, dst->height, dst->row_length0},
               {src->data, src->width, src->height, src->row_length0},
               ChannelsOf(src));
    }
    return NEXA_RET_OK;
  }
  // Must precede ResizePlanes, which would treat an unknown mode as nearest. A copy between equal
  // sizes has already returned, so it accepts any mode.
  if (planar && mode != 0 && mode != 1) {
    nexa_report(nexa_message(NEXA_RET_ERR_NOT_SUPPORT), kNexaImageResizerFile,
                1694);
    return NEXA_RET_ERR_NOT_SUPPORT;
  }
  // Both axes must halve exactly. 10x8 to 5x4 takes this path even in mode 0, so it averages where
  // nearest would pick single pixels.
  if (src->height == 2 * dst->height && src->width == 2 * dst->width) {
    if (planar) {
      Plane d[3], s[3];
      Planes420(dst, d);
      Planes420(src, s);
      for (int p = 0; p < 3; ++p)
        Halve(d[p], s[p], 1);
      return NEXA_RET_OK;
    }
    return resizer2_linear(dst->data, dst->width, dst->height, dst->row_length0,
                           src->data, src->width, src->height, src->row_length0,
                           ChannelsOf(src));
  }
  // Only the height counts, so an image that grows in width but not in height still uses the
  // downscaling kernel, which pins positions left of the first column.
  const bool taller = dst->height > src->height;
  if (planar)
    return ResizePlanes(dst, src, mode, taller);
  const int channels = ChannelsOf(src);
  if (mode == 1 && taller) {
    return fast_bilinear_resizer(dst->data, dst->width, dst->height,
                                 dst->row_length0, channels, src->data,
                                 src->width, src->height, src->row_length0, 0);
  }
  if (mode == 1) {
    if (channels != 1 && channels != 3)
      return NEXA_RET_OK;
    return DownscaleBilinear(dst->data, dst->width, dst->height,
                             dst->row_length0, src->data, src->width,
                             src->height, src->row_length0, channels);
  }
  if (mode == 0) {
    return nexa_image_resize_nearest(dst->data, dst->width, dst->height,
                                     dst->row_length0, src->data, src->width,
                                     src->height, src->row_length0, channels);
  }
  return NEXA_RET_OK;
}

// Copies a region the size of the destination, starting at `offset` in the source. `size` must
// repeat the destination extent and does not trim it. The offset may be negative or reach past the
// source; CropPlane then repeats the edge pixels.
int nexa_image_crop(nexa_image* dst,
                    const nexa_image* src,
                    const nexa_point* offset,
                    const nexa_size* size) {
  if (!dst || !src || !offset || !size || dst->width != size->width ||
      dst->height != size->height || dst->channels != src->channels)
    return NEXA_RET_ERR_PARA;
  const bool planar = src->format == 5;
  const int bytes = nexa::InterleavedBytes(src);
  // InterleavedBytes is 0 for planar layouts, so those other than format 5 are refused here along
  // with pixels of other widths.
  if (!planar && bytes != 1 && bytes != 3)
    return NEXA_RET_ERR_NOT_SUPPORT;
  if ((planar && dst->format != 5) ||
      (!planar && nexa::InterleavedBytes(dst) != bytes) ||
      !nexa::PixelsUsable(dst) || !nexa::PixelsUsable(src))
    return NEXA_RET_ERR_PARA;
  if (!planar) {
    CropPlane({dst->data, dst->width, dst->height, dst->row_length0},
              {src->data, src->width, src->height, src->row_length0}, offset->x,
              offset->y, bytes);
    return NEXA_RET_OK;
  }
  Plane d[3], s[3];
  Planes420(dst, d);
  Planes420(src, s);
  CropPlane(d[0], s[0], offset->x, offset->y, 1);
  // The chroma offset is a local half of the caller's, which stays as given.
  const int cx = offset->x >> 1, cy = offset->y >> 1;
  // The shift rounds down, so 5 becomes 2 and -3 becomes -2, where a division would give -1. Both
  // chroma planes share the halved offset and so stay aligned with each other.
  CropPlane(d[1], s[1], cx, cy, 1);
  CropPlane(d[2], s[2], cx, cy, 1);
  return NEXA_RET_OK;
}
