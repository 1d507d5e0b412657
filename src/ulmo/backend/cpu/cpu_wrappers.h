// Executions the CPU backend puts around an operator's own: the type
// converter, which hands the operator copies of its inputs in its run type
// (shared between operators through the backend's conversion cache for one
// memory plan) and refreshes them on every run; and the value check
// (settings flags word 1), which fails a run whose float inputs or outputs
// hold NaN or an infinity.
#ifndef ULMO_BACKEND_CPU_CPU_WRAPPERS_H_
#define ULMO_BACKEND_CPU_CPU_WRAPPERS_H_

#include <map>
#include <memory>
#include <vector>

#include "ulmo/backend/cpu/cpu_backend.h"

namespace Ulmo {

class TypeConvertExecution : public Execution {
 public:
  // Creates the inner execution as if every input were in `runType`.
  TypeConvertExecution(const CPUBackend::Creator* creator,
                       const Op* op,
                       CPUBackend* backend,
                       const std::vector<Tensor*>& inputs,
                       const std::vector<Tensor*>& outputs,
                       ElementType runType);
  ~TypeConvertExecution() override;

  // OutOfMemory when a copy gets no buffer (the inner execution is then not
  // resized).
  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override;
  // Casts every source into its copy first; a failed cast is returned
  // instead of running the operator on stale copies.
  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override;
  bool onClone(Backend* backend, const Op* op, Execution** dst) override;

  bool hasInner() const { return inner_ != nullptr; }
  const std::vector<Tensor*>& wrappedInputs() const { return wrapped_; }

 private:
  TypeConvertExecution(CPUBackend* backend,
                       int32_t opType,
                       ElementType runType,
                       std::shared_ptr<Execution> inner);

  int32_t op_type_;
  ElementType run_type_;
  std::shared_ptr<Execution> inner_;
  Tensor* raster_input_ = nullptr;
  std::vector<Tensor*> wrapped_;
  std::vector<std::unique_ptr<Tensor>> owned_;
  std::unique_ptr<Tensor> raster_holder_;
  std::map<const Tensor*, Tensor*> conversions_;
};

class ValueCheckExecution : public Execution {
 public:
  explicit ValueCheckExecution(Execution* inner);

  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override;
  // InvalidValue (no message) for a NaN or infinite input before running,
  // or for one in an output after.
  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override;

 private:
  std::unique_ptr<Execution> inner_;
};

}  // namespace Ulmo

#endif  // ULMO_BACKEND_CPU_CPU_WRAPPERS_H_
