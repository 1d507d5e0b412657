// Unique (op type 26): the distinct int32 values in order of first
// occurrence and, with a second output, each element's position in that
// list.
#include <cstdint>
#include <unordered_map>

#include "ulmo/backend/cpu/cpu_backend.h"
#include "ulmo/backend/cpu/cpu_misc_ops.h"
#include "ulmo/core/model.h"

namespace Ulmo {
namespace cpu_unique_detail {

class CPUUnique : public Execution {
 public:
  using Execution::Execution;

  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override {
    if (inputs.empty() || outputs.empty())
      return InputDataError;
    const Tensor* in = inputs[0];
    if (in->getType().code != ElementType::kInt)
      return Unsupported;
    if (in->getType().bits != 32 || outputs[0]->getType().bytes() != 4 ||
        in->size() < 0 || outputs[0]->size() < 0) {
      return InputDataError;
    }
    const int count = in->elementSize();
    const int capacity = outputs[0]->elementSize();
    const int32_t* v = in->host<int32_t>();
    int32_t* values = outputs[0]->host<int32_t>();
    std::unordered_map<int32_t, int32_t> position;
    position.max_load_factor(1.0f);
    int32_t next = 0;
    for (int i = 0; i < count; ++i) {
      if (position.count(v[i]))
        continue;
      // The size rule counted the distinct values; a smaller output is a
      // plan this run cannot fill.
      if (next >= capacity)
        return InputDataError;
      values[next] = v[i];
      position.emplace(v[i], next++);
    }
    if (outputs.size() >= 2 && outputs[1]) {
      Tensor* inverse = outputs[1];
      if (inverse->getType().bytes() != 4 || inverse->elementSize() < count)
        return InputDataError;
      int32_t* dst = inverse->host<int32_t>();
      for (int i = 0; i < count; ++i)
        dst[i] = position[v[i]];
    }
    return Success;
  }
};

class CPUUniqueCreator : public CPUBackend::Creator {
 public:
  Execution* onCreate(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs,
                      const Op* op,
                      Backend* backend) const override {
    return new CPUUnique(backend);
  }
};

}  // namespace cpu_unique_detail

bool registerUnique() {
  static const cpu_unique_detail::CPUUniqueCreator creator;
  return CPUBackend::addCreator(static_cast<int32_t>(OpType::Unique), &creator);
}

}  // namespace Ulmo
