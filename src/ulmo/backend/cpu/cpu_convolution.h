// Float 2-D convolution on the CPU. The creator registered for Convolution
// picks, per channel group, the pointwise execution (1x1, stride 1, same
// size), or the dense tiled execution (any kernel, stride, dilation and
// padding: tiles of 16 output pixels packed from the input in runs and
// multiplied by weights packed once); grouped convolutions run one such
// execution per group. Weights given as inputs are repacked at every run.
// Input and output are NC4HW4 ([channel block][batch][area][4]).
#ifndef ULMO_BACKEND_CPU_CPU_CONVOLUTION_H_
#define ULMO_BACKEND_CPU_CPU_CONVOLUTION_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "ulmo/core/backend.h"

namespace Ulmo {

struct ConvolutionParams;
struct QuantizedWeights;
class CPUBackend;
class MatrixMultiplyPlanner;

// Base of the convolution-like executions: the padding of the last resize
// and the activation clamp.
class CPUConvolution : public Execution {
 public:
  // Weights and bias of an execution, shared by its clones. Returns both
  // tensors' static buffers when the last reference goes.
  struct Resource {
    explicit Resource(Backend* b) : backend(b) {}
    ~Resource();
    std::shared_ptr<Tensor> weight;
    std::shared_ptr<Tensor> bias;
    Backend* backend;
  };

  CPUConvolution(const ConvolutionParams* common, Backend* backend);

  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override;

  // {1, 1, minimum, maximum}: no bound, 0 for relu, [0, 6] for relu6.
  static std::vector<float> clampParameters(const ConvolutionParams* common);
  // `count` values rounded up to the pack unit, zero tail, a static buffer
  // of the resource's backend; false after "Error for alloc memory for Alloc
  // Bias". The kernels read one value per output channel: a model with
  // fewer than `outputCount` has zeros for the rest.
  static bool createBiasTensor(Resource* resource,
                               const float* bias,
                               int count,
                               int outputCount = 0);

  const ConvolutionParams* common() const { return common_; }
  int padX() const { return pad_x_; }
  int padY() const { return pad_y_; }

 protected:
  const ConvolutionParams* common_;
  int pad_x_ = 0;
  int pad_y_ = 0;
};

// The dense tiled convolution over packed weights (oc rows of
// L = kernelY * kernelX * ic, reduction index (ky * kernelX + kx) * ic + c).
class CPUDenseConvolutionImpl : public CPUConvolution {
 public:
  CPUDenseConvolutionImpl(const ConvolutionParams* common, Backend* backend);
  ~CPUDenseConvolutionImpl() override;

  // inputs: {input, packed weights, padded bias}.
  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override;
  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override;

  // Tiles of the last resize and the iterations that share them.
  int tileCount() const { return tile_count_; }
  int iterations() const { return iterations_; }

 private:
  std::unique_ptr<Tensor> tiles_;
  // Iteration t of a run over (input, packed weights, bias, output).
  std::function<void(int, const float*, const float*, const float*, float*)>
      run_;
  int tile_count_ = 0;
  int iterations_ = 0;
};

class CPUDenseConvolution : public Execution {
 public:
  CPUDenseConvolution(const ConvolutionParams* common,
                      Backend* backend,
                      const float* weights,
                      int weightCount,
                      const float* bias,
                      int biasCount,
                      int outputCount);
  // A clone sharing `resource`, for inputs of `ic` channels.
  CPUDenseConvolution(std::shared_ptr<CPUConvolution::Resource> resource,
                      const ConvolutionParams* common,
                      int ic,
                      Backend* backend);

  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override;
  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override;
  bool onClone(Backend* backend, const Op* op, Execution** dst) override;

  const std::shared_ptr<CPUConvolution::Resource>& resource() const {
    return resource_;
  }

 private:
  std::shared_ptr<CPUConvolution::Resource> resource_;
  const ConvolutionParams* common_;
  std::unique_ptr<CPUDenseConvolutionImpl> impl_;
  std::vector<Tensor*> impl_inputs_;
  int ic_ = 0;
};

// Weights [oc, ic, ky, kx] and the optional bias as inputs 1 and 2.
class CPUConvolutionInputWeights : public Execution {
 public:
  CPUConvolutionInputWeights(const ConvolutionParams* common, Backend* backend);
  ~CPUConvolutionInputWeights() override;

  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override;
  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override;

  // Whether the last resize made the zero-padded bias copy.
  bool padsBias() const { return padded_bias_ != nullptr; }

 private:
  const ConvolutionParams* common_;
  std::unique_ptr<Tensor> packed_;
  std::unique_ptr<Tensor> reordered_;
  std::unique_ptr<Tensor> padded_bias_;
  std::unique_ptr<CPUDenseConvolutionImpl> impl_;
  Tensor* bias_ = nullptr;
  int oc_ = 0;
  int ic_ = 0;
  int kernel_ = 0;
};

// One sub-execution per channel group, each on its slice of the input and
// output channels.
class CPUGroupedExecution : public Execution {
 public:
  CPUGroupedExecution(Backend* backend,
                      std::vector<std::shared_ptr<Execution>> groups);
  ~CPUGroupedExecution() override;

  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override;
  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override;

  const std::vector<std::shared_ptr<Execution>>& groups() const {
    return groups_;
  }
  // The packed input slice the groups see (valid after onResize).
  const Tensor* groupInput() const { return input_.get(); }

 private:
  std::vector<std::shared_ptr<Execution>> groups_;
  std::unique_ptr<Tensor> input_;
  std::unique_ptr<Tensor> output_;
};

// A 1x1, stride 1 convolution whose output has the input's size is one
// product output (e x oc) = input (e x ic) x weights + bias on the packed
// layouts as they are. It is cut into independent units (by positions when
// there are many, else by output channel quads), each planned once at resize
// with its own single-threaded planner and its own scratch, run in parallel.
class CPUConvolutionPointwise : public CPUConvolution {
 public:
  struct Unit {
    bool valid = false;
    int64_t aOffset = 0, bOffset = 0, biasOffset = 0, cOffset = 0;  // bytes
    int first = 0, count = 0;  // positions or output quads
    std::shared_ptr<MatrixMultiplyPlanner> planner;
  };

  CPUConvolutionPointwise(const ConvolutionParams* common,
                          Backend* backend,
                          const float* weights,
                          int weightCount,
                          const float* bias,
                          int biasCount,
                          int outputCount);
  CPUConvolutionPointwise(std::shared_ptr<Resource> resource,
                          const ConvolutionParams* common,
                          int ic,
                          Backend* backend);
  ~CPUConvolutionPointwise() override;

  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override;
  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override;
  bool onClone(Backend* backend, const Op* op, Execution** dst) override;

  // The split of the last resize: by positions, else by channel quads.
  bool splitsPositions() const { return split_positions_; }
  const std::vector<Unit>& units() const { return units_; }
  const std::shared_ptr<Resource>& resource() const { return resource_; }

  // Whether the split for e positions, oc4 output quads and T threads
  // goes by positions.
  static bool splitByPositions(int e, int oc4, int threads, int eP);

 private:
  std::shared_ptr<Resource> resource_;
  std::vector<Unit> units_;
  bool split_positions_ = false;
  int ic_ = 0;
};

class CPUConvolutionFactory {
 public:
  static Execution* create(const std::vector<Tensor*>& inputs,
                           const std::vector<Tensor*>& outputs,
                           const Op* op,
                           Backend* backend);
  static Execution* createForShapes(const Tensor* input,
                                    const Tensor* output,
                                    Backend* backend,
                                    const ConvolutionParams* common,
                                    const float* weights,
                                    int weightCount,
                                    const float* bias,
                                    int biasCount);
};

bool registerConvolution();

}  // namespace Ulmo

#endif  // ULMO_BACKEND_CPU_CPU_CONVOLUTION_H_
