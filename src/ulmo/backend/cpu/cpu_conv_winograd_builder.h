// The Winograd (Cook-Toom) matrices of F(u, k) for u x u output tiles and
// k x k kernels on alpha = u + k - 1 points (0, x, -x, 2x, -2x, ... and
// infinity): the output transform A (alpha x u), the input transform B
// (alpha x alpha) and the kernel transform G (alpha x k), and the weight
// transform into the packed layout of the Winograd convolution.
//
// With `normalise` the divisions of the interpolation sit in G and B holds
// the plain polynomial coefficients (the source transforms of
// compute/winograd_transforms.h are B's columns for step 1).
//
//   WinogradTransformBuilder b(/*u=*/4, /*k=*/3, /*normalise=*/true, 1.0f);
//   std::unique_ptr<Tensor> w(b.allocTransformWeight(weights, 1, 4, true));
//   b.transformWeight(w.get(), weights, /*ciInner=*/true);
#ifndef ULMO_BACKEND_CPU_CPU_CONV_WINOGRAD_BUILDER_H_
#define ULMO_BACKEND_CPU_CPU_CONV_WINOGRAD_BUILDER_H_

#include <memory>
#include <vector>

#include "ulmo/core/tensor.h"

namespace Ulmo {

class WinogradTransformBuilder {
 public:
  WinogradTransformBuilder(int u, int k, bool normalise, float x);

  // n rows x m columns: row r holds points[i]^r for i < m - 1; the last
  // column (infinity) is 1 in row n - 1 and 0 elsewhere.
  static std::shared_ptr<Tensor>
  makeVandermonde(const std::vector<float>& points, int m, int n);

  // Float32 {alpha^2, ceil(co / unitCo), ceil(ci / unitCi), unitCi, unitCo}
  // for weights [co][ci][k][k] (ci from extent 1 channel-first, else 3);
  // with its own memory when `allocate` is set.
  Tensor* allocTransformWeight(const Tensor* source,
                               int unitCi,
                               int unitCo,
                               bool allocate) const;
  // destination[e][oc / unitCo][ic / unitCi][inner] = (G w G^T)[e], inner
  // (oc % unitCo) * unitCi + ic % unitCi with `ciInner`, else
  // (ic % unitCi) * unitCo + oc % unitCo; padding channels hold 0.
  void transformWeight(Tensor* destination,
                       const Tensor* source,
                       bool ciInner) const;

  const std::shared_ptr<Tensor>& A() const { return a_; }
  const std::shared_ptr<Tensor>& B() const { return b_; }
  const std::shared_ptr<Tensor>& G() const { return g_; }
  int alpha() const { return u_ + k_ - 1; }
  int unit() const { return u_; }
  int kernel() const { return k_; }
  const std::vector<float>& points() const { return points_; }

 private:
  std::shared_ptr<Tensor> a_;
  std::shared_ptr<Tensor> g_;
  std::shared_ptr<Tensor> b_;
  int u_;
  int k_;
  std::vector<float> points_;
};

}  // namespace Ulmo

#endif  // ULMO_BACKEND_CPU_CPU_CONV_WINOGRAD_BUILDER_H_
