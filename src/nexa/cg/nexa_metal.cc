/*
 * Runs neural network layers on the GPU through Metal, with tensors of more than two dimensions
 * held as half floats, four channels to a packed pixel. A context owns the device, the queue and
 * one open command buffer; a state borrows it and holds the input and output converters. Create
 * functions check shapes, pack constants and settle kernel and group sizes, and forward functions
 * record that choice into the shared encoder. Recorded work runs only after a commit, so the order
 * is bind and create, write the input, call the forwards, then read the outputs, which commits
 * what is left and waits.
 */
#include "nexa/cg/nexa_metal.h"

#include <math.h>
#include <string.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "nexa/cg/cpu/nexa_conv_kernels.h"
#include "nexa/cg/nexa_cg.h"
#include "nexa/cg/nexa_cg_layers.h"
#include "nexa/cg/nexa_metal_context.h"
#include "nexa/nexa_base.h"
#include "nexa/nexa_simd.h"

using nexa_metal::BufferRef;
using nexa_metal::CommandBufferRef;
using nexa_metal::Context;
using nexa_metal::EncoderRef;
using nexa_metal::MetalBandwidth;
using nexa_metal::MetalThreads;
using nexa_metal::PipelineRef;
using nexa_metal::Size;

// The handle holds one share of the context. Layers take shares of their own, so the context can
// outlive this handle.
struct nexa_metal_context {
  std::shared_ptr<Context> context;
};

namespace nexa_metal {
namespace {

// The builtin is undefined for zero, so zero is answered separately. For 8 the result is 3, for 6
// it is 1.
uint32_t Ctz(uint64_t v) {
  return v ? static_cast<uint32_t>(__builtin_ctzll(v)) : 0;
}
// Base-2 logarithm rounded up: 5 gives 64 - clz(4) = 3, and 8 gives 3 as well. Values 0 and 1 are
// caught first, since v - 1 would be a wrapped or zero argument for the builtin.
uint32_t Clog(uint64_t v) {
  return v <= 1 ? 0 : static_cast<uint32_t>(64 - __builtin_clzll(v - 1));
}
uint64_t Pow2(uint32_t n) {
  return static_cast<uint64_t>(pow(2.0, n));
}
// Rounds up, so a partly filled last group is still dispatched: 10 by 4 gives 3. A zero divisor
// yields 0 instead of trapping.
uint64_t CeilDiv(uint64_t a, uint64_t b) {
  return b ? (a + b - 1) / b : 0;
}

// Spreads w threads over the axes of grid t, working in powers of two. The c values are exponents
// that divide an extent exactly, the f values are exponents rounded up to cover it, and e is the
// exponent of w. The tests run in order, so an earlier fit wins over a later one.
Size SmallGroup(Size t, uint64_t w, bool z_protected) {
  const uint32_t e = Ctz(w);
  const uint32_t cx = Ctz(t.width), fx = Clog(t.width);
  const uint32_t cy = Ctz(t.height), fy = Clog(t.height);
  const uint32_t cz = Ctz(t.depth);
  const uint32_t s = z_protected ? Clog(t.depth) : cz;
  // The width is a multiple of w, so whole rows fill the groups: width 64 with w = 32 gives {32,
  // 1, 1}.
  if (cx >= e)
    return {w, 1, 1};
  // A very narrow grid takes an exact split over two axes: 2 by 16 with w = 32 has e / 2 = 2, fx =
  // 1 and cx + cy = 5, which gives {2, 16, 1}.
  if (fx < e / 2 && cx + cy >= e)
    return {Pow2(cx), w / Pow2(cx), 1};
  if (e <= fx)
    return {w, 1, 1};
  // Here the rounded-up width and height together cover w: 6 by 10 with w = 32 has fx = 3 and fy =
  // 4, which gives {8, 4, 1}.
  if (fx + fy >= e)
    return {Pow2(fx), w / Pow2(fx), 1};
  // Depth joins only when a plane is too small: 4 by 4 by 8 with w = 32 gives {4, 4, 2}.
  if (cx + cy + cz >= e)
    return {Pow2(cx), Pow2(cy), w / Pow2(cx) / Pow2(cy)};
  if (fx + fy + s >= e) {
    // The depth share m is capped at what the width leaves over, so the height's share cannot fall
    // below one thread. For 3 by 2 by 4 with w = 32, fx = 2 and s = 2, so m = 2 and the group is
    // {4, 2, 4}.
    const uint32_t m = s < e - fx ? s : e - fx;
    return {Pow2(fx), w / Pow2(fx) / Pow2(m), Pow2(m)};
  }
  // The grid is smaller than w on the exponents above, so one group spans the full width and
  // height and holds fewer than w threads.
  return {t.width, t.height, Pow2(s)};
}

// Guards the slot returned by Library(). Code that reads or replaces the slot must hold it.
std::mutex& LibraryMutex() {
  static std::mutex mu;
  return mu;
}
struct LibrarySlot {
  // Records that a load was tried, not that it worked; the library may still be null.
  bool loaded = false;
  platform::MtlLibraryRef library;
};
// The slot is allocated once and not destroyed at exit, so it stays usable while other static
// objects are torn down.
LibrarySlot& Library() {
  static auto* slot = new LibrarySlot();
  return *slot;
}

// Machine identifiers on which a convolution's work is committed at once, whatever its class; see
// commit_frequent and nexa_metal_conv_forward.
constexpr const char* kCommitFrequent[] = {
    "iPhone11,2", "iPhone11,4", "iPhone11,6", "iPhone11,8",
    "iPhone12,1", "iPhone12,3", "iPhone12,5", "iPhone12,8",
    "iPhone13,1", "iPhone13,2", "iPhone13,3", "iPhone13,4"};

}  // namespace

platform::MtlDevice* Context::device() {
  return platform::MtlCreateSystemDefaultDevice();
}

// One library is shared by the whole process. The first call decides it: later calls return the
// same result, a null one included, whatever path they pass. Holding the lock during the load
// keeps two threads from registering kernels and loading side by side.
platform::MtlLibraryRef Context::libraryWithFile(const char* path) {
  std::lock_guard<std::mutex> lock(LibraryMutex());
  LibrarySlot& slot = Library();
  if (!slot.loaded) {
    slot.loaded = true;
    RegisterKernels();
    slot.library = path ? device()->NewLibraryWithFile(path)
                        : device()->NewDefaultLibrary();
  }
  return slot.library;
}

// Forgets the loaded library, so the next libraryWithFile call registers and loads again and may
// use another path.
void ResetLibraryForTesting() {
  std::lock_guard<std::mutex> lock(LibraryMutex());
  Library() = LibrarySlot();
}

bool Context::commit_frequent() {
  const std::string machine = platform::MtlDeviceMachine();
  for (const char* m : kCommitFrequent) {
    if (machine == m)
      return true;
  }
  return false;
}

// Builds the context in full and then returns null if the path is null or empty or the library did
// not load, so a caller that gets a context can rely on library_ being set.
std::shared_ptr<Context> Context::initWithMetalLib(const char* path) {
  auto c = std::make_shared<Context>();
  c->device_ = device();
  c->commandQueue_ = c->device_->NewCommandQueue();
  c->commandBuffer_net_ = c->commandQueue_->NewCommandBuffer();
  c->maxThreadgroupMemoryLength_ =
      platform::MtlSystemVersionAtLeast(11, 0)
          ? c->device_->maxThreadgroupMemoryLength()
          : 16352;
  c->isCommitEachShader_ = commit_frequent();
  if (!path || path[0] == '\0')
    return nullptr;
  c->library_ = libraryWithFile(path);
  if (!c->library_)
    return nullptr;
  return c;
}

// Maps the access code to storage. Code 1 is write-combined, meant for data the CPU writes and
// does not read back; code 2 is private to the GPU where the system supports it, so the CPU must
// not touch the contents; other codes get the default.
uint32_t Context::optionForAccess(int access) {
  if (access == 1)
    return platform::kMtlResourceWriteCombined;
  if (access == 2)
    return platform::MtlSystemVersionAtLeast(9, 0)
               ? platform::kMtlResourceStoragePrivate
               : platform::kMtlResourceDefault;
  return platform::kMtlResourceDefault;
}

BufferRef Context::newDeviceBuffer(uint64_t length, int access) {
  return device_->NewBuffer(length, optionForAccess(access));
}

BufferRef Context::newDeviceBuffer(uint64_t length,
                                   const void* bytes,
                                   int access) {
  return device_->NewBuffer(bytes, length, optionForAccess(access));
}

platform::MtlFunctionRef Context::functionWithName(const char* name) {
  if (!name || !library_)
    return nullptr;
  return library_->NewFunctionWithName(name);
}

// Compiling a pipeline is slow, so results are cached by name. Failures are not cached: an unknown
// name returns null and is looked up again on the next call.
PipelineRef Context::pipelineWithName(const char* name) {
  if (!name)
    return nullptr;
  auto it = caches_.find(name);
  if (it != caches_.end())
    return it->second;
  platform::MtlFunctionRef fn = functionWithName(name);
  if (!fn)
    return nullptr;
  PipelineRef p = device_->NewComputePipelineState(fn);
  if (p)
    caches_[name] = p;
  return p;
}

EncoderRef Context::encoder() {
  return commandBuffer_ ? commandBuffer_->NewComputeCommandEncoder() : nullptr;
}

// Opens an encoder on the net's command buffer only if none is open, which lets successive layers
// record into the same one until flushEncoder ends it.
void Context::encoder_net() {
  if (!currentEncoder_)
    currentEncoder_ = commandBuffer_net_->NewComputeCommandEncoder();
}

CommandBufferRef Context::newCmdBuffer() {
  return commandQueue_->NewCommandBuffer();
}

// Submits the buffer itself and blocks until it finishes, so the caller must have ended encoding
// and must not commit it again. The result is in microseconds: 0.002 s gives 2000.
uint64_t Context::timeUsed(const CommandBufferRef& buffer) {
  if (!buffer)
    return 0;
  buffer->Commit();
  buffer->WaitUntilCompleted();
  return static_cast<uint64_t>((buffer->GPUEndTime() - buffer->GPUStartTime()) *
                               1000000);
}

// If the name has no pipeline, the returned limits keep their default values.
MetalBandwidth Context::load(const char* name, const EncoderRef& encoder) {
  PipelineRef p = pipelineWithName(name);
  MetalBandwidth b;
  if (encoder)
    encoder->SetComputePipelineState(p);
  if (p) {
    b.threadExecutionWidth = p->threadExecutionWidth();
    b.maxThreadsPerThreadgroup = p->maxTotalThreadsPerThreadgroup();
  }
  return b;
}

// Metal requires the open encoder to be ended before a commit, so callers flush first. A status
// past enqueued means the buffer was already submitted and there is nothing to do.
void Context::commit_net() {
  if (commandBuffer_net_->status() > platform::kMtlStatusEnqueued)
    return;
  commandBuffer_net_->Commit();
  // The submitted buffer is kept for wait(), and a fresh one replaces it because a committed
  // command buffer accepts no further encoders.
  waitings_.push_back(commandBuffer_net_);
  commandBuffer_net_ = commandQueue_->NewCommandBuffer();
}

// Blocks until the buffers gathered by commit_net are done. Work recorded but not yet committed is
// not covered, so it must be flushed and committed before this call.
void Context::wait() {
  for (const CommandBufferRef& b : waitings_) {
    if (b->status() < platform::kMtlStatusCompleted)
      b->WaitUntilCompleted();
  }
  waitings_.clear();
}

// The global size counts groups, not threads, as DispatchThreadgroups expects. A 10 by 10 by 3
// grid with local size {8, 8, 1} gives {2, 2, 3}.
MetalThreads Context::computeBestGroupAndLocal(const PipelineRef& pipeline,
                                               Size t) {
  MetalThreads r;
  r.localSize = computeBestGroup(pipeline, t);
  r.globalSize = {CeilDiv(t.width, r.localSize.width),
                  CeilDiv(t.height, r.localSize.height),
                  CeilDiv(t.depth, r.localSize.depth)};
  return r;
}

Size Context::computeBestGroup(const PipelineRef& pipeline, Size t) {
  // Without a pipeline nothing can run; the smallest group keeps the
  // arithmetic defined.
  if (!pipeline)
    return {1, 1, 1};
  if (pipeline->maxTotalThreadsPerThreadgroup() > 64) {
    // k counts the axes shorter than 4. Those get one thread, and the others share 64: {4, 4, 4}
    // when none is short, 8 by 8 when one is, and 64 along the remaining axis when two are. With
    // three short axes the group is {1, 1, 1}.
    const int k = (t.width < 4) + (t.height < 4) + (t.depth < 4);
    if (k == 0)
      return {4, 4, 4};
    const uint64_t big = k == 2 ? 64 : 8;
    return {t.width < 4 ? 1 : big, t.height < 4 ? 1 : big,
            t.depth < 4 ? 1 : big};
  }
  // Pipelines limited to 64 threads or fewer are sized from their execution width instead, with
  // the depth exponent taken as an exact divisor.
  return SmallGroup(t, pipeline->threadExecutionWidth(), false);
}

Size Context::threadsPerGroupWithThreads(Size t, const MetalBandwidth& b) {
  return SmallGroup(t, b.threadExecutionWidth, b.zAxisProtected);
}

// Here t is in threads; the overload below turns it into a group count.
void Context::dispatchEncoder(const EncoderRef& encoder,
                              Size t,
                              const MetalBandwidth& b) {
  dispatchEncoder(encoder, t, threadsPerGroupWithThreads(t, b), b);
}

void Context::dispatchEncoder(const EncoderRef& encoder,
                              Size t,
                              Size group,
                              const MetalBandwidth&) {
  if (!encoder)
    return;
  encoder->DispatchThreadgroups(
      {CeilDiv(t.width, group.width), CeilDiv(t.height, group.height),
       CeilDiv(t.depth, group.depth)},
      group);
}

// Ends the context's own current encoder; the argument is not used. Clearing the member makes the
// next encoder_net open a new one, and a second flush in a row does nothing.
void Context::flushEncoder(const EncoderRef&) {
  if (!currentEncoder_)
    return;
  currentEncoder_->EndEncoding();
  currentEncoder_ = nullptr;
}

// The tensor's metal_buffer field points to a heap-allocated handle. This returns a copy of that
// handle, or null for a null tensor or one without a device buffer.
BufferRef TensorBuffer(const nexa_tensor* t) {
  return t && t->metal_buffer ? *static_cast<BufferRef*>(t->metal_buffer)
                              : nullptr;
}

// Device size of a tensor. Above two dimensions, channels are rounded up to slices of four halves,
// 8 bytes a pixel: 5 by 5 by 6 takes 25 * 2 * 8 = 400 bytes. Otherwise the count is rounded up to
// four: 10 values take 24 bytes. An empty tensor still gets 8, so no buffer of zero length is
// requested.
uint64_t PackedBytes(const nexa_tensor* t) {
  uint64_t bytes;
  if (t->dims > 2) {
    bytes = static_cast<uint64_t>(t->extents[0]) * t->extents[1] *
            CeilDiv(t->extents[2], 4) * 8;
    for (int i = 3; i < t->dims; ++i)
      bytes *= static_cast<uint64_t>(t->extents[i]);
  } else {
    bytes = CeilDiv(static_cast<uint64_t>(t->count), 4) * 8;
  }
  return bytes < 8 ? 8 : bytes;
}

std::shared_ptr<Context> ContextOf(nexa_metal_context* c) {
  return c ? c->context : nullptr;
}

}  // namespace nexa_metal

// ---- tensors' buffers, conversions ----

namespace {

using nexa_metal::CeilDiv;
using nexa_metal::PackedBytes;
using nexa_metal::TensorBuffer;

// The handle is taken by value, so the buffer survives deletion of the old handle even when b was
// copied from this same tensor. Passing null just releases the tensor's handle.
void SetTensorBuffer(nexa_tensor* t, BufferRef b) {
  delete static_cast<BufferRef*>(t->metal_buffer);
  t->metal_buffer = b ? new BufferRef(std::move(b)) : nullptr;
}

// There is no separate test for F16C; the AVX2 level stands in for it.
bool UseF16c() {
  return nexa_simd_level() >= NEXA_SIMD_AVX2;
}

// Float to half of `count` values into `dst`'s contents: 0, or 1 for a
// null pointer or a buffer too short.
int FloatToHalf(const float* src, const BufferRef& dst, int64_t count) {
  // The sign is tested before the cast, since a negative count would become a huge unsigned one.
  // Two bytes are needed per value, so 10 values need a length of 20.
  if (!src || !dst || count < 0 ||
      static_cast<uint64_t>(count) * 2 > dst->length())
    return 1;
  platform::MtlFloatToHalf(src, static_cast<uint16_t*>(dst->contents()),
                           static_cast<size_t>(count), UseF16c());
  return 0;
}

// The reverse of FloatToHalf, with the same return codes. It reads the buffer as it is now, so the
// device must have finished writing it.
int HalfToFloat(const BufferRef& src, float* dst, int64_t count) {
  if (!src || !dst || count < 0 ||
      static_cast<uint64_t>(count) * 2 > src->length())
    return 1;
  platform::MtlHalfToFloat(static_cast<const uint16_t*>(src->contents()), dst,
                           static_cast<size_t>(count), UseF16c());
  return 0;
}

// Axes past the tensor's last dimension count as 1, which lets a vector or a matrix be treated as
// having one row or one channel.
int64_t Ext(const nexa_tensor* t, int i) {
  return i < t->dims ? t->extents[i] : 1;
}

// Values are narrowed to 32 bits and laid out in the order given. Nothing names the fields, so the
// order in each call has to match what the kernel reads.
BufferRef IntParams(Context* c, std::initializer_list<int64_t> values) {
  std::vector<int32_t> v;
  for (int64_t x : values)
    v.push_back(static_cast<int32_t>(x));
  return c->newDeviceBuffer(v.size() * 4, v.data(), 1);
}

// Set at creation and tested by the forward functions, so a layer made for one operation is
// refused by the others.
enum LayerKind {
  kConv,
  kPool,
  kConcat,
  kMatMul,
  kBinary,
  kUnary,
  kAffine,
  kBn1d,
  kTruncate,
};

}  // namespace

struct nexa_metal_layer {
  LayerKind kind;
  // A share of the context, so the layer stays usable after the context handle is released.
  std::shared_ptr<Context> context;
  PipelineRef pipeline;
  BufferRef params;
  // Group count and group size used by Encode, except when local_preferred is set.
  MetalThreads threads{};
  std::string kernel;
  Size grid{};
  // Convolution.
  int conv_class = -1;
  // Makes Encode use fixed 8 by 8 by 1 groups over the output instead of the threads field.
  bool local_preferred = false;
  // Convolution sizes in pixels and four-channel slices, kept so that testBestGroup can size its
  // scratch buffers.
  int32_t out_w = 0, out_h = 0, out_slices = 0;
  int64_t in_w = 0, in_h = 0, in_slices = 0;
  BufferRef weights;
  BufferRef bias;
  // Binary: a constant second operand.
  BufferRef y;
  // The second operand was stored in y at creation, so the forward call needs none.
  bool is_bias = false;
  // Weights and bias were stored at creation; when false, the second matrix comes with the forward
  // call.
  bool is_linear = false;
  // Number of inputs of a concatenation, which also fixes the binding slots of its output and
  // parameters.
  int num = 0;
};

// The layout conversion between the CPU's float planes and the packed
// halves of the device.
struct nexa_metal_converter {
  std::shared_ptr<Context> context;
  bool is_input = false;
  bool need_resort = false;
  PipelineRef pipeline;
  BufferRef params;
  MetalThreads threads{};
  int64_t data_num = 0;

  nexa_metal_converter(nexa_tensor* t,
                       const std::shared_ptr<Context>& c,
                       bool input) {
    // One or two dimensions need no reordering, so the constructor stops here. The context then
    // stays null, and that is what makes Convert a no-op.
    need_resort = t->dims > 2;
    if (!need_resort)
      return;
    is_input = input;
    context = c;
    const int64_t w = t->extents[0], h = t->extents[1], ch = t->extents[2];
    params = IntParams(c.get(), {w, h, w * h, ch, (ch + 3) / 4});
    pipeline = c->pipelineWithName(input ? "cvt_f_NCHW_to_NC4HW4"
                                         : "cvt_f_NC4HW4_to_NCHW");
    // Each row of groups covers one plane and there is one row per slice. A 10 by 10 by 6 tensor
    // with width 32 gives {4, 2, 1} groups of 32 threads. The fallback of 32 keeps the division
    // defined when the pipeline is missing.
    const uint64_t e = pipeline ? pipeline->threadExecutionWidth() : 32;
    threads.globalSize = {CeilDiv(w * h, e), CeilDiv(ch, 4), 1};
    threads.localSize = {e, 1, 1};
    data_num = t->count;
  }

  // Records the reordering between staging and the tensor's buffer; slot 0 is the source and slot
  // 1 the target, swapped by direction. Without flush it stays in the shared encoder, ahead of
  // whatever is recorded next.
  void Convert(nexa_tensor* t, const BufferRef& staging, bool flush) {
    if (!context)
      return;
    context->encoder_net();
    const EncoderRef& enc = context->currentEncoder();
    if (need_resort && enc) {
      enc->SetComputePipelineState(pipeline);
      enc->SetBuffer(is_input ? staging : TensorBuffer(t), 0, 0);
      enc->SetBuffer(is_input ? TensorBuffer(t) : staging, 0, 1);
      enc->SetBuffer(params, 0, 2);
      enc->DispatchThreadgroups(threads.globalSize, threads.localSize);
    }
    if (flush) {
      context->flushEncoder(enc);
      context->commit_net();
    }
  }

  // Fills the CPU side of an input transfer. Above two dimensions the halves land in staging,
  // still in plain order, and Convert must follow to pack them.
  void Write(nexa_tensor* t, const BufferRef& staging) {
    // A plain tensor has no packing step: its halves go straight to its own
    // buffer, or it would reach the device empty.
    if (!need_resort)
      FloatToHalf(static_cast<const float*>(t->data), TensorBuffer(t),
                  t->count);
    else
      FloatToHalf(static_cast<const float*>(t->data), staging,
                  std::min(data_num, t->count));
  }

  // Fills the tensor's CPU floats and must come after Context::wait, since the halves are valid
  // only when the device is done.
  void Read(nexa_tensor* t, const BufferRef& staging) {
    // The packed layout equals the plain one only for a single pixel; any
    // other packed tensor is read from its unpacked staging copy.
    const bool single_pixel =
        t->extents[0] == 1 && t->dims > 1 && t->extents[1] == 1;
    if (need_resort && !single_pixel)
      HalfToFloat(staging, static_cast<float*>(t->data),
                  std::min(data_num, t->count));
    else
      HalfToFloat(TensorBuffer(t), static_cast<float*>(t->data), t->count);
  }
};

// Ties one input and one set of outputs to a context.
struct nexa_metal_state {
  // No share is held here, so the pointer is good only while the context handle, a layer or
  // another owner keeps the context alive.
  Context* context = nullptr;  // borrowed
  nexa_metal_converter* input_converter = nullptr;
  // Input values as halves in plain order, written by the CPU before the device packs them.
  BufferRef input_staging;
  nexa_metal_converter** output_converters = nullptr;
  BufferRef* output_staging = nullptr;
  // The two output arrays exist only when this is set; it also blocks a second bind, which would
  // lose them.
  uint8_t outputs_bound = 0;
  int32_t output_count = 0;
};

struct nexa_metal_reshape {
  // Zero means the output simply takes over the input's buffer.
  uint8_t needs_conversion = 0;
  BufferRef output_buffer;
  nexa_metal_converter* converter = nullptr;
};

namespace nexa_metal {

// Copies a layer's chosen kernel, sizes and buffers out for inspection. The buffer handles refer
// to the layer's own buffers.
bool DescribeLayer(const nexa_metal_layer* l, LayerInfo* info) {
  if (!l || !info)
    return false;
  info->kernel = l->kernel;
  info->grid = l->grid;
  info->threads = l->threads;
  info->conv_class = l->conv_class;
  info->local_preferred = l->local_preferred;
  info->weights = l->weights;
  info->bias = l->bias;
  info->params = l->params;
  return true;
}

// Measures a convolution's group sizes on the device and returns the fastest. Without a usable
// layer or a completed run, the local size stays {2, 1, 1}. The layer itself is not changed.
MetalThreads testBestGroup(nexa_metal_layer* l, Size grid) {
  MetalThreads best;
  best.localSize = {2, 1, 1};
  if (l && l->kind == kConv && l->pipeline) {
    Context* c = l->context.get();
    // The scratch buffers are GPU-private and hold 8 bytes per packed pixel. Only the time
    // matters, so their contents are left unset.
    const BufferRef src = c->newDeviceBuffer(
        static_cast<uint64_t>(l->in_slices) * l->in_h * l->in_w * 8, 2);
    const BufferRef dst = c->newDeviceBuffer(
        static_cast<uint64_t>(l->out_slices) * l->out_h * l->out_w * 8, 2);
    const uint64_t max = l->pipeline->maxTotalThreadsPerThreadgroup();
    uint64_t best_time = 4294967295u;
    // l < 2 * extent, written so that it cannot overflow; an axis larger
    // than the group limit would only be skipped, so the loops stop there.
    for (uint64_t lz = 1; lz / 2 < grid.depth && lz <= max; lz *= 2) {
      for (uint64_t ly = 1; ly / 2 < grid.height && ly <= max; ly *= 2) {
        // Sizes double from 2 up to the first that covers the axis: a width of 5 tries 2, 4 and 8,
        // because 16 / 2 is no longer below 5.
        for (uint64_t lx = 2; lx / 2 < grid.width && lx <= max; lx *= 2) {
          if (lx * ly * lz > max)
            continue;
          const Size local{lx, ly, lz};
          const Size groups{CeilDiv(grid.width, lx), CeilDiv(grid.height, ly),
                            CeilDiv(grid.depth, lz)};
          const CommandBufferRef buffer = c->newCmdBuffer();
          const EncoderRef enc = buffer->NewComputeCommandEncoder();
          if (!enc)
            continue;
          enc->SetComputePipelineState(l->pipeline);
          enc->SetBuffer(src, 0, 0);
          enc->SetBuffer(dst, 0, 1);
          enc->SetBuffer(l->weights, 0, 2);
          enc->SetBuffer(l->bias, 0, 3);
          enc->SetBuffer(l->params, 0, 4);
          // Ten dispatches go into one buffer, so t is the time of ten runs. Candidates stay
          // comparable because the number is the same for all of them.
          for (int i = 0; i < 10; ++i)
            enc->DispatchThreadgroups(groups, local);
          enc->EndEncoding();
          // timeUsed commits and waits, so the status tested next is final. A failed run is
          // skipped, since its time would not mean anything and could win.
          const uint64_t t = c->timeUsed(buffer);
          if (buffer->status() != platform::kMtlStatusCompleted)
            continue;
          if (t < best_time) {
            best_time = t;
            best.localSize = local;
            best.globalSize = groups;
          }
        }
      }
    }
  }
  nexa_print("new: %d %d %d\n", static_cast<int>(best.localSize.width),
             static_cast<int>(best.localSize.height),
             static_cast<int>(best.localSize.depth));
  return best;
}

}  // namespace nexa_metal

// ---- context and state ----

nexa_metal_context* nexa_metal_context_create(const char* library_path) {
  // The path is made a string object first: a null one cannot be.
  if (!library_path)
    return nullptr;
  // Null also comes back for an empty path or a library that cannot be loaded.
  std::shared_ptr<Context> c = Context::initWithMetalLib(library_path);
  if (!c)
    return nullptr;
  auto* r = new nexa_metal_context;
  r->context = std::move(c);
  return r;
}

// Ends an open encoder first, because Metal treats releasing an encoder that was not ended as an
// error. What it recorded is not committed. A null handle is accepted and also returns 0.
int nexa_metal_context_release(nexa_metal_context* context) {
  if (!context)
    return 0;
  context->context->flushEncoder(context->context->currentEncoder());
  delete context;
  return 0;
}

nexa_metal_state* nexa_metal_state_create(nexa_metal_context* context) {
  if (!context)
    return nullptr;
  auto* s = new (std::nothrow) nexa_metal_state;
  if (!s)
    return nullptr;
  // Takes the plain pointer without adding an owner.
  s->context = context->context.get();
  return s;
}

// Frees the converters and staging handles but not the tensors or their data, which belong to the
// caller. A null state returns 1.
int nexa_metal_state_destroy(nexa_metal_state** state) {
  if (!state || !*state)
    return 1;
  nexa_metal_state* s = *state;
  s->context = nullptr;
  if (s->outputs_bound) {
    for (int i = 0; i < s->output_count; ++i)
      delete s->output_converters[i];
    delete[] s->output_converters;
    delete[] s->output_staging;
  }
  delete s->input_converter;
  delete s;
  *state = nullptr;
  return 0;
}

namespace {

// Turns the borrowed pointer back into a share. This works because the context was made by
// make_shared, and it is how layers and converters become co-owners.
std::shared_ptr<Context> Shared(nexa_metal_state* s) {
  return s && s->context ? s->context->shared_from_this() : nullptr;
}

}  // namespace

// Gives the tensor a packed device buffer and prepares the route into it. Binding again replaces
// the earlier converter and buffers. Staging holds the plain layout, so its size is 2 bytes per
// value without channel padding.
int nexa_metal_input_bind(nexa_tensor* tensor, nexa_metal_state* state) {
  if (!state || !tensor)
    return 1;
  std::shared_ptr<Context> c = Shared(state);
  SetTensorBuffer(tensor, c->newDeviceBuffer(PackedBytes(tensor), 0));
  delete state->input_converter;
  state->input_converter = new nexa_metal_converter(tensor, c, true);
  state->input_staging =
      c->newDeviceBuffer(static_cast<uint64_t>(tensor->count) * 2, 0);
  return 0;
}

// The packing is recorded but not committed, so it runs together with the first layers that
// follow. Staging must keep its contents until then.
int nexa_metal_input_write(nexa_tensor* tensor, nexa_metal_state* state) {
  if (!tensor || !state || !state->input_converter)
    return 1;
  state->input_converter->Write(tensor, state->input_staging);
  state->input_converter->Convert(tensor, state->input_staging, false);
  return 0;
}

// Returns 1 for bad arguments or a state already bound, and 2 when memory runs out. State fields
// are set only at the end, so a failure leaves it unbound.
int nexa_metal_outputs_bind(int count,
                            nexa_tensor** tensors,
                            nexa_metal_state* state) {
  if (!tensors || !state || count < 0 || state->outputs_bound)
    return 1;
  std::shared_ptr<Context> c = Shared(state);
  // Null entries are looked for before anything is allocated, so this exit has nothing to undo.
  for (int i = 0; i < count; ++i) {
    if (!tensors[i])
      return 1;
  }
  auto** converters = new (std::nothrow) nexa_metal_converter*[count + 1];
  auto* staging = new (std::nothrow) BufferRef[count + 1];
  if (!converters || !staging) {
    delete[] converters;
    delete[] staging;
    return 2;
  }
  for (int i = 0; i < count; ++i) {
    nexa_tensor* t = tensors[i];
    // An output without CPU memory gets it here, since Read writes its floats there. On a later
    // failure that memory stays with its tensor; only the converters and the two arrays are
    // undone.
    if (!t->data) {
      t->data = nexa_malloc(t->byte_size);
      if (!t->data) {
        for (int j = 0; j < i; ++j)
          delete converters[j];
        delete[] converters;
        delete[] staging;
        return 2;
      }
    }
    converters[i] = new nexa_metal_converter(t, c, false);
    staging[i] = c->newDeviceBuffer(static_cast<uint64_t>(t->count) * 2, 0);
  }
  state->output_converters = converters;
  state->output_staging = staging;
  state->outputs_bound = 1;
  state->output_count = count;
  return 0;
}

// Works in three passes: record the unpacking, wait for the device, then convert halves to floats.
// Tensors must be passed in the order they were bound, because converter i and staging i were
// built for tensor i.
int nexa_metal_outputs_read(int count,
                            nexa_tensor** tensors,
                            nexa_metal_state* state) {
  if (!tensors || !state || !state->context)
    return 1;
  // More outputs than were bound would run past the converter arrays.
  if (count < 0 || count > state->output_count)
    return 1;
  for (int i = 0; i < count; ++i)
    state->output_converters[i]->Convert(tensors[i], state->output_staging[i],
                                         true);
  // Outputs of one or two dimensions have no conversion to commit: work
  // still open in the shared encoder (a concatenation, a copy) would never
  // run, and stale values would be read.
  if (count > 0 && state->context->currentEncoder()) {
    state->context->flushEncoder(state->context->currentEncoder());
    state->context->commit_net();
  }
  // Waiting once after the loop lets the outputs be processed together; reading any earlier could
  // return unfinished values.
  state->context->wait();
  for (int i = 0; i < count; ++i)
    state->output_converters[i]->Read(tensors[i], state->output_staging[i]);
  return 0;
}

// Gives an intermediate tensor a packed buffer of its own; its CPU data is not copied.
int nexa_metal_tensor_alloc(nexa_tensor* tensor, nexa_metal_state* state) {
  if (!state || !tensor)
    return 1;
  SetTensorBuffer(tensor,
                  state->context->newDeviceBuffer(PackedBytes(tensor), 0));
  return 0;
}

int nexa_metal_tensor_release(nexa_tensor* tensor) {
  if (tensor)
    SetTensorBuffer(tensor, nullptr);
  return 0;
}

// Both tensors then refer to one buffer, so a write through either is seen by both. Each has its
// own handle and releases it separately.
int nexa_metal_tensor_share(nexa_tensor* tensor, const nexa_tensor* from) {
  if (!tensor || !from)
    return 1;
  SetTensorBuffer(tensor, TensorBuffer(from));
  return 0;
}

// ---- layers ----

namespace {

nexa_metal_layer* NewLayer(LayerKind kind, const std::shared_ptr<Context>& c) {
  auto* l = new nexa_metal_layer;
  l->kind = kind;
  l->context = c;
  return l;
}

// Fixes kernel, pipeline and group sizes together for a grid given in threads. If the library
// lacks the kernel, the pipeline is null and the group falls back to {1, 1, 1}.
void Pick(nexa_metal_layer* l, const char* kernel, Size grid) {
  l->kernel = kernel;
  l->pipeline = l->context->pipelineWithName(kernel);
  l->grid = grid;
  l->threads = l->context->computeBestGroupAndLocal(l->pipeline, grid);
}

// Replaces any buffer the output had. Create functions call it after their checks, so a refused
// layer leaves the output as it was.
void GiveOutput(nexa_tensor* output, const std::shared_ptr<Context>& c) {
  SetTensorBuffer(output, c->newDeviceBuffer(PackedBytes(output), 0));
}

// Halves of `count` floats of `src` into a new buffer of at least
// `halves` halves; the rest stays zero.
BufferRef HalfBuffer(Context* c,
                     const float* src,
                     int64_t count,
                     int64_t halves,
                     int access) {
  BufferRef b = c->newDeviceBuffer(static_cast<uint64_t>(halves) * 2, access);
  // A null source is fine with a count of 0, which is how a layer without bias gets an all-zero
  // one.
  if (count > 0)
    FloatToHalf(src, b, count);
  return b;
}

// Half elements a packed or plain tensor's kernels walk one by one: the
// whole padded buffer, so that the real values of a last, partial slice are
// reached too.
int64_t ElementwiseCount(const nexa_tensor* t) {
  // A 2 by 2 by 6 tensor holds 24 values but two slices of 16 halves, so the result is 32.
  // Stopping at 24 would miss channels 4 and 5 of the last pixels.
  return t->dims > 2 ? static_cast<int64_t>(PackedBytes(t) / 2) : t->count;
}

// Common path of the forward functions: open or reuse the encoder, set the pipeline, bind each
// buffer to its slot number and dispatch. With commit false the work stays open for later layers
// to join.
void Encode(nexa_metal_layer* l,
            std::initializer_list<std::pair<int, BufferRef>> bindings,
            bool commit) {
  Context* c = l->context.get();
  c->encoder_net();
  const EncoderRef& enc = c->currentEncoder();
  if (enc) {
    enc->SetComputePipelineState(l->pipeline);
    for (const auto& b : bindings)
      enc->SetBuffer(b.second, 0, b.first);
    if (l->local_preferred) {
      // This overload takes the grid in threads and rounds up to whole groups: a 20 by 20 output
      // of 8 slices gives {3, 3, 8}.
      c->dispatchEncoder(
          enc,
          {static_cast<uint64_t>(l->out_w), static_cast<uint64_t>(l->out_h),
           static_cast<uint64_t>(l->out_slices)},
          {8, 8, 1}, MetalBandwidth());
    } else {
      enc->DispatchThreadgroups(l->threads.globalSize, l->threads.localSize);
    }
  }
  // The encoder has to be ended before the buffer is submitted, so these two calls cannot be
  // swapped.
  if (commit) {
    c->flushEncoder(enc);
    c->commit_net();
  }
}

}  // namespace

// Checks the shapes, repacks the float weights into slices of four channels and picks a kernel.
// The floats are copied as halves, so later changes to the weight tensor do not reach the layer.
nexa_metal_layer* nexa_metal_conv_create(nexa_tensor* output,
                                         nexa_tensor* input,
                                         nexa_tensor* weights,
                                         const struct nexa_conv_param* p,
                                         int activation,
                                         nexa_metal_state* state) {
  if (!output || !input || !weights || !p || !state || !weights->data ||
      input->dims < 3 || output->dims < 3)
    return nullptr;
  std::shared_ptr<Context> c = Shared(state);
  const int64_t cin = input->extents[2], cout = output->extents[2];
  const int64_t in_slices = CeilDiv(cin, 4), out_slices = CeilDiv(cout, 4);
  const int64_t kw = p->kernel_w, kh = p->kernel_h;
  if (kw <= 0 || kh <= 0)
    return nullptr;
  // The class selects both weight layout and kernel: 3 for width 1, 2 for one group per channel, 0
  // for width 3 and 1 for the rest. With 16 output channels there are 4 slices, so 16 groups make
  // class 2. The order matters, as a depthwise kernel of width 3 would also match the later test.
  int cls;
  if (kw == 1)
    cls = 3;
  else if (p->groups == 4 * out_slices)
    cls = 2;
  else if (kw == 3)
    cls = 0;
  else
    cls = 1;
  // The kernels take one stride for both axes and no group count: other
  // shapes have no kernel that computes them.
  if (p->stride_x != p->stride_y || p->stride_x <= 0)
    return nullptr;
  // Depthwise packing maps input channel to output channel one to one, so both counts must agree
  // and fill whole slices.
  if (cls == 2 && (cin != cout || cout % 4 != 0))
    return nullptr;
  if (cls != 2 && p->groups > 1 && kw != 1)
    return nullptr;
  // The float array must hold what is read from it.
  const int64_t wcount = cls == 2 ? cout * kh * kw : cin * cout * kh * kw;
  // The bias sits directly after the weights in the same array. With 4 inputs, 8 outputs and a 3
  // by 3 kernel that is 288 weights plus 8 bias values, so 296 are required.
  if (weights->count < wcount + (p->has_bias ? cout : 0))
    return nullptr;
  GiveOutput(output, c);
  nexa_metal_layer* l = NewLayer(kConv, c);
  l->conv_class = cls;
  l->out_w = output->extents[0];
  l->out_h = output->extents[1];
  l->out_slices = static_cast<int32_t>(out_slices);
  const float* w = static_cast<const float*>(weights->data);
  const int64_t kk = kh * kw;
  if (cls == 2) {
    // Depthwise order is slice, then kernel position, then channel within the slice. With a 3 by 3
    // kernel, channel 5 at position 2 moves from index 47 to 36 + 8 + 1 = 45.
    std::vector<float> packed(in_slices * kk * 4, 0.0f);
    for (int64_t ch = 0; ch < cout; ++ch)
      for (int64_t k = 0; k < kk; ++k)
        packed[(ch / 4) * kk * 4 + k * 4 + ch % 4] = w[ch * kk + k];
    l->weights =
        HalfBuffer(c.get(), packed.data(), packed.size(), packed.size(), 1);
  } else {
    // General order is output slice, input slice, kernel position, then a 4 by 4 block with the
    // output channel as row. With 4 inputs and a 3 by 3 kernel, output 5, input 2, position 3
    // moves from index 201 to 144 + 48 + 4 + 2 = 198. Channels that only pad a slice keep zero
    // weights and so add nothing.
    std::vector<float> packed(out_slices * in_slices * kk * 16, 0.0f);
    for (int64_t o = 0; o < cout; ++o)
      for (int64_t i = 0; i < cin; ++i)
        for (int64_t k = 0; k < kk; ++k)
          packed[(o / 4) * in_slices * kk * 16 + (i / 4) * kk * 16 + k * 16 +
                 (o % 4) * 4 + i % 4] = w[(o * cin + i) * kk + k];
    l->weights =
        HalfBuffer(c.get(), packed.data(), packed.size(), packed.size(), 1);
  }
  // Padded to whole slices, so 6 outputs get 8 values. Without a bias the buffer is all zeros, and
  // the kernel can be bound the same way in both cases.
  l->bias = HalfBuffer(c.get(), p->has_bias ? w + wcount : nullptr,
                       p->has_bias ? cout : 0, out_slices * 4, 0);
  const int64_t in_w = input->extents[0], in_h = input->extents[1];
  l->in_w = in_w;
  l->in_h = in_h;
  l->in_slices = in_slices;
  // One stride value is enough, since unequal strides were refused above.
  l->params = IntParams(
      c.get(),
      {p->stride_x, in_slices, in_h, in_w, out_slices, l->out_h, l->out_w,
       in_w * in_h, int64_t{l->out_w} * l->out_h, activation, kw, kh, kw * kh,
       p->pad_x, p->pad_y, p->dilation_x, p->dilation_y});
  // Depthwise, stride 1 and width 3 together select the tiling kernel below and the fixed groups
  // in Encode; the two choices must stay in step.
  l->local_preferred = cls == 2 && p->stride_x == 1 && kw == 3;
  const uint64_t ow = l->out_w, oh = l->out_h, os = out_slices;
  const uint64_t plane = ow * oh;
  switch (cls) {
    case 0:
      // The grid of this variant has a quarter of the slices as its depth, so the slice count must
      // divide by 4. A 16 by 16 output with 32 channels has 8 slices and a plane of 256, which
      // gives the grid {16, 16, 2}.
      if (plane >= 128 && os >= 5 && os % 4 == 0)
        Pick(l, "conv3x3_no_if", {ow, oh, CeilDiv(os, 4)});
      else
        Pick(l, "conv3x3", {ow, oh, os});
      break;
    case 3:
      // With kernel width 1 the output plane is treated as one row of pixels, four to a thread,
      // and slices become the second axis. A 7 by 7 plane gives a width of 13, and an 8 by 8 plane
      // divides evenly and takes the z44 variant with 16.
      if (plane == 1)
        Pick(l, "conv1x1_1x1", {1, os, 1});
      else if (plane % 4 == 0)
        Pick(l, "conv1x1_z44", {CeilDiv(plane, 4), os, 1});
      else
        Pick(l, "conv1x1", {CeilDiv(plane, 4), os, 1});
      break;
    case 2:
      Pick(l, l->local_preferred ? "conv3x3s1_dw_tiling8x8" : "conv_dw",
           {ow, oh, os});
      break;
    default:
      Pick(l, "conv", {ow, oh, os});
  }
  return l;
}

nexa_metal_layer* nexa_metal_unary_create(nexa_tensor* output,
                                          nexa_tensor* input,
                                          int op,
                                          nexa_metal_state* state) {
  // Operation code 0 is refused here and in the other create functions that take one.
  if (!output || !input || !state || op == 0)
    return nullptr;
  const char* kernel = op == NEXA_OP_HARDSWISH ? "unary_hardswish_x4"
                       : op == NEXA_OP_SIGMOID ? "unary_sigmoid_x4"
                                               : nullptr;
  // No kernel computes the others (ReLU, ReLU6, softmax): refused here
  // rather than leaving the output unwritten at run time.
  if (!kernel)
    return nullptr;
  std::shared_ptr<Context> c = Shared(state);
  GiveOutput(output, c);
  nexa_metal_layer* l = NewLayer(kUnary, c);
  // The kernel handles four halves per thread. A plain tensor of 10 values needs 3 threads, and
  // its buffer was rounded up to 12 halves, so the last one stays inside it.
  const int64_t n = ElementwiseCount(input);
  l->params = IntParams(c.get(), {(n + 3) / 4, 0, 0});
  Pick(l, kernel, {static_cast<uint64_t>((n + 3) / 4), 1, 1});
  return l;
}

nexa_metal_layer* nexa_metal_binary_create(nexa_tensor* z,
                                           nexa_tensor* x,
                                           nexa_tensor* y,
                                           int op,
                                           nexa_metal_state* state) {
  if (!z || !x || !y || !state || op == 0)
    return nullptr;
  const char* kernel = nullptr;
  if (op == NEXA_OP_ADD_CONST || op == NEXA_OP_ADD)
    kernel = "binary_add_x1";
  else if (op == NEXA_OP_MUL)
    kernel = "mul_broadcast";
  if (!kernel)
    return nullptr;
  // One operand is of the output's shape, the other of the same shape or
  // one value per channel (a 1 x 1 x C vector, or C constants). A multiply
  // takes its vector from either side; its kernel only broadcasts.
  const nexa_tensor* vec = op == NEXA_OP_MUL && x->count < y->count ? x : y;
  // The operand that is not the vector sets the shape the output must have. For a multiply of 1 by
  // 1 by 8 with 16 by 16 by 8, x is the vector and y is full.
  const nexa_tensor* full = vec == x ? y : x;
  const bool per_channel = vec->count != full->count;
  // A smaller operand has to supply exactly one value per channel of the full one; other forms of
  // broadcasting are refused.
  if (per_channel &&
      (vec->count != Ext(full, 2) ||
       (vec->dims > 2 && (Ext(vec, 0) != 1 || Ext(vec, 1) != 1))))
    return nullptr;
  if (op == NEXA_OP_MUL && !per_channel)
    return nullptr;
  if (z->count != full->count)
    return nullptr;
  if (op == NEXA_OP_ADD_CONST && !y->data)
    return nullptr;
  std::shared_ptr<Context> c = Shared(state);
  GiveOutput(z, c);
  nexa_metal_layer* l = NewLayer(kBinary, c);
  // The constants are converted once here, so later changes to y's floats have no effect.
  if (op == NEXA_OP_ADD_CONST) {
    l->is_bias = true;
    l->y = HalfBuffer(c.get(), static_cast<const float*>(y->data), y->count,
                      y->count, 1);
  }
  const int64_t n = ElementwiseCount(z);
  // Besides its four fields the kernel is told the output plane, which
  // places a packed element in its channel.
  l->params = IntParams(
      c.get(), {1, 1, n, Ext(vec, 0) * Ext(vec, 1), Ext(z, 0) * Ext(z, 1)});
  Pick(l, kernel, {static_cast<uint64_t>(n), 1, 1});
  return l;
}

nexa_metal_layer* nexa_metal_matmul_create(nexa_tensor* z,
                                           nexa_tensor* x,
                                           nexa_tensor* y,
                                           int op,
                                           nexa_metal_state* state) {
  if (!z || !x || !y || !state || op == 0)
    return nullptr;
  // Two codes are accepted: the linear layer takes constant weights, the other multiplies two
  // device tensors.
  if (op != NEXA_OP_LINEAR && op != 14)
    return nullptr;
  const int64_t xw = Ext(x, 0), xh = Ext(x, 1), zw = Ext(z, 0);
  std::shared_ptr<Context> c = Shared(state);
  nexa_metal_layer* l;
  if (op == NEXA_OP_LINEAR) {
    // Weights needed for xw inputs and zw outputs: 128 inputs and 10 outputs take 1280, and a bias
    // is recognised when at least 1290 values are present.
    const int64_t k = (xw > 1 ? xw : 1) * (zw > 1 ? zw : 1);
    if (!y->data || y->count < k)
      return nullptr;
    GiveOutput(z, c);
    l = NewLayer(kMatMul, c);
    l->is_linear = true;
    const float* w = static_cast<const float*>(y->data);
    l->weights = HalfBuffer(c.get(), w, k, k, 1);
    // The bias follows the weights only when the layer has one; without
    // it there is nothing past them to read.
    const bool has_bias = y->count >= k + zw;
    l->bias = HalfBuffer(c.get(), has_bias ? w + k : nullptr, has_bias ? zw : 0,
                         zw, 1);
    l->params = IntParams(c.get(), {xh, zw, xw});
    Pick(l, "linear",
         {static_cast<uint64_t>(zw), static_cast<uint64_t>(xh), 1});
  } else {
    GiveOutput(z, c);
    l = NewLayer(kMatMul, c);
    // Nothing of y is kept here; its buffer is bound at each forward call.
    l->params = IntParams(c.get(), {xh, zw, xw});
    Pick(l, "matmul",
         {static_cast<uint64_t>(zw), static_cast<uint64_t>(xh), 1});
  }
  return l;
}

nexa_metal_layer* nexa_metal_pool_create(nexa_tensor* output,
                                         nexa_tensor* input,
                                         int op,
                                         const struct nexa_pool_params* p,
                                         nexa_metal_state* state) {
  if (!output || !input || !p || !state || op == 0)
    return nullptr;
  // A window that covers the whole input with both extra values zero takes the global kernel, for
  // example a 7 by 7 window on a 7 by 7 input.
  const bool global = p->kernel_w == Ext(input, 0) &&
                      p->kernel_h == Ext(input, 1) && p->extra0 == 0 &&
                      p->extra1 == 0;
  const char* kernel = nullptr;
  if (op == NEXA_OP_MAX_POOL)
    kernel = global ? "pooling_global_max" : "pooling_max";
  else if (op == NEXA_OP_AVG_POOL)
    kernel = global ? "pooling_global_average" : "pooling_avg";
  if (!kernel || p->kernel_w <= 0 || p->kernel_h <= 0 || p->stride_w <= 0 ||
      p->stride_h <= 0)
    return nullptr;
  std::shared_ptr<Context> c = Shared(state);
  GiveOutput(output, c);
  nexa_metal_layer* l = NewLayer(kPool, c);
  const int64_t iw = Ext(input, 0), ih = Ext(input, 1);
  const int64_t ow = Ext(output, 0), oh = Ext(output, 1);
  const int64_t is = CeilDiv(Ext(input, 2), 4), os = CeilDiv(Ext(output, 2), 4);
  // Sizes go in as plane, then slices, for input and output, followed by window, stride and the
  // extra values.
  l->params = IntParams(
      c.get(), {iw, ih, iw * ih, is, ow, oh, ow * oh, os, p->kernel_w,
                p->kernel_h, p->stride_w, p->stride_h, p->extra0, p->extra1});
  // The global kernels get exactly one group of 32 threads per slice, so the sizes are set by hand
  // instead of through Pick, which would choose its own.
  if (global) {
    l->kernel = kernel;
    l->pipeline = c->pipelineWithName(kernel);
    l->grid = {32, 1, static_cast<uint64_t>(os)};
    l->threads.globalSize = {1, 1, static_cast<uint64_t>(os)};
    l->threads.localSize = {32, 1, 1};
  } else {
    Pick(l, kernel,
         {static_cast<uint64_t>(ow), static_cast<uint64_t>(oh),
          static_cast<uint64_t>(os)});
  }
  return l;
}

nexa_metal_layer* nexa_metal_concat_create(nexa_tensor* output,
                                           nexa_tensor** inputs,
                                           int op,
                                           int count,
                                           int,
                                           nexa_metal_state* state) {
  if (!output || !inputs || !state || op == 0)
    return nullptr;
  // Only three or four rows of height 1, each a whole number of 4-value
  // groups, have a kernel; anything else is refused here instead of
  // leaving the output unwritten.
  if (op != NEXA_OP_CONCAT || (count != 3 && count != 4))
    return nullptr;
  // Running ends of the inputs, in groups of four values. Rows of 8, 4 and 12 give 2, 3 and 6, and
  // the output must then be 24 wide.
  int64_t sums[4] = {0, 0, 0, 0};
  int64_t total = 0;
  for (int i = 0; i < count; ++i) {
    const nexa_tensor* t = inputs[i];
    if (!t || t->dims != 2 || t->extents[1] != 1 || t->extents[0] % 4 != 0)
      return nullptr;
    total += t->extents[0];
    sums[i] = total / 4;
  }
  if (Ext(output, 0) != total)
    return nullptr;
  std::shared_ptr<Context> c = Shared(state);
  GiveOutput(output, c);
  nexa_metal_layer* l = NewLayer(kConcat, c);
  l->num = count;
  l->params = count == 3
                  ? IntParams(c.get(), {sums[0], sums[1], sums[2]})
                  : IntParams(c.get(), {sums[0], sums[1], sums[2], sums[3]});
  l->kernel = count == 3 ? "concat_dim1_num3" : "concat_dim1_num4";
  l->pipeline = c->pipelineWithName(l->kernel.c_str());
  // Each group has 32 threads of four values, 128 values in all. A total of 200 gives 2 groups and
  // a grid of 64 threads.
  l->grid = {static_cast<uint64_t>(CeilDiv(total, 128)) * 32, 1, 1};
  l->threads.globalSize = {static_cast<uint64_t>(CeilDiv(total, 128)), 1, 1};
  l->threads.localSize = {32, 1, 1};
  return l;
}

nexa_metal_layer* nexa_metal_affine_create(nexa_tensor* z,
                                           nexa_tensor* x,
                                           nexa_tensor* y,
                                           int op,
                                           nexa_metal_state* state) {
  // Only the size of y is checked here. Its device buffer is bound on each forward call, so its
  // values may change between runs.
  if (!z || !x || !y || !state || op == 0 || y->count < 6)
    return nullptr;
  std::shared_ptr<Context> c = Shared(state);
  GiveOutput(z, c);
  nexa_metal_layer* l = NewLayer(kAffine, c);
  l->params = IntParams(c.get(), {Ext(x, 0), Ext(x, 1), Ext(z, 0), Ext(z, 1),
                                  (Ext(z, 2) + 3) / 4});
  Pick(l, "affine",
       {static_cast<uint64_t>(Ext(z, 0)), static_cast<uint64_t>(Ext(z, 1)),
        static_cast<uint64_t>(Ext(z, 2))});
  return l;
}

nexa_metal_layer* nexa_metal_bn1d_create(nexa_tensor* output,
                                         nexa_tensor* input,
                                         nexa_tensor* params,
                                         int op,
                                         nexa_metal_state* state) {
  if (!output || !input || !params || !state || op == 0 || !params->data)
    return nullptr;
  std::shared_ptr<Context> c = Shared(state);
  GiveOutput(output, c);
  nexa_metal_layer* l = NewLayer(kBn1d, c);
  // The parameters are copied as halves at creation, and the forward function ignores the tensor
  // passed to it.
  l->weights = HalfBuffer(c.get(), static_cast<const float*>(params->data),
                          params->count, params->count, 0);
  l->params = IntParams(c.get(), {input->count});
  Pick(l, "bn1d", {static_cast<uint64_t>(output->count), 1, 1});
  return l;
}

// Offset and count are given in half values and doubled to bytes: offset 10 and count 5 become 20
// and 10, with one thread per byte. No output tensor is passed, so the one used in the forward
// call must already have a buffer.
nexa_metal_layer* nexa_metal_copy_create(nexa_metal_state* state,
                                         int64_t offset,
                                         int64_t count) {
  if (!state || offset < 0 || count < 0)
    return nullptr;
  std::shared_ptr<Context> c = Shared(state);
  nexa_metal_layer* l = NewLayer(kTruncate, c);
  l->params = IntParams(c.get(), {2 * offset, 2 * count});
  Pick(l, "copy_byte", {static_cast<uint64_t>(2 * count), 1, 1});
  return l;
}

int nexa_metal_conv_forward(nexa_tensor* output,
                            nexa_tensor* input,
                            nexa_tensor*,
                            nexa_metal_layer* l) {
  if (!l || l->kind != kConv || !output || !input)
    return 1;
  // Classes 1 and 3 are submitted right away on every device, the others only where the context
  // asks for it. Otherwise the work waits in the shared encoder.
  const bool commit = l->context->isCommitEachShader() || l->conv_class == 1 ||
                      l->conv_class == 3;
  Encode(l,
         {{0, TensorBuffer(input)},
          {1, TensorBuffer(output)},
          {2, l->weights},
          {3, l->bias},
          {4, l->params}},
         commit);
  return 0;
}

// Stays uncommitted, so the result exists only after a later layer or nexa_metal_outputs_read
// commits.
int nexa_metal_unary_forward(nexa_tensor* output,
                             nexa_tensor* input,
                             nexa_metal_layer* l) {
  if (!l || l->kind != kUnary || !output || !input)
    return 1;
  Encode(l,
         {{0, TensorBuffer(input)}, {1, TensorBuffer(output)}, {2, l->params}},
         false);
  return 0;
}

int nexa_metal_binary_forward(nexa_tensor* z,
                              nexa_tensor* x,
                              nexa_tensor* y,
                              nexa_metal_layer* l) {
  // A missing y is accepted only when the constant was stored at creation.
  if (!l || l->kind != kBinary || !z || !x || (!y && !l->is_bias))
    return 1;
  Encode(l,
         {{0, TensorBuffer(x)},
          {1, l->is_bias ? l->y : TensorBuffer(y)},
          {2, TensorBuffer(z)},
          {3, l->params}},
         false);
  return 0;
}

int nexa_metal_matmul_forward(nexa_tensor* z,
                              nexa_tensor* x,
                              nexa_tensor* y,
                              nexa_metal_layer* l) {
  if (!l || l->kind != kMatMul || !z || !x || (!y && !l->is_linear))
    return 1;
  // Slot 4 carries the bias of a linear layer and is bound to null for a plain product. The work
  // is committed at once.
  Encode(l,
         {{0, TensorBuffer(x)},
          {1, l->is_linear ? l->weights : TensorBuffer(y)},
          {2, TensorBuffer(z)},
          {3, l->params},
          {4, l->is_linear ? l->bias : nullptr}},
         true);
  return 0;
}

int nexa_metal_pool_forward(nexa_tensor* output,
                            nexa_tensor* input,
                            nexa_metal_layer* l) {
  if (!l || l->kind != kPool || !output || !input)
    return 1;
  Encode(l,
         {{0, TensorBuffer(input)}, {1, TensorBuffer(output)}, {2, l->params}},
         true);
  return 0;
}

int nexa_metal_concat_forward(nexa_tensor* output,
                              nexa_tensor** inputs,
                              nexa_metal_layer* l) {
  if (!l || l->kind != kConcat || !output || !inputs)
    return 1;
  // Inputs are checked before the encoder is touched, so a refused call records nothing.
  for (int i = 0; i < l->num; ++i) {
    if (!inputs[i])
      return 1;
  }
  Context* c = l->context.get();
  c->encoder_net();
  const EncoderRef& enc = c->currentEncoder();
  if (enc) {
    enc->SetComputePipelineState(l->pipeline);
    // Binding slots depend on the number of inputs, so Encode's fixed list is not used: with three
    // inputs, 0 to 2 are the rows, 3 is the output and 4 the parameters.
    for (int i = 0; i < l->num; ++i)
      enc->SetBuffer(TensorBuffer(inputs[i]), 0, i);
    enc->SetBuffer(TensorBuffer(output), 0, l->num);
    enc->SetBuffer(l->params, 0, l->num + 1);
    enc->DispatchThreadgroups(l->threads.globalSize, l->threads.localSize);
  }
  return 0;
}

int nexa_metal_affine_forward(nexa_tensor* z,
                              nexa_tensor* x,
                              nexa_tensor* y,
                              nexa_metal_layer* l) {
  if (!l || l->kind != kAffine || !z || !x || !y)
    return 1;
  Encode(l,
         {{0, TensorBuffer(x)},
          {1, TensorBuffer(y)},
          {2, TensorBuffer(z)},
          {3, l->params}},
         false);
  return 0;
}

int nexa_metal_bn1d_forward(nexa_tensor* output,
                            nexa_tensor* input,
                            nexa_tensor*,
                            nexa_metal_layer* l) {
  if (!l || l->kind != kBn1d || !output || !input)
    return 1;
  Encode(l,
         {{0, TensorBuffer(input)},
          {1, l->weights},
          {2, TensorBuffer(output)},
          {3, l->params}},
         true);
  return 0;
}

int nexa_metal_copy_forward(nexa_tensor* output,
                            nexa_tensor* input,
                            nexa_metal_layer* l) {
  if (!l || l->kind != kTruncate || !output || !input)
    return 1;
  // Recorded without a commit, like the unary layers; the copy must not be read on the CPU before
  // a commit and a wait.
  Encode(l,
         {{0, TensorBuffer(input)}, {1, TensorBuffer(output)}, {2, l->params}},
         false);
  return 0;
}

// Drops the layer's buffers and its share of the context, which may be the last one.
int nexa_metal_layer_release(nexa_metal_layer* layer) {
  if (!layer)
    return 1;
  delete layer;
  return 0;
}

// ---- reshape ----

nexa_metal_reshape* nexa_metal_reshape_create(nexa_tensor* output,
                                              nexa_tensor* input,
                                              int op,
                                              nexa_metal_state* state) {
  if (!output || !input || !state || op == 0)
    return nullptr;
  auto* r = new nexa_metal_reshape;
  // With a single pixel the packed values already lie in channel order, so no buffer or converter
  // is needed and the output can share the input's.
  if (Ext(input, 0) == 1 && Ext(input, 1) == 1)
    return r;
  std::shared_ptr<Context> c = Shared(state);
  r->needs_conversion = 1;
  r->output_buffer =
      c->newDeviceBuffer(static_cast<uint64_t>(output->count) * 2, 0);
  r->converter = new nexa_metal_converter(input, c, false);
  return r;
}

// The output's buffer is replaced on each call, so layers that read it must fetch the handle after
// this one has run, as the forward functions do.
int nexa_metal_reshape_forward(nexa_tensor* output,
                               nexa_tensor* input,
                               nexa_metal_reshape* r) {
  if (!r || !output || !input)
    return 1;
  if (r->needs_conversion) {
    // The unpacking is only recorded here, ahead of the layers that will read it.
    r->converter->Convert(input, r->output_buffer, false);
    SetTensorBuffer(output, r->output_buffer);
  } else {
    SetTensorBuffer(output, TensorBuffer(input));
  }
  return 0;
}

int nexa_metal_reshape_free(nexa_metal_reshape* r) {
  if (!r)
    return 1;
  // The converter is null when the buffer is shared, and deleting null does nothing. An output
  // that took the buffer keeps its own handle.
  delete r->converter;
  delete r;
  return 0;
}
