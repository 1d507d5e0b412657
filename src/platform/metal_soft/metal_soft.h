// A compute device on the CPU, shaped like the GPU compute calls the
// inference runtime's GPU backend makes: a process-wide default device,
// command queues, command buffers, compute encoders, pipelines, buffers and
// kernel libraries.
//
// Kernels are C++ functions registered by name. A kernel library is a small
// manifest file (first line kMtlLibraryMagic, then one kernel name a line);
// a function exists when the manifest lists its name and a kernel of that
// name is registered. Committing a command buffer runs its dispatches at
// once on the calling thread, every thread of the dispatched grid (groups
// times threads per group) in turn, so waiting is trivial and work that was
// encoded but never committed never runs.
//
//   MtlDevice* device = MtlCreateSystemDefaultDevice();
//   auto queue = device->NewCommandQueue();
//   auto buffer = queue->NewCommandBuffer();
//   auto encoder = buffer->NewComputeCommandEncoder();
//   encoder->SetComputePipelineState(pipeline);
//   encoder->SetBuffer(src, 0, 0);
//   encoder->DispatchThreadgroups({4, 1, 1}, {32, 1, 1});
//   encoder->EndEncoding();
//   buffer->Commit();   // runs the kernel; status 4 (completed) or 5
#ifndef PLATFORM_METAL_SOFT_METAL_SOFT_H_
#define PLATFORM_METAL_SOFT_METAL_SOFT_H_

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace platform {

constexpr char kMtlLibraryMagic[] = "SOFT-COMPUTE-KERNELS 1";
constexpr int kMtlMaxBufferIndex = 31;

// Resource options the device accepts; private storage means nothing on a
// CPU and is taken like shared storage.
enum : uint32_t {
  kMtlResourceDefault = 0,
  kMtlResourceWriteCombined = 1,
  kMtlResourceStoragePrivate = 32,
};

// Command buffer status values.
enum MtlCommandBufferStatus : int {
  kMtlStatusNotEnqueued = 0,
  kMtlStatusEnqueued = 1,
  kMtlStatusCommitted = 2,
  kMtlStatusScheduled = 3,
  kMtlStatusCompleted = 4,
  kMtlStatusError = 5,
};

struct MtlSize {
  uint64_t width = 0;
  uint64_t height = 0;
  uint64_t depth = 0;
};

class MtlBuffer {
 public:
  MtlBuffer(uint64_t length, uint32_t options);
  uint64_t length() const { return bytes_.size(); }
  void* contents() { return bytes_.empty() ? nullptr : bytes_.data(); }
  uint32_t options() const { return options_; }

 private:
  std::vector<uint8_t> bytes_;  // zero-filled at creation
  uint32_t options_;
};
using MtlBufferRef = std::shared_ptr<MtlBuffer>;

// What one kernel invocation sees: its position and the bound buffers.
struct MtlThreadContext {
  MtlSize thread_in_grid;  // group * threads_per_group + thread_in_group
  MtlSize thread_in_group;
  MtlSize group;
  MtlSize threads_per_group;
  MtlSize groups;
  MtlBuffer* const* buffers;  // kMtlMaxBufferIndex entries, unbound null

  // `count` elements of T at element `index` of buffer `slot`, or null when
  // the buffer is unbound or too short: a kernel never strays outside it.
  template <typename T>
  T* At(int slot, uint64_t index, uint64_t count = 1) const {
    MtlBuffer* b =
        slot >= 0 && slot < kMtlMaxBufferIndex ? buffers[slot] : nullptr;
    if (!b || count == 0)
      return nullptr;
    uint64_t n = b->length() / sizeof(T);
    if (index >= n || count > n - index)
      return nullptr;
    return static_cast<T*>(b->contents()) + index;
  }
  // Buffer `slot`'s length in T elements (0 when unbound).
  template <typename T>
  uint64_t Count(int slot) const {
    MtlBuffer* b =
        slot >= 0 && slot < kMtlMaxBufferIndex ? buffers[slot] : nullptr;
    return b ? b->length() / sizeof(T) : 0;
  }
};
using MtlKernelFn = void (*)(const MtlThreadContext& thread);

// Kernel registry: names to functions, process-wide.
void MtlRegisterKernel(const std::string& name, MtlKernelFn fn);
MtlKernelFn MtlFindKernel(const std::string& name);

// Writes a manifest listing `names`; false when the file cannot be written.
bool MtlWriteLibraryManifest(const std::string& path,
                             const std::vector<std::string>& names);

struct MtlFunction {
  std::string name;
  MtlKernelFn fn = nullptr;
};
using MtlFunctionRef = std::shared_ptr<MtlFunction>;

class MtlLibrary {
 public:
  explicit MtlLibrary(std::set<std::string> names) : names_(std::move(names)) {}
  // Null for a null name, a name the manifest lacks or one no kernel has.
  MtlFunctionRef NewFunctionWithName(const char* name) const;

 private:
  std::set<std::string> names_;
};
using MtlLibraryRef = std::shared_ptr<MtlLibrary>;

class MtlComputePipelineState {
 public:
  MtlComputePipelineState(MtlFunctionRef fn, uint64_t width, uint64_t max)
      : function_(std::move(fn)), width_(width), max_threads_(max) {}
  uint64_t threadExecutionWidth() const { return width_; }
  uint64_t maxTotalThreadsPerThreadgroup() const { return max_threads_; }
  const MtlFunction& function() const { return *function_; }

 private:
  MtlFunctionRef function_;
  uint64_t width_;
  uint64_t max_threads_;
};
using MtlPipelineRef = std::shared_ptr<MtlComputePipelineState>;

class MtlCommandBuffer;

class MtlComputeCommandEncoder {
 public:
  explicit MtlComputeCommandEncoder(MtlCommandBuffer* owner) : owner_(owner) {}
  void SetComputePipelineState(const MtlPipelineRef& pipeline);
  void SetBuffer(const MtlBufferRef& buffer, uint64_t offset, int index);
  // A copy of `length` bytes, bound at `index` like a buffer.
  void SetBytes(const void* bytes, uint64_t length, int index);
  void DispatchThreadgroups(MtlSize groups, MtlSize threads_per_group);
  void EndEncoding();
  bool ended() const { return ended_; }

 private:
  MtlCommandBuffer* owner_;
  MtlPipelineRef pipeline_;
  MtlBufferRef bound_[kMtlMaxBufferIndex];
  bool ended_ = false;
};
using MtlEncoderRef = std::shared_ptr<MtlComputeCommandEncoder>;

class MtlCommandBuffer {
 public:
  // A new encoder on this buffer; null once the buffer is committed or
  // while another encoder is open.
  MtlEncoderRef NewComputeCommandEncoder();
  // Runs every recorded dispatch now, on this thread; the status becomes
  // completed, or error when a dispatch had no pipeline, an empty or
  // oversized thread group, or an encoder was left open. A second commit
  // does nothing.
  void Commit();
  void WaitUntilCompleted() {}
  int status() const { return status_; }
  // Monotonic seconds at the start and end of the run (0 before it).
  double GPUStartTime() const { return start_; }
  double GPUEndTime() const { return end_; }
  size_t dispatch_count() const { return dispatches_.size(); }

 private:
  friend class MtlComputeCommandEncoder;
  struct Dispatch {
    MtlPipelineRef pipeline;
    std::vector<MtlBufferRef> buffers;  // kMtlMaxBufferIndex slots
    MtlSize groups;
    MtlSize threads;
  };
  std::vector<Dispatch> dispatches_;
  std::weak_ptr<MtlComputeCommandEncoder> open_;
  int status_ = kMtlStatusNotEnqueued;
  double start_ = 0;
  double end_ = 0;
};
using MtlCommandBufferRef = std::shared_ptr<MtlCommandBuffer>;

class MtlCommandQueue {
 public:
  MtlCommandBufferRef NewCommandBuffer();
};
using MtlCommandQueueRef = std::shared_ptr<MtlCommandQueue>;

class MtlDevice {
 public:
  MtlCommandQueueRef NewCommandQueue();
  MtlBufferRef NewBuffer(uint64_t length, uint32_t options);
  MtlBufferRef NewBuffer(const void* bytes, uint64_t length, uint32_t options);
  // The manifest at `path`, or null when it is missing, unreadable or not a
  // manifest.
  MtlLibraryRef NewLibraryWithFile(const char* path);
  // No library ships with the device: always null.
  MtlLibraryRef NewDefaultLibrary();
  MtlPipelineRef NewComputePipelineState(const MtlFunctionRef& function);
  uint64_t maxThreadgroupMemoryLength() const { return 32768; }

  // Test seam: what new pipelines report (default 32 and 1024).
  void SetPipelineLimits(uint64_t execution_width, uint64_t max_threads);

 private:
  std::mutex mu_;
  uint64_t width_ = 32;
  uint64_t max_threads_ = 1024;
};

// One dispatch of a committed buffer, as a run-time model sees it.
struct MtlDispatchInfo {
  std::string kernel;  // "" without a pipeline
  MtlSize groups;
  MtlSize threads;
};
using MtlRunTimeModel =
    std::function<double(const std::vector<MtlDispatchInfo>& dispatches)>;
// Test seam: while set, a committed buffer's end time is its start time plus
// what the model answers (seconds) for its dispatches, so code that picks by
// measured time can be given known times. An empty model restores the clock.
void MtlSetRunTimeModelForTesting(MtlRunTimeModel model);

// The process-wide default device, made on first use.
MtlDevice* MtlCreateSystemDefaultDevice();

// The system-version test ("this version or later"): true on this host.
bool MtlSystemVersionAtLeast(int major, int minor);

// uname's machine string, or the override when one is set.
std::string MtlDeviceMachine();
// Test seam: "" clears the override.
void MtlSetDeviceMachineOverride(const std::string& machine);

// Planar float <-> binary16 conversion of `count` values, round to nearest
// even, NaN stays NaN. `f16c` picks the F16C instructions (when the CPU
// has them) over the portable loop; both give the same bits.
void MtlFloatToHalf(const float* src, uint16_t* dst, size_t count, bool f16c);
void MtlHalfToFloat(const uint16_t* src, float* dst, size_t count, bool f16c);
bool MtlCpuHasF16c();
uint16_t MtlFloatToHalfScalar(float value);
float MtlHalfToFloatScalar(uint16_t value);

}  // namespace platform

#endif  // PLATFORM_METAL_SOFT_METAL_SOFT_H_
