// ReduceJoin (op type 62): every text of the input, in storage order, joined
// with the separator into the output's first element. Axis and kept
// dimensions do not change what is computed.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ulmo/backend/cpu/cpu_backend.h"
#include "ulmo/backend/cpu/cpu_misc_ops.h"
#include "ulmo/core/model.h"
#include "ulmo/core/tensor_utils.h"

namespace Ulmo {
namespace cpu_reduce_join_detail {

bool isText(const Tensor* t) {
  return t->getType().code == ElementType::kHandle && t->getType().bits == 64 &&
         t->size() >= 0;
}

class CPUReduceJoin : public Execution {
 public:
  CPUReduceJoin(Backend* backend, std::string separator)
      : Execution(backend), separator_(std::move(separator)) {}

  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override {
    if (inputs.empty() || outputs.empty() || !isText(inputs[0]) ||
        !isText(outputs[0])) {
      return InputDataError;
    }
    Tensor* out = outputs[0];
    TensorUtils::clearHandleData(out);
    const int count = inputs[0]->elementSize();
    // An empty input joins to the empty text; there is no first text to
    // start from.
    if (out->elementSize() < 1)
      return count == 0 ? Success : InputDataError;
    char* const* texts = inputs[0]->host<char*>();
    std::string joined;
    for (int i = 0; i < count; ++i) {
      if (i > 0)
        joined += separator_;
      // A slot no operator filled reads as the empty text.
      if (texts[i])
        joined += texts[i];
    }
    auto* copy = static_cast<char*>(std::malloc(joined.size() + 1));
    if (!copy)
      return OutOfMemory;
    std::memcpy(copy, joined.c_str(), joined.size() + 1);
    out->host<char*>()[0] = copy;
    return Success;
  }

 private:
  std::string separator_;
};

class CPUReduceJoinCreator : public CPUBackend::Creator {
 public:
  Execution* onCreate(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs,
                      const Op* op,
                      Backend* backend) const override {
    const ReduceJoinParams* params =
        op && op->main_type() == OpParameter::ReduceJoinParams
            ? op->main_as_ReduceJoinParams()
            : nullptr;
    return new CPUReduceJoin(backend, params && params->separator()
                                          ? params->separator()->str()
                                          : std::string());
  }
};

}  // namespace cpu_reduce_join_detail

bool registerReduceJoin() {
  static const cpu_reduce_join_detail::CPUReduceJoinCreator creator;
  return CPUBackend::addCreator(static_cast<int32_t>(OpType::ReduceJoin),
                                &creator);
}

}  // namespace Ulmo
