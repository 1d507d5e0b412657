// EltwiseInt8: channel-wise sum of two int8 tensors, each dequantised with
// its per-channel scales and requantised with the output's, saturated to
// [-127, 127] and truncated toward zero.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "platform/parallel_for.h"
#include "ulmo/backend/cpu/cpu_backend.h"
#include "ulmo/backend/cpu/cpu_quantized.h"
#include "ulmo/core/model.h"
#include "ulmo/core/ulmo_log.h"

namespace Ulmo {
namespace cpu_eltwise_int8_detail {

// Scale slots are ordered input 0, input 1, output. The constructor fills them, onResize checks
// them against the tensor shape, and onExecute reads them without further checks, so a successful
// onResize has to come first.
class CPUEltwiseInt8 : public Execution {
 public:
  CPUEltwiseInt8(Backend* backend, const Op* op) : Execution(backend) {
    const EltwiseInt8Params* p = mainAsEltwiseInt8(op);
    const QuantParams* tables[3] = {p ? p->inputQuant0() : nullptr,
                                    p ? p->inputQuant1() : nullptr,
                                    p ? p->outputQuant() : nullptr};
    // Stops at the first failed acquisition, which leaves that slot and the later ones null. Both
    // the destructor and onResize test for null slots.
    for (int i = 0; i < 3 && valid_; ++i)
      valid_ = load(i, tables[i]);
  }

  ~CPUEltwiseInt8() override {
    for (auto& s : scales_) {
      if (s)
        backend()->onReleaseBuffer(s.get(), Static);
    }
  }

  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override {
    if (inputs.size() < 2 || outputs.empty())
      return InputDataError;
    // A null slot means a buffer could not be acquired during construction, hence OutOfMemory
    // rather than InputDataError.
    if (!scales_[0] || !scales_[1] || !scales_[2])
      return OutOfMemory;
    const quantized_detail::PackedShape s =
        quantized_detail::packedShapeOf(inputs[0]);
    // The first factor is widened so that the whole product is computed in 64 bits. With 2 blocks,
    // batch 1 and area 9 it gives 2 * 4 * 1 * 9 = 72 bytes.
    const int64_t bytes = int64_t{s.blocks()} * 4 * s.n * s.area();
    // The tasks read whole channel blocks of every tensor and scale vector.
    for (const Tensor* t : {inputs[0], inputs[1], outputs[0]}) {
      if (t->size64() < bytes)
        return InputDataError;
    }
    for (const auto& v : scales_) {
      if (v->length(0) < s.blocks() * 4) {
        UlmoPrint("EltwiseInt8: %d scales for %d channels\n", v->length(0),
                  s.c);
        return InputDataError;
      }
    }
    // Stored only once all checks have passed; onExecute takes its loop bounds from this copy.
    shape_ = s;
    return Success;
  }

  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override {
    const quantized_detail::PackedShape s = shape_;
    const int8_t* in0 = inputs[0]->host<int8_t>();
    const int8_t* in1 = inputs[1]->host<int8_t>();
    int8_t* out = outputs[0]->host<int8_t>();
    const float* scale0 = scales_[0]->host<float>();
    const float* scale1 = scales_[1]->host<float>();
    const float* scaleOut = scales_[2]->host<float>();
    const int64_t area = s.area();
    for (int n = 0; n < s.n; ++n) {
      // Each task writes one channel block of one batch entry, so tasks never touch the same
      // output bytes.
      platform::ParallelFor(size_t(s.blocks()), [&](size_t zIndex) {
        const int64_t z = static_cast<int64_t>(zIndex);
        // The engine's packed order: block outer, batch inner.
        const int64_t base = (z * s.n + n) * area * 4;
        // With 2 batches and area 3, block 1 of batch 0 starts at (1 * 2 + 0) * 3 * 4 = 24.
        for (int64_t i = 0; i < area; ++i) {
          for (int j = 0; j < 4; ++j) {
            const int64_t e = base + 4 * i + j;
            const int64_t c = 4 * z + j;
            // The output scale is a multiplier, not a divisor. Inputs 10 and 6 with scales 0.5 and
            // 0.25 sum to 6.5; an output scale of 0.5 gives 3.25, stored as 3, and -3.25 would be
            // stored as -3.
            float x = (in1[e] * scale1[c] + in0[e] * scale0[c]) * scaleOut[c];
            // NaN is replaced first because clamp would let it through, and converting NaN or an
            // out-of-range float to int8_t is undefined.
            x = std::isnan(x) ? 0.0f : std::clamp(x, -127.0f, 127.0f);
            out[e] = static_cast<int8_t>(x);  // truncation toward zero
          }
        }
      });
    }
    return Success;
  }

 private:
  // Copies one table into a Static buffer of its own; a null table or vector counts as zero
  // values. Returns false only when the buffer cannot be acquired.
  bool load(int index, const QuantParams* table) {
    const auto* values = table ? table->conversionScales() : nullptr;
    const int count = values ? static_cast<int>(values->size()) : 0;
    // At least one block, so that an absent vector is refused at resize as
    // too short rather than as a failed acquisition.
    const int entries = std::max(4, (count + 3) / 4 * 4);
    // The length is rounded up to whole blocks of four, so 6 scales take 8 entries.
    scales_[index].reset(Tensor::create({entries}, kFloat32));
    if (!backend()->onAcquireBuffer(scales_[index].get(), Static)) {
      // Nothing to release for this one; the destructor releases the rest.
      scales_[index].reset();
      return false;
    }
    float* dst = scales_[index]->host<float>();
    // Entries past the table's end stay zero, so lanes that only pad the last block come out as 0.
    std::memset(dst, 0, sizeof(float) * entries);
    if (count > 0)
      std::memcpy(dst, values->data(), sizeof(float) * count);
    return true;
  }

  std::unique_ptr<Tensor> scales_[3];
  quantized_detail::PackedShape shape_;
};

class EltwiseInt8Creator : public CPUBackend::Creator {
 public:
  Execution* onCreate(const std::vector<Tensor*>&,
                      const std::vector<Tensor*>&,
                      const Op* op,
                      Backend* backend) const override {
    return new CPUEltwiseInt8(backend, op);
  }
};

}  // namespace cpu_eltwise_int8_detail

bool registerEltwiseInt8() {
  // Registered by address, so the creator has static storage and outlives this call.
  static const cpu_eltwise_int8_detail::EltwiseInt8Creator creator;
  return CPUBackend::addCreator(static_cast<int32_t>(OpType::EltwiseInt8),
                                &creator);
}

}  // namespace Ulmo
