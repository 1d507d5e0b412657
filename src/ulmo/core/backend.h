// The four interfaces between the engine and a backend: the execution (one
// operator instance), the backend (creates executions, attaches memory to
// tensors, copies tensors), the runtime (one per forward type, makes
// backends) and the runtime creator, plus the process-wide runtime registry.
//
//   Ulmo::BackendInfo info;                       // forward type 0: the CPU
//   info.numThread = 4;
//   std::unique_ptr<Ulmo::Runtime> runtime(Ulmo::RuntimeFactory::create(info));
//   std::unique_ptr<Ulmo::Backend> backend(runtime->onCreate(nullptr));
#ifndef ULMO_CORE_BACKEND_H_
#define ULMO_CORE_BACKEND_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "ulmo/core/tensor.h"

namespace Ulmo {

struct Op;

enum ErrorCode : int32_t {
  Success = 0,
  OutOfMemory = 1,
  Unsupported = 2,
  NotResized = 3,
  NotImplemented = 4,
  InvalidValue = 5,
  InputDataError = 10,
};

enum StorageType : int32_t {
  Static = 0,
  Dynamic = 1,
  DynamicSeparate = 2,
};

class Execution {
 public:
  explicit Execution(Backend* backend) : backend_(backend) {}
  virtual ~Execution() = default;
  Execution(const Execution&) = delete;
  Execution& operator=(const Execution&) = delete;

  virtual ErrorCode onResize(const std::vector<Tensor*>& inputs,
                             const std::vector<Tensor*>& outputs) {
    return Success;
  }
  virtual ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                              const std::vector<Tensor*>& outputs) = 0;
  // An equivalent execution for `backend` in *dst. False (dst untouched)
  // when this execution cannot be cloned.
  virtual bool onClone(Backend* backend, const Op* op, Execution** dst) {
    return false;
  }

  bool valid() const { return valid_; }
  Backend* backend() const { return backend_; }

 protected:
  // Constructors that cannot get their static buffers clear it; the
  // pipeline then destroys the execution and reports OutOfMemory.
  bool valid_ = true;

 private:
  Backend* backend_;
};

// Three mode words and one flags word (or a shared context pointer).
struct BackendSettings {
  int32_t mode0 = 0;  // memory mode
  int32_t mode1 = 0;
  int32_t mode2 = 0;  // the backend's mode value
  uint64_t flags = 0;
};

// What one session may take: bytes of tensor and scratch memory a backend
// holds at once, and element operations one loop operator may run per
// execution. A plan that needs more is refused, with a message, before it
// allocates or runs. 0 or less: no limit.
struct ResourceBudget {
  static constexpr int64_t kDefaultMemoryBytes = int64_t{1} << 30;  // 1 GiB
  // About a second of the plainest loop bodies on one core.
  static constexpr int64_t kDefaultLoopWork = int64_t{1} << 30;
  // Operations a plan may spend folding constant operators, in millions
  // (the operators' own flop counts): about a second on one core.
  static constexpr double kDefaultFoldMillionOps = 1024.0;
  int64_t memoryBytes = kDefaultMemoryBytes;
  int64_t loopWork = kDefaultLoopWork;
  double foldMillionOps = kDefaultFoldMillionOps;
};

struct BackendInfo {
  int32_t type = 0;  // forward type; 0 is the CPU
  int32_t numThread = 4;
  BackendSettings* user = nullptr;
  int32_t mode = 0;
  ResourceBudget budget;
};

class Backend {
 public:
  explicit Backend(int32_t type = 0) : type_(type) {}
  virtual ~Backend() = default;
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  // (cost, valid).
  virtual std::pair<float, bool> onMeasure(const std::vector<Tensor*>& inputs,
                                           const std::vector<Tensor*>& outputs,
                                           const Op* op) {
    return {0.0f, false};
  }
  virtual Execution* onCreate(const std::vector<Tensor*>& inputs,
                              const std::vector<Tensor*>& outputs,
                              const Op* op) {
    return nullptr;
  }
  virtual void onResizeBegin() {}
  virtual void onResizeEnd() {}
  virtual void onExecuteBegin() const {}
  virtual void onExecuteEnd() const {}
  virtual bool onAcquireBuffer(const Tensor* tensor, StorageType storage) {
    return false;
  }
  virtual bool onReleaseBuffer(const Tensor* tensor, StorageType storage) {
    return false;
  }
  virtual bool onClearBuffer() { return true; }
  // Copies and converts (layout, element type) from srcTensor to dstTensor.
  // False when a conversion or cast failed (the destination may then be
  // partly written).
  virtual bool onCopyBuffer(const Tensor* srcTensor,
                            const Tensor* dstTensor) const = 0;
  virtual ElementType onSelectRunType(const Op* op,
                                      ElementType quantized,
                                      ElementType output);

  int32_t type() const { return type_; }

  // For the cross-backend wrapper: element width and channel pack of the
  // backend's float kernels.
  virtual int32_t floatBytes() const { return 4; }
  virtual int32_t packUnit() const { return 4; }

  // Bytes a new buffer may still take under the session's memory budget
  // (INT64_MAX without one).
  virtual int64_t memoryLeft() const { return INT64_MAX; }
  // The session's limits, or null for a backend without them.
  virtual const ResourceBudget* budget() const { return nullptr; }

 private:
  int32_t type_;
};

class Runtime {
 public:
  virtual ~Runtime() = default;
  virtual int32_t onGetGeometryMode() const { return 2; }
  virtual Backend* onCreate(
      const BackendSettings* settings = nullptr) const = 0;
  virtual void onCollectGarbage(int level) {}
  virtual float onGetMemoryMB() const { return 0.0f; }
  virtual bool onSetCache(const void* cache, size_t size) { return true; }
  virtual std::pair<const void*, size_t> onGetCache() const {
    return {nullptr, 0};
  }
};

class RuntimeCreator {
 public:
  virtual ~RuntimeCreator() = default;
  virtual Runtime* onCreate(const BackendInfo& info) const = 0;
  virtual bool onValid(BackendInfo& info) const {
    info.mode = 0;
    return true;
  }
};

// The runtime registry. Insertions happen in the one-time start-up
// registration (registerEngineOnce); a second insertion of a type is refused.
bool insertRuntimeCreator(int32_t type,
                          const RuntimeCreator* creator,
                          bool needCheck = false);
// Runs the start-up registration first. With the probe flag set, the
// creator is returned only when it makes a runtime.
const RuntimeCreator* getRuntimeCreator(int32_t type);

// Once per process; concurrent first callers wait for it to finish.
void registerEngineOnce();

class RuntimeFactory {
 public:
  static Runtime* create(const BackendInfo& info);
};

// False only for Input, Const and TrainableParam, which get no execution.
bool opNeedsExecution(const Op* op);

// The pipeline's creation step: the backend's execution for `op`, or null
// with *code set. No execution prints "Create exection error : %d\n" with
// the operator type (code Unsupported); an execution whose constructor
// cleared its valid flag is destroyed (code OutOfMemory).
std::unique_ptr<Execution> createExecution(Backend* backend,
                                           const std::vector<Tensor*>& inputs,
                                           const std::vector<Tensor*>& outputs,
                                           const Op* op,
                                           ErrorCode* code);

// Acquires every tensor's memory with `storage`. When one is refused, the
// ones acquired before it are released again and the answer is false, so a
// constructor that fails part-way holds nothing.
bool acquireBuffers(Backend* backend,
                    const std::vector<Tensor*>& tensors,
                    StorageType storage);

// Whether an execution on `backend` needs its input `tensor` copied first
// (the tensor's memory belongs to a backend of another kind).
bool needsWrap(const Tensor* tensor, const Backend* backend);

}  // namespace Ulmo

#endif  // ULMO_CORE_BACKEND_H_
