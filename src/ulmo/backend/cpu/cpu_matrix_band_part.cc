// MatrixBandPart (op type 115): keeps, in every innermost M x N matrix, the
// elements within numLower rows below and numUpper columns above the
// diagonal (a negative width keeps the whole triangle). The band is applied
// by multiplying with a 0/1 mask, so a NaN outside it stays NaN.
#include <cstdint>
#include <vector>

#include "ulmo/backend/cpu/cpu_backend.h"
#include "ulmo/backend/cpu/cpu_misc_ops.h"
#include "ulmo/core/model.h"

namespace Ulmo {
namespace cpu_matrix_band_part_detail {

// The resize checks the tensors, stores the matrix geometry and sizes the mask. The run fills the
// mask from the two width inputs and multiplies each matrix by it. onExecute relies on the
// geometry and mask size left by the last onResize.
class CPUMatrixBandPart : public Execution {
 public:
  using Execution::Execution;

  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override {
    if (inputs.size() < 3 || outputs.empty())
      return InputDataError;
    const Tensor* in = inputs[0];
    const int d = in->dimensions();
    if (d < 2 || in->getType() != kFloat32 ||
        outputs[0]->getType() != kFloat32 || in->size() < 0 ||
        outputs[0]->size() < in->size()) {
      return InputDataError;
    }
    // Both widths are later read through an int32 pointer, so each needs a 4-byte type and at
    // least one element.
    for (int i : {1, 2}) {
      if (inputs[i]->getType().bytes() != 4 || inputs[i]->elementSize() < 1)
        return InputDataError;
    }
    rows_ = in->length(d - 2);
    cols_ = in->length(d - 1);
    // Starting at 1 makes a plain 2-D input count as one matrix. A shape of {2, 3, 4, 5} gives 6
    // matrices of 4 x 5.
    count_ = 1;
    for (int i = 0; i + 2 < d; ++i)
      count_ *= in->length(i);
    // The mask's bytes are reserved before the vector grows, so a refusal is returned as
    // OutOfMemory. Widening rows_ first keeps the product out of 32-bit arithmetic.
    if (!static_cast<CPUBackend*>(backend())->reserveScratch(
            int64_t{rows_} * cols_ * 4, "MatrixBandPart")) {
      return OutOfMemory;
    }
    mask_.assign(static_cast<size_t>(int64_t{rows_} * cols_), 0.0f);
    return Success;
  }

  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override {
    // The widths are read on each run, so new values take effect without another resize.
    const int64_t lower = inputs[1]->host<int32_t>()[0];
    const int64_t upper = inputs[2]->host<int32_t>()[0];
    for (int64_t m = 0; m < rows_; ++m) {
      for (int64_t n = 0; n < cols_; ++n) {
        // With lower = 1 and upper = 0, element (2, 1) stays since 2 - 1 <= 1, while (2, 0) and
        // (0, 1) are dropped.
        const bool keep =
            (lower < 0 || m - n <= lower) && (upper < 0 || n - m <= upper);
        mask_[m * cols_ + n] = keep ? 1.0f : 0.0f;
      }
    }
    const int64_t area = int64_t{rows_} * cols_;
    const float* src = inputs[0]->host<float>();
    float* dst = outputs[0]->host<float>();
    // One mask serves the whole batch, with both pointers moving on by one matrix per step.
    for (int64_t b = 0; b < count_; ++b) {
      for (int64_t i = 0; i < area; ++i)
        dst[i] = src[i] * mask_[i];
      src += area;
      dst += area;
    }
    return Success;
  }

 private:
  int rows_ = 0;
  int cols_ = 0;
  int64_t count_ = 0;
  std::vector<float> mask_;
};

class CPUMatrixBandPartCreator : public CPUBackend::Creator {
 public:
  Execution* onCreate(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs,
                      const Op* op,
                      Backend* backend) const override {
    return new CPUMatrixBandPart(backend);
  }
};

}  // namespace cpu_matrix_band_part_detail

bool registerMatrixBandPart() {
  static const cpu_matrix_band_part_detail::CPUMatrixBandPartCreator creator;
  return CPUBackend::addCreator(static_cast<int32_t>(OpType::MatrixBandPart),
                                &creator);
}

}  // namespace Ulmo
