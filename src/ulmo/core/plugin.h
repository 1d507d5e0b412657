// Plugin operators: an operator the engine does not know, supplied by the
// embedding application under a name. The application adds a factory for
// the name to the shape-kernel registry (shape inference) and to the CPU
// compute-kernel registry (execution); the engine only looks names up.
//
//   Ulmo::plugin::ComputeKernelRegistry<Ulmo::plugin::CPUComputeKernel>::add(
//       "my_op", [] { return new MyKernel(); });
//
// Additions must happen before sessions are made: lookups do not lock.
#ifndef ULMO_CORE_PLUGIN_H_
#define ULMO_CORE_PLUGIN_H_

#include <functional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ulmo/core/ulmo_log.h"

namespace Ulmo {

class Backend;
class Tensor;
struct Attribute;

namespace plugin {

// The operator's tensors (not owned) and its named attributes (tables in
// the model buffer, not owned).
class PluginContext {
 public:
  using AttributeMap = std::unordered_map<std::string, const Attribute*>;

  PluginContext(const std::vector<Tensor*>& inputs,
                const std::vector<Tensor*>& outputs)
      : inputs_(inputs), outputs_(outputs) {
    attributes_.max_load_factor(1.0f);
  }
  virtual ~PluginContext() = default;

  const std::vector<Tensor*>& inputs() const { return inputs_; }
  const std::vector<Tensor*>& outputs() const { return outputs_; }

  // The first attribute of a name wins; false when the key was present.
  bool setAttribute(const std::string& key, const Attribute* attribute) {
    return attributes_.emplace(key, attribute).second;
  }
  // Null when absent.
  const Attribute* getAttribute(const std::string& key) const {
    auto it = attributes_.find(key);
    return it == attributes_.end() ? nullptr : it->second;
  }
  const AttributeMap& attributes() const { return attributes_; }
  void setAttributes(const AttributeMap& attributes) {
    attributes_ = attributes;
  }

 private:
  // Copies: a context may outlive the lists it was made from.
  std::vector<Tensor*> inputs_;
  std::vector<Tensor*> outputs_;
  AttributeMap attributes_;
};

class PluginShapeContext : public PluginContext {
 public:
  using PluginContext::PluginContext;
};

// What a CPU compute kernel sees on each run: the run's tensors, the
// operator's attributes, its kernel name and the backend.
class CPUKernelRunContext : public PluginContext {
 public:
  CPUKernelRunContext(const std::string& name,
                      Backend* backend,
                      const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs)
      : PluginContext(inputs, outputs), name_(name), backend_(backend) {}

  const std::string& name() const { return name_; }
  Backend* backend() const { return backend_; }

 private:
  std::string name_;
  Backend* backend_;
};

// Sets the outputs' extents, element types and layouts, as a size computer
// does; false when the inputs do not fit.
class PluginShapeKernel {
 public:
  virtual ~PluginShapeKernel() = default;
  virtual bool compute(PluginShapeContext* context) = 0;
};

class CPUComputeKernel {
 public:
  virtual ~CPUComputeKernel() = default;
  // False fails the run.
  virtual bool compute(CPUKernelRunContext* context) = 0;
  // Called once after creation; its result is not used.
  virtual bool init(CPUKernelRunContext* context) { return true; }
};

// One process-wide table of kernel factories per kernel kind.
template <typename Kernel>
class ComputeKernelRegistry {
 public:
  using Factory = std::function<Kernel*()>;
  using FactoryMap = std::unordered_map<std::string, Factory>;

  static FactoryMap* getFactoryMap() {
    static FactoryMap* map = [] {
      auto* m = new FactoryMap();  // lives for the process
      m->max_load_factor(1.0f);
      return m;
    }();
    return map;
  }

  // The embedding application's registration; the first factory of a name
  // stays.
  static bool add(const std::string& name, Factory factory) {
    return factory && getFactoryMap()->emplace(name, std::move(factory)).second;
  }

  // A new kernel the caller owns, or null after
  // "Factory has not been registered for name %s.".
  static Kernel* get(const std::string& name) {
    FactoryMap* map = getFactoryMap();
    auto it = map->find(name);
    if (it == map->end()) {
      UlmoPrint("Factory has not been registered for name %s.", name.c_str());
      return nullptr;
    }
    return it->second();
  }
  static Kernel* createKernel(const std::string& name) { return get(name); }
};

}  // namespace plugin
}  // namespace Ulmo

#endif  // ULMO_CORE_PLUGIN_H_
