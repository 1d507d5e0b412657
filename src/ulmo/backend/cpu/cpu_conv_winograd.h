// Square stride-1 convolutions by the Winograd method: each output tile of
// unit x unit positions comes from an alpha x alpha input tile (alpha =
// unit + kernel - 1) by a source transform, alpha^2 packed products over the
// channels and a destination transform; bias and the clamp follow over the
// whole output. Tiles are taken eP at a time (the packed product's width),
// each group by one task with its own scratch, so a tile's values never
// depend on the thread count.
#ifndef ULMO_BACKEND_CPU_CPU_CONV_WINOGRAD_H_
#define ULMO_BACKEND_CPU_CPU_CONV_WINOGRAD_H_

#include <memory>
#include <vector>

#include "ulmo/backend/cpu/compute/winograd_transforms.h"
#include "ulmo/backend/cpu/cpu_convolution.h"

namespace Ulmo {

class WinogradTransformBuilder;

class CPUConvolutionWinograd : public CPUConvolution {
 public:
  // A square kernel above 1 x 1 with strides and dilations of 1.
  static bool isApplicable(const ConvolutionParams* common);
  // The unit with the best cost rate above 1 among those whose tile (alpha
  // 4, 6 or 8) has transforms, at most the root of the tiles per thread
  // group; 0 when the tiled convolution is cheaper.
  static int chooseUnit(const ConvolutionParams* common,
                        const Tensor* input,
                        const Tensor* output,
                        int threadCount,
                        Backend* backend);

  // Weights [oc][ic][k][k]; invalid (valid() false) when the bias or the
  // weights get no memory or the weight count does not fit the channels.
  CPUConvolutionWinograd(const ConvolutionParams* common,
                         const Tensor* input,
                         const Tensor* output,
                         Backend* backend,
                         const float* weights,
                         int weightCount,
                         const float* bias,
                         int biasCount,
                         int unit);
  ~CPUConvolutionWinograd() override;

  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override;
  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override;
  // Clones share the transformed weights and the bias.
  bool onClone(Backend* backend, const Op* op, Execution** dst) override;

  int unit() const { return unit_; }
  int alpha() const { return alpha_; }
  const std::shared_ptr<Resource>& resource() const { return resource_; }
  // The source transform fused with packing that the table offers for its
  // packing (none with 16-column tiles). Every group is computed in plain
  // mode (both transform passes, then packing and the product), which needs
  // no such function.
  WinogradPackTransformFn packTransform() const { return source_pack_; }

 private:
  CPUConvolutionWinograd(const CPUConvolutionWinograd& source,
                         Backend* backend);

  std::shared_ptr<Resource> resource_;
  std::shared_ptr<WinogradTransformBuilder> builder_;
  WinogradTransformFn source_ = nullptr;
  WinogradTransformFn dest_ = nullptr;
  WinogradPackTransformFn source_pack_ = nullptr;
  std::vector<float> post_;
  std::unique_ptr<Tensor> tile_buffer_;
  std::unique_ptr<Tensor> packed_input_;
  float* tile_base_ = nullptr;
  float* packed_base_ = nullptr;
  int unit_ = 0;
  int alpha_ = 0;
  int ic_ = 0;
  int oc_ = 0;
};

}  // namespace Ulmo

#endif  // ULMO_BACKEND_CPU_CPU_CONV_WINOGRAD_H_
