#include "render/yuv_rows.h"

#include <algorithm>

#include "render/blend_sse2.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace avcore {

const YuvMatrix kYuvFullRange = {113, 22, 46, 90, 16320, 32};
const YuvMatrix kYuvVideoRange = {128, 25, 52, 102, 18997, -1160};

namespace {

inline uint8_t Clamp6(int32_t v) {
  return static_cast<uint8_t>(std::clamp(v >> 6, 0, 255));
}

// The reference arithmetic. The vector forms add in saturating 16-bit lanes;
// only sums far above 255 << 6 saturate, and they clamp to 255 either way.
inline void PixelScalar(uint32_t y,
                        int32_t u,
                        int32_t v,
                        uint8_t* p,
                        const YuvMatrix& m) {
  const int32_t y1 =
      static_cast<int32_t>((y * 0x0101 * static_cast<uint32_t>(m.yg)) >> 16) +
      m.yb;
  const int32_t ui = u - 128;
  const int32_t vi = v - 128;
  p[0] = Clamp6(y1 + ui * m.ub);
  p[1] = Clamp6(y1 - (ui * m.ug + vi * m.vg));
  p[2] = Clamp6(y1 + vi * m.vr);
  p[3] = 255;
}

void RowScalar(const uint8_t* y,
               const uint8_t* u,
               const uint8_t* v,
               uint8_t* bgra,
               int32_t from,
               int32_t width,
               const YuvMatrix& m) {
  for (int32_t x = from; x < width; ++x)
    PixelScalar(y[x], u[x], v[x], bgra + 4 * static_cast<size_t>(x), m);
}

// The sampler's blend of one column.
inline uint32_t Blend(const PlaneSampler::Taps& t, int32_t x) {
  return (t.a[x] * (256 - t.wy) + t.b[x] * t.wy + 32768) >> 16;
}

void BlendRowScalar(const PlaneSampler::Taps& y,
                    const PlaneSampler::Taps& u,
                    const PlaneSampler::Taps& v,
                    uint8_t* bgra,
                    int32_t from,
                    int32_t width,
                    const YuvMatrix& m) {
  for (int32_t x = from; x < width; ++x) {
    PixelScalar(Blend(y, x), static_cast<int32_t>(Blend(u, x)),
                static_cast<int32_t>(Blend(v, x)),
                bgra + 4 * static_cast<size_t>(x), m);
  }
}

#if defined(__x86_64__)

// Eight pixels' B, G, R as 16-bit lanes from their Y, U, V lanes.
struct Rgb16 {
  __m128i b;
  __m128i g;
  __m128i r;
};

inline Rgb16 Convert8(__m128i y, __m128i u, __m128i v, const YuvMatrix& m) {
  const __m128i centre = _mm_set1_epi16(128);
  const __m128i y1 =
      _mm_add_epi16(_mm_mulhi_epu16(_mm_or_si128(y, _mm_slli_epi16(y, 8)),
                                    _mm_set1_epi16(m.yg)),
                    _mm_set1_epi16(m.yb));
  const __m128i ui = _mm_sub_epi16(u, centre);
  const __m128i vi = _mm_sub_epi16(v, centre);
  Rgb16 out;
  out.b = _mm_adds_epi16(y1, _mm_mullo_epi16(ui, _mm_set1_epi16(m.ub)));
  out.g = _mm_subs_epi16(
      y1, _mm_add_epi16(_mm_mullo_epi16(ui, _mm_set1_epi16(m.ug)),
                        _mm_mullo_epi16(vi, _mm_set1_epi16(m.vg))));
  out.r = _mm_adds_epi16(y1, _mm_mullo_epi16(vi, _mm_set1_epi16(m.vr)));
  return out;
}

// Clamped to bytes, then B G and R 255 paired into eight pixels.
inline void Store8(const Rgb16& c, uint8_t* p) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i alpha = _mm_set1_epi16(static_cast<int16_t>(0xFF00));
  const __m128i bg =
      _mm_packus_epi16(_mm_srai_epi16(c.b, 6), _mm_srai_epi16(c.g, 6));
  const __m128i ra = _mm_or_si128(
      _mm_unpacklo_epi8(_mm_packus_epi16(_mm_srai_epi16(c.r, 6), zero), zero),
      alpha);
  const __m128i bgw = _mm_unpacklo_epi8(bg, _mm_srli_si128(bg, 8));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_unpacklo_epi16(bgw, ra));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 16),
                   _mm_unpackhi_epi16(bgw, ra));
}

int32_t RowSse2(const uint8_t* y,
                const uint8_t* u,
                const uint8_t* v,
                uint8_t* bgra,
                int32_t width,
                const YuvMatrix& m) {
  const __m128i zero = _mm_setzero_si128();
  int32_t x = 0;
  for (; x + 8 <= width; x += 8) {
    const auto load = [&](const uint8_t* p) {
      return _mm_unpacklo_epi8(
          _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + x)), zero);
    };
    Store8(Convert8(load(y), load(u), load(v), m),
           bgra + 4 * static_cast<size_t>(x));
  }
  return x;
}

inline __m128i Blend8(const PlaneSampler::Taps& t, int32_t x) {
  return BlendWords8(t.a + x, t.b + x,
                     _mm_set1_epi16(static_cast<int16_t>(256 - t.wy)),
                     _mm_set1_epi16(static_cast<int16_t>(t.wy)));
}

int32_t BlendRowSse2(const PlaneSampler::Taps& y,
                     const PlaneSampler::Taps& u,
                     const PlaneSampler::Taps& v,
                     uint8_t* bgra,
                     int32_t from,
                     int32_t width,
                     const YuvMatrix& m) {
  int32_t x = from;
  for (; x + 8 <= width; x += 8) {
    Store8(Convert8(Blend8(y, x), Blend8(u, x), Blend8(v, x), m),
           bgra + 4 * static_cast<size_t>(x));
  }
  return x;
}

__attribute__((target("avx2"))) inline __m256i Widen16(const uint8_t* p) {
  return _mm256_cvtepu8_epi16(
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// A matrix in 16-bit lanes, made once a row: the loops below would reload
// it after every store otherwise (the row might be the matrix).
struct Matrix16 {
  __m256i yg;
  __m256i yb;
  __m256i ub;
  __m256i ug;
  __m256i vg;
  __m256i vr;
};

__attribute__((target("avx2"))) inline Matrix16 Lanes(const YuvMatrix& m) {
  return {_mm256_set1_epi16(m.yg), _mm256_set1_epi16(m.yb),
          _mm256_set1_epi16(m.ub), _mm256_set1_epi16(m.ug),
          _mm256_set1_epi16(m.vg), _mm256_set1_epi16(m.vr)};
}

// Sixteen pixels from their Y, U, V as 16-bit lanes (pixels 0-7 in the
// low half, 8-15 in the high) to BGRA at `p`: the same lanes as the eight
// above, twice as wide.
__attribute__((target("avx2"))) inline void ConvertStore16(__m256i yw,
                                                           __m256i uw,
                                                           __m256i vw,
                                                           const Matrix16& m,
                                                           uint8_t* p) {
  const __m256i centre = _mm256_set1_epi16(128);
  const __m256i ui = _mm256_sub_epi16(uw, centre);
  const __m256i vi = _mm256_sub_epi16(vw, centre);
  const __m256i y1 = _mm256_add_epi16(
      _mm256_mulhi_epu16(_mm256_or_si256(yw, _mm256_slli_epi16(yw, 8)), m.yg),
      m.yb);
  const __m256i b = _mm256_adds_epi16(y1, _mm256_mullo_epi16(ui, m.ub));
  const __m256i g =
      _mm256_subs_epi16(y1, _mm256_add_epi16(_mm256_mullo_epi16(ui, m.ug),
                                             _mm256_mullo_epi16(vi, m.vg)));
  const __m256i r = _mm256_adds_epi16(y1, _mm256_mullo_epi16(vi, m.vr));
  // Bytes within each 128-bit half: b0-7 g0-7 | b8-15 g8-15, and r with
  // zeros the same way.
  const __m256i zero = _mm256_setzero_si256();
  const __m256i bg =
      _mm256_packus_epi16(_mm256_srai_epi16(b, 6), _mm256_srai_epi16(g, 6));
  const __m256i rz = _mm256_packus_epi16(_mm256_srai_epi16(r, 6), zero);
  const __m256i bgw = _mm256_unpacklo_epi8(bg, _mm256_srli_si256(bg, 8));
  const __m256i ra =
      _mm256_or_si256(_mm256_unpacklo_epi8(rz, zero),
                      _mm256_set1_epi16(static_cast<int16_t>(0xFF00)));
  // Pixels 0-3 | 8-11 and 4-7 | 12-15.
  const __m256i lo = _mm256_unpacklo_epi16(bgw, ra);
  const __m256i hi = _mm256_unpackhi_epi16(bgw, ra);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p),
                      _mm256_permute2x128_si256(lo, hi, 0x20));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + 32),
                      _mm256_permute2x128_si256(lo, hi, 0x31));
}

__attribute__((target("avx2"))) int32_t RowAvx2(const uint8_t* y,
                                                const uint8_t* u,
                                                const uint8_t* v,
                                                uint8_t* bgra,
                                                int32_t width,
                                                const YuvMatrix& matrix) {
  const Matrix16 m = Lanes(matrix);
  int32_t x = 0;
  for (; x + 16 <= width; x += 16) {
    ConvertStore16(Widen16(y + x), Widen16(u + x), Widen16(v + x), m,
                   bgra + 4 * static_cast<size_t>(x));
  }
  return x;
}

// One plane's taps for the loop below.
struct Taps16 {
  const uint16_t* a;
  const uint16_t* b;
  __m256i weights;
};

__attribute__((target("avx2"))) inline Taps16 Lanes(
    const PlaneSampler::Taps& t) {
  return {t.a, t.b,
          _mm256_set1_epi32(static_cast<int32_t>((t.wy << 16) | (256 - t.wy)))};
}

// The sampler's blend of sixteen columns as 16-bit lanes in the order
// above. With a and b moved down by 32768 into signed range, one
// multiply-add per pair gives a (256 - wy) + b wy - 32768 * 256 exactly in
// 32 bits; the unpacking and packing stay within each half, so the columns
// come back in their order.
__attribute__((target("avx2"))) inline __m256i Blend16(const Taps16& t,
                                                       int32_t x) {
  const __m256i flip = _mm256_set1_epi16(static_cast<int16_t>(0x8000));
  const __m256i bias = _mm256_set1_epi32(32768 * 256 + 32768);
  const __m256i va = _mm256_xor_si256(
      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t.a + x)), flip);
  const __m256i vb = _mm256_xor_si256(
      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t.b + x)), flip);
  const __m256i sum0 = _mm256_srli_epi32(
      _mm256_add_epi32(
          _mm256_madd_epi16(_mm256_unpacklo_epi16(va, vb), t.weights), bias),
      16);
  const __m256i sum1 = _mm256_srli_epi32(
      _mm256_add_epi32(
          _mm256_madd_epi16(_mm256_unpackhi_epi16(va, vb), t.weights), bias),
      16);
  return _mm256_packs_epi32(sum0, sum1);
}

__attribute__((target("avx2"))) int32_t BlendRowAvx2(
    const PlaneSampler::Taps& y_taps,
    const PlaneSampler::Taps& u_taps,
    const PlaneSampler::Taps& v_taps,
    uint8_t* bgra,
    int32_t width,
    const YuvMatrix& matrix) {
  const Matrix16 m = Lanes(matrix);
  const Taps16 y = Lanes(y_taps);
  const Taps16 u = Lanes(u_taps);
  const Taps16 v = Lanes(v_taps);
  int32_t x = 0;
  for (; x + 16 <= width; x += 16) {
    ConvertStore16(Blend16(y, x), Blend16(u, x), Blend16(v, x), m,
                   bgra + 4 * static_cast<size_t>(x));
  }
  return x;
}

// Three of the nearer row and one of the farther, sixteen values a step.
// Returns the values done.
int32_t BlendChromaSse2(const uint8_t* near_row,
                        const uint8_t* far_row,
                        int32_t values,
                        uint16_t* c) {
  const __m128i zero = _mm_setzero_si128();
  int32_t i = 0;
  for (; i + 16 <= values; i += 16) {
    const __m128i n =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(near_row + i));
    const __m128i f =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(far_row + i));
    const __m128i n_lo = _mm_unpacklo_epi8(n, zero);
    const __m128i n_hi = _mm_unpackhi_epi8(n, zero);
    _mm_storeu_si128(
        reinterpret_cast<__m128i*>(c + i),
        _mm_add_epi16(_mm_add_epi16(n_lo, _mm_add_epi16(n_lo, n_lo)),
                      _mm_unpacklo_epi8(f, zero)));
    _mm_storeu_si128(
        reinterpret_cast<__m128i*>(c + i + 8),
        _mm_add_epi16(_mm_add_epi16(n_hi, _mm_add_epi16(n_hi, n_hi)),
                      _mm_unpackhi_epi8(f, zero)));
  }
  return i;
}

// The 2x enlargement across, from the rows blended down (three of the
// nearer, one of the farther: `c`, interleaved U V with one pair of margin
// each side): each pixel is three of its own pair and one of the
// neighbour's, sixteen times the weights in all. Eight pairs a step, with
// their even and odd outputs as the low and high bytes of each word, then
// the U words and the V words gathered apart.
__attribute__((target("avx2"))) int32_t WidenChromaAvx2(const uint16_t* c,
                                                        int32_t pairs,
                                                        uint8_t* u,
                                                        uint8_t* v) {
  const __m256i eight = _mm256_set1_epi16(8);
  const __m256i apart =
      _mm256_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15, 0,
                       1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15);
  int32_t k = 0;
  for (; k + 8 <= pairs; k += 8) {
    const uint16_t* at = c + 2 * k;
    const __m256i cur =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
    const __m256i left =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at - 2));
    const __m256i right =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 2));
    const __m256i three = _mm256_add_epi16(_mm256_add_epi16(cur, cur),
                                           _mm256_add_epi16(cur, eight));
    const __m256i even = _mm256_srli_epi16(_mm256_add_epi16(three, left), 4);
    const __m256i odd = _mm256_srli_epi16(_mm256_add_epi16(three, right), 4);
    const __m256i words = _mm256_shuffle_epi8(
        _mm256_or_si256(even, _mm256_slli_epi16(odd, 8)), apart);
    const __m256i split = _mm256_permute4x64_epi64(words, 0xD8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(u + 2 * k),
                     _mm256_castsi256_si128(split));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(v + 2 * k),
                     _mm256_extracti128_si256(split, 1));
  }
  return k;
}

// The same four pairs a step.
__attribute__((target("ssse3"))) int32_t WidenChromaSsse3(const uint16_t* c,
                                                          int32_t from,
                                                          int32_t pairs,
                                                          uint8_t* u,
                                                          uint8_t* v) {
  const __m128i eight = _mm_set1_epi16(8);
  const __m128i apart =
      _mm_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15);
  int32_t k = from;
  for (; k + 4 <= pairs; k += 4) {
    const uint16_t* at = c + 2 * k;
    const __m128i cur = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const __m128i left =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(at - 2));
    const __m128i right =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 2));
    const __m128i three =
        _mm_add_epi16(_mm_add_epi16(cur, cur), _mm_add_epi16(cur, eight));
    const __m128i even = _mm_srli_epi16(_mm_add_epi16(three, left), 4);
    const __m128i odd = _mm_srli_epi16(_mm_add_epi16(three, right), 4);
    const __m128i words =
        _mm_shuffle_epi8(_mm_or_si128(even, _mm_slli_epi16(odd, 8)), apart);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(u + 2 * k), words);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(v + 2 * k),
                     _mm_srli_si128(words, 8));
  }
  return k;
}

#endif

}  // namespace

void YuvRowToBgra(const uint8_t* y,
                  const uint8_t* u,
                  const uint8_t* v,
                  uint8_t* bgra,
                  int32_t width,
                  const YuvMatrix& matrix,
                  PlaneSampler::Simd simd) {
  int32_t x = 0;
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (simd >= PlaneSampler::Simd::kAvx2 && avx2) {
    x = RowAvx2(y, u, v, bgra, width, matrix);
  }
  if (simd >= PlaneSampler::Simd::kSsse3) {
    const int32_t done =
        RowSse2(y + x, u + x, v + x, bgra + 4 * static_cast<size_t>(x),
                width - x, matrix);
    x += done;
  }
#else
  (void)simd;
#endif
  RowScalar(y, u, v, bgra, x, width, matrix);
}

void Nv12ChromaRow(const uint8_t* uv,
                   int32_t stride,
                   int32_t pairs,
                   int32_t rows,
                   int32_t y,
                   uint16_t* scratch,
                   uint8_t* u,
                   uint8_t* v,
                   PlaneSampler::Simd simd) {
  // The pixel's centre lies a quarter of a chroma row from the nearer row,
  // towards the one above on even rows and below on odd rows (the edge
  // row itself past the picture).
  const int32_t k = std::min(y / 2, rows - 1);
  const int32_t far =
      y % 2 == 1 ? std::min(k + 1, rows - 1) : std::max(k - 1, 0);
  const uint8_t* near_row = uv + static_cast<size_t>(k) * stride;
  const uint8_t* far_row = uv + static_cast<size_t>(far) * stride;
  uint16_t* c = scratch + 2;
  const int32_t values = 2 * pairs;
  int32_t i = 0;
#if defined(__x86_64__)
  if (simd >= PlaneSampler::Simd::kSsse3)
    i = BlendChromaSse2(near_row, far_row, values, c);
#endif
  for (; i < values; ++i)
    c[i] = static_cast<uint16_t>(3 * near_row[i] + far_row[i]);
  c[-2] = c[0];
  c[-1] = c[1];
  c[values] = c[values - 2];
  c[values + 1] = c[values - 1];
  int32_t x = 0;
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (simd >= PlaneSampler::Simd::kAvx2 && avx2)
    x = WidenChromaAvx2(c, pairs, u, v);
  if (simd >= PlaneSampler::Simd::kSsse3)
    x = WidenChromaSsse3(c, x, pairs, u, v);
#else
  (void)simd;
#endif
  for (; x < pairs; ++x) {
    for (int ch = 0; ch < 2; ++ch) {
      uint8_t* out = ch == 0 ? u : v;
      const uint32_t three = 3u * c[2 * x + ch];
      out[2 * x] = static_cast<uint8_t>((three + c[2 * x + ch - 2] + 8) >> 4);
      out[2 * x + 1] =
          static_cast<uint8_t>((three + c[2 * x + ch + 2] + 8) >> 4);
    }
  }
}

void BlendYuvRowToBgra(const PlaneSampler::Taps& y,
                       const PlaneSampler::Taps& u,
                       const PlaneSampler::Taps& v,
                       uint8_t* bgra,
                       int32_t width,
                       const YuvMatrix& matrix,
                       PlaneSampler::Simd simd) {
  int32_t x = 0;
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (simd >= PlaneSampler::Simd::kAvx2 && avx2)
    x = BlendRowAvx2(y, u, v, bgra, width, matrix);
  if (simd >= PlaneSampler::Simd::kSsse3)
    x = BlendRowSse2(y, u, v, bgra, x, width, matrix);
#else
  (void)simd;
#endif
  BlendRowScalar(y, u, v, bgra, x, width, matrix);
}

}  // namespace avcore
