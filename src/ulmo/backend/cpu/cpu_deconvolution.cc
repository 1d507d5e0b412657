/*
 * Runs a dense float transposed convolution as a matrix product whose columns are then scattered
 * into the output. The creator checks the op and its weight count, then picks the strided variant
 * or CPUDeconvolution. The latter packs weights and bias into static memory once, and passes them
 * with each image to an inner CPUDeconvolutionByMatMul. There onResize plans the product into a
 * column buffer and records a scatter closure for those shapes, and onExecute binds the current
 * buffers and runs the closure in parallel. onResize must therefore succeed before onExecute, and
 * again whenever shapes or the bias buffer change.
 */
#include "ulmo/backend/cpu/cpu_deconvolution.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include "platform/parallel_for.h"
#include "ulmo/backend/cpu/compute/matrix_multiply_planner.h"
#include "ulmo/backend/cpu/cpu_backend.h"
#include "ulmo/core/buffer_allocator.h"
#include "ulmo/core/convolution_common.h"
#include "ulmo/core/model.h"
#include "ulmo/core/ulmo_log.h"

namespace Ulmo {
namespace cpu_deconvolution_detail {

int divUp(int a, int b) {
  return (a + b - 1) / b;
}

// ceil(a / b) for b > 0 and any sign of a.
int ceilDiv(int64_t a, int64_t b) {
  // Integer division truncates toward zero, which already is the ceiling for a negative quotient:
  // -3 / 2 gives -1. Only non-negative values need the b - 1 added first, as in 3 / 2 giving 2.
  return static_cast<int>(a >= 0 ? (a + b - 1) / b : -((-a) / b));
}

const ConvolutionParams* commonOf(const Op* op) {
  const Convolution2D* conv = mainAsConvolution2D(op);
  return conv ? conv->common() : nullptr;
}

CPUBackend* cpuOf(Backend* backend) {
  return static_cast<CPUBackend*>(backend);
}

}  // namespace cpu_deconvolution_detail

namespace cdc = cpu_deconvolution_detail;

// ---- Bases ------------------------------------------------------------------

CPUDeconvolutionBase::CPUDeconvolutionBase(const Tensor* input,
                                           const Op* op,
                                           Backend* backend)
    : CPUConvolution(cdc::commonOf(op), backend),
      src_count_(input ? input->length(1) : 0),
      post_(clampParameters(cdc::commonOf(op))) {}

ErrorCode CPUDeconvolutionBase::onResize(const std::vector<Tensor*>& inputs,
                                         const std::vector<Tensor*>& outputs) {
  // The pair holds x first, then y. Derived classes call this before they read pad_x_ and pad_y_.
  const auto pad =
      ConvolutionCommon::computePadFromShapes(inputs[0], outputs[0], common_);
  pad_x_ = pad.first;
  pad_y_ = pad.second;
  return Success;
}

CPUDeconvolutionCommon::CPUDeconvolutionCommon(const Tensor* input,
                                               const Op* op,
                                               Backend* backend)
    : CPUDeconvolutionBase(input, op, backend) {
  // common_ is dereferenced unchecked, so the op must carry convolution parameters;
  // DeconvolutionCreator refuses an op without them before constructing anything.
  const int oc = common_->outputCount();
  // Rounded up to whole blocks of 4: 6 output channels get 8 floats, the last two zero.
  const int count = cdc::divUp(oc, 4) * 4;
  bias_.reset(Tensor::create({count}, kFloat32));
  if (!backend->onAcquireBuffer(bias_.get(), Static)) {
    // Dropping the tensor keeps the destructor from releasing a buffer that was not acquired;
    // valid_ tells derived constructors to stop.
    bias_.reset();
    valid_ = false;
    return;
  }
  float* b = bias_->host<float>();
  std::memset(b, 0, sizeof(float) * count);
  const Convolution2D* conv = mainAsConvolution2D(op);
  if (conv && conv->bias()) {
    // A shorter bias leaves the remaining channels at zero; a longer one is
    // cut to the channels.
    const int n = std::min(static_cast<int>(conv->bias()->size()), oc);
    std::memcpy(b, conv->bias()->data(), sizeof(float) * n);
  }
}

CPUDeconvolutionCommon::~CPUDeconvolutionCommon() {
  if (bias_)
    backend()->onReleaseBuffer(bias_.get(), Static);
}

// ---- Matrix product and col2im ----------------------------------------------

CPUDeconvolutionByMatMul::CPUDeconvolutionByMatMul(const Tensor* input,
                                                   const Op* op,
                                                   Backend* backend)
    : CPUDeconvolutionBase(input, op, backend) {}

// Defined here because the header only forward-declares MatrixMultiplyPlanner, and destroying the
// unique_ptr needs the complete type.
CPUDeconvolutionByMatMul::~CPUDeconvolutionByMatMul() = default;

ErrorCode CPUDeconvolutionByMatMul::onResize(
    const std::vector<Tensor*>& inputs,
    const std::vector<Tensor*>& outputs) {
  CPUDeconvolutionBase::onResize(inputs, outputs);
  // The old plan goes first. Any early return below then leaves planner_ null, which turns
  // onExecute into a no-op instead of scattering with stale shapes.
  post_functions_.clear();
  planner_.reset();
  auto* cpu = cdc::cpuOf(backend());
  const CoreFunctionTable* core = cpu->functions();
  const int pack = core->pack;
  const Tensor* input = inputs[0];
  const Tensor* weight = inputs[1];
  const Tensor* bias = inputs[2];
  const Tensor* output = outputs[0];
  if (input->dimensions() != 4 || output->dimensions() != 4)
    return InputDataError;
  const int oc = output->length(1);
  const int ocC4 = cdc::divUp(oc, pack);
  // The scatter reads whole bias blocks, so the bias must already be padded: 6 channels with a
  // pack of 4 need 8 values.
  if (ocC4 * pack != bias->length(0))
    return InputDataError;
  // The weights were packed for src_count_ input channels.
  if (input->length(1) != src_count_)
    return InputDataError;
  const int kx = common_->kernelX(), ky = common_->kernelY();
  const int sx = common_->strideX(), sy = common_->strideY();
  const int dx = common_->dilateX(), dy = common_->dilateY();
  const int iw = input->length(3), ih = input->length(2);
  const int ow = output->length(3), oh = output->length(2);
  const int batch = output->length(0);
  if (input->length(0) != batch)
    return InputDataError;
  const int64_t plane64 = int64_t{ih} * iw * batch;
  const int64_t rows64 = int64_t{ky} * kx * ocC4;
  // Checked in 64 bits before narrowing. The limit keeps the column buffer's element count, and
  // its size in bytes at 4 per float, within int.
  if (plane64 * rows64 * pack > INT32_MAX / 4)
    return InputDataError;
  const int plane = static_cast<int>(plane64);
  if (plane == 0 || int64_t{ow} * oh == 0)
    return Success;
  column_.reset(
      Tensor::create({static_cast<int>(rows64), plane, pack}, kFloat32));
  if (!cpu->onAcquireBuffer(column_.get(), Dynamic)) {
    column_.reset();
    return OutOfMemory;
  }
  // The NC4HW4 input read as the product's packed A without a copy.
  std::unique_ptr<Tensor> view(
      Tensor::create({cdc::divUp(src_count_, pack), plane, pack}, kFloat32));
  // The view borrows the input's memory and lives only for this call; onExecute binds the real
  // pointers for each run.
  view->setBuffer(input->buffer());
  planner_ = std::make_unique<MatrixMultiplyPlanner>(cpu, true, 5);
  cpu->dynamicAllocator()->openFreeListGroup();
  const ErrorCode code = planner_->encode(
      {view.get(), const_cast<Tensor*>(weight)}, {column_.get()}, {},
      src_count_, static_cast<int>(rows64) * pack);
  cpu->dynamicAllocator()->closeFreeListGroup();
  // Released only after encode, so the product's scratch cannot be planned on top of the columns.
  // The tensor object stays, since the closure and onExecute still use its address.
  cpu->onReleaseBuffer(column_.get(), Dynamic);
  if (code != Success) {
    planner_.reset();
    return code;
  }

  const int threads = std::max(1, cpu->threadNumber());
  const int padX = pad_x_, padY = pad_y_;
  // The closure captures these raw pointers by value. The bias is thus fixed at resize time, and a
  // different bias tensor passed to onExecute has no effect.
  const float* col = column_->host<float>();
  const float* biasData = bias->host<float>();
  const float* post = post_.data();
  auto col2im = [=](float* out, int t) {
    const int64_t outPlane = int64_t{ow} * oh * batch * pack;
    const int64_t colRow = int64_t{plane} * pack;
    // Tasks take every threads-th channel block: with 5 blocks and 2 threads, task 0 gets 0, 2, 4
    // and task 1 gets 1, 3. No block is shared, so overlapping sums need no lock.
    for (int a = t; a < ocC4; a += threads) {
      float* block = out + a * outPlane;
      // Neighbouring input pixels add into the same output pixels, so each block has to start from
      // zero.
      std::memset(block, 0, sizeof(float) * outPlane);
      for (int n = 0; n < batch; ++n) {
        float* image = block + int64_t{n} * ow * oh * pack;
        for (int y = 0; y < ih; ++y) {
          const int oy0 = y * sy - padY;
          // First kernel row that lands inside the output. With oy0 = -3 and dy = 2, rows 0 and 1
          // would fall on -3 and -1, so ceil(3 / 2) = 2 starts at output row 1.
          const int ky0 = std::max(0, cdc::ceilDiv(-int64_t{oy0}, dy));
          // One past the last kernel row inside the output. With oh = 5, oy0 = 2 and dy = 2 this
          // is 2: output rows 2 and 4 are kept and 6 is cut.
          const int ky1 =
              std::min(ky, cdc::ceilDiv(int64_t{oh} - oy0, int64_t{dy}));
          for (int x = 0; x < iw; ++x) {
            const int ox0 = x * sx - padX;
            const int kx0 = std::max(0, cdc::ceilDiv(-int64_t{ox0}, dx));
            const int kx1 =
                std::min(kx, cdc::ceilDiv(int64_t{ow} - ox0, int64_t{dx}));
            // Padding can push a pixel's whole footprint outside the output; an empty or negative
            // count must not reach the add below.
            if (kx1 <= kx0)
              continue;
            // Column of this pixel in the product, in the batch, row, x order of the input's own
            // layout.
            const int64_t position = (int64_t{n} * ih + y) * iw + x;
            for (int k = ky0; k < ky1; ++k) {
              const float* src = col +
                                 ((int64_t{a} * ky + k) * kx + kx0) * colRow +
                                 position * pack;
              float* dst =
                  image + (int64_t{oy0 + k * dy} * ow + ox0 + kx0 * dx) * pack;
              // The next tap in x lies a whole column row further in the source, but only dx
              // pixels further in the output.
              core->addC4WithStride(src, dst, colRow, size_t(dx) * pack,
                                    kx1 - kx0);
            }
          }
        }
      }
      // Bias and clamp wait until the block's sums are complete; clamping partial sums would
      // change the result.
      core->addBiasAndClamp(block, block, biasData + a * pack,
                            size_t(ow) * oh * batch, 0, 0, 1, post);
    }
  };
  // No more tasks than channel blocks, so none starts without work.
  post_functions_.push_back({col2im, std::min(threads, ocC4)});
  return Success;
}

ErrorCode CPUDeconvolutionByMatMul::onExecute(
    const std::vector<Tensor*>& inputs,
    const std::vector<Tensor*>& outputs) {
  // There is no planner after a resize with an empty input or output plane, and then nothing needs
  // writing.
  if (!planner_)
    return Success;
  planner_->bindPointers(inputs[0]->buffer(), inputs[1]->buffer(), nullptr,
                         column_->buffer());
  float* out = outputs[0]->host<float>();
  for (const auto& post : post_functions_) {
    const auto& fn = post.first;
    platform::ParallelFor(post.second,
                          [&](size_t t) { fn(out, static_cast<int>(t)); });
  }
  return Success;
}

// ---- Weights from the op ----------------------------------------------------

CPUDeconvolution::CPUDeconvolution(const Tensor* input,
                                   const Op* op,
                                   Backend* backend)
    : CPUDeconvolutionCommon(input, op, backend) {
  if (!valid_)
    return;
  const Convolution2D* conv = mainAsConvolution2D(op);
  std::shared_ptr<QuantizedWeights> holder;
  const float* w = nullptr;
  int count = 0;
  ConvolutionCommon::getWeights(conv, &holder, &w, &count);
  const CoreFunctionTable* core = cdc::cpuOf(backend)->functions();
  const int pack = core->pack;
  const int oc = common_->outputCount();
  const int area = common_->kernelX() * common_->kernelY();
  // Output values per input pixel, with channels rounded up to whole packs: a 3x3 kernel with 6
  // channels and a pack of 4 gives 9 * 2 * 4 = 72.
  const int K = area * cdc::divUp(oc, pack) * pack;
  weight_.reset(Tensor::create({cdc::divUp(K, 4), src_count_, 4}, kFloat32));
  if (!w || !backend->onAcquireBuffer(weight_.get(), Static)) {
    weight_.reset();
    valid_ = false;
    return;
  }
  std::vector<float> scratch(size_t(K) * src_count_, 0.0f);
  const int32_t offsets[2] = {area, area};
  // Each input channel's oc x area weights become one row of K values ordered by channel block,
  // kernel position and lane. The scatter indexes the product's rows in this same order, so the
  // two must change together.
  for (int i = 0; i < src_count_; ++i) {
    core->packC4(scratch.data() + size_t(i) * K, w + size_t(i) * oc * area,
                 area, oc, offsets);
  }
  core->packMatMulB(weight_->host<float>(), scratch.data(), K, src_count_,
                    false);
  inner_ = std::make_unique<CPUDeconvolutionByMatMul>(input, op, backend);
}

CPUDeconvolution::~CPUDeconvolution() {
  if (weight_)
    backend()->onReleaseBuffer(weight_.get(), Static);
}

ErrorCode CPUDeconvolution::onResize(const std::vector<Tensor*>& inputs,
                                     const std::vector<Tensor*>& outputs) {
  // Weight and bias take slots 1 and 2, where the inner execution expects them. onExecute replaces
  // only slot 0, so it relies on this list being filled.
  inner_inputs_ = {inputs[0], weight_.get(), bias_.get()};
  return inner_->onResize(inner_inputs_, outputs);
}

ErrorCode CPUDeconvolution::onExecute(const std::vector<Tensor*>& inputs,
                                      const std::vector<Tensor*>& outputs) {
  inner_inputs_[0] = inputs[0];
  return inner_->onExecute(inner_inputs_, outputs);
}

// ---- Creator ----------------------------------------------------------------

bool deconvolutionUsesStride(const ConvolutionParams* c) {
  // The ratios are integer divisions: kernel 5 with stride 2 gives 2 and does not qualify, kernel
  // 6 gives 3 and does. One axis is enough. Strides must be at least 1, which kernelIsSound
  // establishes first.
  return (c->strideY() > 1 || c->strideX() > 1) && c->dilateX() == 1 &&
         c->dilateY() == 1 &&
         (c->kernelX() / c->strideX() > 2 || c->kernelY() / c->strideY() > 2);
}

namespace cpu_deconvolution_detail {

bool kernelIsSound(const ConvolutionParams* c) {
  // The upper bounds keep the kernel area at or below 4096 * 4096 = 2^24, so the int products of
  // the two sides cannot overflow.
  return c && c->kernelX() >= 1 && c->kernelY() >= 1 && c->strideX() >= 1 &&
         c->strideY() >= 1 && c->dilateX() >= 1 && c->dilateY() >= 1 &&
         c->outputCount() >= 1 && c->kernelX() <= 4096 &&
         c->kernelY() <= 4096 && c->outputCount() <= (1 << 20);
}

class DeconvolutionCreator : public CPUBackend::Creator {
 public:
  Execution* onCreate(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs,
                      const Op* op,
                      Backend* backend) const override {
    const Convolution2D* conv = mainAsConvolution2D(op);
    const ConvolutionParams* c = conv ? conv->common() : nullptr;
    const char* name = op && op->name() ? op->name()->c_str() : "";
    if (inputs.empty() || !kernelIsSound(c)) {
      UlmoPrint("%s: deconvolution with a stride, dilation or kernel below 1\n",
                name);
      return nullptr;
    }
    const int ic = inputs[0]->length(1);
    // The weights are fetched here only to be counted; CPUDeconvolution fetches them again when it
    // packs. For 3 input channels, 8 outputs and a 3x3 kernel, 216 values are wanted.
    std::shared_ptr<QuantizedWeights> holder;
    const float* w = nullptr;
    int count = 0;
    ConvolutionCommon::getWeights(conv, &holder, &w, &count);
    const int64_t want =
        int64_t{ic} * c->outputCount() * c->kernelX() * c->kernelY();
    // Fewer weights than the taps would be read past their end.
    if (!w || ic < 1 || want > INT32_MAX / 8 || count < want) {
      UlmoPrint("%s: %d deconvolution weights for %lld taps\n", name, count,
                static_cast<long long>(want));
      return nullptr;
    }
    if (backend->type() == 0 && deconvolutionUsesStride(c))
      return new DeconvolutionWithStride(inputs[0], op, backend);
    return new CPUDeconvolution(inputs[0], op, backend);
  }
};

}  // namespace cpu_deconvolution_detail

bool registerDeconvolution() {
  // Static because the registry is handed its address, which has to stay valid after this function
  // returns.
  static const cdc::DeconvolutionCreator creator;
  return CPUBackend::addCreator(static_cast<int32_t>(OpType::Deconvolution),
                                &creator);
}

}  // namespace Ulmo
