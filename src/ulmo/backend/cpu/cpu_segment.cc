// Segment (op type 45): the mean of consecutive rows sharing a segment. A
// new segment starts only where the id exceeds the current one by exactly
// one; any other id keeps the row in the current segment.
#include <cstdint>
#include <cstring>

#include "ulmo/backend/cpu/cpu_backend.h"
#include "ulmo/backend/cpu/cpu_misc_ops.h"
#include "ulmo/core/model.h"

namespace Ulmo {
namespace cpu_segment_detail {

class CPUSegmentMean : public Execution {
 public:
  using Execution::Execution;

  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override {
    if (inputs.size() < 2 || outputs.empty())
      return InputDataError;
    const Tensor* in = inputs[0];
    if (in->getType() != kFloat32 || outputs[0]->getType() != kFloat32 ||
        inputs[1]->getType().bytes() != 4 || in->size() < 0 ||
        outputs[0]->size() < 0) {
      return InputDataError;
    }
    inner_ = 1;
    for (int i = 1; i < in->dimensions(); ++i)
      inner_ *= in->length(i);
    return Success;
  }

  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override {
    const Tensor* in = inputs[0];
    Tensor* out = outputs[0];
    std::memset(out->buffer(), 0, out->size());
    const int64_t rows = in->dimensions() > 0 ? in->length(0) : 1;
    if (inputs[1]->elementSize() < rows || in->elementSize() < rows * inner_)
      return InputDataError;
    // Rows whose segment lies past the planned output are dropped rather
    // than written past it.
    const int64_t outRows = inner_ > 0 ? out->elementSize() / inner_ : 0;
    const int32_t* ids = inputs[1]->host<int32_t>();
    const float* src = in->host<float>();
    float* dst = out->host<float>();
    int64_t j = 0;
    int64_t m = 0;
    auto finish = [&] {
      // An empty segment stays 0: 0 / 0 would make it NaN.
      if (m > 0 && j < outRows) {
        for (int64_t k = 0; k < inner_; ++k)
          dst[j * inner_ + k] /= static_cast<float>(m);
      }
    };
    for (int64_t i = 0; i < rows; ++i) {
      if (int64_t{ids[i]} - j == 1) {
        finish();
        m = 0;
        ++j;
      }
      if (j >= outRows)
        break;
      for (int64_t k = 0; k < inner_; ++k)
        dst[j * inner_ + k] += src[i * inner_ + k];
      ++m;
    }
    finish();
    return Success;
  }

 private:
  int64_t inner_ = 1;
};

class CPUSegmentMeanCreator : public CPUBackend::Creator {
 public:
  Execution* onCreate(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs,
                      const Op* op,
                      Backend* backend) const override {
    return new CPUSegmentMean(backend);
  }
};

}  // namespace cpu_segment_detail

bool registerSegmentMean() {
  static const cpu_segment_detail::CPUSegmentMeanCreator creator;
  return CPUBackend::addCreator(static_cast<int32_t>(OpType::Segment),
                                &creator);
}

}  // namespace Ulmo
