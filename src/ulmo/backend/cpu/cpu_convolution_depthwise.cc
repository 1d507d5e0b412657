/*
 * Runs float depthwise convolutions on the CPU by planes, a plane being four channels of one batch
 * entry, dealt out to threads. Creation chooses between weights that arrive as inputs, constant
 * weights packed once, and a row-transform path for 3x3 kernels with stride and dilation 1. The
 * first two share one kernel runner, which treats border pixels singly and the interior with a
 * line kernel. A resize fixes the geometry, clamp bounds and scratch that execution relies on, so
 * it must succeed before a run. Clones share packed constant weights but hold their own geometry.
 */
#include "ulmo/backend/cpu/cpu_convolution_depthwise.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

#include "platform/parallel_for.h"
#include "ulmo/backend/cpu/compute/depthwise_kernels.h"
#include "ulmo/backend/cpu/cpu_backend.h"
#include "ulmo/core/convolution_common.h"
#include "ulmo/core/model.h"
#include "ulmo/core/ulmo_log.h"

namespace Ulmo {
namespace cpu_convolution_depthwise_detail {

int roundUp4(int v) {
  return (v + 3) / 4 * 4;
}

// ceil(a / b) for b > 0 and any sign of a.
int ceilDiv(int a, int b) {
  // Integer division truncates toward zero, which is already the ceiling for a negative quotient:
  // -5 and 2 give -2. A non-negative a needs b - 1 added first: 5 and 2 give 3.
  return a >= 0 ? (a + b - 1) / b : -((-a) / b);
}

// Null parameters also fail. Dilation is a divisor in ceilDiv, so a zero has to be stopped before
// a plane runs.
bool kernelIsSound(const ConvolutionParams* c) {
  return c && c->kernelX() >= 1 && c->kernelY() >= 1 && c->strideX() >= 1 &&
         c->strideY() >= 1 && c->dilateX() >= 1 && c->dilateY() >= 1;
}

// `count` bias values, zeros where the model gives fewer.
std::vector<float> biasOf(const float* bias, int biasCount, int count) {
  std::vector<float> b(std::max(count, 0), 0.0f);
  if (bias) {
    std::copy(bias, bias + std::clamp(biasCount, 0, count), b.begin());
  }
  return b;
}

}  // namespace cpu_convolution_depthwise_detail

namespace cdd = cpu_convolution_depthwise_detail;

// ---- Kernel execution -------------------------------------------------------

CPUConvolutionDepthwise::KernelExecution::KernelExecution(
    const ConvolutionParams* common,
    Backend* backend)
    : CPUConvolution(common, backend) {
  const CoreFunctionTable* core =
      static_cast<CPUBackend*>(backend)->functions();
  unit_ = core->depthwiseConvUnit;
  line_ = core->depthwiseConvLine;
}

// Replaces the pair taken from the function table. Replacements must produce bare tap sums, since
// runPlane adds the bias and clamps afterwards.
void CPUConvolutionDepthwise::KernelExecution::useKernels(
    CoreFunctionTable::DepthwiseConvUnitFn unit,
    CoreFunctionTable::DepthwiseConvLineFn line) {
  unit_ = unit;
  line_ = line;
}

// Builds the plan in a local and stores it last, so a refused shape leaves the earlier plan_ in
// place.
ErrorCode CPUConvolutionDepthwise::KernelExecution::onResize(
    const std::vector<Tensor*>& inputs,
    const std::vector<Tensor*>& outputs) {
  if (!cdd::kernelIsSound(common_))
    return InputDataError;
  const Tensor* in = inputs[0];
  const Tensor* out = outputs[0];
  // Planes are read by output channel block: an input with other channels
  // would be read past its end or only in part.
  if (in->dimensions() != 4 || out->dimensions() != 4 ||
      in->length(1) != out->length(1) || in->length(0) != out->length(0)) {
    return InputDataError;
  }
  CPUConvolution::onResize(inputs, outputs);
  Plan p;
  p.srcW = in->length(3);
  p.srcH = in->length(2);
  p.dstW = out->length(3);
  p.dstH = out->length(2);
  p.strideX = common_->strideX();
  p.strideY = common_->strideY();
  p.dilateX = common_->dilateX();
  p.dilateY = common_->dilateY();
  p.kernelX = common_->kernelX();
  p.kernelY = common_->kernelY();
  p.padX = pad_x_;
  p.padY = pad_y_;
  // Window arithmetic runs in 32 bits: refuse reaches beyond half the range.
  const auto fits = [](int64_t out, int64_t stride, int64_t kernel,
                       int64_t dilation, int64_t pad) {
    // Reach of the last window plus the padding, in 64 bits so the products do not wrap. For 224
    // outputs, stride 2, kernel 3, dilation 1 and padding 1 it is 446 + 2 + 1 + 1 = 450.
    return (out - 1) * stride + (kernel - 1) * dilation + 1 +
               (pad < 0 ? -pad : pad) <
           int64_t{INT32_MAX} / 2;
  };
  if (!fits(p.dstW, p.strideX, p.kernelX, p.dilateX, p.padX) ||
      !fits(p.dstH, p.strideY, p.kernelY, p.dilateY, p.padY)) {
    return InputDataError;
  }
  // A column runs as a row, so the long axis goes through the line kernel.
  // Only for one kernel column: the packed taps are then also one row.
  if (p.srcW == 1 && p.dstW == 1 && p.dstH > 1 && p.kernelX == 1) {
    // With one pixel per row, a column lies in memory exactly like a row, so swapping the axes
    // moves no data. The old x stride and dilation can be dropped because one output column and
    // one tap column never step by them.
    p.exchanged = true;
    p.dstW = p.dstH;
    p.srcW = p.srcH;
    p.strideX = p.strideY;
    p.dilateX = p.dilateY;
    p.kernelX = p.kernelY;
    std::swap(p.padX, p.padY);
    p.dstH = p.srcH = p.strideY = p.dilateY = p.kernelY = 1;
  }
  // left and top are the first positions whose window starts inside the input; right and bottom
  // end the range whose last tap is still inside. With 8 pixels in and out, kernel 3, stride 1 and
  // padding 1, left is 1 and right is 7, so x = 1..6 is interior.
  while (p.left < p.dstW && p.left * p.strideX - p.padX < 0)
    ++p.left;
  while (p.top < p.dstH && p.top * p.strideY - p.padY < 0)
    ++p.top;
  p.right = p.dstW;
  // Stopping at left keeps right >= left when no window fits, which the border loops in runPlane
  // need to cover each column once.
  while (p.right > p.left &&
         (p.right - 1) * p.strideX - p.padX + (p.kernelX - 1) * p.dilateX >=
             p.srcW) {
    --p.right;
  }
  p.bottom = p.dstH;
  while (p.bottom > p.top &&
         (p.bottom - 1) * p.strideY - p.padY + (p.kernelY - 1) * p.dilateY >=
             p.srcH) {
    --p.bottom;
  }
  p.batch = in->length(0);
  // Six channels and batch 2 make 2 blocks * 2 = 4 planes. Threads are capped at this count, so an
  // empty batch gives 0 for both, which onExecute catches.
  p.total = cdd::roundUp4(out->length(1)) / 4 * p.batch;
  p.threads =
      std::min(std::max(1, static_cast<CPUBackend*>(backend())->threadNumber()),
               p.total);
  plan_ = p;
  post_ = clampParameters(common_);
  return Success;
}

// Sums taps for the whole plane, borders through unit_ and interior through line_, then adds the
// bias and clamps in place. It changes no member and writes just its own plane of dst, so threads
// can run it side by side.
void CPUConvolutionDepthwise::KernelExecution::runPlane(int plane,
                                                        const float* src,
                                                        const float* weights,
                                                        const float* bias,
                                                        float* dst) const {
  const Plan& p = plan_;
  const int64_t dstRow = int64_t{p.dstW} * 4, srcRow = int64_t{p.srcW} * 4;
  const int64_t dstPlane = dstRow * p.dstH, srcPlane = srcRow * p.srcH;
  // Planes are ordered by channel block, then batch entry, and the entries of a block share its
  // weights and bias. With batch 2, planes 2 and 3 both use block 1.
  const int block = plane / p.batch;
  float* d = dst + plane * dstPlane;
  const float* s = src + plane * srcPlane;
  const float* w = weights + int64_t{block} * p.kernelX * p.kernelY * 4;
  const float* b = bias + block * 4;
  const size_t dxStep = size_t(p.dilateX) * 4, dyStep = p.dilateY * srcRow;
  auto pixel = [&](int x, int y) {
    const int sy = y * p.strideY - p.padY, sx = x * p.strideX - p.padX;
    // Keeps the tap rows that land inside the input. With sy = -3, dilation 2 and 3 kernel rows,
    // fy0 is ceil(3 / 2) = 2, which reads input row 1.
    const int fy0 = std::max(0, cdd::ceilDiv(-sy, p.dilateY));
    const int fy1 = std::min(p.kernelY, cdd::ceilDiv(p.srcH - sy, p.dilateY));
    const int fx0 = std::max(0, cdd::ceilDiv(-sx, p.dilateX));
    const int fx1 = std::min(p.kernelX, cdd::ceilDiv(p.srcW - sx, p.dilateX));
    float* o = d + y * dstRow + 4 * x;
    if (fy1 <= fy0 || fx1 <= fx0) {
      // No tap inside the input: an empty sum.
      unit_(o, s, w, 0, 0, p.kernelX * 4, dxStep, dyStep);
      return;
    }
    // Source and weights both advance to the first kept tap. The weight row step stays the full
    // kernel width because the packed taps themselves are not cut.
    unit_(o,
          s + int64_t{sy + fy0 * p.dilateY} * srcRow +
              int64_t{sx + fx0 * p.dilateX} * 4,
          w + (fy0 * p.kernelX + fx0) * 4, fx1 - fx0, fy1 - fy0, p.kernelX * 4,
          dxStep, dyStep);
  };
  // The top and bottom bands take full rows and the side loops just the rows between, so no pixel
  // is written twice or left out.
  for (int y = 0; y < p.top; ++y) {
    for (int x = 0; x < p.dstW; ++x)
      pixel(x, y);
  }
  for (int y = p.bottom; y < p.dstH; ++y) {
    for (int x = 0; x < p.dstW; ++x)
      pixel(x, y);
  }
  for (int y = p.top; y < p.bottom; ++y) {
    for (int x = 0; x < p.left; ++x)
      pixel(x, y);
    for (int x = p.right; x < p.dstW; ++x)
      pixel(x, y);
  }
  if (p.right > p.left && p.bottom > p.top) {
    // The line kernel is given no clipped tap ranges, so each window in this rectangle must lie
    // wholly inside the input.
    line_(d + p.top * dstRow + 4 * p.left,
          s + int64_t{p.top * p.strideY - p.padY} * srcRow +
              int64_t{p.left * p.strideX - p.padX} * 4,
          w, p.right - p.left, size_t(p.strideX) * 4, p.kernelX, p.kernelY,
          dxStep, dyStep, p.bottom - p.top, srcRow * p.strideY, dstRow);
  }
  const CoreFunctionTable* core =
      static_cast<CPUBackend*>(backend())->functions();
  core->addBiasAndClamp(d, d, b, size_t(p.dstW) * p.dstH, 0, 0, 1,
                        post_.data());
}

ErrorCode CPUConvolutionDepthwise::KernelExecution::onExecute(
    const std::vector<Tensor*>& inputs,
    const std::vector<Tensor*>& outputs) {
  const float* src = inputs[0]->host<float>();
  const float* weights = inputs[1]->host<float>();
  const float* bias = inputs[2]->host<float>();
  float* dst = outputs[0]->host<float>();
  const int threads = plan_.threads, total = plan_.total;
  // Leaving here on an empty batch avoids a parallel loop of zero threads and the division by the
  // batch in runPlane.
  if (total == 0 || plan_.dstW == 0 || plan_.dstH == 0)
    return Success;
  // Thread t takes planes t, t + threads and so on: with 3 threads and 7 planes, thread 0 runs 0,
  // 3 and 6.
  platform::ParallelFor(threads, [&](size_t t) {
    for (int p = static_cast<int>(t); p < total; p += threads)
      runPlane(p, src, weights, bias, dst);
  });
  return Success;
}

// ---- Weights from the op ----------------------------------------------------

CPUConvolutionDepthwise::ConstWeightExecution::ConstWeightExecution(
    const ConvolutionParams* common,
    Backend* backend,
    const float* weights,
    const float* bias,
    int biasCount,
    int channels)
    : Execution(backend),
      weights_(std::make_shared<PackedWeights>(backend)),
      common_(common),
      kernel_(std::make_unique<KernelExecution>(common, backend)),
      channels_(channels) {
  auto* cpu = static_cast<CPUBackend*>(backend);
  const CoreFunctionTable* core = cpu->functions();
  const int area = common->kernelX() * common->kernelY();
  weights_->weight.reset(
      Tensor::create({area * core->bytes * cdd::roundUp4(channels)}, kUInt8));
  if (!cpu->onAcquireBuffer(weights_->weight.get(), Static)) {
    UlmoPrint("Error for alloc memory for CPUConvolutionDepthwise\n");
    // The shared resource returns its buffers when it is destroyed, so a tensor that never got one
    // is dropped first. valid_ records the failure.
    weights_->weight.reset();
    valid_ = false;
    return;
  }
  const std::vector<float> b = cdd::biasOf(bias, biasCount, channels);
  if (!CPUConvolution::createBiasTensor(weights_.get(), b.data(), channels)) {
    valid_ = false;
    return;
  }
  const int32_t offsets[2] = {area, area};
  // Interleaves the channels so that each tap holds its values for four channels side by side, the
  // order runPlane indexes by block. A 3x3 kernel over 6 channels fills 9 * 8 = 72 values.
  core->packC4(weights_->weight->host<float>(), weights, area, channels,
               offsets);
}

CPUConvolutionDepthwise::ConstWeightExecution::ConstWeightExecution(
    std::shared_ptr<PackedWeights> weights,
    const ConvolutionParams* common,
    int channels,
    Backend* backend)
    : Execution(backend),
      weights_(std::move(weights)),
      common_(common),
      kernel_(std::make_unique<KernelExecution>(common, backend)),
      channels_(channels) {}

ErrorCode CPUConvolutionDepthwise::ConstWeightExecution::onResize(
    const std::vector<Tensor*>& inputs,
    const std::vector<Tensor*>& outputs) {
  // The packed weights hold channels_ channels.
  if (inputs[0]->dimensions() != 4 || inputs[0]->length(1) != channels_)
    return InputDataError;
  // Weights and bias stay the same between runs, so onExecute replaces just the first entry. The
  // list must therefore be filled here before a run.
  inputs_ = {inputs[0], weights_->weight.get(), weights_->bias.get()};
  return kernel_->onResize(inputs_, outputs);
}

ErrorCode CPUConvolutionDepthwise::ConstWeightExecution::onExecute(
    const std::vector<Tensor*>& inputs,
    const std::vector<Tensor*>& outputs) {
  inputs_[0] = inputs[0];
  return kernel_->onExecute(inputs_, outputs);
}

bool CPUConvolutionDepthwise::ConstWeightExecution::onClone(Backend* backend,
                                                            const Op* op,
                                                            Execution** dst) {
  // A null dst just asks whether cloning works. The clone shares the packed weights, but its own
  // kernel runner lets it take another shape.
  if (!dst)
    return true;
  *dst = new ConstWeightExecution(weights_, common_, channels_, backend);
  return true;
}

// ---- Weights from inputs ----------------------------------------------------

CPUConvolutionDepthwise::InputWeightExecution::InputWeightExecution(
    const ConvolutionParams* common,
    Backend* backend)
    : KernelExecution(common, backend) {}

CPUConvolutionDepthwise::InputWeightExecution::~InputWeightExecution() =
    default;

ErrorCode CPUConvolutionDepthwise::InputWeightExecution::onResize(
    const std::vector<Tensor*>& inputs,
    const std::vector<Tensor*>& outputs) {
  if (!cdd::kernelIsSound(common_))
    return InputDataError;
  auto* cpu = static_cast<CPUBackend*>(backend());
  const int bytes = cpu->functions()->bytes;
  const int c = inputs[0]->length(1);
  const int blocks = cdd::roundUp4(c) / 4;
  const int ky = common_->kernelY(), kx = common_->kernelX();
  // Fewer weights than the channels' taps would be read past their end.
  if (inputs.size() < 2 ||
      int64_t{inputs[1]->elementSize()} < int64_t{c} * ky * kx) {
    return InputDataError;
  }
  weight_.reset(Tensor::create({blocks, ky, kx, 4 * bytes}, kUInt8));
  bias_.reset(Tensor::create({4 * bytes * blocks}, kUInt8));
  if (!cpu->onAcquireBuffer(weight_.get(), Dynamic))
    return OutOfMemory;
  if (!cpu->onAcquireBuffer(bias_.get(), Dynamic)) {
    // The first buffer must go back when the second cannot be had.
    cpu->onReleaseBuffer(weight_.get(), Dynamic);
    return OutOfMemory;
  }
  // Both buffers are held across the inner resize and returned whether it succeeds or not. The
  // values arrive at run time, so packing is left to onExecute.
  const ErrorCode code = KernelExecution::onResize(
      {inputs[0], weight_.get(), bias_.get()}, outputs);
  cpu->onReleaseBuffer(weight_.get(), Dynamic);
  cpu->onReleaseBuffer(bias_.get(), Dynamic);
  return code;
}

ErrorCode CPUConvolutionDepthwise::InputWeightExecution::onExecute(
    const std::vector<Tensor*>& inputs,
    const std::vector<Tensor*>& outputs) {
  const CoreFunctionTable* core =
      static_cast<CPUBackend*>(backend())->functions();
  const int c = inputs[0]->length(1);
  const int area = weight_->length(1) * weight_->length(2);
  const int32_t offsets[2] = {area, area};
  // Packed at each run because the weight input may hold new values.
  core->packC4(weight_->host<float>(), inputs[1]->host<float>(), area, c,
               offsets);
  float* b = bias_->host<float>();
  // Clearing the whole buffer also zeroes the spare lanes of the last block and covers a missing
  // bias input: with 6 channels, lanes 6 and 7 stay zero.
  std::memset(b, 0, bias_->size());
  if (inputs.size() >= 3) {
    // A shorter bias leaves the remaining channels at zero.
    const int n = std::clamp(inputs[2]->elementSize(), 0, c);
    std::memcpy(b, inputs[2]->host<float>(), sizeof(float) * n);
  }
  return KernelExecution::onExecute({inputs[0], weight_.get(), bias_.get()},
                                    outputs);
}

// ---- Row transforms (3x3) ---------------------------------------------------

CPUConvolutionDepthwise3x3::CPUConvolutionDepthwise3x3(
    const ConvolutionParams* common,
    Backend* backend,
    const float* weights,
    const float* bias,
    int biasCount,
    int channels)
    : CPUConvolution(common, backend),
      weights_(
          std::make_shared<CPUConvolutionDepthwise::PackedWeights>(backend)),
      channels_(channels) {
  auto* cpu = static_cast<CPUBackend*>(backend);
  const std::vector<float> b = cdd::biasOf(bias, biasCount, channels);
  if (!CPUConvolution::createBiasTensor(weights_.get(), b.data(), channels)) {
    valid_ = false;
    return;
  }
  const int bytes = cpu->functions()->bytes;
  // Each row of 3 taps is stored as 4 transformed values, so a channel takes 3 * 4 = 12 and a
  // block 48, the step runPlane uses. Six channels round up to 8 and take 96 values.
  weights_->weight.reset(
      Tensor::create({cdd::roundUp4(channels) * 12 * bytes}, kUInt8));
  if (!cpu->onAcquireBuffer(weights_->weight.get(), Static)) {
    weights_->weight.reset();
    valid_ = false;
    return;
  }
  depthwiseWinogradWeightTransform(weights_->weight->host<float>(), weights,
                                   channels);
}

CPUConvolutionDepthwise3x3::CPUConvolutionDepthwise3x3(
    std::shared_ptr<CPUConvolutionDepthwise::PackedWeights> weights,
    const ConvolutionParams* common,
    int channels,
    Backend* backend)
    : CPUConvolution(common, backend),
      weights_(std::move(weights)),
      channels_(channels) {}

CPUConvolutionDepthwise3x3::~CPUConvolutionDepthwise3x3() = default;

ErrorCode CPUConvolutionDepthwise3x3::onResize(
    const std::vector<Tensor*>& inputs,
    const std::vector<Tensor*>& outputs) {
  const Tensor* in = inputs[0];
  const Tensor* out = outputs[0];
  if (in->dimensions() != 4 || out->dimensions() != 4 ||
      in->length(1) != channels_ || out->length(1) != channels_ ||
      in->length(0) != out->length(0)) {
    return InputDataError;
  }
  CPUConvolution::onResize(inputs, outputs);
  // Negative padding (only a malformed padding list gives it) would start
  // the rows outside the input.
  if (pad_x_ < 0 || pad_y_ < 0 || pad_x_ > INT32_MAX / 4 ||
      pad_y_ > INT32_MAX / 4) {
    return InputDataError;
  }
  auto* cpu = static_cast<CPUBackend*>(backend());
  src_w_ = in->length(3);
  src_h_ = in->length(2);
  dst_w_ = out->length(3);
  dst_h_ = out->length(2);
  batch_ = in->length(0);
  // A unit yields two neighbouring output pixels, so 7 pixels need 4 units, the last one half
  // used.
  units_ = (dst_w_ + 1) / 2;
  threads_ = std::max(1, cpu->threadNumber());
  planes_ = cdd::roundUp4(channels_) / 4 * batch_;
  const int bytes = cpu->functions()->bytes;
  // Each thread gets three transformed rows of units_ * 4 points * 4 lanes. Counting at least one
  // unit keeps the buffer from being empty at zero output width.
  cache_.reset(Tensor::create(
      {threads_, std::max(units_, 1) * 4 * bytes * 4 * 3}, kUInt8));
  if (!cpu->onAcquireBuffer(cache_.get(), Dynamic))
    return OutOfMemory;
  cpu->onReleaseBuffer(cache_.get(), Dynamic);
  // Unit u covers the four source pixels from 2u - pad_x_, so units before first_unit_ reach left
  // of the input. With 8 pixels in and out and padding 1 there are 4 units, first is 1 and last is
  // (8 + 1 - 4) / 2 = 2. The clamps keep 0 <= first <= last <= units_, also for inputs narrower
  // than four pixels.
  first_unit_ = std::min((pad_x_ + 1) / 2, units_);
  last_unit_ =
      std::min(std::max((src_w_ + pad_x_ - 4) / 2, first_unit_), units_);
  post_ = clampParameters(common_);
  return Success;
}

// Slides a window of three transformed rows down the plane, so an input row is transformed once
// although up to three output rows use it. Bias and clamp bounds go straight to the multiply
// kernels.
void CPUConvolutionDepthwise3x3::runPlane(int p,
                                          float* cache,
                                          const float* src,
                                          float* dst) const {
  const CoreFunctionTable* core =
      static_cast<CPUBackend*>(backend())->functions();
  const int64_t rowFloats = int64_t{units_} * 16;
  float* rows[3] = {cache, cache + rowFloats, cache + 2 * rowFloats};
  const int z = p / batch_;
  const float* s = src + int64_t{p} * 4 * src_w_ * src_h_;
  float* d = dst + int64_t{p} * 4 * dst_w_ * dst_h_;
  const float* w = weights_->weight->host<float>() + z * 48;
  const float* b = weights_->bias->host<float>() + z * 4;
  const int padY = pad_y_;
  auto transform = [&](int inputRow, float* row) {
    core->depthwiseWinogradSourceTransform(s + int64_t{inputRow} * 4 * src_w_,
                                           row, units_, src_w_, pad_x_,
                                           first_unit_, last_unit_);
  };
  auto outRow = [&](int j) { return d + int64_t{j} * 4 * dst_w_; };
  // Two rows are enough for the top part, since a window that starts above the input holds at most
  // two input rows.
  for (int i = 0; i < std::min(src_h_, 2); ++i)
    transform(i, rows[i]);
  int j = 0;
  // Top rows: the window starts above the input; kernel rows from padY - j.
  for (; j < padY && j < dst_h_; ++j) {
    // Input rows inside the window. With padY = 1 and j = 0 it is 2, and the kernel starts at row
    // 1. With padY = 3 and j = 0 it is 0, and the cap of 2 below keeps the weight pointer within
    // the three kernel rows.
    const int valid = std::max(0, std::min(src_h_, j + 3 - padY));
    // No row at all still gives the bias, as a window wholly in the
    // padding does on the general path.
    core->depthwiseWinogradMultiplyTransform(
        rows, w + 16 * std::min(padY - j, 2), outRow(j), valid, dst_w_, b,
        post_.data());
  }
  for (; j <= padY + src_h_ - 3 && j < dst_h_; ++j) {
    // Just the lowest row of the window is new. With src_h_ = 5 and padY = 1, j runs from 1 to 3
    // and brings in input rows 2, 3 and 4.
    transform(j - padY + 2, rows[2]);
    core->depthwiseWinogradMultiplyTransform3(rows, w, outRow(j), dst_w_, b,
                                              post_.data());
    // Rotates pointers instead of copying: the oldest buffer is overwritten next, while rows[0]
    // and rows[1] hold the latest two input rows, which the bottom part counts on.
    float* first = rows[0];
    rows[0] = rows[1];
    rows[1] = rows[2];
    rows[2] = first;
  }
  // Bottom rows: the window ends below the input; kernel rows from 0.
  for (j = std::max(j, padY); j < dst_h_; ++j) {
    // With src_h_ = 5 and padY = 1, j = 4 leaves 2 rows (input rows 3 and 4) and j = 5 leaves 1.
    const int valid = std::clamp(src_h_ + padY - j, 0, 3);
    core->depthwiseWinogradMultiplyTransform(rows, w, outRow(j), valid, dst_w_,
                                             b, post_.data());
    if (valid > 0) {
      // The oldest pointer can be dropped here because no row is transformed after this point.
      rows[0] = rows[1];
      rows[1] = rows[2];
    }
  }
}

ErrorCode CPUConvolutionDepthwise3x3::onExecute(
    const std::vector<Tensor*>& inputs,
    const std::vector<Tensor*>& outputs) {
  const float* src = inputs[0]->host<float>();
  float* dst = outputs[0]->host<float>();
  float* caches = cache_->host<float>();
  const int threads = threads_, planes = planes_;
  // Must equal the per-thread size reserved in onResize, or threads would write into each other's
  // rows.
  const int64_t cacheFloats = int64_t{std::max(units_, 1)} * 16 * 3;
  if (dst_w_ == 0 || dst_h_ == 0)
    return Success;
  platform::ParallelFor(threads, [&](size_t t) {
    for (int p = static_cast<int>(t); p < planes; p += threads)
      runPlane(p, caches + t * cacheFloats, src, dst);
  });
  return Success;
}

bool CPUConvolutionDepthwise3x3::onClone(Backend* backend,
                                         const Op* op,
                                         Execution** dst) {
  if (!dst)
    return true;
  // Takes the op's parameters when it holds a convolution, else this object's; the packed weights
  // are shared either way.
  const Convolution2D* conv = mainAsConvolution2D(op);
  const ConvolutionParams* common = conv ? conv->common() : common_;
  *dst = new CPUConvolutionDepthwise3x3(weights_, common, channels_, backend);
  return true;
}

// ---- Creation
// -----------------------------------------------------------------

bool CPUConvolutionDepthwise::usesRowTransforms(const ConvolutionParams* common,
                                                const Tensor* input,
                                                const CoreFunctionTable* core) {
  // Decided once, from the input size at creation; a later resize does not repeat the test. A
  // function table without the multiply kernel leads to the general path.
  return common->dilateX() == 1 && common->dilateY() == 1 &&
         common->strideX() == 1 && common->strideY() == 1 &&
         common->kernelX() == 3 && common->kernelY() == 3 &&
         input->length(3) > 1 && input->length(2) > 1 &&
         core->depthwiseWinogradMultiplyTransform != nullptr;
}

// Returns a new execution that the caller owns, or null when the op has no convolution parameters,
// the kernel is refused or the weights are too few. Weights given as inputs win over those in the
// op.
Execution* CPUConvolutionDepthwise::create(const std::vector<Tensor*>& inputs,
                                           const std::vector<Tensor*>& outputs,
                                           const Op* op,
                                           Backend* backend) {
  const Convolution2D* conv = mainAsConvolution2D(op);
  const ConvolutionParams* common = conv ? conv->common() : nullptr;
  const char* name = op && op->name() ? op->name()->c_str() : "";
  if (!common)
    return nullptr;
  if (!cdd::kernelIsSound(common)) {
    UlmoPrint(
        "%s: depthwise convolution with a stride, dilation or kernel below "
        "1\n",
        name);
    return nullptr;
  }
  if (inputs.size() >= 2)
    return new InputWeightExecution(common, backend);
  // Keeps the decoded weights alive until a constructor below has packed its own copy.
  std::shared_ptr<QuantizedWeights> holder;
  const float* weights = nullptr;
  int weightCount = 0;
  if (conv->quantBlock()) {
    holder = ConvolutionCommon::loadQuantizedWeights(conv->quantBlock(), true,
                                                     false);
    // A block that yields no float weights leaves field 1 in force.
    if (holder && holder->weightFloat.get()) {
      weights = holder->weightFloat.get();
      weightCount = holder->weightFloat.size();
    }
  }
  if (!weights && conv->weight()) {
    weights = conv->weight()->data();
    weightCount = static_cast<int>(conv->weight()->size());
  }
  const int channels = common->outputCount();
  // Held in 64 bits so that channels * taps does not wrap before the comparison. A 3x3 kernel over
  // 32 channels needs 288 weights.
  const int64_t taps = int64_t{common->kernelX()} * common->kernelY();
  // Fewer weights than channels x taps would be read past their end.
  if (!weights || channels < 1 || weightCount < channels * taps) {
    UlmoPrint("%s: %d depthwise weights for %d channels of %lld taps\n", name,
              weightCount, channels, static_cast<long long>(taps));
    return nullptr;
  }
  const float* bias = conv->bias() ? conv->bias()->data() : nullptr;
  const int biasCount =
      conv->bias() ? static_cast<int>(conv->bias()->size()) : 0;
  const CoreFunctionTable* core =
      static_cast<CPUBackend*>(backend)->functions();
  // Without an input tensor the size test cannot be made, so the general path is taken.
  if (!inputs.empty() && usesRowTransforms(common, inputs[0], core)) {
    return new CPUConvolutionDepthwise3x3(common, backend, weights, bias,
                                          biasCount, channels);
  }
  return new ConstWeightExecution(common, backend, weights, bias, biasCount,
                                  channels);
}

namespace cpu_convolution_depthwise_detail {

class DepthwiseCreator : public CPUBackend::Creator {
 public:
  Execution* onCreate(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs,
                      const Op* op,
                      Backend* backend) const override {
    return CPUConvolutionDepthwise::create(inputs, outputs, op, backend);
  }
};

}  // namespace cpu_convolution_depthwise_detail

bool registerConvolutionDepthwise() {
  // The registry is handed a pointer, so the creator is static to outlive this call.
  static const cdd::DepthwiseCreator creator;
  return CPUBackend::addCreator(
      static_cast<int32_t>(OpType::ConvolutionDepthwise), &creator);
}

}  // namespace Ulmo
