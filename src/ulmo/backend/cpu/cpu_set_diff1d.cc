// SetDiff1D (op type 265): the elements of input 0 that do not occur in
// input 1, in their order and as often as they occur; the kept count
// becomes the output's extent.
#include <cstdint>

#include "ulmo/backend/cpu/cpu_backend.h"
#include "ulmo/backend/cpu/cpu_misc_ops.h"
#include "ulmo/core/model.h"

namespace Ulmo {
namespace cpu_set_diff1d_detail {

class CPUSetDiff1D : public Execution {
 public:
  using Execution::Execution;

  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override {
    if (inputs.size() < 2 || outputs.empty())
      return InputDataError;
    const Tensor* x = inputs[0];
    const Tensor* y = inputs[1];
    Tensor* out = outputs[0];
    if (x->getType().code != ElementType::kInt ||
        y->getType().code != ElementType::kInt) {
      return Unsupported;
    }
    // Compared and written as 32-bit words: narrower integers would be read
    // past their ends.
    if (x->getType().bits != 32 || y->getType().bits != 32 ||
        out->getType().bytes() != 4 || out->dimensions() < 1 || x->size() < 0 ||
        y->size() < 0 || out->size() < 0) {
      return InputDataError;
    }
    const int count0 = x->elementSize();
    const int count1 = y->elementSize();
    const int capacity = out->elementSize();
    const int32_t* a = x->host<int32_t>();
    const int32_t* b = y->host<int32_t>();
    int32_t* dst = out->host<int32_t>();
    int k = 0;
    for (int i = 0; i < count0; ++i) {
      bool found = false;
      for (int j = 0; j < count1 && !found; ++j)
        found = b[j] == a[i];
      if (found)
        continue;
      if (k >= capacity)
        return InputDataError;
      dst[k++] = a[i];
    }
    out->setLength(0, k);
    return Success;
  }
};

class CPUSetDiff1DCreator : public CPUBackend::Creator {
 public:
  Execution* onCreate(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs,
                      const Op* op,
                      Backend* backend) const override {
    return new CPUSetDiff1D(backend);
  }
};

}  // namespace cpu_set_diff1d_detail

bool registerSetDiff1D() {
  static const cpu_set_diff1d_detail::CPUSetDiff1DCreator creator;
  return CPUBackend::addCreator(static_cast<int32_t>(OpType::SetDiff1D),
                                &creator);
}

}  // namespace Ulmo
