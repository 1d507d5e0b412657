#include "nexa/cg/cpu/nexa_conv_gemm.h"

#include <limits.h>
#include <string.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "nexa/nexa_base.h"
#include "nexa/nexa_simd.h"

namespace {

constexpr uint32_t kFloatCode = 6;

struct KindRow {
  int32_t k, p, s, type;
};
// Dense rows in the order they are tried; the depthwise type is type + 5.
constexpr KindRow kDense[] = {
    {1, 0, 1, 5}, {3, 1, 1, 1}, {3, 1, 2, 2}, {5, 2, 1, 3}, {5, 2, 2, 4},
};

int32_t RoundUp(int32_t v, int32_t to) {
  return (v + to - 1) / to * to;
}

const float* Data(const nexa_tensor* t) {
  return t && t->data && t->code == kFloatCode
             ? static_cast<const float*>(t->data)
             : nullptr;
}

bool IsDepthwise(int32_t type) {
  return type >= 6 && type <= 9;
}

// Type 0: the K x N patch matrix of the whole image.
void BuildPatchMatrix(float* patches,
                      const float* in,
                      int32_t channels,
                      int32_t w,
                      int32_t h,
                      int32_t k,
                      int32_t p,
                      int32_t s,
                      int32_t out_w,
                      int32_t out_h) {
  const int64_t plane = int64_t{w} * h;
  const int64_t n = int64_t{out_w} * out_h;
  float* dst = patches;
  for (int32_t c = 0; c < channels; ++c) {
    for (int32_t ky = 0; ky < k; ++ky) {
      for (int32_t kx = 0; kx < k; ++kx, dst += n) {
        for (int32_t y = 0; y < out_h; ++y) {
          float* row = dst + int64_t{y} * out_w;
          const int32_t iy = y * s + ky - p;
          if (iy < 0 || iy >= h) {
            memset(row, 0, sizeof(float) * out_w);
            continue;
          }
          const float* src = in + c * plane + int64_t{iy} * w;
          for (int32_t x = 0; x < out_w; ++x) {
            const int32_t ix = x * s + kx - p;
            row[x] = ix >= 0 && ix < w ? src[ix] : 0.0f;
          }
        }
      }
    }
  }
}

#define NEXA_CONV_GEMM_INLINE __attribute__((always_inline)) inline

// The 8-wide vectors only pass between always-inlined helpers, never across
// a call boundary, so the AVX argument-passing note does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

// The row-pointer product and its helpers, apart by name from the
// neighbouring files' vector helpers (the library compiles as one unit).
namespace gemm_fast {

typedef float V8 __attribute__((vector_size(32), aligned(4)));

NEXA_CONV_GEMM_INLINE V8 Load8(const float* p) {
  V8 v;
  memcpy(&v, p, sizeof(v));
  return v;
}
NEXA_CONV_GEMM_INLINE void Store8(float* p, V8 v) {
  memcpy(p, &v, sizeof(v));
}

// The depthwise walk computes 32 outputs per step, so every buffer it reads
// or writes past the last output carries this much zeroed slack.
constexpr int64_t kChunk = 32;
constexpr int64_t kSlack = kChunk;

// The scratch a run needs, laid out in one block the node plan owns. The
// padded input is kept as `phases` planes per channel (stride 2: the four
// even/odd row and column phases), so every tap of every output pixel is
// one flat offset from the output's index q = y * qw + x, and a product
// tile reads its patch rows straight from those planes.
struct Layout {
  int64_t qw = 0, qh = 0, phases = 0;
  int64_t phase_stride = 0;  // floats per phase plane, slack included
  int64_t qn = 0;            // flat outputs, the last row's spare columns off
  int64_t qpad = 0;          // qn rounded up to whole steps
  int64_t planes = 0;        // float offsets of the parts
  int64_t results = 0;
  int64_t floats = 0;
  int64_t rows = 0;  // byte offset of the row pointers
  int64_t row_count = 0;
  int64_t bytes = 0;
  // The flat depthwise walk (FlatDepthwise): a zero-bordered copy of one
  // plane at `planes` (`margin` floats before it), each flat index's
  // column at `results` (as int32).
  bool flat = false;
  int64_t margin = 0;
};

// Depthwise at stride 1 with half-kernel padding: the output plane is the
// input's size, so tap (dy, dx) of output q = y * w + x reads the input at
// q + dy * w + dx in its own plane.
bool IsFlatDepthwise(const nexa_gemm_conv_plan* plan) {
  return (plan->type == 6 || plan->type == 8) && plan->stride == 1 &&
         plan->pad == plan->ksize / 2;
}

// The widest level's vector: the flat walk's steps and padding.
constexpr int64_t kFlatStep = 16;

// A type-0 plan with fewer outputs than a tile has columns (the 6x6 head
// gives one) runs as matrix-vector products. Its weights are kept in
// panels of kNarrowRows rows, so each step over K reads one contiguous run
// of weights rather than eight panels a whole panel apart.
constexpr int32_t kNarrowRows = 64;

bool IsNarrow(const nexa_gemm_conv_plan* plan) {
  return plan->type == 0 && int64_t{plan->out_w} * plan->out_h < 8 &&
         plan->m >= kNarrowRows;
}

// Rows per weight panel in the run's block (type 0).
int32_t PanelRows(const nexa_gemm_conv_plan* plan) {
  return IsNarrow(plan) ? kNarrowRows : 8;
}

bool UsesPhases(int32_t type) {
  return (type >= 1 && type <= 4) || IsDepthwise(type);
}

int64_t Round64(int64_t v, int64_t to) {
  return (v + to - 1) / to * to;
}

// Sizes for `plan`; false when a size would not fit.
bool LayoutOf(const nexa_gemm_conv_plan* plan, Layout* l) {
  const int64_t type = plan->type;
  const int64_t kk = int64_t{plan->ksize} * plan->ksize;
  const int64_t m8 = Round64(plan->m, 8);
  if (IsFlatDepthwise(plan)) {
    l->flat = true;
    l->qn = int64_t{plan->in_w} * plan->in_h;
    l->qpad = Round64(l->qn, kFlatStep);
    l->margin = int64_t{plan->pad} * plan->in_w + plan->pad;
    l->planes = 0;
    l->results = Round64(2 * l->margin + l->qpad, 16);
    l->floats = l->results + l->qpad;
    l->row_count = 0;
  } else if (type == 5) {
    l->qn = int64_t{plan->in_w} * plan->in_h;
    l->row_count = plan->k;
    l->floats = 0;
  } else if (type == 0) {
    // The patch matrix, then the weights in panels.
    l->qn = int64_t{plan->out_w} * plan->out_h;
    l->planes = 0;
    l->results = Round64(int64_t{plan->k} * l->qn, 16);
    l->floats =
        l->results + Round64(Round64(plan->m, PanelRows(plan)) * plan->k, 16);
    l->row_count = plan->k;
  } else if (UsesPhases(static_cast<int32_t>(type))) {
    const int64_t s = plan->stride;
    const int64_t pw = int64_t{plan->in_w} + 2 * plan->pad;
    const int64_t ph = int64_t{plan->in_h} + 2 * plan->pad;
    l->qw = (pw + s - 1) / s;
    l->qh = (ph + s - 1) / s;
    l->phases = s * s;
    l->phase_stride = Round64(l->qw * l->qh + kSlack, 16);
    l->qn = (int64_t{plan->out_h} - 1) * l->qw + plan->out_w;
    l->qpad = Round64(l->qn, kChunk);
    const int64_t planes = int64_t{plan->in_c} * l->phases * l->phase_stride;
    // Depthwise: two channels' results at a time.
    const int64_t results =
        IsDepthwise(static_cast<int32_t>(type)) ? 2 * l->qpad : m8 * l->qpad;
    l->planes = 0;
    l->results = planes;
    l->floats = Round64(planes + results, 16);
    l->row_count = IsDepthwise(static_cast<int32_t>(type)) ? 2 * kk : plan->k;
  } else {
    return false;
  }
  l->rows = l->floats * int64_t{sizeof(float)};
  l->bytes = l->rows + l->row_count * int64_t{sizeof(float*)};
  return l->bytes < (int64_t{1} << 40);
}

// A short row copied inline: the small layers copy many rows of a few
// values, where a library call per row costs more than the copy.
NEXA_CONV_GEMM_INLINE void CopyRow(float* dst,
                                   const float* src,
                                   int64_t count) {
  int64_t i = 0;
  for (; i + 8 <= count; i += 8)
    Store8(dst + i, Load8(src + i));
  if (i + 4 <= count) {
    float v[4];
    memcpy(v, src + i, sizeof(v));
    memcpy(dst + i, v, sizeof(v));
    i += 4;
  }
  for (; i < count; ++i)
    dst[i] = src[i];
}

// dst[j] = src[2 j] for the `count` values src holds (every other one).
void EveryOther(float* dst, const float* src, int64_t count) {
  int64_t j = 0;
#if defined(__SSE2__)
  for (; 2 * j + 8 <= count; j += 4) {
    const __m128 lo = _mm_loadu_ps(src + 2 * j);
    const __m128 hi = _mm_loadu_ps(src + 2 * j + 4);
    _mm_storeu_ps(dst + j, _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0)));
  }
#endif
  for (; 2 * j < count; ++j)
    dst[j] = src[2 * j];
}

// Copies the input's channels into their (zero-bordered) phase planes.
// Only cells that hold input are written, so the zeros written when the
// block was made stay.
void FillPhases(float* planes,
                const float* in,
                int32_t channels,
                int32_t w,
                int32_t h,
                int32_t pad,
                int32_t s,
                const Layout& l) {
  const int64_t in_plane = int64_t{w} * h;
  for (int32_t c = 0; c < channels; ++c) {
    const float* src = in + c * in_plane;
    float* dst = planes + int64_t{c} * l.phases * l.phase_stride;
    if (s == 1) {
      for (int32_t y = 0; y < h; ++y)
        CopyRow(dst + (int64_t{y} + pad) * l.qw + pad, src + int64_t{y} * w, w);
      continue;
    }
    for (int32_t y = 0; y < h; ++y) {
      const int32_t py = y + pad;
      const float* row = src + int64_t{y} * w;
      float* even =
          dst + int64_t{py % 2 * 2} * l.phase_stride + int64_t{py / 2} * l.qw;
      float* odd = even + l.phase_stride;
      // Padded column px = x + pad goes to phase px % 2 at px / 2.
      const int32_t xe = pad % 2, xo = 1 - pad % 2;
      EveryOther(even + (xe + pad) / 2, row + xe, w - xe);
      EveryOther(odd + (xo + pad) / 2, row + xo, w - xo);
    }
  }
}

// Tap (ky, kx) of channel 0 reads at this offset from the planes, plus q;
// channel c's taps lie c * phases * phase_stride further.
int64_t TapOffset(const Layout& l, int32_t s, int32_t ky, int32_t kx) {
  const int64_t phase = (ky % s) * s + kx % s;
  return phase * l.phase_stride + (ky / s) * l.qw + kx / s;
}

typedef float V4 __attribute__((vector_size(16), aligned(4)));
typedef float V16 __attribute__((vector_size(64), aligned(4)));
typedef int32_t I4 __attribute__((vector_size(16), aligned(4)));
typedef int32_t I8 __attribute__((vector_size(32), aligned(4)));
typedef int32_t I16 __attribute__((vector_size(64), aligned(4)));

template <int W>
struct Vec;
template <>
struct Vec<4> {
  using T = V4;
  using I = I4;
};
template <>
struct Vec<8> {
  using T = V8;
  using I = I8;
};
template <>
struct Vec<16> {
  using T = V16;
  using I = I16;
};

template <int W>
NEXA_CONV_GEMM_INLINE typename Vec<W>::T LoadW(const float* p) {
  typename Vec<W>::T v;
  memcpy(&v, p, sizeof(v));
  return v;
}
template <int W>
NEXA_CONV_GEMM_INLINE void StoreW(float* p, typename Vec<W>::T v) {
  memcpy(p, &v, sizeof(v));
}

// R rows of an 8-row panel of A (K groups of 8) times W columns read at q
// from the K row pointers, into R rows of C. Each element: a sum from zero
// in increasing k, each product rounded first, then added to zero
// (overwrite) or to C.
template <int R, int W>
NEXA_CONV_GEMM_INLINE void TileRows(int32_t k,
                                    const float* a,
                                    const float* const* rows,
                                    int64_t q,
                                    float* c,
                                    int64_t ldc,
                                    bool add) {
  using V = typename Vec<W>::T;
  V acc[R];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r)
    acc[r] = V{};
  for (int32_t i = 0; i < k; ++i) {
    const V bv = LoadW<W>(rows[i] + q);
    const float* ar = a + int64_t{i} * 8;
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
      acc[r] = acc[r] + ar[r] * bv;
  }
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) {
    float* row = c + r * ldc;
    const V base = add ? LoadW<W>(row) : V{};
    StoreW<W>(row, base + acc[r]);
  }
}

// The level's tile: kRows sums held at once (the baseline's 8-wide vectors
// are register pairs, so it walks K twice, four rows at a time, to stay
// within its sixteen registers), kW columns.
template <int kRows, int kW>
NEXA_CONV_GEMM_INLINE void Tile8(int32_t k,
                                 const float* a,
                                 const float* const* rows,
                                 int64_t q,
                                 float* c,
                                 int64_t ldc,
                                 bool add) {
  if (kRows == 8) {
    TileRows<8, kW>(k, a, rows, q, c, ldc, add);
  } else {
    TileRows<4, kW>(k, a, rows, q, c, ldc, add);
    TileRows<4, kW>(k, a + 4, rows, q, c + 4 * ldc, ldc, add);
  }
}

// A tile that is not whole goes through a stack tile, so nothing outside
// the rows x cols result is written; added to C as the whole tile adds.
template <int kRows, int kW>
NEXA_CONV_GEMM_INLINE void EdgeTile(int32_t k,
                                    const float* a,
                                    const float* const* rows,
                                    int64_t q,
                                    float* c,
                                    int64_t ldc,
                                    int32_t valid_rows,
                                    int32_t valid_cols,
                                    bool add) {
  if (valid_rows == 8 && valid_cols == kW) {
    Tile8<kRows, kW>(k, a, rows, q, c, ldc, add);
    return;
  }
  alignas(64) float tile[8 * kW];
  Tile8<kRows, kW>(k, a, rows, q, tile, kW, false);
  for (int32_t r = 0; r < valid_rows; ++r) {
    float* dst = c + r * ldc;
    const float* src = tile + r * kW;
    if (add) {
      for (int32_t j = 0; j < valid_cols; ++j)
        dst[j] = dst[j] + src[j];
    } else {
      memcpy(dst, src, sizeof(float) * valid_cols);
    }
  }
}

// Dense product over row pointers: C (m x n, ldc) = A * B (or C += A * B
// with `add`), where B's row i is rows[i][0, n) and A's panels (8 rows, K
// groups of 8) lie a_stride floats apart. Columns [0, readable) may be
// read in whole tile steps; the columns of a last partial step go one by
// one.
struct Product {
  int32_t m;
  int64_t n;
  int32_t k;
  const float* a;
  int64_t a_stride;
  const float** rows;
  int64_t readable;
  float* c;
  int64_t ldc;
  bool add;
};

// Column j of C alone, 8 rows to a vector: for a last step with fewer
// columns than the tile holds (a 1-pixel output reads one). Each element's
// sum is formed as the tile forms it. kGroup panels at a time keep that
// many independent sums going.
template <int kGroup>
NEXA_CONV_GEMM_INLINE void Column(const Product& p, int64_t j) {
  for (int32_t p0 = 0; p0 < p.m; p0 += 8 * kGroup) {
    const int32_t left = (p.m - p0 + 7) / 8;
    const int32_t panels = left < kGroup ? left : kGroup;
    const float* a = p.a + p0 / 8 * p.a_stride;
    V8 acc[kGroup] = {};
    for (int32_t i = 0; i < p.k; ++i) {
      const float bj = p.rows[i][j];
      const float* ai = a + int64_t{i} * 8;
#pragma GCC unroll 8
      for (int g = 0; g < kGroup; ++g) {
        if (g < panels)
          acc[g] = acc[g] + Load8(ai + g * p.a_stride) * bj;
      }
    }
    for (int g = 0; g < panels; ++g) {
      alignas(32) float lanes[8];
      Store8(lanes, acc[g]);
      const int32_t r0 = p0 + g * 8;
      const int32_t valid = p.m - r0 < 8 ? p.m - r0 : 8;
      for (int32_t r = 0; r < valid; ++r) {
        float* dst = p.c + (r0 + r) * p.ldc + j;
        *dst = (p.add ? *dst : 0.0f) + lanes[r];
      }
    }
  }
}

template <int kRows, int kW>
NEXA_CONV_GEMM_INLINE void DenseProductBody(const Product& p) {
  for (int64_t q0 = 0; q0 < p.n; q0 += kW) {
    if (q0 + kW > p.readable) {
      for (int64_t j = q0; j < p.n; ++j)
        Column<kRows>(p, j);
      return;
    }
    const int32_t cols = p.n - q0 < kW ? static_cast<int32_t>(p.n - q0) : kW;
    for (int32_t i0 = 0; i0 < p.m; i0 += 8) {
      const int32_t valid = p.m - i0 < 8 ? p.m - i0 : 8;
      EdgeTile<kRows, kW>(p.k, p.a + i0 / 8 * p.a_stride, p.rows, q0,
                          p.c + i0 * p.ldc + q0, p.ldc, valid, cols, p.add);
    }
  }
}

// C = A * B for a B of n < 8 columns, column by column, over A's
// kNarrowRows-row panels; kRows rows of a panel at a time. Each element is
// formed as the tile forms it: a sum from zero in increasing k within each
// K block of 512, the first block's sum added to zero, the later ones to C.
struct Narrow {
  int32_t m;
  int64_t n;
  int32_t k;
  const float* a;
  const float* const* rows;
  float* c;
  int64_t ldc;
};

template <int W, int kRows>
NEXA_CONV_GEMM_INLINE void NarrowBody(const Narrow& p) {
  using V = typename Vec<W>::T;
  constexpr int kSums = kRows / W;
  for (int32_t r0 = 0; r0 < p.m; r0 += kRows) {
    const float* a =
        p.a + int64_t{r0 / kNarrowRows} * kNarrowRows * p.k + r0 % kNarrowRows;
    const int32_t valid = p.m - r0 < kRows ? p.m - r0 : kRows;
    for (int64_t j = 0; j < p.n; ++j) {
      int32_t k0 = 0;
      do {
        const int32_t k1 = p.k - k0 < 512 ? p.k : k0 + 512;
        V acc[kSums];
#pragma GCC unroll 16
        for (int s = 0; s < kSums; ++s)
          acc[s] = V{};
        for (int32_t i = k0; i < k1; ++i) {
          const float b = p.rows[i][j];
          const float* ai = a + int64_t{i} * kNarrowRows;
#pragma GCC unroll 16
          for (int s = 0; s < kSums; ++s)
            acc[s] = acc[s] + LoadW<W>(ai + s * W) * b;
        }
        alignas(64) float lanes[kRows];
#pragma GCC unroll 16
        for (int s = 0; s < kSums; ++s)
          StoreW<W>(lanes + s * W, acc[s]);
        float* dst = p.c + int64_t{r0} * p.ldc + j;
        for (int32_t r = 0; r < valid; ++r, dst += p.ldc)
          *dst = (k0 > 0 ? *dst : 0.0f) + lanes[r];
        k0 = k1;
      } while (k0 < p.k);
    }
  }
}

void NarrowBase(const Narrow& p) {
  NarrowBody<4, 32>(p);
}
NEXA_TARGET_AVX2 void NarrowAvx2(const Narrow& p) {
  NarrowBody<8, 64>(p);
}
NEXA_TARGET_AVX512 void NarrowAvx512(const Narrow& p) {
  NarrowBody<16, 64>(p);
}

void NarrowProduct(const Narrow& p) {
  const int level = nexa_simd_level();
  if (level >= NEXA_SIMD_AVX512)
    NarrowAvx512(p);
  else if (level >= NEXA_SIMD_AVX2)
    NarrowAvx2(p);
  else
    NarrowBase(p);
}

// Depthwise, kC channels side by side (channel c's taps at rows + c *
// taps, its weights at w + c * taps, its results at out + c * qpad):
// out[q] for q in [0, qpad), a sum from zero over the taps in order. The
// channels' W-wide sums are independent, so they overlap.
template <int W, int kC>
NEXA_CONV_GEMM_INLINE void DepthwiseBody(int32_t taps,
                                         const float* w,
                                         const float* const* rows,
                                         int64_t qpad,
                                         float* out) {
  using V = typename Vec<W>::T;
  constexpr int kSums = kChunk / W;
  for (int64_t q = 0; q < qpad; q += kChunk) {
    V acc[kC][kSums];
#pragma GCC unroll 2
    for (int c = 0; c < kC; ++c)
#pragma GCC unroll 4
      for (int j = 0; j < kSums; ++j)
        acc[c][j] = V{};
    for (int32_t t = 0; t < taps; ++t) {
#pragma GCC unroll 2
      for (int c = 0; c < kC; ++c) {
        const float* src = rows[c * taps + t] + q;
        const float wt = w[c * taps + t];
#pragma GCC unroll 4
        for (int j = 0; j < kSums; ++j)
          acc[c][j] = acc[c][j] + wt * LoadW<W>(src + j * W);
      }
    }
#pragma GCC unroll 2
    for (int c = 0; c < kC; ++c)
#pragma GCC unroll 4
      for (int j = 0; j < kSums; ++j)
        StoreW<W>(out + c * qpad + q + j * W, acc[c][j]);
  }
}

// The flat depthwise walk over all channels. A lane whose tap lies in the
// padding is cleared by a mask rather than read from a bordered copy, so
// the neighbouring row (or plane) it reads never enters a sum: each output
// is the phase walk's sum, from zero over the taps in order. A plane whose
// reads would leave the input is copied into the zero-bordered `halo`.
struct FlatRun {
  const float* in;
  float* out;
  const float* w;          // [channels][k * k]
  const int32_t* columns;  // x of each flat index q < qpad
  float* halo;             // margin, then qpad + margin floats
  int32_t channels, width, height;
  int64_t n, qpad, margin;
};

// The same bits as another vector type. By value: the vector typedefs ask
// for less alignment than their plain types, which a reference would bind.
template <class To, class From>
NEXA_CONV_GEMM_INLINE To BitsAs(From from) {
  static_assert(sizeof(To) == sizeof(From));
  To to;
  memcpy(&to, &from, sizeof(to));
  return to;
}

template <int W, int K>
NEXA_CONV_GEMM_INLINE void FlatDepthwiseBody(const FlatRun& r) {
  using V = typename Vec<W>::T;
  using I = typename Vec<W>::I;
  constexpr int kP = K / 2;
  constexpr int kTaps = K * K;
  const int64_t n = r.n, width = r.width;
  const int64_t total = int64_t{r.channels} * n;
  I lane;
  for (int i = 0; i < W; ++i)
    lane[i] = i;
  const I ones = I{} - 1;
  for (int32_t c = 0; c < r.channels; ++c) {
    const int64_t base = int64_t{c} * n;
    const float* src = r.in + base;
    if (base < r.margin || base + r.qpad + r.margin > total) {
      CopyRow(r.halo + r.margin, src, n);
      src = r.halo + r.margin;
    }
    float* dst = r.out + base;
    const float* wc = r.w + int64_t{c} * kTaps;
    float wt[kTaps];
#pragma GCC unroll 25
    for (int t = 0; t < kTaps; ++t)
      wt[t] = wc[t];
    for (int64_t q0 = 0; q0 < n; q0 += W) {
      I x;
      memcpy(&x, r.columns + q0, sizeof(x));
      // Columns: tap dx reads x + dx, inside [0, width).
      I col[K];
#pragma GCC unroll 5
      for (int kx = 0; kx < K; ++kx) {
        const int dx = kx - kP;
        col[kx] = dx < 0   ? (x >= I{} - dx)
                  : dx > 0 ? (x < I{} + static_cast<int32_t>(width - dx))
                           : ones;
      }
      // Rows: only the first and last kP rows have taps outside.
      const bool border = q0 < kP * width || q0 + W > n - kP * width;
      V acc = V{};
#pragma GCC unroll 5
      for (int ky = 0; ky < K; ++ky) {
        const int dy = ky - kP;
        I row = ones;
        if (border && dy != 0) {
          const I qv = lane + static_cast<int32_t>(q0 + dy * width);
          row = (qv >= I{}) & (qv < I{} + static_cast<int32_t>(n));
        }
        const float* tap_row = src + q0 + dy * width;
#pragma GCC unroll 5
        for (int kx = 0; kx < K; ++kx) {
          const int dx = kx - kP;
          V v = LoadW<W>(tap_row + dx);
          if (dx != 0 || (border && dy != 0))
            v = BitsAs<V>(BitsAs<I>(v) & col[kx] & row);
          acc = acc + wt[ky * K + kx] * v;
        }
      }
      if (q0 + W <= n) {
        StoreW<W>(dst + q0, acc);
      } else {
        float lanes[W];
        StoreW<W>(lanes, acc);
        memcpy(dst + q0, lanes, sizeof(float) * (n - q0));
      }
    }
  }
}

template <int W>
NEXA_CONV_GEMM_INLINE void FlatDepthwiseOf(const FlatRun& r, int32_t k) {
  if (k == 3)
    FlatDepthwiseBody<W, 3>(r);
  else
    FlatDepthwiseBody<W, 5>(r);
}
void FlatDepthwiseBase(const FlatRun& r, int32_t k) {
  FlatDepthwiseOf<4>(r, k);
}
#if defined(__x86_64__)
// One 8-output step of the AVX2 walk at q0 over one plane of n values,
// rows `width` long. Only a step with lanes in the first kP rows (kAbove)
// or the last kP rows (kBelow) builds row masks, for the taps above or
// below; the interior steps clear just the column taps. `limit[kx]` is the
// column bound of tap kx: x > limit for taps to the left, limit > x for
// taps to the right.
template <int K, bool kAbove, bool kBelow>
NEXA_TARGET_AVX2 NEXA_CONV_GEMM_INLINE void FlatStep8(const int32_t* columns,
                                                      const float* src,
                                                      float* dst,
                                                      const __m256* wt,
                                                      const __m256i* limit,
                                                      int64_t q0,
                                                      int64_t n,
                                                      int64_t width) {
  constexpr int kP = K / 2;
  const __m256i all = _mm256_set1_epi32(-1);
  const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i x =
      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(columns + q0));
  __m256i col[K];
#pragma GCC unroll 5
  for (int kx = 0; kx < K; ++kx) {
    const int dx = kx - kP;
    col[kx] = dx < 0   ? _mm256_cmpgt_epi32(x, limit[kx])
              : dx > 0 ? _mm256_cmpgt_epi32(limit[kx], x)
                       : all;
  }
  __m256 acc = _mm256_setzero_ps();
#pragma GCC unroll 5
  for (int ky = 0; ky < K; ++ky) {
    const int dy = ky - kP;
    // Lane i's tap row lies inside when q0 + i + dy * width is in [0, n).
    const bool rows = (kAbove && dy < 0) || (kBelow && dy > 0);
    __m256i row = all;
    if (rows) {
      const int64_t at = q0 + dy * width;
      row = dy < 0 ? _mm256_cmpgt_epi32(
                         lane, _mm256_set1_epi32(static_cast<int32_t>(-at - 1)))
                   : _mm256_cmpgt_epi32(
                         _mm256_set1_epi32(static_cast<int32_t>(n - at)), lane);
    }
    const float* at = src + q0 + dy * width;
#pragma GCC unroll 5
    for (int kx = 0; kx < K; ++kx) {
      const int dx = kx - kP;
      __m256 v = _mm256_loadu_ps(at + dx);
      if (dx != 0 || rows) {
        const __m256i m = dx == 0 ? row
                          : rows  ? _mm256_and_si256(col[kx], row)
                                  : col[kx];
        v = _mm256_and_ps(_mm256_castsi256_ps(m), v);
      }
      acc = _mm256_add_ps(acc, _mm256_mul_ps(wt[ky * K + kx], v));
    }
  }
  if (!kBelow || q0 + 8 <= n) {
    _mm256_storeu_ps(dst + q0, acc);
  } else {
    const __m256i keep = _mm256_cmpgt_epi32(
        _mm256_set1_epi32(static_cast<int32_t>(n - q0)), lane);
    _mm256_maskstore_ps(dst + q0, keep, acc);
  }
}

template <int K>
NEXA_TARGET_AVX2 NEXA_CONV_GEMM_INLINE void FlatDepthwise8(const FlatRun& r) {
  constexpr int kP = K / 2;
  constexpr int kTaps = K * K;
  const int64_t n = r.n, width = r.width;
  const int64_t total = int64_t{r.channels} * n;
  const int32_t* columns = r.columns;
  __m256i limit[K];
#pragma GCC unroll 5
  for (int kx = 0; kx < K; ++kx) {
    const int dx = kx - kP;
    limit[kx] =
        _mm256_set1_epi32(static_cast<int32_t>(dx < 0 ? -dx - 1 : width - dx));
  }
  // Steps before `top` have lanes in the first kP rows; steps after
  // `bottom` in the last kP rows (a last partial step always does).
  const int64_t edge = kP * width;
  const int64_t top = Round64(edge, 8);
  const int64_t bottom = n - edge - 8;
  for (int32_t c = 0; c < r.channels; ++c) {
    const int64_t base = int64_t{c} * n;
    const float* src = r.in + base;
    if (base < r.margin || base + r.qpad + r.margin > total) {
      CopyRow(r.halo + r.margin, src, n);
      src = r.halo + r.margin;
    }
    float* dst = r.out + base;
    const float* wc = r.w + int64_t{c} * kTaps;
    __m256 wt[kTaps];
#pragma GCC unroll 25
    for (int t = 0; t < kTaps; ++t)
      wt[t] = _mm256_set1_ps(wc[t]);
    int64_t q0 = 0;
    for (; q0 < n && q0 < top; q0 += 8) {
      if (q0 > bottom)
        FlatStep8<K, true, true>(columns, src, dst, wt, limit, q0, n, width);
      else
        FlatStep8<K, true, false>(columns, src, dst, wt, limit, q0, n, width);
    }
    for (; q0 <= bottom; q0 += 8)
      FlatStep8<K, false, false>(columns, src, dst, wt, limit, q0, n, width);
    for (; q0 < n; q0 += 8)
      FlatStep8<K, false, true>(columns, src, dst, wt, limit, q0, n, width);
  }
}

NEXA_TARGET_AVX2 void FlatDepthwiseAvx2(const FlatRun& r, int32_t k) {
  if (k == 3)
    FlatDepthwise8<3>(r);
  else
    FlatDepthwise8<5>(r);
}

// The same walk with AVX-512's lane masks: a masked load gives the cleared
// lanes' zeros (GCC turns the generic form's 16-lane compares into scalar
// code). kC planes side by side share each step's masks, and their sums
// overlap.
template <int K, int kC>
NEXA_TARGET_AVX512 NEXA_CONV_GEMM_INLINE void
FlatPlanes16(const FlatRun& r, int32_t c0, const float* const* srcs) {
  constexpr int kP = K / 2;
  constexpr int kTaps = K * K;
  constexpr __mmask16 kAll = 0xffff;
  const int64_t n = r.n, width = r.width;
  const __m512i lane =
      _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m512i zero = _mm512_setzero_si512();
  const __m512i end = _mm512_set1_epi32(static_cast<int32_t>(n));
  const float* wc = r.w + int64_t{c0} * kTaps;
  // The group's weights stay in registers (3x3: 18 of the 32).
  __m512 wt[kC * kTaps];
#pragma GCC unroll 50
  for (int t = 0; t < kC * kTaps; ++t)
    wt[t] = _mm512_set1_ps(wc[t]);
  const float* src[kC];
#pragma GCC unroll 4
  for (int j = 0; j < kC; ++j)
    src[j] = srcs[j];
  for (int64_t q0 = 0; q0 < n; q0 += 16) {
    const __m512i x = _mm512_loadu_si512(r.columns + q0);
    __mmask16 col[K];
#pragma GCC unroll 5
    for (int kx = 0; kx < K; ++kx) {
      const int dx = kx - kP;
      col[kx] =
          dx < 0   ? _mm512_cmpge_epi32_mask(x, _mm512_set1_epi32(-dx))
          : dx > 0 ? _mm512_cmplt_epi32_mask(
                         x, _mm512_set1_epi32(static_cast<int32_t>(width - dx)))
                   : kAll;
    }
    const bool border = q0 < kP * width || q0 + 16 > n - kP * width;
    __m512 acc[kC];
#pragma GCC unroll 4
    for (int j = 0; j < kC; ++j)
      acc[j] = _mm512_setzero_ps();
#pragma GCC unroll 5
    for (int ky = 0; ky < K; ++ky) {
      const int dy = ky - kP;
      __mmask16 row = kAll;
      if (border && dy != 0) {
        const __m512i qv = _mm512_add_epi32(
            lane, _mm512_set1_epi32(static_cast<int32_t>(q0 + dy * width)));
        row = _mm512_cmpge_epi32_mask(qv, zero) &
              _mm512_cmplt_epi32_mask(qv, end);
      }
      const int64_t at = q0 + dy * width;
#pragma GCC unroll 5
      for (int kx = 0; kx < K; ++kx) {
        const int dx = kx - kP;
        const bool masked = dx != 0 || (border && dy != 0);
        const __mmask16 m = col[kx] & row;
#pragma GCC unroll 4
        for (int j = 0; j < kC; ++j) {
          const float* p = src[j] + at + dx;
          const __m512 v =
              masked ? _mm512_maskz_loadu_ps(m, p) : _mm512_loadu_ps(p);
          acc[j] = _mm512_add_ps(acc[j],
                                 _mm512_mul_ps(wt[j * kTaps + ky * K + kx], v));
        }
      }
    }
#pragma GCC unroll 4
    for (int j = 0; j < kC; ++j) {
      float* dst = r.out + (int64_t{c0} + j) * n + q0;
      if (q0 + 16 <= n)
        _mm512_storeu_ps(dst, acc[j]);
      else
        _mm512_mask_storeu_ps(dst, static_cast<__mmask16>((1u << (n - q0)) - 1),
                              acc[j]);
    }
  }
}

template <int K>
NEXA_TARGET_AVX512 NEXA_CONV_GEMM_INLINE void FlatDepthwise16(
    const FlatRun& r) {
  constexpr int kGroup = K == 3 ? 2 : 1;
  const int64_t n = r.n;
  const int64_t total = int64_t{r.channels} * n;
  // Planes whose reads stay inside the input go in groups; the first and
  // last (and all of a small input) read from the bordered copy, alone.
  auto direct = [&](int32_t c) {
    const int64_t base = int64_t{c} * n;
    return base >= r.margin && base + r.qpad + r.margin <= total;
  };
  int32_t c = 0;
  while (c < r.channels) {
    if (c + kGroup <= r.channels && direct(c) && direct(c + kGroup - 1)) {
      const float* srcs[kGroup];
      for (int j = 0; j < kGroup; ++j)
        srcs[j] = r.in + (int64_t{c} + j) * n;
      FlatPlanes16<K, kGroup>(r, c, srcs);
      c += kGroup;
      continue;
    }
    const float* src = r.in + int64_t{c} * n;
    if (!direct(c)) {
      CopyRow(r.halo + r.margin, src, n);
      src = r.halo + r.margin;
    }
    FlatPlanes16<K, 1>(r, c, &src);
    ++c;
  }
}

NEXA_TARGET_AVX512 void FlatDepthwiseAvx512(const FlatRun& r, int32_t k) {
  if (k == 3)
    FlatDepthwise16<3>(r);
  else
    FlatDepthwise16<5>(r);
}
#else
void FlatDepthwiseAvx2(const FlatRun& r, int32_t k) {
  FlatDepthwiseOf<8>(r, k);
}
void FlatDepthwiseAvx512(const FlatRun& r, int32_t k) {
  FlatDepthwiseOf<8>(r, k);
}
#endif

void FlatDepthwise(const FlatRun& r, int32_t k) {
  const int level = nexa_simd_level();
  if (level >= NEXA_SIMD_AVX512)
    FlatDepthwiseAvx512(r, k);
  else if (level >= NEXA_SIMD_AVX2)
    FlatDepthwiseAvx2(r, k);
  else
    FlatDepthwiseBase(r, k);
}

// Each flat index's column, for the flat walk's masks.
void FillColumns(int32_t* columns, int64_t qpad, int32_t width) {
  int32_t x = 0;
  for (int64_t q = 0; q < qpad; ++q) {
    columns[q] = x;
    x = x + 1 == width ? 0 : x + 1;
  }
}

void DenseProductBase(const Product& p) {
  DenseProductBody<4, 8>(p);
}
NEXA_TARGET_AVX2 void DenseProductAvx2(const Product& p) {
  DenseProductBody<8, 8>(p);
}
NEXA_TARGET_AVX512 void DenseProductAvx512(const Product& p) {
  DenseProductBody<8, 16>(p);
}
// `pair`: two channels at once (the baseline, short of registers, takes
// them one after the other).
void DepthwiseBase(int32_t taps,
                   const float* w,
                   const float* const* rows,
                   int64_t qpad,
                   float* out,
                   bool pair) {
  DepthwiseBody<8, 1>(taps, w, rows, qpad, out);
  if (pair)
    DepthwiseBody<8, 1>(taps, w + taps, rows + taps, qpad, out + qpad);
}
NEXA_TARGET_AVX2 void DepthwiseAvx2(int32_t taps,
                                    const float* w,
                                    const float* const* rows,
                                    int64_t qpad,
                                    float* out,
                                    bool pair) {
  if (pair)
    DepthwiseBody<8, 2>(taps, w, rows, qpad, out);
  else
    DepthwiseBody<8, 1>(taps, w, rows, qpad, out);
}
NEXA_TARGET_AVX512 void DepthwiseAvx512(int32_t taps,
                                        const float* w,
                                        const float* const* rows,
                                        int64_t qpad,
                                        float* out,
                                        bool pair) {
  if (pair)
    DepthwiseBody<16, 2>(taps, w, rows, qpad, out);
  else
    DepthwiseBody<16, 1>(taps, w, rows, qpad, out);
}

// What a fresh (zeroed) block needs before its first run: the flat walk's
// column table.
void PrepareBlock(const nexa_gemm_conv_plan* plan,
                  const Layout& l,
                  char* block) {
  if (l.flat) {
    FillColumns(reinterpret_cast<int32_t*>(block) + l.results, l.qpad,
                plan->in_w);
  }
}

// The column step of the level's product.
int64_t ProductStep() {
  return nexa_simd_level() >= NEXA_SIMD_AVX512 ? 16 : 8;
}

void DenseProduct(const Product& p) {
  const int level = nexa_simd_level();
  if (level >= NEXA_SIMD_AVX512)
    DenseProductAvx512(p);
  else if (level >= NEXA_SIMD_AVX2)
    DenseProductAvx2(p);
  else
    DenseProductBase(p);
}

void Depthwise(int32_t taps,
               const float* w,
               const float* const* rows,
               int64_t qpad,
               float* out,
               bool pair) {
  const int level = nexa_simd_level();
  if (level >= NEXA_SIMD_AVX512)
    DepthwiseAvx512(taps, w, rows, qpad, out, pair);
  else if (level >= NEXA_SIMD_AVX2)
    DepthwiseAvx2(taps, w, rows, qpad, out, pair);
  else
    DepthwiseBase(taps, w, rows, qpad, out, pair);
}

// Flat results (row stride qw) into the output planes (row stride out_w).
void CopyOut(float* out,
             const float* results,
             int32_t planes,
             int64_t qpad,
             const nexa_gemm_conv_plan* plan,
             const Layout& l) {
  const int64_t out_plane = int64_t{plan->out_w} * plan->out_h;
  for (int32_t c = 0; c < planes; ++c) {
    for (int32_t y = 0; y < plan->out_h; ++y)
      CopyRow(out + c * out_plane + int64_t{y} * plan->out_w,
              results + c * qpad + y * l.qw, plan->out_w);
  }
}

// One run over `block` (laid out as `l`, zeroed when made); type 0's
// weight panels are there already when `panels_ready`.
void RunFast(float* output,
             const float* packed,
             const float* input,
             const nexa_gemm_conv_plan* plan,
             const Layout& l,
             char* block,
             bool panels_ready) {
  float* floats = reinterpret_cast<float*>(block);
  const float** rows = reinterpret_cast<const float**>(block + l.rows);
  const int32_t k = plan->ksize, s = plan->stride;
  const int64_t in_plane = int64_t{plan->in_w} * plan->in_h;
  if (l.flat) {
    FlatDepthwise({input, output, packed,
                   reinterpret_cast<const int32_t*>(floats + l.results),
                   floats + l.planes, plan->in_c, plan->in_w, plan->in_h, l.qn,
                   l.qpad, l.margin},
                  k);
    return;
  }
  if (plan->type == 5) {
    for (int32_t i = 0; i < plan->k; ++i)
      rows[i] = input + i * in_plane;
    DenseProduct({plan->m, in_plane, plan->k, packed, int64_t{plan->k} * 8,
                  rows, in_plane, output, in_plane, false});
    return;
  }
  if (plan->type == 0) {
    // K blocks of 512 as the blocked product forms them: the first
    // overwrites, the later ones add.
    const int64_t n = int64_t{plan->out_w} * plan->out_h;
    const bool narrow = IsNarrow(plan);
    if (narrow && n == 1) {
      // One output pixel: its patch is the input itself, each tap read in
      // place (a tap in the padding reads a zero).
      static const float kZero = 0.0f;
      int32_t i = 0;
      for (int32_t c = 0; c < plan->in_c; ++c)
        for (int32_t ky = 0; ky < k; ++ky)
          for (int32_t kx = 0; kx < k; ++kx, ++i) {
            const int32_t iy = ky - plan->pad, ix = kx - plan->pad;
            rows[i] = iy >= 0 && iy < plan->in_h && ix >= 0 && ix < plan->in_w
                          ? input + c * in_plane + int64_t{iy} * plan->in_w + ix
                          : &kZero;
          }
    } else {
      float* patches = floats + l.planes;
      BuildPatchMatrix(patches, input, plan->in_c, plan->in_w, plan->in_h, k,
                       plan->pad, s, plan->out_w, plan->out_h);
      for (int32_t i = 0; i < plan->k; ++i)
        rows[i] = patches + i * n;
    }
    float* panels = floats + l.results;
    if (!panels_ready)
      copy_a_blocked(plan->m, plan->k, PanelRows(plan), packed, plan->k,
                     panels);
    if (narrow) {
      NarrowProduct({plan->m, n, plan->k, panels, rows, output, n});
      return;
    }
    int32_t k0 = 0;
    do {
      const int32_t kb = plan->k - k0 < 512 ? plan->k - k0 : 512;
      DenseProduct({plan->m, n, kb, panels + int64_t{k0} * 8,
                    int64_t{plan->k} * 8, rows + k0, n, output, n, k0 > 0});
      k0 += kb;
    } while (k0 < plan->k);
    return;
  }
  float* planes = floats + l.planes;
  float* results = floats + l.results;
  FillPhases(planes, input, plan->in_c, plan->in_w, plan->in_h, plan->pad, s,
             l);
  // The k x k tap offsets, worked out once (taps <= 25: kernels 3 and 5).
  const int32_t taps = k * k;
  int64_t offsets[25];
  for (int32_t ky = 0; ky < k; ++ky)
    for (int32_t kx = 0; kx < k; ++kx)
      offsets[ky * k + kx] = TapOffset(l, s, ky, kx);
  const int64_t channel_stride = l.phases * l.phase_stride;
  if (!IsDepthwise(plan->type)) {
    for (int32_t c = 0; c < plan->in_c; ++c)
      for (int32_t t = 0; t < taps; ++t)
        rows[c * taps + t] = planes + c * channel_stride + offsets[t];
    // Every step reads inside the planes' slack: no column goes alone.
    const int64_t n = Round64(l.qn, ProductStep());
    DenseProduct({plan->m, n, plan->k, packed, int64_t{plan->k} * 8, rows, n,
                  results, l.qpad, false});
    CopyOut(output, results, plan->m, l.qpad, plan, l);
    return;
  }
  const int64_t out_plane = int64_t{plan->out_w} * plan->out_h;
  for (int32_t c = 0; c < plan->in_c; c += 2) {
    const int32_t count = plan->in_c - c < 2 ? plan->in_c - c : 2;
    for (int32_t j = 0; j < count; ++j)
      for (int32_t t = 0; t < taps; ++t)
        rows[j * taps + t] = planes + (c + j) * channel_stride + offsets[t];
    Depthwise(taps, packed + int64_t{c} * taps, rows, l.qpad, results,
              count == 2);
    CopyOut(output + c * out_plane, results, count, l.qpad, plan, l);
  }
}

}  // namespace gemm_fast

bool PlanMatches(const nexa_gemm_conv_plan* plan,
                 int32_t in_c,
                 int32_t out_c,
                 int32_t w,
                 int32_t h,
                 int32_t k,
                 int32_t p,
                 int32_t s) {
  return plan->in_c == in_c && plan->in_w == w && plan->in_h == h &&
         plan->ksize == k && plan->pad == p && plan->stride == s &&
         (IsDepthwise(plan->type) || plan->m == out_c);
}

int Forward(nexa_tensor* output,
            const nexa_tensor* input,
            const nexa_tensor* weights,
            const nexa_conv_param* p,
            const nexa_gemm_conv_plan* plan,
            int32_t k,
            int32_t pad,
            int32_t stride) {
  if (!output || !input || !weights || !p || !plan || !plan->packed)
    return NEXA_RET_ERR_PARA;
  const float* in = Data(input);
  if (!in || !output->data || output->code != kFloatCode || input->dims < 3 ||
      output->dims < 3)
    return NEXA_RET_ERR_PARA;
  const int32_t in_c = input->extents[2];
  const int32_t out_c = IsDepthwise(plan->type) ? in_c : plan->m;
  // The tensors must be the ones the plan was made for: the run writes
  // out_c planes of the plan's output size and reads in_c input planes.
  if (in_c != p->in_channels || output->extents[0] != plan->out_w ||
      output->extents[1] != plan->out_h || output->extents[2] != out_c ||
      output->count < int64_t{out_c} * plan->out_w * plan->out_h ||
      input->count < int64_t{in_c} * input->extents[0] * input->extents[1])
    return NEXA_RET_ERR_PARA;
  // The walks read input planes while they write output planes: memory the
  // two share would feed results back in as input.
  const uintptr_t in_begin = reinterpret_cast<uintptr_t>(in);
  const uintptr_t in_end =
      in_begin + sizeof(float) * in_c * input->extents[0] * input->extents[1];
  const uintptr_t out_begin = reinterpret_cast<uintptr_t>(output->data);
  const uintptr_t out_end =
      out_begin + sizeof(float) * out_c * plan->out_w * plan->out_h;
  if (in_begin < out_end && out_begin < in_end)
    return NEXA_RET_ERR_PARA;
  return nexa_gemm_conv_run(static_cast<float*>(output->data), plan->packed, in,
                            in_c, out_c, input->extents[0], input->extents[1],
                            k, pad, stride, plan);
}

}  // namespace

int nexa_gemm_conv_classify(int32_t in_channels,
                            int32_t out_channels,
                            int32_t in_w,
                            int32_t in_h,
                            int32_t kernel,
                            int32_t pad,
                            int32_t stride,
                            int32_t groups,
                            int32_t threads,
                            nexa_gemm_conv_plan* plan) {
  if (!plan || in_channels < 1 || out_channels < 1 || in_w < 1 || in_h < 1 ||
      kernel < 1 || pad < 0 || stride < 1)
    return NEXA_RET_ERR_PARA;
  const int64_t padded_w = int64_t{in_w} + 2 * int64_t{pad};
  const int64_t padded_h = int64_t{in_h} + 2 * int64_t{pad};
  if (padded_w < kernel || padded_h < kernel || padded_w > INT32_MAX ||
      padded_h > INT32_MAX)
    return NEXA_RET_ERR_PARA;
  const int64_t out_w = (padded_w - kernel) / stride + 1;
  const int64_t out_h = (padded_h - kernel) / stride + 1;
  const int64_t kk = int64_t{kernel} * kernel;
  const int64_t k = int64_t{in_channels} * kk;
  if (k > INT32_MAX || out_w * out_h > INT32_MAX)
    return NEXA_RET_ERR_PARA;
  int32_t type = -1;
  for (const KindRow& row : kDense) {
    if (row.k == kernel && row.p == pad && row.s == stride)
      type = row.type;
  }
  nexa_gemm_conv_plan c = {};
  if (groups == 1) {
    if (type < 0)
      type = 0;
    c.mr = c.nr = 8;
    c.kernel = mat_mul_micro_kernel_8x8;
    c.n = static_cast<int32_t>(out_w * out_h);
    c.k_again = static_cast<int32_t>(k);
    c.m = out_channels;
    c.packed_rows = static_cast<int32_t>(k);
    c.packed_cols = type == 0 ? out_channels : RoundUp(out_channels, 8);
  } else {
    if (groups != in_channels || type < 1 || type > 4)
      return NEXA_RET_ERR_PARA;
    type += 5;
    c.packed_rows = static_cast<int32_t>(k);
    c.packed_cols = 1;
  }
  c.out_w = static_cast<int32_t>(out_w);
  c.out_h = static_cast<int32_t>(out_h);
  c.k = static_cast<int32_t>(k);
  c.type = type;
  c.threads = threads;
  c.in_c = in_channels;
  c.in_w = in_w;
  c.in_h = in_h;
  c.ksize = kernel;
  c.pad = pad;
  c.stride = stride;
  c.packed = plan->packed;
  *plan = c;
  return NEXA_RET_OK;
}

int nexa_gemm_pack_weights(float* dst,
                           const float* weights,
                           const nexa_gemm_conv_plan* plan) {
  if (!dst || !weights || !plan)
    return NEXA_RET_ERR_PARA;
  if (plan->type >= 1 && plan->type <= 5) {
    copy_a_blocked(plan->m, plan->k, 8, weights, plan->k, dst);
    return NEXA_RET_OK;
  }
  memcpy(dst, weights,
         sizeof(float) * int64_t{plan->packed_rows} * plan->packed_cols);
  return NEXA_RET_OK;
}

int nexa_gemm_conv_run(float* output,
                       const float* packed,
                       const float* input,
                       int32_t in_channels,
                       int32_t out_channels,
                       int32_t in_w,
                       int32_t in_h,
                       int32_t kernel,
                       int32_t pad,
                       int32_t stride,
                       const nexa_gemm_conv_plan* plan) {
  if (!output || !packed || !input || !plan)
    return NEXA_RET_ERR_PARA;
  if (!PlanMatches(plan, in_channels, out_channels, in_w, in_h, kernel, pad,
                   stride))
    return NEXA_RET_ERR_PARA;
  if (int64_t{plan->out_w} * plan->out_h > INT32_MAX)
    return NEXA_RET_ERR_PARA;
  gemm_fast::Layout l;
  if (!gemm_fast::LayoutOf(plan, &l))
    return NEXA_RET_ERR_PARA;
  // The node plan carries its block; a bare plan gets one for this run.
  char* block = static_cast<char*>(plan->scratch);
  if (!block) {
    block = static_cast<char*>(nexa_calloc_array(1, l.bytes));
    if (!block)
      return NEXA_RET_ERR_MEM;
    gemm_fast::PrepareBlock(plan, l, block);
  }
  gemm_fast::RunFast(output, packed, input, plan, l, block,
                     block == plan->scratch && packed == plan->packed);
  if (block != plan->scratch)
    nexa_free(block);
  return NEXA_RET_OK;
}

nexa_gemm_conv_plan* nexa_gemm_conv_plan_create(const nexa_tensor* input,
                                                const nexa_tensor* weights,
                                                const nexa_conv_param* p,
                                                const int32_t* threads) {
  if (!input || !weights || !p || !threads || input->dims < 3)
    return nullptr;
  if (p->kernel_w != p->kernel_h || p->pad_x != p->pad_y ||
      p->stride_x != p->stride_y || p->dilation_x != 1 || p->dilation_y != 1)
    return nullptr;
  // A grouped convolution here is depthwise: one output plane per input.
  if (p->groups != 1 &&
      (p->groups != p->in_channels || p->out_channels != p->in_channels))
    return nullptr;
  if (input->extents[2] != p->in_channels)
    return nullptr;
  auto* plan = static_cast<nexa_gemm_conv_plan*>(
      nexa_calloc_array(1, sizeof(nexa_gemm_conv_plan)));
  if (!plan)
    return nullptr;
  if (nexa_gemm_conv_classify(p->in_channels, p->out_channels,
                              input->extents[0], input->extents[1], p->kernel_w,
                              p->pad_x, p->stride_x, p->groups, *threads,
                              plan) != NEXA_RET_OK) {
    nexa_free(plan);
    return nullptr;
  }
  const float* w = Data(weights);
  const int64_t need =
      IsDepthwise(plan->type) ? int64_t{plan->k} : int64_t{plan->k} * plan->m;
  if (!w || weights->count < need) {
    nexa_free(plan);
    return nullptr;
  }
  // Without weights the plan stays, and every forward refuses with 1.
  plan->packed = static_cast<float*>(
      nexa_malloc(int64_t{plan->packed_rows} * plan->packed_cols * 4));
  if (plan->packed)
    nexa_gemm_pack_weights(plan->packed, w, plan);
  // The run's scratch, made once: its zeroed borders are the padding.
  gemm_fast::Layout l;
  if (plan->packed && gemm_fast::LayoutOf(plan, &l)) {
    plan->scratch = nexa_calloc_array(1, l.bytes);
    if (plan->scratch)
      gemm_fast::PrepareBlock(plan, l, static_cast<char*>(plan->scratch));
    if (plan->scratch && plan->type == 0)
      copy_a_blocked(plan->m, plan->k, gemm_fast::PanelRows(plan), plan->packed,
                     plan->k, static_cast<float*>(plan->scratch) + l.results);
  }
  return plan;
}

int nexa_gemm_conv_plan_destroy(nexa_gemm_conv_plan** plan) {
  if (!plan || !*plan)
    return NEXA_RET_ERR_PARA;
  nexa_free((*plan)->packed);
  nexa_free((*plan)->scratch);
  nexa_free(*plan);
  *plan = nullptr;
  return NEXA_RET_OK;
}

int nexa_conv_general_gemm(nexa_tensor* output,
                           const nexa_tensor* input,
                           const nexa_tensor* weights,
                           const nexa_conv_param* p,
                           const nexa_gemm_conv_plan* plan) {
  if (!p)
    return NEXA_RET_ERR_PARA;
  return Forward(output, input, weights, p, plan, p->kernel_w, p->pad_x,
                 p->stride_x);
}

int nexa_conv_pointwise_gemm(nexa_tensor* output,
                             const nexa_tensor* input,
                             const nexa_tensor* weights,
                             const nexa_conv_param* p,
                             const nexa_gemm_conv_plan* plan) {
  return Forward(output, input, weights, p, plan, 1, 0, 1);
}

int nexa_conv_depthwise_gemm(nexa_tensor* output,
                             const nexa_tensor* input,
                             const nexa_tensor* weights,
                             const nexa_conv_param* p,
                             const nexa_gemm_conv_plan* plan) {
  if (!p)
    return NEXA_RET_ERR_PARA;
  return Forward(output, input, weights, p, plan, p->kernel_w, p->pad_x,
                 p->stride_x);
}
