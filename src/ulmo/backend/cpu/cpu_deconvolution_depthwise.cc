/*
 * Computes a depthwise transposed convolution on tensors packed four channels to a block,
 * scattering the weighted kernel of every source pixel into the output plane of the same channel
 * block. The resize step finds the rectangle of source pixels whose whole window lands inside the
 * output and stores a closure over that geometry; execution then runs the closure once per task.
 * Two wrappers supply packed weights and bias: one packs the op's weights at construction, the
 * other repacks its input tensors on every run. The creator chooses by input count and refuses
 * unusable kernels or short weights. A successful resize must come before execution, because the
 * borders, plane count and closure are set there.
 */
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "platform/parallel_for.h"
#include "ulmo/backend/cpu/cpu_backend.h"
#include "ulmo/backend/cpu/cpu_deconvolution.h"
#include "ulmo/core/convolution_common.h"
#include "ulmo/core/model.h"
#include "ulmo/core/ulmo_log.h"

namespace Ulmo {
namespace cpu_deconvolution_depthwise_detail {

// Rounds up for a >= 0 and b > 0: 5 channels in blocks of 4 give (5 + 3) / 4 = 2 blocks.
int divUp(int a, int b) {
  return (a + b - 1) / b;
}

// ceil(a / b) for b > 0 and any sign of a.
int ceilDiv(int64_t a, int64_t b) {
  // Integer division drops the fraction toward zero, which for a negative quotient is already the
  // ceiling: -3 / 2 gives -(3 / 2) = -1, while 3 / 2 needs the added b - 1 to reach 2.
  return static_cast<int>(a >= 0 ? (a + b - 1) / b : -((-a) / b));
}

const CoreFunctionTable* coreOf(Backend* backend) {
  return static_cast<CPUBackend*>(backend)->functions();
}

// Accepts null and answers false. Strides and dilations of at least 1 keep the clipping divisions
// defined, and the 4096 limit holds kernelX * kernelY to 2^24, so the area fits an int.
bool kernelIsSound(const ConvolutionParams* c) {
  return c && c->kernelX() >= 1 && c->kernelY() >= 1 && c->strideX() >= 1 &&
         c->strideY() >= 1 && c->dilateX() >= 1 && c->dilateY() >= 1 &&
         c->kernelX() <= 4096 && c->kernelY() <= 4096;
}

}  // namespace cpu_deconvolution_depthwise_detail

namespace cddw = cpu_deconvolution_depthwise_detail;

// ---- Basic ------------------------------------------------------------------

CPUDeconvolutionDepthwiseBasic::CPUDeconvolutionDepthwiseBasic(
    const Tensor* input,
    const Op* op,
    Backend* backend)
    : CPUDeconvolutionBase(input, op, backend) {}

ErrorCode CPUDeconvolutionDepthwiseBasic::onResize(
    const std::vector<Tensor*>& inputs,
    const std::vector<Tensor*>& outputs) {
  CPUDeconvolutionBase::onResize(inputs, outputs);
  // Cleared before the checks, so a resize that returns an error leaves no closure for the old
  // shapes behind; onExecute then returns without touching the output.
  run_ = nullptr;
  const Tensor* in = inputs[0];
  const Tensor* out = outputs[0];
  // Planes are read by output channel block: other input channels would be
  // read past their end or only in part.
  if (in->dimensions() != 4 || out->dimensions() != 4 ||
      in->length(1) != out->length(1) || in->length(0) != out->length(0)) {
    return InputDataError;
  }
  const int kw = common_->kernelX(), kh = common_->kernelY();
  const int sx = common_->strideX(), sy = common_->strideY();
  const int dx = common_->dilateX(), dy = common_->dilateY();
  const int padX = pad_x_, padY = pad_y_;
  const int iw = in->length(3), ih = in->length(2);
  const int ow = out->length(3), oh = out->length(2);
  const int batch = out->length(0);
  const int ocC4 = cddw::divUp(out->length(1), 4);
  // Window arithmetic runs in 32 bits.
  if (int64_t{iw} * sx + int64_t{kw} * dx + std::abs(int64_t{padX}) >
          INT32_MAX / 8 ||
      int64_t{ih} * sy + int64_t{kh} * dy + std::abs(int64_t{padY}) >
          INT32_MAX / 8) {
    return InputDataError;
  }
  // First source column whose window starts at or after output column 0. With stride 2 and pad 1,
  // column 0 starts at -1 and column 1 at 1, so left_ becomes 1.
  left_ = 0;
  while (left_ < iw && left_ * sx < padX)
    ++left_;
  top_ = 0;
  while (top_ < ih && top_ * sy < padY)
    ++top_;
  // One past the last column whose final tap still lands inside the output. For 4 columns, kernel
  // 3, stride 2, pad 1 and output width 7, column 3 ends at 6 + 2 - 1 = 7 and is dropped, column 2
  // ends at 5 and stays, so right_ is 3. Stopping at left_ keeps the left and right border ranges
  // from overlapping.
  right_ = iw;
  while (right_ > left_ && sx * (right_ - 1) + (kw - 1) * dx - padX >= ow)
    --right_;
  // Same rule for rows. As bottom_ does not fall below top_, the three row loops in the closure
  // visit each source row exactly once.
  bottom_ = ih;
  while (bottom_ > top_ && sy * (bottom_ - 1) + (kh - 1) * dy - padY >= oh)
    --bottom_;
  // A plane is one channel block of one batch entry, the unit of work shared out among the tasks.
  // There are no more tasks than planes, but at least one even when there are no planes.
  planes_ = ocC4 * batch;
  threads_ =
      std::min(std::max(1, static_cast<CPUBackend*>(backend())->threadNumber()),
               std::max(planes_, 1));
  const CoreFunctionTable* core = cddw::coreOf(backend());
  const int left = left_, right = right_, top = top_, bottom = bottom_;
  const int threads = threads_, planes = planes_;
  // The closure keeps this raw pointer, so post_ must not reallocate between this resize and the
  // runs that follow it.
  const float* post = post_.data();
  // Geometry is captured by value, while the data pointers arrive as arguments, so tensors may sit
  // at other addresses from one run to the next.
  run_ = [=](const float* src, const float* weights, const float* bias,
             float* dst, int t) {
    const int64_t srcRow = int64_t{iw} * 4, dstRow = int64_t{ow} * 4;
    // Distances in floats between neighbouring taps in the output: dilation columns of 4 lanes,
    // and dilation whole output rows.
    const size_t dxStep = size_t(dx) * 4, dyStep = size_t(dstRow) * dy;
    // Task t takes planes t, t + threads and so on: with 3 tasks and 8 planes, task 0 handles 0, 3
    // and 6. Each output plane belongs to one task, so no lock is needed.
    for (int z = t; z < planes; z += threads) {
      // Planes are [block][batch]: the block is the plane over the batch.
      const int block = z / batch;
      // Weights and bias depend on the channel block alone, so all batch entries of a block share
      // them. With batch 2, plane 5 is block 2, batch entry 1.
      const float* w = weights + int64_t{block} * kh * kw * 4;
      const float* b = bias + block * 4;
      const float* s = src + z * srcRow * ih;
      float* d = dst + z * dstRow * oh;
      // Windows of neighbouring pixels overlap and are summed into the output, so the plane has to
      // start at zero.
      std::memset(d, 0, sizeof(float) * dstRow * oh);
      // Scatters one border pixel, with its window cut to the taps that land inside the output.
      auto pixel = [&](int x, int y) {
        const int oy = y * sy - padY, ox = x * sx - padX;
        // First tap row at or below output row 0: for oy = -3 and dy = 2 it is ceil(3 / 2) = 2,
        // which lands on row 1.
        const int fy0 = std::max(0, cddw::ceilDiv(-int64_t{oy}, dy));
        // One past the last tap row inside: for oh = 7, oy = 5 and dy = 2 it is ceil(2 / 2) = 1,
        // so tap 0 on row 5 stays and tap 1 on row 7 is cut.
        const int fy1 = std::min(kh, cddw::ceilDiv(int64_t{oh} - oy, dy));
        const int fx0 = std::max(0, cddw::ceilDiv(-int64_t{ox}, dx));
        const int fx1 = std::min(kw, cddw::ceilDiv(int64_t{ow} - ox, dx));
        // A window wholly outside the output adds nothing.
        if (fy1 <= fy0 || fx1 <= fx0)
          return;
        // Source, output and weights all start at the first kept tap. The weight row step remains
        // the full kw * 4 floats however narrow the cut window is, since the kernel itself is not
        // repacked.
        core->depthwiseDeconvUnit(
            s + y * srcRow + 4 * x,
            d + int64_t{oy + fy0 * dy} * dstRow + int64_t{ox + fx0 * dx} * 4,
            w + (fy0 * kw + fx0) * 4, fx1 - fx0, fy1 - fy0, size_t(kw) * 4,
            dxStep, dyStep);
      };
      // Rows above top and from bottom on may cross the output's upper or lower edge at any
      // column, so all their pixels take the clipped path.
      for (int y = 0; y < top; ++y) {
        for (int x = 0; x < iw; ++x)
          pixel(x, y);
      }
      for (int y = bottom; y < ih; ++y) {
        for (int x = 0; x < iw; ++x)
          pixel(x, y);
      }
      for (int y = top; y < bottom; ++y) {
        for (int x = 0; x < left; ++x)
          pixel(x, y);
        for (int x = right; x < iw; ++x)
          pixel(x, y);
        if (right > left) {
          // Between left and right the whole window is inside, so one call handles the run without
          // clipping. The output start cannot be negative here, as y * sy >= padY and left * sx >=
          // padX.
          core->depthwiseDeconvLine(s + y * srcRow + 4 * left,
                                    d + int64_t{y * sy - padY} * dstRow +
                                        int64_t{left * sx - padX} * 4,
                                    w, right - left, size_t(sx) * 4, kw, kh,
                                    dxStep, dyStep);
        }
      }
      // Comes after all windows of the plane are summed: clamping a partial sum would change the
      // result wherever later taps still add to it.
      core->addBiasAndClamp(d, d, b, size_t(ow) * oh, 0, 0, 1, post);
    }
  };
  return Success;
}

// Expects source, packed weights and packed bias in that order, which is how both wrappers build
// the list.
ErrorCode CPUDeconvolutionDepthwiseBasic::onExecute(
    const std::vector<Tensor*>& inputs,
    const std::vector<Tensor*>& outputs) {
  if (!run_ || planes_ == 0)
    return Success;
  const float* src = inputs[0]->host<float>();
  const float* weights = inputs[1]->host<float>();
  const float* bias = inputs[2]->host<float>();
  float* dst = outputs[0]->host<float>();
  platform::ParallelFor(threads_, [&](size_t t) {
    run_(src, weights, bias, dst, static_cast<int>(t));
  });
  return Success;
}

// ---- Weights from the op ----------------------------------------------------

CPUDeconvolutionDepthwise::CPUDeconvolutionDepthwise(const Tensor* input,
                                                     const Op* op,
                                                     Backend* backend)
    : CPUDeconvolutionCommon(input, op, backend) {
  if (!valid_)
    return;
  std::shared_ptr<QuantizedWeights> holder;
  const float* w = nullptr;
  int count = 0;
  ConvolutionCommon::getWeights(mainAsConvolution2D(op), &holder, &w, &count);
  const int oc = common_->outputCount();
  const int area = common_->kernelX() * common_->kernelY();
  // Room for whole blocks: 5 channels with a 3x3 kernel take 2 * 9 * 4 = 72 floats, although the
  // op holds 45.
  weight_.reset(Tensor::create({cddw::divUp(oc, 4) * area * 4}, kFloat32));
  if (!w || !backend->onAcquireBuffer(weight_.get(), Static)) {
    // Dropping the tensor keeps the destructor from releasing a buffer that was not acquired.
    weight_.reset();
    valid_ = false;
    return;
  }
  const int32_t offsets[2] = {area, area};
  // Reorders one plane of taps per channel into [block][tap][4 lanes], the order in which the
  // closure steps through the weights.
  cddw::coreOf(backend)->packC4(weight_->host<float>(), w, area, oc, offsets);
  inner_ = std::make_unique<CPUDeconvolutionDepthwiseBasic>(input, op, backend);
}

CPUDeconvolutionDepthwise::~CPUDeconvolutionDepthwise() {
  if (weight_)
    backend()->onReleaseBuffer(weight_.get(), Static);
}

ErrorCode CPUDeconvolutionDepthwise::onResize(
    const std::vector<Tensor*>& inputs,
    const std::vector<Tensor*>& outputs) {
  // The packed weights and bias hold outputCount channels.
  if (cddw::divUp(outputs[0]->length(1), 4) * 4 != bias_->length(0))
    return InputDataError;
  // The list holds raw pointers; this object stays the owner of the weights and bias. Slots 1 and
  // 2 are kept for the later runs.
  inner_inputs_ = {inputs[0], weight_.get(), bias_.get()};
  return inner_->onResize(inner_inputs_, outputs);
}

ErrorCode CPUDeconvolutionDepthwise::onExecute(
    const std::vector<Tensor*>& inputs,
    const std::vector<Tensor*>& outputs) {
  // Just the source slot is renewed per run. The list is empty until a resize has filled it, so
  // indexing it depends on that call.
  inner_inputs_[0] = inputs[0];
  return inner_->onExecute(inner_inputs_, outputs);
}

// ---- Weights from inputs ----------------------------------------------------

CPUDeconvolutionDepthwiseMultiInput::CPUDeconvolutionDepthwiseMultiInput(
    const Tensor* input,
    const Op* op,
    Backend* backend)
    : CPUDeconvolutionDepthwiseBasic(input, op, backend) {}

CPUDeconvolutionDepthwiseMultiInput::~CPUDeconvolutionDepthwiseMultiInput() =
    default;

// Takes buffers for the packed weights and bias, then lets the base class plan with them in the
// slots it expects. The caller's tensors are merely measured here; their values are read in
// onExecute.
ErrorCode CPUDeconvolutionDepthwiseMultiInput::onResize(
    const std::vector<Tensor*>& inputs,
    const std::vector<Tensor*>& outputs) {
  auto* cpu = static_cast<CPUBackend*>(backend());
  const int c = inputs[0]->length(1);
  const int blocks = cddw::divUp(c, 4);
  const int ky = common_->kernelY(), kx = common_->kernelX();
  // Shorter weights or bias would be read past their end.
  if (int64_t{inputs[1]->elementSize()} < int64_t{c} * ky * kx ||
      (inputs.size() >= 3 && inputs[2]->elementSize() < c)) {
    return Unsupported;
  }
  weight_.reset(Tensor::create({blocks, ky, kx, 4}, kFloat32));
  bias_.reset(Tensor::create({blocks, 4}, kFloat32));
  if (!cpu->onAcquireBuffer(weight_.get(), Dynamic))
    return OutOfMemory;
  if (!cpu->onAcquireBuffer(bias_.get(), Dynamic)) {
    // The weights were already acquired, so they are handed back before leaving.
    cpu->onReleaseBuffer(weight_.get(), Dynamic);
    return OutOfMemory;
  }
  const ErrorCode code = CPUDeconvolutionDepthwiseBasic::onResize(
      {inputs[0], weight_.get(), bias_.get()}, outputs);
  // Runs whatever code the base returned, so both acquisitions are matched by a release on the
  // error path too.
  cpu->onReleaseBuffer(weight_.get(), Dynamic);
  cpu->onReleaseBuffer(bias_.get(), Dynamic);
  return code;
}

// Packs weights and bias again on every run, since they are ordinary inputs whose values may
// change without a new resize.
ErrorCode CPUDeconvolutionDepthwiseMultiInput::onExecute(
    const std::vector<Tensor*>& inputs,
    const std::vector<Tensor*>& outputs) {
  const CoreFunctionTable* core = cddw::coreOf(backend());
  const int c = inputs[0]->length(1);
  const int area = common_->kernelX() * common_->kernelY();
  float* b = bias_->host<float>();
  // Serves two cases: with no third input the whole bias stays zero, and otherwise the lanes past
  // the last channel do, such as lanes 5 to 7 for 5 channels.
  std::memset(b, 0, bias_->size());
  if (inputs.size() >= 3)
    std::memcpy(b, inputs[2]->host<float>(), sizeof(float) * c);
  std::memset(weight_->host<float>(), 0, weight_->size());
  const int32_t offsets[2] = {area, area};
  core->packC4(weight_->host<float>(), inputs[1]->host<float>(), area, c,
               offsets);
  return CPUDeconvolutionDepthwiseBasic::onExecute(
      {inputs[0], weight_.get(), bias_.get()}, outputs);
}

// ---- Creator ----------------------------------------------------------------

namespace cpu_deconvolution_depthwise_detail {

class DeconvolutionDepthwiseCreator : public CPUBackend::Creator {
 public:
  Execution* onCreate(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs,
                      const Op* op,
                      Backend* backend) const override {
    const Convolution2D* conv = mainAsConvolution2D(op);
    const ConvolutionParams* c = conv ? conv->common() : nullptr;
    const char* name = op && op->name() ? op->name()->c_str() : "";
    if (inputs.empty() || !kernelIsSound(c)) {
      UlmoPrint(
          "%s: depthwise deconvolution with a stride, dilation or kernel "
          "below 1\n",
          name);
      return nullptr;
    }
    // With a second input the weights come from a tensor, so the model's own weights are not
    // examined; the tensor sizes are checked at resize instead.
    if (inputs.size() >= 2)
      return new CPUDeconvolutionDepthwiseMultiInput(inputs[0], op, backend);
    std::shared_ptr<QuantizedWeights> holder;
    const float* w = nullptr;
    int count = 0;
    ConvolutionCommon::getWeights(conv, &holder, &w, &count);
    // Multiplied in 64 bits so the product cannot wrap. The limit below also keeps the
    // constructor's int size, rounded up to whole blocks, in range.
    const int64_t want =
        int64_t{c->outputCount()} * c->kernelX() * c->kernelY();
    // Fewer weights than the channels' taps would be read past their end.
    if (!w || c->outputCount() < 1 || want > INT32_MAX / 8 || count < want) {
      UlmoPrint("%s: %d depthwise deconvolution weights for %lld taps\n", name,
                count, static_cast<long long>(want));
      return nullptr;
    }
    return new CPUDeconvolutionDepthwise(inputs[0], op, backend);
  }
};

}  // namespace cpu_deconvolution_depthwise_detail

bool registerDeconvolutionDepthwise() {
  // Static because its address is handed to the registration and has to stay valid after this
  // function returns.
  static const cddw::DeconvolutionDepthwiseCreator creator;
  return CPUBackend::addCreator(
      static_cast<int32_t>(OpType::DeconvolutionDepthwise), &creator);
}

}  // namespace Ulmo
