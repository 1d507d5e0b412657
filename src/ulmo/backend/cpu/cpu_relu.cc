// The rectifiers on the CPU: ReLU (with an optional leak slope; also a
// PReLU of one slope), PReLU with a slope per channel, and ReLU6 as a
// clamp. Float work runs in whole packs of four through the core kernels;
// a remainder of fewer than four values goes through one padded pack.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/parallel_for.h"
#include "ulmo/backend/cpu/core_functions.h"
#include "ulmo/backend/cpu/cpu_backend.h"
#include "ulmo/backend/cpu/cpu_elementwise.h"
#include "ulmo/core/model.h"
#include "ulmo/core/tensor_utils.h"

namespace Ulmo {
namespace {

constexpr int kPack = 4;

// Runs `kernel(dst, src, packs)` over the whole packs of `count` floats,
// split into contiguous ranges over the threads, then the remainder
// through one padded pack.
template <typename Kernel>
void OverPacks(const CPUBackend* cpu,
               float* dst,
               const float* src,
               int count,
               const Kernel& kernel) {
  const int packs = count / kPack;
  const int rest = count % kPack;
  if (packs > 0) {
    const int threads = std::max(1, std::min(cpu->threadNumber(), packs));
    platform::ParallelFor(threads, [&](size_t t) {
      const int begin =
          static_cast<int>(static_cast<int64_t>(packs) * t / threads);
      const int end =
          static_cast<int>(static_cast<int64_t>(packs) * (t + 1) / threads);
      if (end > begin)
        kernel(dst + begin * kPack, src + begin * kPack, end - begin);
    });
  }
  if (rest > 0) {
    float in[kPack] = {};
    float out[kPack] = {};
    std::memcpy(in, src + packs * kPack, rest * sizeof(float));
    kernel(out, in, 1);
    std::memcpy(dst + packs * kPack, out, rest * sizeof(float));
  }
}

class CPURelu : public Execution {
 public:
  CPURelu(Backend* backend, float slope) : Execution(backend) {
    std::fill(slope_, slope_ + kPack, slope);
  }

  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override {
    auto* cpu = static_cast<CPUBackend*>(backend());
    const Tensor* in = inputs[0];
    if (outputs[0]->size() < in->size())
      return InputDataError;
    if (in->getType() == kInt8) {
      // The slope does not apply to 8-bit data.
      const int n = in->size();
      const auto* s = in->host<int8_t>();
      auto* d = outputs[0]->host<int8_t>();
      for (int i = 0; i < n; ++i)
        d[i] = s[i] < 0 ? 0 : s[i];
      return Success;
    }
    // The kernels read and write 32-bit floats.
    if (in->getType() != kFloat32)
      return InputDataError;
    const float* slope = slope_;
    auto prelu = cpu->functions()->preluC4;
    OverPacks(cpu, outputs[0]->host<float>(), in->host<float>(),
              cpu->getTensorSize(in), [&](float* d, const float* s, int packs) {
                prelu(d, s, slope, packs, 1);
              });
    return Success;
  }

 private:
  float slope_[kPack];
};

class CPURelu6 : public Execution {
 public:
  CPURelu6(Backend* backend, float minValue, float maxValue)
      : Execution(backend), post_{1.0f, 0.0f, minValue, maxValue} {}

  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override {
    auto* cpu = static_cast<CPUBackend*>(backend());
    if (outputs[0]->size() < inputs[0]->size() ||
        inputs[0]->getType() != kFloat32) {
      return InputDataError;
    }
    static const float kZeroBias[kPack] = {};
    const float* post = post_;
    auto clamp = cpu->functions()->addBiasAndClamp;
    OverPacks(cpu, outputs[0]->host<float>(), inputs[0]->host<float>(),
              cpu->getTensorSize(inputs[0]),
              [&](float* d, const float* s, int packs) {
                clamp(d, s, kZeroBias, packs, 0, 0, 1, post);
              });
    return Success;
  }

 private:
  float post_[4];
};

// One slope per channel; the slopes past the count are 0, so padding
// lanes of a packed tensor stay as they are when non-negative and become 0
// otherwise.
class CPUPRelu : public Execution {
 public:
  CPUPRelu(Backend* backend, const float* slopes, int count)
      : Execution(backend),
        slopes_((std::max(count, 0) + kPack - 1) / kPack * kPack, 0.0f) {
    if (slopes && count > 0)
      std::copy(slopes, slopes + count, slopes_.begin());
  }

  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override {
    auto* cpu = static_cast<CPUBackend*>(backend());
    const Tensor* in = inputs[0];
    if (in->getType() != kFloat32 || in->dimensions() < 2 ||
        outputs[0]->size() < in->size()) {
      return InputDataError;
    }
    const int batch = in->length(0);
    const int channels = in->length(1);
    int area = 1;
    for (int i = 2; i < in->dimensions(); ++i)
      area *= in->length(i);
    const int blocks = (channels + kPack - 1) / kPack;
    // A slope list shorter than the channels would be read past its end.
    if (static_cast<int>(slopes_.size()) < blocks * kPack)
      return InputDataError;
    const float* src = in->host<float>();
    float* dst = outputs[0]->host<float>();
    const bool packed = TensorUtils::describe(in)->layout == DataFormat::NC4HW4;
    auto prelu = cpu->functions()->preluC4;
    if (packed) {
      // Planes in memory order: channel block outermost, then batch.
      const int planes = blocks * batch;
      const int threads = std::max(1, std::min(cpu->threadNumber(), planes));
      platform::ParallelFor(threads, [&](size_t t) {
        for (int p = static_cast<int>(t); p < planes; p += threads) {
          const int64_t offset = static_cast<int64_t>(p) * area * kPack;
          prelu(dst + offset, src + offset,
                slopes_.data() + (p / batch) * kPack, area, 1);
        }
      });
      return Success;
    }
    // Channel-first planes of `area` values, one slope each.
    for (int n = 0; n < batch; ++n) {
      for (int c = 0; c < channels; ++c) {
        const int64_t offset = (static_cast<int64_t>(n) * channels + c) * area;
        const float slope = slopes_[c];
        for (int i = 0; i < area; ++i) {
          const float x = src[offset + i];
          dst[offset + i] = x < 0.0f ? x * slope : x;
        }
      }
    }
    return Success;
  }

 private:
  std::vector<float> slopes_;
};

class CPUReluCreator : public CPUBackend::Creator {
 public:
  Execution* onCreate(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs,
                      const Op* op,
                      Backend* backend) const override {
    if (inputs.empty() || outputs.empty())
      return nullptr;
    if (op->type() == OpType::ReLU) {
      const ReluParams* params = mainAsRelu(op);
      return new CPURelu(backend, params ? params->slope() : 0.0f);
    }
    const PReluParams* params = mainAsPRelu(op);
    const auto* slopes = params ? params->slopes() : nullptr;
    const int count = slopes ? static_cast<int>(slopes->size()) : 0;
    if (params && params->slopeCount() == 1 && count >= 1)
      return new CPURelu(backend, slopes->Get(0));
    // The stored slopes, not the declared count, bound what is read.
    return new CPUPRelu(backend, slopes ? slopes->data() : nullptr, count);
  }
};

class CPURelu6Creator : public CPUBackend::Creator {
 public:
  Execution* onCreate(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs,
                      const Op* op,
                      Backend* backend) const override {
    if (inputs.empty() || outputs.empty())
      return nullptr;
    const Relu6Params* params = mainAsRelu6(op);
    return new CPURelu6(backend, params ? params->minValue() : 0.0f,
                        params ? params->maxValue() : 6.0f);
  }
};

const CPUBackend::Creator* ReluCreator() {
  static const CPUReluCreator creator;
  return &creator;
}

}  // namespace

bool registerRelu() {
  return CPUBackend::addCreator(static_cast<int32_t>(OpType::ReLU),
                                ReluCreator());
}

bool registerPRelu() {
  return CPUBackend::addCreator(static_cast<int32_t>(OpType::PReLU),
                                ReluCreator());
}

bool registerRelu6() {
  static const CPURelu6Creator creator;
  return CPUBackend::addCreator(static_cast<int32_t>(OpType::ReLU6), &creator);
}

}  // namespace Ulmo
