// DetectionOutput (op type 24): the last step of a single-shot detector.
// Location offsets are decoded against the prior boxes (optionally first
// refined by a coarse regression), boxes above the confidence threshold are
// suppressed class by class, and the best detections of all classes are
// written as rows (class, score, xmin, ymin, xmax, ymax).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include "ulmo/backend/cpu/cpu_backend.h"
#include "ulmo/backend/cpu/cpu_detection.h"
#include "ulmo/core/model.h"
#include "ulmo/core/tensor_utils.h"
#include "ulmo/core/ulmo_log.h"

namespace Ulmo {

namespace cpu_detection_output_detail {

// Decodes one box per prior, collects for each class the boxes that score above the threshold,
// suppresses overlaps greedily and writes the best survivors as rows of six values. onResize
// checks the extents and builds the work_ tensors; onExecute copies the inputs into them and then
// indexes them as flat arrays. Detections pass from candidates through the kept indices to
// results, and the final row count is written back to the output's dimension 2.
struct Detection {
  float box[4];  // xmin, ymin, xmax, ymax
  int32_t label;
  float score;
};

// The extent after the channel: dimension 2, or 1 for a channel-last tensor.
int heightExtent(const Tensor* t) {
  return TensorUtils::describe(t)->layout == DataFormat::NHWC ? t->length(1)
                                                              : t->length(2);
}

// Product of the extents after dimension 0, so the batch is left out of the size checks.
int64_t perBatch(const Tensor* t) {
  int64_t n = 1;
  for (int i = 1; i < t->dimensions(); ++i)
    n *= t->length(i);
  return n;
}

// The offsets, scaled by the variances, move the centre by fractions of the prior's size and
// stretch that size exponentially; zero offsets return the prior itself. For a prior spanning x 0
// to 10, variance 0.1 and an x offset of 1 move the centre from 5 to 6, giving 1 to 11.
void decode(const float* prior,
            const float* variance,
            const float* offset,
            float* box) {
  const float pw = prior[2] - prior[0], ph = prior[3] - prior[1];
  const float cx = variance[0] * offset[0] * pw + (prior[0] + prior[2]) * 0.5f;
  const float cy = variance[1] * offset[1] * ph + (prior[1] + prior[3]) * 0.5f;
  const float hw = std::exp(variance[2] * offset[2]) * pw * 0.5f;
  const float hh = std::exp(variance[3] * offset[3]) * ph * 0.5f;
  box[0] = cx - hw;
  box[1] = cy - hh;
  box[2] = cx + hw;
  box[3] = cy + hh;
}

// Intersection over union, with the areas passed in so that they are computed once per candidate.
// Boxes (0,0,2,2) and (1,0,3,2) share 2 of a union of 4 + 4 - 2 = 6, giving about 0.33.
float overlap(const Detection& j,
              const Detection& k,
              float areaJ,
              float areaK) {
  const float* a = j.box;
  const float* b = k.box;
  // Disjoint boxes must leave here: separated on both axes, they would have two negative extents
  // whose product is a positive intersection.
  if (a[3] < b[1] || a[2] < b[0] || a[0] > b[2] || a[1] > b[3])
    return 0.0f;
  const float inter = (std::min(a[3], b[3]) - std::max(a[1], b[1])) *
                      (std::min(a[2], b[2]) - std::max(a[0], b[0]));
  return inter / (areaK + areaJ - inter);
}

class CPUDetectionOutput : public Execution {
 public:
  // Without parameters the defaults stay, and a class count of 0 skips the class loop, so no rows
  // are written.
  CPUDetectionOutput(const Op* op, Backend* backend) : Execution(backend) {
    const DetectionOutputParams* p = mainAsDetectionOutput(op);
    if (p) {
      classes_ = p->classCount();
      nms_threshold_ = p->nmsThreshold();
      keep_top_k_ = p->keepTopK();
      confidence_threshold_ = p->confidenceThreshold();
      objectness_ = p->objectnessScore();
    }
  }

  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override {
    if (inputs.size() < 3 || outputs.empty())
      return InputDataError;
    for (int i = 0; i < 3; ++i) {
      if (inputs[i]->dimensions() < 3)
        return InputDataError;
    }
    if (inputs[0]->length(1) != heightExtent(inputs[2])) {
      UlmoPrint(
          "Error for CPUDetection output, location and pribox not match\n");
      return Unsupported;
    }
    // Four coordinates per prior: an extent of 8 means 2 priors.
    const int64_t priors = heightExtent(inputs[2]) / 4;
    // Five inputs switch on refinement: input 3 holds the objectness pairs and input 4 the coarse
    // offsets.
    refine_ = inputs.size() >= 5;
    // Every prior needs its scores, both prior channels and, with
    // refinement, its objectness and coarse offsets.
    if (perBatch(inputs[1]) < priors * std::max(classes_, 0) ||
        perBatch(inputs[2]) < 2 * 4 * priors ||
        (refine_ && (perBatch(inputs[3]) < 2 * priors ||
                     perBatch(inputs[4]) < 4 * priors))) {
      return InputDataError;
    }
    const size_t count = refine_ ? 5 : 3;
    work_.clear();
    for (size_t i = 0; i < count; ++i) {
      // The work tensors are given a plain NCHW layout, which the flat indexing in onExecute
      // relies on.
      work_.emplace_back(new Tensor(inputs[i], Tensor::CAFFE, false));
      TensorUtils::describe(work_.back().get())->layout = DataFormat::NCHW;
      TensorUtils::setLinearLayout(work_.back().get());
    }
    for (size_t i = 0; i < count; ++i) {
      if (!backend()->onAcquireBuffer(work_[i].get(), Dynamic)) {
        // Buffers acquired before the failure are handed back, so an error leaves none held.
        for (size_t k = 0; k < i; ++k)
          backend()->onReleaseBuffer(work_[k].get(), Dynamic);
        return OutOfMemory;
      }
    }
    // Released only once all are acquired, so the work tensors are held at the same time and do
    // not share memory with one another. onExecute still uses them later.
    for (auto& t : work_)
      backend()->onReleaseBuffer(t.get(), Dynamic);
    return Success;
  }

  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override {
    for (size_t i = 0; i < work_.size(); ++i) {
      if (!backend()->onCopyBuffer(inputs[i], work_[i].get()))
        return InputDataError;
    }
    const int priors = heightExtent(inputs[2]) / 4;
    const float* location = work_[0]->host<float>();
    const float* confidence = work_[1]->host<float>();
    const float* prior = work_[2]->host<float>();
    // The second prior channel holds the variances, right after the 4 * priors coordinates.
    const float* variance = prior + int64_t{4} * priors;
    std::vector<float> boxes(static_cast<size_t>(priors) * 4);
    for (int i = 0; i < priors; ++i) {
      float* box = boxes.data() + 4 * int64_t{i};
      if (refine_) {
        float coarse[4];
        decode(prior + 4 * int64_t{i}, variance + 4 * int64_t{i},
               work_[4]->host<float>() + 4 * int64_t{i}, coarse);
        // The coarse box takes the prior's place in the second decoding, with the same variances.
        decode(coarse, variance + 4 * int64_t{i}, location + 4 * int64_t{i},
               box);
      } else {
        decode(prior + 4 * int64_t{i}, variance + 4 * int64_t{i},
               location + 4 * int64_t{i}, box);
      }
    }
    std::vector<Detection> results;
    std::vector<Detection> candidates;
    std::vector<float> areas;
    std::vector<size_t> kept;
    // Starting at 1 means class 0 never yields a detection.
    for (int c = 1; c < classes_; ++c) {
      candidates.clear();
      for (int i = 0; i < priors; ++i) {
        // Scores are stored prior by prior: with 21 classes, prior 2 and class 5 are at index 47.
        float score = confidence[int64_t{i} * classes_ + c];
        // Refinement reads the second value of the prior's objectness pair. A prior below the
        // limit gets score 0 and still goes through the threshold test.
        if (refine_ &&
            objectness_ > work_[3]->host<float>()[2 * int64_t{i} + 1]) {
          score = 0.0f;
        }
        if (score > confidence_threshold_) {
          Detection d;
          std::copy_n(boxes.data() + 4 * int64_t{i}, 4, d.box);
          d.label = c;
          d.score = score;
          candidates.push_back(d);
        }
      }
      // Suppression needs descending scores, so that a box is compared only with better or equal
      // ones. The stable sort leaves ties in prior order.
      std::stable_sort(candidates.begin(), candidates.end(),
                       [](const Detection& a, const Detection& b) {
                         return a.score > b.score;
                       });
      areas.resize(candidates.size());
      for (size_t j = 0; j < candidates.size(); ++j) {
        const float* b = candidates[j].box;
        areas[j] = (b[3] - b[1]) * (b[2] - b[0]);
      }
      kept.clear();
      for (size_t j = 0; j < candidates.size(); ++j) {
        bool dropped = false;
        // Only kept boxes can suppress; a dropped box has no effect on later ones.
        for (size_t k : kept) {
          if (overlap(candidates[j], candidates[k], areas[j], areas[k]) >
              nms_threshold_) {
            dropped = true;
            break;
          }
        }
        if (dropped)
          continue;
        kept.push_back(j);
        // This limit is per class; the total over all classes is cut to the same number below.
        if (static_cast<int>(kept.size()) >= keep_top_k_)
          break;
      }
      for (size_t k : kept)
        results.push_back(candidates[k]);
    }
    Tensor* out = outputs[0];
    // An output with fewer than three dimensions gets no rows.
    const int planned = out->dimensions() >= 3 ? out->length(2) : 0;
    // Never more rows than the plan gave the output.
    const int rows = std::max(
        0, std::min({static_cast<int>(results.size()), keep_top_k_, planned}));
    // Only the leading rows need ordering, since the rest are never written.
    std::partial_sort(results.begin(), results.begin() + rows, results.end(),
                      [](const Detection& a, const Detection& b) {
                        return a.score > b.score;
                      });
    // NC4HW4 interleaves four channels, so consecutive values of one channel lie 4 floats apart:
    // row 1, column 2 goes to index 8 * 4 = 32.
    const bool packed =
        TensorUtils::describe(out)->layout == DataFormat::NC4HW4;
    float* dst = out->host<float>();
    for (int h = 0; h < rows; ++h) {
      const Detection& d = results[h];
      const float row[6] = {static_cast<float>(d.label),
                            d.score,
                            d.box[0],
                            d.box[1],
                            d.box[2],
                            d.box[3]};
      for (int w = 0; w < 6; ++w)
        dst[(h * 6 + w) * (packed ? 4 : 1)] = row[w];
    }
    // Shrinks the output to the rows actually written, which can be 0.
    if (out->dimensions() >= 3)
      out->setLength(2, rows);
    return Success;
  }

 private:
  int classes_ = 0;
  float nms_threshold_ = 0.0f;
  int keep_top_k_ = 0;
  float confidence_threshold_ = 0.0f;
  float objectness_ = 0.01f;
  bool refine_ = false;
  // Plain-layout copies of the inputs in input order, three or, with refinement, five.
  std::vector<std::unique_ptr<Tensor>> work_;
};

class DetectionOutputCreator : public CPUBackend::Creator {
 public:
  Execution* onCreate(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs,
                      const Op* op,
                      Backend* backend) const override {
    return new CPUDetectionOutput(op, backend);
  }
};

}  // namespace cpu_detection_output_detail

bool registerDetectionOutput() {
  static const cpu_detection_output_detail::DetectionOutputCreator creator;
  return CPUBackend::addCreator(static_cast<int32_t>(OpType::DetectionOutput),
                                &creator);
}

}  // namespace Ulmo
