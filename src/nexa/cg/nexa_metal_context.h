// The GPU side of the Metal backend, over the soft compute device: the
// `Context` one detector context owns (device, queue, kernel library,
// pipeline cache, the shared "net" command buffer and its encoder, the list
// of committed buffers to wait for, thread-group sizing), and the layer
// objects behind the plain entry points of nexa_metal.h.
#ifndef NEXA_CG_NEXA_METAL_CONTEXT_H_
#define NEXA_CG_NEXA_METAL_CONTEXT_H_

#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "nexa/cg/nexa_metal.h"
#include "platform/metal_soft/metal_soft.h"

namespace nexa_metal {

using Size = platform::MtlSize;
using BufferRef = platform::MtlBufferRef;
using PipelineRef = platform::MtlPipelineRef;
using EncoderRef = platform::MtlEncoderRef;
using CommandBufferRef = platform::MtlCommandBufferRef;

struct MetalThreads {
  Size globalSize;  // thread groups per axis
  Size localSize;   // threads per group per axis
};

struct MetalBandwidth {
  uint64_t threadExecutionWidth = 0;
  uint64_t maxThreadsPerThreadgroup = 0;
  bool zAxisProtected = false;
};

// Every kernel name the layers and converters ask for.
const std::vector<std::string>& KernelNames();
// Registers the kernels with the soft device (once per process).
void RegisterKernels();

class Context : public std::enable_shared_from_this<Context> {
 public:
  static platform::MtlDevice* device();
  // The process-wide library: the first call loads it (a failure stays a
  // failure), later calls return it whatever their path.
  static platform::MtlLibraryRef libraryWithFile(const char* path);
  static bool commit_frequent();
  // Null for the empty path or a library that cannot be loaded.
  static std::shared_ptr<Context> initWithMetalLib(const char* path);

  static uint32_t optionForAccess(int access);
  BufferRef newDeviceBuffer(uint64_t length, int access);
  BufferRef newDeviceBuffer(uint64_t length, const void* bytes, int access);
  platform::MtlFunctionRef functionWithName(const char* name);
  PipelineRef pipelineWithName(const char* name);
  EncoderRef encoder();
  void encoder_net();
  CommandBufferRef newCmdBuffer();
  uint64_t timeUsed(const CommandBufferRef& buffer);
  MetalBandwidth load(const char* name, const EncoderRef& encoder);
  void commit_net();
  void wait();
  MetalThreads computeBestGroupAndLocal(const PipelineRef& pipeline,
                                        Size threads);
  Size computeBestGroup(const PipelineRef& pipeline, Size threads);
  static Size threadsPerGroupWithThreads(Size threads,
                                         const MetalBandwidth& bandwidth);
  void dispatchEncoder(const EncoderRef& encoder,
                       Size threads,
                       const MetalBandwidth& bandwidth);
  void dispatchEncoder(const EncoderRef& encoder,
                       Size threads,
                       Size threadsPerGroup,
                       const MetalBandwidth& bandwidth);
  void flushEncoder(const EncoderRef& encoder);

  bool isCommitEachShader() const { return isCommitEachShader_; }
  const EncoderRef& currentEncoder() const { return currentEncoder_; }
  const CommandBufferRef& commandBuffer_net() const {
    return commandBuffer_net_;
  }
  void setCommandBuffer(CommandBufferRef b) { commandBuffer_ = std::move(b); }
  const std::vector<CommandBufferRef>& waitings() const { return waitings_; }
  uint64_t maxThreadgroupMemoryLength() const {
    return maxThreadgroupMemoryLength_;
  }
  size_t cached_pipelines() const { return caches_.size(); }

 private:
  bool isCommitEachShader_ = false;
  platform::MtlDevice* device_ = nullptr;
  uint64_t maxThreadgroupMemoryLength_ = 0;
  EncoderRef currentEncoder_;
  platform::MtlCommandQueueRef commandQueue_;
  CommandBufferRef commandBuffer_;
  CommandBufferRef commandBuffer_net_;
  std::map<std::string, PipelineRef> caches_;
  std::vector<CommandBufferRef> waitings_;
  platform::MtlLibraryRef library_;
};

// Test seam: the next libraryWithFile call loads again.
void ResetLibraryForTesting();

// A tensor's device buffer (null when it has none).
BufferRef TensorBuffer(const nexa_tensor* tensor);
// Bytes of the packed (or, for one or two dimensions, plain) device buffer
// of `tensor`.
uint64_t PackedBytes(const nexa_tensor* tensor);

// What a layer chose at creation, for tests.
struct LayerInfo {
  std::string kernel;
  Size grid;  // in threads, where the layer computes one
  MetalThreads threads;
  int conv_class = -1;
  bool local_preferred = false;
  BufferRef weights;
  BufferRef bias;
  BufferRef params;
};
bool DescribeLayer(const nexa_metal_layer* layer, LayerInfo* info);

// The tuning aid of a convolution layer; nothing in a network run calls it.
// Times every power-of-two thread group for `grid` that the pipeline allows
// (depth outermost, then height, then width from 2; each axis below twice
// the grid's), ten dispatches a candidate over scratch buffers standing in
// for the layer's input and output, and answers the fastest with its group
// counts; prints "new: X Y Z" with the chosen group. A strictly faster time
// replaces the best, so a tie keeps the earlier candidate. Before any
// candidate is measured the answer is threads (2, 1, 1) with no groups: so
// for a non-convolution layer, a layer without a pipeline, an empty grid,
// and when every run failed (a failed run's time says nothing).
MetalThreads testBestGroup(nexa_metal_layer* layer, Size grid);
std::shared_ptr<Context> ContextOf(nexa_metal_context* context);

}  // namespace nexa_metal

#endif  // NEXA_CG_NEXA_METAL_CONTEXT_H_
