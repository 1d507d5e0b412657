// The pieces of the 8-bit Winograd convolution on tiles of alpha = 4
// points (kernel 3 with output unit 2, kernel 2 with output unit 3): the
// source, destination and weight transforms with their selection tables,
// the transformed-weight tensor and the two suitability tests (do the
// transformed weights fit in 8 bits; does the input's range fit what the
// wrapping 8-bit source transforms can take without overflowing).
#ifndef ULMO_BACKEND_CPU_CPU_INT8_WINOGRAD_H_
#define ULMO_BACKEND_CPU_CPU_INT8_WINOGRAD_H_

#include <cstddef>
#include <cstdint>
#include <memory>

namespace Ulmo {

class Tensor;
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

}  // namespace Ulmo

#endif  // ULMO_BACKEND_CPU_CPU_INT8_WINOGRAD_H_
