// NonMaxSuppressionV2 (op type 90): greedy single-class suppression of
// overlapping boxes, the kept indices written in selection order.
#include <algorithm>
#include <cfloat>
#include <vector>

#include "ulmo/backend/cpu/compute/detection_kernels.h"
#include "ulmo/backend/cpu/cpu_backend.h"
#include "ulmo/backend/cpu/cpu_detection.h"
#include "ulmo/core/model.h"

namespace Ulmo {

namespace cpu_nms_detail {

// Takes boxes, scores, the maximum number of outputs and the overlap threshold, in that order. It
// checks that the tensors are large enough, leaves the selection to suppressOverlappingBoxes and
// copies the indices out.
class CPUNonMaxSuppressionV2 : public Execution {
 public:
  explicit CPUNonMaxSuppressionV2(Backend* backend) : Execution(backend) {}

  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override {
    if (inputs.size() < 4 || outputs.empty())
      return InputDataError;
    const Tensor* boxes = inputs[0];
    const Tensor* scores = inputs[1];
    if (boxes->dimensions() < 1 || inputs[2]->elementSize() < 1 ||
        inputs[3]->elementSize() < 1) {
      return InputDataError;
    }
    if (boxes->getType() != kFloat32 || scores->getType() != kFloat32)
      return Unsupported;
    const int count = boxes->length(0);
    // Every box needs its 4 coordinates and a score.
    if (boxes->elementSize() < int64_t{4} * count ||
        scores->elementSize() < count) {
      return InputDataError;
    }
    // Both limits are read on each run, so they may change between runs without a resize.
    const int maxOutputs = inputs[2]->host<int32_t>()[0];
    const float iou = inputs[3]->host<float>()[0];
    suppressOverlappingBoxes(boxes->host<float>(), scores->host<float>(), count,
                             maxOutputs, &selected_, iou, -FLT_MAX);
    // The copy stops at the shorter of the two lengths: 5 kept boxes and room for 3 give the first
    // 3 in selection order.
    const size_t n = std::min<size_t>(
        selected_.size(), static_cast<size_t>(outputs[0]->elementSize()));
    std::copy_n(selected_.begin(), n, outputs[0]->host<int32_t>());
    return Success;
  }

 private:
  std::vector<int32_t> selected_;
};

class NonMaxSuppressionV2Creator : public CPUBackend::Creator {
 public:
  Execution* onCreate(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs,
                      const Op* op,
                      Backend* backend) const override {
    return new CPUNonMaxSuppressionV2(backend);
  }
};

}  // namespace cpu_nms_detail

bool registerNonMaxSuppressionV2() {
  // The registry is given a pointer to the creator, so it has static storage and outlives this
  // call.
  static const cpu_nms_detail::NonMaxSuppressionV2Creator creator;
  return CPUBackend::addCreator(
      static_cast<int32_t>(OpType::NonMaxSuppressionV2), &creator);
}

}  // namespace Ulmo
