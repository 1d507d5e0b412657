// OneHot (op type 121): int32 indices expanded along a new axis of extent
// depth, the on value where the position equals the index and the off
// value elsewhere. On and off values are copied as 32-bit words, so one
// loop serves float and int32.
#include <cstdint>

#include "ulmo/backend/cpu/cpu_backend.h"
#include "ulmo/backend/cpu/cpu_misc_ops.h"
#include "ulmo/core/model.h"

namespace Ulmo {
namespace cpu_one_hot_detail {

class CPUOneHot : public Execution {
 public:
  CPUOneHot(Backend* backend, int axis) : Execution(backend), axis_(axis) {}

  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override {
    if (inputs.size() < 4 || outputs.empty())
      return InputDataError;
    const ElementType onType = inputs[2]->getType();
    if ((onType != kFloat32 && onType != kInt32))
      return Unsupported;
    const Tensor* indices = inputs[0];
    Tensor* out = outputs[0];
    if (indices->getType().bytes() != 4 || indices->size() < 0 ||
        inputs[1]->getType().bytes() != 4 || inputs[1]->elementSize() < 1 ||
        inputs[3]->getType().bytes() != 4 || inputs[3]->elementSize() < 1 ||
        inputs[2]->elementSize() < 1 || out->getType().bytes() != 4 ||
        out->size() < 0) {
      return InputDataError;
    }
    // The axis picks extents of the indices and the loop writes
    // outer * depth * inner words: both must fit what was planned.
    int axis = axis_;
    if (axis < 0)
      axis += out->dimensions();
    if (axis < 0 || axis >= out->dimensions() || axis > indices->dimensions())
      return InputDataError;
    const int64_t depth = inputs[1]->host<int32_t>()[0];
    int64_t outer = 1;
    for (int i = 0; i < axis; ++i)
      outer *= indices->length(i);
    const int64_t count = indices->elementSize();
    if (depth < 0 || (outer == 0 && count != 0))
      return InputDataError;
    const int64_t inner = outer == 0 ? 0 : count / outer;
    if (outer * depth * inner != out->elementSize())
      return InputDataError;
    const int32_t* idx = indices->host<int32_t>();
    const uint32_t on = inputs[2]->host<uint32_t>()[0];
    const uint32_t off = inputs[3]->host<uint32_t>()[0];
    uint32_t* dst = out->host<uint32_t>();
    for (int64_t o = 0; o < outer; ++o) {
      for (int64_t j = 0; j < depth; ++j) {
        for (int64_t k = 0; k < inner; ++k)
          *dst++ = idx[o * inner + k] == j ? on : off;
      }
    }
    return Success;
  }

 private:
  int axis_;
};

class CPUOneHotCreator : public CPUBackend::Creator {
 public:
  Execution* onCreate(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs,
                      const Op* op,
                      Backend* backend) const override {
    const OneHotParams* params = mainAsOneHot(op);
    return new CPUOneHot(backend, params ? params->axis() : -1);
  }
};

}  // namespace cpu_one_hot_detail

bool registerOneHot() {
  static const cpu_one_hot_detail::CPUOneHotCreator creator;
  return CPUBackend::addCreator(static_cast<int32_t>(OpType::OneHot), &creator);
}

}  // namespace Ulmo
