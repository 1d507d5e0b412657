// The 8-bit Winograd convolution on tiles of alpha = 4 points (kernel 3
// with output unit 2, kernel 2 with output unit 3): the source,
// destination and weight transforms with their selection tables, the
// transformed-weight tensor, the two suitability tests (do the transformed
// weights fit in 8 bits; does the input's range fit what the wrapping 8-bit
// source transforms can take without overflowing), the unit execution that
// computes one kernel segment into float partial sums, and the planner that
// cuts a kernel into such segments when that is cheaper than the direct
// 8-bit convolution.
#ifndef ULMO_BACKEND_CPU_CPU_INT8_WINOGRAD_H_
#define ULMO_BACKEND_CPU_CPU_INT8_WINOGRAD_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "ulmo/backend/cpu/compute/int8_kernels.h"
#include "ulmo/backend/cpu/cpu_convolution.h"

namespace Ulmo {

class Backend;
class Tensor;
struct Convolution2D;
struct ConvolutionParams;

// (source, destination, source step, destination unit stride, destination
// step, count), strides in bytes.
using Int8SourceTransformFn =
    void (*)(const int8_t*, int8_t*, size_t, size_t, size_t, size_t);
// (source, destination, source unit stride, source step, destination unit
// stride, destination step, count), strides in floats; units of 4 floats.
using WinogradDestTransformFn =
    void (*)(const float*, float*, size_t, size_t, size_t, size_t, size_t);
// (source, destination, source stride, destination stride) -> overflowed.
using Int8WeightTransformFn = bool (*)(const int8_t*, int8_t*, size_t, size_t);

Int8SourceTransformFn chooseInt8SourceTransform(int alpha,
                                                int sourcePack,
                                                int destinationPack);
WinogradDestTransformFn chooseWinogradDestTransform(int alpha, int unit);
Int8WeightTransformFn chooseInt8WeightTransform(int alpha, int kernel);

class WinogradInt8Attr {
 public:
  void init(int unitY, int unitX, const ConvolutionParams* common);
  // [alpha y, alpha x, oc / 4, ic / 16, 4, 16], no memory.
  std::shared_ptr<Tensor> allocTransformWeight() const;
  // True when both transforms exist and every transformed value fits in
  // 8 bits; `weights` are [oc][ic][ky][kx]; without a destination only the
  // overflow is checked.
  bool transformWeight(const Tensor* weights, Tensor* destination);
  static bool weightOverflows(const Tensor* weights,
                              int unitY,
                              int unitX,
                              const ConvolutionParams* common);
  // True when the input's quantisation range can overflow the wrapping
  // source transform of tiles alpha y x alpha x (or has no range).
  static bool inputRangeUnfit(const Tensor* input, int alphaY, int alphaX);

  bool valid() const { return valid_; }
  int alphaY() const { return alpha_y_; }
  int alphaX() const { return alpha_x_; }

 private:
  bool valid_ = false;
  const ConvolutionParams* common_ = nullptr;
  int alpha_y_ = 0;
  int alpha_x_ = 0;
};

// One segment of a plan: kernel rows y0 .. y0 + rows - 1, columns x0 ..
// x0 + columns - 1, computed with output tiles of unitY x unitX.
struct ConvInt8WinogradUnitSpec {
  int y0 = 0;
  int rows = 0;
  int x0 = 0;
  int columns = 0;
  int unitY = 0;
  int unitX = 0;
  bool operator==(const ConvInt8WinogradUnitSpec&) const = default;
};

// A serialised convolution parameter table and its root.
struct OwnedConvolutionParams {
  std::vector<uint8_t> buffer;
  const ConvolutionParams* get() const;
};

// One kernel segment as an 8-bit Winograd convolution: int8 NC4HW4 input
// ([quad][batch][row][column][4], addressed through the input's strides,
// so a view into a larger tensor works), float NC4HW4 output without bias
// or requantisation. Positions outside the input read the fill byte.
class ConvInt8WinogradUnit : public CPUConvolution {
 public:
  // `weights`: int8 [oc][ic][kernelY][kernelX] of `common`'s kernel, oc and
  // ic from `common`'s outputCount and inputCount.
  ConvInt8WinogradUnit(Backend* backend,
                       const ConvolutionParams* common,
                       const Tensor* weights,
                       int unitY,
                       int unitX,
                       bool kernelVariant);
  ~ConvInt8WinogradUnit() override;

  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override;
  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override;
  bool onClone(Backend* backend, const Op* op, Execution** dst) override;

  // The source transforms (x regrouping UNIT lanes into 16, y on 16 lanes;
  // with one kernel extent 1 only the other axis, UNIT to SRC_UNIT lanes)
  // and the destination transforms of the axes whose kernel is above 1.
  // False when one is missing; otherwise stored into `unit` when given.
  static bool chooseTransforms(int kernelY,
                               int kernelX,
                               int unitY,
                               int unitX,
                               ConvInt8WinogradUnit* unit,
                               Backend* backend);

  void setFillByte(int8_t v) { fill_ = v; }
  void setCommon(const ConvolutionParams* common) { common_ = common; }
  const Tensor* transformedWeight() const { return shared_->weight.get(); }
  int taskCount() const { return tasks_; }

 private:
  struct Shared {
    ~Shared();
    Backend* backend = nullptr;
    std::shared_ptr<Tensor> weight;  // [ay, ax, oc / 4, ic / 16, 4, 16]
    std::shared_ptr<Tensor> bias;    // int32 [alpha^2, oc rounded to 4], 0
  };
  ConvInt8WinogradUnit(const ConvInt8WinogradUnit& other, Backend* backend);
  void makeScratch();

  std::shared_ptr<Shared> shared_;
  std::unique_ptr<Tensor> tiles_;
  std::unique_ptr<Tensor> products_;
  std::unique_ptr<Tensor> scratch_;
  Int8SourceTransformFn source_y_ = nullptr;
  Int8SourceTransformFn source_x_ = nullptr;
  WinogradDestTransformFn dest_y_ = nullptr;
  WinogradDestTransformFn dest_x_ = nullptr;
  int unit_y_ = 1, unit_x_ = 1;
  int kernel_y_ = 1, kernel_x_ = 1;
  int oc_ = 0, ic_ = 0;
  int threads_ = 1;
  int tasks_ = 0;
  bool kernel_variant_ = false;
  int8_t fill_ = 0;
};

// The planner of the 8-bit Winograd convolution and its helpers.
class ConvInt8Winograd {
 public:
  // True when cutting the kernel into Winograd segments is cheaper than
  // the direct 8-bit convolution; `units` then holds the plan. `weights`
  // are int8 [oc][ic][ky][kx] with ic = the input's channel extent.
  static bool chooseUnits(const Convolution2D* conv,
                          const Tensor* input,
                          const Tensor* weights,
                          const Tensor* output,
                          Backend* backend,
                          std::vector<ConvInt8WinogradUnitSpec>* units);
  // The cut's kernel rows and columns of every (oc, ic) kernel as a new
  // int8 [oc, ic, rows, columns] tensor on a static buffer of `backend`,
  // given back when the last owner drops it; 1 after "Memory not enough".
  static int extractSubKernel(const int8_t* weights,
                              std::shared_ptr<Tensor>* out,
                              const ConvolutionParams* common,
                              int inputCount,
                              Backend* backend,
                              const ConvInt8WinogradUnitSpec& cut);
  // `common` with kernel {y, x}, inputCount `inputCount` and, when `pads`
  // holds two values {y, x}, explicit padding.
  static std::shared_ptr<OwnedConvolutionParams> makeUnitParams(
      const ConvolutionParams* common,
      const std::vector<int>& kernel,
      int inputCount,
      const std::vector<int>& pads);
};

}  // namespace Ulmo

#endif  // ULMO_BACKEND_CPU_CPU_INT8_WINOGRAD_H_
