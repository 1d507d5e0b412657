/*
 * Checks that three matrix records agree, then runs one elimination template for float or double,
 * chosen by the base type. The template copies B into X unless they share data, reduces A and X
 * together, and substitutes back inside X. A is modified along the way, also when a later pivot is
 * refused.
 */
#include "nexa/matrix/nexa_solve_linear.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include "nexa/nexa_base.h"

namespace {

constexpr const char kNexaSolveLinearFile[] =
    "face-beauty/src/matrix/nexa_solve_linear";

template <typename T>
struct View {
  T* p;
  int64_t ld;
  T& at(int64_t r, int64_t c) { return p[r * ld + c]; }
};

// Row lengths are in bytes and View steps in elements, so a float row of 100 bytes gives a step of
// 25.
template <typename T>
View<T> ViewOf(const nexa_image* m) {
  return {reinterpret_cast<T*>(m->data), m->row_length0 / int64_t{sizeof(T)}};
}

template <typename T>
int Solve(nexa_image* xi, nexa_image* ai, const nexa_image* bi, T tolerance) {
  const int n = ai->height;
  const int m = bi->width;
  View<T> a = ViewOf<T>(ai);
  View<T> x = ViewOf<T>(xi);
  if (xi->data != bi->data) {
    View<T> b = ViewOf<T>(bi);
    // memmove: records lent over one block may overlap without being one.
    for (int r = 0; r < n; ++r)
      memmove(&x.at(r, 0), &b.at(r, 0), sizeof(T) * m);
  }
  for (int k = 0; k < n; ++k) {
    int p = k;
    T best = fabs(a.at(k, k));
    for (int r = k + 1; r < n; ++r)
      if (fabs(a.at(r, k)) > best) {
        best = fabs(a.at(r, k));
        p = r;
      }
    // Also refuses a not-a-number pivot, which no comparison would pick.
    if (!(best >= tolerance)) {
      nexa_print("\nIt's not a full rank matrix\n");
      return NEXA_RET_ERR_UNKNOWN;
    }
    // The swap starts at column k because the entries left of it are leftovers of earlier steps
    // that are not read again.
    if (p != k) {
      for (int c = k; c < n; ++c) {
        const T t = a.at(k, c);
        a.at(k, c) = a.at(p, c);
        a.at(p, c) = t;
      }
      for (int j = 0; j < m; ++j) {
        const T t = x.at(k, j);
        x.at(k, j) = x.at(p, j);
        x.at(p, j) = t;
      }
    }
    // Holding the negated reciprocal lets the row updates add instead of subtract. A pivot of 4
    // gives d = -0.25, and 0.25 is stored on the diagonal, so back substitution multiplies instead
    // of dividing.
    const T d = T(-1) / a.at(k, k);
    a.at(k, k) = -d;
    for (int r = k + 1; r < n; ++r) {
      const T f = a.at(r, k) * d;
      for (int c = k + 1; c < n; ++c)
        a.at(r, c) = a.at(r, c) + a.at(k, c) * f;
      for (int j = 0; j < m; ++j)
        x.at(r, j) = x.at(r, j) + x.at(k, j) * f;
    }
  }
  for (int i = n - 1; i >= 0; --i)
    for (int j = 0; j < m; ++j) {
      T s = T(0);
      for (int c = i + 1; c < n; ++c)
        s += a.at(i, c) * x.at(c, j);
      x.at(i, j) = (x.at(i, j) - s) * a.at(i, i);
    }
  return NEXA_RET_OK;
}

}  // namespace

int nexa_solve_linear(nexa_image* x, nexa_image* a, const nexa_image* b) {
  if (!x || !a || !b || !x->data || !a->data || !b->data ||
      a->code != b->code || a->code != x->code || a->height != a->width ||
      b->height != a->height || x->height != a->height ||
      x->width != b->width || a->depth != 1 || b->depth != 1 || x->depth != 1)
    return NEXA_RET_ERR_PARA;
  const uint32_t base = a->code & 7;
  // The pivot limit is absolute, not scaled to A: a pivot of 1e-8 is refused for float but
  // accepted for double.
  if (base == 6 && a->channels == 1)
    return Solve<float>(x, a, b, 1.1920929e-7f);
  if (base == 7 && a->channels == 1)
    return Solve<double>(x, a, b, 2.220446049250313e-16);
  nexa_report(nexa_message(NEXA_RET_ERR_NOT_SUPPORT), kNexaSolveLinearFile,
              __LINE__);
  return NEXA_RET_ERR_NOT_SUPPORT;
}
