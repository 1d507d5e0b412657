// UnravelIndex (op type 123): flat indices into coordinates of a row-major
// shape, coordinate j of index i at j * count + i. Indices outside the shape
// are not checked: the division truncates toward zero.
#include <cstdint>
#include <vector>

#include "ulmo/backend/cpu/cpu_backend.h"
#include "ulmo/backend/cpu/cpu_misc_ops.h"
#include "ulmo/core/model.h"

namespace Ulmo {
namespace cpu_unravel_index_detail {

class CPUUnravelIndex : public Execution {
 public:
  using Execution::Execution;

  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override {
    if (inputs.size() < 2 || outputs.empty())
      return InputDataError;
    const Tensor* indices = inputs[0];
    const Tensor* shape = inputs[1];
    Tensor* out = outputs[0];
    if (indices->getType().bytes() != 4 || shape->getType().bytes() != 4 ||
        out->getType().bytes() != 4 || shape->dimensions() < 1 ||
        indices->size() < 0 || shape->size() < 0 || out->size() < 0) {
      return InputDataError;
    }
    const int n = shape->length(0);
    const int64_t count = indices->elementSize();
    if (n < 0 || shape->elementSize() < n ||
        int64_t{n} * count > out->elementSize())
      return InputDataError;
    const int32_t* dims = shape->host<int32_t>();
    // A zero extent would make a stride of 0 to divide by.
    std::vector<int64_t> strides(n);
    int64_t stride = 1;
    for (int j = n - 1; j >= 0; --j) {
      if (dims[j] <= 0)
        return Unsupported;
      strides[j] = stride;
      stride = stride > INT32_MAX ? stride : stride * dims[j];
    }
    const int32_t* v = indices->host<int32_t>();
    int32_t* dst = out->host<int32_t>();
    for (int64_t i = 0; i < count; ++i) {
      int64_t value = v[i];
      for (int j = 0; j < n; ++j) {
        dst[j * count + i] = static_cast<int32_t>(value / strides[j]);
        value %= strides[j];
      }
    }
    return Success;
  }
};

class CPUUnravelIndexCreator : public CPUBackend::Creator {
 public:
  Execution* onCreate(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs,
                      const Op* op,
                      Backend* backend) const override {
    return new CPUUnravelIndex(backend);
  }
};

}  // namespace cpu_unravel_index_detail

bool registerUnravelIndex() {
  static const cpu_unravel_index_detail::CPUUnravelIndexCreator creator;
  return CPUBackend::addCreator(static_cast<int32_t>(OpType::UnravelIndex),
                                &creator);
}

}  // namespace Ulmo
