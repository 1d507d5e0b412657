/*
 * Computes a mean and a variance for each channel of each batch entry in a packed float tensor,
 * and registers the operator with the CPU backend. The resize checks the layout and axes and plans
 * a temporary of the input's shape. The run then makes three passes over blocks of four channels:
 * means into the first output, squared differences into the temporary, and their means into the
 * second output. The second pass reads the means back from the output, so the passes cannot be
 * merged or reordered. StatisticsLayout decides where each value is stored and whether the tensor
 * can hold it.
 */
#include "ulmo/backend/cpu/cpu_moments.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/parallel_for.h"
#include "ulmo/backend/cpu/cpu_backend.h"
#include "ulmo/core/model.h"
#include "ulmo/core/tensor_utils.h"
#include "ulmo/core/ulmo_log.h"

namespace Ulmo {

StatisticsLayout::StatisticsLayout(const Tensor* t, int batch, int channels)
    : batch_(batch), channels_(channels) {
  // An early return leaves valid_ false, which onExecute turns into InputDataError.
  if (!t || !t->host<float>() || t->getType() != kFloat32)
    return;
  if (TensorUtils::describe(t)->layout == DataFormat::NC4HW4 &&
      t->dimensions() >= 2) {
    // Packed: only the {batch, channels, ...} shape places channels in
    // blocks the way the plane's statistics are addressed.
    if (t->length(0) != batch || t->length(1) != channels)
      return;
    // With batch 2 and area 1, channel 5 of batch 1 is at ((1 * 2 + 1) * 1) * 4 + 1 = 13.
    packed_ = true;
    for (int i = 2; i < t->dimensions(); ++i)
      area_ *= t->length(i);
    valid_ = area_ >= 1;
    return;
  }
  // In the unpacked case only the capacity counts, not the shape: batch 2 with 6 channels needs 12
  // floats.
  valid_ = t->size64() / 4 >= int64_t{batch} * channels;
}

namespace cpu_moments_detail {

// Sums of the P positions of one quad, per lane, divided by P.
void quadMeans(const float* quad, int64_t P, float* means) {
  float sum[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  for (int64_t p = 0; p < P; ++p) {
    for (int j = 0; j < 4; ++j)
      sum[j] += quad[4 * p + j];
  }
  // An empty plane yields 0 instead of a division by zero.
  for (int j = 0; j < 4; ++j)
    means[j] = P > 0 ? sum[j] / static_cast<float>(P) : 0.0f;
}

class CPUMoments : public Execution {
 public:
  // Absent parameters or dims leave axes_ empty, and onResize then accepts the input without an
  // axis check.
  CPUMoments(Backend* backend, const MomentsParams* p) : Execution(backend) {
    if (p && p->dims())
      axes_.assign(p->dims()->begin(), p->dims()->end());
    keep_dims_ = !p || p->keepDims();
  }

  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override {
    if (inputs.empty() || outputs.size() < 2)
      return InputDataError;
    const Tensor* in = inputs[0];
    if (in->dimensions() < 2 || in->getType() != kFloat32 ||
        TensorUtils::describe(in)->layout != DataFormat::NC4HW4) {
      return InputDataError;
    }
    // The kernel averages over every axis after the channels: other axes
    // are refused rather than answered with the wrong statistics.
    for (size_t i = 0; i < axes_.size(); ++i) {
      // The list must be complete and ascending: a 4-D input takes {2, 3}, while {2} or {3, 2} is
      // refused.
      if (axes_.size() != static_cast<size_t>(in->dimensions() - 2) ||
          axes_[i] != static_cast<int>(i) + 2) {
        UlmoPrint(
            "Moments: only the axes after the channels (2 to %d) are "
            "supported\n",
            in->dimensions() - 1);
        return Unsupported;
      }
    }
    temp_.reset(Tensor::create(in->shape(), kFloat32, Tensor::CAFFE_C4));
    TensorUtils::describe(temp_.get())->layout = DataFormat::NC4HW4;
    // Without the squared differences' memory the run would write nowhere.
    if (!backend()->onAcquireBuffer(temp_.get(), Dynamic)) {
      temp_.reset();
      return OutOfMemory;
    }
    // temp_ is still used in onExecute after this release. Its contents only have to last from the
    // second pass to the third of the same run.
    backend()->onReleaseBuffer(temp_.get(), Dynamic);
    return Success;
  }

  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override {
    const Tensor* in = inputs[0];
    const int B = in->length(0), C = in->length(1);
    int64_t P = 1;
    for (int i = 2; i < in->dimensions(); ++i)
      P *= in->length(i);
    const StatisticsLayout meanAt(outputs[0], B, C);
    const StatisticsLayout varAt(outputs[1], B, C);
    if (!meanAt.valid() || !varAt.valid())
      return InputDataError;
    const int Q = (C + 3) / 4;
    const float* x = in->host<float>();
    float* tmp = temp_->host<float>();
    float* mean = outputs[0]->host<float>();
    float* var = outputs[1]->host<float>();
    // Blocks are the outer dimension and batches the inner one. With B = 2 and P = 12, quad (b =
    // 1, q = 1) starts at float (2 + 1) * 12 * 4 = 144.
    auto quad = [&](auto* base, int b, int q) {
      return base + (int64_t{q} * B + b) * P * 4;
    };
    // Padding lanes are computed but never stored: the outputs hold C
    // channels only.
    auto store = [&](float* out, const StatisticsLayout& at, int b, int q,
                     const float* v) {
      for (int j = 0; j < 4 && 4 * q + j < C; ++j)
        out[at.index(b, 4 * q + j)] = v[j];
    };
    for (int b = 0; b < B; ++b) {
      platform::ParallelFor(Q, [&](size_t q) {
        float m[4];
        quadMeans(quad(x, b, q), P, m);
        store(mean, meanAt, b, q, m);
      });
    }
    for (int b = 0; b < B; ++b) {
      platform::ParallelFor(Q, [&](size_t q) {
        // Padding lanes have no stored mean to read, so theirs stays 0.
        float m[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        for (int j = 0; j < 4 && 4 * int(q) + j < C; ++j)
          m[j] = mean[meanAt.index(b, 4 * q + j)];
        const float* s = quad(x, b, q);
        float* d = quad(tmp, b, q);
        for (int64_t p = 0; p < P; ++p) {
          for (int j = 0; j < 4; ++j) {
            const float diff = s[4 * p + j] - m[j];
            d[4 * p + j] = diff * diff;
          }
        }
      });
    }
    for (int b = 0; b < B; ++b) {
      platform::ParallelFor(Q, [&](size_t q) {
        // Dividing by P, not P - 1, gives the population variance: values 1 and 3 have mean 2,
        // squared differences 1 and 1, and variance 1.
        float v[4];
        quadMeans(quad(tmp, b, q), P, v);
        store(var, varAt, b, q, v);
      });
    }
    return Success;
  }

 private:
  std::vector<int> axes_;
  bool keep_dims_ = true;
  std::unique_ptr<Tensor> temp_;
};

class MomentsCreator : public CPUBackend::Creator {
 public:
  Execution* onCreate(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs,
                      const Op* op,
                      Backend* backend) const override {
    return new CPUMoments(backend, mainAsMoments(op));
  }
};

}  // namespace cpu_moments_detail

bool registerMoments() {
  static const cpu_moments_detail::MomentsCreator creator;
  return CPUBackend::addCreator(static_cast<int32_t>(OpType::Moments),
                                &creator);
}

}  // namespace Ulmo
