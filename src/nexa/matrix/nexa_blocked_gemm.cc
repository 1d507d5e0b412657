/*
 * Multiplies row-major float matrices by cutting them into blocks of at most 512 per dimension and
 * packing each block into narrow panels that a micro kernel reads in sequence. The blocked product
 * packs A and B, then mat_mul_kernel_row_major walks the tiles of C and calls the kernel, through
 * a scratch tile where the edge is incomplete. The caller's beta applies to the first K block
 * only; later blocks add to what is already in C, so they must come after it. Without pack
 * buffers, the same tiles can be computed from panels on the stack.
 */
#include "nexa/matrix/nexa_blocked_gemm.h"

#include <string.h>

#include "nexa/nexa_base.h"
#include "nexa/nexa_simd.h"

// The helpers carry no instruction set of their own. Forced inlining compiles them inside each
// wrapper, so the same body becomes AVX2 code in one and baseline code in the other.
#define NEXA_INLINE __attribute__((always_inline)) inline

// The 8-wide vectors only pass between always-inlined helpers, never across
// a call boundary, so the AVX argument-passing note does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace {

// A multiple of both 8 and 16, so with those panel widths full blocks split without padding and
// only the last block of a dimension can need it.
constexpr int32_t kBlock = 512;
// The largest tile a stack scratch serves (8 x 8 and 1 x 16 are used).
constexpr int32_t kMaxTile = 256;
// Widest panel the stack route accepts. Each of its two buffers takes 16 * 512 floats, or 32 KiB.
constexpr int32_t kMaxPanel = 16;

typedef float V8 __attribute__((vector_size(32), aligned(4)));

// Copying through memcpy accepts any float address, so neither packed buffers nor C need 32-byte
// alignment. Eight floats must be readable at p.
NEXA_INLINE V8 Load8(const float* p) {
  V8 v;
  memcpy(&v, p, sizeof(v));
  return v;
}
NEXA_INLINE void Store8(float* p, V8 v) {
  memcpy(p, &v, sizeof(v));
}

// Each lane is one element of C: its terms arrive in increasing k, the
// product rounded before the addition (contraction is off for the tree).
// R rows of the 8-row panel, their sums held in R vector registers.
template <int R>
NEXA_INLINE void KernelRows(int32_t k,
                            const float* a,
                            const float* b,
                            float* c,
                            int32_t ldc,
                            float beta) {
  V8 acc[R];
#pragma GCC unroll 8
  // With k = 0 the sums stay zero and the tile receives just its base value.
  for (int r = 0; r < R; ++r)
    acc[r] = V8{};
  for (int32_t i = 0; i < k; ++i) {
    const V8 bv = Load8(b + int64_t{i} * 8);
    // The stride in A is 8 even when R is 4, because the panel is packed for eight rows. Step i =
    // 3 reads b[24..31], and row 2 multiplies them all by a[26].
    const float* ar = a + int64_t{i} * 8;
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
      acc[r] = acc[r] + ar[r] * bv;
  }
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) {
    float* row = c + int64_t{r} * ldc;
    // beta 0 first clears the tile: 0 + sum, never the stale value.
    const V8 base = beta == 0.0f ? V8{} : Load8(row);
    // C joins after the products have been summed. Starting the sum from C instead could change
    // the last bits.
    Store8(row, base + acc[r]);
  }
}

// The baseline's 8-wide vectors are register pairs: it walks K twice, four
// rows at a time, to keep its sums within its sixteen registers.
template <bool kWide>
NEXA_INLINE void Kernel8x8Body(int32_t k,
                               const float* a,
                               const float* b,
                               float* c,
                               int32_t ldc,
                               float beta) {
  // A template constant, so each instance keeps just one branch.
  if (kWide) {
    KernelRows<8>(k, a, b, c, ldc, beta);
  } else {
    KernelRows<4>(k, a, b, c, ldc, beta);
    // Rows 4 to 7 sit in the second half of each group of eight in A, hence a + 4 with the same
    // stride. No row depends on another, so splitting the walk leaves the results unchanged.
    KernelRows<4>(k, a + 4, b, c + int64_t{4} * ldc, ldc, beta);
  }
}

NEXA_INLINE void Kernel1x16Body(int32_t k,
                                const float* a,
                                const float* b,
                                float* c,
                                float beta) {
  // Unlike the 8 x 8 kernel, the sum starts from C itself and the products are added to it one by
  // one. With beta 0 the old contents are not even read.
  V8 lo = beta == 0.0f ? V8{} : Load8(c);
  V8 hi = beta == 0.0f ? V8{} : Load8(c + 8);
  for (int32_t i = 0; i < k; ++i) {
    const float w = a[i];
    lo = lo + w * Load8(b + int64_t{i} * 16);
    hi = hi + w * Load8(b + int64_t{i} * 16 + 8);
  }
  Store8(c, lo);
  Store8(c + 8, hi);
}

void Kernel8x8Base(int32_t k,
                   const float* a,
                   const float* b,
                   float* c,
                   int32_t ldc,
                   float beta) {
  Kernel8x8Body<false>(k, a, b, c, ldc, beta);
}
// Must run only on a processor with AVX2; the public kernel checks the level before coming here.
NEXA_TARGET_AVX2 void Kernel8x8Avx2(int32_t k,
                                    const float* a,
                                    const float* b,
                                    float* c,
                                    int32_t ldc,
                                    float beta) {
  Kernel8x8Body<true>(k, a, b, c, ldc, beta);
}
void Kernel1x16Base(int32_t k,
                    const float* a,
                    const float* b,
                    float* c,
                    float beta) {
  Kernel1x16Body(k, a, b, c, beta);
}
NEXA_TARGET_AVX2 void Kernel1x16Avx2(int32_t k,
                                     const float* a,
                                     const float* b,
                                     float* c,
                                     float beta) {
  Kernel1x16Body(k, a, b, c, beta);
}

// Packs rows [0, rows) x columns [0, k) of `a` as `copy_a_blocked` does.
void PackA(int32_t rows,
           int32_t k,
           int32_t mr,
           const float* a,
           int64_t lda,
           float* packed) {
  // Ten rows with mr = 8 make one full panel and a rest of 2, so the output takes 16 * k floats.
  // The buffer must have room for the row count rounded up to a multiple of mr.
  const int32_t full = rows / mr;
  const int32_t rest = rows % mr;
  if (k < 1)
    return;
  for (int32_t p = 0; p < full; ++p) {
    float* dst = packed + int64_t{p} * mr * k;
    const float* src = a + int64_t{p} * mr * lda;
    for (int32_t i = 0; i < k; ++i) {
      // Within a panel the mr values of one column lie side by side, which is the order in which
      // the kernel consumes them.
      for (int32_t r = 0; r < mr; ++r)
        dst[int64_t{i} * mr + r] = src[r * lda + i];
    }
  }
  if (rest > 0) {
    float* dst = packed + int64_t{full} * mr * k;
    const float* src = a + int64_t{full} * mr * lda;
    for (int32_t i = 0; i < k; ++i) {
      for (int32_t r = 0; r < rest; ++r)
        dst[int64_t{i} * mr + r] = src[r * lda + i];
      // Zero padding lets the kernel run at full height. Even if 0 times an infinity in B gives
      // NaN, it lands only in the padded rows, which Tile drops.
      for (int32_t r = rest; r < mr; ++r)
        dst[int64_t{i} * mr + r] = 0.0f;
    }
  }
}

void PackB(int32_t k,
           int32_t cols,
           int32_t nr,
           const float* b,
           int64_t ldb,
           float* packed) {
  const int32_t full = cols / nr;
  const int32_t rest = cols % nr;
  if (k < 1)
    return;
  for (int32_t q = 0; q < full; ++q) {
    // Panel q starts after q complete panels of nr * k floats. Inside it, each step of k holds nr
    // neighbouring values from one row of B.
    float* dst = packed + int64_t{q} * nr * k;
    for (int32_t i = 0; i < k; ++i)
      memcpy(dst + int64_t{i} * nr, b + i * ldb + int64_t{q} * nr,
             sizeof(float) * nr);
  }
  if (rest > 0) {
    float* dst = packed + int64_t{full} * nr * k;
    for (int32_t i = 0; i < k; ++i) {
      // Only the remaining columns are copied, so nothing past column cols of the row is read.
      // With 20 columns and nr = 16, the last panel holds 4 values and 12 zeros per row.
      memcpy(dst + int64_t{i} * nr, b + i * ldb + int64_t{full} * nr,
             sizeof(float) * rest);
      memset(dst + int64_t{i} * nr + rest, 0, sizeof(float) * (nr - rest));
    }
  }
}

// Limiting each side to 256 first keeps the product at 65536 or less, so the multiplication cannot
// overflow.
bool TileShapeOk(int32_t mr, int32_t nr) {
  return mr >= 1 && nr >= 1 && mr <= kMaxTile && nr <= kMaxTile &&
         mr * nr <= kMaxTile;
}

// One tile: in place when whole, else through the stack tile so the padded
// rows and columns never reach C.
void Tile(int32_t rows,
          int32_t cols,
          int32_t k,
          float* c,
          int32_t ldc,
          const float* pa,
          const float* pb,
          float alpha,
          float beta,
          int32_t mr,
          int32_t nr,
          nexa_mat_mul_micro_kernel kernel) {
  if (rows == mr && cols == nr) {
    kernel(k, pa, pb, c, ldc, alpha, beta);
    return;
  }
  alignas(32) float scratch[kMaxTile];
  // The scratch tile is uninitialised and has rows of nr floats, so the kernel gets nr as its row
  // length and beta 0. The caller's beta is applied while copying out.
  kernel(k, pa, pb, scratch, nr, alpha, 0.0f);
  for (int32_t r = 0; r < rows; ++r) {
    float* dst = c + int64_t{r} * ldc;
    const float* src = scratch + r * nr;
    // Only rows x cols values leave the scratch tile: beta 0 overwrites C, otherwise they are
    // added to it.
    if (beta == 0.0f) {
      memcpy(dst, src, sizeof(float) * cols);
    } else {
      for (int32_t j = 0; j < cols; ++j)
        dst[j] = dst[j] + src[j];
    }
  }
}

// Without pack buffers: each tile packs its own A and B panels on the stack
// (at most one K block deep), then runs the tile as the packed walk does.
void UnpackedBlocks(int32_t m,
                    int32_t n,
                    int32_t k,
                    const float* a,
                    int32_t lda,
                    const float* b,
                    float alpha,
                    float beta,
                    int32_t ldb,
                    float* c,
                    int32_t ldc,
                    int32_t mr,
                    int32_t nr,
                    nexa_mat_mul_micro_kernel kernel) {
  // The callers must keep mr and nr within kMaxPanel, since nothing here checks it. Panels are
  // repacked for every tile, trading speed for a fixed amount of memory.
  alignas(32) float pa[kMaxPanel * kBlock];
  alignas(32) float pb[kMaxPanel * kBlock];
  for (int32_t i0 = 0; i0 < m; i0 += mr) {
    const int32_t rows = m - i0 < mr ? m - i0 : mr;
    for (int32_t j0 = 0; j0 < n; j0 += nr) {
      const int32_t cols = n - j0 < nr ? n - j0 : nr;
      float* tile = c + int64_t{i0} * ldc + j0;
      int32_t k0 = 0;
      // The body runs once even for k = 0, so beta 0 still clears the tile.
      do {
        const int32_t kb = k - k0 < kBlock ? k - k0 : kBlock;
        PackA(rows, kb, mr, a + int64_t{i0} * lda + k0, lda, pa);
        PackB(kb, cols, nr, b + int64_t{k0} * ldb + j0, ldb, pb);
        // For k = 1200 the blocks are 512, 512 and 176 deep. The first takes the caller's beta and
        // the other two take 1, or they would wipe out the earlier partial sums.
        Tile(rows, cols, kb, tile, ldc, pa, pb, alpha, k0 == 0 ? beta : 1.0f,
             mr, nr, kernel);
        k0 += kb;
      } while (k0 < k);
    }
  }
}

}  // namespace

void copy_a_blocked(int32_t m,
                    int32_t k,
                    int32_t mr,
                    const float* a,
                    int32_t lda,
                    float* packed) {
  // Bad sizes and null pointers leave the output untouched without an error result; a k below 1 is
  // handled the same way inside PackA.
  if (m < 1 || mr < 1 || !a || !packed)
    return;
  PackA(m, k, mr, a, lda, packed);
}

void copy_b_blocked(int32_t k,
                    int32_t n,
                    int32_t nr,
                    const float* b,
                    int32_t ldb,
                    float* packed) {
  if (n < 1 || nr < 1 || !b || !packed)
    return;
  PackB(k, n, nr, b, ldb, packed);
}

void mat_mul_kernel_row_major(int32_t m,
                              int32_t n,
                              int32_t k,
                              float* c,
                              int32_t ldc,
                              const float* packed_a,
                              float alpha,
                              float beta,
                              const float* packed_b,
                              int32_t mr,
                              int32_t nr,
                              nexa_mat_mul_micro_kernel kernel) {
  // k = 0 is allowed, so an empty product can still clear C, but the packed pointers must be
  // non-null even then.
  if (m < 1 || n < 1 || k < 0 || !c || !packed_a || !packed_b || !kernel ||
      !TileShapeOk(mr, nr))
    return;
  for (int32_t i0 = 0; i0 < m; i0 += mr) {
    const int32_t rows = m - i0 < mr ? m - i0 : mr;
    // i0 is a multiple of mr, so i0 * k is exactly where its panel starts: with mr = 8 and k =
    // 100, row 8 begins at float 800. The B panels are located the same way from j0.
    const float* pa = packed_a + int64_t{i0} * k;
    for (int32_t j0 = 0; j0 < n; j0 += nr) {
      const int32_t cols = n - j0 < nr ? n - j0 : nr;
      Tile(rows, cols, k, c + int64_t{i0} * ldc + j0, ldc, pa,
           packed_b + int64_t{j0} * k, alpha, beta, mr, nr, kernel);
    }
  }
}

void blocked_mat_mul_row_major_real32(int32_t m,
                                      int32_t n,
                                      int32_t k,
                                      const float* a,
                                      int32_t lda,
                                      const float* b,
                                      float alpha,
                                      float beta,
                                      int32_t ldb,
                                      float* c,
                                      int32_t ldc,
                                      int32_t mr,
                                      int32_t nr,
                                      nexa_mat_mul_micro_kernel kernel) {
  if (m < 1 || n < 1 || k < 0 || !a || !b || !c || !kernel ||
      !TileShapeOk(mr, nr))
    return;
  // Room for the largest block this product packs, not a whole 512 x 512
  // one: small products (a 1-column patch matrix) would pay for 2 MiB.
  const int32_t m_top = m < kBlock ? m : kBlock;
  const int32_t n_top = n < kBlock ? n : kBlock;
  // At least 1, so that an empty product still requests a non-zero amount of memory.
  const int64_t k_top = k < 1 ? 1 : k < kBlock ? k : kBlock;
  // Rounded up to whole panels because packing pads the last one: 10 rows with mr = 8 need (17 /
  // 8) * 8 = 16.
  const int64_t a_rows = (m_top + mr - 1) / mr * int64_t{mr};
  const int64_t b_cols = (n_top + nr - 1) / nr * int64_t{nr};
  auto* pa = static_cast<float*>(nexa_malloc(a_rows * k_top * 4));
  auto* pb = static_cast<float*>(nexa_malloc(b_cols * k_top * 4));
  if (!pa || !pb) {
    nexa_free(pa);
    nexa_free(pb);
    // A product with no error result must still be right: the stack route
    // gives the same bits tile for tile.
    if (mr <= kMaxPanel && nr <= kMaxPanel)
      UnpackedBlocks(m, n, k, a, lda, b, alpha, beta, ldb, c, ldc, mr, nr,
                     kernel);
    return;
  }
  for (int32_t i0 = 0; i0 < m; i0 += kBlock) {
    const int32_t mb = m - i0 < kBlock ? m - i0 : kBlock;
    // K = 0 still runs one empty block, so beta 0 leaves C = 0 = A * B.
    int32_t k0 = 0;
    do {
      const int32_t kb = k - k0 < kBlock ? k - k0 : kBlock;
      // The packed A block serves every column block in the loop below, so it must not be
      // overwritten before that loop ends. B is packed again for each column block.
      PackA(mb, kb, mr, a + int64_t{i0} * lda + k0, lda, pa);
      for (int32_t j0 = 0; j0 < n; j0 += kBlock) {
        const int32_t nb = n - j0 < kBlock ? n - j0 : kBlock;
        PackB(kb, nb, nr, b + int64_t{k0} * ldb + j0, ldb, pb);
        // Blocks of k0 arrive in ascending order, so each part of C sees the caller's beta exactly
        // once, before anything is added to it.
        mat_mul_kernel_row_major(mb, nb, kb, c + int64_t{i0} * ldc + j0, ldc,
                                 pa, alpha, k0 == 0 ? beta : 1.0f, pb, mr, nr,
                                 kernel);
      }
      k0 += kb;
    } while (k0 < k);
  }
  nexa_free(pa);
  nexa_free(pb);
}

void mat_mul_micro_kernel_8x8(int32_t k,
                              const float* a,
                              const float* b,
                              float* c,
                              int32_t ldc,
                              float alpha,
                              float beta) {
  // The level is looked up on each call, once per tile, and both variants share one body apart
  // from how the rows are grouped.
  if (nexa_simd_level() >= NEXA_SIMD_AVX2)
    Kernel8x8Avx2(k, a, b, c, ldc, beta);
  else
    Kernel8x8Base(k, a, b, c, ldc, beta);
}

void mat_mul_micro_kernel_1x16(int32_t k,
                               const float* a,
                               const float* b,
                               float* c,
                               int32_t ldc,
                               float alpha,
                               float beta) {
  // The tile has a single row, so ldc is not needed by either variant. One call reads k floats of
  // A and 16 * k floats of B.
  if (nexa_simd_level() >= NEXA_SIMD_AVX2)
    Kernel1x16Avx2(k, a, b, c, beta);
  else
    Kernel1x16Base(k, a, b, c, beta);
}
