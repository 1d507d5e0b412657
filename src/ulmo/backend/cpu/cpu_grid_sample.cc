// GridSample (op type 604): a packed (NC4HW4) image sampled at the
// normalised positions of a grid [N, H', W', 2]. The core table converts a
// batch's grid to pixel coordinates, then samples one output row of one
// channel block per work item.
#include <algorithm>
#include <cstdio>
#include <memory>

#include "platform/parallel_for.h"
#include "ulmo/backend/cpu/core_functions.h"
#include "ulmo/backend/cpu/cpu_backend.h"
#include "ulmo/backend/cpu/cpu_detection.h"
#include "ulmo/core/model.h"
#include "ulmo/core/ulmo_log.h"

namespace Ulmo {

namespace cpu_grid_sample_detail {

// onResize checks the shapes and reserves one scratch buffer of pixel coordinates. For each batch,
// onExecute refills that buffer and then samples all output rows from it in parallel.
class CPUGridSample : public Execution {
 public:
  CPUGridSample(const Op* op, Backend* backend) : Execution(backend) {
    const GridSampleParams* p = mainAsGridSample(op);
    // Without parameters the defaults of the fields stay in force.
    if (p) {
      mode_ = p->mode();
      padding_ = p->paddingMode();
      align_corners_ = p->alignCorners() != 0;
    }
  }

  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override {
    if (inputs.size() < 2 || outputs.empty())
      return InputDataError;
    const Tensor* in = inputs[0];
    const Tensor* grid = inputs[1];
    const Tensor* out = outputs[0];
    if (in->dimensions() != 4 || grid->dimensions() != 4 ||
        out->dimensions() != 4 || grid->getType() != kFloat32) {
      return InputDataError;
    }
    // The grid must give one (x, y) pair per output pixel of every batch.
    const int outH = out->length(2), outW = out->length(3);
    // The grid may hold more batches than the image; the surplus is not read. Output batch and
    // channel counts must equal the input's, because onExecute uses the input's counts to address
    // both tensors.
    if (grid->length(0) < in->length(0) || grid->length(1) != outH ||
        grid->length(2) != outW || grid->length(3) < 2 ||
        out->length(0) != in->length(0) || out->length(1) != in->length(1)) {
      return InputDataError;
    }
    // Room for the (x, y) pairs of a single batch: a 4 x 5 output needs 40 floats. An empty output
    // still asks for one element.
    coordinates_.reset(
        Tensor::create({1, std::max(1, outH * outW * 2)}, kFloat32));
    if (!backend()->onAcquireBuffer(coordinates_.get(), Dynamic))
      return OutOfMemory;
    // Given back straight after being acquired, although onExecute writes through it later.
    // Nothing in it may be expected to survive between runs; the coordinates are recomputed for
    // each batch.
    backend()->onReleaseBuffer(coordinates_.get(), Dynamic);
    return Success;
  }

  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override {
    auto* cpu = static_cast<CPUBackend*>(backend());
    const CoreFunctionTable* core = cpu->functions();
    const Tensor* in = inputs[0];
    const Tensor* grid = inputs[1];
    const Tensor* out = outputs[0];
    const int batch = in->length(0);
    const int blocks = (in->length(1) + 3) / 4;
    const int inH = in->length(2), inW = in->length(3);
    const int outH = out->length(2), outW = out->length(3);
    const int64_t inPlane = int64_t{inH} * inW;
    const int64_t outPlane = int64_t{outH} * outW;
    float* coordinates = coordinates_->host<float>();
    const float* src = in->host<float>();
    float* dst = out->host<float>();
    const int items = blocks * outH;
    // No more tasks than rows, and at least one, so the stride of the loop below is never zero
    // even when there are no items.
    const int threads = std::max(1, std::min(cpu->threadNumber(), items));
    for (int n = 0; n < batch; ++n) {
      // Has to finish before the rows of this batch are sampled. The next batch overwrites the
      // same buffer, so the batch loop itself cannot run in parallel.
      core->gridSampleComputeCoordinates(
          coordinates, grid->host<float>() + int64_t{n} * grid->stride(0), inH,
          inW, outH, outW, grid->stride(1), align_corners_);
      platform::ParallelFor(threads, [&](size_t t) {
        // Work is dealt out in strides: with 10 items and 4 tasks, task 1 handles items 1, 5 and
        // 9.
        for (int a = static_cast<int>(t); a < items; a += threads) {
          // With outH 4, item 6 is block 1, row 2.
          const int p = a / outH, y = a % outH;
          // Blocks are the outer dimension and batches the inner one. For block 1, batch 0 of 2,
          // row 2 of a 4 x 3 output, the offset is (2 * 12 + 2 * 3) * 4 = 120 floats. The
          // coordinate offset does not depend on the block, as all channels share the same
          // positions.
          core->gridSampleInterpolate(
              dst +
                  ((int64_t{p} * batch + n) * outPlane + int64_t{y} * outW) * 4,
              src + (int64_t{p} * batch + n) * inPlane * 4,
              coordinates + int64_t{y} * outW * 2, inH, inW, outW, mode_ == 1,
              padding_ == 0);
        }
      });
    }
    return Success;
  }

 private:
  // Only compared with 1 in onExecute, so any other value selects the same behaviour as 0.
  int mode_ = 0;
  int padding_ = 0;
  bool align_corners_ = false;
  std::unique_ptr<Tensor> coordinates_;
};

class GridSampleCreator : public CPUBackend::Creator {
 public:
  Execution* onCreate(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs,
                      const Op* op,
                      Backend* backend) const override {
    const CoreFunctionTable* core =
        static_cast<CPUBackend*>(backend)->functions();
    // onExecute calls both table entries without testing them, so the op is turned down here if
    // either is null.
    if (!core->gridSampleComputeCoordinates || !core->gridSampleInterpolate) {
      UlmoPrint("Don't has function for CPUGridSample\n");
      return nullptr;
    }
    return new CPUGridSample(op, backend);
  }
};

}  // namespace cpu_grid_sample_detail

bool registerGridSample() {
  // Static because the registry is handed its address, not a temporary's.
  static const cpu_grid_sample_detail::GridSampleCreator creator;
  return CPUBackend::addCreator(static_cast<int32_t>(OpType::GridSample),
                                &creator);
}

}  // namespace Ulmo
