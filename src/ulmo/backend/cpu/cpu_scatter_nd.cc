// ScatterNd (op type 120): a zero tensor of the size rule's shape with the
// update slices added at the positions the index tuples name; duplicate
// tuples accumulate, tuples outside the shape are skipped.
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "ulmo/backend/cpu/cpu_backend.h"
#include "ulmo/backend/cpu/cpu_misc_ops.h"
#include "ulmo/core/model.h"
#include "ulmo/core/ulmo_log.h"

namespace Ulmo {
namespace cpu_scatter_nd_detail {

// onResize derives the tuple length, slice size and strides from the shapes, and scatter relies on
// them without further shape checks. Only the index values, which can change from run to run, are
// tested during execution.
class CPUScatterNd : public Execution {
 public:
  using Execution::Execution;

  // The geometry the kernel relies on: one update slice per tuple, each the
  // size of the output block a tuple addresses. The size rule only warns
  // about mismatches, so a mis-shaped model stops here instead of writing
  // past the output.
  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override {
    if (inputs.size() < 2 || outputs.empty())
      return InputDataError;
    const Tensor* indices = inputs[0];
    const Tensor* updates = inputs[1];
    const Tensor* out = outputs[0];
    // The output must have the type of the updates because scatter reads and writes both through
    // the same T.
    if (indices->getType() != kInt32 || indices->dimensions() < 1 ||
        indices->size() < 0 || updates->size() < 0 || out->size() < 0 ||
        out->getType() != updates->getType()) {
      return InputDataError;
    }
    k_ = indices->length(indices->dimensions() - 1);
    // This bound also keeps every tuple coordinate matched to an output dimension in the loops
    // below.
    if (k_ <= 0 || k_ > out->dimensions())
      return InputDataError;
    // For indices {4, 2}, updates {4, 3} and output {5, 6, 3}: k_ is 2, tuples_ is 8 / 2 = 4,
    // slice_ and block are both 3, and strides_ is {18, 3}.
    tuples_ = indices->elementSize() / k_;
    slice_ = 1;
    for (int d = indices->dimensions() - 1; d < updates->dimensions(); ++d)
      slice_ *= updates->length(d);
    int64_t block = 1;
    for (int d = k_; d < out->dimensions(); ++d)
      block *= out->length(d);
    const int64_t updateCount = updates->size() / updates->getType().bytes();
    // Only the total number of updates is compared, not each leading dimension; it may exceed what
    // the tuples use.
    if (slice_ != block || tuples_ * slice_ > updateCount)
      return InputDataError;
    // Strides count elements, not bytes, and exist only for the dimensions a tuple names.
    for (int d = 0; d < k_; ++d) {
      int64_t stride = 1;
      for (int e = d + 1; e < out->dimensions(); ++e)
        stride *= out->length(e);
      strides_[d] = stride;
    }
    return Success;
  }

  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override {
    Tensor* out = outputs[0];
    // Needed on every run: the slices are added to what is there, and positions named by no tuple
    // must read 0.
    std::memset(out->buffer(), 0, out->size());
    const ElementType type = inputs[1]->getType();
    if (type == kFloat32) {
      scatter<float>(inputs, out);
    } else if (type == kInt32) {
      scatter<int32_t>(inputs, out);
    } else {
      UlmoPrint("TODO, ScatterNd support data type: %d\n", type.code);
      return Unsupported;
    }
    return Success;
  }

 private:
  template <typename T>
  void scatter(const std::vector<Tensor*>& inputs, Tensor* out) const {
    const int32_t* idx = inputs[0]->host<int32_t>();
    const T* updates = inputs[1]->host<T>();
    T* dst = out->host<T>();
    // Tuples run one after another on the calling thread, so duplicates can add to the same
    // elements without locking, and float sums come out in a fixed order.
    for (int64_t t = 0; t < tuples_; ++t) {
      const int32_t* tuple = idx + t * k_;
      int64_t position = 0;
      bool inside = true;
      for (int d = 0; d < k_ && inside; ++d) {
        inside = tuple[d] >= 0 && tuple[d] < out->length(d);
        // With strides {18, 3}, tuple {2, 4} gives 2 * 18 + 4 * 3 = 48, so its slice lands on
        // elements 48 to 50. After a bad coordinate the position is meaningless, and the check
        // below discards it.
        position += tuple[d] * strides_[d];
      }
      if (!inside)
        continue;
      const T* src = updates + t * slice_;
      for (int64_t m = 0; m < slice_; ++m) {
        // Integers are added as unsigned because signed overflow is undefined; the sum wraps
        // instead, so 2147483647 + 1 becomes -2147483648.
        if constexpr (std::is_integral_v<T>) {
          dst[position + m] = static_cast<T>(
              static_cast<uint32_t>(static_cast<uint32_t>(dst[position + m]) +
                                    static_cast<uint32_t>(src[m])));
        } else {
          dst[position + m] += src[m];
        }
      }
    }
  }

  // Set by onResize and only read by onExecute, so they describe the shapes of the last successful
  // resize.
  int k_ = 0;
  int64_t tuples_ = 0;
  int64_t slice_ = 1;
  int64_t strides_[TensorDescription::kMaxDimensions] = {};
};

class CPUScatterNdCreator : public CPUBackend::Creator {
 public:
  Execution* onCreate(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs,
                      const Op* op,
                      Backend* backend) const override {
    return new CPUScatterNd(backend);
  }
};

}  // namespace cpu_scatter_nd_detail

bool registerScatterNd() {
  static const cpu_scatter_nd_detail::CPUScatterNdCreator creator;
  return CPUBackend::addCreator(static_cast<int32_t>(OpType::ScatterNd),
                                &creator);
}

}  // namespace Ulmo
