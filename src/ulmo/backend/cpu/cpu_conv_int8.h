// 8-bit convolutions on the CPU.
//
// ConvInt8 and DepthwiseConvInt8 run on int8 NC4HW4 tensors with a shared
// resource (int8 weights, int32 bias, float requantisation scales, zero
// points, clamp bounds) that is rescaled once when the tensors' quantisation
// differs from the one the model was converted with. ConvolutionInt8Execution
// runs a float convolution whose model keeps 8-bit weights: every image is
// quantised on the fly, multiplied in int8 and turned back into floats by
// per-channel scales, bias and the activation clamp.
#ifndef ULMO_BACKEND_CPU_CPU_CONV_INT8_H_
#define ULMO_BACKEND_CPU_CPU_CONV_INT8_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "ulmo/backend/cpu/compute/int8_kernels.h"
#include "ulmo/backend/cpu/cpu_convolution.h"
#include "ulmo/core/convolution_common.h"

namespace Ulmo {

struct Convolution2D;
struct QuantizedWeights;

struct ConvInt8Resource {
  ~ConvInt8Resource();

  // Null (after a message naming the operator `name`) when the model holds
  // fewer biases or scales than the declared output channels, the weights
  // cannot be read or a static buffer is refused; nothing is allocated
  // before the counts are checked. Empty quantisation lists (no tensors)
  // both become {0, 0, -127, 127}.
  static std::shared_ptr<ConvInt8Resource> create(
      Backend* backend,
      const Convolution2D* conv,
      std::vector<float> inputQuant,
      std::vector<float> outputQuant,
      const char* name = "");

  // Rederives scales and bias for a new input and output quantisation
  // (scale, zero, min, max); nothing when either scale is 0 or both are
  // the current ones.
  void updateQuantization(const std::vector<float>& input,
                          const std::vector<float>& output);

  std::vector<int32_t> weightSums;
  std::shared_ptr<Tensor> weight;  // int8; model order until reordered
  std::shared_ptr<Tensor> bias;    // int32, outputCount rounded up to 4
  std::shared_ptr<Tensor> scale;   // float, same extent
  bool hasActivation = false;
  int32_t weightBits = 8;
  int32_t inputZeroPoint = 0;
  int32_t outputZeroPoint = 0;
  int8_t clampMin = -128;
  int8_t clampMax = 127;
  Backend* backend = nullptr;
  float inputScale = 0.0f;
  float outputScale = 0.0f;
  std::once_flag once;
  int outputCount = 0;
  int weightCount = 0;
};

// updateQuantization through the resource's once-flag: at most once over
// the resource's life.
void runOncePreparation(ConvInt8Resource* resource,
                        const std::vector<float>& input,
                        const std::vector<float>& output);

// The general 8-bit convolution: tiles of 2 output pixels through im2col
// and the int8 GEMM unit with requantisation. The input is addressed
// through its strides, so a view into a larger tensor works.
class CPUConvInt8 : public CPUConvolution {
 public:
  CPUConvInt8(Backend* backend,
              const ConvolutionParams* common,
              std::shared_ptr<ConvInt8Resource> resource,
              int inputChannels);
  // A part of a larger convolution: `weights` int8 [oc][ic][ky][kx] of
  // `common`'s kernel; writes float sums without bias or requantising, and
  // positions outside the input read the zero point set with
  // setInputZeroPoint. "Memory not enough" and not valid when a static
  // buffer is refused.
  CPUConvInt8(Backend* backend,
              const ConvolutionParams* common,
              const Tensor* weights,
              bool kernelVariant,
              int inputChannels);
  ~CPUConvInt8() override;

  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override;
  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override;
  bool onClone(Backend* backend, const Op* op, Execution** dst) override;

  const std::shared_ptr<ConvInt8Resource>& resource() const {
    return resource_;
  }
  int threadCount() const { return threads_; }
  int tileCount() const { return tiles_; }
  void setInputZeroPoint(int32_t zero) { part_zero_point_ = zero; }
  void setCommon(const ConvolutionParams* common) { common_ = common; }

 private:
  struct CloneTag {};
  CPUConvInt8(CloneTag,
              Backend* backend,
              const ConvolutionParams* common,
              std::shared_ptr<ConvInt8Resource> resource,
              int inputChannels);
  bool reorder(Backend* backend);

  std::shared_ptr<ConvInt8Resource> resource_;
  // False for a part of a larger convolution: float output, no
  // requantisation.
  bool needs_preparation_ = true;
  bool kernel_variant_ = false;
  int32_t part_zero_point_ = 0;
  std::unique_ptr<Tensor> scratch_;
  Int8Im2ColConfig config_;
  int ic_ = 0;
  int kernel_blocks_ = 0;
  int tiles_ = 0;
  int threads_ = 0;
};

class CPUDepthwiseConvInt8 : public CPUConvolution {
 public:
  CPUDepthwiseConvInt8(Backend* backend,
                       const ConvolutionParams* common,
                       std::shared_ptr<ConvInt8Resource> resource);

  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override;
  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override;
  bool onClone(Backend* backend, const Op* op, Execution** dst) override;

  const std::shared_ptr<ConvInt8Resource>& resource() const {
    return resource_;
  }
  int taskCount() const { return tasks_; }

 private:
  struct CloneTag {};
  CPUDepthwiseConvInt8(CloneTag,
                       Backend* backend,
                       const ConvolutionParams* common,
                       std::shared_ptr<ConvInt8Resource> resource);

  std::shared_ptr<ConvInt8Resource> resource_;
  std::unique_ptr<Tensor> padded_;
  int pad_left_ = 0, pad_top_ = 0, padded_w_ = 0, padded_h_ = 0;
  int tasks_ = 0;
};

// A float convolution (one group) over 8-bit model weights.
class ConvolutionInt8Execution : public CPUConvolution {
 public:
  // `weights` holds the group's codes [oc][ic][ky][kx] and at least
  // `count` channel scales; the block is the model's.
  ConvolutionInt8Execution(Backend* backend,
                           const ConvolutionParams* common,
                           const QuantizedWeights* weights,
                           const float* bias,
                           int count);
  ~ConvolutionInt8Execution() override;

  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override;
  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override;

  int tileCount() const { return tiles_; }
  int taskCount() const { return tasks_; }

 private:
  std::unique_ptr<Tensor> weight_;
  std::unique_ptr<Tensor> zero_bias_;
  AlignedBuffer<float> weight_scales_;
  AlignedBuffer<float> half_bias_;
  std::unique_ptr<Tensor> input_int8_;
  std::unique_ptr<Tensor> col_buffer_;
  Int8Im2ColConfig config_;
  float input_min_ = 0.0f, input_max_ = 0.0f, input_multiplier_ = 0.0f;
  std::vector<float> clamp_values_;
  int count_ = 0;
  int src_count_ = 0;
  int tiles_ = 0;
  int tasks_ = 0;
};

// One ConvolutionInt8Execution per group over the block's 8-bit weights;
// null (after a message) when the block's scales do not cover the output
// channels.
Execution* createInt8WeightConvolution(const Tensor* input,
                                       const Tensor* output,
                                       const Op* op,
                                       Backend* backend,
                                       const QuantizedWeights* weights);

bool registerConvInt8();
bool registerDepthwiseConvInt8();

}  // namespace Ulmo

#endif  // ULMO_BACKEND_CPU_CPU_CONV_INT8_H_
