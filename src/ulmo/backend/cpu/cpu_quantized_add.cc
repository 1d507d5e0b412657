// QuantizedAdd: the sum of two uint8 tensors of one shape, each with its own
// zero point and scale, rescaled in Q31 fixed point.
#include <algorithm>
#include <cmath>
#include <vector>

#include "platform/parallel_for.h"
#include "ulmo/backend/cpu/compute/fixed_point.h"
#include "ulmo/backend/cpu/compute/quantized_kernels.h"
#include "ulmo/backend/cpu/cpu_backend.h"
#include "ulmo/backend/cpu/cpu_quantized.h"
#include "ulmo/core/model.h"
#include "ulmo/core/ulmo_log.h"

namespace Ulmo {
namespace cpu_quantized_add_detail {

namespace fp = CPUFixedPoint;
namespace qd = quantized_detail;

// Resize reduces the three zero points and scales to integer constants and, for large tensors, to
// a table. Execute splits the bytes evenly among threads and uses the table when there is one, the
// kernel otherwise.
class CPUQuantizedAdd : public Execution {
 public:
  CPUQuantizedAdd(Backend* backend, const QuantizedAddParams* params)
      : Execution(backend), params_(params) {}

  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override {
    if (inputs.size() < 2 || outputs.empty() || !params_)
      return InputDataError;
    const int64_t bytes = inputs[0]->size64();
    // Only byte counts are compared and nothing is broadcast: byte i of each input yields byte i
    // of the output.
    if (inputs[1]->size64() != bytes || outputs[0]->size64() != bytes) {
      UlmoPrint("QuantizedAdd needs inputs of one size\n");
      return InputDataError;
    }
    // An absent quantisation table reads as its defaults (0, 0).
    auto zeroOf = [](const QuantizedParam* q) {
      return q ? q->zeroPoint() : 0;
    };
    auto scaleOf = [](const QuantizedParam* q) {
      return q ? q->scale() : 0.0f;
    };
    const int32_t z0 = zeroOf(params_->input1Quant());
    const int32_t z1 = zeroOf(params_->input2Quant());
    const int32_t zOut = zeroOf(params_->outputQuant());
    const float s0 = scaleOf(params_->input1Quant());
    const float s1 = scaleOf(params_->input2Quant());
    const float sOut = scaleOf(params_->outputQuant());
    // An input scale of 0 is accepted, but the output scale is a divisor below and must be
    // positive.
    if (!qd::usableZeroPoint(z0) || !qd::usableZeroPoint(z1) ||
        !qd::usableZeroPoint(zOut) || !qd::usableScale(s0) ||
        !qd::usableScale(s1) || !qd::usableScale(sOut) || sOut == 0.0f) {
      UlmoPrint("QuantizedAdd: unusable zero point or scale\n");
      return InputDataError;
    }
    QuantizedAddConstants k;
    k.offset0 = -z0;
    k.offset1 = -z1;
    k.outputOffset = zOut;
    // Dividing both input scales by twice the larger one keeps the ratios at or below 0.5. With s0
    // = 0.5, s1 = 0.25 and sOut = 0.5, twiceMax is 1, the ratios are 0.5 and 0.25, and xOut is
    // 2^-19: the output step undoes both the common divisor and the 2^20 headroom.
    const double twiceMax = 2.0 * std::max<double>(s0, s1);
    int e0 = 0, e1 = 0, eOut = 0;
    // With both input scales 0 the ratios would be 0 / 0, so the step is skipped and the exponents
    // stay 0.
    if (twiceMax > 0) {
      const double xOut = twiceMax / (double{1 << 20} * sOut);
      if (!fp::quantizeMultiplier(s0 / twiceMax, &k.m0, &e0) ||
          !fp::quantizeMultiplier(s1 / twiceMax, &k.m1, &e1) ||
          !fp::quantizeMultiplier(xOut, &k.mOut, &eOut)) {
        return InputDataError;
      }
    }
    // Stored shifts are the negated exponents.
    const int shift0 = -e0, shift1 = -e1, shiftOut = -eOut;
    // This is the 2^20 that xOut divides out again. A byte less its zero point is at most 255 in
    // magnitude, and 255 * 2^20 = 267386880 still fits in 32 bits.
    k.leftMul0 = (1 << 20) << std::max(0, -shift0);
    k.leftMul1 = (1 << 20) << std::max(0, -shift1);
    k.right0 = std::max(0, shift0);
    k.right1 = std::max(0, shift1);
    // At most one of the two output shifts is nonzero: eOut = -18 gives outRight 18 and outLeft 0.
    k.outLeft = std::max(0, -shiftOut);
    k.outRight = std::max(0, shiftOut);
    // A scale ratio past 2^31 needs a shift the 32-bit rounding divide does
    // not have.
    if (k.right0 > 31 || k.right1 > 31 || k.outLeft > 31 || k.outRight > 31 ||
        shift0 < 0 || shift1 < 0) {
      UlmoPrint("QuantizedAdd: scale ratio out of range\n");
      return InputDataError;
    }
    const int activation = params_->activationType();
    // The clamp limits depend on the output's zero point and scale, so they are derived after both
    // have passed the checks.
    fp::activationRangeUint8(activation, zOut, sOut, &k.minOut, &k.maxOut);
    constants_ = k;
    // A large tensor reads each output from a table of every input pair,
    // made once here with the kernel itself: the same bytes, at the cost of
    // one lookup each.
    table_.clear();
    if (bytes >= kTableFrom) {
      std::vector<uint8_t> a(65536), b(65536);
      // Entry i stands for the pair (i >> 8, i & 255): entry 515 holds the sum of a = 2 and b = 3.
      // The lookup in execute must build its index in the same order.
      for (int i = 0; i < 65536; ++i) {
        a[i] = static_cast<uint8_t>(i >> 8);
        b[i] = static_cast<uint8_t>(i);
      }
      table_.resize(65536);
      quantizedAddUint8(a.data(), b.data(), table_.data(), 65536, k);
    }
    return Success;
  }

  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override {
    const int64_t total = inputs[0]->size64();
    const int threads =
        std::max(1, static_cast<CPUBackend*>(backend())->threadNumber());
    // Rounded up so that the chunks cover every byte. With 5 bytes and 4 threads the chunk is 2:
    // three threads take 0-1, 2-3 and 4, and the fourth starts at 6, past the end, and returns.
    const int64_t chunk = (total + threads - 1) / threads;
    const uint8_t* a = inputs[0]->host<uint8_t>();
    const uint8_t* b = inputs[1]->host<uint8_t>();
    uint8_t* out = outputs[0]->host<uint8_t>();
    const QuantizedAddUint8Fn add = quantizedFunctions().quantizedAddUint8;
    const QuantizedAddConstants k = constants_;
    const uint8_t* table = table_.empty() ? nullptr : table_.data();
    platform::ParallelFor(static_cast<size_t>(threads), [&](size_t t) {
      const int64_t begin = static_cast<int64_t>(t) * chunk;
      const int64_t end = std::min(total, begin + chunk);
      if (begin >= end)
        return;
      if (!table) {
        add(a + begin, b + begin, out + begin, size_t(end - begin), k);
        return;
      }
      for (int64_t i = begin; i < end; ++i)
        out[i] = table[(size_t{a[i]} << 8) | b[i]];
    });
    return Success;
  }

 private:
  // Past this many bytes a run amortises the table.
  static constexpr int64_t kTableFrom = int64_t{1} << 18;

  // Borrowed from the op and read again at each resize, so the model data must outlive this
  // execution.
  const QuantizedAddParams* params_;
  QuantizedAddConstants constants_;
  std::vector<uint8_t> table_;
};

// An op without add parameters yields a null pointer here, which the execution accepts and refuses
// at resize.
class QuantizedAddCreator : public CPUBackend::Creator {
 public:
  Execution* onCreate(const std::vector<Tensor*>&,
                      const std::vector<Tensor*>&,
                      const Op* op,
                      Backend* backend) const override {
    return new CPUQuantizedAdd(backend, op->main_as_QuantizedAddParams());
  }
};

}  // namespace cpu_quantized_add_detail

bool registerQuantizedAdd() {
  static const cpu_quantized_add_detail::QuantizedAddCreator creator;
  return CPUBackend::addCreator(static_cast<int32_t>(OpType::QuantizedAdd),
                                &creator);
}

}  // namespace Ulmo
