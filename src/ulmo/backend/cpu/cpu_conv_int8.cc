/*
 * Builds and runs 8-bit integer convolutions on the CPU, general and depthwise. A creator
 * validates the op and fills a ConvInt8Resource with weight, bias and scale tables plus the
 * quantization values, then an execution's constructor repacks the weights in place for its
 * kernels. At resize the tables are adjusted once to the tensors' real quantization, and the
 * geometry, thread split and scratch memory are fixed; execution then relies on all of these.
 * Clones share the resource with the execution they came from, so packing must happen once, before
 * any clone is made.
 */
#include "ulmo/backend/cpu/cpu_conv_int8.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

#include "platform/parallel_for.h"
#include "ulmo/backend/cpu/compute/int8_conversion.h"
#include "ulmo/backend/cpu/core_functions.h"
#include "ulmo/backend/cpu/cpu_backend.h"
#include "ulmo/backend/cpu/cpu_conv_int8_winograd.h"
#include "ulmo/backend/cpu/cpu_int8_winograd.h"
#include "ulmo/core/model.h"
#include "ulmo/core/tensor_utils.h"
#include "ulmo/core/ulmo_log.h"

namespace Ulmo {
namespace cpu_conv_int8_detail {

int roundUp4(int v) {
  // Integer division drops the remainder after adding 3: 5 gives 8 / 4 * 4 = 8, 8 stays 8 and 0
  // stays 0.
  return (v + 3) / 4 * 4;
}

int64_t areaOf(const Tensor* t) {
  // The first factor is widened before the multiplication, so a large plane does not overflow 32
  // bits.
  return int64_t{t->length(2)} * t->length(3);
}

// A static int8/int32/float tensor of `count` elements, zeroed; null when
// the backend refuses it.
std::shared_ptr<Tensor> staticTensor(Backend* backend,
                                     int count,
                                     ElementType type) {
  // A count of zero still yields a one-element tensor.
  std::shared_ptr<Tensor> t(Tensor::create({std::max(count, 1)}, type));
  if (!backend->onAcquireBuffer(t.get(), Static))
    return nullptr;
  // Callers rely on the zeros: packing writes just the real channels, and the padding lanes keep
  // this value.
  std::memset(t->buffer(), 0, static_cast<size_t>(t->size()));
  return t;
}

// Accepts a null tensor or one without a buffer, so a partly built resource can be released as
// well.
void releaseStatic(Backend* backend, const std::shared_ptr<Tensor>& t) {
  if (t && t->buffer() && backend)
    backend->onReleaseBuffer(t.get(), Static);
}

// Reorders [oc][ic][k] codes into [oc/4][kernelBlocks][4][16]: the K index
// of (c, k) is quad (k * icQuads + c / 4), byte c % 4 of it.
void reorderWeights(int8_t* dst,
                    const int8_t* src,
                    int oc,
                    int ic,
                    int kernel,
                    int kernelBlocks) {
  // Example with ic 6 and a 3x3 kernel, so icQuads is 2 and kernelBlocks 5. For o 5, c 5, k 3, b
  // is 3 * 2 + 1 = 7: block 1, quad 3. The byte is ((1 * 5 + 1) * 4 + 1) * 16 + 3 * 4 + 1 = 413.
  // Bytes of missing channels are not written, so dst must arrive zeroed.
  const int icQuads = (ic + 3) / 4;
  for (int o = 0; o < oc; ++o) {
    for (int c = 0; c < ic; ++c) {
      for (int k = 0; k < kernel; ++k) {
        const int b = k * icQuads + c / 4;
        const int64_t at =
            ((int64_t{o / 4} * kernelBlocks + b / 4) * 4 + o % 4) * 16 +
            (b % 4) * 4 + c % 4;
        dst[at] = src[(int64_t{o} * ic + c) * kernel + k];
      }
    }
  }
}

// Number of 16-byte blocks one output channel needs. Channels are rounded up to quads for each
// kernel position first: 3x3 with 6 channels is 18 quads, hence 5 blocks, the last one half empty.
int kernelBlocksOf(int kernel, int ic) {
  return (kernel * ((ic + 3) / 4) + 3) / 4;
}

// Drops the fraction toward zero instead of rounding: 2.9 gives 2 and -2.9 gives -2.
int32_t truncToInt(float v) {
  return saturatingFloatToInt32(std::trunc(v));
}

// Truncates first and clamps after, so 300.7 becomes 300 and then 127.
int8_t narrowToInt8(float v) {
  return static_cast<int8_t>(std::clamp(truncToInt(v), -128, 127));
}

}  // namespace cpu_conv_int8_detail

namespace cci = cpu_conv_int8_detail;

// ---- Resource -------------------------------------------------------------

ConvInt8Resource::~ConvInt8Resource() {
  // Frees whichever weight tensor is current, packed or not. The backend is held as a plain
  // pointer and must still be alive here.
  for (const auto& t : {weight, bias, scale})
    cci::releaseStatic(backend, t);
}

// Returns null after any failed check or allocation; the tensors already taken are then given back
// by the destructor. The weights are left in [oc][ic][k] order, since the packing depends on which
// execution takes the resource.
std::shared_ptr<ConvInt8Resource> ConvInt8Resource::create(
    Backend* backend,
    const Convolution2D* conv,
    std::vector<float> inputQuant,
    std::vector<float> outputQuant,
    const char* name) {
  const ConvolutionParams* common = conv ? conv->common() : nullptr;
  if (!common || common->outputCount() < 1) {
    UlmoPrint("ConvolutionCommon::getConvInt8Parameters: No weight data!\n");
    return nullptr;
  }
  // Each output channel takes a bias and a scale from the model: a declared
  // count beyond what the model holds would size the tables below from
  // nothing (and fill them before the weights are read).
  {
    const uint32_t o = static_cast<uint32_t>(common->outputCount());
    const QuantParams* q = conv->int8Params();
    const auto* blockScales =
        conv->quantBlock() ? conv->quantBlock()->channelScales() : nullptr;
    // The codes may come from the op's own quantization parameters or from the quantization block;
    // one of the two has to be present.
    if ((!q || !q->weight() || q->weight()->size() == 0) &&
        (!conv->quantBlock() || !conv->quantBlock()->buffer())) {
      UlmoPrint("ConvolutionCommon::getConvInt8Parameters: No weight data!\n");
      return nullptr;
    }
    // Bias and scale must come as a pair from one source, each with at least one entry per output
    // channel. With 32 channels declared, 16 biases and 32 scales do not qualify.
    const bool own = q && q->bias() && q->scale() && q->bias()->size() >= o &&
                     q->scale()->size() >= o;
    const bool block = conv->bias() && blockScales &&
                       conv->bias()->size() >= o && blockScales->size() >= o;
    if (!own && !block) {
      // Picks the source whose sizes the message reports: the op's own pair if it exists but is
      // too short, otherwise the block's.
      const bool fromBlock = !q || !q->bias() || !q->scale();
      const auto count = [](const auto* v) { return v ? v->size() : 0u; };
      UlmoPrint(
          "ConvInt8 %s: %u output channels declared, the model holds %u "
          "biases and %u scales\n",
          name ? name : "", o,
          fromBlock ? count(conv->bias()) : count(q->bias()),
          fromBlock ? count(blockScales) : count(q->scale()));
      return nullptr;
    }
  }
  // Without a full set of scale, zero point, minimum and maximum on both sides, both sides fall
  // back to scale 0 and the range -127 to 127.
  if (inputQuant.size() < 4 || outputQuant.size() < 4) {
    inputQuant = {0.0f, 0.0f, -127.0f, 127.0f};
    outputQuant = inputQuant;
  }
  auto r = std::make_shared<ConvInt8Resource>();
  r->backend = backend;
  r->inputScale = inputQuant[0];
  r->outputScale = outputQuant[0];
  const int oc = common->outputCount();
  // The tables are padded to a multiple of four because the kernels take channels in groups of
  // four; 6 channels get 8 entries, the last two zero.
  const int n = cci::roundUp4(oc);
  r->bias = cci::staticTensor(backend, n, kInt32);
  r->scale = cci::staticTensor(backend, n, kFloat32);
  if (!r->bias || !r->scale)
    return nullptr;
  // An op without its own parameters gets 8 bits, zero points of 0 and the full int8 range in the
  // assignments below.
  const QuantParams* q = conv->int8Params();
  r->weightBits = q ? q->bitCount() : 8;
  std::shared_ptr<QuantizedWeights> holder;
  const int8_t* weights = nullptr;
  int count = 0;
  if (!ConvolutionCommon::getConvInt8Parameters(
          conv, &holder, &weights, &count, r->scale->host<float>(),
          r->bias->host<int32_t>(), r->inputScale, r->outputScale,
          q ? q->zeroPoint() : 0, q ? q->param7() : 0)) {
    return nullptr;
  }
  // Every output channel must own the same number of codes: 100 codes cannot be split over 16
  // channels. The division is defined because the count was checked to be at least 1.
  if (count % oc != 0) {
    UlmoPrint("%d int8 weights for %d output channels\n", count, oc);
    return nullptr;
  }
  r->weight = cci::staticTensor(backend, count, kInt8);
  if (!r->weight)
    return nullptr;
  const int m = count / oc;
  // Per-channel sums of the codes, kept so that updateQuantization can account for a changed input
  // zero point without reading the weights again. They are taken while each channel is still
  // contiguous, and cover the real channels, not the padding entries.
  r->weightSums.assign(oc, 0);
  for (int i = 0; i < oc; ++i) {
    for (int k = 0; k < m; ++k)
      r->weightSums[i] += weights[int64_t{i} * m + k];
  }
  // Anything held by holder goes away on return, so the resource keeps its own copy of the codes.
  std::memcpy(r->weight->host<int8_t>(), weights, static_cast<size_t>(count));
  r->inputZeroPoint = q ? q->zeroPoint() : 0;
  r->outputZeroPoint = q ? q->param7() : 0;
  r->clampMin = q ? q->clampMin() : -128;
  r->clampMax = q ? q->clampMax() : 127;
  // Executions use this flag to raise the lower clamp to the output zero point.
  r->hasActivation = common->relu() || common->relu6();
  r->outputCount = oc;
  r->weightCount = count;
  return r;
}

// Converts the tables in place from the scales they were built with to those of the actual
// tensors. Incomplete quantization data leaves everything unchanged.
void ConvInt8Resource::updateQuantization(const std::vector<float>& input,
                                          const std::vector<float>& output) {
  if (input.size() < 4 || output.size() < 4)
    return;
  const float sIn = input[0], sOut = output[0];
  // A zero scale would be a divisor below, and if neither scale differs the tables stay as they
  // are.
  if (sIn == 0.0f || sOut == 0.0f || (sIn == inputScale && sOut == outputScale))
    return;
  // These are old-over-new ratios. Input scale 0.25 becoming 0.5 gives a = 0.5, and output scale
  // 0.5 becoming 0.25 gives b = 2, so a channel scale of 0.5 becomes 0.5 * 2 / 0.5 = 2.
  const float a = inputScale / sIn;
  const float b = outputScale / sOut;
  const int n = scale->elementSize();
  float* s = scale->host<float>();
  int32_t* bi = bias->host<int32_t>();
  const int32_t zIn = cci::truncToInt(input[1]);
  // A zero scale (a padding channel) has no zero-point share: the
  // quotient would be infinite.
  auto share = [](float zero, float sc) {
    return sc == 0.0f ? 0 : cci::truncToInt(zero / sc);
  };
  // Runs over the padded length; entries past weightSums belong to no channel and get no
  // zero-point correction.
  for (int i = 0; i < n; ++i) {
    const int64_t r = i < static_cast<int>(weightSums.size())
                          ? (int64_t{zIn} - inputZeroPoint) * weightSums[i]
                          : 0;
    // The order matters: zOld needs the scale before it is overwritten and zNew the one after.
    // Continuing with a 0.5 and b 2, both output zero points 10, an unchanged input zero point and
    // bias 100: zOld is 10 / 0.5 = 20, zNew is 10 / 2 = 5, shifted is 85, and the stored bias is
    // 42.5 truncated to 42.
    const int32_t zOld = share(static_cast<float>(outputZeroPoint), s[i]);
    s[i] = s[i] * b / a;
    const int32_t zNew = share(output[1], s[i]);
    // Summed in 64 bits, since the individual terms can together exceed the int32 range.
    const int64_t shifted = int64_t{bi[i]} - zOld - r + zNew;
    bi[i] = cci::truncToInt(a * static_cast<float>(shifted));
  }
  // Stored after the loop, which still reads the old zero points and uses ratios taken from the
  // old scales.
  inputScale = sIn;
  outputScale = sOut;
  inputZeroPoint = cci::narrowToInt8(input[1]);
  outputZeroPoint = cci::narrowToInt8(output[1]);
  clampMin = cci::narrowToInt8(output[2]);
  clampMax = cci::narrowToInt8(output[3]);
}

void runOncePreparation(ConvInt8Resource* resource,
                        const std::vector<float>& input,
                        const std::vector<float>& output) {
  // The flag lives in the shared resource, so the first execution to resize decides the
  // quantization for all that share it. Later resizes, including those of clones, do not rewrite
  // the tables.
  std::call_once(resource->once,
                 [&] { resource->updateQuantization(input, output); });
}

// ---- General 8-bit convolution --------------------------------------------

CPUConvInt8::CPUConvInt8(Backend* backend,
                         const ConvolutionParams* common,
                         std::shared_ptr<ConvInt8Resource> resource,
                         int inputChannels)
    : CPUConvolution(common, backend),
      resource_(std::move(resource)),
      ic_(inputChannels) {
  // The resource must still hold its weights in [oc][ic][k] order, because packing them a second
  // time would scramble them. A failure is reported through valid_, as a constructor cannot return
  // it.
  if (!reorder(backend))
    valid_ = false;
}

// Builds a part of a larger convolution from bare codes. It owns a fresh resource with a zero bias
// and no scale table; with needs_preparation_ false, onExecute passes a null scale and sizes the
// output as 32-bit float sums.
CPUConvInt8::CPUConvInt8(Backend* backend,
                         const ConvolutionParams* common,
                         const Tensor* weights,
                         bool kernelVariant,
                         int inputChannels)
    : CPUConvolution(common, backend),
      resource_(std::make_shared<ConvInt8Resource>()),
      needs_preparation_(false),
      kernel_variant_(kernelVariant),
      ic_(inputChannels) {
  const int oc = common->outputCount();
  const int count = oc * inputChannels * common->kernelX() * common->kernelY();
  resource_->backend = backend;
  resource_->outputCount = oc;
  resource_->weightCount = count;
  // The weights are checked before the tables sized from them are taken.
  if (oc < 1 || count < 1 || weights->elementSize() < count) {
    UlmoPrint("ConvInt8: %lld int8 weights for %d output channels\n",
              static_cast<long long>(weights->elementSize()), oc);
    valid_ = false;
    return;
  }
  resource_->bias = cci::staticTensor(backend, cci::roundUp4(oc), kInt32);
  resource_->weight = cci::staticTensor(backend, count, kInt8);
  if (!resource_->bias || !resource_->weight) {
    UlmoPrint("Memory not enough\n");
    valid_ = false;
    return;
  }
  // The codes are copied, so the caller's tensor is not needed after construction.
  std::memcpy(resource_->weight->host<int8_t>(), weights->host<int8_t>(),
              static_cast<size_t>(count));
  if (!reorder(backend))
    valid_ = false;
}

// Replaces the resource's weights by the packed form. The old tensor is released after the copy,
// so both exist for a moment, and on failure the original stays in place.
bool CPUConvInt8::reorder(Backend* backend) {
  const int oc = resource_->outputCount;
  const int kernel = common_->kernelX() * common_->kernelY();
  kernel_blocks_ = cci::kernelBlocksOf(kernel, ic_);
  // One block holds 4 outputs of 16 bytes, hence 64: 8 outputs with 5 blocks take 2 * 5 * 64 = 640
  // bytes. The size is computed in 64 bits and checked because a tensor length is an int.
  const int64_t bytes = int64_t{(oc + 3) / 4} * kernel_blocks_ * 64;
  std::shared_ptr<Tensor> reordered;
  if (bytes <= INT32_MAX)
    reordered = cci::staticTensor(backend, static_cast<int>(bytes), kInt8);
  if (!reordered) {
    UlmoPrint("Memory not enough\n");
    return false;
  }
  cci::reorderWeights(reordered->host<int8_t>(),
                      resource_->weight->host<int8_t>(), oc, ic_, kernel,
                      kernel_blocks_);
  cci::releaseStatic(backend, resource_->weight);
  resource_->weight = std::move(reordered);
  return true;
}

// The shared weights are already packed, so a clone just recomputes the block count and must not
// call reorder.
CPUConvInt8::CPUConvInt8(CloneTag,
                         Backend* backend,
                         const ConvolutionParams* common,
                         std::shared_ptr<ConvInt8Resource> resource,
                         int inputChannels)
    : CPUConvolution(common, backend),
      resource_(std::move(resource)),
      ic_(inputChannels),
      kernel_blocks_(cci::kernelBlocksOf(common->kernelX() * common->kernelY(),
                                         inputChannels)) {}

CPUConvInt8::~CPUConvInt8() = default;

ErrorCode CPUConvInt8::onResize(const std::vector<Tensor*>& inputs,
                                const std::vector<Tensor*>& outputs) {
  const Tensor* in = inputs[0];
  const Tensor* out = outputs[0];
  // The packing is fixed to these channel counts; other shapes would make the kernel read the
  // weights wrongly.
  if (in->length(1) != ic_ || out->length(1) != resource_->outputCount) {
    UlmoPrint("ConvInt8: %d input and %d output channels, %d and %d built\n",
              in->length(1), out->length(1), ic_, resource_->outputCount);
    return InputDataError;
  }
  // A part has no scale table for runOncePreparation to update, so it just takes its input zero
  // point from its own member.
  if (needs_preparation_) {
    runOncePreparation(resource_.get(), TensorUtils::getQuantInfo(in),
                       TensorUtils::getQuantInfo(out));
  } else {
    resource_->inputZeroPoint = part_zero_point_;
  }
  CPUConvolution::onResize(inputs, outputs);
  const int batch = in->length(0);
  config_ = Int8Im2ColConfig();
  config_.padX = pad_x_;
  config_.padY = pad_y_;
  config_.dilateX = common_->dilateX();
  config_.dilateY = common_->dilateY();
  config_.strideX = common_->strideX();
  config_.strideY = common_->strideY();
  config_.kernelX = common_->kernelX();
  config_.kernelY = common_->kernelY();
  config_.inputQuads = (ic_ + 3) / 4;
  config_.depthBlockCount = kernel_blocks_;
  config_.iw = in->length(3);
  config_.ih = in->length(2);
  config_.ow = out->length(3);
  config_.oh = out->length(2);
  // Through the strides: a view keeps the rows of the tensor it is in.
  config_.planeStep = static_cast<int32_t>(4 * int64_t{in->stride(1)} * batch);
  config_.rowStep = 4 * in->stride(2);
  const int64_t plane = cci::areaOf(out);
  // Rounds up, so a partial last tile counts as a tile.
  tiles_ = static_cast<int>((plane + kInt8DstXUnit - 1) / kInt8DstXUnit);
  auto* cpu = static_cast<CPUBackend*>(backend());
  // No more threads than tiles, which leaves none idle; an empty output gives zero threads, hence
  // the return before the scratch is sized.
  threads_ = std::min(std::max(cpu->threadNumber(), 1), tiles_);
  if (tiles_ == 0 || batch == 0)
    return Success;  // nothing to compute
  // One row per thread, each large enough for the gathered input of a full tile.
  scratch_.reset(Tensor::create(
      {threads_, kInt8DstXUnit, kInt8SrcUnit * kernel_blocks_}, kInt8));
  if (!cpu->onAcquireBuffer(scratch_.get(), Dynamic))
    return OutOfMemory;
  // Released during resize although onExecute still writes to it: the pair reserves the memory for
  // the run, and other operators may be given the same bytes. Nothing stored there may be expected
  // to last between runs.
  cpu->onReleaseBuffer(scratch_.get(), Dynamic);
  return Success;
}

ErrorCode CPUConvInt8::onExecute(const std::vector<Tensor*>& inputs,
                                 const std::vector<Tensor*>& outputs) {
  const Tensor* in = inputs[0];
  Tensor* out = outputs[0];
  const int batch = in->length(0);
  if (tiles_ == 0 || batch == 0)
    return Success;
  const CoreInt8FunctionTable* int8 =
      static_cast<CPUBackend*>(backend())->int8Functions();
  const Int8Im2ColFn im2col = int8->chooseInt8Im2Col(&config_, ic_);
  Int8PostParameters post;
  // The null scale goes together with the 4-byte output size below; both follow needs_preparation_
  // and must stay in step.
  post.scale = needs_preparation_ ? resource_->scale->host<float>() : nullptr;
  post.bias = resource_->bias->host<int32_t>();
  post.maxValue = resource_->clampMax;
  // With a ReLU-type activation the smallest allowed result is real zero, whose code is the output
  // zero point.
  post.minValue = resource_->hasActivation ? resource_->outputZeroPoint
                                           : resource_->clampMin;
  const Int8GemmUnitFn gemm =
      kernel_variant_ ? int8->int8GemmUnitFast : int8->int8GemmUnit;
  // 8-bit output, or 32-bit float sums for a part.
  const int64_t bytes = needs_preparation_ ? 1 : 4;
  // The input is walked through its stride, the output as densely packed planes.
  const int64_t inPlane = in->stride(1);
  const int64_t outPlane = cci::areaOf(out);
  // Bytes from one group of four output channels to the next: a plane of 100 with 2 batches gives
  // 800 for int8 and 3200 for float.
  const size_t dstStep = static_cast<size_t>(outPlane * 4 * batch * bytes);
  const size_t oc4 = static_cast<size_t>((resource_->outputCount + 3) / 4);
  const int64_t rowBytes =
      int64_t{kInt8DstXUnit} * kInt8SrcUnit * kernel_blocks_;
  const int zero = resource_->inputZeroPoint;
  // Each thread gathers into its own scratch row and writes tiles no other thread touches, so no
  // locking is needed.
  platform::ParallelFor(threads_, [&](size_t t) {
    int8_t* col = scratch_->host<int8_t>() + t * rowBytes;
    for (int n = 0; n < batch; ++n) {
      const int8_t* src = in->host<int8_t>() + n * 4 * inPlane;
      int8_t* dst = out->host<int8_t>() + n * 4 * outPlane * bytes;
      // Tiles are dealt out in turn: with 3 threads and 7 tiles, thread 0 takes 0, 3 and 6.
      for (int x = static_cast<int>(t); x < tiles_; x += threads_) {
        const int64_t start = int64_t{x} * kInt8DstXUnit;
        // The last tile may hold fewer pixels, and both calls below are told the real count.
        const size_t count = static_cast<size_t>(
            std::min<int64_t>(kInt8DstXUnit, outPlane - start));
        im2col(col, src, zero, &config_, static_cast<size_t>(start), count);
        // One call produces this tile for all output channels, stepping by dstStep between groups
        // of four.
        gemm(dst + start * 4 * bytes, col, resource_->weight->host<int8_t>(),
             static_cast<size_t>(kernel_blocks_), dstStep, oc4, &post, count);
      }
    }
  });
  return Success;
}

bool CPUConvInt8::onClone(Backend* backend, const Op* op, Execution** dst) {
  // A null dst merely asks whether cloning is supported.
  if (!dst)
    return true;
  const Convolution2D* conv = mainAsConvolution2D(op);
  const ConvolutionParams* common = conv ? conv->common() : common_;
  // The clone shares the packed resource. Its constructor does not take the three settings copied
  // below; without them a cloned part would run as an ordinary int8 convolution.
  auto* clone = new CPUConvInt8(CloneTag{}, backend, common, resource_, ic_);
  clone->needs_preparation_ = needs_preparation_;
  clone->kernel_variant_ = kernel_variant_;
  clone->part_zero_point_ = part_zero_point_;
  *dst = clone;
  return true;
}

// ---- Depthwise ------------------------------------------------------------

CPUDepthwiseConvInt8::CPUDepthwiseConvInt8(
    Backend* backend,
    const ConvolutionParams* common,
    std::shared_ptr<ConvInt8Resource> resource)
    : CPUConvolution(common, backend), resource_(std::move(resource)) {
  // Repacks [channel][k] codes into [channel / 4][k][4], so the four channels processed together
  // sit side by side. With a kernel of 9, channel 5 at k 2 moves from 5 * 9 + 2 = 47 to 1 * 36 + 2
  // * 4 + 1 = 45.
  const int kernel = common->kernelX() * common->kernelY();
  const int count = resource_->outputCount;
  // Six channels and a kernel of 9 take 8 * 9 = 72 bytes; the two missing lanes stay zero.
  auto reordered =
      cci::staticTensor(backend, (count + 3) / 4 * 4 * kernel, kInt8);
  if (!reordered) {
    valid_ = false;
    return;
  }
  int8_t* d = reordered->host<int8_t>();
  const int8_t* s = resource_->weight->host<int8_t>();
  for (int i = 0; i < count; ++i) {
    for (int j = 0; j < kernel; ++j)
      d[(i / 4) * kernel * 4 + j * 4 + i % 4] = s[i * kernel + j];
  }
  // The packed tensor replaces the original in the resource, so this constructor must run once per
  // resource; clones use the tagged one.
  cci::releaseStatic(backend, resource_->weight);
  resource_->weight = std::move(reordered);
}

CPUDepthwiseConvInt8::CPUDepthwiseConvInt8(
    CloneTag,
    Backend* backend,
    const ConvolutionParams* common,
    std::shared_ptr<ConvInt8Resource> resource)
    : CPUConvolution(common, backend), resource_(std::move(resource)) {}

ErrorCode CPUDepthwiseConvInt8::onResize(const std::vector<Tensor*>& inputs,
                                         const std::vector<Tensor*>& outputs) {
  const Tensor* in = inputs[0];
  const Tensor* out = outputs[0];
  const int oc = resource_->outputCount;
  // Depthwise pairs each input channel with one output channel, so both counts must equal the
  // number built.
  if (in->length(1) != oc || out->length(1) != oc) {
    UlmoPrint("DepthwiseConvInt8: %d input and %d output channels, %d built\n",
              in->length(1), out->length(1), oc);
    return InputDataError;
  }
  runOncePreparation(resource_.get(), TensorUtils::getQuantInfo(in),
                     TensorUtils::getQuantInfo(out));
  const auto pads = ConvolutionCommon::computePadWithEnd(in, out, common_);
  pad_left_ = pads.first.first;
  pad_top_ = pads.first.second;
  // The input is copied into a padded plane at (pad_left_, pad_top_): a
  // negative pad would write before it.
  if (pad_left_ < 0 || pad_top_ < 0) {
    UlmoPrint("DepthwiseConvInt8: negative padding (%d, %d) is not supported\n",
              pad_left_, pad_top_);
    return InputDataError;
  }
  const int kx = common_->kernelX(), ky = common_->kernelY();
  const int sx = common_->strideX(), sy = common_->strideY();
  const int dx = common_->dilateX(), dy = common_->dilateY();
  const int iw = in->length(3), ih = in->length(2);
  const int ow = out->length(3), oh = out->length(2);
  // The padded plane holds every window the output reads, whatever the
  // padding rule gave.
  padded_w_ = std::max(pad_left_ + iw + pads.second.first,
                       (ow - 1) * sx + (kx - 1) * dx + 1);
  // Five rows padded by 1 on both sides give 7. Five output rows at stride 1 with a 3-row kernel
  // also need 4 + 2 + 1 = 7, but with dilation 2 they need 4 + 4 + 1 = 9, and the larger value
  // wins.
  padded_h_ = std::max(pad_top_ + ih + pads.second.second,
                       (oh - 1) * sy + (ky - 1) * dy + 1);
  // A negative end pad could make the plane smaller than the input that onExecute copies in whole.
  // With 8 rows, an end pad of -1 and windows reaching 7 rows, this restores 8.
  padded_w_ = std::max(padded_w_, pad_left_ + iw);
  padded_h_ = std::max(padded_h_, pad_top_ + ih);
  // The unit of work is one batch entry of one group of four channels, and tasks are capped at
  // that number.
  const int planes = in->length(0) * ((oc + 3) / 4);
  auto* cpu = static_cast<CPUBackend*>(backend());
  tasks_ = std::min(std::max(cpu->threadNumber(), 1), planes);
  if (tasks_ == 0 || ow <= 0 || oh <= 0)
    return Success;
  padded_.reset(Tensor::create({tasks_, padded_w_ * padded_h_ * 4}, kInt8));
  if (!cpu->onAcquireBuffer(padded_.get(), Dynamic))
    return OutOfMemory;
  cpu->onReleaseBuffer(padded_.get(), Dynamic);
  return Success;
}

ErrorCode CPUDepthwiseConvInt8::onExecute(const std::vector<Tensor*>& inputs,
                                          const std::vector<Tensor*>& outputs) {
  const Tensor* in = inputs[0];
  Tensor* out = outputs[0];
  const int iw = in->length(3), ih = in->length(2);
  const int ow = out->length(3), oh = out->length(2);
  if (tasks_ == 0 || ow <= 0 || oh <= 0)
    return Success;
  const int batch = in->length(0);
  const int planes = batch * ((resource_->outputCount + 3) / 4);
  const int kx = common_->kernelX(), ky = common_->kernelY();
  const int kernel = kx * ky;
  const size_t pw = static_cast<size_t>(padded_w_);
  const CoreInt8FunctionTable* int8 =
      static_cast<CPUBackend*>(backend())->int8Functions();
  const int64_t scratchBytes = int64_t{padded_w_} * padded_h_ * 4;
  platform::ParallelFor(tasks_, [&](size_t t) {
    int8_t* scratch = padded_->host<int8_t>() + t * scratchBytes;
    for (int p = static_cast<int>(t); p < planes; p += tasks_) {
      // Padding must read as real zero, which is the input zero point rather than 0. The plane is
      // refilled for every p because the task reuses its scratch.
      std::memset(scratch, static_cast<int8_t>(resource_->inputZeroPoint),
                  static_cast<size_t>(scratchBytes));
      const int8_t* src = in->host<int8_t>() + int64_t{p} * iw * ih * 4;
      for (int r = 0; r < ih; ++r) {
        // Copies whole rows of four-channel pixels, leaving the border at the zero point.
        std::memcpy(scratch + ((r + pad_top_) * pw + pad_left_) * 4,
                    src + int64_t{r} * iw * 4, static_cast<size_t>(iw) * 4);
      }
      // Planes of one channel group are consecutive across the batch: with batch 2, planes 0 and 1
      // use group 0, planes 2 and 3 group 1.
      const int cb = p / batch;
      Int8PostParameters post;
      // Four entries per group are handed over, also for an incomplete last group, which is why
      // the tables are padded.
      post.scale = resource_->scale->host<float>() + cb * 4;
      post.bias = resource_->bias->host<int32_t>() + cb * 4;
      post.maxValue = resource_->clampMax;
      post.minValue = resource_->hasActivation ? resource_->outputZeroPoint
                                               : resource_->clampMin;
      const int8_t* w = resource_->weight->host<int8_t>() + cb * kernel * 4;
      int8_t* dst = out->host<int8_t>() + int64_t{p} * ow * oh * 4;
      for (int r = 0; r < oh; ++r) {
        // Steps are in bytes, and a pixel holds four channels, hence the factor 4. Vertical steps
        // go by the padded width pw, not by the input width.
        int8->int8DepthwiseLine(
            dst + int64_t{r} * ow * 4,
            scratch + r * common_->strideY() * pw * 4, w, &post,
            static_cast<size_t>(ow), common_->strideX() * 4u,
            static_cast<size_t>(kx), static_cast<size_t>(ky),
            common_->dilateX() * 4u, common_->dilateY() * pw * 4);
      }
    }
  });
  return Success;
}

bool CPUDepthwiseConvInt8::onClone(Backend* backend,
                                   const Op* op,
                                   Execution** dst) {
  if (!dst)
    return true;
  // An op without a convolution of its own falls back to the parameters of this execution. The
  // weights are shared as packed.
  const Convolution2D* conv = mainAsConvolution2D(op);
  const ConvolutionParams* common = conv ? conv->common() : common_;
  *dst = new CPUDepthwiseConvInt8(CloneTag{}, backend, common, resource_);
  return true;
}

// ---- Creators -------------------------------------------------------------

namespace cpu_conv_int8_detail {

// The resource of a ConvInt8 or DepthwiseConvInt8 op whose weights hold
// `perChannel` x outputCount codes; null (after a message) otherwise.
std::shared_ptr<ConvInt8Resource> resourceFor(
    const std::vector<Tensor*>& inputs,
    const std::vector<Tensor*>& outputs,
    const Op* op,
    Backend* backend,
    bool depthwise,
    int* inputChannels) {
  const Convolution2D* conv = mainAsConvolution2D(op);
  const ConvolutionParams* common = conv ? conv->common() : nullptr;
  if (!common)
    return nullptr;
  const char* name = op->name() ? op->name()->c_str() : "";
  // These values divide and size things later, including the division by the kernel area below, so
  // zero and negative values are turned away before any table is built.
  if (common->kernelX() < 1 || common->kernelY() < 1 || common->strideX() < 1 ||
      common->strideY() < 1 || common->dilateX() < 1 || common->dilateY() < 1) {
    UlmoPrint("%s: convolution with a stride, dilation or kernel below 1\n",
              name);
    return nullptr;
  }
  std::vector<float> inQuant, outQuant;
  // Without tensors the lists stay empty, and create falls back to its defaults.
  if (!inputs.empty() && !outputs.empty()) {
    inQuant = TensorUtils::getQuantInfo(inputs[0]);
    outQuant = TensorUtils::getQuantInfo(outputs[0]);
  }
  auto r = ConvInt8Resource::create(backend, conv, inQuant, outQuant, name);
  if (!r)
    return nullptr;
  const int kernel = common->kernelX() * common->kernelY();
  const int oc = r->outputCount;
  // Derived from the weights when there is no input tensor: 1152 codes, 16 outputs and a 3x3
  // kernel give 1152 / 16 / 9 = 8 channels. An input tensor's own channel count takes precedence.
  int ic = depthwise ? oc : r->weightCount / oc / kernel;
  if (!inputs.empty() && !depthwise)
    ic = inputs[0]->length(1);
  // Marks a channel mismatch so that the check below rejects it.
  if (!inputs.empty() && depthwise && inputs[0]->length(1) != oc)
    ic = -1;
  // The weights must be exactly what the shapes read: fewer would be read
  // past their end.
  if (ic < 1 || int64_t{oc} * (depthwise ? 1 : ic) * kernel != r->weightCount) {
    UlmoPrint("%s: %d int8 weights do not fit %d x %d x %d\n", name,
              r->weightCount, oc, depthwise ? 1 : ic, kernel);
    return nullptr;
  }
  *inputChannels = ic;
  return r;
}

// Offers the op to the Winograd implementation first and uses the general one if no units are
// chosen.
class ConvInt8Creator : public CPUBackend::Creator {
 public:
  Execution* onCreate(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs,
                      const Op* op,
                      Backend* backend) const override {
    int ic = 0;
    auto r = resourceFor(inputs, outputs, op, backend, false, &ic);
    if (!r)
      return nullptr;
    const Convolution2D* conv = mainAsConvolution2D(op);
    std::vector<ConvInt8WinogradUnitSpec> plans;
    // This has to come before a CPUConvInt8 is built, as its constructor repacks the weights that
    // are passed here in their plain order.
    if (!inputs.empty() && !outputs.empty() &&
        ConvInt8Winograd::chooseUnits(conv, inputs[0], r->weight.get(),
                                      outputs[0], backend, &plans)) {
      return new CPUConvInt8Winograd(backend, conv, std::move(r), plans, ic);
    }
    return new CPUConvInt8(backend, conv->common(), std::move(r), ic);
  }
};

// The channel count from resourceFor is dropped, because for depthwise it equals the resource's
// output count.
class DepthwiseConvInt8Creator : public CPUBackend::Creator {
 public:
  Execution* onCreate(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs,
                      const Op* op,
                      Backend* backend) const override {
    int ic = 0;
    auto r = resourceFor(inputs, outputs, op, backend, true, &ic);
    if (!r)
      return nullptr;
    return new CPUDepthwiseConvInt8(backend, mainAsConvolution2D(op)->common(),
                                    std::move(r));
  }
};

}  // namespace cpu_conv_int8_detail

bool registerConvInt8() {
  // Static because the backend is given its address, so the creator has to outlive this call.
  static const cci::ConvInt8Creator creator;
  return CPUBackend::addCreator(static_cast<int32_t>(OpType::ConvInt8),
                                &creator);
}

bool registerDepthwiseConvInt8() {
  // Kept static for the same reason as the creator of the general convolution.
  static const cci::DepthwiseConvInt8Creator creator;
  return CPUBackend::addCreator(static_cast<int32_t>(OpType::DepthwiseConvInt8),
                                &creator);
}

}  // namespace Ulmo
