// The CPU runtime and backend: executions come from creators registered per
// operator type (CPUBackend::addCreator, filled once by registerCPUOps),
// tensor memory from two 64-byte aligned buffer allocators (the runtime's
// static one, shared by its backends, and each backend's dynamic one, which
// draws its blocks from the static one).
//
//   auto [chunk, count] = backend->divideWork(total);
//   platform::ParallelFor(count, [&](size_t t) {
//     int begin = t * chunk, end = std::min(begin + chunk, total);
//     ...
//   });
#ifndef ULMO_BACKEND_CPU_CPU_BACKEND_H_
#define ULMO_BACKEND_CPU_CPU_BACKEND_H_

#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "ulmo/core/backend.h"
#include "ulmo/core/buffer_allocator.h"

namespace Ulmo {

struct CoreFunctionTable;
struct CoreInt8FunctionTable;
class CPURuntime;

class CPUBackend : public Backend {
 public:
  class Creator {
   public:
    virtual Execution* onCreate(const std::vector<Tensor*>& inputs,
                                const std::vector<Tensor*>& outputs,
                                const Op* op,
                                Backend* backend) const = 0;

   protected:
    ~Creator() = default;  // static objects, never deleted through the base
  };

  // False (first kept) after printing "Error: %d type has be added\n" when
  // the type has a creator already.
  static bool addCreator(int32_t type, const Creator* creator);
  // The registered creator of `type`, or null.
  static const Creator* getCreator(int32_t type);
  // Registered types in key order, for tests.
  static std::vector<int32_t> registeredTypes();

  CPUBackend(const CPURuntime* runtime, const BackendSettings& settings);
  ~CPUBackend() override;

  std::pair<float, bool> onMeasure(const std::vector<Tensor*>& inputs,
                                   const std::vector<Tensor*>& outputs,
                                   const Op* op) override;
  Execution* onCreate(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs,
                      const Op* op) override;
  bool onAcquireBuffer(const Tensor* tensor, StorageType storage) override;
  bool onReleaseBuffer(const Tensor* tensor, StorageType storage) override;
  bool onClearBuffer() override;
  bool onCopyBuffer(const Tensor* srcTensor,
                    const Tensor* dstTensor) const override;
  ElementType onSelectRunType(const Op* op,
                              ElementType quantized,
                              ElementType output) override;

  int32_t floatBytes() const override;
  int32_t packUnit() const override;
  int64_t memoryLeft() const override;
  const ResourceBudget* budget() const override;
  // Element operations one loop operator may run per execution (<= 0: no
  // limit).
  int64_t loopWorkBudget() const;
  // Scratch an execution keeps on the heap beside the allocator's buffers
  // for the current plan, counted against the memory budget like them and
  // released with the plan's dynamic memory (onClearBuffer). False, after
  // a message naming `what`, when `bytes` more do not fit.
  bool reserveScratch(int64_t bytes, const char* what);

  // Elements, the channel extent rounded up to the pack unit in NC4HW4; 1
  // for a tensor with no dimensions.
  int getTensorSize(const Tensor* tensor) const;
  // (chunk, chunk count) of a loop over `count` items on the runtime's
  // threads; chunks are multiples of the pack unit and cover every item.
  std::pair<int, int> divideWork(int count) const;

  const CoreFunctionTable* functions() const { return core_; }
  const CoreInt8FunctionTable* int8Functions() const { return int8_; }
  int threadNumber() const;
  int32_t modeValue() const { return mode_value_; }
  // The memory mode: the first settings word.
  int32_t memoryMode() const { return memory_mode_; }
  bool checkValues() const { return check_; }
  const CPURuntime* runtime() const { return runtime_; }
  BufferAllocator* staticAllocator() const { return static_.get(); }
  BufferAllocator* dynamicAllocator() const { return dynamic_.get(); }
  std::map<const Tensor*, Tensor*>& conversionCache() { return cache_; }

 private:
  const CoreFunctionTable* core_;
  const CoreInt8FunctionTable* int8_;
  std::shared_ptr<BufferAllocator> static_;
  std::shared_ptr<BufferAllocator> dynamic_;
  bool check_;
  const CPURuntime* runtime_;
  int32_t mode_value_;
  int32_t memory_mode_;
  std::map<const Tensor*, Tensor*> cache_;
  int64_t scratch_reserved_ = 0;
};

class CPURuntime : public Runtime {
 public:
  explicit CPURuntime(const BackendInfo& info);
  ~CPURuntime() override;

  Backend* onCreate(const BackendSettings* settings = nullptr) const override;
  void onCollectGarbage(int level) override;
  float onGetMemoryMB() const override;

  int threadNumber() const { return thread_number_; }
  const BackendSettings& settings() const { return settings_; }
  const ResourceBudget& budget() const { return budget_; }
  const std::shared_ptr<BufferAllocator>& staticAllocator() const {
    return static_;
  }

 private:
  std::shared_ptr<BufferAllocator> static_;
  int thread_number_;
  BackendSettings settings_;
  ResourceBudget budget_;
  float flops_ = 2048.0f;
};

class CPURuntimeCreator : public RuntimeCreator {
 public:
  Runtime* onCreate(const BackendInfo& info) const override;
};

// Fills the CPU creator map (registerCPUOps), builds the core function
// tables and enters the CPU runtime creator under forward type 0.
void registerCPURuntime();
// Enters the CPU executions in their fixed order.
void registerCPUOps();

// One row of the fixed registration order: the operator type and the
// function that enters its creator (null until its execution exists).
struct CPUOpRegistration {
  int32_t type;
  bool (*registerFunction)();
};
// The 62 rows in call order.
const std::vector<CPUOpRegistration>& cpuOpRegistrationOrder();

// Copies one host tensor into another through the layout converter. False
// when either has no host memory or the conversion fails (after printing
// "Error in CPUBackend::onCopyBuffer").
bool copyHostTensor(const Tensor* source, const Tensor* dest);

}  // namespace Ulmo

#endif  // ULMO_BACKEND_CPU_CPU_BACKEND_H_
