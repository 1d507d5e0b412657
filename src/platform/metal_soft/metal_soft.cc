/*
 * Runs GPU-style compute work on the CPU. A manifest file and a process-wide kernel table together
 * decide which functions exist; a function becomes a pipeline, and an encoder records dispatches
 * of that pipeline into its command buffer. Nothing runs until Commit, which walks the recorded
 * dispatches on the calling thread and then sets the final status. The kernel table, the machine
 * override and the run-time model are globals, each behind its own mutex, while command buffers
 * and encoders have no lock of their own. The rest converts between float and half, with a scalar
 * version that defines the result and a vector path for speed.
 */
#include "platform/metal_soft/metal_soft.h"

#include <string.h>
#include <sys/utsname.h>

#include <fstream>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

#include "platform/dispatch/mach_time.h"

namespace platform {

namespace {

std::mutex& MtlRegistryMutex() {
  static std::mutex mu;
  return mu;
}
// Built on first use, so kernels can be registered from static initialisers in any order, and
// never deleted, so lookups still work during exit. Hold MtlRegistryMutex while using the returned
// reference.
std::map<std::string, MtlKernelFn>& MtlKernelTable() {
  static auto* kernels = new std::map<std::string, MtlKernelFn>();
  return *kernels;
}

std::mutex& MtlMachineMutex() {
  static std::mutex mu;
  return mu;
}
// An empty string means no override. Guarded by MtlMachineMutex.
std::string& MtlMachineOverrideText() {
  static auto* machine = new std::string();
  return *machine;
}

std::mutex& MtlRunTimeMutex() {
  static std::mutex mu;
  return mu;
}
MtlRunTimeModel& MtlRunTimeModelSlot() {
  static auto* model = new MtlRunTimeModel();
  return *model;
}

// Counts one tick of mach_absolute_time as one nanosecond.
double MtlMonotonicSeconds() {
  return static_cast<double>(mach_absolute_time()) * 1e-9;
}

// A zero in any dimension makes the group invalid. The factors are checked singly before
// multiplying because the product could wrap: 2^32 by 2^32 by 1 comes out as 0 in 64 bits and
// would pass. Under the default limit of 1024 the product stays within 2^30.
bool MtlValidGroup(const MtlSize& s, uint64_t max_threads) {
  if (s.width == 0 || s.height == 0 || s.depth == 0)
    return false;
  // Each factor is at most max_threads once the product stays within it.
  if (s.width > max_threads || s.height > max_threads || s.depth > max_threads)
    return false;
  return s.width * s.height * s.depth <= max_threads;
}

}  // namespace

MtlBuffer::MtlBuffer(uint64_t length, uint32_t options)
    : bytes_(length, 0), options_(options) {}

void MtlRegisterKernel(const std::string& name, MtlKernelFn fn) {
  std::lock_guard<std::mutex> lock(MtlRegistryMutex());
  // Registering a name again replaces the earlier kernel; functions already made keep the pointer
  // they were given.
  MtlKernelTable()[name] = fn;
}

MtlKernelFn MtlFindKernel(const std::string& name) {
  std::lock_guard<std::mutex> lock(MtlRegistryMutex());
  auto it = MtlKernelTable().find(name);
  return it == MtlKernelTable().end() ? nullptr : it->second;
}

bool MtlWriteLibraryManifest(const std::string& path,
                             const std::vector<std::string>& names) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out)
    return false;
  out << kMtlLibraryMagic << '\n';
  for (const std::string& n : names)
    out << n << '\n';
  return static_cast<bool>(out);
}

// The name must pass two tests, the manifest and then the kernel table. The table is read at this
// moment, so a kernel has to be registered before its function is asked for.
MtlFunctionRef MtlLibrary::NewFunctionWithName(const char* name) const {
  if (!name || !names_.count(name))
    return nullptr;
  MtlKernelFn fn = MtlFindKernel(name);
  if (!fn)
    return nullptr;
  auto f = std::make_shared<MtlFunction>();
  f->name = name;
  f->fn = fn;
  return f;
}

void MtlComputeCommandEncoder::SetComputePipelineState(
    const MtlPipelineRef& pipeline) {
  pipeline_ = pipeline;
}

void MtlComputeCommandEncoder::SetBuffer(const MtlBufferRef& buffer,
                                         uint64_t offset,
                                         int index) {
  // Offsets other than 0 are not needed by any caller; such a binding is
  // dropped rather than aliased wrongly.
  if (index < 0 || index >= kMtlMaxBufferIndex)
    return;
  // A non-zero offset also clears whatever was bound at this index, so the kernel sees an unbound
  // slot and not an older buffer.
  bound_[index] = offset == 0 ? buffer : nullptr;
}

void MtlComputeCommandEncoder::SetBytes(const void* bytes,
                                        uint64_t length,
                                        int index) {
  if (index < 0 || index >= kMtlMaxBufferIndex)
    return;
  // The bytes are copied now, so the caller may reuse its memory straight away. A null pointer
  // with a length binds that many zero bytes.
  auto b = std::make_shared<MtlBuffer>(length, kMtlResourceDefault);
  if (length && bytes)
    memcpy(b->contents(), bytes, length);
  bound_[index] = std::move(b);
}

void MtlComputeCommandEncoder::DispatchThreadgroups(MtlSize groups,
                                                    MtlSize threads) {
  if (ended_ || !owner_)
    return;
  MtlCommandBuffer::Dispatch d;
  d.pipeline = pipeline_;
  // The bindings are copied per dispatch, so rebinding a slot later does not affect this one. The
  // copies share the buffers themselves, so the kernel reads the contents as they are at commit.
  d.buffers.assign(bound_, bound_ + kMtlMaxBufferIndex);
  d.groups = groups;
  d.threads = threads;
  owner_->dispatches_.push_back(std::move(d));
}

void MtlComputeCommandEncoder::EndEncoding() {
  ended_ = true;
}

MtlEncoderRef MtlCommandBuffer::NewComputeCommandEncoder() {
  if (status_ != kMtlStatusNotEnqueued)
    return nullptr;
  // The weak pointer keeps no encoder alive: one that was dropped without EndEncoding no longer
  // counts as open, and the dispatches it recorded stay in the buffer.
  auto open = open_.lock();
  if (open && !open->ended())
    return nullptr;
  // The encoder keeps a plain pointer to this command buffer, so the buffer must outlive any
  // dispatch call on it.
  auto e = std::make_shared<MtlComputeCommandEncoder>(this);
  open_ = e;
  return e;
}

void MtlCommandBuffer::Commit() {
  if (status_ >= kMtlStatusCommitted)
    return;
  status_ = kMtlStatusCommitted;
  start_ = MtlMonotonicSeconds();
  bool failed = false;
  auto open = open_.lock();
  // An encoder still open fails the whole buffer before its first dispatch runs.
  if (open && !open->ended())
    failed = true;
  for (const Dispatch& d : dispatches_) {
    if (failed)
      break;
    // The first bad dispatch ends the run. Writes made by the dispatches before it stay in their
    // buffers.
    if (!d.pipeline || !d.pipeline->function().fn ||
        !MtlValidGroup(d.threads,
                       d.pipeline->maxTotalThreadsPerThreadgroup())) {
      failed = true;
      break;
    }
    MtlBuffer* buffers[kMtlMaxBufferIndex];
    // Raw pointers are enough here because the recorded dispatch holds a reference to each buffer
    // for the whole run.
    for (int i = 0; i < kMtlMaxBufferIndex; ++i)
      buffers[i] = d.buffers[i].get();
    MtlThreadContext t;
    t.threads_per_group = d.threads;
    t.groups = d.groups;
    t.buffers = buffers;
    MtlKernelFn fn = d.pipeline->function().fn;
    // One group finishes before the next starts, with x moving fastest. If any group count is
    // zero, no kernel is called and the dispatch still counts as successful.
    for (uint64_t gz = 0; gz < d.groups.depth; ++gz)
      for (uint64_t gy = 0; gy < d.groups.height; ++gy)
        for (uint64_t gx = 0; gx < d.groups.width; ++gx)
          for (uint64_t tz = 0; tz < d.threads.depth; ++tz)
            for (uint64_t ty = 0; ty < d.threads.height; ++ty)
              for (uint64_t tx = 0; tx < d.threads.width; ++tx) {
                t.group = {gx, gy, gz};
                t.thread_in_group = {tx, ty, tz};
                // For example, thread 5 of group 2 with 32 threads per group is at 2 * 32 + 5 = 69
                // in the grid.
                t.thread_in_grid = {gx * d.threads.width + tx,
                                    gy * d.threads.height + ty,
                                    gz * d.threads.depth + tz};
                fn(t);
              }
  }
  end_ = MtlMonotonicSeconds();
  MtlRunTimeModel model;
  {
    std::lock_guard<std::mutex> lock(MtlRunTimeMutex());
    // The model is copied under the lock and called after it is released, so a model may itself
    // set or clear the model without deadlock.
    model = MtlRunTimeModelSlot();
  }
  if (model) {
    std::vector<MtlDispatchInfo> infos;
    // Lists the recorded dispatches even when the run failed early, which is why a missing
    // pipeline has to be allowed for.
    for (const Dispatch& d : dispatches_)
      infos.push_back({d.pipeline ? d.pipeline->function().name : std::string(),
                       d.groups, d.threads});
    end_ = start_ + model(infos);
  }
  status_ = failed ? kMtlStatusError : kMtlStatusCompleted;
}

void MtlSetRunTimeModelForTesting(MtlRunTimeModel model) {
  std::lock_guard<std::mutex> lock(MtlRunTimeMutex());
  MtlRunTimeModelSlot() = std::move(model);
}

MtlCommandBufferRef MtlCommandQueue::NewCommandBuffer() {
  return std::make_shared<MtlCommandBuffer>();
}

MtlCommandQueueRef MtlDevice::NewCommandQueue() {
  return std::make_shared<MtlCommandQueue>();
}

MtlBufferRef MtlDevice::NewBuffer(uint64_t length, uint32_t options) {
  return std::make_shared<MtlBuffer>(length, options);
}

MtlBufferRef MtlDevice::NewBuffer(const void* bytes,
                                  uint64_t length,
                                  uint32_t options) {
  auto b = std::make_shared<MtlBuffer>(length, options);
  if (bytes && length)
    memcpy(b->contents(), bytes, length);
  return b;
}

MtlLibraryRef MtlDevice::NewLibraryWithFile(const char* path) {
  if (!path)
    return nullptr;
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return nullptr;
  std::string line;
  // The first line must match the magic exactly; an empty file fails at the read. After it, blank
  // lines are skipped and repeated names collapse in the set.
  if (!std::getline(in, line) || line != kMtlLibraryMagic)
    return nullptr;
  std::set<std::string> names;
  while (std::getline(in, line)) {
    if (!line.empty())
      names.insert(line);
  }
  return std::make_shared<MtlLibrary>(std::move(names));
}

MtlLibraryRef MtlDevice::NewDefaultLibrary() {
  return nullptr;
}

MtlPipelineRef MtlDevice::NewComputePipelineState(
    const MtlFunctionRef& function) {
  if (!function || !function->fn)
    return nullptr;
  std::lock_guard<std::mutex> lock(mu_);
  // The limits are copied into the pipeline, so a later SetPipelineLimits affects new pipelines
  // and leaves existing ones alone.
  return std::make_shared<MtlComputePipelineState>(function, width_,
                                                   max_threads_);
}

void MtlDevice::SetPipelineLimits(uint64_t execution_width,
                                  uint64_t max_threads) {
  std::lock_guard<std::mutex> lock(mu_);
  width_ = execution_width;
  max_threads_ = max_threads;
}

MtlDevice* MtlCreateSystemDefaultDevice() {
  static MtlDevice* device = new MtlDevice();
  return device;
}

bool MtlSystemVersionAtLeast(int, int) {
  return true;
}

std::string MtlDeviceMachine() {
  {
    std::lock_guard<std::mutex> lock(MtlMachineMutex());
    // The override is copied out while the lock is held. Without one the answer comes from uname,
    // and is empty if that call fails.
    if (!MtlMachineOverrideText().empty())
      return MtlMachineOverrideText();
  }
  struct utsname u;
  if (uname(&u) != 0)
    return std::string();
  return u.machine;
}

void MtlSetDeviceMachineOverride(const std::string& machine) {
  std::lock_guard<std::mutex> lock(MtlMachineMutex());
  MtlMachineOverrideText() = machine;
}

// Works on the bit pattern: the sign is set aside and the magnitude is compared as an integer,
// which orders floats by size. The ranges are tested from the top down, so each branch relies on
// those above it having returned.
uint16_t MtlFloatToHalfScalar(float value) {
  uint32_t x;
  memcpy(&x, &value, sizeof(x));
  uint16_t sign = static_cast<uint16_t>((x >> 16) & 0x8000u);
  uint32_t ax = x & 0x7fffffffu;
  if (ax >= 0x7f800000u) {
    if (ax == 0x7f800000u)
      return sign | 0x7c00u;
    // NaN: quieted, the top of its payload kept (as the F16C instruction
    // does).
    return static_cast<uint16_t>(sign | 0x7e00u | ((ax >> 13) & 0x3ffu));
  }
  if (ax >= 0x477ff000u)  // 65520 and up round to infinity
    return sign | 0x7c00u;
  if (ax >= 0x38800000u) {  // normal half: rebias, round to nearest even
    // Subtracting 112 << 23 changes the exponent bias from 127 to 15. Adding 0xfff plus the lowest
    // kept bit before the shift rounds ties to even, and a carry out of the significand correctly
    // raises the exponent. 1.0f is 0x3f800000, which becomes 0x07800000 and then 0x3c00.
    uint32_t r = ax - 0x38000000u;
    r = (r + 0x0fffu + ((r >> 13) & 1u)) >> 13;
    return static_cast<uint16_t>(sign | r);
  }
  // Exactly 2^-25 is not caught here but still rounds to zero below: the shift is 24, and 0x800000
  // + 0x7fffff stays just under 1 << 24.
  if (ax < 0x33000000u)  // at most half the smallest subnormal: zero
    return sign;
  uint32_t e = ax >> 23;
  uint32_t m = (ax & 0x7fffffu) | 0x800000u;
  uint32_t shift = 126u - e;  // 14..24
  // The same tie-to-even rounding with a variable shift, after the implicit leading bit is
  // restored. For 2^-24 the shift is 23 and the result is 1, the smallest subnormal.
  uint32_t h = (m + (1u << (shift - 1)) - 1u + ((m >> shift) & 1u)) >> shift;
  return static_cast<uint16_t>(sign | h);
}

float MtlHalfToFloatScalar(uint16_t h) {
  uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  uint32_t e = (h >> 10) & 0x1fu;
  uint32_t m = h & 0x3ffu;
  uint32_t x;
  if (e == 0x1f) {
    // Infinity, or a NaN made quiet (as the F16C instruction does).
    x = sign | 0x7f800000u | (m ? 0x400000u | (m << 13) : 0u);
  } else if (e != 0) {
    // 112 is the difference between the biases, 127 - 15. 0x3c00 has exponent 15, which becomes
    // 127, giving 1.0f. Every half fits in a float, so nothing is rounded in this direction.
    x = sign | ((e + 112u) << 23) | (m << 13);
  } else if (m == 0) {
    x = sign;
  } else {
    // Subnormal: normalise the significand.
    int shift = 0;
    // Ends because m is not zero here. For h = 1 it shifts 10 times, and the exponent 113 - 10 =
    // 103 stands for 2^-24.
    while (!(m & 0x400u)) {
      m <<= 1;
      ++shift;
    }
    x = sign | ((113u - shift) << 23) | ((m & 0x3ffu) << 13);
  }
  float f;
  memcpy(&f, &x, sizeof(f));
  return f;
}

#if defined(__x86_64__)
namespace {
// The target attribute allows these instructions in this function alone, so it must be called just
// on a CPU that has passed MtlCpuHasF16c.
__attribute__((target("avx,f16c"))) void MtlF16cFloatToHalf(const float* src,
                                                            uint16_t* dst,
                                                            size_t count) {
  size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    __m256 v = _mm256_loadu_ps(src + i);
    // The rounding mode is fixed in the instruction, so the thread's current rounding setting
    // cannot make it differ from the scalar code.
    __m128i h = _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), h);
  }
  // The last 0 to 7 values go through the scalar version, so no load or store reaches past count.
  for (; i < count; ++i)
    dst[i] = MtlFloatToHalfScalar(src[i]);
}
__attribute__((target("avx,f16c"))) void MtlF16cHalfToFloat(const uint16_t* src,
                                                            float* dst,
                                                            size_t count) {
  size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    _mm256_storeu_ps(dst + i, _mm256_cvtph_ps(h));
  }
  for (; i < count; ++i)
    dst[i] = MtlHalfToFloatScalar(src[i]);
}
}  // namespace

bool MtlCpuHasF16c() {
  // The CPU is queried once, on the first call, and the answer is kept.
  static const bool has = [] {
    unsigned a = 0, b = 0, c = 0, d = 0;
    // CPUID leaf 1, ECX bit 29: F16C; AVX (with the OS saving its state)
    // is asked separately.
    return __builtin_cpu_supports("avx") && __get_cpuid(1, &a, &b, &c, &d) &&
           (c & (1u << 29)) != 0;
  }();
  return has;
}
#else
bool MtlCpuHasF16c() {
  return false;
}
#endif

void MtlFloatToHalf(const float* src, uint16_t* dst, size_t count, bool f16c) {
#if defined(__x86_64__)
  // The flag is a request: without CPU support the portable loop runs instead, and the caller is
  // not told.
  if (f16c && MtlCpuHasF16c()) {
    MtlF16cFloatToHalf(src, dst, count);
    return;
  }
#endif
  for (size_t i = 0; i < count; ++i)
    dst[i] = MtlFloatToHalfScalar(src[i]);
}

void MtlHalfToFloat(const uint16_t* src, float* dst, size_t count, bool f16c) {
#if defined(__x86_64__)
  if (f16c && MtlCpuHasF16c()) {
    MtlF16cHalfToFloat(src, dst, count);
    return;
  }
#endif
  for (size_t i = 0; i < count; ++i)
    dst[i] = MtlHalfToFloatScalar(src[i]);
}

}  // namespace platform
