// Runs an execution whose inputs live on a backend of another kind: the
// wrapper hands it copies on the right backend, keeps those copies in the
// memory plan and refreshes them before every run (constant inputs once per
// resize). needsWrap() (backend.h) tells the pipeline when to use it.
#ifndef ULMO_CORE_WRAP_EXECUTION_H_
#define ULMO_CORE_WRAP_EXECUTION_H_

#include <map>
#include <memory>
#include <vector>

#include "ulmo/core/backend.h"

namespace Ulmo {

class WrapExecution : public Execution {
 public:
  // `cpuBackend` owns copies that neither side can hold directly.
  WrapExecution(Backend* cpuBackend,
                std::shared_ptr<Execution> execution,
                bool keepConstantCopies = true);

  static bool needsWrap(const Tensor* tensor, const Backend* backend) {
    return Ulmo::needsWrap(tensor, backend);
  }

  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override;
  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override;

 private:
  struct CopyEntry {
    Tensor* source;
    Backend* acquirer;
    Backend* copier;
    std::shared_ptr<Tensor> copy;
    bool keptConstant = false;
  };
  Tensor* copyTensorOf(Tensor* source);
  CopyEntry& addEntry(Tensor* source,
                      Backend* acquirer,
                      Backend* copier,
                      std::shared_ptr<Tensor> copy);

  Backend* cpu_;
  std::shared_ptr<Execution> execution_;
  std::vector<Tensor*> wrapped_inputs_;
  std::vector<std::unique_ptr<Tensor>> virtual_proxies_;
  // In creation order, so that a staging copy is filled before the copy
  // that reads it.
  std::vector<CopyEntry> input_copies_;
  std::map<const Tensor*, size_t> copy_index_;
  bool keep_constant_copies_;
};

}  // namespace Ulmo

#endif  // ULMO_CORE_WRAP_EXECUTION_H_
