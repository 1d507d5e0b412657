// CropAndResize (op type 88): boxes cut out of a batch of channel-last
// images and resampled to one crop size, bilinearly or by nearest
// neighbour; samples outside their image take the extrapolation value.
#include <cmath>
#include <cstring>

#include "ulmo/backend/cpu/cpu_backend.h"
#include "ulmo/backend/cpu/cpu_detection.h"
#include "ulmo/core/model.h"

namespace Ulmo {

namespace cpu_crop_and_resize_detail {

// Keeps only the op's parameters. The geometry is derived anew in each onExecute from the tensor
// shapes, so a new image or box count needs no separate planning step.
class CPUCropAndResize : public Execution {
 public:
  CPUCropAndResize(const Op* op, Backend* backend) : Execution(backend) {
    const CropAndResizeParams* p = mainAsCropAndResize(op);
    // Without parameters the defaults stand: bilinear sampling and an extrapolation value of 0.
    if (p) {
      extrapolation_ = p->extrapolationValue();
      method_ = p->method();
    }
  }

  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override {
    // Four inputs are required, but only the first three are read; the crop size comes from the
    // output's shape.
    if (inputs.size() < 4 || outputs.empty())
      return InputDataError;
    const Tensor* image = inputs[0];
    const Tensor* boxes = inputs[1];
    const Tensor* boxIndex = inputs[2];
    Tensor* out = outputs[0];
    if (image->dimensions() != 4 || out->dimensions() != 4 ||
        boxes->dimensions() < 1) {
      return InputDataError;
    }
    const int batch = image->length(0);
    const int height = image->length(1);
    const int width = image->length(2);
    const int depth = image->length(3);
    const int count = boxes->length(0);
    const int cropHeight = out->length(1);
    const int cropWidth = out->length(2);
    // Every box needs its four coordinates and its image index, and the
    // output its planned rows: the plan is checked, not trusted.
    if (boxes->elementSize() < int64_t{4} * count ||
        boxIndex->elementSize() < count || out->length(0) != count ||
        out->length(3) != depth) {
      return InputDataError;
    }
    float* dst = out->host<float>();
    // Zeroing comes first because some rows are skipped below: a box whose image index lies
    // outside the batch keeps zeros, not the extrapolation value. The same holds for samples
    // inside the image when method_ is neither 0 nor 1.
    std::memset(dst, 0, out->size());
    const float* src = image->host<float>();
    const float* box = boxes->host<float>();
    const int32_t* index = boxIndex->host<int32_t>();
    const int64_t rowSize = int64_t{cropWidth} * depth;
    for (int b = 0; b < count; ++b) {
      const int32_t a = index[b];
      if (a < 0 || a >= batch)
        continue;
      const float y1 = box[4 * b], x1 = box[4 * b + 1];
      const float y2 = box[4 * b + 2], x2 = box[4 * b + 3];
      // Distance in source rows between neighbouring crop rows, with the box edges landing on the
      // first and last sample. For height 5, a box from 0.25 to 0.75 and 3 crop rows this is 0.5 *
      // 4 / 2 = 1, so rows 1, 2 and 3 are sampled. A box with y2 < y1 gets a negative step and
      // comes out flipped.
      const double heightScale =
          cropHeight > 1 ? (y2 - y1) * (height - 1) / (cropHeight - 1) : 0.0;
      const double widthScale =
          cropWidth > 1 ? (x2 - x1) * (width - 1) / (cropWidth - 1) : 0.0;
      // Starting the product with a 64-bit factor keeps the offset of a late image in a large
      // batch from overflowing int.
      const float* plane = src + int64_t{a} * height * width * depth;
      for (int y = 0; y < cropHeight; ++y) {
        float* row = dst + (int64_t{b} * cropHeight + y) * rowSize;
        // A crop of one row has no step, so it samples the middle of the box instead of its first
        // edge.
        const double inY = cropHeight > 1 ? y1 * (height - 1) + y * heightScale
                                          : 0.5 * (y1 + y2) * (height - 1);
        // Written so that a NaN position also takes the extrapolation value.
        if (!(inY >= 0 && inY <= height - 1)) {
          std::fill(row, row + rowSize, extrapolation_);
          continue;
        }
        for (int x = 0; x < cropWidth; ++x) {
          float* pixel = row + int64_t{x} * depth;
          const double inX = cropWidth > 1 ? x1 * (width - 1) + x * widthScale
                                           : 0.5 * (x1 + x2) * (width - 1);
          if (!(inX >= 0 && inX <= width - 1)) {
            std::fill(pixel, pixel + depth, extrapolation_);
            continue;
          }
          if (method_ == 0) {
            // The range check above keeps both neighbours inside the image. At 2.25 they are rows
            // 2 and 3 with weight 0.25; at the last row floor and ceil coincide and the weight is
            // 0, so nothing past the edge is read.
            const int top = static_cast<int>(std::floor(inY));
            const int bottom = static_cast<int>(std::ceil(inY));
            const int left = static_cast<int>(std::floor(inX));
            const int right = static_cast<int>(std::ceil(inX));
            const float yLerp = static_cast<float>(inY - top);
            const float xLerp = static_cast<float>(inX - left);
            const float* tl = plane + (int64_t{top} * width + left) * depth;
            const float* tr = plane + (int64_t{top} * width + right) * depth;
            const float* bl = plane + (int64_t{bottom} * width + left) * depth;
            const float* br = plane + (int64_t{bottom} * width + right) * depth;
            for (int c = 0; c < depth; ++c) {
              const float upper = tl[c] + (tr[c] - tl[c]) * xLerp;
              const float lower = bl[c] + (br[c] - bl[c]) * xLerp;
              pixel[c] = upper + (lower - upper) * yLerp;
            }
          } else if (method_ == 1) {
            // Halves round away from zero, so 2.5 picks row 3. The position is at most height - 1,
            // a whole number, so rounding cannot leave the image.
            const int64_t r = static_cast<int64_t>(std::round(inY));
            const int64_t col = static_cast<int64_t>(std::round(inX));
            std::memcpy(pixel, plane + (r * width + col) * depth,
                        sizeof(float) * depth);
          }
        }
      }
    }
    return Success;
  }

 private:
  float extrapolation_ = 0.0f;
  int method_ = 0;
};

class CropAndResizeCreator : public CPUBackend::Creator {
 public:
  Execution* onCreate(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs,
                      const Op* op,
                      Backend* backend) const override {
    return new CPUCropAndResize(op, backend);
  }
};

}  // namespace cpu_crop_and_resize_detail

bool registerCropAndResize() {
  // The registry is given this object's address, so it is static and outlives the call.
  static const cpu_crop_and_resize_detail::CropAndResizeCreator creator;
  return CPUBackend::addCreator(static_cast<int32_t>(OpType::CropAndResize),
                                &creator);
}

}  // namespace Ulmo
