// Range (op type 91): start, start + delta, ... accumulated by repeated
// addition in the output's type, so that float rounding carries forward as
// the models were trained with. The length is the size rule's.
#include <algorithm>
#include <cstdint>
#include <type_traits>

#include "ulmo/backend/cpu/cpu_backend.h"
#include "ulmo/backend/cpu/cpu_misc_ops.h"
#include "ulmo/core/model.h"

namespace Ulmo {
namespace cpu_range_detail {

template <typename T>
class CPURange : public Execution {
 public:
  using Execution::Execution;

  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override {
    if (inputs.size() < 3 || outputs.empty() || outputs[0]->dimensions() < 1)
      return InputDataError;
    // The first elements are read as T: a narrower tensor would be read
    // past its end.
    for (int i : {0, 2}) {
      if (inputs[i]->getType().bytes() != sizeof(T) ||
          inputs[i]->elementSize() < 1) {
        return InputDataError;
      }
    }
    if (outputs[0]->getType().bytes() != sizeof(T))
      return InputDataError;
    const int n =
        std::min(outputs[0]->length(0), std::max(0, outputs[0]->elementSize()));
    if (n <= 0)
      return Success;
    const T delta = inputs[2]->host<T>()[0];
    T value = inputs[0]->host<T>()[0];
    T* out = outputs[0]->host<T>();
    for (int i = 0; i < n; ++i) {
      out[i] = value;
      if constexpr (std::is_integral_v<T>) {
        // Wraps as the two's-complement sum would, without the undefined
        // overflow.
        value = static_cast<T>(static_cast<uint32_t>(value) +
                               static_cast<uint32_t>(delta));
      } else {
        value = value + delta;
      }
    }
    return Success;
  }
};

class CPURangeCreator : public CPUBackend::Creator {
 public:
  Execution* onCreate(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs,
                      const Op* op,
                      Backend* backend) const override {
    if (inputs.empty())
      return nullptr;
    switch (inputs[0]->getType().code) {
      case ElementType::kInt:
        return new CPURange<int32_t>(backend);
      case ElementType::kFloat:
        return new CPURange<float>(backend);
      default:
        return nullptr;
    }
  }
};

}  // namespace cpu_range_detail

bool registerRange() {
  static const cpu_range_detail::CPURangeCreator creator;
  return CPUBackend::addCreator(static_cast<int32_t>(OpType::Range), &creator);
}

}  // namespace Ulmo
