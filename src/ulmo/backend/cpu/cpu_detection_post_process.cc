// DetectionPostProcess (op type 119): single-shot detector outputs turned
// into final detections. Boxes are decoded against their anchors
// (centre-size encoding), every anchor keeps its best classes, and the
// anchors' best scores go through class-agnostic suppression. The per-class
// ("regular") form is refused.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <numeric>
#include <vector>

#include "ulmo/backend/cpu/compute/detection_kernels.h"
#include "ulmo/backend/cpu/cpu_backend.h"
#include "ulmo/backend/cpu/cpu_detection.h"
#include "ulmo/core/model.h"
#include "ulmo/core/ulmo_log.h"

namespace Ulmo {

namespace cpu_detection_post_process_detail {

// Decodes one box per anchor, ranks each box's classes, suppresses overlaps on the best scores and
// writes a row for each top class of each surviving box. onResize must run first because it
// creates decoded_; onExecute checks the shapes, fills that buffer and hands it to
// suppressOverlappingBoxes, whose indices in selected_ choose the boxes to write. Outputs 0 to 3
// receive boxes, classes, scores and the row count. checkFailed returns true when its condition is
// false, so callers can combine several results.
bool checkFailed(bool ok, const char* expression, const char* message) {
  if (!ok)
    UlmoPrint("Check failed: %s ==> \"%s\"\n", expression, message);
  return !ok;
}

class CPUDetectionPostProcess : public Execution {
 public:
  // Missing parameters are not reported here: scales_ stays empty, and onExecute rejects that with
  // InputDataError.
  CPUDetectionPostProcess(const Op* op, Backend* backend) : Execution(backend) {
    const DetectionPostProcessParams* p = mainAsDetectionPostProcess(op);
    if (!p)
      return;
    max_detections_ = p->maxDetections();
    max_classes_ = p->maxClassesPerDetection();
    score_threshold_ = p->nmsScoreThreshold();
    iou_threshold_ = p->iouThreshold();
    classes_ = p->numClasses();
    regular_ = p->useRegularNMS() != 0;
    if (p->centerSizeEncoding())
      scales_.assign(p->centerSizeEncoding()->begin(),
                     p->centerSizeEncoding()->end());
    // Only a message at this point; the refusal itself comes from onExecute.
    if (regular_)
      UlmoPrint("TODO, use regular NMS to process decoded boxes!");
  }

  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override {
    if (inputs.size() < 3 || outputs.size() < 4 ||
        inputs[0]->dimensions() < 2) {
      return InputDataError;
    }
    decoded_.reset(Tensor::create({inputs[0]->length(1), 4}, kFloat32));
    // With no boxes there is nothing to store, so no buffer is acquired, and the decoding loop in
    // onExecute does not run.
    if (inputs[0]->length(1) == 0)
      return Success;
    if (!backend()->onAcquireBuffer(decoded_.get(), Dynamic))
      return OutOfMemory;
    backend()->onReleaseBuffer(decoded_.get(), Dynamic);
    return Success;
  }

  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override {
    const Tensor* encodings = inputs[0];
    const Tensor* predictions = inputs[1];
    const Tensor* anchors = inputs[2];
    const int boxes = encodings->length(1);
    // A missing dimension counts as 0, so the checks below fail instead of asking for an extent
    // that does not exist.
    const int coords = encodings->dimensions() > 2 ? encodings->length(2) : 0;
    const int anchorCount = anchors->length(0);
    const int anchorCoords = anchors->dimensions() > 1 ? anchors->length(1) : 0;
    // Every failed check is printed; any of them stops the run, since the
    // decoding would read past the inputs.
    bool failed = checkFailed(
        boxes == anchorCount, "numBoxes == numAnchors",
        "the number of input boxes should be equal to the number of anchors!");
    // The |= form evaluates its right side each time, whereas || would skip the later checks and
    // their messages.
    failed |= checkFailed(coords >= 4, "boxCoordNum >= 4",
                          "input box encoding ERROR!");
    failed |= checkFailed(anchorCoords == 4, "anchorsCoordNum == 4",
                          "input anchors ERROR!");
    if (failed)
      return InputDataError;
    const int withBackground =
        predictions->dimensions() > 2 ? predictions->length(2) : 0;
    // Decoding divides by four scales, and each box needs a full row of scores and of coordinates;
    // these tests keep the pointer arithmetic below within the inputs.
    if (scales_.size() < 4 || classes_ < 0 || withBackground < classes_ ||
        predictions->elementSize() < int64_t{boxes} * withBackground ||
        encodings->elementSize() < int64_t{boxes} * coords) {
      UlmoPrint("DetectionPostProcess: %zu scales, %d classes of %d\n",
                scales_.size(), classes_, withBackground);
      return InputDataError;
    }
    float* decoded = decoded_->host<float>();
    const float* e = encodings->host<float>();
    const float* a = anchors->host<float>();
    // Scales come in the order y, x, height, width, matching the encodings; anchors hold centre y,
    // centre x, height and width.
    const float sy = scales_[0], sx = scales_[1], sh = scales_[2],
                sw = scales_[3];
    for (int i = 0; i < boxes; ++i) {
      const float* enc = e + int64_t{i} * coords;
      const float* anchor = a + int64_t{i} * 4;
      // For an encoding of 1, a scale of 10 and an anchor centred at 0.5 with height 0.2, the
      // centre moves to 1 / 10 * 0.2 + 0.5 = 0.52. A height encoding of 0 keeps the size, so the
      // box spans 0.42 to 0.62.
      const float yc = enc[0] / sy * anchor[2] + anchor[0];
      const float xc = enc[1] / sx * anchor[3] + anchor[1];
      const float halfH = 0.5f * std::exp(enc[2] / sh) * anchor[2];
      const float halfW = 0.5f * std::exp(enc[3] / sw) * anchor[3];
      float* d = decoded + int64_t{i} * 4;
      // Corners are stored as ymin, xmin, ymax, xmax, the order in which they are later copied to
      // the output.
      d[0] = yc - halfH;
      d[1] = xc - halfW;
      d[2] = yc + halfH;
      d[3] = xc + halfW;
    }
    // The per-class form ends here, before any output is written.
    if (regular_)
      return Unsupported;
    // Bounded by the class count, because the partial sort below cannot rank more classes than
    // exist.
    const int k = std::min(max_classes_, classes_);
    float* outCount = outputs[3]->host<float>();
    // The count is still written, so a reader of the outputs sees zero rows and not an old value.
    if (k <= 0 || boxes == 0) {
      outCount[0] = 0.0f;
      return Success;
    }
    // Skips the leading columns that are not among the classes: with 91 columns and 90 classes,
    // class index 0 reads column 1.
    const float* scoresAll =
        predictions->host<float>() + (withBackground - classes_);
    // Holds the k best classes of each box, best first, starting at box * k.
    std::vector<int32_t> order(static_cast<size_t>(boxes) * k);
    std::vector<float> best(boxes);
    std::vector<int32_t> classIndex(classes_);
    for (int i = 0; i < boxes; ++i) {
      // The stride is the full row width, including the skipped columns, so each row pointer lands
      // on class 0 of its box.
      const float* row = scoresAll + int64_t{i} * withBackground;
      std::iota(classIndex.begin(), classIndex.end(), 0);
      // Stable, so that equal scores keep the lower class first.
      std::partial_sort(classIndex.begin(), classIndex.begin() + k,
                        classIndex.end(), [row](int32_t x, int32_t y) {
                          return row[x] > row[y] || (row[x] == row[y] && x < y);
                        });
      std::copy_n(classIndex.begin(), k, order.begin() + int64_t{i} * k);
      // One score per box enters the suppression, so an overlapping box is removed whatever its
      // class.
      best[i] = row[classIndex[0]];
    }
    suppressOverlappingBoxes(decoded, best.data(), boxes, max_detections_,
                             &selected_, iou_threshold_, score_threshold_);
    // Room counted in rows, taken from the smallest of the three outputs, so that one index r is
    // valid in all of them.
    const int64_t capacity = std::min<int64_t>({outputs[0]->elementSize() / 4,
                                                outputs[1]->elementSize(),
                                                outputs[2]->elementSize()});
    float* outBoxes = outputs[0]->host<float>();
    float* outClasses = outputs[1]->host<float>();
    float* outScores = outputs[2]->host<float>();
    int64_t r = 0;
    for (int32_t s : selected_) {
      const float* row = scoresAll + int64_t{s} * withBackground;
      // Each selected box gives up to k rows with the same coordinates, so 3 boxes with k = 2 give
      // 6 rows. Reaching the capacity can end the output partway through a box. Lower-ranked
      // classes are written without a score test here.
      for (int j = 0; j < k && r < capacity; ++j, ++r) {
        const int32_t c = order[int64_t{s} * k + j];
        std::copy_n(decoded + int64_t{s} * 4, 4, outBoxes + r * 4);
        outClasses[r] = static_cast<float>(c);
        outScores[r] = row[c];
      }
    }
    // Counts rows written, not boxes selected.
    outCount[0] = static_cast<float>(r);
    return Success;
  }

 private:
  int max_detections_ = 0;
  int max_classes_ = 0;
  float score_threshold_ = 0.0f;
  float iou_threshold_ = 0.0f;
  int classes_ = 0;
  bool regular_ = false;
  std::vector<float> scales_;
  std::unique_ptr<Tensor> decoded_;
  // Box indices filled by the suppression call; they index decoded_, the score rows and the ranked
  // classes alike.
  std::vector<int32_t> selected_;
};

class DetectionPostProcessCreator : public CPUBackend::Creator {
 public:
  Execution* onCreate(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs,
                      const Op* op,
                      Backend* backend) const override {
    return new CPUDetectionPostProcess(op, backend);
  }
};

}  // namespace cpu_detection_post_process_detail

bool registerDetectionPostProcess() {
  // Static for the same reason as any registered creator here: its address is handed out and must
  // outlive the call.
  static const cpu_detection_post_process_detail::DetectionPostProcessCreator
      creator;
  return CPUBackend::addCreator(
      static_cast<int32_t>(OpType::DetectionPostProcess), &creator);
}

}  // namespace Ulmo
