// The float convolution over 8-bit model weights (ConvolutionInt8Execution)
// and the creator's route to it.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/parallel_for.h"
#include "ulmo/backend/cpu/core_functions.h"
#include "ulmo/backend/cpu/cpu_backend.h"
#include "ulmo/backend/cpu/cpu_conv_int8.h"
#include "ulmo/core/model.h"
#include "ulmo/core/tensor_utils.h"
#include "ulmo/core/ulmo_log.h"

namespace Ulmo {

// Prepares what does not depend on the input size: weights rearranged for the int8 kernel, a zero
// integer bias, the output scales and half of the float bias. Weights and bias are copied, so the
// caller may free them afterwards. A failed allocation sets valid_ to false, which
// createInt8WeightConvolution checks.
ConvolutionInt8Execution::ConvolutionInt8Execution(
    Backend* backend,
    const ConvolutionParams* common,
    const QuantizedWeights* weights,
    const float* bias,
    int count)
    : CPUConvolution(common, backend), count_(count) {
  const int kernel = common->kernelX() * common->kernelY();
  const int weightCount = weights->weight.size();
  src_count_ = weightCount / kernel / count;
  const int outputQuads = (count + 3) / 4;
  const int inputQuads = (src_count_ + 3) / 4;
  // Each depth block holds four input quads, 16 values, counted across all kernel positions. With
  // 5 inputs and a 3x3 kernel there are 2 quads per position, 18 in all, hence (18 + 3) / 4 = 5
  // blocks.
  const int depthBlockCount = (kernel * inputQuads + 3) / 4;
  config_.inputQuads = inputQuads;
  config_.depthBlockCount = depthBlockCount;

  weight_.reset(Tensor::create({outputQuads, depthBlockCount, 4, 16}, kInt8));
  zero_bias_.reset(Tensor::create({outputQuads * 4}, kInt32));
  if (!backend->onAcquireBuffer(weight_.get(), Static)) {
    weight_.reset();
  }
  if (weight_ && !backend->onAcquireBuffer(zero_bias_.get(), Static))
    zero_bias_.reset();
  const int scaleCount = weights->alpha.size();
  // Scales and biases are rounded up to whole quads because the last pass of onExecute walks them
  // four at a time: 6 outputs take 8 entries.
  if (!weight_ || !zero_bias_ ||
      !weight_scales_.reset((std::max(scaleCount, count) + 3) / 4 * 4) ||
      !half_bias_.reset(outputQuads * 4)) {
    UlmoPrint("Memory not enough\n");
    valid_ = false;
    return;
  }
  // The loop below does not write the padding lanes, so they must be zero here or they could add
  // to the sums when a channel count is not a multiple of 4.
  std::memset(weight_->buffer(), 0, static_cast<size_t>(weight_->size()));
  std::memset(zero_bias_->buffer(), 0, static_cast<size_t>(zero_bias_->size()));
  int8_t* packed = weight_->host<int8_t>();
  const int8_t* src = weights->weight.get();
  for (int k = 0; k < kernel; ++k) {
    for (int c = 0; c < src_count_; ++c) {
      // Input channel c at kernel position k belongs to quad s, and four quads fill one 16-byte
      // row. With 8 inputs and a 3x3 kernel (depthBlockCount 5), k = 1 and c = 5 give s = 3, j =
      // 0, r = 3 and byte 13 of the row. For output 6 the value lands at ((1 * 5 + 0) * 4 + 2) *
      // 16 + 13 = 365.
      const int s = c / 4 + inputQuads * k;
      const int j = s / 4, r = s % 4;
      for (int o = 0; o < count; ++o) {
        packed[((int64_t{o / 4} * depthBlockCount + j) * 4 + o % 4) * 16 +
               r * 4 + c % 4] = src[(int64_t{o} * src_count_ + c) * kernel + k];
      }
    }
  }
  std::memset(weight_scales_.get(), 0,
              sizeof(float) * static_cast<size_t>(weight_scales_.size()));
  std::memcpy(weight_scales_.get(), weights->alpha.get(),
              sizeof(float) * static_cast<size_t>(scaleCount));
  std::memset(half_bias_.get(), 0,
              sizeof(float) * static_cast<size_t>(half_bias_.size()));
  for (int i = 0; bias && i < count; ++i)
    half_bias_.get()[i] = bias[i] * 0.5f;
  const WeightQuantBlock* block = weights->quan;
  input_multiplier_ = block ? block->weightMultiplier() : 0.0f;
  // Bounds beyond int8 would wrap when stored.
  input_max_ =
      static_cast<float>(std::clamp(block ? block->param3() : 0, -128, 127));
  input_min_ = static_cast<float>(
      std::clamp(block ? block->zeroOffset() : 0, -128, 127));
}

ConvolutionInt8Execution::~ConvolutionInt8Execution() {
  for (auto* t : {weight_.get(), zero_bias_.get()}) {
    if (t && t->buffer())
      backend()->onReleaseBuffer(t, Static);
  }
}

// Sets up everything that follows the tensor shapes and has to succeed before onExecute, which
// relies on tiles_, tasks_ and config_. Channel counts other than the built ones are refused
// first, since the packed weights fit only those.
ErrorCode ConvolutionInt8Execution::onResize(
    const std::vector<Tensor*>& inputs,
    const std::vector<Tensor*>& outputs) {
  const Tensor* in = inputs[0];
  const Tensor* out = outputs[0];
  if (in->length(1) != src_count_ || out->length(1) != count_) {
    UlmoPrint("%d input and %d output channels, %d and %d built\n",
              in->length(1), out->length(1), src_count_, count_);
    return InputDataError;
  }
  CPUConvolution::onResize(inputs, outputs);
  const int64_t plane = int64_t{out->length(2)} * out->length(3);
  // The output pixels of one image are cut into tiles of kInt8DstXUnit, the last possibly shorter.
  // An empty output gives 0 tiles and so 0 tasks, which is why the function returns before sizing
  // a buffer by tasks_.
  tiles_ = static_cast<int>((plane + kInt8DstXUnit - 1) / kInt8DstXUnit);
  auto* cpu = static_cast<CPUBackend*>(backend());
  tasks_ = std::min(std::max(1, cpu->threadNumber()), tiles_);
  config_.padX = pad_x_;
  config_.padY = pad_y_;
  config_.dilateX = common_->dilateX();
  config_.dilateY = common_->dilateY();
  config_.strideX = common_->strideX();
  config_.strideY = common_->strideY();
  config_.kernelX = common_->kernelX();
  config_.kernelY = common_->kernelY();
  config_.iw = in->length(3);
  config_.ih = in->length(2);
  config_.ow = out->length(3);
  config_.oh = out->length(2);
  // Steps in bytes through the int8 image, which stores four channels per pixel: an input 6 wide
  // and 5 high has rows of 24 bytes and planes of 120.
  config_.rowStep = 4 * config_.iw;
  config_.planeStep = config_.rowStep * config_.ih;
  clamp_values_ = clampParameters(common_);
  if (tiles_ == 0 || in->length(0) == 0)
    return Success;
  input_int8_.reset(Tensor::create({1, in->length(1), config_.ih, config_.iw},
                                   kInt8, Tensor::CAFFE_C4));
  TensorUtils::describe(input_int8_.get())->layout = DataFormat::NC4HW4;
  col_buffer_.reset(Tensor::create(
      {tasks_, kInt8DstXUnit, kInt8SrcUnit * config_.depthBlockCount}, kInt8));
  if (!cpu->onAcquireBuffer(input_int8_.get(), Dynamic))
    return OutOfMemory;
  if (!cpu->onAcquireBuffer(col_buffer_.get(), Dynamic)) {
    cpu->onReleaseBuffer(input_int8_.get(), Dynamic);
    return OutOfMemory;
  }
  // Releasing only once both are held keeps the two from being given the same memory; onExecute
  // goes on using them after this release.
  cpu->onReleaseBuffer(input_int8_.get(), Dynamic);
  cpu->onReleaseBuffer(col_buffer_.get(), Dynamic);
  return Success;
}

// Each image goes through three dependent steps: quantize into input_int8_, multiply tile by tile
// into the output, then scale, add the bias and clamp in place. input_int8_ holds one image and is
// overwritten by the next, so the batch loop cannot run in parallel as it stands.
ErrorCode ConvolutionInt8Execution::onExecute(
    const std::vector<Tensor*>& inputs,
    const std::vector<Tensor*>& outputs) {
  const Tensor* in = inputs[0];
  Tensor* out = outputs[0];
  const int batch = in->length(0);
  if (tiles_ == 0 || batch == 0)
    return Success;
  auto* cpu = static_cast<CPUBackend*>(backend());
  const CoreInt8FunctionTable* int8 = cpu->int8Functions();
  const CoreFunctionTable* core = cpu->functions();
  const int64_t inArea = int64_t{config_.iw} * config_.ih;
  const int64_t outArea = int64_t{config_.ow} * config_.oh;
  const int inBlocks = (src_count_ + 3) / 4;
  const int outBlocks = (count_ + 3) / 4;
  const Int8Im2ColFn im2col = int8->chooseInt8Im2Col(&config_, src_count_);
  const float multiplier[4] = {input_multiplier_, input_multiplier_,
                               input_multiplier_, input_multiplier_};
  Int8PostParameters post;
  post.scale = nullptr;
  post.bias = zero_bias_->host<int32_t>();
  // Output channel blocks are batch * area pixels apart (block outer).
  const size_t dstStep = static_cast<size_t>(outArea * batch * 4 * 4);
  const int64_t rowBytes =
      int64_t{kInt8DstXUnit} * kInt8SrcUnit * config_.depthBlockCount;
  const int blockTasks = std::min(std::max(1, cpu->threadNumber()), outBlocks);
  for (int b = 0; b < batch; ++b) {
    for (int cb = 0; cb < inBlocks; ++cb) {
      int8->floatToInt8(
          in->host<float>() + nc4hw4PlaneOffset(cb, b, batch, inArea),
          input_int8_->host<int8_t>() + cb * inArea * 4,
          static_cast<size_t>(inArea), multiplier,
          static_cast<ptrdiff_t>(input_min_),
          static_cast<ptrdiff_t>(input_max_), 0);
    }
    float* dstImage =
        out->host<float>() + nc4hw4PlaneOffset(0, b, batch, outArea);
    platform::ParallelFor(tasks_, [&](size_t t) {
      int8_t* col = col_buffer_->host<int8_t>() + t * rowBytes;
      // Tiles are dealt out in turn: with 3 tasks, task 1 takes tiles 1, 4, 7 and so on, using its
      // own part of col_buffer_. n falls below kInt8DstXUnit just for the last tile of an uneven
      // area.
      for (int i = static_cast<int>(t); i < tiles_; i += tasks_) {
        const int64_t xStart = int64_t{i} * kInt8DstXUnit;
        const size_t n = static_cast<size_t>(
            std::min<int64_t>(kInt8DstXUnit, outArea - xStart));
        im2col(col, input_int8_->host<int8_t>(), 0, &config_,
               static_cast<size_t>(xStart), n);
        // Despite the cast, the pass below reads these results as floats. dstStep is in bytes and
        // leads from one output quad to the next (area 9 and batch 2 give 288), so one call covers
        // all output channels of the tile.
        int8->int8GemmUnit(reinterpret_cast<int8_t*>(dstImage + xStart * 4),
                           col, weight_->host<int8_t>(),
                           static_cast<size_t>(config_.depthBlockCount),
                           dstStep, static_cast<size_t>(outBlocks), &post, n);
      }
    });
    platform::ParallelFor(blockTasks, [&](size_t t) {
      for (int z = static_cast<int>(t); z < outBlocks; z += blockTasks) {
        float* plane =
            out->host<float>() + nc4hw4PlaneOffset(z, b, batch, outArea);
        // Half the bias with the scale, half with the clamp: once in all.
        core->scaleAndBiasC4(plane, plane, half_bias_.get() + z * 4,
                             weight_scales_.get() + z * 4,
                             static_cast<size_t>(outArea), 1);
        core->addBiasAndClamp(plane, plane, half_bias_.get() + z * 4,
                              static_cast<size_t>(outArea), 0, 0, 1,
                              clamp_values_.data());
      }
    });
  }
  return Success;
}

// Returns one execution, or one per group wrapped in a CPUGroupedExecution; the caller owns the
// result, and null means that an allocation failed. A positive inputCount that differs from the
// tensor's channels sets the group count: 6 channels with inputCount 3 make 2 groups.
Execution* createInt8WeightConvolution(const Tensor* input,
                                       const Tensor* output,
                                       const Op* op,
                                       Backend* backend,
                                       const QuantizedWeights* weights) {
  const Convolution2D* conv = mainAsConvolution2D(op);
  const ConvolutionParams* common = conv->common();
  const int channels = input->length(1);
  int g = common->group();
  if (common->inputCount() > 0 && common->inputCount() != channels)
    g = channels / common->inputCount();
  const int oc = common->outputCount();
  const int t = oc / g;
  const int w = weights->weight.size() / g;
  const float* bias = conv->bias() ? conv->bias()->data() : nullptr;
  const int biasCount =
      conv->bias() ? static_cast<int>(conv->bias()->size()) : 0;
  // first is the group's first output channel. With t = 4, first = 4 and 6 bias values, the group
  // gets values 4 and 5 and then two zeros.
  auto make = [&](const QuantizedWeights* q, int first) -> Execution* {
    // A group without its bias values runs with zeros there.
    std::vector<float> groupBias(static_cast<size_t>(t), 0.0f);
    for (int i = 0; i < t && first + i < biasCount; ++i)
      groupBias[i] = bias[first + i];
    auto* e =
        new ConvolutionInt8Execution(backend, common, q, groupBias.data(), t);
    if (!e->valid()) {
      delete e;
      return nullptr;
    }
    return e;
  };
  if (g == 1)
    return make(weights, 0);
  std::vector<std::shared_ptr<Execution>> groups;
  // Weights and scales are ordered by output channel first, so each group is one contiguous slice.
  // part dies at the end of each turn, which works because the constructor copies from it. On
  // failure the shared pointers free the groups built so far.
  for (int i = 0; i < g; ++i) {
    QuantizedWeights part;
    if (!part.alpha.reset(t) || !part.weight.reset(w))
      return nullptr;
    std::memcpy(part.alpha.get(), weights->alpha.get() + int64_t{i} * t,
                sizeof(float) * t);
    std::memcpy(part.weight.get(), weights->weight.get() + int64_t{i} * w,
                static_cast<size_t>(w));
    part.quan = weights->quan;
    std::shared_ptr<Execution> e(make(&part, i * t));
    if (!e)
      return nullptr;
    groups.push_back(std::move(e));
  }
  (void)output;
  return new CPUGroupedExecution(backend, std::move(groups));
}

}  // namespace Ulmo
