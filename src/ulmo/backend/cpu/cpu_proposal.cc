// Proposal (op type 39): anchors of several ratios and scales placed at
// every feature-map position, moved by the predicted deltas, clipped to the
// image, filtered by size, ordered by score and thinned by suppression into
// a fixed number of boxes (0, x1, y1, x2, y2) and, optionally, their scores.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "ulmo/backend/cpu/cpu_backend.h"
#include "ulmo/backend/cpu/cpu_detection.h"
#include "ulmo/core/model.h"
#include "ulmo/core/tensor_utils.h"

namespace Ulmo {

namespace cpu_proposal_detail {

// A candidate box in image pixels, already clipped, with the score it is ranked by.
struct Proposal {
  float x1, y1, x2, y2, score;
};

// Describes a tensor of the same shape in plain NCHW order, with its planes one after another, as
// the index arithmetic in onExecute needs. It gets no memory here; onResize acquires that from the
// backend.
std::unique_ptr<Tensor> plainCopyOf(const Tensor* t) {
  std::unique_ptr<Tensor> copy(new Tensor(t, Tensor::CAFFE, false));
  TensorUtils::describe(copy.get())->layout = DataFormat::NCHW;
  TensorUtils::setLinearLayout(copy.get());
  return copy;
}

// Holds the anchors made at creation, plans two plain work tensors in onResize and does the whole
// detection step in onExecute on the calling thread. The scalar parameters are copied, so the
// operator's data is not needed after construction.
class CPUProposal : public Execution {
 public:
  CPUProposal(const ProposalParams* p,
              std::vector<float> anchors,
              Backend* backend)
      : Execution(backend), anchors_(std::move(anchors)) {
    stride_ = p->featStride();
    pre_nms_ = p->preNmsTopN();
    post_nms_ = p->afterNmsTopN();
    threshold_ = p->nmsThreshold();
    min_size_ = p->minSize();
  }

  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override {
    const Tensor* scores = inputs[0];
    const Tensor* deltas = inputs[1];
    const int a = static_cast<int>(anchors_.size() / 4);
    // Every anchor needs its foreground score plane and its four delta
    // planes at every position.
    if (scores->dimensions() != 4 || deltas->dimensions() != 4 ||
        scores->length(1) < 2 * a || deltas->length(1) < 4 * a ||
        deltas->length(2) != scores->length(2) ||
        deltas->length(3) != scores->length(3) ||
        inputs[2]->elementSize() < 3) {
      return InputDataError;
    }
    scores_ = plainCopyOf(scores);
    deltas_ = plainCopyOf(deltas);
    // Both copies are in use at the same time during a run, so both are acquired before either is
    // released. Tensors without bytes are skipped.
    for (Tensor* t : {scores_.get(), deltas_.get()}) {
      if (t->size() <= 0)
        continue;
      if (!backend()->onAcquireBuffer(t, Dynamic))
        return OutOfMemory;
    }
    for (Tensor* t : {scores_.get(), deltas_.get()}) {
      if (t->size() > 0)
        backend()->onReleaseBuffer(t, Dynamic);
    }
    return Success;
  }

  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override {
    const int h = inputs[0]->length(2), w = inputs[0]->length(3);
    const int a = static_cast<int>(anchors_.size() / 4);
    // An empty feature map has no buffers to copy into. The loops below then find no candidates
    // and the outputs become all zeros.
    if (int64_t{h} * w > 0 &&
        (!backend()->onCopyBuffer(inputs[0], scores_.get()) ||
         !backend()->onCopyBuffer(inputs[1], deltas_.get()))) {
      return InputDataError;
    }
    std::vector<float> info(3);
    {
      std::unique_ptr<Tensor> plain(new Tensor(inputs[2], Tensor::CAFFE, true));
      if (!backend()->onCopyBuffer(inputs[2], plain.get()))
        return InputDataError;
      std::copy_n(plain->host<float>(), 3, info.begin());
    }
    // The third input holds the image height, the image width and a factor for the minimum size,
    // in that order. A minimum of 16 with a factor of 1.5 demands sides of 24 pixels.
    const float ih = info[0], iw = info[1];
    const float minSide = static_cast<float>(min_size_) * info[2];
    const int64_t area = int64_t{h} * w;
    const float* score = scores_->host<float>();
    const float* delta = deltas_->host<float>();
    std::vector<Proposal> candidates;
    for (int k = 0; k < a; ++k) {
      const float* anchor = anchors_.data() + 4 * k;
      const float aw = anchor[2] - anchor[0], ah = anchor[3] - anchor[1];
      // The first a score planes are skipped; anchor k uses plane a + k. Its four deltas lie in
      // planes 4k to 4k + 3: x shift, y shift, log width, log height.
      const float* plane = score + (a + k) * area;
      const float* d = delta + int64_t{4} * k * area;
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          const int64_t at = int64_t{y} * w + x;
          const float ax = anchor[0] + static_cast<float>(x * stride_);
          const float ay = anchor[1] + static_cast<float>(y * stride_);
          // Shifts are relative to the anchor's size and the last two deltas are exponents, so
          // all-zero deltas give back the anchor. For an anchor from 0 to 16, an x shift of 0.25
          // moves the centre from 8 to 12, and a width delta of 0 keeps 16, giving 4 to 20.
          const float cx = ax + 0.5f * aw + d[at] * aw;
          const float cy = ay + 0.5f * ah + d[area + at] * ah;
          const float pw = std::exp(d[2 * area + at]) * aw;
          const float ph = std::exp(d[3 * area + at]) * ah;
          auto clamp = [](float v, float hi) {
            return std::max(std::min(v, hi), 0.0f);
          };
          Proposal p;
          p.x1 = clamp(cx - 0.5f * pw, iw - 1);
          p.y1 = clamp(cy - 0.5f * ph, ih - 1);
          p.x2 = clamp(cx + 0.5f * pw, iw - 1);
          p.y2 = clamp(cy + 0.5f * ph, ih - 1);
          p.score = plane[at];
          // The size includes both end pixels: 10 to 25 counts as 16. A NaN coordinate passes
          // through clamp but fails this comparison, so its box is discarded.
          if (p.x2 - p.x1 + 1 >= minSide && p.y2 - p.y1 + 1 >= minSide)
            candidates.push_back(p);
        }
      }
    }
    auto higher = [](const Proposal& l, const Proposal& r) {
      return l.score > r.score;
    };
    // A limit below 1 means no limit. When the limit cuts the list, only the best pre_nms_ entries
    // are sorted and the order of equal scores is unspecified; otherwise the stable sort keeps
    // ties in order of anchor, row and column.
    if (pre_nms_ >= 1 && static_cast<size_t>(pre_nms_) < candidates.size()) {
      std::partial_sort(candidates.begin(), candidates.begin() + pre_nms_,
                        candidates.end(), higher);
      candidates.resize(pre_nms_);
    } else {
      std::stable_sort(candidates.begin(), candidates.end(), higher);
    }
    std::vector<Proposal> kept;
    // Candidates come in falling score, so each is compared only with better or equal boxes that
    // were kept. A post_nms_ of 0 or less stops at once and keeps nothing.
    for (const Proposal& c : candidates) {
      if (static_cast<int>(kept.size()) >= post_nms_)
        break;
      const float areaC = (c.x2 - c.x1) * (c.y2 - c.y1);
      bool dropped = false;
      for (const Proposal& k : kept) {
        // Separate boxes must be skipped first: if they were apart on both axes, two negative
        // extents would multiply to a positive overlap.
        if (c.x2 < k.x1 || c.y2 < k.y1 || c.x1 > k.x2 || c.y1 > k.y2)
          continue;
        const float inter = (std::min(c.y2, k.y2) - std::max(c.y1, k.y1)) *
                            (std::min(c.x2, k.x2) - std::max(c.x1, k.x1));
        const float areaK = (k.x2 - k.x1) * (k.y2 - k.y1);
        // Overlap is intersection over union. Boxes 0 to 10 and 5 to 15 in x, both 0 to 10 in y,
        // share 50 of 100 + 100 - 50 = 150, about 0.33, so a threshold of 0.7 keeps both. Two
        // boxes without area give 0 / 0, which compares false and drops nothing.
        if (inter / (areaC + areaK - inter) > threshold_) {
          dropped = true;
          break;
        }
      }
      if (!dropped)
        kept.push_back(c);
    }
    return writeOutputs(kept, outputs);
  }

 private:
  // Fills plain tensors and lets the backend convert them to the outputs' own layout. They are
  // zeroed first, so rows beyond the kept boxes read as zeros.
  ErrorCode writeOutputs(const std::vector<Proposal>& kept,
                         const std::vector<Tensor*>& outputs) {
    Tensor* boxes = outputs[0];
    const int rows = boxes->length(0);
    std::unique_ptr<Tensor> plain(new Tensor(boxes, Tensor::CAFFE, true));
    std::memset(plain->buffer(), 0, plain->size());
    // Never more rows than the plan gave the output.
    const int n = std::min<int>({static_cast<int>(kept.size()), post_nms_, rows,
                                 static_cast<int>(plain->elementSize() / 5)});
    float* b = plain->host<float>();
    for (int j = 0; j < n; ++j) {
      const float row[5] = {0, kept[j].x1, kept[j].y1, kept[j].x2, kept[j].y2};
      std::copy_n(row, 5, b + 5 * j);
    }
    if (!backend()->onCopyBuffer(plain.get(), boxes))
      return InputDataError;
    if (outputs.size() < 2)
      return Success;
    Tensor* scores = outputs[1];
    std::unique_ptr<Tensor> plainScores(
        new Tensor(scores, Tensor::CAFFE, true));
    std::memset(plainScores->buffer(), 0, plainScores->size());
    // The distance between the first elements of two rows; a tensor without dimensions has no
    // stride to ask for, so 1 is used.
    const int stride = scores->dimensions() > 0 ? scores->stride(0) : 1;
    for (int j = 0; j < n; ++j) {
      // Scores that would fall outside the tensor are left out, with the position computed in 64
      // bits.
      if (int64_t{j} * stride < plainScores->elementSize())
        plainScores->host<float>()[int64_t{j} * stride] = kept[j].score;
    }
    return backend()->onCopyBuffer(plainScores.get(), scores) ? Success
                                                              : InputDataError;
  }

  // Four floats per anchor: x1, y1, x2, y2 for the feature-map position (0, 0).
  std::vector<float> anchors_;
  int stride_ = 0, pre_nms_ = 0, post_nms_ = 0, min_size_ = 0;
  float threshold_ = 0.0f;
  // Replaced at every resize and refilled from the inputs at every run.
  std::unique_ptr<Tensor> scores_, deltas_;
};

class ProposalCreator : public CPUBackend::Creator {
 public:
  Execution* onCreate(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs,
                      const Op* op,
                      Backend* backend) const override {
    const ProposalParams* p = mainAsProposal(op);
    // Without ratios, scales or the three image values there are no anchors
    // to place or no image to clip to.
    if (!p || !p->ratios() || !p->ratios()->floatData() || !p->scales() ||
        !p->scales()->floatData() || inputs.size() < 3 ||
        inputs[2]->elementSize() < 3 || outputs.empty()) {
      return nullptr;
    }
    // Anchors do not depend on the input shapes, so they are built once here. proposalAnchors
    // reads both lists without checking them, which is why the test above comes first.
    return new CPUProposal(p, proposalAnchors(p), backend);
  }
};

}  // namespace cpu_proposal_detail

// Builds one anchor per usable ratio and scale, ratios outermost. This order ties each anchor to
// its score and delta planes, so it must not change. Base 16, ratio 0.5 and scale 8 give width
// round(22.63) = 23, height round(11.5) = 12, half sides 92 and 48, and the anchor (-84, -40, 100,
// 56).
std::vector<float> proposalAnchors(const ProposalParams* p) {
  std::vector<float> anchors;
  const float base = static_cast<float>(p->baseSize());
  for (float r : *p->ratios()->floatData()) {
    // A ratio that is not positive has no width.
    if (!(r > 0.0f))
      continue;
    // A tiny ratio makes the width huge; the cap of 1e9 keeps it within the range of int.
    const float w = static_cast<float>(
        static_cast<int>(std::min(std::roundf(base / std::sqrt(r)), 1e9f)));
    // The height follows from the rounded width, so the rounding of the width carries over into
    // it.
    const float h = static_cast<float>(
        static_cast<int>(std::min(std::roundf(r * w), 1e9f)));
    for (float s : *p->scales()->floatData()) {
      // Scales stretch the box around the fixed centre of the base square, so larger scales reach
      // into negative coordinates; clipping happens only after the deltas are applied.
      const float hw = 0.5f * s * w, hh = 0.5f * s * h;
      const float row[4] = {0.5f * base - hw, 0.5f * base - hh,
                            0.5f * base + hw, 0.5f * base + hh};
      anchors.insert(anchors.end(), row, row + 4);
    }
  }
  return anchors;
}

bool registerProposal() {
  static const cpu_proposal_detail::ProposalCreator creator;
  return CPUBackend::addCreator(static_cast<int32_t>(OpType::Proposal),
                                &creator);
}

}  // namespace Ulmo
