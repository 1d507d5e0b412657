// LinSpace (op type 130): n evenly spaced floats from start to stop, both
// included, in single precision.
#include <algorithm>

#include "ulmo/backend/cpu/cpu_backend.h"
#include "ulmo/backend/cpu/cpu_misc_ops.h"
#include "ulmo/core/model.h"

namespace Ulmo {
namespace cpu_lin_space_detail {

class CPULinSpace : public Execution {
 public:
  using Execution::Execution;

  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override {
    if (inputs.size() < 3 || outputs.empty())
      return InputDataError;
    for (int i = 0; i < 3; ++i) {
      if (inputs[i]->getType().bytes() != 4 || inputs[i]->elementSize() < 1)
        return InputDataError;
    }
    if (inputs[0]->getType() != kFloat32 || inputs[1]->getType() != kFloat32 ||
        outputs[0]->getType() != kFloat32) {
      return InputDataError;
    }
    const float start = inputs[0]->host<float>()[0];
    const float stop = inputs[1]->host<float>()[0];
    // Never more values than the output holds; n <= 0 writes nothing.
    const int n = std::min(inputs[2]->host<int32_t>()[0],
                           std::max(0, outputs[0]->elementSize()));
    if (n <= 0)
      return Success;
    float* out = outputs[0]->host<float>();
    out[0] = start;
    if (n == 1)
      return Success;
    // The last value is stop itself, not start + (n - 1) * step.
    out[n - 1] = stop;
    if (n >= 3) {
      const float step = (stop - start) / static_cast<float>(n - 1);
      for (int i = 1; i < n - 1; ++i)
        out[i] = static_cast<float>(i) * step + start;
    }
    return Success;
  }
};

class CPULinSpaceCreator : public CPUBackend::Creator {
 public:
  Execution* onCreate(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs,
                      const Op* op,
                      Backend* backend) const override {
    return new CPULinSpace(backend);
  }
};

}  // namespace cpu_lin_space_detail

bool registerLinSpace() {
  static const cpu_lin_space_detail::CPULinSpaceCreator creator;
  return CPUBackend::addCreator(static_cast<int32_t>(OpType::LinSpace),
                                &creator);
}

}  // namespace Ulmo
