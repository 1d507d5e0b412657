#include "render/yuv_rows.h"

#include <algorithm>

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

// Eight columns of the sampler's blend as 16-bit lanes: the products as 32
// bits from their low and high halves.
inline __m128i Blend8(const PlaneSampler::Taps& t, int32_t x) {
  const __m128i wa = _mm_set1_epi16(static_cast<int16_t>(256 - t.wy));
  const __m128i wb = _mm_set1_epi16(static_cast<int16_t>(t.wy));
  const __m128i half = _mm_set1_epi32(32768);
  const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.a + x));
  const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.b + x));
  const __m128i a_lo = _mm_mullo_epi16(va, wa);
  const __m128i a_hi = _mm_mulhi_epu16(va, wa);
  const __m128i b_lo = _mm_mullo_epi16(vb, wb);
  const __m128i b_hi = _mm_mulhi_epu16(vb, wb);
  const __m128i sum0 = _mm_srli_epi32(
      _mm_add_epi32(_mm_add_epi32(_mm_unpacklo_epi16(a_lo, a_hi),
                                  _mm_unpacklo_epi16(b_lo, b_hi)),
                    half),
      16);
  const __m128i sum1 = _mm_srli_epi32(
      _mm_add_epi32(_mm_add_epi32(_mm_unpackhi_epi16(a_lo, a_hi),
                                  _mm_unpackhi_epi16(b_lo, b_hi)),
                    half),
      16);
  return _mm_packs_epi32(sum0, sum1);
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
