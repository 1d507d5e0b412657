// The two walks of the general product. Every element's sum is formed in
// increasing k and alpha and beta are applied at fixed points, so the
// result is the same whichever block or tile an element falls in:
//
// - row update (nn, tn): C <- beta-step(C), then C += (op(A)(i,k) * alpha) *
//   op(B)(k,j) for k = 0, 1, ...; four rows share each row of B.
// - dot blocks (nt, tt): s = sum op(A)(i,k) * op(B)(k,j), then C = alpha * s
//   (+ beta * C unless beta is 0); tt first gathers eight columns of A side
//   by side.
// - blocked: per K block of 512 an accumulator sum, added to C scaled by
//   beta on the first block only.
//
// A beta of 0 never reads C, so stale not-a-numbers there do not leak in.
#include <string.h>

#include "nexa/matrix/nexa_matrix_product.h"
#include "nexa/nexa_base.h"
#include "nexa/nexa_simd.h"

// The walks below are inlined into one copy per instruction set
// (nexa_simd.h); every call runs the copy of the process's level.
#define NEXA_INLINE __attribute__((always_inline)) inline

namespace {

// Passed to nexa_report by the tt walk when its gather buffer is refused, with a line number that
// SmallBody picks by element type.
constexpr const char kSmallFile[] =
    "face-beauty/src/matrix/nexa_small_matrix_mul";

// Scales one row of C before products are added. A beta of 0 stores zeros instead of multiplying,
// because 0 * NaN is NaN and would keep stale contents alive; a beta of 1 leaves the row alone.
template <typename T>
NEXA_INLINE void BetaRow(T* c, int n, T beta) {
  if (beta == T(0)) {
    for (int j = 0; j < n; ++j)
      c[j] = T(0);
  } else if (!(beta == T(1))) {
    for (int j = 0; j < n; ++j)
      c[j] *= beta;
  }
}

// __restrict promises that the two rows do not overlap, which frees the compiler to vectorise the
// loop. C must therefore not share storage with B.
template <typename T>
NEXA_INLINE void AxpyRow(T* __restrict c, const T* __restrict b, T w, int n) {
  for (int j = 0; j < n; ++j)
    c[j] += w * b[j];
}

// nn and tn: A is read at (i, k) = a[i * si + k * sk].
template <typename T>
NEXA_INLINE int RowUpdate(const T* a,
                          int m,
                          int k_count,
                          int si,
                          int sk,
                          const T* b,
                          int n,
                          T alpha,
                          T beta,
                          int ldb,
                          T* c,
                          int ldc) {
  const bool unit = alpha == T(1);
  int i = 0;
  for (; i + 4 <= m; i += 4) {
    // All four rows get their beta step before the first k, since the k loop only adds. With
    // k_count 0 this step is the whole result.
    for (int r = 0; r < 4; ++r)
      BetaRow(c + int64_t{i + r} * ldc, n, beta);
    for (int k = 0; k < k_count; ++k) {
      // Indices are widened before the multiply: row 50000 at a stride of 50000 is element
      // 2500000000, past the range of a 32-bit int.
      const T* brow = b + int64_t{k} * ldb;
      for (int r = 0; r < 4; ++r) {
        T w = a[int64_t{i + r} * si + int64_t{k} * sk];
        if (!unit)
          w = w * alpha;
        AxpyRow(c + int64_t{i + r} * ldc, brow, w, n);
      }
    }
  }
  // The last m % 4 rows take the same steps one at a time: m 6 leaves rows 4 and 5.
  for (; i < m; ++i) {
    T* crow = c + int64_t{i} * ldc;
    BetaRow(crow, n, beta);
    for (int k = 0; k < k_count; ++k) {
      T w = a[int64_t{i} * si + int64_t{k} * sk];
      if (!unit)
        w = w * alpha;
      AxpyRow(crow, b + int64_t{k} * ldb, w, n);
    }
  }
  return NEXA_RET_OK;
}

// An empty range gives 0, so StoreDot then stores just beta * C, or 0 when beta is 0.
template <typename T>
NEXA_INLINE T Dot(const T* x, const T* y, int k_count) {
  T s = T(0);
  for (int k = 0; k < k_count; ++k)
    s += x[k] * y[k];
  return s;
}

// Finishes a cell from its complete sum, reading the old value only when beta is not 0. With s 3,
// alpha 2, beta 0.5 and an old value of 4 the cell becomes 6 + 2 = 8.
template <typename T>
NEXA_INLINE void StoreDot(T* c, T s, T alpha, T beta) {
  if (!(alpha == T(1)))
    s = s * alpha;
  *c = beta == T(0) ? s : s + beta * *c;
}

// nt: rows of A against rows of B, four rows by two columns at a time.
template <typename T>
NEXA_INLINE int DotBlocks(const T* a,
                          int m,
                          int k_count,
                          int lda,
                          const T* b,
                          int n,
                          T alpha,
                          T beta,
                          int ldb,
                          T* c,
                          int ldc) {
  // Row j of the stored B is column j of op(B), so both factors of a sum are read along contiguous
  // memory.
  int i = 0;
  for (; i + 4 <= m; i += 4) {
    const T* a0 = a + int64_t{i} * lda;
    const T* a1 = a0 + lda;
    const T* a2 = a1 + lda;
    const T* a3 = a2 + lda;
    int j = 0;
    for (; j + 2 <= n; j += 2) {
      const T* b0 = b + int64_t{j} * ldb;
      const T* b1 = b0 + ldb;
      // Slot 2 * r + q holds row i + r against column j + q: s[5] is a2 with b1 and ends up in row
      // i + 2, column j + 1.
      T s[8] = {};
      for (int k = 0; k < k_count; ++k) {
        s[0] += a0[k] * b0[k];
        s[1] += a0[k] * b1[k];
        s[2] += a1[k] * b0[k];
        s[3] += a1[k] * b1[k];
        s[4] += a2[k] * b0[k];
        s[5] += a2[k] * b1[k];
        s[6] += a3[k] * b0[k];
        s[7] += a3[k] * b1[k];
      }
      for (int r = 0; r < 4; ++r)
        for (int q = 0; q < 2; ++q)
          StoreDot(c + int64_t{i + r} * ldc + j + q, s[2 * r + q], alpha, beta);
    }
    // An odd n leaves one last column for these four rows.
    if (j < n) {
      const T* b0 = b + int64_t{j} * ldb;
      T s[4] = {};
      for (int k = 0; k < k_count; ++k) {
        s[0] += a0[k] * b0[k];
        s[1] += a1[k] * b0[k];
        s[2] += a2[k] * b0[k];
        s[3] += a3[k] * b0[k];
      }
      for (int r = 0; r < 4; ++r)
        StoreDot(c + int64_t{i + r} * ldc + j, s[r], alpha, beta);
    }
  }
  // Remaining rows: eight independent sums side by side (one per column),
  // each still formed in increasing k.
  for (; i < m; ++i) {
    const T* ai = a + int64_t{i} * lda;
    T* ci = c + int64_t{i} * ldc;
    int j = 0;
    for (; j + 8 <= n; j += 8) {
      const T* bj = b + int64_t{j} * ldb;
      T s[8] = {};
      for (int k = 0; k < k_count; ++k)
#pragma GCC unroll 8
        for (int q = 0; q < 8; ++q)
          s[q] += ai[k] * bj[int64_t{q} * ldb + k];
      for (int q = 0; q < 8; ++q)
        StoreDot(ci + j + q, s[q], alpha, beta);
    }
    for (; j < n; ++j)
      StoreDot(ci + j, Dot(ai, b + int64_t{j} * ldb, k_count), alpha, beta);
  }
  return NEXA_RET_OK;
}

// tt: op(A)(i, k) = A[k * lda + i]; eight columns of A are gathered so that
// the rows of op(A) lie side by side for each k.
template <typename T>
NEXA_INLINE int GatheredDotBlocks(const T* a,
                                  int m,
                                  int k_count,
                                  int lda,
                                  const T* b,
                                  int n,
                                  T alpha,
                                  T beta,
                                  int ldb,
                                  T* c,
                                  int ldc,
                                  int line) {
  // Eight slots per k, and at least eight in all, so that k_count 0 does not turn into a request
  // for zero bytes.
  const int64_t slots = int64_t{k_count > 0 ? k_count : 1} * 8;
  T* buf = static_cast<T*>(nexa_malloc(slots * int64_t{sizeof(T)}));
  // C has not been written yet, so the caller gets the error with its old contents intact.
  if (!buf) {
    nexa_report("memory error!", kSmallFile, line);
    return NEXA_RET_ERR_MEM;
  }
  int i = 0;
  for (; i + 8 <= m; i += 8) {
    // Row k of the stored A holds element k of every row of op(A), so eight neighbours are copied
    // per k and buf[8 * k + r] is op(A)(i + r, k). One gather serves all n columns that follow.
    for (int k = 0; k < k_count; ++k)
      for (int r = 0; r < 8; ++r)
        buf[8 * k + r] = a[int64_t{k} * lda + i + r];
    for (int j = 0; j < n; j += 2) {
      const int cols = j + 1 < n ? 2 : 1;
      // Sums of the first column sit in slots 0 to 7, of the second in 8 to 15; an odd n leaves
      // the second half unused on the last pass.
      T s[16] = {};
      for (int q = 0; q < cols; ++q) {
        const T* bq = b + int64_t{j + q} * ldb;
        for (int k = 0; k < k_count; ++k)
          for (int r = 0; r < 8; ++r)
            s[8 * q + r] += buf[8 * k + r] * bq[k];
      }
      for (int q = 0; q < cols; ++q)
        for (int r = 0; r < 8; ++r) {
          T* cell = c + int64_t{i + r} * ldc + j + q;
          const T v = alpha * s[8 * q + r];
          *cell = beta == T(0) ? v : v + beta * *cell;
        }
    }
  }
  // Leftover rows are gathered one by one into the first k_count slots, which turns a stride of
  // lda into the contiguous vector Dot expects.
  for (; i < m; ++i) {
    for (int k = 0; k < k_count; ++k)
      buf[k] = a[int64_t{k} * lda + i];
    for (int j = 0; j < n; ++j) {
      T* cell = c + int64_t{i} * ldc + j;
      const T v = alpha * Dot(buf, b + int64_t{j} * ldb, k_count);
      *cell = beta == T(0) ? v : v + beta * *cell;
    }
  }
  nexa_free(buf);
  return NEXA_RET_OK;
}

// ---- blocked product ----

constexpr int kBlockM = 512;
// Decides where each sum is cut, and with it the rounding: K 600 is summed as 512 and then 88
// terms. A different value can change result bits.
constexpr int kBlockK = 512;
// A multiple of both panel widths (20 * 24 for float, 40 * 12 for double), so a padded last panel
// still fits the kBlockK * kBlockN buffer. kBlockM must likewise stay a multiple of kTileRows.
constexpr int kBlockN = 480;
constexpr int kTileRows = 4;

// A view of op(A) or op(B) that owns nothing. A transpose only swaps the strides: with a stored
// stride of 7, at(2, 3) reads p[17] plain (s1 7, s2 1) and p[23] transposed (s1 1, s2 7).
template <typename T>
struct Strided {
  const T* p;
  int64_t s1;
  int64_t s2;
  T at(int64_t r, int64_t c) const { return p[r * s1 + c * s2]; }
};

// Lays the block out in panels of four rows, k by k, the order in which MicroKernelBody reads
// them. With mb 6 the second panel has two real rows and two of zeros. The bound is tested before
// the read, so padding does not touch memory past the operand.
template <typename T>
void PackA(const Strided<T>& a, int i0, int mb, int k0, int kb, T* dst) {
  for (int p = 0; p < mb; p += kTileRows) {
    for (int k = 0; k < kb; ++k)
      for (int r = 0; r < kTileRows; ++r)
        *dst++ = p + r < mb ? a.at(i0 + p + r, k0 + k) : T(0);
  }
}

// The column counterpart of PackA: for each k the NR values of a panel lie together. With NR 24,
// nb 50 gives panels of 24, 24 and 2 columns, the last with 22 zeros per k.
template <typename T, int NR>
void PackB(const Strided<T>& b, int k0, int kb, int j0, int nb, T* dst) {
  for (int q = 0; q < nb; q += NR) {
    for (int k = 0; k < kb; ++k)
      for (int c = 0; c < NR; ++c)
        *dst++ = q + c < nb ? b.at(k0 + k, j0 + q + c) : T(0);
  }
}

// Vectors of 32 bytes (split in two where the target has only 16-byte
// registers); each lane is one element of the tile, so every lane sums its
// own products in increasing k exactly as the scalar form would.
template <typename T>
struct Vec {
  typedef T type __attribute__((vector_size(32)));
  // Needs only the alignment of one T, so a load may start at any element of a packed panel;
  // may_alias permits reading T storage as a vector.
  typedef T unaligned
      __attribute__((vector_size(32), aligned(alignof(T)), may_alias));
  static constexpr int kLanes = 32 / sizeof(T);
};

// Multiplies a 4-row panel of A by an NR-column panel of B into a 4 x NR tile. rs and cs are the
// steps to the next row and column of the tile, so the same code serves C itself (ldc, 1) and the
// column-ordered scratch tile (1, 4). The full tile is computed each time, which is why short
// panels must be padded.
template <typename T, int NR>
__attribute__((always_inline)) inline void MicroKernelBody(
    int kb,
    const T* __restrict ap,
    const T* __restrict bp,
    T* c,
    int64_t rs,
    int64_t cs,
    T alpha,
    T beta) {
  using V = typename Vec<T>::type;
  constexpr int kL = Vec<T>::kLanes;
  // Three vectors per row for both types: 24 / 8 for float, 12 / 4 for double. NR must be a
  // multiple of the lane count, or acc and sums would differ in size and the memcpy below would be
  // wrong.
  constexpr int kCols = NR / kL;
  V acc[kTileRows][kCols];
#pragma GCC unroll 4
  for (int i = 0; i < kTileRows; ++i)
#pragma GCC unroll 4
    for (int v = 0; v < kCols; ++v)
      acc[i][v] = V{};
  for (int k = 0; k < kb; ++k) {
    using U = typename Vec<T>::unaligned;
    V b[kCols];
#pragma GCC unroll 4
    for (int v = 0; v < kCols; ++v)
      b[v] = *reinterpret_cast<const U*>(bp + NR * k + v * kL);
    const T* av = ap + kTileRows * k;
#pragma GCC unroll 4
    for (int i = 0; i < kTileRows; ++i) {
      // One element of A is spread over all lanes, so lane l of acc[i][v] collects the products
      // for column v * kL + l and sums are not split across lanes.
      V a;
#pragma GCC unroll 8
      for (int l = 0; l < kL; ++l)
        a[l] = av[i];
#pragma GCC unroll 4
      for (int v = 0; v < kCols; ++v)
        acc[i][v] += a * b[v];
    }
  }
  T sums[kTileRows][NR];
  // The vectors of a row lie in column order, so the bytes of acc can be read as sums[i][j]: float
  // column 13 is lane 5 of vector 1.
  __builtin_memcpy(sums, acc, sizeof(sums));
  for (int i = 0; i < kTileRows; ++i)
    for (int j = 0; j < NR; ++j) {
      // Beta is settled before the sum is added. For beta 0 the cell becomes +0 without being
      // read, and adding to it stores a sum of -0 as +0.
      T* cell = c + i * rs + j * cs;
      if (beta == T(0))
        *cell = T(0);
      else if (!(beta == T(1)))
        *cell *= beta;
      *cell += alpha == T(1) ? sums[i][j] : alpha * sums[i][j];
    }
}

// Left undefined, so an element type other than float or double does not compile.
template <typename T>
struct Kernel;
template <>
struct Kernel<float> {
  static constexpr int kNR = 24;
  NEXA_INLINE static void Run(int kb,
                              const float* ap,
                              const float* bp,
                              float* c,
                              int64_t rs,
                              int64_t cs,
                              float alpha,
                              float beta) {
    MicroKernelBody<float, kNR>(kb, ap, bp, c, rs, cs, alpha, beta);
  }
};
template <>
struct Kernel<double> {
  static constexpr int kNR = 12;
  NEXA_INLINE static void Run(int kb,
                              const double* ap,
                              const double* bp,
                              double* c,
                              int64_t rs,
                              int64_t cs,
                              double alpha,
                              double beta) {
    MicroKernelBody<double, kNR>(kb, ap, bp, c, rs, cs, alpha, beta);
  }
};

// Walks blocks of M, then K, then N. The panels of A are packed once per M and K block and reused
// for every N block. Both buffers are obtained before C is written, so on NEXA_RET_ERR_MEM C is
// unchanged.
template <typename T>
NEXA_INLINE int GemmBlocked(int m,
                            int n,
                            int k_count,
                            const Strided<T>& a,
                            T alpha,
                            T beta,
                            const Strided<T>& b,
                            T* c,
                            int ldc) {
  constexpr int NR = Kernel<T>::kNR;
  T* pa = static_cast<T*>(
      nexa_malloc(int64_t{kBlockM} * kBlockK * int64_t{sizeof(T)}));
  T* pb = static_cast<T*>(
      nexa_malloc(int64_t{kBlockK} * kBlockN * int64_t{sizeof(T)}));
  if (!pa || !pb) {
    nexa_free(pa);
    nexa_free(pb);
    return NEXA_RET_ERR_MEM;
  }
  T scratch[kTileRows * NR];
  for (int i0 = 0; i0 < m; i0 += kBlockM) {
    const int mb = m - i0 < kBlockM ? m - i0 : kBlockM;
    for (int k0 = 0; k0 < k_count; k0 += kBlockK) {
      const int kb = k_count - k0 < kBlockK ? k_count - k0 : kBlockK;
      // Each M block starts again at k0 0, so a row of C meets beta once and later K blocks add to
      // it. With K 600 and beta 0 the first 512 terms overwrite C and the other 88 are added.
      const T bk = k0 == 0 ? beta : T(1);
      PackA(a, i0, mb, k0, kb, pa);
      for (int j0 = 0; j0 < n; j0 += kBlockN) {
        const int nb = n - j0 < kBlockN ? n - j0 : kBlockN;
        PackB<T, NR>(b, k0, kb, j0, nb, pb);
        for (int p = 0; p < mb; p += kTileRows) {
          // A panel takes 4 * kb values and p advances by four rows, so p * kb is where its panel
          // starts: p 8 with kb 100 gives 800, the third panel. The same holds for q and NR below.
          const T* ap = pa + int64_t{p} * kb;
          const int rows = mb - p < kTileRows ? mb - p : kTileRows;
          for (int q = 0; q < nb; q += NR) {
            const T* bp = pb + int64_t{q} * kb;
            const int cols = nb - q < NR ? nb - q : NR;
            T* tile = c + int64_t{i0 + p} * ldc + j0 + q;
            // Only a full tile may go straight to C, because the kernel writes all 4 * NR cells.
            if (rows == kTileRows && cols == NR) {
              Kernel<T>::Run(kb, ap, bp, tile, ldc, 1, alpha, bk);
              continue;
            }
            // An edge tile is computed whole into scratch, without beta, and just its rows x cols
            // part is merged into C. scratch is ordered by column: row 2, column 5 is at 2 + 5 * 4
            // = 22.
            Kernel<T>::Run(kb, ap, bp, scratch, 1, kTileRows, alpha, T(0));
            for (int i = 0; i < rows; ++i)
              for (int j = 0; j < cols; ++j) {
                T* cell = tile + int64_t{i} * ldc + j;
                // Adding to T(0) mirrors the store in the kernel, so the sign of a zero does not
                // depend on whether the cell fell in a full or an edge tile.
                const T v = scratch[i + j * kTileRows];
                *cell = bk == T(0) ? T(0) + v : *cell * bk + v;
              }
          }
        }
      }
    }
  }
  nexa_free(pa);
  nexa_free(pb);
  return NEXA_RET_OK;
}

// The four small walks, by form: nn, nt, tn, tt.
enum SmallForm { kNn = 0, kNt = 1, kTn = 2, kTt = 3 };

// ah and aw describe A as stored, so the transposed forms swap them: a stored 3 x 5 A under kTn
// gives C five rows, with K 3.
template <typename T>
NEXA_INLINE int SmallBody(int form,
                          const T* a,
                          int ah,
                          int aw,
                          int lda,
                          const T* b,
                          int n,
                          T alpha,
                          T beta,
                          int ldb,
                          T* c,
                          int ldc) {
  switch (form) {
    case kNn:
      return RowUpdate<T>(a, ah, aw, lda, 1, b, n, alpha, beta, ldb, c, ldc);
    case kTn:
      return RowUpdate<T>(a, aw, ah, 1, lda, b, n, alpha, beta, ldb, c, ldc);
    case kNt:
      return DotBlocks<T>(a, ah, aw, lda, b, n, alpha, beta, ldb, c, ldc);
    default:
      return GatheredDotBlocks<T>(a, aw, ah, lda, b, n, alpha, beta, ldb, c,
                                  ldc, sizeof(T) == 4 ? 537 : 1266);
  }
}

// One copy of the small walks and of the blocked product per level.
#define NEXA_GEMM_COPIES(suffix, target)                                       \
  template <typename T>                                                        \
  target int Small##suffix(int form, const T* a, int ah, int aw, int lda,      \
                           const T* b, int n, T alpha, T beta, int ldb, T* c,  \
                           int ldc) {                                          \
    return SmallBody<T>(form, a, ah, aw, lda, b, n, alpha, beta, ldb, c, ldc); \
  }                                                                            \
  template <typename T>                                                        \
  target int Blocked##suffix(int m, int n, int k, const Strided<T>& a,         \
                             T alpha, T beta, const Strided<T>& b, T* c,       \
                             int ldc) {                                        \
    return GemmBlocked<T>(m, n, k, a, alpha, beta, b, c, ldc);                 \
  }

// The empty target is the baseline build. The bodies are forced inline because a function's target
// covers only the code compiled inside it.
NEXA_GEMM_COPIES(Base, )
NEXA_GEMM_COPIES(Avx2, NEXA_TARGET_AVX2)

template <typename T>
struct GemmCopy {
  int (*small)(int, const T*, int, int, int, const T*, int, T, T, int, T*, int);
  int (*blocked)(int,
                 int,
                 int,
                 const Strided<T>&,
                 T,
                 T,
                 const Strided<T>&,
                 T*,
                 int);
};

// The copies of the process's level; the AVX-512 level runs the AVX2 copy
// (the 32-byte vectors gain nothing wider).
template <typename T>
const GemmCopy<T>& GemmCopyNow() {
  // Indexed by level, so the entries must stay in level order and the level must lie in 0 to 2.
  // Naming the templates here also instantiates them for T.
  static constexpr GemmCopy<T> kCopies[3] = {
      {SmallBase<T>, BlockedBase<T>},
      {SmallAvx2<T>, BlockedAvx2<T>},
      {SmallAvx2<T>, BlockedAvx2<T>},
  };
  return kCopies[nexa_simd_level()];
}

// Settles the cases without products itself and sends the rest to the blocked product, with the
// transpose flags turned into strides. The small walks are not used on this path.
template <typename T>
int GemmFront(int ta,
              int tb,
              int m,
              int n,
              int k_count,
              const T* a,
              int lda,
              const T* b,
              int ldb,
              T* c,
              int ldc,
              T alpha,
              T beta) {
  if (m <= 0 || n <= 0)
    return NEXA_RET_OK;
  // A and B are not read here, so a NaN in them does not reach C. For k_count 0 the beta step has
  // to happen here, because GemmBlocked applies beta inside its K loop, which would not run.
  if (alpha == T(0) || k_count <= 0) {
    if (beta == T(1))
      return NEXA_RET_OK;
    for (int i = 0; i < m; ++i)
      BetaRow(c + int64_t{i} * ldc, n, beta);
    return NEXA_RET_OK;
  }
  const int64_t sa1 = ta ? 1 : lda, sa2 = ta ? lda : 1;
  const int64_t sb1 = tb ? 1 : ldb, sb2 = tb ? ldb : 1;
  // The branch not chosen is discarded for each T; with a plain if, passing float pointers to the
  // double function would not compile.
  if constexpr (sizeof(T) == 4)
    return gemm_blocked_real32(m, n, k_count, a, sa1, sa2, alpha, beta, b, sb1,
                               sb2, c, ldc);
  else
    return gemm_blocked_real64(m, n, k_count, a, sa1, sa2, alpha, beta, b, sb1,
                               sb2, c, ldc);
}

}  // namespace

// C needs ah rows for nn and nt, aw rows for tn and tt, and n columns in each form. The tt form
// allocates and can return NEXA_RET_ERR_MEM; the other three return NEXA_RET_OK.
#define NEXA_SMALL_KERNELS(T, suffix)                                          \
  int small_gemm_nn_##suffix(const T* a, int ah, int aw, int lda, const T* b,  \
                             int n, T alpha, T beta, int ldb, T* c, int ldc) { \
    return GemmCopyNow<T>().small(kNn, a, ah, aw, lda, b, n, alpha, beta, ldb, \
                                  c, ldc);                                     \
  }                                                                            \
  int small_gemm_tn_##suffix(const T* a, int ah, int aw, int lda, const T* b,  \
                             int n, T alpha, T beta, int ldb, T* c, int ldc) { \
    return GemmCopyNow<T>().small(kTn, a, ah, aw, lda, b, n, alpha, beta, ldb, \
                                  c, ldc);                                     \
  }                                                                            \
  int small_gemm_nt_##suffix(const T* a, int ah, int aw, int lda, const T* b,  \
                             int n, T alpha, T beta, int ldb, T* c, int ldc) { \
    return GemmCopyNow<T>().small(kNt, a, ah, aw, lda, b, n, alpha, beta, ldb, \
                                  c, ldc);                                     \
  }                                                                            \
  int small_gemm_tt_##suffix(const T* a, int ah, int aw, int lda, const T* b,  \
                             int n, T alpha, T beta, int ldb, T* c, int ldc) { \
    return GemmCopyNow<T>().small(kTt, a, ah, aw, lda, b, n, alpha, beta, ldb, \
                                  c, ldc);                                     \
  }

NEXA_SMALL_KERNELS(float, real32)
NEXA_SMALL_KERNELS(double, real64)

int gemm_real32(int ta,
                int tb,
                int m,
                int n,
                int k,
                const float* a,
                int lda,
                const float* b,
                int ldb,
                float* c,
                int ldc,
                float alpha,
                float beta) {
  // A non-zero ta or tb means transposed, while lda and ldb stay the strides of the matrices as
  // stored.
  return GemmFront<float>(ta, tb, m, n, k, a, lda, b, ldb, c, ldc, alpha, beta);
}

int gemm_real64(int ta,
                int tb,
                int m,
                int n,
                int k,
                const double* a,
                int lda,
                const double* b,
                int ldb,
                double* c,
                int ldc,
                double alpha,
                double beta) {
  return GemmFront<double>(ta, tb, m, n, k, a, lda, b, ldb, c, ldc, alpha,
                           beta);
}

// Takes op(A) and op(B) by strides: sa1 and sb1 step to the next row, sa2 and sb2 to the next
// column. A direct call with k 0 runs no K block and leaves C as it was, without the beta step
// that GemmFront would apply.
int gemm_blocked_real32(int m,
                        int n,
                        int k,
                        const float* a,
                        int64_t sa1,
                        int64_t sa2,
                        float alpha,
                        float beta,
                        const float* b,
                        int64_t sb1,
                        int64_t sb2,
                        float* c,
                        int ldc) {
  return GemmCopyNow<float>().blocked(m, n, k, Strided<float>{a, sa1, sa2},
                                      alpha, beta, Strided<float>{b, sb1, sb2},
                                      c, ldc);
}

// Same blocks as the float form, but with panels of 12 columns, so tiles and padding fall at
// different places.
int gemm_blocked_real64(int m,
                        int n,
                        int k,
                        const double* a,
                        int64_t sa1,
                        int64_t sa2,
                        double alpha,
                        double beta,
                        const double* b,
                        int64_t sb1,
                        int64_t sb2,
                        double* c,
                        int ldc) {
  return GemmCopyNow<double>().blocked(m, n, k, Strided<double>{a, sa1, sa2},
                                       alpha, beta,
                                       Strided<double>{b, sb1, sb2}, c, ldc);
}
