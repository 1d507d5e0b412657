// TopKV2 (op type 86): the k best values of every last-dimension row and
// their positions. k = 1 runs the rows in parallel through the arg-max row
// kernel; other k select row by row with a bounded heap.
#include <algorithm>
#include <cstdio>

#include "platform/parallel_for.h"
#include "ulmo/backend/cpu/compute/detection_kernels.h"
#include "ulmo/backend/cpu/cpu_backend.h"
#include "ulmo/backend/cpu/cpu_detection.h"
#include "ulmo/core/model.h"
#include "ulmo/core/ulmo_log.h"

namespace Ulmo {

namespace cpu_topkv2_detail {

// Keeps no state between runs: the type, k and the row layout are worked out from the tensors on
// each call, so one instance can serve changing shapes.
class CPUTopKV2 : public Execution {
 public:
  explicit CPUTopKV2(Backend* backend) : Execution(backend) {}

  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override {
    if (inputs.size() < 2 || outputs.size() < 2)
      return InputDataError;
    const Tensor* data = inputs[0];
    const Tensor* kTensor = inputs[1];
    if (data->dimensions() < 1 || kTensor->elementSize() < 1 ||
        kTensor->getType().bytes() != 4) {
      return InputDataError;
    }
    // k is input data, known only at run time, so the output sizes planned earlier may not match
    // it; the capacity check below depends on this value.
    const int k = kTensor->host<int32_t>()[0];
    // Nothing to select counts as success, and the outputs keep whatever they held.
    if (k <= 0)
      return Success;
    const ElementType type = data->getType();
    const bool isFloat = type == kFloat32;
    const bool isInt = type == kInt32;
    if (!isFloat && !isInt) {
      UlmoPrint("TopKV2 data type not supported\n");
      return Unsupported;
    }
    const int n = data->length(data->dimensions() - 1);
    // Product of all dimensions but the last, so it stays 1 for a one-dimensional tensor. A {2, 3,
    // 5} input gives n = 5 and rows = 6, and with k = 2 each output needs 12 elements. The 64-bit
    // type also makes rows * k a 64-bit product.
    int64_t rows = 1;
    for (int i = 0; i + 1 < data->dimensions(); ++i)
      rows *= data->length(i);
    // The outputs must hold rows x k; a plan that gives them less is refused
    // rather than written past.
    if (outputs[0]->elementSize() < rows * k ||
        outputs[1]->elementSize() < rows * k || outputs[0]->getType() != type ||
        outputs[1]->getType().bytes() != 4) {
      return InputDataError;
    }
    int32_t* indices = outputs[1]->host<int32_t>();
    if (k != 1) {
      if (isFloat) {
        topKFloat(n, static_cast<int>(rows), data->host<float>(), k, indices,
                  outputs[0]->host<float>());
      } else {
        topKInt32(n, static_cast<int>(rows), data->host<int32_t>(), k, indices,
                  outputs[0]->host<int32_t>());
      }
      return Success;
    }
    // No more threads than rows, but at least 1, so that zero rows still give a usable task count
    // and loop step.
    const int threads = std::max(
        1, static_cast<int>(std::min<int64_t>(
               rows, static_cast<CPUBackend*>(backend())->threadNumber())));
    platform::ParallelFor(threads, [&](size_t t) {
      // Rows are dealt out in turn: with 10 rows and 4 threads, thread 1 takes rows 1, 5 and 9.
      // With k = 1 row r owns just slot r of each output, so the threads need no lock.
      for (int64_t r = static_cast<int64_t>(t); r < rows; r += threads) {
        if (isFloat) {
          argMaxRowFloat(data->host<float>() + r * n, n,
                         outputs[0]->host<float>() + r, indices + r);
        } else {
          argMaxRowInt32(data->host<int32_t>() + r * n, n,
                         outputs[0]->host<int32_t>() + r, indices + r);
        }
      }
    });
    return Success;
  }
};

class TopKV2Creator : public CPUBackend::Creator {
 public:
  Execution* onCreate(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs,
                      const Op* op,
                      Backend* backend) const override {
    return new CPUTopKV2(backend);
  }
};

}  // namespace cpu_topkv2_detail

bool registerTopKV2() {
  // The registry is handed the address of this object, so it is static and outlives the call.
  static const cpu_topkv2_detail::TopKV2Creator creator;
  return CPUBackend::addCreator(static_cast<int32_t>(OpType::TopKV2), &creator);
}

}  // namespace Ulmo
