// ArgMax (op type 16) and ArgMin (131): the position of the first largest
// (smallest) element along one axis, as int32; or, when the model asks for
// more than one position, for the values or for the uniform threshold, a
// top-k selector over one dimension writing positions as floats, optionally
// followed by the values, optionally ignoring elements below the uniform
// share 1/n. The parameters choose, never the input's layout: the geometry
// hands both kinds channel-first views of packed tensors.
#include <algorithm>
#include <cfloat>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <numeric>
#include <vector>

#include "ulmo/backend/cpu/cpu_backend.h"
#include "ulmo/backend/cpu/cpu_detection.h"
#include "ulmo/core/model.h"
#include "ulmo/core/tensor_utils.h"
#include "ulmo/core/ulmo_log.h"

namespace Ulmo {

namespace cpu_argmax_detail {

// The axis value that asks for the whole tensor, not implemented packed.
constexpr int kArgMaxWholeAxis = 10000;

// Finds extremes along one axis in two modes, fixed at construction by argMaxSelects. onResize
// turns the shape into outside_, extent_ and inside_, the counts before, along and after the
// searched axis, and onExecute relies on them, so a resize must come first. Plain mode scans the
// input in place and writes int32 positions. Selecting mode copies the input to a plain
// channel-first tensor, picks each row with selectRow into a second plain tensor, and copies that
// to the output.
class CPUArgMax : public Execution {
 public:
  CPUArgMax(const Op* op, Backend* backend, bool max)
      : Execution(backend), max_(max) {
    const ArgMaxParams* p = mainAsArgMax(op);
    plain_ = !argMaxSelects(p);
    if (p) {
      emit_values_ = p->outMaxVal();
      top_k_ = p->topK();
      axis_ = p->axis();
      uniform_ = p->softmaxThreshold();
    }
  }

  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override {
    const Tensor* in = inputs[0];
    const Tensor* out = outputs[0];
    outside_ = extent_ = inside_ = 1;
    const int d = in->dimensions();
    // A negative axis counts from the end: -1 with four dimensions becomes 3. The result is stored
    // back, so a later resize starts from the non-negative value.
    if (axis_ < 0)
      axis_ += d;
    if (!plain_) {
      if (axis_ == kArgMaxWholeAxis) {
        UlmoPrint("error in argmax, not implemented error.\n");
        return NotImplemented;
      }
      // The shape search below reads lengths up to index 3 on both tensors.
      if (d < 4 || out->dimensions() < 4)
        return InputDataError;
      input_copy_.reset(new Tensor(in, Tensor::CAFFE, false));
      output_copy_.reset(new Tensor(out, Tensor::CAFFE, false));
      if (!backend()->onAcquireBuffer(input_copy_.get(), Dynamic))
        return OutOfMemory;
      if (!backend()->onAcquireBuffer(output_copy_.get(), Dynamic)) {
        backend()->onReleaseBuffer(input_copy_.get(), Dynamic);
        return OutOfMemory;
      }
      // Both buffers go back to the pool at once, so that other executions may share the memory,
      // while the tensors keep their pointers for onExecute. Releasing only after both are
      // acquired keeps the two copies from overlapping each other.
      backend()->onReleaseBuffer(input_copy_.get(), Dynamic);
      backend()->onReleaseBuffer(output_copy_.get(), Dynamic);
    }
    // In selecting mode axis 0 doesn't mean the leading dimension: it searches the last of
    // dimensions 3, 2 and 1 that has at least two elements, falling back to 1. Plain mode takes 0
    // literally.
    if (plain_ || axis_ != 0) {
      if (axis_ < 0 || axis_ >= d)
        return InputDataError;
      for (int i = 0; i < axis_; ++i)
        outside_ *= in->length(i);
      extent_ = in->length(axis_);
      for (int i = axis_ + 1; i < d; ++i)
        inside_ *= in->length(i);
    } else if (in->length(3) >= 2) {
      // Here inside_ is the output's row length, not a stride through the input. The dimensions
      // after the searched one have fewer than two elements, which is why executePacked can read
      // each row with stride 1.
      outside_ = int64_t{in->length(1)} * in->length(2);
      extent_ = in->length(3);
      inside_ = out->length(3);
    } else if (in->length(2) >= 2) {
      outside_ = in->length(1);
      extent_ = in->length(2);
      inside_ = out->length(2);
    } else {
      extent_ = in->length(1);
      inside_ = out->length(1);
    }
    return Success;
  }

  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override {
    if (plain_)
      return executePlain(inputs[0], outputs[0]);
    return executePacked(inputs[0], outputs[0]);
  }

 private:
  // Element k of a line lies k * inside_ after its start. For shape 2x3x4 and axis 1, o = 1, i =
  // 3, k = 2 reads 12 + 3 + 8 = 23, the last element.
  template <typename T>
  void scan(const T* src, int32_t* dst) const {
    for (int64_t o = 0; o < outside_; ++o) {
      for (int64_t i = 0; i < inside_; ++i) {
        const T* p = src + o * extent_ * inside_ + i;
        T best = max_ ? std::numeric_limits<T>::lowest()
                      : std::numeric_limits<T>::max();
        int32_t taken = 0;
        for (int64_t k = 0; k < extent_; ++k) {
          const T v = p[k * inside_];
          // The strict comparison keeps the first of equal elements. A NaN compares false and is
          // never taken, so a line of NaNs yields position 0.
          if (max_ ? v > best : v < best) {
            best = v;
            taken = static_cast<int32_t>(k);
          }
        }
        dst[o * inside_ + i] = taken;
      }
    }
  }

  ErrorCode executePlain(const Tensor* in, Tensor* out) {
    // Positions are written as int32 whatever the output's declared type, so the element width and
    // the count are checked before any write.
    if (out->getType().bytes() != 4 ||
        out->elementSize() < outside_ * inside_) {
      return InputDataError;
    }
    if (in->getType() == kFloat32)
      scan(in->host<float>(), out->host<int32_t>());
    else if (in->getType() == kInt32)
      scan(in->host<int32_t>(), out->host<int32_t>());
    else
      return Unsupported;
    return Success;
  }

  // The best m of one row (m = min(candidates, topK)) into positions and
  // values; the slots after m are 0. ArgMin selects the smallest.
  void selectRow(const float* row,
                 int64_t stride,
                 float threshold,
                 float* positions,
                 float* values) {
    candidates_.clear();
    for (int64_t j = 0; j < extent_; ++j) {
      // A NaN fails this test, which also keeps it out of the sort, where it would break the
      // ordering. With row {0.1, 0.6, 0.3}, threshold 1/3 and topK 2, only index 1 remains:
      // positions become {1, 0} and values {0.6, 0}.
      if (row[j * stride] >= threshold)
        candidates_.push_back(static_cast<int32_t>(j));
    }
    const size_t m = std::min<size_t>(candidates_.size(), top_k_);
    auto better = [&](int32_t a, int32_t b) {
      const float va = row[a * stride], vb = row[b * stride];
      // Equal values are ordered by index, since partial_sort alone promises no order among ties.
      return (max_ ? va > vb : va < vb) || (va == vb && a < b);
    };
    std::partial_sort(candidates_.begin(), candidates_.begin() + m,
                      candidates_.end(), better);
    for (int j = 0; j < top_k_; ++j) {
      const bool set = static_cast<size_t>(j) < m;
      positions[j] = set ? static_cast<float>(candidates_[j]) : 0.0f;
      if (values)
        values[j] = set ? row[candidates_[j] * stride] : 0.0f;
    }
  }

  ErrorCode executePacked(const Tensor* in, Tensor* out) {
    if (top_k_ <= 0)
      return Success;
    if (!backend()->onCopyBuffer(in, input_copy_.get()))
      return InputDataError;
    const float threshold =
        uniform_ ? 1.0f / static_cast<float>(extent_) : -FLT_MAX;
    const float* copy = input_copy_->host<float>();
    // Each row takes e * top_k_ slots: its positions, then its values if they are asked for.
    const int64_t e = emit_values_ ? 2 : 1;
    float* rows = output_copy_->host<float>();
    const int64_t room = output_copy_->elementSize();
    if (axis_ != 0) {
      // Rows go into the plain copy of the output, converted to the
      // output's layout at the end.
      if (outside_ * inside_ * e * top_k_ > room)
        return InputDataError;
      float* dst = rows;
      for (int64_t o = 0; o < outside_; ++o) {
        for (int64_t i = 0; i < inside_; ++i) {
          // Counted in blocks of top_k_ floats. With values and topK 3, row 2 has base 4, so its
          // positions fill slots 12 to 14 and its values 15 to 17.
          const int64_t base = (o * inside_ + i) * e;
          selectRow(copy + o * inside_ * extent_ + i, inside_, threshold,
                    dst + base * top_k_,
                    emit_values_ ? dst + (base + 1) * top_k_ : nullptr);
        }
      }
      return backend()->onCopyBuffer(output_copy_.get(), out) ? Success
                                                              : InputDataError;
    }
    // Rows start inside_ apart, so the last one begins at (outside_ - 1) * inside_ and needs room
    // for its own slots only.
    if (outside_ > 0 && (outside_ - 1) * inside_ + e * top_k_ > room)
      return InputDataError;
    // When a row of the output is longer than what selectRow fills, the rest would otherwise keep
    // old pool contents.
    std::memset(rows, 0, output_copy_->size());
    for (int64_t o = 0; o < outside_; ++o) {
      selectRow(copy + o * extent_, 1, threshold, rows + o * inside_,
                emit_values_ ? rows + o * inside_ + top_k_ : nullptr);
    }
    return backend()->onCopyBuffer(output_copy_.get(), out) ? Success
                                                            : InputDataError;
  }

  const bool max_;
  int emit_values_ = 0;
  int top_k_ = 0;
  int axis_ = 0;
  int uniform_ = 0;
  bool plain_ = true;  // the int32 position of the extreme
  int64_t outside_ = 1, extent_ = 1, inside_ = 1;
  std::unique_ptr<Tensor> input_copy_, output_copy_;
  // Scratch of selectRow, kept as a member so its capacity is reused from row to row; one instance
  // therefore can't run selectRow on two threads.
  std::vector<int32_t> candidates_;
};

class ArgMaxCreator : public CPUBackend::Creator {
 public:
  Execution* onCreate(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs,
                      const Op* op,
                      Backend* backend) const override {
    // One creator class serves both types; the direction comes from the op, with everything but
    // ArgMin searching for the largest.
    return new CPUArgMax(op, backend, op->type() != OpType::ArgMin);
  }
};

}  // namespace cpu_argmax_detail

bool registerArgMax() {
  // The registry stores only the pointer, so the creator must be static.
  static const cpu_argmax_detail::ArgMaxCreator creator;
  const bool max =
      CPUBackend::addCreator(static_cast<int32_t>(OpType::ArgMax), &creator);
  return max;
}

bool registerArgMin() {
  static const cpu_argmax_detail::ArgMaxCreator creator;
  return CPUBackend::addCreator(static_cast<int32_t>(OpType::ArgMin), &creator);
}

}  // namespace Ulmo
