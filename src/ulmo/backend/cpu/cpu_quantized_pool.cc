// QuantizedAvgPool (packed uint8), QuantizedMaxPool (channel-last uint8)
// and PoolInt8 (int8, pooled channel-last).
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "ulmo/backend/cpu/compute/quantized_kernels.h"
#include "ulmo/backend/cpu/cpu_backend.h"
#include "ulmo/backend/cpu/cpu_quantized.h"
#include "ulmo/core/model.h"
#include "ulmo/core/tensor_utils.h"
#include "ulmo/core/ulmo_log.h"

namespace Ulmo {
namespace cpu_quantized_pool_detail {

namespace qd = quantized_detail;

// Compares the layout tag alone, not the dimensions, so callers use it to decide which of a
// tensor's lengths mean height, width and channels.
bool isLayout(const Tensor* t, DataFormat f) {
  return TensorUtils::describe(t)->layout == f;
}

// Same padding: (kernel + (out - 1) * stride - in) / 2, at least 0.
int samePad(int kernel, int out, int stride, int in) {
  // Summed in 64 bits because (out - 1) * stride can pass the int range. Kernel 3, stride 1, in 4,
  // out 4 gives a total of 2 and a pad of 1; kernel 3, stride 2, in 8, out 4 gives a total of 1
  // and a pad of 0, so the odd pixel falls after the image.
  const int64_t total = int64_t{kernel} + (int64_t{out} - 1) * stride - in;
  return total > 0 ? static_cast<int>(total / 2) : 0;
}

// The element reads of a pooling whose windows are clipped to the input,
// held against the session's loop-work budget like float Pooling's: a
// window the model declares far larger than its input costs the input it
// reaches, and a plan past the budget is refused before it runs.
bool readsWithinBudget(Backend* backend,
                       const char* name,
                       int64_t images,
                       int64_t channels,
                       int64_t outH,
                       int64_t outW,
                       int64_t kernelY,
                       int64_t kernelX,
                       int64_t inH,
                       int64_t inW) {
  // The product of six sizes can pass 64 bits, hence the 128-bit type on the first factor. A
  // kernel side counts as at most the input side: a 2^30 x 2^30 kernel over a 2 x 2 input is
  // charged 4 reads per window and channel. Negative sizes count as 0.
  const __int128 reads =
      static_cast<__int128>(images) * std::max<int64_t>(channels, 0) *
      std::max<int64_t>(outH, 0) * std::max<int64_t>(outW, 0) *
      std::max<int64_t>(std::min(kernelY, inH), 0) *
      std::max<int64_t>(std::min(kernelX, inW), 0);
  // The cast requires a CPUBackend, which is what the creators in this file are registered with.
  const int64_t budget = static_cast<CPUBackend*>(backend)->loopWorkBudget();
  // A budget of 0 or less switches the check off.
  if (budget > 0 && reads > budget) {
    UlmoPrint(
        "Can't run %s: %lld x %lld windows of %lld x %lld over %lld images of "
        "%lld x %lld x %lld, past the session's loop-work budget of %lld "
        "element operations\n",
        name, static_cast<long long>(outH), static_cast<long long>(outW),
        static_cast<long long>(kernelY), static_cast<long long>(kernelX),
        static_cast<long long>(images), static_cast<long long>(channels),
        static_cast<long long>(inH), static_cast<long long>(inW),
        static_cast<long long>(budget));
    return false;
  }
  return true;
}

// Window settings shared by the two uint8 pools. They are copied out of the model's table at
// construction, so the table is not read again, and a null table leaves every field at 0.
struct QuantizedWindow {
  int kernelX = 0, kernelY = 0, strideX = 0, strideY = 0;
  int padX = 0, padY = 0, padType = 0;
  int activationMin = 0, activationMax = 0;

  // The table's numbered fields are mapped here: param5 and param6 are the explicit pads in x and
  // y, param9 and param10 the lower and upper output bounds.
  explicit QuantizedWindow(const QuantizedPoolParams* p) {
    if (!p)
      return;
    kernelX = p->kernelX();
    kernelY = p->kernelY();
    strideX = p->strideX();
    strideY = p->strideY();
    padX = p->param5();
    padY = p->param6();
    padType = p->padType();
    activationMin = p->param9();
    activationMax = p->param10();
  }

  // Pad type 2 derives the pads from the sizes, 1 means none, and other values take the model's
  // explicit pads. Type 2 needs the output size, so this can run only once the shapes are known.
  // Note the order: y comes before x in the results.
  void pads(int inH, int inW, int outH, int outW, int* py, int* px) const {
    if (padType == 2) {
      *px = samePad(kernelX, outW, strideX, inW);
      *py = samePad(kernelY, outH, strideY, inH);
    } else if (padType == 1) {
      *px = *py = 0;
    } else {
      *px = padX;
      *py = padY;
    }
  }
};

// Average pooling on packed data. onResize settles shapes, pads and scratch sizes, and onExecute
// works from these members alone, so a shape change needs a new onResize before the next run.
class CPUQuantizedAvgPool : public Execution {
 public:
  CPUQuantizedAvgPool(Backend* backend, const Op* op)
      : Execution(backend), window_(mainAsQuantizedAvgPool(op)) {}

  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override {
    if (inputs.empty() || outputs.empty() || inputs[0]->dimensions() != 4 ||
        outputs[0]->dimensions() != 4) {
      return InputDataError;
    }
    if (!isLayout(inputs[0], DataFormat::NC4HW4)) {
      UlmoPrint("QuantizedAvgPool needs a packed tensor\n");
      return NotImplemented;
    }
    in_ = qd::packedShapeOf(inputs[0]);
    out_ = qd::packedShapeOf(outputs[0]);
    window_.pads(in_.h, in_.w, out_.h, out_.w, &pad_y_, &pad_x_);
    // The channel count is rounded up to whole blocks, since the kernel also computes the unused
    // lanes: 5 channels are charged as 8.
    if (!readsWithinBudget(backend(), "QuantizedAvgPool", in_.n,
                           int64_t{in_.blocks()} * 4, out_.h, out_.w,
                           window_.kernelY, window_.kernelX, in_.h, in_.w)) {
      return OutOfMemory;
    }
    // Images of a batch sit block-major in the engine; the kernel walks
    // them batch-major, so batches above 1 go through two scratch copies.
    const bool convert = in_.n > 1 && in_.blocks() > 1;
    // The two orders differ only when there are several images and several blocks; otherwise the
    // tensors are used in place. Both scratch copies are reserved as one sum before either vector
    // is allocated, so a refusal leaves nothing half allocated.
    if (convert &&
        !static_cast<CPUBackend*>(backend())->reserveScratch(
            inputs[0]->size64() + outputs[0]->size64(), "QuantizedAvgPool")) {
      return OutOfMemory;
    }
    // Without conversion the vectors become empty, and onExecute reads that emptiness as its
    // signal to work in place. A resize from a batch to one image therefore has to pass through
    // here.
    scratch_in_.assign(convert ? size_t(inputs[0]->size64()) : 0, 0);
    scratch_out_.assign(convert ? size_t(outputs[0]->size64()) : 0, 0);
    return Success;
  }

  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override {
    const int inDims[4] = {in_.n, in_.h, in_.w, in_.c};
    const int outDims[4] = {out_.n, out_.h, out_.w, out_.c};
    const uint8_t* src = inputs[0]->host<uint8_t>();
    uint8_t* dst = outputs[0]->host<uint8_t>();
    const bool convert = !scratch_in_.empty();
    if (convert) {
      qd::blockMajorToBatchMajor(src, scratch_in_.data(), in_);
      src = scratch_in_.data();
      dst = scratch_out_.data();
    }
    // Works on whichever pair of pointers was chosen above. The arguments go x before y, while the
    // dimension arrays go N, H, W, C.
    averagePoolUint8C4(src, inDims, window_.strideX, window_.strideY, pad_x_,
                       pad_y_, window_.kernelX, window_.kernelY,
                       window_.activationMin, window_.activationMax, dst,
                       outDims);
    // Here dst still points at the scratch output, so the result is put back into block-major
    // order in the real output tensor.
    if (convert)
      qd::batchMajorToBlockMajor(dst, outputs[0]->host<uint8_t>(), out_);
    return Success;
  }

 private:
  QuantizedWindow window_;
  qd::PackedShape in_, out_;
  int pad_x_ = 0, pad_y_ = 0;
  std::vector<uint8_t> scratch_in_, scratch_out_;
};

// Max pooling straight on the channel-last tensors, without scratch. Nothing is kept between
// onResize and onExecute except the window, so the pads are worked out anew on each run. The
// output bounds in the window play no part here.
class CPUQuantizedMaxPool : public Execution {
 public:
  CPUQuantizedMaxPool(Backend* backend, const Op* op)
      : Execution(backend), window_(mainAsQuantizedMaxPool(op)) {}

  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override {
    if (inputs.empty() || outputs.empty() || inputs[0]->dimensions() != 4 ||
        outputs[0]->dimensions() != 4) {
      return InputDataError;
    }
    // Both tensors must be channel-last because onExecute computes byte offsets from N, H, W, C
    // lengths for the source and the destination.
    if (!isLayout(inputs[0], DataFormat::NHWC) ||
        !isLayout(outputs[0], DataFormat::NHWC)) {
      UlmoPrint("QuantizedMaxPool needs a channel-last tensor\n");
      return NotImplemented;
    }
    const Tensor* in = inputs[0];
    const Tensor* out = outputs[0];
    if (!readsWithinBudget(backend(), "QuantizedMaxPool", in->length(0),
                           in->length(3), out->length(1), out->length(2),
                           window_.kernelY, window_.kernelX, in->length(1),
                           in->length(2))) {
      return OutOfMemory;
    }
    return Success;
  }

  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override {
    const Tensor* in = inputs[0];
    const Tensor* out = outputs[0];
    const int n = in->length(0), ih = in->length(1), iw = in->length(2),
              c = in->length(3);
    const int oh = out->length(1), ow = out->length(2);
    int padY = 0, padX = 0;
    window_.pads(ih, iw, oh, ow, &padY, &padX);
    const uint8_t* src = in->host<uint8_t>();
    uint8_t* dst = out->host<uint8_t>();
    for (int b = 0; b < n; ++b) {
      for (int oy = 0; oy < oh; ++oy) {
        for (int ox = 0; ox < ow; ++ox) {
          // Widening b first makes the whole offset 64-bit, so large batches do not overflow int.
          uint8_t* o = dst + ((int64_t{b} * oh + oy) * ow + ox) * c;
          // 0 is the smallest uint8 value, so it is neutral for the maximum and is also what a
          // window without input pixels leaves behind.
          std::memset(o, 0, static_cast<size_t>(c));
          // Only the taps inside the input: a huge kernel costs no more
          // than the image.
          const int64_t y0 = int64_t{oy} * window_.strideY - padY;
          const int64_t x0 = int64_t{ox} * window_.strideX - padX;
          // The bounds are offsets within the window, clipped to the image. With kernel 3, pad 1
          // and height 4, the first window starts at -1 and visits m = 1..2, rows 0 and 1; the
          // last starts at 2 and visits m = 0..1, rows 2 and 3. An end at or below the start gives
          // no steps.
          const int64_t mEnd = std::min<int64_t>(window_.kernelY, ih - y0);
          const int64_t kEnd = std::min<int64_t>(window_.kernelX, iw - x0);
          for (int64_t m = std::max<int64_t>(0, -y0); m < mEnd; ++m) {
            const int64_t row = y0 + m;
            for (int64_t k = std::max<int64_t>(0, -x0); k < kEnd; ++k) {
              const int64_t col = x0 + k;
              const uint8_t* p = src + ((int64_t{b} * ih + row) * iw + col) * c;
              for (int ch = 0; ch < c; ++ch)
                o[ch] = std::max(o[ch], p[ch]);
            }
          }
        }
      }
    }
    return Success;
  }

 private:
  QuantizedWindow window_;
};

// PoolInt8's kernels: one channel-last int8 image, channel blocks of 128.
struct Int8Window {
  int strideX, strideY, kernelW, kernelH, padX, padY;
};

// kAverage is a template argument so that the choice between sum and maximum is settled at compile
// time rather than per element. Each output pixel is accumulated for one channel block at a time,
// which keeps the accumulator a small fixed array.
template <bool kAverage>
void poolInt8Image(const int8_t* src,
                   int8_t* dst,
                   int h,
                   int w,
                   int c,
                   int oh,
                   int ow,
                   const Int8Window& win) {
  for (int c0 = 0; c0 < c; c0 += 128) {
    // The last block may be short: 200 channels give blocks of 128 and 72.
    const int n = std::min(128, c - c0);
    for (int oy = 0; oy < oh; ++oy) {
      // The window is clipped to the image in 64 bits. With pad 1, kernel 3 and height 3, the
      // first one runs from -1 to 2 and is cut to rows 0 and 1. The end may come out below the
      // start, which the loops take as empty.
      const int64_t ty = int64_t{oy} * win.strideY - win.padY;
      const int64_t yb = std::max<int64_t>(0, ty);
      const int64_t ye = std::min<int64_t>(h, ty + win.kernelH);
      for (int ox = 0; ox < ow; ++ox) {
        const int64_t tx = int64_t{ox} * win.strideX - win.padX;
        const int64_t xb = std::max<int64_t>(0, tx);
        const int64_t xe = std::min<int64_t>(w, tx + win.kernelW);
        // Pixels lie c apart, not n, because all channels of a pixel are adjacent; c0 then selects
        // the current block inside the pixel.
        int8_t* o = dst + (int64_t{oy} * ow + ox) * c + c0;
        // Sums in 32 bits: no window is large enough to overflow them.
        int32_t acc[128];
        // -128 is the lowest int8 value, so any pixel replaces it in the maximum; a maximum over
        // an empty window therefore writes -128.
        std::fill(acc, acc + n, kAverage ? 0 : -128);
        for (int64_t y = yb; y < ye; ++y) {
          for (int64_t x = xb; x < xe; ++x) {
            const int8_t* p = src + (y * w + x) * c + c0;
            for (int i = 0; i < n; ++i)
              acc[i] =
                  kAverage ? acc[i] + p[i] : std::max<int32_t>(acc[i], p[i]);
          }
        }
        if (kAverage) {
          // Pixels in the padding are not counted in the divisor. Each side is held at 0
          // separately, since two negative extents would otherwise multiply to a positive count.
          const int64_t count =
              std::max<int64_t>(0, ye - yb) * std::max<int64_t>(0, xe - xb);
          // Adding or subtracting half before the truncating division rounds halves away from
          // zero: a sum of 3 over 2 pixels gives (3 + 1) / 2 = 2, and -3 gives (-3 - 1) / 2 = -2.
          const int64_t half = count / 2;
          for (int i = 0; i < n; ++i) {
            // A window with no input pixel (explicit padding at least the
            // kernel) has no average: it writes 0.
            const int64_t v = count == 0   ? 0
                              : acc[i] > 0 ? (acc[i] + half) / count
                                           : (acc[i] - half) / count;
            // The cast loses nothing: half is less than count, so the quotient stays within
            // -128..127.
            o[i] = static_cast<int8_t>(v);
          }
        } else {
          for (int i = 0; i < n; ++i)
            o[i] = static_cast<int8_t>(acc[i]);
        }
      }
    }
  }
}

// Pools int8 tensors of either layout by copying them to a channel-last scratch, pooling image by
// image, and copying the result back. onResize fixes the window, sizes and scratch that onExecute
// uses.
class CPUPoolInt8 : public Execution {
 public:
  CPUPoolInt8(Backend* backend, const Op* op)
      : Execution(backend), params_(mainAsParam2(op)) {}

  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override {
    if (inputs.empty() || outputs.empty() || inputs[0]->dimensions() != 4 ||
        outputs[0]->dimensions() != 4) {
      return InputDataError;
    }
    const Tensor* in = inputs[0];
    const Tensor* out = outputs[0];
    // Lengths follow the logical order of the layout: N, H, W, C for channel-last, and N, C, H, W
    // for the rest, packed tensors included.
    auto hwc = [](const Tensor* t, int* h, int* w, int* c) {
      if (isLayout(t, DataFormat::NHWC)) {
        *h = t->length(1), *w = t->length(2), *c = t->length(3);
      } else {
        *c = t->length(1), *h = t->length(2), *w = t->length(3);
      }
    };
    int ih, iw, ic, oh, ow, oc;
    hwc(in, &ih, &iw, &ic);
    hwc(out, &oh, &ow, &oc);
    // Pooling changes neither channels nor batch, and the loops use the input's counts for the
    // output too, so unequal ones would put the writes in the wrong place.
    if (oc != ic || out->length(0) != in->length(0))
      return InputDataError;
    Int8Window& win = window_;
    // Cleared first so that nothing remains from an earlier resize, as the fields are filled only
    // when there is a table.
    win = {};
    if (params_) {
      win.strideX = params_->strideX();
      win.strideY = params_->strideY();
      win.padX = params_->padX();
      win.padY = params_->padY();
      // The kernel is cut to the input before any padding is derived. Kernel 5 on a 3 x 3 image
      // becomes 3, so with pad 1 the first window covers -1..1 and not -1..3.
      win.kernelW = std::min(params_->kernelX(), iw);
      win.kernelH = std::min(params_->kernelY(), ih);
      // A global pool replaces kernel, stride and pads taken from the model with one window over
      // the whole image.
      if (params_->isGlobal()) {
        win.kernelW = iw;
        win.kernelH = ih;
        win.strideX = iw;
        win.strideY = ih;
        win.padX = win.padY = 0;
      }
      // Must follow the clamp and the global case, because the pad is computed from the final
      // kernel and stride.
      if (params_->padType() == 2) {
        win.padX = samePad(win.kernelW, ow, win.strideX, iw);
        win.padY = samePad(win.kernelH, oh, win.strideY, ih);
      }
    }
    if (!readsWithinBudget(backend(), "PoolInt8", in->length(0), ic, oh, ow,
                           win.kernelH, win.kernelW, ih, iw)) {
      return OutOfMemory;
    }
    average_ = params_ && params_->poolType() == 1;
    batch_ = in->length(0);
    ih_ = ih, iw_ = iw, c_ = ic, oh_ = oh, ow_ = ow;
    input_scratch_.reset(
        Tensor::create({batch_, ih, iw, ic}, kInt8, Tensor::TENSORFLOW));
    output_scratch_.reset(
        Tensor::create({batch_, oh, ow, ic}, kInt8, Tensor::TENSORFLOW));
    if (!input_scratch_ || !output_scratch_)
      return InputDataError;
    // Both buffers are held at once before either is released, so they cannot be given the same
    // memory. onExecute still uses them after the release below.
    if (!backend()->onAcquireBuffer(input_scratch_.get(), Dynamic))
      return OutOfMemory;
    if (!backend()->onAcquireBuffer(output_scratch_.get(), Dynamic)) {
      // The first buffer is given back when the second is refused.
      backend()->onReleaseBuffer(input_scratch_.get(), Dynamic);
      return OutOfMemory;
    }
    backend()->onReleaseBuffer(input_scratch_.get(), Dynamic);
    backend()->onReleaseBuffer(output_scratch_.get(), Dynamic);
    return Success;
  }

  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override {
    // The copy also converts from the input's layout to channel-last; the one at the end converts
    // back.
    if (!backend()->onCopyBuffer(inputs[0], input_scratch_.get()))
      return InputDataError;
    const int8_t* src = input_scratch_->host<int8_t>();
    int8_t* dst = output_scratch_->host<int8_t>();
    const int64_t inImage = int64_t{ih_} * iw_ * c_;
    const int64_t outImage = int64_t{oh_} * ow_ * c_;
    // Every image of the batch is pooled.
    for (int b = 0; b < batch_; ++b) {
      // The kernel is chosen once per image, outside the pixel loops.
      if (average_) {
        poolInt8Image<true>(src + b * inImage, dst + b * outImage, ih_, iw_, c_,
                            oh_, ow_, window_);
      } else {
        poolInt8Image<false>(src + b * inImage, dst + b * outImage, ih_, iw_,
                             c_, oh_, ow_, window_);
      }
    }
    if (!backend()->onCopyBuffer(output_scratch_.get(), outputs[0]))
      return InputDataError;
    return Success;
  }

  const Int8Window& window() const { return window_; }

 private:
  // Not owned and possibly null. It is read in onResize, so the model must stay alive as long as
  // the execution can be resized.
  const PoolParams* params_;
  Int8Window window_{};
  bool average_ = false;
  int batch_ = 0, ih_ = 0, iw_ = 0, c_ = 0, oh_ = 0, ow_ = 0;
  std::unique_ptr<Tensor> input_scratch_, output_scratch_;
};

// One creator for the three executions: it needs the op and backend alone, and the caller owns the
// returned object.
template <typename T>
class PoolCreator : public CPUBackend::Creator {
 public:
  Execution* onCreate(const std::vector<Tensor*>&,
                      const std::vector<Tensor*>&,
                      const Op* op,
                      Backend* backend) const override {
    return new T(backend, op);
  }
};

}  // namespace cpu_quantized_pool_detail

bool registerQuantizedAvgPool() {
  // Static because its address is handed to the registry, which uses it after this function has
  // returned.
  static const cpu_quantized_pool_detail::PoolCreator<
      cpu_quantized_pool_detail::CPUQuantizedAvgPool>
      creator;
  return CPUBackend::addCreator(static_cast<int32_t>(OpType::QuantizedAvgPool),
                                &creator);
}

bool registerQuantizedMaxPool() {
  static const cpu_quantized_pool_detail::PoolCreator<
      cpu_quantized_pool_detail::CPUQuantizedMaxPool>
      creator;
  return CPUBackend::addCreator(static_cast<int32_t>(OpType::QuantizedMaxPool),
                                &creator);
}

bool registerPoolInt8() {
  static const cpu_quantized_pool_detail::PoolCreator<
      cpu_quantized_pool_detail::CPUPoolInt8>
      creator;
  return CPUBackend::addCreator(static_cast<int32_t>(OpType::PoolInt8),
                                &creator);
}

}  // namespace Ulmo
