// The Kalman filter and the linear assignment solver.
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <limits>

#include "nexa/matrix/nexa_matrix_product.h"
#include "nexa/matrix/nexa_solve_linear.h"
#include "nexa/nexa_base.h"
#include "nexa/tracking/nexa_tracking.h"

namespace {

// Passed to each error report together with a literal line number. Those numbers are part of the
// printed text and do not follow the position of the code, so moving code must not change them.
constexpr const char kNexaKalmanFile[] =
    "face-beauty/src/tracking/nexa_tracking";

nexa_image* Zeroed(int h, int w, uint32_t code) {
  nexa_image* m = nexa_matrix_create(h, w, 1, code);
  if (m)
    memset(m->data, 0, static_cast<size_t>(nexa_matrix_data_length(m)));
  return m;
}

nexa_image* Identity(int n, uint32_t code) {
  nexa_image* m = Zeroed(n, n, code);
  if (m && nexa_matrix_set_identity(m) != NEXA_RET_OK)
    nexa_matrix_destroy_quiet(&m);
  return m;
}

// Accepts an empty slot, which lets a partly built filter be torn down.
void Release(nexa_image** m) {
  if (*m)
    nexa_matrix_destroy_quiet(m);
}

// dst <- src for records of one shape and format.
int CopyInto(nexa_image* dst, const nexa_image* src) {
  // The copy below moves whole rows as one block, so the row lengths must agree as well as the
  // shape and element code. Measurements from callers also pass through this check, so a null or
  // wrongly shaped one is refused here.
  if (!dst || !src || !src->data || dst->height != src->height ||
      dst->width != src->width || dst->code != src->code || src->depth != 1 ||
      src->row_length0 != dst->row_length0)
    return NEXA_RET_ERR_PARA;
  memcpy(dst->data, src->data,
         static_cast<size_t>(dst->height * dst->row_length0));
  return NEXA_RET_OK;
}

// C = alpha * op(A) * op(B) + beta * C with alpha, beta of `sign` in the
// filter's element type.
int Gemm(const nexa_kalman* f,
         nexa_image* c,
         const nexa_image* a,
         int ta,
         const nexa_image* b,
         int tb,
         int alpha_sign,
         int beta) {
  // The scalars are passed by address, so their type has to follow the filter's element code:
  // double for 7, float for 6.
  if (f->code == 7) {
    const double al = alpha_sign, be = beta;
    return nexa_matrix_gemm(c, a, ta, b, tb, &al, &be);
  }
  const float al = float(alpha_sign), be = float(beta);
  return nexa_matrix_gemm(c, a, ta, b, tb, &al, &be);
}

void ReportStep(int code, int line) {
  nexa_report(nexa_message(code), kNexaKalmanFile, line);
}

}  // namespace

// Transition and both noise matrices start as identity, the rest as zero. Until the caller fills
// the measurement matrix the gain comes out as zero, and a correction leaves the predicted state
// unchanged.
nexa_kalman* nexa_kalman_create(const nexa_kalman_params* p) {
  if (!p) {
    nexa_report(nexa_message(NEXA_RET_ERR_PARA), kNexaKalmanFile, 36);
    return nullptr;
  }
  if (p->state_count < 1 || p->measurement_count < 1 || p->control_count < 0 ||
      (p->code != 6 && p->code != 7)) {
    nexa_report(nexa_message(NEXA_RET_ERR_PARA), kNexaKalmanFile, 42);
    return nullptr;
  }
  // The record must start zeroed: control stays null when there are no control inputs, and the
  // cleanup after a failed allocation walks all the pointers.
  auto* f =
      static_cast<nexa_kalman*>(nexa_calloc_array(1, sizeof(nexa_kalman)));
  if (!f) {
    nexa_report(nexa_message(NEXA_RET_ERR_MEM), kNexaKalmanFile, 110);
    return nullptr;
  }
  const int dp = p->state_count, mp = p->measurement_count;
  const uint32_t code = p->code;
  f->dp = dp;
  f->mp = mp;
  f->cp = p->control_count;
  f->code = code;
  f->state_pre = Zeroed(dp, 1, code);
  f->state_post = Zeroed(dp, 1, code);
  f->transition = Identity(dp, code);
  f->measurement_matrix = Zeroed(mp, dp, code);
  f->process_noise = Identity(dp, code);
  f->measurement_noise = Identity(mp, code);
  f->error_pre = Zeroed(dp, dp, code);
  f->gain = Zeroed(dp, mp, code);
  f->error_post = Zeroed(dp, dp, code);
  f->work[0] = Zeroed(dp, dp, code);
  f->work[1] = Zeroed(mp, dp, code);
  f->work[2] = Zeroed(mp, mp, code);
  f->work[3] = Zeroed(mp, dp, code);
  f->work[4] = Zeroed(mp, 1, code);
  // Allocations are checked together here rather than one by one, and a single failure releases
  // whatever was obtained.
  bool ok = f->state_pre && f->state_post && f->transition &&
            f->measurement_matrix && f->process_noise && f->measurement_noise &&
            f->error_pre && f->gain && f->error_post;
  for (nexa_image* w : f->work)
    ok = ok && w;
  if (ok && f->cp > 0) {
    f->control = Zeroed(dp, f->cp, code);
    ok = f->control != nullptr;
  }
  if (!ok) {
    nexa_kalman_destroy(&f);
    nexa_report(nexa_message(NEXA_RET_ERR_MEM), kNexaKalmanFile, 110);
    return nullptr;
  }
  return f;
}

int nexa_kalman_destroy(nexa_kalman** filter) {
  if (!filter || !*filter)
    return NEXA_RET_ERR_PARA;
  nexa_kalman* f = *filter;
  nexa_image** all[] = {
      &f->state_pre,         &f->state_post,         &f->transition,
      &f->control,           &f->measurement_matrix, &f->process_noise,
      &f->measurement_noise, &f->error_pre,          &f->gain,
      &f->error_post};
  for (nexa_image** m : all)
    Release(m);
  for (nexa_image*& w : f->work)
    Release(&w);
  nexa_free(f);
  *filter = nullptr;
  return NEXA_RET_OK;
}

// Computes x' = A x + B u, then P' = A P A^T + Q, and copies both over the posterior. The returned
// matrix belongs to the filter and is overwritten by the next prediction. A control vector given
// to a filter without a control matrix is a parameter error, found after state_pre has already
// been written.
nexa_image* nexa_kalman_predict(const nexa_image* control, nexa_kalman* f) {
  if (!f) {
    nexa_report(nexa_message(NEXA_RET_ERR_PARA), kNexaKalmanFile, 300);
    return nullptr;
  }
  int ret = Gemm(f, f->state_pre, f->transition, 0, f->state_post, 0, 1, 0);
  if (ret == NEXA_RET_OK && control)
    ret = f->control ? Gemm(f, f->state_pre, f->control, 0, control, 0, 1, 1)
                     : NEXA_RET_ERR_PARA;
  if (ret == NEXA_RET_OK)
    ret = Gemm(f, f->work[0], f->transition, 0, f->error_post, 0, 1, 0);
  // The process noise goes in first because the next product accumulates onto it; work[0] holds A
  // P by then.
  if (ret == NEXA_RET_OK)
    ret = CopyInto(f->error_pre, f->process_noise);
  if (ret == NEXA_RET_OK)
    ret = Gemm(f, f->error_pre, f->work[0], 0, f->transition, 1, 1, 1);
  // Without a measurement the prediction carries forward.
  if (ret == NEXA_RET_OK)
    ret = CopyInto(f->state_post, f->state_pre);
  if (ret == NEXA_RET_OK)
    ret = CopyInto(f->error_post, f->error_pre);
  if (ret != NEXA_RET_OK) {
    ReportStep(ret, 300);
    return nullptr;
  }
  return f->state_pre;
}

// Needs the prior left by a prediction. In one dimension with H = 1, P' = 3, R = 1, x' = 0 and z =
// 2: t2 = 3, t3 = 4, the gain is 0.75, the residual is 2, the state becomes 1.5 and the error 3 -
// 0.75 * 3 = 0.75.
nexa_image* nexa_kalman_correct(const nexa_image* z, nexa_kalman* f) {
  if (!f) {
    nexa_report(nexa_message(NEXA_RET_ERR_PARA), kNexaKalmanFile, 473);
    return nullptr;
  }
  nexa_image* t2 = f->work[1];
  nexa_image* t3 = f->work[2];
  nexa_image* t4 = f->work[3];
  nexa_image* t5 = f->work[4];
  int ret = Gemm(f, t2, f->measurement_matrix, 0, f->error_pre, 0, 1, 0);
  if (ret == NEXA_RET_OK)
    ret = CopyInto(t3, f->measurement_noise);
  if (ret == NEXA_RET_OK)
    ret = Gemm(f, t3, t2, 0, f->measurement_matrix, 1, 1, 1);
  // Solving t3 * t4 = t2 avoids an explicit inverse. Since t3 and the prior error are symmetric,
  // the transpose of t4 is the gain P' H^T S^-1.
  if (ret == NEXA_RET_OK)
    ret = nexa_solve_linear(t4, t3, t2);
  if (ret == NEXA_RET_OK)
    ret = nexa_matrix_transpose(f->gain, t4);
  // The residual is formed in a work matrix, so z stays untouched. If z is refused here, the gain
  // has already changed but the posterior has not.
  if (ret == NEXA_RET_OK)
    ret = CopyInto(t5, z);
  if (ret == NEXA_RET_OK)
    ret = Gemm(f, t5, f->measurement_matrix, 0, f->state_pre, 0, -1, 1);
  // The posterior is rebuilt from the prior, which is only read, so a second correction after one
  // prediction replaces the first instead of adding to it.
  if (ret == NEXA_RET_OK)
    ret = CopyInto(f->state_post, f->state_pre);
  if (ret == NEXA_RET_OK)
    ret = Gemm(f, f->state_post, f->gain, 0, t5, 0, 1, 1);
  if (ret == NEXA_RET_OK)
    ret = CopyInto(f->error_post, f->error_pre);
  // Relies on t2 still holding H P' from the first step, so nothing in between may reuse that work
  // matrix.
  if (ret == NEXA_RET_OK)
    ret = Gemm(f, f->error_post, f->gain, 0, t2, 0, -1, 1);
  if (ret != NEXA_RET_OK) {
    ReportStep(ret, 473);
    return nullptr;
  }
  return f->state_post;
}

// ---- assignment: shortest augmenting paths with potentials ----

nexa_assignment* nexa_linear_assignment(const nexa_image* cost, int maximize) {
  // The row length must be a multiple of 4 because the costs are indexed below as floats, not
  // bytes.
  if (!cost || !cost->data || cost->code != 6 || cost->depth != 1 ||
      cost->height < 1 || cost->width < 1 || cost->row_length0 % 4 != 0)
    return nullptr;
  // The search gives every row a column, so there must be no more rows than columns; a 5 x 3 input
  // is handled as 3 x 5.
  const bool transposed = cost->width < cost->height;
  const int nr = transposed ? cost->width : cost->height;
  const int nc = transposed ? cost->height : cost->width;
  const int64_t ld = cost->row_length0 / 4;
  const auto* src = reinterpret_cast<const float*>(cost->data);
  const int64_t cells = int64_t{nr} * nc;
  // One table for every working array: costs, potentials, paths, marks.
  const int64_t bytes = cells * 4 + (int64_t{nr} + 2 * nc) * 4 +
                        (int64_t{nr} + 3 * nc) * 4 + (int64_t{nr} + nc);
  auto* block = static_cast<uint8_t*>(nexa_malloc(bytes));
  if (!block) {
    nexa_report(nexa_message(NEXA_RET_ERR_MEM), kNexaKalmanFile, 767);
    return nullptr;
  }
  // The float and 32-bit arrays come first and the byte marks last, which keeps each one aligned.
  // For 2 x 3 the block holds 24 + 32 + 44 + 5 = 105 bytes; a new array must be added to that sum
  // as well as to this chain.
  float* c = reinterpret_cast<float*>(block);
  float* u = c + cells;
  float* v = u + nr;
  float* shortest = v + nc;
  int32_t* col4row = reinterpret_cast<int32_t*>(shortest + nc);
  int32_t* row4col = col4row + nr;
  int32_t* path = row4col + nc;
  int32_t* remaining = path + nc;
  uint8_t* marked_row = reinterpret_cast<uint8_t*>(remaining + nc);
  uint8_t* marked_col = marked_row + nr;
  for (int i = 0; i < nr; ++i)
    for (int j = 0; j < nc; ++j) {
      const float x = transposed ? src[j * ld + i] : src[i * ld + j];
      c[int64_t{i} * nc + j] = maximize ? -x : x;
    }
  // Subtracting the smallest cost makes the finite costs non-negative, as the shortest-path search
  // needs with potentials starting at zero. Each row is matched once, so every complete assignment
  // shifts by the same amount and the best one stays best. Maximizing {1, 3} gives {-1, -3}, then
  // {2, 0}.
  float lo = std::numeric_limits<float>::infinity();
  for (int64_t k = 0; k < cells; ++k)
    lo = c[k] < lo ? c[k] : lo;
  for (int64_t k = 0; k < cells; ++k)
    c[k] -= lo;
  for (int i = 0; i < nr; ++i) {
    u[i] = 0.0f;
    col4row[i] = -1;
  }
  for (int j = 0; j < nc; ++j) {
    v[j] = 0.0f;
    row4col[j] = -1;
    path[j] = -1;
  }
  const float inf = std::numeric_limits<float>::infinity();
  // Each pass adds one row to the matching, moving earlier rows to other columns where that is
  // cheaper.
  for (int cur = 0; cur < nr; ++cur) {
    int count = nc;
    // Columns are listed from last to first, which settles ties: in a first row of equal costs
    // each later free column replaces the one before, so column 0 wins.
    for (int k = 0; k < nc; ++k)
      remaining[k] = nc - 1 - k;
    memset(marked_row, 0, nr);
    memset(marked_col, 0, nc);
    for (int j = 0; j < nc; ++j)
      shortest[j] = inf;
    float min_val = 0.0f;
    int i = cur;
    int sink = -1;
    while (sink == -1) {
      marked_row[i] = 1;
      int index = -1;
      float lowest = inf;
      for (int it = 0; it < count; ++it) {
        const int j = remaining[it];
        // Length of the path to column j through row i, in costs reduced by the potentials.
        const float r = min_val + c[int64_t{i} * nc + j] - u[i] - v[j];
        if (r < shortest[j]) {
          path[j] = i;
          shortest[j] = r;
        }
        if (shortest[j] < lowest ||
            (shortest[j] == lowest && row4col[j] == -1)) {
          lowest = shortest[j];
          index = it;
        }
      }
      min_val = lowest;
      // Both tests are needed: a free column at infinite distance still sets index through the tie
      // rule, while unreachable columns that are all taken leave it at -1.
      if (index < 0 || min_val == inf) {
        nexa_print("infeasible cost matrix\n");
        nexa_free(block);
        return nullptr;
      }
      const int j = remaining[index];
      // A free column ends the path; a taken one continues the search from the row that holds it.
      if (row4col[j] == -1)
        sink = j;
      else
        i = row4col[j];
      marked_col[j] = 1;
      remaining[index] = remaining[--count];
    }
    // The potentials keep matched pairs at reduced cost zero and the others non-negative. This
    // must come before the path is flipped, because col4row still has to name the old columns; cur
    // is left out of the loop as it has none yet.
    u[cur] += min_val;
    for (int r = 0; r < nr; ++r)
      if (marked_row[r] && r != cur)
        u[r] += min_val - shortest[col4row[r]];
    for (int j = 0; j < nc; ++j)
      if (marked_col[j])
        v[j] -= min_val - shortest[j];
    int j = sink;
    // Walks back from the sink, handing each column to the row that reached it. For costs {1, 2}
    // and {1, 5}, row 0 first takes column 0; row 1 then reaches column 1 through row 0, so row 0
    // moves to column 1 and row 1 gets column 0, for a total of 3 instead of 6.
    while (true) {
      const int r = path[j];
      row4col[j] = r;
      const int t = col4row[r];
      col4row[r] = j;
      j = t;
      if (r == cur)
        break;
    }
  }
  // Header and pairs share one allocation, so the pairs live exactly as long as the result. Pairs
  // are (row, column) of the caller's matrix; for a transposed input they come in column order,
  // and the surplus rows do not appear.
  auto* result = static_cast<nexa_assignment*>(
      nexa_malloc(sizeof(nexa_assignment) + sizeof(int32_t) * 2 * int64_t{nr}));
  if (result) {
    result->count = nr;
    result->pairs = reinterpret_cast<int32_t*>(result + 1);
    for (int r = 0; r < nr; ++r) {
      result->pairs[2 * r] = transposed ? col4row[r] : r;
      result->pairs[2 * r + 1] = transposed ? r : col4row[r];
    }
  }
  nexa_free(block);
  return result;
}
