/*
 * Normalises a packed tensor with means and variances supplied as inputs 1 and 2, rather than
 * computing them. The constructor copies gamma and beta into zero-padded tables, and onResize
 * checks the image and output. onExecute checks the statistics' layouts, then turns each channel's
 * statistics, gamma and beta into one scale and one shift and applies them to every position.
 * Within a batch entry the channel blocks are processed in parallel, each writing only its own
 * part of the output.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "platform/parallel_for.h"
#include "ulmo/backend/cpu/cpu_backend.h"
#include "ulmo/backend/cpu/cpu_moments.h"
#include "ulmo/core/model.h"
#include "ulmo/core/tensor_utils.h"

namespace Ulmo {
namespace cpu_instance_norm_detail {

// The first `count` values, padded with zeros to whole quads. Only what the
// model holds is kept: channels beyond it read as zero, so a declared count
// larger than the data sizes nothing.
std::vector<float> padded(const flatbuffers::Vector<float>* v, int count) {
  // A null vector or a negative count yields an empty table.
  const int n =
      v ? std::max(0, std::min(static_cast<int>(v->size()), count)) : 0;
  // Rounds up to whole quads: 6 values give a table of 8, the last two zero.
  std::vector<float> out((n + 3) / 4 * 4, 0.0f);
  if (n > 0)
    std::copy(v->begin(), v->begin() + n, out.begin());
  return out;
}

class CPUInstanceNorm : public Execution {
 public:
  CPUInstanceNorm(Backend* backend, const InstanceNormParams* p)
      : Execution(backend) {
    // With null parameters both tables stay empty, so gamma and beta read as zero for every
    // channel.
    const int c = p ? p->channels() : 0;
    gamma_ = padded(p ? p->gamma() : nullptr, c);
    beta_ = padded(p ? p->beta() : nullptr, c);
    epsilon_ = p ? p->epsilon() : 0.001f;
  }

  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override {
    if (inputs.size() < 3 || outputs.empty())
      return InputDataError;
    const Tensor* in = inputs[0];
    // onExecute uses one offset for input and output, which requires the packed layout and equal
    // shapes.
    if (in->dimensions() < 2 || in->getType() != kFloat32 ||
        TensorUtils::describe(in)->layout != DataFormat::NC4HW4 ||
        outputs[0]->shape() != in->shape()) {
      return InputDataError;
    }
    return Success;
  }

  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override {
    const Tensor* in = inputs[0];
    const int B = in->length(0), C = in->length(1);
    if (B == 0)
      return Success;
    const StatisticsLayout meanAt(inputs[1], B, C);
    const StatisticsLayout varAt(inputs[2], B, C);
    // The statistics are checked here, not in onResize, so a bad layout is reported at execution,
    // before any output is written.
    if (!meanAt.valid() || !varAt.valid())
      return InputDataError;
    // Positions per channel: 12 for shape [2, 5, 4, 3], and 1 when there are no dimensions after
    // the channels.
    int64_t P = 1;
    for (int i = 2; i < in->dimensions(); ++i)
      P *= in->length(i);
    const float* x = in->host<float>();
    float* y = outputs[0]->host<float>();
    const float* mean = inputs[1]->host<float>();
    const float* var = inputs[2]->host<float>();
    const int Q = (C + 3) / 4;
    // Gamma and beta beyond the table's channels are zero.
    const auto at = [](const std::vector<float>& v, int c) {
      return c < static_cast<int>(v.size()) ? v[c] : 0.0f;
    };
    for (int b = 0; b < B; ++b) {
      platform::ParallelFor(Q, [&](size_t q) {
        float scale[4], shift[4];
        for (int j = 0; j < 4; ++j) {
          // With C = 5, block 1 covers channels 4 to 7, of which 5 to 7 are padding.
          const int c = 4 * static_cast<int>(q) + j;
          // Padding lanes have no statistics: mean 0, variance 1.
          const float m = c < C ? mean[meanAt.index(b, c)] : 0.0f;
          const float v = c < C ? var[varAt.index(b, c)] : 1.0f;
          // Epsilon keeps the divisor above zero when a channel's variance is 0 and epsilon is
          // positive.
          const float r = at(gamma_, c) / std::sqrt(v + epsilon_);
          scale[j] = r;
          // Folds (x - m) * r + beta into x * r + (beta - m * r), so the inner loop needs one
          // multiplication and one addition. With r = 1, beta = 1 and m = 3 the shift is -2, and x
          // = 5 becomes 3.
          shift[j] = at(beta_, c) - m * r;
        }
        // Blocks are outer and batches inner: block 1 of batch 0, with B = 2 and P = 12, starts at
        // 2 * 12 * 4 = 96.
        const int64_t offset = (int64_t(q) * B + b) * P * 4;
        const float* s = x + offset;
        float* d = y + offset;
        for (int64_t p = 0; p < P; ++p) {
          for (int j = 0; j < 4; ++j)
            d[4 * p + j] = s[4 * p + j] * scale[j] + shift[j];
        }
      });
    }
    return Success;
  }

 private:
  // Lengths are multiples of four and may fall short of the tensor's channels, so reads go through
  // the bounds-checked lambda in onExecute.
  std::vector<float> gamma_, beta_;
  float epsilon_ = 0.001f;
};

class InstanceNormCreator : public CPUBackend::Creator {
 public:
  Execution* onCreate(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs,
                      const Op* op,
                      Backend* backend) const override {
    return new CPUInstanceNorm(backend, mainAsInstanceNorm(op));
  }
};

}  // namespace cpu_instance_norm_detail

bool registerInstanceNorm() {
  // Kept static so that the registered pointer stays valid.
  static const cpu_instance_norm_detail::InstanceNormCreator creator;
  return CPUBackend::addCreator(static_cast<int32_t>(OpType::InstanceNorm),
                                &creator);
}

}  // namespace Ulmo
