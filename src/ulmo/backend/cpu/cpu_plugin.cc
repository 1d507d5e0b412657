// Plugin (op type 256): an operator whose computation the embedding
// application supplies by name. The kernel is looked up once at creation;
// every run hands it a fresh context with that run's tensors and the
// attributes of creation time.
#include <memory>
#include <string>

#include "ulmo/backend/cpu/cpu_backend.h"
#include "ulmo/backend/cpu/cpu_misc_ops.h"
#include "ulmo/core/model.h"
#include "ulmo/core/plugin.h"
#include "ulmo/core/ulmo_log.h"

namespace Ulmo {
namespace cpu_plugin_detail {

using plugin::CPUComputeKernel;
using plugin::CPUKernelRunContext;
using KernelRegistry = plugin::ComputeKernelRegistry<CPUComputeKernel>;

class CPUPlugin : public Execution {
 public:
  CPUPlugin(Backend* backend,
            std::unique_ptr<CPUKernelRunContext> context,
            std::shared_ptr<CPUComputeKernel> kernel)
      : Execution(backend),
        context_(std::move(context)),
        kernel_(std::move(kernel)) {}
  ~CPUPlugin() override { kernel_.reset(); }

  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override {
    // Without a kernel there is nothing to run: every run fails instead of
    // calling through a null kernel.
    if (!kernel_)
      return InvalidValue;
    CPUKernelRunContext context(context_->name(), context_->backend(), inputs,
                                outputs);
    context.setAttributes(context_->attributes());
    if (!kernel_->compute(&context)) {
      UlmoPrint("Plugin kernel compute failed with false returned.");
      return InvalidValue;
    }
    return Success;
  }

 private:
  std::unique_ptr<CPUKernelRunContext> context_;
  std::shared_ptr<CPUComputeKernel> kernel_;
};

class CPUPluginCreator : public CPUBackend::Creator {
 public:
  Execution* onCreate(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs,
                      const Op* op,
                      Backend* backend) const override {
    if (inputs.empty() && outputs.empty()) {
      UlmoPrint("Check failed: %s ==> %s\n",
                "inputs.size() > 0 || outputs.size() > 0",
                "\"Plugin op should has inputs or outputs, or both of "
                "them.\"");
    }
    const PluginParams* params = mainAsPlugin(op);
    const std::string name =
        params && params->type() ? params->type()->str() : std::string();
    auto context =
        std::make_unique<CPUKernelRunContext>(name, backend, inputs, outputs);
    if (params && params->attributes()) {
      for (const Attribute* attribute : *params->attributes()) {
        if (attribute && attribute->key())
          context->setAttribute(attribute->key()->str(), attribute);
      }
    }
    std::shared_ptr<CPUComputeKernel> kernel(
        KernelRegistry::createKernel(name));
    if (!kernel) {
      UlmoPrint("Check failed: %s ==> %s\n", "nullptr != kernel_.get()",
                "\"CPU compute kernel has not been registered for plugin "
                "op.\"");
    } else {
      kernel->init(context.get());
    }
    return new CPUPlugin(backend, std::move(context), std::move(kernel));
  }
};

}  // namespace cpu_plugin_detail

bool registerPlugin() {
  static const cpu_plugin_detail::CPUPluginCreator creator;
  return CPUBackend::addCreator(static_cast<int32_t>(OpType::Plugin), &creator);
}

}  // namespace Ulmo
