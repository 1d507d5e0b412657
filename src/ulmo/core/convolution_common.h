// Convolution weights and padding shared by every convolution-like
// operator: decoding a model's quantised weight block (codebook, sparse,
// 16-bit float or raw 8-bit storage) into 8-bit codes with their channel
// scales or into floats, the int8 parameters of a quantised convolution, and
// the left/top padding of a convolution or transposed convolution.
//
//   std::shared_ptr<Ulmo::QuantizedWeights> holder;
//   const float* w = nullptr;
//   int count = 0;
//   Ulmo::ConvolutionCommon::getWeights(conv, &holder, &w, &count);
//
// Every length a block declares is checked against its bytes before it is
// read: a short or inconsistent block fails decoding (null holder) instead
// of reading past the model buffer.
#ifndef ULMO_CORE_CONVOLUTION_COMMON_H_
#define ULMO_CORE_CONVOLUTION_COMMON_H_

#include <cstdint>
#include <memory>
#include <utility>

#include "ulmo/core/tensor.h"

namespace Ulmo {

struct Convolution2D;
struct ConvolutionParams;
struct WeightQuantBlock;

// A 64-byte aligned array of T with a signed 32-bit count.
template <typename T>
class AlignedBuffer {
 public:
  AlignedBuffer() = default;
  ~AlignedBuffer() { freeAligned(data_); }
  AlignedBuffer(const AlignedBuffer&) = delete;
  AlignedBuffer& operator=(const AlignedBuffer&) = delete;

  // Frees the old block and allocates `count` elements; false (and empty)
  // when the block is refused or the count is negative.
  bool reset(int64_t count) {
    freeAligned(data_);
    data_ = nullptr;
    size_ = 0;
    if (count <= 0)
      return count == 0;
    if (count > INT32_MAX / static_cast<int64_t>(sizeof(T)))
      return false;
    data_ =
        static_cast<T*>(allocAligned(static_cast<size_t>(count) * sizeof(T)));
    if (!data_)
      return false;
    size_ = static_cast<int32_t>(count);
    return true;
  }
  void release() { reset(0); }
  T* get() const { return data_; }
  int32_t size() const { return size_; }

 private:
  T* data_ = nullptr;
  int32_t size_ = 0;
};
using AlignedInt8Buffer = AlignedBuffer<int8_t>;
using AlignedIntBuffer = AlignedBuffer<float>;

struct QuantizedWeights {
  AlignedInt8Buffer weight;  // 8-bit codes in the model's weight order
  AlignedIntBuffer alpha;    // channel scales, or (offset, scale) pairs
  AlignedBuffer<float> weightFloat;
  const WeightQuantBlock* quan = nullptr;  // lives in the model buffer
};

class ConvolutionCommon {
 public:
  // The decoded block; null (after a message) when it cannot be decoded.
  // With `forceInt8`, or `keepInt8` without `forceFloat`, the holder keeps
  // codes and scales; otherwise it has float weights only.
  static std::shared_ptr<QuantizedWeights> loadQuantizedWeights(
      const WeightQuantBlock* block,
      bool forceFloat,
      bool forceInt8);
  // Float weights of `conv`: the decoded block's when it yields floats,
  // else the `weight` vector; null and 0 when neither exists.
  static void getWeights(const Convolution2D* conv,
                         std::shared_ptr<QuantizedWeights>* holder,
                         const float** weights,
                         int* count);
  // Codes, per-channel scales and int32 biases of an 8-bit convolution.
  // `scales` and `biases` hold outputCount entries each.
  static bool getConvInt8Parameters(const Convolution2D* conv,
                                    std::shared_ptr<QuantizedWeights>* holder,
                                    const int8_t** weights,
                                    int* weightCount,
                                    float* scales,
                                    int32_t* biases,
                                    float inputScale,
                                    float outputScale,
                                    int inputZeroPoint,
                                    int outputZeroPoint);
  // (pad x, pad y).
  static std::pair<int, int> computePad(const Tensor* input,
                                        const Tensor* output,
                                        const ConvolutionParams* common);
  // ((pad x, pad y), (end x, end y)): the end padding lets the last window
  // fit.
  static std::pair<std::pair<int, int>, std::pair<int, int>> computePadWithEnd(
      const Tensor* input,
      const Tensor* output,
      const ConvolutionParams* common);
  // (pad x, pad y) of a transposed convolution.
  static std::pair<int, int> computePadFromShapes(
      const Tensor* input,
      const Tensor* output,
      const ConvolutionParams* common);
};

}  // namespace Ulmo

#endif  // ULMO_CORE_CONVOLUTION_COMMON_H_
