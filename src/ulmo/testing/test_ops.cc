/*
 * Provides small float operators that let engine tests run without real kernels. One creator
 * serves all three operator types and picks the scale, bias and failure flag of a shared execution
 * class, which sums its inputs element by element. Registration must happen before a session uses
 * these types; repeated calls do no more work.
 */
#include "ulmo/testing/test_ops.h"

#include <mutex>

#include "ulmo/backend/cpu/cpu_backend.h"

namespace Ulmo {
namespace testkit {

// Goes up for the whole process and is not reset here, so a test should compare the values before
// and after its own steps.
std::atomic<int> countedOpCreations{0};

namespace {

class ElementwiseExecution : public Execution {
 public:
  ElementwiseExecution(Backend* backend, float scale, float bias, bool fail)
      : Execution(backend), scale_(scale), bias_(bias), fail_(fail) {}
  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override {
    // Checked ahead of the tensor types, so the failing operator gives InvalidValue whatever its
    // inputs are.
    if (fail_)
      return InvalidValue;
    // Looks at the type of the first input only; the others must be float as well, since onExecute
    // reads them all through host<float>().
    if (inputs.empty() || outputs.empty() || inputs[0]->getType() != kFloat32 ||
        outputs[0]->getType() != kFloat32)
      return NotImplemented;
    return Success;
  }
  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override {
    // The cast holds because the creator is registered with the CPU backend, which passes itself
    // in as `backend`.
    auto* cpu = static_cast<CPUBackend*>(backend());
    const int count = cpu->getTensorSize(outputs[0]);
    // Larger inputs are accepted and their tail is ignored; a smaller one would be read past its
    // end by the loop below, so it is refused first.
    for (Tensor* input : inputs) {
      if (cpu->getTensorSize(input) < count)
        return InvalidValue;
    }
    float* out = outputs[0]->host<float>();
    for (int i = 0; i < count; ++i) {
      // Scale and bias apply once to the whole sum, not per input: 1.5 and 2 with scale 2 and bias
      // 1 give 3.5 * 2 + 1 = 8.
      float sum = 0.0f;
      for (Tensor* input : inputs)
        sum += input->host<float>()[i];
      out[i] = sum * scale_ + bias_;
    }
    return Success;
  }

 private:
  float scale_;
  float bias_;
  bool fail_;
};

// Holds no state of its own, so a single const instance can serve every registered type.
class TestOpCreator : public CPUBackend::Creator {
 public:
  Execution* onCreate(const std::vector<Tensor*>&,
                      const std::vector<Tensor*>&,
                      const Op* op,
                      Backend* backend) const override {
    switch (op->type()) {
      case kAffineOp:
        return new ElementwiseExecution(backend, 2.0f, 1.0f, false);
      case kCountedOp:
        // Counts creations, not runs: resizing or executing an existing execution again leaves the
        // number as it is.
        ++countedOpCreations;
        return new ElementwiseExecution(backend, 1.0f, 0.0f, false);
      // Of the registered types only kFailResizeOp gets here; its execution is created normally
      // and fails later, in onResize.
      default:
        return new ElementwiseExecution(backend, 1.0f, 0.0f, true);
    }
  }
};

}  // namespace

void registerTestOps() {
  static std::once_flag once;
  // Concurrent first callers wait until the registration has finished, so each of them returns
  // with the operators in place.
  std::call_once(once, [] {
    registerEngineOnce();
    // Static because the backend is handed its address; a plain local would be gone once the
    // lambda returns.
    static const TestOpCreator creator;
    for (OpType type : {kAffineOp, kCountedOp, kFailResizeOp})
      CPUBackend::addCreator(static_cast<int32_t>(type), &creator);
  });
}

}  // namespace testkit
}  // namespace Ulmo
