/*
 * Runs an 8-bit convolution as a sum of smaller ones. Construction cuts the weights into one
 * execution per plan entry and then drops the uncut tensor. onResize gives each piece a view into
 * the input, the padding left for it and a float output. onExecute runs the pieces one after
 * another, adds their outputs and the bias per channel quad, and requantises the sums in parallel.
 * The view offsets and buffers come from onResize, so it has to succeed before a run, for a clone
 * as well.
 */
#include "ulmo/backend/cpu/cpu_conv_int8_winograd.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/parallel_for.h"
#include "ulmo/backend/cpu/core_functions.h"
#include "ulmo/backend/cpu/cpu_backend.h"
#include "ulmo/core/model.h"
#include "ulmo/core/tensor_utils.h"
#include "ulmo/core/ulmo_log.h"

namespace Ulmo {
namespace cpu_conv_int8_winograd_detail {

// Tells a piece execution its padded parameters and the value positions
// outside the input read.
void configurePiece(Execution* e, const ConvolutionParams* common, int zero) {
  // The unit takes the zero point as the byte it fills outside positions with, the plain
  // convolution as an int. An execution of another type is left as it is.
  if (auto* unit = dynamic_cast<ConvInt8WinogradUnit*>(e)) {
    unit->setCommon(common);
    unit->setFillByte(static_cast<int8_t>(zero));
  } else if (auto* plain = dynamic_cast<CPUConvInt8*>(e)) {
    plain->setCommon(common);
    plain->setInputZeroPoint(zero);
  }
}

}  // namespace cpu_conv_int8_winograd_detail

namespace ccw = cpu_conv_int8_winograd_detail;

CPUConvInt8Winograd::CPUConvInt8Winograd(
    Backend* backend,
    const Convolution2D* conv,
    std::shared_ptr<ConvInt8Resource> resource,
    const std::vector<ConvInt8WinogradUnitSpec>& plans,
    int inputChannels)
    : CPUConvolution(conv->common(), backend),
      conv_(conv),
      resource_(std::move(resource)),
      ic_(inputChannels) {
  const QuantParams* q = conv->int8Params();
  const bool variant = q && q->method() == 1;
  for (const ConvInt8WinogradUnitSpec& plan : plans) {
    WinogradPiece piece;
    piece.plan = plan;
    // No padding yet: it is known only at the resize, which builds piece.padded for the same
    // kernel size.
    piece.common = ConvInt8Winograd::makeUnitParams(
        common_, {plan.rows, plan.columns}, ic_, {});
    std::shared_ptr<Tensor> weights;
    if (ConvInt8Winograd::extractSubKernel(resource_->weight->host<int8_t>(),
                                           &weights, common_, ic_, backend,
                                           plan) != 0) {
      valid_ = false;
      return;
    }
    // A single tap on both axes has no Winograd transform, so a 1x1 remainder, such as the last
    // piece of a 4x4 kernel, goes to the plain convolution.
    if (plan.unitY == 1 && plan.unitX == 1) {
      piece.execution = std::make_shared<CPUConvInt8>(
          backend, piece.common->get(), weights.get(), variant, ic_);
    } else {
      piece.execution = std::make_shared<ConvInt8WinogradUnit>(
          backend, piece.common->get(), weights.get(), plan.unitY, plan.unitX,
          false);
    }
    // Read before the move, which leaves piece.execution null.
    const bool made = piece.execution->valid();
    pieces_.push_back(std::move(piece));
    if (!made) {
      valid_ = false;
      return;
    }
  }
  // Every piece holds its own weights now.
  if (resource_->weight && resource_->weight->buffer())
    backend->onReleaseBuffer(resource_->weight.get(), Static);
  // The resource is shared, so the weights go for every holder; a clone is made from the pieces
  // instead.
  resource_->weight.reset();
}

CPUConvInt8Winograd::CPUConvInt8Winograd(const CPUConvInt8Winograd& other,
                                         Backend* backend)
    : CPUConvolution(other.common_, backend),
      conv_(other.conv_),
      resource_(other.resource_),
      ic_(other.ic_) {
  valid_ = other.valid_;
  for (const WinogradPiece& from : other.pieces_) {
    WinogradPiece piece;
    piece.plan = from.plan;
    piece.common = from.common;
    Execution* raw = nullptr;
    // The view, padding and output are not carried over, so the clone has to be resized before it
    // runs.
    if (!from.execution->onClone(backend, nullptr, &raw) || !raw) {
      valid_ = false;
      return;
    }
    piece.execution.reset(raw);
    pieces_.push_back(std::move(piece));
  }
}

ErrorCode CPUConvInt8Winograd::onResize(const std::vector<Tensor*>& inputs,
                                        const std::vector<Tensor*>& outputs) {
  const Tensor* in = inputs[0];
  const Tensor* out = outputs[0];
  if (in->length(1) != ic_ || out->length(1) != resource_->outputCount) {
    UlmoPrint("ConvInt8: %d input and %d output channels, %d and %d built\n",
              in->length(1), out->length(1), ic_, resource_->outputCount);
    return InputDataError;
  }
  runOncePreparation(resource_.get(), TensorUtils::getQuantInfo(in),
                     TensorUtils::getQuantInfo(out));
  CPUConvolution::onResize(inputs, outputs);
  Backend* b = backend();
  // The outputs are all acquired before the first piece is resized and held until the last one has
  // been, so nothing acquired in those calls can be given the memory of a sum that is still
  // needed.
  for (WinogradPiece& piece : pieces_) {
    piece.output.reset(
        Tensor::create(out->shape(), kFloat32, Tensor::CAFFE_C4));
    if (!piece.output || !b->onAcquireBuffer(piece.output.get(), Dynamic)) {
      valid_ = false;
      return OutOfMemory;
    }
  }
  const int ih = in->length(2), iw = in->length(3);
  for (WinogradPiece& piece : pieces_) {
    const ConvInt8WinogradUnitSpec& p = piece.plan;
    // The piece reads rows y0 - padY + oy ...: a view that starts there
    // (never above the input) and the padding that is left.
    const int dy = std::max(p.y0 - pad_y_, 0);
    const int dx = std::max(p.x0 - pad_x_, 0);
    const int vh = std::max(ih - dy, 0), vw = std::max(iw - dx, 0);
    // No memory of its own (a view made with a null pointer would get
    // some, and free the input's later): it points into input 0, set again
    // at every run.
    piece.view.reset(Tensor::create({in->length(0), in->length(1), vh, vw},
                                    kInt8, Tensor::CAFFE_C4));
    // Rows of a narrower view still lie one input row apart, so it takes the input's strides, not
    // ones derived from its own shape.
    for (int i = 0; i < in->dimensions(); ++i)
      piece.view->setStride(i, in->stride(i));
    // For dx = dy = 1 and a row stride of 8 this is 9 * kInt8Unit bytes. An empty view keeps
    // offset 0, so its pointer stays at the input's start.
    piece.offset = vh > 0 && vw > 0
                       ? int64_t{kInt8Unit} * (dx + int64_t{dy} * in->stride(2))
                       : 0;
    piece.view->setBuffer(in->buffer() ? in->buffer() + piece.offset : nullptr);
    // With padding 2, the piece at y0 = 3 starts at input row 1 with no padding left, while the
    // piece at y0 = 0 starts at row 0 with all 2.
    piece.padded = ConvInt8Winograd::makeUnitParams(
        common_, {p.rows, p.columns}, ic_,
        {std::max(pad_y_ - p.y0, 0), std::max(pad_x_ - p.x0, 0)});
    ccw::configurePiece(piece.execution.get(), piece.padded->get(),
                        resource_->inputZeroPoint);
    const ErrorCode code =
        piece.execution->onResize({piece.view.get()}, {piece.output.get()});
    if (code != Success) {
      valid_ = false;
      return code;
    }
  }
  for (WinogradPiece& piece : pieces_)
    b->onReleaseBuffer(piece.output.get(), Dynamic);
  return Success;
}

ErrorCode CPUConvInt8Winograd::onExecute(const std::vector<Tensor*>& inputs,
                                         const std::vector<Tensor*>& outputs) {
  const Tensor* in = inputs[0];
  Tensor* out = outputs[0];
  if (pieces_.empty())
    return Success;
  for (WinogradPiece& piece : pieces_) {
    // The input's memory may have moved since the resize.
    piece.view->setBuffer(in->buffer() + piece.offset);
    const ErrorCode code =
        piece.execution->onExecute({piece.view.get()}, {piece.output.get()});
    if (code != Success)
      return code;
  }
  // Every image of a channel quad lies in one run of [batch][area][4], so
  // one pass per quad covers the batch.
  const int64_t area =
      int64_t{out->length(0)} * out->length(2) * out->length(3);
  const int quads = (resource_->outputCount + 3) / 4;
  if (area <= 0 || quads <= 0)
    return Success;
  const CoreInt8FunctionTable* int8 =
      static_cast<CPUBackend*>(backend())->int8Functions();
  const int32_t* bias = resource_->bias->host<int32_t>();
  const float* scale = resource_->scale->host<float>();
  // The same bounds as the direct execution: relu clamps at the output
  // zero point.
  const int32_t lo = resource_->hasActivation ? resource_->outputZeroPoint
                                              : resource_->clampMin;
  const int32_t hi = resource_->clampMax;
  const int tasks = std::min(
      std::max(static_cast<CPUBackend*>(backend())->threadNumber(), 1), quads);
  // Piece 0's output doubles as the accumulator; the next run's onExecute writes it afresh.
  float* first = pieces_[0].output->host<float>();
  platform::ParallelFor(static_cast<size_t>(tasks), [&](size_t task) {
    // Quads are dealt out in turn: with 3 tasks and 5 quads, task 0 takes 0 and 3, task 1 takes 1
    // and 4, task 2 takes 2. No two tasks write the same quad.
    for (int j = static_cast<int>(task); j < quads; j += tasks) {
      float* sum = first + int64_t{j} * area * 4;
      for (int64_t k = 0; k < area * 4; ++k) {
        float s = static_cast<float>(bias[j * 4 + k % 4]);
        for (const WinogradPiece& piece : pieces_)
          s += piece.output->host<float>()[int64_t{j} * area * 4 + k];
        // Stored only after piece 0's own value at k has gone into s, since both share this slot.
        sum[k] = s;
      }
      int8->floatToInt8(sum, out->host<int8_t>() + int64_t{j} * area * 4,
                        static_cast<size_t>(area), scale + j * 4, lo, hi, 0);
    }
  });
  return Success;
}

bool CPUConvInt8Winograd::onClone(Backend* backend,
                                  const Op* op,
                                  Execution** dst) {
  // A null dst only asks whether cloning is possible; nothing is built.
  if (!dst)
    return true;
  auto clone = std::unique_ptr<CPUConvInt8Winograd>(
      new CPUConvInt8Winograd(*this, backend));
  const Convolution2D* conv = mainAsConvolution2D(op);
  if (conv && conv->common())
    clone->common_ = conv->common();
  // The unique_ptr frees a clone that failed part way, and *dst stays untouched.
  if (!clone->valid())
    return false;
  *dst = clone.release();
  return true;
}

}  // namespace Ulmo
