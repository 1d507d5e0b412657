/*
 * Builds the Winograd matrices by polynomial interpolation and uses one of them to transform
 * weights. The constructor picks the points, fills the output and kernel matrices with their
 * powers, and derives the input matrix from Lagrange polynomials. A common scale per point is
 * divided out of G and multiplied into B, so the two belong together. allocTransformWeight must
 * shape the destination first, because transformWeight reads its block sizes and strides from that
 * tensor.
 */
#include "ulmo/backend/cpu/cpu_conv_winograd_builder.h"

#include <algorithm>
#include <cstring>

#include "ulmo/backend/cpu/compute/matrix_tensor.h"

namespace Ulmo {
namespace winograd_builder_detail {

// The matrices are computed in double and rounded once to float, so that
// integer entries stay exact and the kernel rows carry one rounding each.
using Matrix = std::vector<std::vector<double>>;

// Negative sizes count as 0, so a degenerate unit or kernel gives an empty matrix.
Matrix zeros(int rows, int cols) {
  return Matrix(std::max(rows, 0), std::vector<double>(std::max(cols, 0), 0.0));
}

std::shared_ptr<Tensor> toTensor(const Matrix& m, int rows, int cols) {
  std::shared_ptr<Tensor> t(
      MatrixTensor::allocate(std::max(cols, 0), std::max(rows, 0)));
  float* p = t->host<float>();
  for (int i = 0; i < rows; ++i) {
    for (int j = 0; j < cols; ++j)
      p[i * cols + j] = static_cast<float>(m[i][j]);
  }
  return t;
}

// An exponent of 0 gives 1 even for base 0, so the row of point 0 begins with 1 and continues with
// zeros.
double ipow(double base, int e) {
  double r = 1.0;
  for (int i = 0; i < e; ++i)
    r *= base;
  return r;
}

}  // namespace winograd_builder_detail

namespace wbd = winograd_builder_detail;

WinogradTransformBuilder::WinogradTransformBuilder(int u,
                                                   int k,
                                                   bool normalise,
                                                   float x)
    : u_(u), k_(k) {
  const int alpha = std::max(u + k - 1, 1);
  const int n = alpha - 1;  // finite points
  // The last slot belongs to infinity. The loop still puts a number there, but the matrices read
  // only the first n: u = 4, k = 3, x = 1 gives 0, 1, -1, 2, -2 as the finite points, and 3 in the
  // unused slot.
  points_.assign(alpha, 0.0f);
  for (int i = 0; i + 1 < alpha; ++i) {
    const float p = static_cast<float>(i / 2 + 1) * x;
    points_[i + 1] = i % 2 == 0 ? p : -p;
  }
  std::vector<double> pts(points_.begin(), points_.end());

  // A[i][j] = p_i^j; the infinity row picks the last output.
  wbd::Matrix a = wbd::zeros(alpha, u);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < u; ++j)
      a[i][j] = wbd::ipow(pts[i], j);
  }
  if (u > 0)
    a[alpha - 1][u - 1] = 1.0;

  // d[i]: the product of p_i - p_j over the other finite points; d[0] is
  // taken positive, which flips B's row of point 0 to match.
  std::vector<double> d(alpha, 1.0), den(alpha, 1.0);
  // For points 0, 1, -1 the products are -1, 2, 2. den keeps the sign for the interpolation below,
  // while d is the scale shared by G and B; infinity keeps 1.
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      if (j != i)
        den[i] *= pts[i] - pts[j];
    }
    d[i] = den[i];
  }
  // The sign may be changed freely because d divides a row of g and multiplies the same column of
  // o, so it cancels in the result.
  if (d[0] < 0)
    d[0] = -d[0];

  // With u = 2, k = 3 the row of point 1 is (1, 1, 1) / 2, and the infinity row picks the last
  // kernel coefficient.
  wbd::Matrix g = wbd::zeros(alpha, k);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < k; ++j)
      g[i][j] = wbd::ipow(pts[i], j) / (normalise ? d[i] : 1.0);
  }
  if (k > 0)
    g[alpha - 1][k - 1] = 1.0;

  // Row i of W: the Lagrange basis polynomial of point i, lowest order
  // first. L = W^T I adds the infinity column (the coefficients of M(x)
  // below x^(alpha - 1)).
  wbd::Matrix w = wbd::zeros(n, n);
  for (int i = 0; i < n; ++i) {
    std::vector<double> poly = {1.0};
    for (int j = 0; j < n; ++j) {
      if (j == i)
        continue;
      // Multiplies poly by (x - p_j). For point 1 among 0, 1, -1 it grows from 1 to x to x + x^2;
      // dividing by den = 2 gives the row 0, 0.5, 0.5. It ends with exactly n coefficients.
      std::vector<double> next(poly.size() + 1, 0.0);
      for (size_t c = 0; c < poly.size(); ++c) {
        next[c] -= pts[j] * poly[c];
        next[c + 1] += poly[c];
      }
      poly.swap(next);
    }
    for (int c = 0; c < n; ++c)
      w[i][c] = poly[c] / den[i];
  }
  wbd::Matrix o = wbd::zeros(alpha, alpha);
  for (int c = 0; c < n; ++c) {
    // Removes what the top coefficient adds at the finite points. For 0, 1, -1 the polynomial is
    // x^3 - x, so this column reads 0, -1, 0 above its final 1.
    double infinity = 0.0;
    for (int i = 0; i < n; ++i) {
      o[c][i] = w[i][c];
      infinity -= w[i][c] * wbd::ipow(pts[i], n);
    }
    o[c][alpha - 1] = infinity;
  }
  o[alpha - 1][alpha - 1] = 1.0;
  // Clears the fractions: the column of point 1 goes from 0, 0.5, 0.5, 0 to 0, 1, 1, 0.
  if (normalise) {
    for (int c = 0; c < alpha; ++c) {
      for (int j = 0; j < alpha; ++j)
        o[c][j] *= d[j];
    }
  }
  a_ = wbd::toTensor(a, alpha, u);
  g_ = wbd::toTensor(g, alpha, k);
  b_ = wbd::toTensor(o, alpha, alpha);
}

// Needs at least m - 1 points. With points 0, 1, -1, m = 4 and n = 2 the rows are 1 1 1 0 and 0 1
// -1 1, the transpose of A for u = 2.
std::shared_ptr<Tensor> WinogradTransformBuilder::makeVandermonde(
    const std::vector<float>& points,
    int m,
    int n) {
  std::shared_ptr<Tensor> t(MatrixTensor::allocate(m, n));
  float* p = t->host<float>();
  for (int r = 0; r < n; ++r) {
    for (int i = 0; i + 1 < m; ++i)
      p[r * m + i] = static_cast<float>(wbd::ipow(points[i], r));
    if (m > 0)
      p[r * m + m - 1] = r == n - 1 ? 1.0f : 0.0f;
  }
  return t;
}

// The caller owns the returned tensor. With co = 6, ci = 3, unitCi = 1, unitCo = 4 and alpha = 6
// the shape is 36, 2, 3, 1, 4.
Tensor* WinogradTransformBuilder::allocTransformWeight(const Tensor* source,
                                                       int unitCi,
                                                       int unitCo,
                                                       bool allocate) const {
  const int ci = source->dimensionType() == Tensor::TENSORFLOW
                     ? source->length(3)
                     : source->length(1);
  const int co = source->length(0);
  const int alpha = u_ + k_ - 1;
  const std::vector<int> shape = {alpha * alpha, (co + unitCo - 1) / unitCo,
                                  (ci + unitCi - 1) / unitCi, unitCi, unitCo};
  return allocate ? Tensor::create(shape, kFloat32, nullptr, Tensor::CAFFE)
                  : Tensor::create(shape, kFloat32, Tensor::CAFFE);
}

void WinogradTransformBuilder::transformWeight(Tensor* destination,
                                               const Tensor* source,
                                               bool ciInner) const {
  const int co = source->length(0);
  const int ci = source->dimensionType() == Tensor::TENSORFLOW
                     ? source->length(3)
                     : source->length(1);
  const int alpha = u_ + k_ - 1;
  const int unitCi = destination->length(3), unitCo = destination->length(4);
  float* dst = destination->host<float>();
  // The loops below write real channels only, so partly filled blocks need their padding zeroed
  // first.
  if (co % unitCo != 0 || ci % unitCi != 0)
    std::memset(dst, 0, static_cast<size_t>(destination->size()));
  const float* g = g_->host<float>();
  const float* src = source->host<float>();
  const int64_t s0 = destination->stride(0), s1 = destination->stride(1),
                s2 = destination->stride(2);
  // Held in double, so each stored weight is rounded to float just once, at the end.
  std::vector<double> gw(static_cast<size_t>(alpha) * k_);
  for (int oc = 0; oc < co; ++oc) {
    for (int ic = 0; ic < ci; ++ic) {
      const float* w = src + (static_cast<int64_t>(oc) * ci + ic) * k_ * k_;
      // G w, then (G w) G^T.
      for (int a = 0; a < alpha; ++a) {
        for (int j = 0; j < k_; ++j) {
          double s = 0.0;
          for (int i = 0; i < k_; ++i)
            s += static_cast<double>(g[a * k_ + i]) * w[i * k_ + j];
          gw[a * k_ + j] = s;
        }
      }
      // With unitCo = 4 and unitCi = 2, output channel 5 and input channel 3 fall in block (1, 1);
      // inner is 1 * 2 + 1 = 3 with ciInner and 1 * 4 + 1 = 5 without.
      const int64_t base = (oc / unitCo) * s1 + (ic / unitCi) * s2;
      const int64_t inner = ciInner ? (oc % unitCo) * unitCi + ic % unitCi
                                    : (ic % unitCi) * unitCo + oc % unitCo;
      // Position a * alpha + b is the outermost extent, so one channel pair is scattered over
      // alpha^2 blocks and each product finds its weights contiguous.
      for (int a = 0; a < alpha; ++a) {
        for (int b = 0; b < alpha; ++b) {
          double s = 0.0;
          for (int j = 0; j < k_; ++j)
            s += gw[a * k_ + j] * g[b * k_ + j];
          dst[(a * alpha + b) * s0 + base + inner] = static_cast<float>(s);
        }
      }
    }
  }
}

}  // namespace Ulmo
