// Fixed-point convolutions, their bias and activation epilogues and the
// fused dispatch of ops 12 and 13.
//
// The 3x3 walks copy each input plane once into a zero-margined scratch
// plane, so every output pixel reads its nine taps without a bounds test;
// that holds only for padding 1, dilation 1 and at least two input rows and
// columns, so every other node goes through the reference, which honours
// padding and dilation and tests every tap.
#include <string.h>

#include <algorithm>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "nexa/cg/cpu/nexa_fixed_arith.h"
#include "nexa/cg/cpu/nexa_fixed_kernels.h"
#include "nexa/nexa_base.h"
#include "nexa/nexa_simd.h"

#define NEXA_FIXED_BODY __attribute__((always_inline)) inline

namespace {

using nexa_fixed::Add16;
using nexa_fixed::BitsOk;
using nexa_fixed::Low16;
using nexa_fixed::Planes;
using nexa_fixed::PlanesOf;
using nexa_fixed::Requant32;

struct Conv {
  Planes in, out;
  const int16_t* w = nullptr;
  int shift = 0;
};

int64_t DenseWeights(const nexa_conv_param* p) {
  return int64_t{p->out_channels} * p->in_channels * p->kernel_w * p->kernel_h;
}

// The checks every convolution makes; false leaves everything untouched.
bool ConvOf(nexa_tensor* output,
            int32_t out_bits,
            const nexa_tensor* input,
            int32_t in_bits,
            const nexa_tensor* weights,
            int32_t weight_bits,
            const nexa_conv_param* p,
            int64_t weight_count,
            Conv* c) {
  if (!p || !weights || !weights->data || weights->code != nexa_fixed::kCode)
    return false;
  if (!BitsOk(out_bits) || !BitsOk(in_bits) || !BitsOk(weight_bits))
    return false;
  if (!PlanesOf(output, &c->out) || !PlanesOf(input, &c->in))
    return false;
  if (p->out_channels != c->out.c || p->in_channels != c->in.c)
    return false;
  if (p->kernel_w < 0 || p->kernel_h < 0 || p->stride_x < 1 ||
      p->stride_y < 1 || p->dilation_x < 1 || p->dilation_y < 1)
    return false;
  // A short weights tensor would be read past its end.
  if (weight_count < 0 || weights->count < weight_count)
    return false;
  c->w = nexa_fixed::Values(weights);
  c->shift = in_bits + weight_bits - out_bits;
  return true;
}

// Window sum of one output pixel over one input plane and one kernel, taps
// outside the input skipped.
int32_t WindowSum(const int16_t* plane,
                  const Planes& in,
                  const int16_t* k,
                  const nexa_conv_param* p,
                  int64_t y,
                  int64_t x) {
  uint32_t s = 0;
  for (int64_t ky = 0; ky < p->kernel_h; ++ky) {
    const int64_t iy = y * p->stride_y - p->pad_y + ky * p->dilation_y;
    if (iy < 0 || iy >= in.h)
      continue;
    for (int64_t kx = 0; kx < p->kernel_w; ++kx) {
      const int64_t ix = x * p->stride_x - p->pad_x + kx * p->dilation_x;
      if (ix < 0 || ix >= in.w)
        continue;
      s += static_cast<uint32_t>(int32_t{plane[iy * in.w + ix]} *
                                 k[ky * p->kernel_w + kx]);
    }
  }
  return static_cast<int32_t>(s);
}

int GeneralReference(const Conv& c, const nexa_conv_param* p) {
  const int64_t plane_in = c.in.w * c.in.h, plane_out = c.out.w * c.out.h;
  const int64_t taps = int64_t{p->kernel_w} * p->kernel_h;
  for (int64_t co = 0; co < c.out.c; ++co) {
    int16_t* o = c.out.data + co * plane_out;
    for (int64_t ci = 0; ci < c.in.c; ++ci) {
      const int16_t* k = c.w + (co * c.in.c + ci) * taps;
      const int16_t* src = c.in.data + ci * plane_in;
      for (int64_t y = 0; y < c.out.h; ++y)
        for (int64_t x = 0; x < c.out.w; ++x)
          o[y * c.out.w + x] =
              Add16(o[y * c.out.w + x],
                    Requant32(WindowSum(src, c.in, k, p, y, x), c.shift));
    }
  }
  return NEXA_RET_OK;
}

int DepthwiseReference(const Conv& c, const nexa_conv_param* p) {
  const int64_t plane_in = c.in.w * c.in.h, plane_out = c.out.w * c.out.h;
  const int64_t taps = int64_t{p->kernel_w} * p->kernel_h;
  for (int64_t ch = 0; ch < c.out.c; ++ch) {
    const int16_t* src = c.in.data + ch * plane_in;
    int16_t* o = c.out.data + ch * plane_out;
    for (int64_t y = 0; y < c.out.h; ++y)
      for (int64_t x = 0; x < c.out.w; ++x)
        o[y * c.out.w + x] = Low16(
            Requant32(WindowSum(src, c.in, c.w + ch * taps, p, y, x), c.shift));
  }
  return NEXA_RET_OK;
}

// ---- the hot loops, one copy per instruction-set level ----

// The half unit of a right shift by `shift`, or 0 (no shift, or a left
// one).
inline uint32_t HalfUnit(int shift) {
  return shift > 0 ? uint32_t{1} << (shift - 1) : 0;
}

// Output rows of one 3x3 window over a plane padded by one on every side
// (row length pw), from column x0: each pixel's requantised window sum is added
// to (or, for depthwise, stored in) `o`. At stride 2 each padded row holds its
// even columns, then its odd ones (FillPadded), so that both walks read
// consecutive values. The right shift, the case of every network, has loops
// of its own that the vectoriser takes.
NEXA_FIXED_BODY void Padded3x3Body(int16_t* __restrict o,
                                   const int16_t* __restrict pad,
                                   int64_t pw,
                                   const int16_t* __restrict k,
                                   int64_t w_out,
                                   int64_t h_out,
                                   int64_t stride,
                                   int shift,
                                   bool store,
                                   int64_t x0) {
  const int32_t k0 = k[0], k1 = k[1], k2 = k[2], k3 = k[3], k4 = k[4],
                k5 = k[5], k6 = k[6], k7 = k[7], k8 = k[8];
  const uint32_t half = HalfUnit(shift);
  const int right = shift > 0 ? shift : 0;
  const int64_t odd = (pw + 1) / 2;  // where a split row's odd columns start
  for (int64_t y = 0; y < h_out; ++y) {
    const int16_t* r0 = pad + y * stride * pw;
    const int16_t* r1 = r0 + pw;
    const int16_t* r2 = r1 + pw;
    int16_t* row = o + y * w_out;
    // Taps at columns a, b, c of the three rows.
    auto sum = [&](int64_t a, int64_t b, int64_t c) {
      return static_cast<uint32_t>(r0[a] * k0) +
             static_cast<uint32_t>(r0[b] * k1) +
             static_cast<uint32_t>(r0[c] * k2) +
             static_cast<uint32_t>(r1[a] * k3) +
             static_cast<uint32_t>(r1[b] * k4) +
             static_cast<uint32_t>(r1[c] * k5) +
             static_cast<uint32_t>(r2[a] * k6) +
             static_cast<uint32_t>(r2[b] * k7) +
             static_cast<uint32_t>(r2[c] * k8);
    };
    auto put = [&](int64_t x, int32_t t) {
      row[x] = store ? Low16(t) : Add16(row[x], t);
    };
    if (shift >= 0 && stride == 1) {
      for (int64_t x = x0; x < w_out; ++x)
        put(x, static_cast<int32_t>(sum(x, x + 1, x + 2) + half) >> right);
    } else if (shift >= 0) {
      for (int64_t x = x0; x < w_out; ++x)
        put(x, static_cast<int32_t>(sum(x, odd + x, x + 1) + half) >> right);
    } else {
      for (int64_t x = x0; x < w_out; ++x) {
        const uint32_t v =
            stride == 1 ? sum(x, x + 1, x + 2) : sum(x, odd + x, x + 1);
        put(x, Requant32(static_cast<int32_t>(v), shift));
      }
    }
  }
}

// out[o][j] += requantised w[o][k] * in[k][j] over every input plane, for
// pixels j0 and up.
NEXA_FIXED_BODY void PointwiseBody(int16_t* __restrict out,
                                   const int16_t* __restrict in,
                                   const int16_t* __restrict w,
                                   int64_t planes_out,
                                   int64_t planes_in,
                                   int64_t n,
                                   int shift,
                                   int64_t j0) {
  const uint32_t half = HalfUnit(shift);
  // Each product is rounded on its own; the 16-bit sum wraps, so four
  // planes can be added in one pass over the output.
  auto term = [half, shift](int32_t x, int32_t w) {
    return static_cast<uint32_t>(
        static_cast<int32_t>(static_cast<uint32_t>(x * w) + half) >> shift);
  };
  for (int64_t o = 0; o < planes_out; ++o) {
    int16_t* y = out + o * n;
    int64_t k = 0;
    for (; shift >= 0 && k + 4 <= planes_in; k += 4) {
      const int16_t* w4 = w + o * planes_in + k;
      const int32_t a = w4[0], b = w4[1], c = w4[2], d = w4[3];
      const int16_t* x0 = in + k * n;
      const int16_t* x1 = x0 + n;
      const int16_t* x2 = x1 + n;
      const int16_t* x3 = x2 + n;
      for (int64_t j = j0; j < n; ++j)
        y[j] = static_cast<int16_t>(static_cast<uint16_t>(
            static_cast<uint32_t>(y[j]) + term(x0[j], a) + term(x1[j], b) +
            term(x2[j], c) + term(x3[j], d)));
    }
    for (; k < planes_in; ++k) {
      const int32_t wv = w[o * planes_in + k];
      const int16_t* x = in + k * n;
      if (shift >= 0) {
        for (int64_t j = j0; j < n; ++j)
          y[j] = static_cast<int16_t>(static_cast<uint16_t>(
              static_cast<uint32_t>(y[j]) + term(x[j], wv)));
      } else {
        for (int64_t j = j0; j < n; ++j)
          y[j] = Add16(y[j], Requant32(x[j] * wv, shift));
      }
    }
  }
}

#if defined(__x86_64__)
// ---- 3x3 windows sixteen pixels at a time (the AVX2 and AVX-512 copies) ----
//
// The nine taps go in pairs through pmaddwd, which multiplies 16-bit pairs
// and adds each pair's two products in 32 bits. Its one overflow (two
// products of -32768 * -32768) gives 2^31 modulo 2^32, so every window sum
// equals the reference's wrapped 32-bit sum whatever the values. The tap
// order changes, which addition modulo 2^32 does not see.

// The nine input vectors of pixels x .. x + 15 of one output row: columns
// a, b, c of the three padded rows (b and c are 1 and 2 at stride 1, odd
// and 1 at stride 2, where each row holds its even columns, then its odd).
struct Taps3x3 {
  __m256i lo[5], hi[5];  // the pairs (r0a r0b) (r0c r1a) (r1b r1c) (r2a r2b)
                         // (r2c 0), lanes x..x+3, x+8..x+11 and the rest
};

NEXA_TARGET_AVX2 __attribute__((always_inline)) inline __m256i Load16(
    const int16_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

NEXA_TARGET_AVX2 __attribute__((always_inline)) inline void LoadTaps3x3(
    Taps3x3* t,
    const int16_t* r0,
    const int16_t* r1,
    const int16_t* r2,
    int64_t b,
    int64_t c) {
  const __m256i v[10] = {
      Load16(r0),     Load16(r0 + b),        Load16(r0 + c), Load16(r1),
      Load16(r1 + b), Load16(r1 + c),        Load16(r2),     Load16(r2 + b),
      Load16(r2 + c), _mm256_setzero_si256()};
  for (int p = 0; p < 5; ++p) {
    t->lo[p] = _mm256_unpacklo_epi16(v[2 * p], v[2 * p + 1]);
    t->hi[p] = _mm256_unpackhi_epi16(v[2 * p], v[2 * p + 1]);
  }
}

// The weights of one window as the five pmaddwd pairs of LoadTaps3x3.
void PairKernel3x3(const int16_t* k, int32_t* pairs) {
  for (int p = 0; p < 5; ++p) {
    const uint32_t first = static_cast<uint16_t>(k[2 * p]);
    const uint32_t second =
        p < 4 ? static_cast<uint16_t>(k[2 * p + 1]) : uint32_t{0};
    pairs[p] = static_cast<int32_t>(first | (second << 16));
  }
}

// Sixteen requantised window sums, as 16-bit values in pixel order.
NEXA_TARGET_AVX2 __attribute__((always_inline)) inline __m256i Window3x3(
    const Taps3x3& t,
    const int32_t* pairs,
    __m256i half,
    __m128i right,
    __m128i left) {
  __m256i lo = _mm256_setzero_si256(), hi = _mm256_setzero_si256();
  for (int p = 0; p < 5; ++p) {
    const __m256i k = _mm256_set1_epi32(pairs[p]);
    lo = _mm256_add_epi32(lo, _mm256_madd_epi16(t.lo[p], k));
    hi = _mm256_add_epi32(hi, _mm256_madd_epi16(t.hi[p], k));
  }
  // (s + half) >> right for a right shift, s << left for a left one (the
  // other count is 0 and half is 0 then).
  lo = _mm256_sll_epi32(_mm256_sra_epi32(_mm256_add_epi32(lo, half), right),
                        left);
  hi = _mm256_sll_epi32(_mm256_sra_epi32(_mm256_add_epi32(hi, half), right),
                        left);
  // The low 16 bits of each (sign-extended so the pack never saturates);
  // unpack and pack both work within 128-bit lanes, so pixel order returns.
  lo = _mm256_srai_epi32(_mm256_slli_epi32(lo, 16), 16);
  hi = _mm256_srai_epi32(_mm256_slli_epi32(hi, 16), 16);
  return _mm256_packs_epi32(lo, hi);
}

// The same for eight pixels in 128-bit vectors (a row's last columns).
struct Taps3x3x8 {
  __m128i lo[5], hi[5];
};

NEXA_TARGET_AVX2 __attribute__((always_inline)) inline __m128i Load8(
    const int16_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

NEXA_TARGET_AVX2 __attribute__((always_inline)) inline void LoadTaps3x3x8(
    Taps3x3x8* t,
    const int16_t* r0,
    const int16_t* r1,
    const int16_t* r2,
    int64_t b,
    int64_t c) {
  const __m128i v[10] = {Load8(r0),          Load8(r0 + b), Load8(r0 + c),
                         Load8(r1),          Load8(r1 + b), Load8(r1 + c),
                         Load8(r2),          Load8(r2 + b), Load8(r2 + c),
                         _mm_setzero_si128()};
  for (int p = 0; p < 5; ++p) {
    t->lo[p] = _mm_unpacklo_epi16(v[2 * p], v[2 * p + 1]);
    t->hi[p] = _mm_unpackhi_epi16(v[2 * p], v[2 * p + 1]);
  }
}

NEXA_TARGET_AVX2 __attribute__((always_inline)) inline __m128i Window3x3x8(
    const Taps3x3x8& t,
    const int32_t* pairs,
    __m128i half,
    __m128i right,
    __m128i left) {
  __m128i lo = _mm_setzero_si128(), hi = _mm_setzero_si128();
  for (int p = 0; p < 5; ++p) {
    const __m128i k = _mm_set1_epi32(pairs[p]);
    lo = _mm_add_epi32(lo, _mm_madd_epi16(t.lo[p], k));
    hi = _mm_add_epi32(hi, _mm_madd_epi16(t.hi[p], k));
  }
  lo = _mm_sll_epi32(_mm_sra_epi32(_mm_add_epi32(lo, half), right), left);
  hi = _mm_sll_epi32(_mm_sra_epi32(_mm_add_epi32(hi, half), right), left);
  lo = _mm_srai_epi32(_mm_slli_epi32(lo, 16), 16);
  hi = _mm_srai_epi32(_mm_slli_epi32(hi, 16), 16);
  return _mm_packs_epi32(lo, hi);
}

struct Shift3x3 {
  __m256i half;
  __m128i half8, right, left;
};

NEXA_TARGET_AVX2 __attribute__((always_inline)) inline Shift3x3 ShiftOf(
    int shift) {
  Shift3x3 s;
  s.half = _mm256_set1_epi32(
      static_cast<int32_t>(shift > 0 ? uint32_t{1} << (shift - 1) : 0));
  s.half8 = _mm256_castsi256_si128(s.half);
  s.right = _mm_cvtsi32_si128(shift > 0 ? shift : 0);
  s.left = _mm_cvtsi32_si128(shift < 0 ? -shift : 0);
  return s;
}

// One window's requantised 32-bit sums (lanes as in Taps3x3), not yet
// narrowed: a right shift (the networks' case) or a left one.
template <bool kLeft>
NEXA_TARGET_AVX2 __attribute__((always_inline)) inline void WideWindow3x3(
    const Taps3x3& t,
    const int32_t* pairs,
    __m256i half,
    __m128i count,
    __m256i* lo_sum,
    __m256i* hi_sum) {
  __m256i lo = half, hi = half;
  for (int p = 0; p < 5; ++p) {
    const __m256i k = _mm256_set1_epi32(pairs[p]);
    lo = _mm256_add_epi32(lo, _mm256_madd_epi16(t.lo[p], k));
    hi = _mm256_add_epi32(hi, _mm256_madd_epi16(t.hi[p], k));
  }
  if (kLeft) {
    lo = _mm256_sll_epi32(lo, count);
    hi = _mm256_sll_epi32(hi, count);
  } else {
    lo = _mm256_sra_epi32(lo, count);
    hi = _mm256_sra_epi32(hi, count);
  }
  *lo_sum = _mm256_add_epi32(*lo_sum, lo);
  *hi_sum = _mm256_add_epi32(*hi_sum, hi);
}

// Whole 16-pixel blocks of a dense node, up to eight input planes at a
// time: their window pairs are built once and serve every output channel,
// whose requantised sums add up in 32-bit lanes (the low 16 bits are the
// 16-bit sum) and reach the output once per group of planes.
template <bool kLeft>
NEXA_TARGET_AVX2 __attribute__((always_inline)) inline void DenseBlocks3x3(
    int16_t* out,
    const int16_t* pads,
    int64_t plane,
    int64_t pw,
    const int32_t* pairs,
    int64_t cin,
    int64_t cout,
    int64_t w_out,
    int64_t h_out,
    int64_t stride,
    int64_t blocks,
    __m256i half,
    __m128i count) {
  constexpr int64_t kGroup = 8;
  const int64_t b = stride == 1 ? 1 : (pw + 1) / 2, c = stride == 1 ? 2 : 1;
  const int64_t plane_out = w_out * h_out;
  Taps3x3 taps[kGroup];
  for (int64_t y = 0; y < h_out; ++y)
    for (int64_t x = 0; x < blocks; x += 16)
      for (int64_t first = 0; first < cin; first += kGroup) {
        const int64_t n = std::min(kGroup, cin - first);
        for (int64_t i = 0; i < n; ++i) {
          const int16_t* r0 = pads + (first + i) * plane + y * stride * pw + x;
          LoadTaps3x3(&taps[i], r0, r0 + pw, r0 + 2 * pw, b, c);
        }
        for (int64_t co = 0; co < cout; ++co) {
          __m256i lo = _mm256_setzero_si256(), hi = _mm256_setzero_si256();
          for (int64_t i = 0; i < n; ++i)
            WideWindow3x3<kLeft>(taps[i], pairs + (co * cin + first + i) * 5,
                                 half, count, &lo, &hi);
          lo = _mm256_srai_epi32(_mm256_slli_epi32(lo, 16), 16);
          hi = _mm256_srai_epi32(_mm256_slli_epi32(hi, 16), 16);
          auto* o =
              reinterpret_cast<__m256i*>(out + co * plane_out + y * w_out + x);
          _mm256_storeu_si256(o, _mm256_add_epi16(_mm256_loadu_si256(o),
                                                  _mm256_packs_epi32(lo, hi)));
        }
      }
}

// Output rows of a dense 3x3 node over every input plane (padded planes
// `pads`, `plane` values apart) for every output channel. Returns the
// pixels of each row done (blocks of 16, then one of 8 where at least 8
// are left); the caller finishes the rest.
NEXA_TARGET_AVX2 __attribute__((always_inline)) inline int64_t DenseRows3x3Vec(
    int16_t* out,
    const int16_t* pads,
    int64_t plane,
    int64_t pw,
    const int32_t* pairs,
    int64_t cin,
    int64_t cout,
    int64_t w_out,
    int64_t h_out,
    int64_t stride,
    int shift) {
  const int64_t blocks = w_out / 16 * 16;
  const int64_t done = blocks + (w_out - blocks >= 8 ? 8 : 0);
  if (done == 0)
    return 0;
  const Shift3x3 sh = ShiftOf(shift);
  if (shift >= 0)
    DenseBlocks3x3<false>(out, pads, plane, pw, pairs, cin, cout, w_out, h_out,
                          stride, blocks, sh.half, sh.right);
  else
    DenseBlocks3x3<true>(out, pads, plane, pw, pairs, cin, cout, w_out, h_out,
                         stride, blocks, sh.half, sh.left);
  if (done == blocks)
    return done;
  const int64_t b = stride == 1 ? 1 : (pw + 1) / 2, c = stride == 1 ? 2 : 1;
  const int64_t plane_out = w_out * h_out;
  for (int64_t y = 0; y < h_out; ++y)
    for (int64_t ci = 0; ci < cin; ++ci) {
      const int16_t* r0 = pads + ci * plane + y * stride * pw + blocks;
      Taps3x3x8 t;
      LoadTaps3x3x8(&t, r0, r0 + pw, r0 + 2 * pw, b, c);
      for (int64_t co = 0; co < cout; ++co) {
        auto* o = reinterpret_cast<__m128i*>(out + co * plane_out + y * w_out +
                                             blocks);
        const __m128i v = Window3x3x8(t, pairs + (co * cin + ci) * 5, sh.half8,
                                      sh.right, sh.left);
        _mm_storeu_si128(o, _mm_add_epi16(_mm_loadu_si128(o), v));
      }
    }
  return done;
}

// The depthwise form: one plane, its own window, stored.
NEXA_TARGET_AVX2 __attribute__((always_inline)) inline int64_t
DepthwiseRows3x3Vec(int16_t* out,
                    const int16_t* pad,
                    int64_t pw,
                    const int32_t* pairs,
                    int64_t w_out,
                    int64_t h_out,
                    int64_t stride,
                    int shift) {
  const int64_t blocks = w_out / 16 * 16;
  const int64_t done = blocks + (w_out - blocks >= 8 ? 8 : 0);
  if (done == 0)
    return 0;
  const int64_t b = stride == 1 ? 1 : (pw + 1) / 2, c = stride == 1 ? 2 : 1;
  const Shift3x3 sh = ShiftOf(shift);
  for (int64_t y = 0; y < h_out; ++y) {
    const int16_t* r0 = pad + y * stride * pw;
    for (int64_t x = 0; x < blocks; x += 16) {
      Taps3x3 t;
      LoadTaps3x3(&t, r0 + x, r0 + pw + x, r0 + 2 * pw + x, b, c);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + y * w_out + x),
                          Window3x3(t, pairs, sh.half, sh.right, sh.left));
    }
    if (done > blocks) {
      Taps3x3x8 t;
      LoadTaps3x3x8(&t, r0 + blocks, r0 + pw + blocks, r0 + 2 * pw + blocks, b,
                    c);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + y * w_out + blocks),
                       Window3x3x8(t, pairs, sh.half8, sh.right, sh.left));
    }
  }
  return done;
}

// The requantised term: shifted right (the networks' case) or left.
template <bool kLeft>
NEXA_TARGET_AVX2 __attribute__((always_inline)) inline __m256i
Term16(__m256i pairs, const __m256i* kv, __m128i count) {
  const __m256i v = _mm256_madd_epi16(pairs, _mm256_load_si256(kv));
  return kLeft ? _mm256_sll_epi32(v, count) : _mm256_sra_epi32(v, count);
}

template <bool kLeft>
NEXA_TARGET_AVX2 __attribute__((always_inline)) inline void PointwiseGroups(
    int16_t* out,
    const int16_t* in,
    const int16_t* w,
    int64_t planes_out,
    int64_t planes_in,
    int64_t n,
    int64_t done,
    __m256i cv,
    uint32_t high,
    __m128i count,
    __m256i* kvs) {
  for (int64_t o = 0; o < planes_out; o += 4) {
    const int64_t group = std::min<int64_t>(4, planes_out - o);
    // The weight pairs of the group, broadcast once (unused ones zero).
    for (int64_t k = 0; k < planes_in; ++k)
      for (int g = 0; g < 4; ++g)
        kvs[k * 4 + g] = _mm256_set1_epi32(
            g < group
                ? static_cast<int32_t>(
                      static_cast<uint16_t>(w[(o + g) * planes_in + k]) | high)
                : 0);
    for (int64_t j = 0; j < done; j += 16) {
      __m256i lo[4], hi[4];
      for (int g = 0; g < 4; ++g)
        lo[g] = hi[g] = _mm256_setzero_si256();
      for (int64_t k = 0; k < planes_in; ++k) {
        const __m256i x = Load16(in + k * n + j);
        const __m256i xl = _mm256_unpacklo_epi16(x, cv);
        const __m256i xh = _mm256_unpackhi_epi16(x, cv);
        for (int g = 0; g < 4; ++g) {
          lo[g] = _mm256_add_epi32(lo[g],
                                   Term16<kLeft>(xl, kvs + k * 4 + g, count));
          hi[g] = _mm256_add_epi32(hi[g],
                                   Term16<kLeft>(xh, kvs + k * 4 + g, count));
        }
      }
      for (int g = 0; g < group; ++g) {
        const __m256i l = _mm256_srai_epi32(_mm256_slli_epi32(lo[g], 16), 16);
        const __m256i h = _mm256_srai_epi32(_mm256_slli_epi32(hi[g], 16), 16);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + (o + g) * n + j),
                            _mm256_packs_epi32(l, h));
      }
    }
  }
}

// 1x1 products sixteen pixels at a time for four output channels. Each
// product is rounded on its own: pmaddwd on the pairs (x, c) and (w, d)
// with c * d the half unit gives x * w + half in one step (no overflow:
// at most 2^30 + 2^28), then the arithmetic shift. The requantised terms
// add up in 32-bit lanes, whose low 16 bits are the 16-bit sum. Returns
// the pixels done (a multiple of 16), or 0 for a shift of 30, whose half
// unit has no such split, or when scratch memory is refused (the scalar
// walk then does it all).
NEXA_TARGET_AVX2 __attribute__((always_inline)) inline int64_t PointwiseVec(
    int16_t* out,
    const int16_t* in,
    const int16_t* w,
    int64_t planes_out,
    int64_t planes_in,
    int64_t n,
    int shift) {
  const int64_t done = n / 16 * 16;
  if (done == 0 || shift >= 30 || planes_in < 1)
    return 0;
  auto* kvs = static_cast<__m256i*>(
      nexa_malloc(planes_in * 4 * int64_t{sizeof(__m256i)}));
  if (!kvs)
    return 0;
  // half = c * d: c 1 and d the half unit up to 2^14, then c grows.
  const int32_t c = shift >= 16 ? 1 << (shift - 15) : 1;
  const int32_t d = shift <= 0 ? 0 : shift >= 16 ? 1 << 14 : 1 << (shift - 1);
  const __m256i cv = _mm256_set1_epi16(static_cast<int16_t>(c));
  const uint32_t high = static_cast<uint32_t>(d) << 16;
  if (shift >= 0)
    PointwiseGroups<false>(out, in, w, planes_out, planes_in, n, done, cv, high,
                           _mm_cvtsi32_si128(shift), kvs);
  else
    PointwiseGroups<true>(out, in, w, planes_out, planes_in, n, done, cv, high,
                          _mm_cvtsi32_si128(-shift), kvs);
  nexa_free(kvs);
  return done;
}
#endif  // __x86_64__

#define NEXA_FIXED_COPIES(suffix, target)                                 \
  target void Padded3x3##suffix(                                          \
      int16_t* __restrict o, const int16_t* __restrict pad, int64_t pw,   \
      const int16_t* __restrict k, int64_t w_out, int64_t h_out,          \
      int64_t stride, int shift, bool store, int64_t x0) {                \
    Padded3x3Body(o, pad, pw, k, w_out, h_out, stride, shift, store, x0); \
  }                                                                       \
  target void Pointwise##suffix(                                          \
      int16_t* __restrict out, const int16_t* __restrict in,              \
      const int16_t* __restrict w, int64_t po, int64_t pi, int64_t n,     \
      int shift, int64_t j0) {                                            \
    PointwiseBody(out, in, w, po, pi, n, shift, j0);                      \
  }

NEXA_FIXED_COPIES(Base, )
NEXA_FIXED_COPIES(Avx2, NEXA_TARGET_AVX2)
NEXA_FIXED_COPIES(Avx512, NEXA_TARGET_AVX512)

using Pointwise16Fn = int64_t (*)(int16_t*,
                                  const int16_t*,
                                  const int16_t*,
                                  int64_t,
                                  int64_t,
                                  int64_t,
                                  int);
using Dense3x3Fn = int64_t (*)(int16_t*,
                               const int16_t*,
                               int64_t,
                               int64_t,
                               const int32_t*,
                               int64_t,
                               int64_t,
                               int64_t,
                               int64_t,
                               int64_t,
                               int);
using Depthwise3x3Fn = int64_t (*)(int16_t*,
                                   const int16_t*,
                                   int64_t,
                                   const int32_t*,
                                   int64_t,
                                   int64_t,
                                   int64_t,
                                   int);

#if defined(__x86_64__)
#define NEXA_FIXED_VECTOR_COPIES(suffix, target)                               \
  target int64_t Dense3x3##suffix(                                             \
      int16_t* out, const int16_t* pads, int64_t plane, int64_t pw,            \
      const int32_t* pairs, int64_t cin, int64_t cout, int64_t w_out,          \
      int64_t h_out, int64_t stride, int shift) {                              \
    return DenseRows3x3Vec(out, pads, plane, pw, pairs, cin, cout, w_out,      \
                           h_out, stride, shift);                              \
  }                                                                            \
  target int64_t Pointwise16##suffix(int16_t* out, const int16_t* in,          \
                                     const int16_t* w, int64_t po, int64_t pi, \
                                     int64_t n, int shift) {                   \
    return PointwiseVec(out, in, w, po, pi, n, shift);                         \
  }                                                                            \
  target int64_t Depthwise3x3##suffix(                                         \
      int16_t* out, const int16_t* pad, int64_t pw, const int32_t* pairs,      \
      int64_t w_out, int64_t h_out, int64_t stride, int shift) {               \
    return DepthwiseRows3x3Vec(out, pad, pw, pairs, w_out, h_out, stride,      \
                               shift);                                         \
  }

NEXA_FIXED_VECTOR_COPIES(Avx2, NEXA_TARGET_AVX2)
NEXA_FIXED_VECTOR_COPIES(Avx512, NEXA_TARGET_AVX512)
#define NEXA_FIXED_VECTOR(name) name
#else
#define NEXA_FIXED_VECTOR(name) nullptr
#endif

struct FixedCopy {
  void (*padded3x3)(int16_t*,
                    const int16_t*,
                    int64_t,
                    const int16_t*,
                    int64_t,
                    int64_t,
                    int64_t,
                    int,
                    bool,
                    int64_t);
  void (*pointwise)(int16_t*,
                    const int16_t*,
                    const int16_t*,
                    int64_t,
                    int64_t,
                    int64_t,
                    int,
                    int64_t);
  // Whole 16-pixel blocks of pointwise planes, and of 3x3 rows (null: the
  // scalar walk does all).
  Pointwise16Fn pointwise16;
  Dense3x3Fn dense3x3;
  Depthwise3x3Fn depthwise3x3;
};

constexpr FixedCopy kFixedCopies[3] = {
    {Padded3x3Base, PointwiseBase, nullptr, nullptr, nullptr},
    {Padded3x3Avx2, PointwiseAvx2, NEXA_FIXED_VECTOR(Pointwise16Avx2),
     NEXA_FIXED_VECTOR(Dense3x3Avx2), NEXA_FIXED_VECTOR(Depthwise3x3Avx2)},
    {Padded3x3Avx512, PointwiseAvx512, NEXA_FIXED_VECTOR(Pointwise16Avx512),
     NEXA_FIXED_VECTOR(Dense3x3Avx512), NEXA_FIXED_VECTOR(Depthwise3x3Avx512)},
};

const FixedCopy& CopyNow() {
  return kFixedCopies[nexa_simd_level()];
}

// A 3x3 node the padded walk computes exactly: stride 1 or 2 on both axes,
// padding 1, no dilation, an input of at least 2x2 and the output extents
// that geometry gives.
bool Fast3x3(const Conv& c, const nexa_conv_param* p) {
  if (p->kernel_w != 3 || p->kernel_h != 3 || p->pad_x != 1 || p->pad_y != 1 ||
      p->dilation_x != 1 || p->dilation_y != 1)
    return false;
  if (p->stride_x != p->stride_y || (p->stride_x != 1 && p->stride_x != 2))
    return false;
  if (c.in.w < 2 || c.in.h < 2)
    return false;
  const int64_t s = p->stride_x;
  return c.out.w == (c.in.w - 1) / s + 1 && c.out.h == (c.in.h - 1) / s + 1;
}

// Copies plane `src` into the middle of `pad` (margins stay zero); for
// stride 2 each row split into its even and then its odd padded columns.
void FillPadded(int16_t* pad,
                const int16_t* src,
                const Planes& in,
                int64_t stride) {
  const int64_t pw = in.w + 2;
  if (stride == 1) {
    for (int64_t y = 0; y < in.h; ++y)
      memcpy(pad + (y + 1) * pw + 1, src + y * in.w, sizeof(int16_t) * in.w);
    return;
  }
  // Input column x is padded column x + 1: odd x go to the even half
  // (index (x + 1) / 2), even x to the odd half (index odd + x / 2).
  const int64_t odd = (pw + 1) / 2;
  for (int64_t y = 0; y < in.h; ++y) {
    int16_t* row = pad + (y + 1) * pw;
    const int16_t* s = src + y * in.w;
    for (int64_t i = 0; 2 * i + 1 < in.w; ++i)
      row[i + 1] = s[2 * i + 1];
    for (int64_t i = 0; 2 * i < in.w; ++i)
      row[odd + i] = s[2 * i];
  }
}

int16_t* NewPadded(const Planes& in) {
  return static_cast<int16_t*>(
      nexa_calloc_array((in.w + 2) * (in.h + 2), sizeof(int16_t)));
}

// The vector walk: every input plane padded at once, so that each window's
// input pairs serve every output channel; the columns past the last whole
// block of 16 go through the scalar walk.
int GeneralVector3x3(const Conv& c,
                     const nexa_conv_param* p,
                     const FixedCopy& copy) {
  const int64_t pw = c.in.w + 2, plane = pw * (c.in.h + 2);
  auto* pads =
      static_cast<int16_t*>(nexa_calloc_array(plane * c.in.c, sizeof(int16_t)));
  auto* pairs = static_cast<int32_t*>(
      nexa_malloc(c.out.c * c.in.c * 5 * int64_t{sizeof(int32_t)}));
  if (!pads || !pairs) {
    nexa_free(pads);
    nexa_free(pairs);
    return NEXA_RET_ERR_MEM;
  }
  const int64_t plane_in = c.in.w * c.in.h, plane_out = c.out.w * c.out.h;
  for (int64_t ci = 0; ci < c.in.c; ++ci)
    FillPadded(pads + ci * plane, c.in.data + ci * plane_in, c.in, p->stride_x);
  for (int64_t k = 0; k < c.out.c * c.in.c; ++k)
    PairKernel3x3(c.w + k * 9, pairs + k * 5);
  const int64_t done =
      copy.dense3x3(c.out.data, pads, plane, pw, pairs, c.in.c, c.out.c,
                    c.out.w, c.out.h, p->stride_x, c.shift);
  if (done < c.out.w)
    for (int64_t ci = 0; ci < c.in.c; ++ci)
      for (int64_t co = 0; co < c.out.c; ++co)
        copy.padded3x3(c.out.data + co * plane_out, pads + ci * plane, pw,
                       c.w + (co * c.in.c + ci) * 9, c.out.w, c.out.h,
                       p->stride_x, c.shift, false, done);
  nexa_free(pads);
  nexa_free(pairs);
  return NEXA_RET_OK;
}

int GeneralFast3x3(const Conv& c, const nexa_conv_param* p) {
  const FixedCopy& copy = CopyNow();
  if (copy.dense3x3 && c.out.w >= 8)
    return GeneralVector3x3(c, p, copy);
  int16_t* pad = NewPadded(c.in);
  if (!pad)
    return NEXA_RET_ERR_MEM;
  const int64_t plane_in = c.in.w * c.in.h, plane_out = c.out.w * c.out.h;
  for (int64_t ci = 0; ci < c.in.c; ++ci) {
    FillPadded(pad, c.in.data + ci * plane_in, c.in, p->stride_x);
    for (int64_t co = 0; co < c.out.c; ++co)
      copy.padded3x3(c.out.data + co * plane_out, pad, c.in.w + 2,
                     c.w + (co * c.in.c + ci) * 9, c.out.w, c.out.h,
                     p->stride_x, c.shift, false, 0);
  }
  nexa_free(pad);
  return NEXA_RET_OK;
}

// The 6x6 head: a whole 6x6 plane per window, one output pixel.
int General6x6(const Conv& c) {
  for (int64_t co = 0; co < c.out.c; ++co)
    for (int64_t ci = 0; ci < c.in.c; ++ci) {
      const int16_t* x = c.in.data + ci * 36;
      const int16_t* k = c.w + (co * c.in.c + ci) * 36;
      uint32_t s = 0;
      for (int i = 0; i < 36; ++i)
        s += static_cast<uint32_t>(int32_t{x[i]} * k[i]);
      c.out.data[co] =
          Add16(c.out.data[co], Requant32(static_cast<int32_t>(s), c.shift));
    }
  return NEXA_RET_OK;
}

void ZeroOutput(const Conv& c) {
  memset(c.out.data, 0, sizeof(int16_t) * c.out.w * c.out.h * c.out.c);
}

bool Pointwise1x1(const Conv& c, const nexa_conv_param* p) {
  return p->kernel_w == 1 && p->kernel_h == 1 && p->stride_x == 1 &&
         p->stride_y == 1 && p->pad_x == 0 && p->pad_y == 0 &&
         c.out.w == c.in.w && c.out.h == c.in.h;
}

// ---- epilogues ----

enum class Act { kNone, kRelu, kHswish, kRelu6 };

struct Epilogue {
  Planes out;
  const int16_t* bias = nullptr;
  int bits = 0;
  int weight_bits = 0;
};

// 1 for a rejected call; 0 with `run` false when there is nothing to do.
int EpilogueOf(nexa_tensor* output,
               int32_t out_bits,
               const nexa_tensor* input,
               int32_t in_bits,
               const nexa_tensor* weights,
               int32_t weight_bits,
               const nexa_conv_param* p,
               Epilogue* e,
               bool* run) {
  *run = false;
  Planes in;
  if (!p || !weights || !weights->data || weights->code != nexa_fixed::kCode)
    return NEXA_RET_ERR_PARA;
  if (!PlanesOf(output, &e->out) || !PlanesOf(input, &in))
    return NEXA_RET_ERR_PARA;
  // Only the in-place form exists: separate tensors would need their own
  // pass and are never requested.
  if (output != input || out_bits != in_bits)
    return NEXA_RET_ERR_PARA;
  if (!BitsOk(out_bits) || !BitsOk(weight_bits))
    return NEXA_RET_ERR_PARA;
  if (e->out.c != p->out_channels)
    return NEXA_RET_ERR_PARA;
  if (e->out.c < 1 || e->out.w * e->out.h < 1)
    return NEXA_RET_OK;
  const int64_t offset = nexa_conv_weight_count(p);
  if (offset < 0 || weights->count < offset + e->out.c)
    return NEXA_RET_ERR_PARA;
  e->bias = nexa_fixed::Values(weights) + offset;
  e->bits = out_bits;
  e->weight_bits = weight_bits;
  *run = true;
  return NEXA_RET_OK;
}

// The biased value: the bias brought to the output's bits (left shift, or a
// rounded right shift when it carries more). At most 2^31 in magnitude.
int32_t Biased(int32_t x, int32_t bias, int bits, int weight_bits) {
  if (weight_bits < bits)
    return x + static_cast<int32_t>(static_cast<uint32_t>(bias)
                                    << (bits - weight_bits));
  const int p = weight_bits - bits;
  const int32_t h = p >= 1 ? int32_t{1} << (p - 1) : 0;
  return static_cast<int32_t>((int64_t{x} * (int64_t{1} << p)) + bias + h) >> p;
}

// Hard-swish in the output's format, x * clamp(x + 3, 0, 6) / 6 with the
// division as a multiplication by 5461 / 2^15. Products are 64-bit: c * d
// reaches 2^47 for the largest biased values.
int64_t HardSwish(int64_t d, int bits) {
  const int64_t one = int64_t{1} << bits;
  const int64_t half = one >> 1;
  int64_t c = d + 3 * one;
  c = std::clamp<int64_t>(c, 0, 6 * one);
  const int64_t prod = (c * d + half) >> bits;
  return (prod * 5461 + 16384) >> 15;
}

int RunEpilogue(nexa_tensor* output,
                int32_t out_bits,
                const nexa_tensor* input,
                int32_t in_bits,
                const nexa_tensor* weights,
                int32_t weight_bits,
                const nexa_conv_param* p,
                Act act) {
  Epilogue e;
  bool run = false;
  const int ret = EpilogueOf(output, out_bits, input, in_bits, weights,
                             weight_bits, p, &e, &run);
  if (ret != NEXA_RET_OK || !run)
    return ret;
  const int64_t n = e.out.w * e.out.h;
  // Six in the output format, kept representable where 6 * 2^F is not.
  const int32_t six = std::min<int32_t>(6 << e.bits, 32767);
  for (int64_t ch = 0; ch < e.out.c; ++ch) {
    int16_t* v = e.out.data + ch * n;
    const int32_t b = e.bias[ch];
    for (int64_t i = 0; i < n; ++i) {
      const int32_t d = Biased(v[i], b, e.bits, e.weight_bits);
      switch (act) {
        case Act::kNone:
          v[i] = Low16(d);
          break;
        case Act::kRelu:
          // A value that wrapped past 32767 stays negative once stored.
          v[i] = Low16(d > 0 ? d : 0);
          break;
        case Act::kRelu6:
          v[i] = Low16(d < 0 ? 0 : std::min(d, six));
          break;
        case Act::kHswish:
          v[i] = Low16(HardSwish(d, e.bits));
          break;
      }
    }
  }
  return NEXA_RET_OK;
}

// ReLU without a bias, over the output's element count.
int ReluInPlace(nexa_tensor* t) {
  if (!t || t->code != nexa_fixed::kCode || t->count < 1)
    return NEXA_RET_OK;
  if (!t->data)
    return NEXA_RET_ERR_PARA;
  auto* v = static_cast<int16_t*>(t->data);
  for (int64_t i = 0; i < t->count; ++i)
    v[i] = v[i] > 0 ? v[i] : 0;
  return NEXA_RET_OK;
}

int FusedKernel(nexa_tensor* output,
                int32_t out_bits,
                const nexa_tensor* input,
                int32_t in_bits,
                const nexa_tensor* weights,
                int32_t weight_bits,
                const nexa_conv_param* p,
                const int32_t* threads) {
  if (p->groups == 1) {
    if (p->kernel_w == 1 && p->kernel_h == 1)
      return nexa_conv_pointwise_fixed(output, out_bits, input, in_bits,
                                       weights, weight_bits, p, threads);
    return nexa_conv_general_fixed(output, out_bits, input, in_bits, weights,
                                   weight_bits, p, threads);
  }
  if (p->groups == p->in_channels && p->groups == p->out_channels)
    return nexa_conv_depthwise_fixed(output, out_bits, input, in_bits, weights,
                                     weight_bits, p, threads);
  // No kernel for this grouping: the output would hold stale values, so
  // neither the epilogue nor a success follows.
  return NEXA_RET_ERR_PARA;
}

}  // namespace

int nexa_conv_general_fixed_reference(nexa_tensor* output,
                                      int32_t out_bits,
                                      const nexa_tensor* input,
                                      int32_t in_bits,
                                      const nexa_tensor* weights,
                                      int32_t weight_bits,
                                      const nexa_conv_param* p) {
  Conv c;
  if (!ConvOf(output, out_bits, input, in_bits, weights, weight_bits, p,
              p ? DenseWeights(p) : -1, &c))
    return NEXA_RET_ERR_PARA;
  ZeroOutput(c);
  return GeneralReference(c, p);
}

int nexa_conv_general_fixed(nexa_tensor* output,
                            int32_t out_bits,
                            const nexa_tensor* input,
                            int32_t in_bits,
                            const nexa_tensor* weights,
                            int32_t weight_bits,
                            const nexa_conv_param* p,
                            const int32_t* /*threads*/) {
  Conv c;
  if (!ConvOf(output, out_bits, input, in_bits, weights, weight_bits, p,
              p ? DenseWeights(p) : -1, &c))
    return NEXA_RET_ERR_PARA;
  ZeroOutput(c);
  if (c.out.c < 1)
    return NEXA_RET_OK;
  if (Fast3x3(c, p))
    return GeneralFast3x3(c, p);
  if (p->kernel_w == 6 && p->kernel_h == 6 && p->stride_x == 1 &&
      p->stride_y == 1 && p->pad_x == 0 && p->pad_y == 0 && c.in.w == 6 &&
      c.in.h == 6 && c.out.w == 1 && c.out.h == 1)
    return General6x6(c);
  return GeneralReference(c, p);
}

int nexa_conv_depthwise_fixed_reference(nexa_tensor* output,
                                        int32_t out_bits,
                                        const nexa_tensor* input,
                                        int32_t in_bits,
                                        const nexa_tensor* weights,
                                        int32_t weight_bits,
                                        const nexa_conv_param* p) {
  Conv c;
  const int64_t taps = p ? int64_t{p->kernel_w} * p->kernel_h : -1;
  if (!ConvOf(output, out_bits, input, in_bits, weights, weight_bits, p,
              p ? taps * p->out_channels : -1, &c))
    return NEXA_RET_ERR_PARA;
  // Plane c is read for output c: fewer input planes would be overrun.
  if (p->in_channels != p->out_channels)
    return NEXA_RET_ERR_PARA;
  return DepthwiseReference(c, p);
}

int nexa_conv_depthwise_fixed(nexa_tensor* output,
                              int32_t out_bits,
                              const nexa_tensor* input,
                              int32_t in_bits,
                              const nexa_tensor* weights,
                              int32_t weight_bits,
                              const nexa_conv_param* p,
                              const int32_t* /*threads*/) {
  Conv c;
  const int64_t taps = p ? int64_t{p->kernel_w} * p->kernel_h : -1;
  if (!ConvOf(output, out_bits, input, in_bits, weights, weight_bits, p,
              p ? taps * p->out_channels : -1, &c))
    return NEXA_RET_ERR_PARA;
  if (p->in_channels != p->out_channels)
    return NEXA_RET_ERR_PARA;
  if (c.out.c < 1)
    return NEXA_RET_OK;
  if (!Fast3x3(c, p))
    return DepthwiseReference(c, p);
  int16_t* pad = NewPadded(c.in);
  if (!pad)
    return NEXA_RET_ERR_MEM;
  const FixedCopy& copy = CopyNow();
  const int64_t plane_in = c.in.w * c.in.h, plane_out = c.out.w * c.out.h;
  for (int64_t ch = 0; ch < c.out.c; ++ch) {
    FillPadded(pad, c.in.data + ch * plane_in, c.in, p->stride_x);
    int64_t done = 0;
    if (copy.depthwise3x3) {
      int32_t pairs[5];
      PairKernel3x3(c.w + ch * 9, pairs);
      done = copy.depthwise3x3(c.out.data + ch * plane_out, pad, c.in.w + 2,
                               pairs, c.out.w, c.out.h, p->stride_x, c.shift);
    }
    copy.padded3x3(c.out.data + ch * plane_out, pad, c.in.w + 2, c.w + ch * 9,
                   c.out.w, c.out.h, p->stride_x, c.shift, true, done);
  }
  nexa_free(pad);
  return NEXA_RET_OK;
}

int nexa_conv_pointwise_fixed(nexa_tensor* output,
                              int32_t out_bits,
                              const nexa_tensor* input,
                              int32_t in_bits,
                              const nexa_tensor* weights,
                              int32_t weight_bits,
                              const nexa_conv_param* p,
                              const int32_t* /*threads*/) {
  Conv c;
  if (!ConvOf(output, out_bits, input, in_bits, weights, weight_bits, p,
              p ? DenseWeights(p) : -1, &c))
    return NEXA_RET_ERR_PARA;
  // With stride or padding the output plane is not the input plane: the
  // flat product would read past the input.
  if (!Pointwise1x1(c, p))
    return nexa_conv_general_fixed_reference(output, out_bits, input, in_bits,
                                             weights, weight_bits, p);
  ZeroOutput(c);
  const FixedCopy& copy = CopyNow();
  const int64_t n = c.out.w * c.out.h;
  const int64_t done = copy.pointwise16
                           ? copy.pointwise16(c.out.data, c.in.data, c.w,
                                              c.out.c, c.in.c, n, c.shift)
                           : 0;
  copy.pointwise(c.out.data, c.in.data, c.w, c.out.c, c.in.c, n, c.shift, done);
  return NEXA_RET_OK;
}

int nexa_conv_bias_fixed(nexa_tensor* output,
                         int32_t out_bits,
                         const nexa_tensor* input,
                         int32_t in_bits,
                         const nexa_tensor* weights,
                         int32_t weight_bits,
                         const nexa_conv_param* p) {
  return RunEpilogue(output, out_bits, input, in_bits, weights, weight_bits, p,
                     Act::kNone);
}

int nexa_conv_bias_relu_fixed(nexa_tensor* output,
                              int32_t out_bits,
                              const nexa_tensor* input,
                              int32_t in_bits,
                              const nexa_tensor* weights,
                              int32_t weight_bits,
                              const nexa_conv_param* p) {
  return RunEpilogue(output, out_bits, input, in_bits, weights, weight_bits, p,
                     Act::kRelu);
}

int nexa_conv_bias_hswish_fixed(nexa_tensor* output,
                                int32_t out_bits,
                                const nexa_tensor* input,
                                int32_t in_bits,
                                const nexa_tensor* weights,
                                int32_t weight_bits,
                                const nexa_conv_param* p) {
  return RunEpilogue(output, out_bits, input, in_bits, weights, weight_bits, p,
                     Act::kHswish);
}

int nexa_conv_bias_relu6_fixed(nexa_tensor* output,
                               int32_t out_bits,
                               const nexa_tensor* input,
                               int32_t in_bits,
                               const nexa_tensor* weights,
                               int32_t weight_bits,
                               const nexa_conv_param* p) {
  return RunEpilogue(output, out_bits, input, in_bits, weights, weight_bits, p,
                     Act::kRelu6);
}

int nexa_conv_act_fixed(nexa_tensor* output,
                        int32_t out_bits,
                        const nexa_tensor* input,
                        int32_t in_bits,
                        const nexa_tensor* weights,
                        int32_t weight_bits,
                        const nexa_conv_act_params* params,
                        const int32_t* threads) {
  if (!output || !input || !weights || !params)
    return NEXA_RET_ERR_PARA;
  const nexa_conv_param* p = &params->conv;
  int ret = FusedKernel(output, out_bits, input, in_bits, weights, weight_bits,
                        p, threads);
  if (ret != NEXA_RET_OK)
    return ret;
  if (p->has_bias == 1) {
    switch (params->activation) {
      case NEXA_ACT_NONE:
        return nexa_conv_bias_fixed(output, out_bits, output, out_bits, weights,
                                    weight_bits, p);
      case NEXA_ACT_RELU:
        return nexa_conv_bias_relu_fixed(output, out_bits, output, out_bits,
                                         weights, weight_bits, p);
      case NEXA_ACT_HSWISH:
        return nexa_conv_bias_hswish_fixed(output, out_bits, output, out_bits,
                                           weights, weight_bits, p);
      default:
        return NEXA_RET_OK;
    }
  }
  if (params->activation != NEXA_ACT_RELU)
    return NEXA_RET_OK;
  if (!threads)
    return NEXA_RET_ERR_PARA;
  return ReluInPlace(output);
}

int nexa_conv_bn_act_fixed(nexa_tensor* output,
                           int32_t out_bits,
                           const nexa_tensor* input,
                           int32_t in_bits,
                           const nexa_tensor* weights,
                           int32_t weight_bits,
                           const nexa_conv_bn_params* params,
                           const int32_t* threads) {
  if (!output || !input || !weights || !params)
    return NEXA_RET_ERR_PARA;
  const nexa_conv_param* p = &params->conv;
  int ret = FusedKernel(output, out_bits, input, in_bits, weights, weight_bits,
                        p, threads);
  if (ret != NEXA_RET_OK)
    return ret;
  switch (params->activation) {
    case NEXA_ACT_NONE:
      return nexa_conv_bias_fixed(output, out_bits, output, out_bits, weights,
                                  weight_bits, p);
    case NEXA_ACT_RELU:
      return nexa_conv_bias_relu_fixed(output, out_bits, output, out_bits,
                                       weights, weight_bits, p);
    case NEXA_ACT_HSWISH:
      return nexa_conv_bias_hswish_fixed(output, out_bits, output, out_bits,
                                         weights, weight_bits, p);
    case NEXA_ACT_RELU6:
      return nexa_conv_bias_relu6_fixed(output, out_bits, output, out_bits,
                                        weights, weight_bits, p);
    default:
      return NEXA_RET_OK;
  }
}
