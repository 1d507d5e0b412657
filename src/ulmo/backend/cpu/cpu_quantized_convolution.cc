// QuantizedDepthwiseConv2D and TfQuantizedConv2D: convolutions of packed
// uint8 tensors (real = scale * (q - zero point)) with 32-bit accumulators
// and a Q31 requantisation into the output's zero point and scale.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/parallel_for.h"
#include "ulmo/backend/cpu/compute/fixed_point.h"
#include "ulmo/backend/cpu/compute/quantized_kernels.h"
#include "ulmo/backend/cpu/cpu_backend.h"
#include "ulmo/backend/cpu/cpu_quantized.h"
#include "ulmo/core/model.h"
#include "ulmo/core/tensor_utils.h"
#include "ulmo/core/ulmo_log.h"

namespace Ulmo {
namespace cpu_quantized_convolution_detail {

namespace fp = CPUFixedPoint;
namespace qd = quantized_detail;

// An absent table reads as zero point 0 and scale 0; for the output that scale makes
// Requantizer::make fail.
struct QuantPair {
  int32_t zero = 0;
  float scale = 0.0f;
};
QuantPair quantOf(const QuantizedParam* q) {
  return q ? QuantPair{q->zeroPoint(), q->scale()} : QuantPair{};
}

// Multiplier and shifts of M = in * weight / out, or false when a scale or
// zero point cannot be used.
struct Requantizer {
  int32_t multiplier = 0;
  int leftShift = 0;
  int rightShift = 0;  // >= 0: the amount shifted right
  int32_t outputOffset = 0, outputMin = 0, outputMax = 255;

  // Fills the fields from the three quantisation tables; p must not be null. The scale checks come
  // first because the output scale is a divisor; an input or filter scale of 0 is allowed and
  // gives M = 0.
  bool make(const QuantizedConvolution* p, bool flushTiny) {
    const QuantPair in = quantOf(p->inputQuant());
    const QuantPair w = quantOf(p->filterQuant());
    const QuantPair out = quantOf(p->outputQuant());
    if (!qd::usableZeroPoint(in.zero) || !qd::usableZeroPoint(w.zero) ||
        !qd::usableZeroPoint(out.zero) || !qd::usableScale(in.scale) ||
        !qd::usableScale(w.scale) || !qd::usableScale(out.scale) ||
        out.scale == 0.0f) {
      return false;
    }
    // Computed in double so that the product of two small floats neither underflows nor loses
    // digits before the division.
    const double m = double{in.scale} * w.scale / out.scale;
    int e = 0;
    if (!fp::quantizeMultiplier(m, &multiplier, &e))
      return false;
    // Below 2^-32 no accumulator moves the output by a step: taken as 0.
    if (flushTiny && e < -31) {
      multiplier = 0;
      e = 0;
    }
    // One of the two shifts is always 0: e = -3 gives leftShift 0 and rightShift 3.
    leftShift = std::max(e, 0);
    rightShift = -std::min(e, 0);
    outputOffset = out.zero;
    fp::activationRangeUint8(p->param8(), out.zero, out.scale, &outputMin,
                             &outputMax);
    return true;
  }

  // Takes a 64-bit sum to an output byte. It is saturated to 32 bits for the multiplier, and the
  // zero point is then added in 64 bits so that a result near the int32 limit cannot wrap.
  // Clamping comes before the narrowing: a result of 250 with offset 10 is 260 and ends at
  // outputMax, not at 4.
  uint8_t apply(int64_t acc) const {
    const int32_t z = fp::requantize(fp::saturateInt32(acc), multiplier,
                                     leftShift, rightShift);
    return static_cast<uint8_t>(
        std::clamp<int64_t>(int64_t{z} + outputOffset, outputMin, outputMax));
  }
};

// Both conditions matter, because the offsets used in execute assume batch, channel, height and
// width in blocks of four channels.
bool isPacked(const Tensor* t) {
  return TensorUtils::describe(t)->layout == DataFormat::NC4HW4 &&
         t->dimensions() == 4;
}

// The constructor repacks the weights, resize derives padding, requantisation and scratch space,
// and execute runs each image with the channel blocks shared among threads. A block's output
// depends only on the same block of the input.
class CPUQuantizedDepthwiseConv2D : public Execution {
 public:
  CPUQuantizedDepthwiseConv2D(Backend* backend, const Op* op)
      : Execution(backend), params_(mainAsParam33(op)) {
    // Each early return of this constructor leaves built_ false, which is how resize learns that
    // the model cannot be used.
    const ConvolutionParams* common = params_ ? params_->common() : nullptr;
    if (!common)
      return;
    kx_ = common->kernelX(), ky_ = common->kernelY();
    sx_ = common->strideX(), sy_ = common->strideY();
    dx_ = common->dilateX(), dy_ = common->dilateY();
    channels_ = common->outputCount();
    const auto* weight = params_->weight();
    const int64_t taps = int64_t{kx_} * ky_;
    if (kx_ < 1 || ky_ < 1 || channels_ < 1 || !weight ||
        int64_t(weight->size()) < taps * channels_ || taps > (1 << 20)) {
      return;  // refused at resize
    }
    const int blocks = (channels_ + 3) / 4;
    const int32_t wZero =
        params_->filterQuant() ? params_->filterQuant()->zeroPoint() : 0;
    // Starting from 0 makes the unused lanes of the last block add nothing: 6 channels fill 2
    // blocks, and lanes 6 and 7 keep zero weights.
    weights_.assign(size_t(blocks) * taps * 4, 0);
    for (int64_t k = 0; k < taps; ++k) {
      for (int c = 0; c < channels_; ++c) {
        // Moves from [tap][channel] to [block][tap][4] and removes the filter's zero point once.
        // With 9 taps and 6 channels, tap 2 of channel 5 is read at 17 and stored at (1 * 9 + 2) *
        // 4 + 1 = 45.
        weights_[(size_t(c / 4) * taps + k) * 4 + c % 4] = static_cast<int32_t>(
            int64_t{weight->Get(k * channels_ + c)} - wZero);
      }
    }
    // A missing or short bias array leaves the remaining channels at 0.
    bias_.assign(size_t(blocks) * 4, 0);
    if (const auto* bias = params_->bias()) {
      for (int c = 0; c < channels_ && c < int(bias->size()); ++c)
        bias_[c] = bias->Get(c);
    }
    built_ = true;
  }

  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override {
    // The order of the tests matters: built_ guarantees non-null parameters for make, and the size
    // checks guard the indexing of tensors. Since make comes last, it runs only on tensors that
    // fit.
    if (!built_ || inputs.empty() || outputs.empty() || !isPacked(inputs[0]) ||
        !isPacked(outputs[0]) || inputs[0]->length(1) != channels_ ||
        inputs[0]->length(0) != outputs[0]->length(0) ||
        outputs[0]->length(1) != channels_ ||
        !requant_.make(params_, /*flushTiny=*/false)) {
      UlmoPrint("QuantizedDepthwiseConv2D: unusable model or tensors\n");
      return InputDataError;
    }
    // make has already confined this to 0..255, so a byte less the zero point lies in -255..255
    // and fits the int16 scratch.
    if (params_->inputQuant())
      input_zero_ = params_->inputQuant()->zeroPoint();
    in_ = qd::packedShapeOf(inputs[0]);
    out_ = qd::packedShapeOf(outputs[0]);
    // Padding comes from the extents, not from the model. A 3-tap kernel with stride 1 from 5 rows
    // to 5 gives (3 + 4 - 5) / 2 = 1. An odd total is rounded down, which leaves the extra row at
    // the bottom, and a negative total becomes 0.
    pad_top_ = std::max<int64_t>(
        0, (int64_t{ky_} + int64_t{sy_} * (out_.h - 1) - in_.h) / 2);
    pad_left_ = std::max<int64_t>(
        0, (int64_t{kx_} + int64_t{sx_} * (out_.w - 1) - in_.w) / 2);
    // Whole blocks are the unit of work, so more threads than blocks would only reserve unused
    // slices.
    threads_ = std::min(
        std::max(1, static_cast<CPUBackend*>(backend())->threadNumber()),
        in_.blocks());
    // One slice per thread, each the size of one channel block of one image, so that threads never
    // share scratch.
    padded_.reset(Tensor::create({threads_, in_.h, in_.w, 4},
                                 ElementType(ElementType::kInt, 16)));
    if (!padded_ || !backend()->onAcquireBuffer(padded_.get(), Dynamic))
      return OutOfMemory;
    // Execute refills the slice for each block, so the buffer need not keep its contents from one
    // run to the next.
    backend()->onReleaseBuffer(padded_.get(), Dynamic);
    return Success;
  }

  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override {
    const uint8_t* src = inputs[0]->host<uint8_t>();
    uint8_t* dst = outputs[0]->host<uint8_t>();
    const int64_t inArea = in_.area(), outArea = out_.area();
    const int64_t taps = int64_t{kx_} * ky_;
    const int blocks = in_.blocks();
    for (int n = 0; n < in_.n; ++n) {
      // Thread t takes blocks t, t + threads_ and so on: with 2 threads and 5 blocks, 0, 2, 4 and
      // 1, 3. No two threads write the same output block.
      platform::ParallelFor(size_t(threads_), [&](size_t t) {
        int16_t* slice = padded_->host<int16_t>() + int64_t(t) * inArea * 4;
        for (int b = int(t); b < blocks; b += threads_) {
          const uint8_t* block = src + (int64_t{b} * in_.n + n) * inArea * 4;
          // The zero point is subtracted once per input byte here instead of once per tap and
          // output position in the inner loop.
          for (int64_t i = 0; i < inArea * 4; ++i)
            slice[i] = static_cast<int16_t>(block[i] - input_zero_);
          uint8_t* o = dst + (int64_t{b} * out_.n + n) * outArea * 4;
          const int32_t* w = weights_.data() + int64_t{b} * taps * 4;
          for (int oy = 0; oy < out_.h; ++oy) {
            // This is the input row under the first kernel row and may be negative: with a padding
            // of 1 the first output row starts at -1.
            const int64_t iy0 = int64_t{oy} * sy_ - pad_top_;
            for (int ox = 0; ox < out_.w; ++ox) {
              const int64_t ix0 = int64_t{ox} * sx_ - pad_left_;
              // These are 64-bit because 2^20 taps of at most 255 * 255 = 65025 can reach about
              // 6.8e10, far beyond 32 bits.
              int64_t acc[4] = {0, 0, 0, 0};
              for (int ky = 0; ky < ky_; ++ky) {
                const int64_t iy = iy0 + int64_t{ky} * dy_;
                // Leaving a tap out equals padding with the input's zero point, whose real value
                // is 0.
                if (iy < 0 || iy >= in_.h)
                  continue;
                for (int kx = 0; kx < kx_; ++kx) {
                  const int64_t ix = ix0 + int64_t{kx} * dx_;
                  if (ix < 0 || ix >= in_.w)
                    continue;
                  const int16_t* p = slice + (iy * in_.w + ix) * 4;
                  const int32_t* wk = w + (int64_t{ky} * kx_ + kx) * 4;
                  for (int l = 0; l < 4; ++l)
                    acc[l] += int32_t{p[l]} * wk[l];
                }
              }
              uint8_t* px = o + (int64_t{oy} * out_.w + ox) * 4;
              for (int l = 0; l < 4; ++l)
                px[l] = requant_.apply(bias_[size_t(b) * 4 + l] + acc[l]);
            }
          }
        }
      });
    }
    return Success;
  }

 private:
  // Borrowed from the op: make and the input zero point read it again at each resize.
  const QuantizedConvolution* params_;
  bool built_ = false;
  int kx_ = 1, ky_ = 1, sx_ = 1, sy_ = 1, dx_ = 1, dy_ = 1, channels_ = 0;
  std::vector<int32_t> weights_;  // [block][tap][4], weight - zero point
  std::vector<int32_t> bias_;
  Requantizer requant_;
  int32_t input_zero_ = 0;
  qd::PackedShape in_, out_;
  int64_t pad_top_ = 0, pad_left_ = 0;
  int threads_ = 1;
  std::unique_ptr<Tensor> padded_;
};

// Computes sum((x - xo) * (w - wo)) with an int8 dot-product kernel, x and w being bytes less 128
// and xo and wo the shifted zero points. Expanded, this is sum(x * w) - wo * sum(x) - xo * sum(w)
// + N * xo * wo with N = 16 * k_. The last two terms do not depend on the image and are folded
// into bias_ by the constructor; gather supplies the term in sum(x) for each position.
class CPUQuantizedConvolution : public Execution {
 public:
  CPUQuantizedConvolution(Backend* backend, const Op* op)
      : Execution(backend), params_(mainAsParam33(op)) {
    const ConvolutionParams* c = params_ ? params_->common() : nullptr;
    if (!c)
      return;
    kx_ = c->kernelX(), ky_ = c->kernelY();
    sx_ = c->strideX(), sy_ = c->strideY();
    dx_ = c->dilateX(), dy_ = c->dilateY();
    pad_mode_ = c->padMode();
    oc_ = c->outputCount();
    const auto* weight = params_->weight();
    const int64_t taps = int64_t{kx_} * ky_;
    if (kx_ < 1 || ky_ < 1 || oc_ < 1 || !weight || taps > (1 << 20))
      return;
    const int64_t count = weight->size();
    // The input channel count is not read from the model but follows from the weight count: a 3x3
    // kernel with 16 outputs and 4608 weights has 4608 / 144 = 32 inputs. A count that does not
    // divide evenly is refused.
    if (count % (taps * oc_) != 0 || count == 0)
      return;
    ic_ = static_cast<int>(count / (taps * oc_));
    ic4_ = (ic_ + 3) / 4;
    // The number of 16-byte groups per output position, each holding four 4-channel pieces. A 3x3
    // kernel with 32 inputs has 9 * 8 = 72 pieces and so 18 groups.
    k_ = static_cast<int>((taps * ic4_ + 3) / 4);
    oc4_ = (oc_ + 3) / 4;
    // Done before the offsets because it also confines the zero points to 0..255, which keeps both
    // offsets within int8.
    if (!requant_.make(params_, /*flushTiny=*/true))
      return;
    const QuantPair w = quantOf(params_->filterQuant());
    const QuantPair in = quantOf(params_->inputQuant());
    // Data and zero point move by the same 128, so their difference is unchanged: (q - 128) -
    // (zero - 128) = q - zero.
    weight_offset_ = w.zero - 128;
    input_offset_ = in.zero - 128;
    const int64_t constant = int64_t{input_offset_} * weight_offset_ * 16 * k_;
    // Positions without a real weight hold the weight offset, which stands for a weight of 0, so
    // the unused lanes cancel in the expanded sum.
    weights_.assign(size_t(oc4_) * k_ * 64,
                    static_cast<int8_t>(weight_offset_));
    // Starts as if all 16 * k_ entries of an output held the offset; each real weight then adds
    // only its difference from it.
    std::vector<int64_t> weightSum(size_t(oc4_) * 4,
                                   int64_t{16} * k_ * weight_offset_);
    for (int64_t p = 0; p < taps; ++p) {
      for (int i = 0; i < ic_; ++i) {
        // Numbers the 4-channel pieces tap by tap. gather uses the same numbering, and the two
        // must stay in step or inputs would meet the wrong weights.
        const int64_t r = p * ic4_ + i / 4;
        for (int j = 0; j < oc_; ++j) {
          const uint8_t byte = weight->Get((p * ic_ + i) * oc_ + j);
          // 0 would be -128; -127 keeps the products symmetric.
          const int8_t stored =
              byte == 0 ? int8_t{-127} : static_cast<int8_t>(byte - 128);
          // Address in [oc4][K][4][16]. With 9 taps and 8 inputs k_ is 5; tap 3, input 5, output 6
          // gives r = 7 and (1 * 5 + 1) * 64 + 2 * 16 + 3 * 4 + 1 = 429.
          const size_t at = (size_t(j / 4) * k_ + size_t(r / 4)) * 64 +
                            size_t(j % 4) * 16 + size_t(r % 4) * 4 + i % 4;
          weights_[at] = stored;
          // Uses the stored value, not the original byte, so that the correction matches what the
          // kernel really multiplies.
          weightSum[j] += stored - weight_offset_;
        }
      }
    }
    bias_.assign(size_t(oc4_) * 4, 0);
    const auto* bias = params_->bias();
    // Runs over the padding lanes too. Their weight sum is still 16 * k_ * weight_offset_, so the
    // correction cancels the constant and their bias is 0.
    for (int j = 0; j < oc4_ * 4; ++j) {
      const int64_t b =
          bias && j < int(bias->size()) && j < oc_ ? bias->Get(j) : 0;
      bias_[j] = constant + b - int64_t{input_offset_} * weightSum[j];
    }
    built_ = true;
  }

  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override {
    if (!built_ || inputs.empty() || outputs.empty() || !isPacked(inputs[0]) ||
        !isPacked(outputs[0]) || inputs[0]->length(1) != ic_ ||
        outputs[0]->length(1) != oc_ ||
        inputs[0]->length(0) != outputs[0]->length(0)) {
      UlmoPrint("TfQuantizedConv2D: unusable model or tensors\n");
      return InputDataError;
    }
    in_ = qd::packedShapeOf(inputs[0]);
    out_ = qd::packedShapeOf(outputs[0]);
    const int64_t totalX = int64_t{kx_} + int64_t{sx_} * (out_.w - 1) - in_.w;
    const int64_t totalY = int64_t{ky_} + int64_t{sy_} * (out_.h - 1) - in_.h;
    // The pad mode decides where an odd total goes. From 6 columns to 3 with kernel 3 and stride 2
    // the total is 1: mode 1 puts it before the first column, other modes after the last. A
    // negative total is kept and starts the kernel inside the input.
    pad_x_ = pad_mode_ == 1 ? (totalX + 1) / 2 : totalX / 2;
    pad_y_ = pad_mode_ == 1 ? (totalY + 1) / 2 : totalY / 2;
    // The kernel handles two output positions per call, so 15 positions make 8 pairs.
    const int64_t pairs = (out_.area() + 1) / 2;
    // The thread count is capped at the number of pairs but kept at 1 or more, as it is also an
    // extent of the scratch tensors.
    threads_ = static_cast<int>(std::min<int64_t>(
        std::max(1, static_cast<CPUBackend*>(backend())->threadNumber()),
        std::max<int64_t>(pairs, 1)));
    // Per thread this is 32 * k_ input bytes and 8 * oc4_ sums, the strides that execute uses to
    // find each thread's part.
    gathered_.reset(Tensor::create({threads_, 2, 16 * k_}, kInt8));
    sums_.reset(Tensor::create({threads_, 2, oc4_ * 4}, kInt32));
    if (!gathered_ || !sums_ ||
        !backend()->onAcquireBuffer(gathered_.get(), Dynamic)) {
      return OutOfMemory;
    }
    // On failure the first buffer is given back, so that a refused resize holds nothing.
    if (!backend()->onAcquireBuffer(sums_.get(), Dynamic)) {
      backend()->onReleaseBuffer(gathered_.get(), Dynamic);
      return OutOfMemory;
    }
    // Both are held before either is released: the kernel uses them together, and an earlier
    // release could let them share memory.
    backend()->onReleaseBuffer(gathered_.get(), Dynamic);
    backend()->onReleaseBuffer(sums_.get(), Dynamic);
    return Success;
  }

  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override {
    const uint8_t* src = inputs[0]->host<uint8_t>();
    uint8_t* dst = outputs[0]->host<uint8_t>();
    const int64_t positions = out_.area();
    const int64_t pairs = (positions + 1) / 2;
    const Int8DotBlocksFn dot = quantizedFunctions().int8DotBlocks;
    for (int n = 0; n < in_.n; ++n) {
      platform::ParallelFor(size_t(threads_), [&](size_t t) {
        int8_t* col = gathered_->host<int8_t>() + int64_t(t) * 32 * k_;
        int32_t* acc = sums_->host<int32_t>() + int64_t(t) * 8 * oc4_;
        // Pairs are dealt out in turn, so threads write different positions of the same output
        // planes and need no lock.
        for (int64_t pair = int64_t(t); pair < pairs; pair += threads_) {
          // An odd number of positions leaves the last pair with one real half. The other is
          // passed to gather as -1, so the kernel still reads defined bytes, and its results are
          // not written out.
          const int real = pair * 2 + 1 < positions ? 2 : 1;
          int32_t inputSum[2] = {0, 0};
          for (int h = 0; h < 2; ++h)
            inputSum[h] = gather(src, n, h < real ? pair * 2 + h : -1, h, col);
          // One call covers all the output blocks for the pair and leaves acc as [oc4][2][4], the
          // order indexed below.
          dot(acc, col, weights_.data(), inputSum, size_t(k_), 32,
              size_t(oc4_));
          for (int h = 0; h < real; ++h) {
            const int64_t pos = pair * 2 + h;
            for (int o = 0; o < oc4_; ++o) {
              uint8_t* px =
                  dst + ((int64_t{o} * out_.n + n) * positions + pos) * 4;
              for (int l = 0; l < 4; ++l) {
                // The stored bias is 64-bit, so the sum cannot wrap before apply saturates it.
                px[l] = requant_.apply(bias_[size_t(o) * 4 + l] +
                                       acc[o * 8 + h * 4 + l]);
              }
            }
          }
        }
      });
    }
    return Success;
  }

 private:
  // Fills half h of every 32-byte block of `col` with position `pos` of
  // image n (taps outside the input hold the input offset) and answers the
  // position's input sum. pos < 0: an absent second position.
  int32_t gather(const uint8_t* src, int n, int64_t pos, int h, int8_t* col) {
    for (int k = 0; k < k_; ++k)
      std::memset(col + k * 32 + h * 16, static_cast<int8_t>(input_offset_),
                  16);
    if (pos < 0)
      return 0;
    // Splits the position into row and column: with 5 output columns, position 7 is row 1, column
    // 2.
    const int64_t oy = pos / out_.w, ox = pos % out_.w;
    const int64_t area = in_.area();
    for (int ky = 0; ky < ky_; ++ky) {
      const int64_t iy = oy * sy_ - pad_y_ + int64_t{ky} * dy_;
      if (iy < 0 || iy >= in_.h)
        continue;
      for (int kx = 0; kx < kx_; ++kx) {
        const int64_t ix = ox * sx_ - pad_x_ + int64_t{kx} * dx_;
        if (ix < 0 || ix >= in_.w)
          continue;
        for (int q = 0; q < ic4_; ++q) {
          const int64_t r = (int64_t{ky} * kx_ + kx) * ic4_ + q;
          const uint8_t* p =
              src + ((int64_t{q} * in_.n + n) * area + iy * in_.w + ix) * 4;
          // Piece r goes to block r / 4, slot r % 4, as in the weights: piece 7 lands in block 1,
          // 12 bytes into half h.
          int8_t* d = col + (r / 4) * 32 + h * 16 + (r % 4) * 4;
          // Copies all four lanes, even those past the last real channel. Whatever they hold
          // cancels, since their weights equal the weight offset and the sum below includes them.
          for (int c = 0; c < 4; ++c)
            d[c] = static_cast<int8_t>(p[c] - 128);
        }
      }
    }
    // Covers the fill bytes as well as the real ones, because the kernel multiplies all 16 lanes
    // of every block.
    int64_t sum = 0;
    for (int k = 0; k < k_; ++k) {
      for (int l = 0; l < 16; ++l)
        sum += col[k * 32 + h * 16 + l];
    }
    return fp::saturateInt32(sum * weight_offset_);
  }

  const QuantizedConvolution* params_;
  bool built_ = false;
  int kx_ = 1, ky_ = 1, sx_ = 1, sy_ = 1, dx_ = 1, dy_ = 1, pad_mode_ = 0;
  int oc_ = 0, ic_ = 0, ic4_ = 0, k_ = 0, oc4_ = 0;
  int32_t weight_offset_ = 0, input_offset_ = 0;
  std::vector<int8_t> weights_;  // [oc4][K][4][16]
  // These need 64 bits: with both offsets at -128 the constant alone reaches 2^31 when k_ is 8192.
  std::vector<int64_t> bias_;    // corrected
  Requantizer requant_;
  qd::PackedShape in_, out_;
  int64_t pad_x_ = 0, pad_y_ = 0;
  int threads_ = 1;
  std::unique_ptr<Tensor> gathered_, sums_;
};

// Creation succeeds even for a model the execution cannot run; the refusal comes as an error code
// from its resize.
template <typename T>
class ConvCreator : public CPUBackend::Creator {
 public:
  Execution* onCreate(const std::vector<Tensor*>&,
                      const std::vector<Tensor*>&,
                      const Op* op,
                      Backend* backend) const override {
    return new T(backend, op);
  }
};

}  // namespace cpu_quantized_convolution_detail

bool registerQuantizedDepthwiseConv2D() {
  static const cpu_quantized_convolution_detail::ConvCreator<
      cpu_quantized_convolution_detail::CPUQuantizedDepthwiseConv2D>
      creator;
  return CPUBackend::addCreator(
      static_cast<int32_t>(OpType::QuantizedDepthwiseConv2D), &creator);
}

bool registerTfQuantizedConv2D() {
  static const cpu_quantized_convolution_detail::ConvCreator<
      cpu_quantized_convolution_detail::CPUQuantizedConvolution>
      creator;
  return CPUBackend::addCreator(static_cast<int32_t>(OpType::TfQuantizedConv2D),
                                &creator);
}

}  // namespace Ulmo
