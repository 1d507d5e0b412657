// QuantizedSoftmax and QuantizedLogistic: uint8 in, uint8 probabilities out
// (scale 1/256, zero point 0), all in integer fixed point.
#include <algorithm>

#include "ulmo/backend/cpu/compute/quantized_kernels.h"
#include "ulmo/backend/cpu/cpu_backend.h"
#include "ulmo/backend/cpu/cpu_quantized.h"
#include "ulmo/core/model.h"
#include "ulmo/core/tensor_utils.h"
#include "ulmo/core/ulmo_log.h"

namespace Ulmo {
namespace cpu_quantized_activation_detail {

namespace qd = quantized_detail;

// Resize does the checking and turns beta and input scale into fixed-point constants and a
// 4-extent shape. Execute only hands these to the kernel, so it relies on a successful resize for
// the current tensors.
class CPUQuantizedSoftmax : public Execution {
 public:
  // A constructor cannot return an error: without a parameter table both values stay 0, and
  // softmaxConstants decides at resize whether they can be used.
  CPUQuantizedSoftmax(Backend* backend, const Op* op) : Execution(backend) {
    if (const QuantizedSoftmaxParams* p =
            op->main_as_QuantizedSoftmaxParams()) {
      beta_ = p->beta();
      input_scale_ = p->inputScale();
    }
  }

  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override {
    if (inputs.empty() || outputs.empty())
      return InputDataError;
    // A packed tensor of one dimension is still let through, since only layouts with more than one
    // dimension are refused here.
    const Tensor* in = inputs[0];
    // The rows must be contiguous: a packed tensor keeps its channels apart.
    if (TensorUtils::describe(in)->layout == DataFormat::NC4HW4 &&
        in->dimensions() > 1) {
      UlmoPrint("QuantizedSoftmax needs a channel-last tensor\n");
      return NotImplemented;
    }
    // The constants go into a local first, so a refusal leaves the members of an earlier resize
    // untouched.
    SoftmaxConstants k;
    if (!softmaxConstants(beta_, input_scale_, &k)) {
      UlmoPrint("QuantizedSoftmax: unusable beta or scale\n");
      return InputDataError;
    }
    multiplier_ = k.multiplier;
    shift_ = k.shift;
    diff_min_ = k.diffMin;
    const int d = in->dimensions();
    // Four extents are kept as they are, with the last as the row length. Other ranks are
    // flattened: {8, 10} becomes {8, 1, 1, 10} and {2, 5, 10} becomes {10, 1, 1, 10}. A tensor
    // without dimensions becomes a single row of one value.
    if (d == 4) {
      for (int i = 0; i < 4; ++i)
        shape_[i] = in->length(i);
    } else {
      // Every extent but the last makes rows (a 2-D input is N rows of C).
      int64_t rows = 1;
      for (int i = 0; i + 1 < d; ++i)
        rows *= in->length(i);
      // The product is kept in 64 bits so that this test sees its real value before it is narrowed
      // to the int in shape_.
      if (rows > INT32_MAX)
        return InputDataError;
      shape_[0] = static_cast<int>(rows);
      shape_[1] = shape_[2] = 1;
      shape_[3] = d > 0 ? in->length(d - 1) : 1;
    }
    // The kernel is given only the shape and no buffer lengths, so both tensors must hold at least
    // this many bytes.
    const int64_t need = int64_t{shape_[0]} * shape_[1] * shape_[2] * shape_[3];
    if (in->size64() < need || outputs[0]->size64() < need)
      return InputDataError;
    return Success;
  }

  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override {
    quantizedSoftmaxUint8(inputs[0]->host<uint8_t>(), shape_, multiplier_,
                          shift_, diff_min_, outputs[0]->host<uint8_t>());
    return Success;
  }

 private:
  float beta_ = 0.0f, input_scale_ = 0.0f;
  int32_t multiplier_ = 0;
  int shift_ = 0;
  int32_t diff_min_ = 0;
  int shape_[4] = {1, 1, 1, 1};
};

// Resize runs the fixed-point kernel once over the 256 possible bytes; execute is then a plain
// lookup. A new zero point or scale would take effect only through a table rebuilt at resize.
class CPUQuantizedLogistic : public Execution {
 public:
  CPUQuantizedLogistic(Backend* backend, const Op* op) : Execution(backend) {
    const QuantizedLogisticParams* p = op->main_as_QuantizedLogisticParams();
    // Without an input quantisation table both members stay 0, and the checks at resize judge them
    // like any other values.
    if (p && p->inputQuant()) {
      zero_point_ = p->inputQuant()->zeroPoint();
      scale_ = p->inputQuant()->scale();
    }
  }

  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override {
    // Execute writes one output byte for each input byte, so the output may be larger than the
    // input but not smaller.
    if (inputs.empty() || outputs.empty() ||
        outputs[0]->size64() < inputs[0]->size64()) {
      return InputDataError;
    }
    LogisticConstants k;
    if (!qd::usableZeroPoint(zero_point_) || !logisticConstants(scale_, &k)) {
      UlmoPrint("QuantizedLogistic: unusable zero point or scale\n");
      return InputDataError;
    }
    // The output depends on the input byte alone: one table of the 256.
    uint8_t bytes[256];
    // Byte i sits at position i, so after the kernel call table_[q] is the output for the input
    // byte q.
    for (int i = 0; i < 256; ++i)
      bytes[i] = static_cast<uint8_t>(i);
    const int count = 256;
    // The 256 bytes are passed as a tensor of one dimension whose extent is count.
    logisticUint8(bytes, &count, 1, zero_point_, k.radius, k.multiplier,
                  k.leftShift, table_);
    return Success;
  }

  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override {
    // Every byte, padding of a packed tensor included: the extents alone
    // would miss the real channels of a packed tensor's later blocks.
    const int64_t bytes = inputs[0]->size64();
    const uint8_t* in = inputs[0]->host<uint8_t>();
    uint8_t* out = outputs[0]->host<uint8_t>();
    // The index is a uint8_t and cannot leave the 256 entries. Each byte is read before the same
    // position is written, so input and output may share a buffer.
    for (int64_t i = 0; i < bytes; ++i)
      out[i] = table_[in[i]];
    return Success;
  }

 private:
  int32_t zero_point_ = 0;
  float scale_ = 0.0f;
  uint8_t table_[256] = {};
};

// Serves both executions here: T needs a constructor taking the backend and the op. The object is
// returned as a raw pointer, for the caller to own.
template <typename T>
class ActivationCreator : public CPUBackend::Creator {
 public:
  Execution* onCreate(const std::vector<Tensor*>&,
                      const std::vector<Tensor*>&,
                      const Op* op,
                      Backend* backend) const override {
    return new T(backend, op);
  }
};

}  // namespace cpu_quantized_activation_detail

bool registerQuantizedSoftmax() {
  // Static storage keeps the address passed to addCreator valid after this function returns.
  static const cpu_quantized_activation_detail::ActivationCreator<
      cpu_quantized_activation_detail::CPUQuantizedSoftmax>
      creator;
  return CPUBackend::addCreator(static_cast<int32_t>(OpType::QuantizedSoftmax),
                                &creator);
}

bool registerQuantizedLogistic() {
  static const cpu_quantized_activation_detail::ActivationCreator<
      cpu_quantized_activation_detail::CPUQuantizedLogistic>
      creator;
  return CPUBackend::addCreator(static_cast<int32_t>(OpType::QuantizedLogistic),
                                &creator);
}

}  // namespace Ulmo
