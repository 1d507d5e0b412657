// Float depthwise convolution on the CPU (ConvolutionDepthwise): every
// channel convolved with its own kernel, then bias and the activation
// clamp. The creator picks the execution that takes weights from inputs 1
// and 2 when the op has them, the row-transform execution for 3x3, stride
// 1, dilation 1 on inputs wider and taller than 1, and the general one
// otherwise. The general computation splits each plane into border bands
// (pixel by pixel, only the taps inside the input) and an interior
// rectangle (one line-kernel call).
// Input and output are NC4HW4 ([channel block][batch][area][4]).
#ifndef ULMO_BACKEND_CPU_CPU_CONVOLUTION_DEPTHWISE_H_
#define ULMO_BACKEND_CPU_CPU_CONVOLUTION_DEPTHWISE_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "ulmo/backend/cpu/core_functions.h"
#include "ulmo/backend/cpu/cpu_convolution.h"

namespace Ulmo {

class CPUConvolutionDepthwise {
 public:
  // Packed weights ([block][ky][kx][4]) and padded bias, shared by clones.
  using PackedWeights = CPUConvolution::Resource;

  // Where each output pixel of a plane is computed, after the axis
  // exchange: [left, right) x [top, bottom) by the line kernel, the rest by
  // the unit kernel.
  struct Plan {
    int srcW = 0, srcH = 0, dstW = 0, dstH = 0;
    int strideX = 1, strideY = 1, dilateX = 1, dilateY = 1;
    int kernelX = 1, kernelY = 1, padX = 0, padY = 0;
    int left = 0, right = 0, top = 0, bottom = 0;
    bool exchanged = false;
    int batch = 0;
    int total = 0;    // planes: channel blocks x batch
    int threads = 0;  // workers, at most `total`
  };

  // The computation on {image, packed weights, packed bias}.
  class KernelExecution : public CPUConvolution {
   public:
    KernelExecution(const ConvolutionParams* common, Backend* backend);

    // InputDataError for kernels, strides or dilations below 1 or input
    // channels other than the output's.
    ErrorCode onResize(const std::vector<Tensor*>& inputs,
                       const std::vector<Tensor*>& outputs) override;
    ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                        const std::vector<Tensor*>& outputs) override;

    const Plan& plan() const { return plan_; }
    // Tests only: kernels to use instead of the table's, before onResize.
    void useKernels(CoreFunctionTable::DepthwiseConvUnitFn unit,
                    CoreFunctionTable::DepthwiseConvLineFn line);

   private:
    void runPlane(int p,
                  const float* src,
                  const float* weights,
                  const float* bias,
                  float* dst) const;

    Plan plan_;
    std::vector<float> post_;
    CoreFunctionTable::DepthwiseConvUnitFn unit_ = nullptr;
    CoreFunctionTable::DepthwiseConvLineFn line_ = nullptr;
  };

  // Weights from the op, packed once and shared with clones.
  class ConstWeightExecution : public Execution {
   public:
    ConstWeightExecution(const ConvolutionParams* common,
                         Backend* backend,
                         const float* weights,
                         const float* bias,
                         int biasCount,
                         int channels);
    ConstWeightExecution(std::shared_ptr<PackedWeights> weights,
                         const ConvolutionParams* common,
                         int channels,
                         Backend* backend);

    ErrorCode onResize(const std::vector<Tensor*>& inputs,
                       const std::vector<Tensor*>& outputs) override;
    ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                        const std::vector<Tensor*>& outputs) override;
    bool onClone(Backend* backend, const Op* op, Execution** dst) override;

    const std::shared_ptr<PackedWeights>& packedWeights() const {
      return weights_;
    }
    KernelExecution* kernel() const { return kernel_.get(); }

   private:
    std::shared_ptr<PackedWeights> weights_;
    const ConvolutionParams* common_;
    std::unique_ptr<KernelExecution> kernel_;
    std::vector<Tensor*> inputs_;
    int channels_ = 0;
  };

  // Weights [C, 1, ky, kx] and the optional bias as inputs 1 and 2,
  // repacked at every run.
  class InputWeightExecution : public KernelExecution {
   public:
    InputWeightExecution(const ConvolutionParams* common, Backend* backend);
    ~InputWeightExecution() override;

    // InputDataError when input 1 holds fewer than C x ky x kx values.
    ErrorCode onResize(const std::vector<Tensor*>& inputs,
                       const std::vector<Tensor*>& outputs) override;
    ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                        const std::vector<Tensor*>& outputs) override;

   private:
    std::unique_ptr<Tensor> weight_;
    std::unique_ptr<Tensor> bias_;
  };

  // The creator's choice for one-input ops.
  static bool usesRowTransforms(const ConvolutionParams* common,
                                const Tensor* input,
                                const CoreFunctionTable* core);
  static Execution* create(const std::vector<Tensor*>& inputs,
                           const std::vector<Tensor*>& outputs,
                           const Op* op,
                           Backend* backend);
};

// 3x3, stride 1, dilation 1 by row transforms F(2, 3): each kernel row is
// transformed once into 4 values, each input row into units of 4 values
// giving 2 outputs, and 3 transformed rows in a per-worker rotating cache
// make one output row.
class CPUConvolutionDepthwise3x3 : public CPUConvolution {
 public:
  CPUConvolutionDepthwise3x3(const ConvolutionParams* common,
                             Backend* backend,
                             const float* weights,
                             const float* bias,
                             int biasCount,
                             int channels);
  CPUConvolutionDepthwise3x3(
      std::shared_ptr<CPUConvolutionDepthwise::PackedWeights> weights,
      const ConvolutionParams* common,
      int channels,
      Backend* backend);
  ~CPUConvolutionDepthwise3x3() override;

  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override;
  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override;
  bool onClone(Backend* backend, const Op* op, Execution** dst) override;

  const std::shared_ptr<CPUConvolutionDepthwise::PackedWeights>& packedWeights()
      const {
    return weights_;
  }
  int firstUnit() const { return first_unit_; }
  int lastUnit() const { return last_unit_; }
  // Workers of the last run's split (the backend's thread count) and the
  // planes they share.
  int threads() const { return threads_; }
  int planes() const { return planes_; }

 private:
  void runPlane(int p, float* cache, const float* src, float* dst) const;

  std::shared_ptr<CPUConvolutionDepthwise::PackedWeights> weights_;
  std::unique_ptr<Tensor> cache_;
  std::vector<float> post_;
  int channels_ = 0;
  int first_unit_ = 0;
  int last_unit_ = 0;
  int units_ = 0;
  int threads_ = 0;
  int planes_ = 0;
  int batch_ = 0;
  int src_w_ = 0, src_h_ = 0, dst_w_ = 0, dst_h_ = 0;
};

bool registerConvolutionDepthwise();

}  // namespace Ulmo

#endif  // ULMO_BACKEND_CPU_CPU_CONVOLUTION_DEPTHWISE_H_
