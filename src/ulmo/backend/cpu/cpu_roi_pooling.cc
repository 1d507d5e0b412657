// ROIPooling (op type 42): every region of interest of input 1 divided into
// a fixed grid of cells, each cell the maximum of the packed (NC4HW4)
// feature map under it. Regions are first copied into a plain row-per-region
// tensor.
#include <cfloat>
#include <cmath>
#include <cstring>
#include <memory>

#include "ulmo/backend/cpu/cpu_backend.h"
#include "ulmo/backend/cpu/cpu_detection.h"
#include "ulmo/core/model.h"
#include "ulmo/core/tensor_utils.h"
#include "ulmo/core/ulmo_log.h"

namespace Ulmo {

namespace cpu_roi_pooling_detail {

// round() of a scaled coordinate as an int, saturated so that a huge or
// non-finite value cannot overflow the conversion (it clamps out of the map
// anyway).
int64_t roundedCoordinate(float v) {
  // Rounds first and tests the rounded value, so the final cast to int64_t sees only finite
  // numbers strictly between -1e9 and 1e9.
  const float r = std::round(v);
  // The test is negated on purpose: every comparison with NaN is false, so NaN takes this branch
  // together with -infinity. Written as r <= -1e9f it would let NaN through to the cast, which is
  // undefined for it.
  if (!(r > -1e9f))
    return -1000000000;
  if (!(r < 1e9f))
    return 1000000000;
  return static_cast<int64_t>(r);
}

// onResize checks the shapes and reserves region_copy_; onExecute refills that copy on each run
// and hands one region and one channel block at a time to poolRegion. In the output the regions
// take the place of the batch: channel block outermost, then region, then cell, then four lanes.
class CPUROIPooling : public Execution {
 public:
  CPUROIPooling(const Op* op, Backend* backend) : Execution(backend) {
    const RoiPoolingParams* p = mainAsRoiPooling(op);
    // Without parameters the pooled sizes keep their default of 0, which onResize refuses.
    if (p) {
      pooled_width_ = p->pooledWidth();
      pooled_height_ = p->pooledHeight();
      scale_ = p->spatialScale();
    }
  }

  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override {
    if (pooled_width_ < 1 || pooled_height_ < 1) {
      UlmoPrint("ROIPooling: pooled size %d x %d\n", pooled_height_,
                pooled_width_);
      return InputDataError;
    }
    const Tensor* regions = inputs[1];
    if (inputs[0]->dimensions() != 4 || regions->dimensions() < 1)
      return InputDataError;
    // The copy is laid out linearly so that stride(0) can serve as the distance in floats from one
    // row to the next, both in the check below and in onExecute.
    region_copy_.reset(new Tensor(regions, Tensor::CAFFE, false));
    TensorUtils::describe(region_copy_.get())->layout = DataFormat::NCHW;
    TensorUtils::setLinearLayout(region_copy_.get());
    // Each row holds {image, x1, y1, x2, y2}: a shorter row would be read
    // past its end.
    const int rows = regions->length(0);
    if (rows > 0 &&
        (region_copy_->dimensions() < 2 || region_copy_->stride(0) < 5)) {
      return InputDataError;
    }
    // With no regions nothing is acquired, and onExecute returns on the same condition before it
    // touches the copy.
    if (rows == 0)
      return Success;
    if (!backend()->onAcquireBuffer(region_copy_.get(), Dynamic))
      return OutOfMemory;
    backend()->onReleaseBuffer(region_copy_.get(), Dynamic);
    return Success;
  }

  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override {
    const Tensor* map = inputs[0];
    Tensor* out = outputs[0];
    if (inputs[1]->length(0) == 0)
      return Success;
    if (!backend()->onCopyBuffer(inputs[1], region_copy_.get()))
      return InputDataError;
    const int batch = map->length(0);
    const int channels = map->length(1);
    const int height = map->length(2);
    const int width = map->length(3);
    const int regions = inputs[1]->length(0);
    const int blocks = (channels + 3) / 4;
    const int64_t cells = int64_t{pooled_height_} * pooled_width_;
    const float* source = map->host<float>();
    float* target = out->host<float>();
    const float* rows = region_copy_->host<float>();
    const int rowStride = region_copy_->stride(0);
    for (int i = 0; i < regions; ++i) {
      const float* r = rows + int64_t{i} * rowStride;
      // Checked on the float, before the cast that truncates toward zero. With a batch of 2, -0.5
      // becomes image 0 and 1.9 image 1, while -1, 2 and NaN fail the test.
      const bool imageKnown = r[0] > -1.0f && r[0] < static_cast<float>(batch);
      for (int j = 0; j < blocks; ++j) {
        // With 3 regions and a 2 x 2 grid, region 2 of block 1 starts at (1 * 3 + 2) * 4 * 4 = 80
        // floats.
        float* cellOut = target + (int64_t{j} * regions + i) * cells * 4;
        if (!imageKnown) {
          // An image index outside the batch has no map to read.
          std::memset(cellOut, 0, sizeof(float) * cells * 4);
          continue;
        }
        const int image = static_cast<int>(r[0]);
        poolRegion(source + (int64_t{j} * batch + image) * height * width * 4,
                   r, height, width, cellOut);
      }
    }
    return Success;
  }

 private:
  // Pools one region from one channel block of one image, four channels at a time. Every cell is
  // written, with zeros where it covers no part of the map, because the output is not cleared
  // beforehand.
  void poolRegion(const float* plane,
                  const float* r,
                  int height,
                  int width,
                  float* out) const {
    const int64_t x1 = roundedCoordinate(r[1] * scale_);
    const int64_t y1 = roundedCoordinate(r[2] * scale_);
    const int64_t x2 = roundedCoordinate(r[3] * scale_);
    const int64_t y2 = roundedCoordinate(r[4] * scale_);
    // The corners are inclusive, hence the + 1, and reversed corners count as one pixel. For x1 =
    // 2, x2 = 6 and a pooled width of 2, binW is 5 / 2 = 2.5, and the cells cover columns 2 to 4
    // and 4 to 6: the floor and ceil below let neighbours share a column.
    const float binH = static_cast<float>(std::max<int64_t>(y2 - y1 + 1, 1)) /
                       static_cast<float>(pooled_height_);
    const float binW = static_cast<float>(std::max<int64_t>(x2 - x1 + 1, 1)) /
                       static_cast<float>(pooled_width_);
    // The limit itself is allowed because the ends are exclusive. A range wholly outside the map
    // collapses to start == end, which the tests below treat as empty.
    auto clampTo = [](int64_t v, int limit) {
      return std::min<int64_t>(std::max<int64_t>(v, 0), limit);
    };
    // Running edge relative to y1. It stays fractional from cell to cell, and only the copies used
    // as bounds are rounded.
    float s = 0.0f;
    for (int k = 0; k < pooled_height_; ++k) {
      const float next = s + binH;
      const int64_t hStart =
          clampTo(static_cast<int64_t>(std::floor(s)) + y1, height);
      const int64_t hEnd =
          clampTo(static_cast<int64_t>(std::ceil(next)) + y1, height);
      s = next;
      float* row = out + int64_t{k} * pooled_width_ * 4;
      if (hStart >= hEnd) {
        std::memset(row, 0, sizeof(float) * pooled_width_ * 4);
        continue;
      }
      float t = 0.0f;
      for (int l = 0; l < pooled_width_; ++l) {
        const float tNext = t + binW;
        const int64_t wStart =
            clampTo(static_cast<int64_t>(std::floor(t)) + x1, width);
        const int64_t wEnd =
            clampTo(static_cast<int64_t>(std::ceil(tNext)) + x1, width);
        t = tNext;
        float* cell = row + l * 4;
        if (wStart >= wEnd) {
          std::memset(cell, 0, sizeof(float) * 4);
          continue;
        }
        // std::max(best[c], p[c]) keeps its first argument when p[c] is NaN, so NaN values are
        // passed over. Padding lanes are pooled like the others.
        float best[4] = {-FLT_MAX, -FLT_MAX, -FLT_MAX, -FLT_MAX};
        for (int64_t h = hStart; h < hEnd; ++h) {
          const float* p = plane + (h * width + wStart) * 4;
          for (int64_t w = wStart; w < wEnd; ++w, p += 4) {
            for (int c = 0; c < 4; ++c)
              best[c] = std::max(best[c], p[c]);
          }
        }
        std::memcpy(cell, best, sizeof(best));
      }
    }
  }

  int pooled_width_ = 0;
  int pooled_height_ = 0;
  float scale_ = 0.0f;
  std::unique_ptr<Tensor> region_copy_;
};

class ROIPoolingCreator : public CPUBackend::Creator {
 public:
  Execution* onCreate(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs,
                      const Op* op,
                      Backend* backend) const override {
    return new CPUROIPooling(op, backend);
  }
};

}  // namespace cpu_roi_pooling_detail

bool registerROIPooling() {
  // Static, so the address given to addCreator stays valid after this function returns.
  static const cpu_roi_pooling_detail::ROIPoolingCreator creator;
  return CPUBackend::addCreator(static_cast<int32_t>(OpType::ROIPooling),
                                &creator);
}

}  // namespace Ulmo
