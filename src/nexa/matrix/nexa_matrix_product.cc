/*
 * Sets identities, transposes records and routes matrix products to the kernel that suits their
 * size and element type. The transpose swaps in place when both records point at the same data and
 * otherwise copies in tiles. For products, nexa_matrix_mul supplies alpha 1 and beta 0 to
 * nexa_matrix_gemm, which checks the records, picks small or blocked by element count, and hands
 * over to Dispatch. Dispatch checks the shapes, turns byte row lengths into element strides and
 * calls the kernel, whose return code goes back to the caller unchanged.
 */
#include "nexa/matrix/nexa_matrix_product.h"

#include <string.h>

#include "nexa/nexa_base.h"

namespace {

constexpr const char kL1[] = "face-beauty/src/matrix/nexa_matrix_basic_l1";
constexpr const char kL2[] = "face-beauty/src/matrix/nexa_matrix_basic_l2";
constexpr const char kL3[] = "face-beauty/src/matrix/nexa_matrix_basic_l3";
constexpr uint32_t kF32 = 6;
constexpr uint32_t kF64 = 7;

// Leading dimension in elements; -1 when the row length is not a whole
// number of elements or shorter than a row.
int64_t LeadingDim(const nexa_image* m, int64_t element_bytes) {
  // For floats 5 wide, a row length of 24 bytes gives 6, while 22 (not whole) and 16 (only 4
  // elements) both give -1.
  if (m->row_length0 % element_bytes != 0)
    return -1;
  const int64_t ld = m->row_length0 / element_bytes;
  // The upper bound is what lets Dispatch narrow the result to int without loss.
  return ld >= m->width && ld <= INT32_MAX ? ld : -1;
}

// Transposes an n x n block whose rows lie n elements apart. Starting k at i + 1 visits each pair
// across the diagonal once; starting at 0 would swap every pair twice and restore the input. With
// n = 6 and i = 0, the group of four takes columns 1 to 4 and the tail takes column 5.
template <typename T>
void SwapInPlace(T* d, int n) {
  for (int i = 0; i < n; ++i) {
    int k = i + 1;
    for (; k + 4 <= n; k += 4)
      for (int q = 0; q < 4; ++q) {
        const T t = d[int64_t{i} * n + k + q];
        d[int64_t{i} * n + k + q] = d[int64_t{k + q} * n + i];
        d[int64_t{k + q} * n + i] = t;
      }
    for (; k < n; ++k) {
      const T t = d[int64_t{i} * n + k];
      d[int64_t{i} * n + k] = d[int64_t{k} * n + i];
      d[int64_t{k} * n + i] = t;
    }
  }
}

// Eight-row bands in 8 x 8 tiles keep both sides' cache lines in use.
template <typename T>
void TransposeCopy(const T* src, int count, int rows, int ss, int ds, T* dst) {
  // Here i is a destination row and k a destination column. With 10 rows and a count of 9, rows 0
  // to 7 take one full tile and then column 8 on its own, and rows 8 and 9 go through the last
  // loop. The source must not be the destination, because values still to be read would be
  // overwritten.
  int i = 0;
  for (; i + 8 <= rows; i += 8) {
    int k = 0;
    for (; k + 8 <= count; k += 8)
      for (int kk = 0; kk < 8; ++kk)
        for (int ii = 0; ii < 8; ++ii)
          dst[int64_t{i + ii} * ds + k + kk] =
              src[int64_t{k + kk} * ss + i + ii];
    for (; k < count; ++k)
      for (int ii = 0; ii < 8; ++ii)
        dst[int64_t{i + ii} * ds + k] = src[int64_t{k} * ss + i + ii];
  }
  for (; i < rows; ++i)
    for (int k = 0; k < count; ++k)
      dst[int64_t{i} * ds + k] = src[int64_t{k} * ss + i];
}

}  // namespace

// Elements move as raw 32-bit words, so integers and floats share this path and no bit pattern is
// altered.
void transpose_copy_32bit(const void* src,
                          int count,
                          int rows,
                          int src_stride,
                          int dst_stride,
                          void* dst) {
  TransposeCopy(static_cast<const uint32_t*>(src), count, rows, src_stride,
                dst_stride, static_cast<uint32_t*>(dst));
}

void transpose_copy_64bit(const void* src,
                          int count,
                          int rows,
                          int src_stride,
                          int dst_stride,
                          void* dst) {
  TransposeCopy(static_cast<const uint64_t*>(src), count, rows, src_stride,
                dst_stride, static_cast<uint64_t*>(dst));
}

int nexa_matrix_set_identity(nexa_image* m) {
  if (!m || m->height != m->width || !m->data || m->depth < 1) {
    nexa_report(nexa_message(NEXA_RET_ERR_PARA), kL1, 2205);
    return NEXA_RET_ERR_PARA;
  }
  // Clears whole rows, padding included, and runs before the format is looked at, so an
  // unsupported code still loses its data.
  memset(m->data, 0,
         static_cast<size_t>(m->height * m->row_length0 * m->depth));
  if (m->code == kF32) {
    // Each row is found by its byte row length and only then indexed as floats, which keeps the
    // diagonal right when rows are padded.
    for (int i = 0; i < m->height; ++i)
      reinterpret_cast<float*>(m->data + i * m->row_length0)[i] = 1.0f;
  } else if (m->code == kF64) {
    for (int i = 0; i < m->height; ++i)
      reinterpret_cast<double*>(m->data + i * m->row_length0)[i] = 1.0;
  } else {
    nexa_report(nexa_message(NEXA_RET_ERR_NOT_SUPPORT), kL1, 2222);
    return NEXA_RET_ERR_NOT_SUPPORT;
  }
  return NEXA_RET_OK;
}

int nexa_matrix_transpose(nexa_image* dst, const nexa_image* src) {
  // Codes must match and the source must have one channel, so the base type alone decides the
  // element size from here on.
  if (!dst || !src || dst->depth != 1 || src->depth != 1 ||
      src->channels != 1 || dst->code != src->code ||
      dst->height != src->width || dst->width != src->height || !dst->data ||
      !src->data) {
    nexa_report(nexa_message(NEXA_RET_ERR_PARA), kL2, 1411);
    return NEXA_RET_ERR_PARA;
  }
  const uint32_t base = src->code & 7;
  if (dst->data == src->data) {
    // Swapping pairs across the diagonal works only when rows and columns are equally long, so
    // other shapes need a separate destination.
    if (dst->height != dst->width) {
      nexa_report(nexa_message(NEXA_RET_ERR_PARA), kL2, 1417);
      return NEXA_RET_ERR_PARA;
    }
    // Base types 4 to 6 are all 4 bytes wide, so they can share the 32-bit routines.
    if (base >= 4 && base <= 6) {
      SwapInPlace(reinterpret_cast<uint32_t*>(dst->data), dst->height);
    } else if (base == 7) {
      SwapInPlace(reinterpret_cast<uint64_t*>(dst->data), dst->height);
    } else {
      nexa_report(nexa_message(NEXA_RET_ERR_NOT_SUPPORT), kL2, 1425);
      return NEXA_RET_ERR_NOT_SUPPORT;
    }
    return NEXA_RET_OK;
  }
  if (base >= 4 && base <= 6) {
    // The count is the destination's width and the rows its height. For a packed 2 x 3 source the
    // call is count 2, rows 3, strides 3 and 2, and source element (1, 2) at index 5 lands at (2,
    // 1), also index 5.
    transpose_copy_32bit(src->data, dst->width, dst->height, dst->height,
                         dst->width, dst->data);
  } else if (base == 7) {
    transpose_copy_64bit(src->data, dst->width, dst->height, dst->height,
                         dst->width, dst->data);
  } else {
    nexa_report(nexa_message(NEXA_RET_ERR_NOT_SUPPORT), kL2, 1439);
    return NEXA_RET_ERR_NOT_SUPPORT;
  }
  return NEXA_RET_OK;
}

namespace {

template <typename T>
using SmallKernel =
    int (*)(const T*, int, int, int, const T*, int, T, T, int, T*, int);

// Shared by both element types; T must match the records' code, since the data, alpha and beta are
// all cast to it. Refusals here return the code without a report, unlike those in
// nexa_matrix_gemm.
template <typename T>
int Dispatch(nexa_image* c,
             const nexa_image* a,
             bool ta,
             const nexa_image* b,
             bool tb,
             const void* alpha_p,
             const void* beta_p,
             bool small,
             const SmallKernel<T> kernels[4],
             int (*blocked)(int,
                            int,
                            int,
                            int,
                            int,
                            const T*,
                            int,
                            const T*,
                            int,
                            T*,
                            int,
                            T,
                            T)) {
  // The inner extents, then C against M x N: a C of another shape would be
  // written past its end or left partly stale.
  const int m = ta ? a->width : a->height;
  // For A stored 2 x 3 and transposed, M is 3 and K is 2, so op(B) needs 2 rows and C needs 3.
  const int k = ta ? a->height : a->width;
  const int kb = tb ? b->width : b->height;
  const int n = tb ? b->height : b->width;
  if (k != kb || c->height != m || c->width != n || !alpha_p || !beta_p)
    return NEXA_RET_ERR_PARA;
  // Strides are checked before any data is read; a negative one would send the kernels outside the
  // rows.
  const int64_t lda = LeadingDim(a, sizeof(T));
  const int64_t ldb = LeadingDim(b, sizeof(T));
  const int64_t ldc = LeadingDim(c, sizeof(T));
  if (lda < 0 || ldb < 0 || ldc < 0 || !a->data || !b->data || !c->data)
    return NEXA_RET_ERR_PARA;
  const T alpha = *static_cast<const T*>(alpha_p);
  const T beta = *static_cast<const T*>(beta_p);
  const T* ad = reinterpret_cast<const T*>(a->data);
  const T* bd = reinterpret_cast<const T*>(b->data);
  T* cd = reinterpret_cast<T*>(c->data);
  // The small kernels take A's stored height and width, whereas the blocked product takes the
  // extents after transposition. The index puts A in the high bit: A transposed and B not gives 2,
  // the tn kernel.
  if (small)
    return kernels[(ta ? 2 : 0) + (tb ? 1 : 0)](
        ad, a->height, a->width, static_cast<int>(lda), bd, n, alpha, beta,
        static_cast<int>(ldb), cd, static_cast<int>(ldc));
  return blocked(ta, tb, m, c->width, k, ad, static_cast<int>(lda), bd,
                 static_cast<int>(ldb), cd, static_cast<int>(ldc), alpha, beta);
}

// The order nn, nt, tn, tt must stay in step with the index computed in Dispatch.
const SmallKernel<float> kSmall32[4] = {
    small_gemm_nn_real32, small_gemm_nt_real32, small_gemm_tn_real32,
    small_gemm_tt_real32};
const SmallKernel<double> kSmall64[4] = {
    small_gemm_nn_real64, small_gemm_nt_real64, small_gemm_tn_real64,
    small_gemm_tt_real64};

}  // namespace

int nexa_matrix_gemm(nexa_image* c,
                     const nexa_image* a,
                     int transpose_a,
                     const nexa_image* b,
                     int transpose_b,
                     const void* alpha,
                     const void* beta) {
  // Both factors are compared with C's code, so the tests on C's code below settle the type of all
  // three. Shapes, strides and data pointers are left to Dispatch.
  if (!c || !a || !b || a->code != c->code || b->code != c->code ||
      a->depth != 1 || b->depth != 1 || c->depth != 1) {
    nexa_report("NEXA_RET_ERR_PARA", kL3, 47);
    return NEXA_RET_ERR_PARA;
  }
  // Counts stored elements of the two factors, without row padding or C. Two 300 x 300 factors
  // make exactly 180000 and stay small; 300 x 301 by 301 x 300 makes 180600 and is blocked.
  const int64_t s =
      int64_t{a->height} * a->width + int64_t{b->height} * b->width;
  const bool small = s <= NEXA_GEMM_SMALL_LIMIT;
  const bool ta = transpose_a != 0;
  const bool tb = transpose_b != 0;
  if (c->code == kF64)
    return Dispatch<double>(c, a, ta, b, tb, alpha, beta, small, kSmall64,
                            gemm_real64);
  if (c->code == kF32)
    return Dispatch<float>(c, a, ta, b, tb, alpha, beta, small, kSmall32,
                           gemm_real32);
  nexa_report("NEXA_RET_ERR_NOT_SUPPORT", kL3, small ? 120 : 185);
  return NEXA_RET_ERR_NOT_SUPPORT;
}

int nexa_matrix_mul(nexa_image* c,
                    const nexa_image* a,
                    int transpose_a,
                    const nexa_image* b,
                    int transpose_b) {
  // A is checked here because its code is read next; nexa_matrix_gemm checks the other two.
  if (!a)
    return NEXA_RET_ERR_PARA;
  // The scalars must have the element type that Dispatch will read through the pointers: a float
  // behind a double pointer would be read past its end.
  if ((a->code & 7) == kF64) {
    const double one = 1.0, zero = 0.0;
    return nexa_matrix_gemm(c, a, transpose_a, b, transpose_b, &one, &zero);
  }
  // Other codes also get the float pair, but nexa_matrix_gemm refuses anything except code 6 here
  // before the scalars are read.
  const float one = 1.0f, zero = 0.0f;
  return nexa_matrix_gemm(c, a, transpose_a, b, transpose_b, &one, &zero);
}
