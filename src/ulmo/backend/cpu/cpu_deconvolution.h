// Float transposed convolutions on the CPU (Deconvolution and
// DeconvolutionDepthwise). The dense one multiplies the input by weights
// packed once into a matrix (one row per output-channel block and kernel
// position) and scatters the columns into the output (col2im); large
// strides go to DeconvolutionWithStride, which splits the kernel into one
// dense sub-kernel per output phase. The depthwise one scatters every input
// pixel times its channel's kernel into a window of the output.
// Input and output are NC4HW4 ([channel block][batch][area][4]).
#ifndef ULMO_BACKEND_CPU_CPU_DECONVOLUTION_H_
#define ULMO_BACKEND_CPU_CPU_DECONVOLUTION_H_

#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "ulmo/backend/cpu/cpu_convolution.h"

namespace Ulmo {

struct Op;
class MatrixMultiplyPlanner;

// Padding of a transposed convolution and the activation clamp.
class CPUDeconvolutionBase : public CPUConvolution {
 public:
  CPUDeconvolutionBase(const Tensor* input, const Op* op, Backend* backend);

  // Padding from the input and output shapes.
  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override;

  int srcCount() const { return src_count_; }
  const std::vector<float>& postParameters() const { return post_; }

 protected:
  int src_count_ = 0;
  std::vector<float> post_;
};

// Adds the bias, padded with zeros to a whole channel block, in static
// memory.
class CPUDeconvolutionCommon : public CPUDeconvolutionBase {
 public:
  CPUDeconvolutionCommon(const Tensor* input, const Op* op, Backend* backend);
  ~CPUDeconvolutionCommon() override;

  Tensor* bias() const { return bias_.get(); }

 protected:
  std::shared_ptr<Tensor> bias_;
};

// The column product and col2im on {input, packed weights, padded bias}.
class CPUDeconvolutionByMatMul : public CPUDeconvolutionBase {
 public:
  CPUDeconvolutionByMatMul(const Tensor* input, const Op* op, Backend* backend);
  ~CPUDeconvolutionByMatMul() override;

  // InputDataError when the bias does not cover the output's channel blocks;
  // OutOfMemory when the column buffer or the product's scratch is refused.
  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override;
  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override;

 private:
  std::unique_ptr<MatrixMultiplyPlanner> planner_;
  std::unique_ptr<Tensor> column_;
  // (output, iteration) and the iteration count.
  std::vector<std::pair<std::function<void(float*, int)>, int>> post_functions_;
};

// Weights from the op, packed once.
class CPUDeconvolution : public CPUDeconvolutionCommon {
 public:
  CPUDeconvolution(const Tensor* input, const Op* op, Backend* backend);
  ~CPUDeconvolution() override;

  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override;
  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override;

  Tensor* weight() const { return weight_.get(); }

 private:
  std::shared_ptr<Tensor> weight_;
  std::vector<Tensor*> inner_inputs_;
  std::unique_ptr<CPUDeconvolutionByMatMul> inner_;
};

// Strides above 1 as strideY x strideX dense sub-convolutions, one per
// output phase, over 3x3 source tiles; square sub-kernels through a
// Winograd transform. Footprints of neighbouring tiles overlap, so their
// sums enter the output under one mutex.
class DeconvolutionWithStride : public CPUDeconvolutionCommon {
 public:
  struct ComputeUnit {
    int xOffset = 0, yOffset = 0;
    int xUnit = 0, yUnit = 0;
    bool winograd = false;
    int srcUnit = 0;  // xUnit + 2 with Winograd
    // Per tap (yUnit x xUnit) or, with Winograd, per transformed point
    // (srcUnit^2) the [ic][oc] matrix packed as the tile products' B:
    // ceil(oc / 4) blocks of ic rows of 4 lanes, spare lanes zero; static
    // memory.
    std::shared_ptr<Tensor> weight;
    // Winograd only, row-major: the source transform (srcUnit x 3) and the
    // destination transform (srcUnit x srcUnit).
    std::vector<float> A, B;
  };

  DeconvolutionWithStride(const Tensor* input, const Op* op, Backend* backend);
  ~DeconvolutionWithStride() override;

  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override;
  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override;

  const std::vector<ComputeUnit>& units() const { return units_; }

 private:
  // `count` (at most 16) tiles' footprints into this task's destination
  // tiles, their channel products through the packed tile kernels.
  void runChunk(int task, const int* tiles, int count, const float* src);
  // C = A x B over `columns` columns: A rows of input channels (`aStride`
  // floats apart), B packed, C in blocks of 4 output channels (`cStride`
  // floats apart) of 4 lanes per column.
  void product(const float* A,
               size_t aStride,
               int columns,
               const float* B,
               float* C,
               size_t cStride) const;

  std::vector<ComputeUnit> units_;
  int ic_ = 0, oc_ = 0;
  int threads_ = 1;
  int dst_x_unit_ = 0, dst_y_unit_ = 0;
  int iw_ = 0, ih_ = 0, batch_ = 0, w_unit_ = 0, h_unit_ = 0;
  // Per task: the gathered source [ic][16 tiles x 9 pixels], transformed
  // tiles [point][ic][16], products, the destination tiles
  // [16][dstYUnit][dstXUnit][oc] and the destination transform's scratch.
  std::vector<std::vector<float>> source_, transformed_, product_, tile_, mid_,
      res_;
  std::mutex mutex_;
};

// Decides between DeconvolutionWithStride and CPUDeconvolution.
bool deconvolutionUsesStride(const ConvolutionParams* common);

// Weights [C, 1, ky, kx] in the layout of the line kernels.
class CPUDeconvolutionDepthwiseBasic : public CPUDeconvolutionBase {
 public:
  CPUDeconvolutionDepthwiseBasic(const Tensor* input,
                                 const Op* op,
                                 Backend* backend);

  // inputs: {image, packed weights, packed bias}.
  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override;
  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override;

  // Input pixels [left, right) x [top, bottom) write only inside the output.
  int left() const { return left_; }
  int right() const { return right_; }
  int top() const { return top_; }
  int bottom() const { return bottom_; }

 private:
  int left_ = 0, right_ = 0, top_ = 0, bottom_ = 0;
  int threads_ = 1;
  int planes_ = 0;
  std::function<void(const float*, const float*, const float*, float*, int)>
      run_;
};

class CPUDeconvolutionDepthwise : public CPUDeconvolutionCommon {
 public:
  CPUDeconvolutionDepthwise(const Tensor* input,
                            const Op* op,
                            Backend* backend);
  ~CPUDeconvolutionDepthwise() override;

  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override;
  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override;

  CPUDeconvolutionDepthwiseBasic* inner() const { return inner_.get(); }

 private:
  std::shared_ptr<Tensor> weight_;
  std::vector<Tensor*> inner_inputs_;
  std::unique_ptr<CPUDeconvolutionDepthwiseBasic> inner_;
};

// Weights (input 1) and the optional bias (input 2), packed at every run.
class CPUDeconvolutionDepthwiseMultiInput
    : public CPUDeconvolutionDepthwiseBasic {
 public:
  CPUDeconvolutionDepthwiseMultiInput(const Tensor* input,
                                      const Op* op,
                                      Backend* backend);
  ~CPUDeconvolutionDepthwiseMultiInput() override;

  // Unsupported when input 1 holds fewer than C x ky x kx values or input 2
  // fewer than C.
  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override;
  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override;

 private:
  std::unique_ptr<Tensor> weight_;
  std::unique_ptr<Tensor> bias_;
};

bool registerDeconvolution();
bool registerDeconvolutionDepthwise();

}  // namespace Ulmo

#endif  // ULMO_BACKEND_CPU_CPU_DECONVOLUTION_H_
