/*
 * Collapses one axis of a 32-bit float or integer tensor with a sum, mean, max, min, product, all
 * or any. The creator turns away other element types and kinds, then hands the kind and axis list
 * to the execution. Resizing views the shape as outside x length x inside, and both run paths
 * index the data through those three stored numbers, so it has to succeed before execution. Float
 * sums and means are spread over threads, while the remaining work runs on the calling thread.
 */
#include "ulmo/backend/cpu/cpu_reduction.h"

#include <algorithm>
#include <vector>

#include "platform/parallel_for.h"
#include "ulmo/backend/cpu/compute/matrix_kernels.h"
#include "ulmo/backend/cpu/compute/row_kernels.h"
#include "ulmo/backend/cpu/cpu_backend.h"
#include "ulmo/core/model.h"

namespace Ulmo {

namespace {

// These numbers are compared directly with the operation value read from the model, so they cannot
// be renumbered freely. Values in the gaps are refused when the execution is created.
enum ReductionKind : int {
  kSum = 0,
  kMean = 3,
  kMax = 4,
  kMin = 5,
  kProd = 6,
  kAll = 8,
  kAny = 9,
};

bool reductionKindSupported(int kind) {
  switch (kind) {
    case kSum:
    case kMean:
    case kMax:
    case kMin:
    case kProd:
    case kAll:
    case kAny:
      return true;
    default:
      return false;
  }
}

// Folds `length` values spaced `inside` apart, starting at src. The first value is read before the
// switch, so length must be at least 1, which onResize guarantees.
template <typename T>
T reduceOne(int kind, const T* src, int64_t inside, int64_t length) {
  T acc = src[0];
  switch (kind) {
    case kSum:
    case kMean:
      acc = 0;
      for (int64_t k = 0; k < length; ++k)
        acc += src[k * inside];
      break;
    case kMax:
      // Starts at 1 because acc already holds element 0. A comparison with NaN is false, so a
      // later NaN is passed over while a leading one stays.
      for (int64_t k = 1; k < length; ++k)
        acc = src[k * inside] > acc ? src[k * inside] : acc;
      break;
    case kMin:
      for (int64_t k = 1; k < length; ++k)
        acc = src[k * inside] < acc ? src[k * inside] : acc;
      break;
    case kProd:
      acc = 1;
      for (int64_t k = 0; k < length; ++k)
        acc *= src[k * inside];
      break;
    case kAll:
      acc = 1;
      for (int64_t k = 0; k < length; ++k) {
        if (src[k * inside] == 0)
          acc = 0;
      }
      break;
    case kAny:
      acc = 0;
      for (int64_t k = 0; k < length; ++k) {
        if (src[k * inside] > 0)
          acc = 1;
      }
      break;
  }
  return acc;
}

// Multiplies as unsigned because signed overflow is undefined; the result wraps modulo 2^32, so
// 65536 * 65536 gives 0.
int32_t wrapMul(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) *
                              static_cast<uint32_t>(b));
}

class CPUReduction : public Execution {
 public:
  CPUReduction(Backend* backend, int kind, std::vector<int> axes)
      : Execution(backend), kind_(kind), axes_(std::move(axes)) {}

  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override {
    const Tensor* in = inputs[0];
    const int rank = in->dimensions();
    if (axes_.size() != 1 || rank < 1)
      return InputDataError;
    // A negative axis counts from the end: -1 with rank 3 becomes 2.
    axis_ = axes_[0] < 0 ? axes_[0] + rank : axes_[0];
    if (axis_ < 0 || axis_ >= rank)
      return InputDataError;
    // For shape {2, 3, 4} and axis 1 this gives outside 2, length 3 and inside 4.
    outside_ = inside_ = 1;
    for (int i = 0; i < axis_; ++i)
      outside_ *= in->length(i);
    for (int i = axis_ + 1; i < rank; ++i)
      inside_ *= in->length(i);
    length_ = in->length(axis_);
    int64_t outCount = 1;
    for (int i = 0; i < outputs[0]->dimensions(); ++i)
      outCount *= outputs[0]->length(i);
    // Only the element count of the output is compared, so {2, 4} and {2, 1, 4} both fit the 8
    // results of that example. An empty axis is refused because the folds read a first element.
    if (outCount != outside_ * inside_ || length_ < 1 ||
        outputs[0]->getType() != in->getType()) {
      return InputDataError;
    }
    return Success;
  }

  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override {
    // The creator admits just two element types, so anything not float here is int32_t.
    if (inputs[0]->getType().code == ElementType::kFloat)
      runFloat(inputs[0]->host<float>(), outputs[0]->host<float>());
    else
      runInt(inputs[0]->host<int32_t>(), outputs[0]->host<int32_t>());
    return Success;
  }

 private:
  void runFloat(const float* src, float* dst) const {
    const int64_t outside = outside_, inside = inside_, length = length_;
    if (kind_ == kSum || kind_ == kMean) {
      const int threads =
          std::max(1, static_cast<CPUBackend*>(backend())->threadNumber());
      if (inside == 1) {
        // Whole rows: the row kernel adds several rows side by side, each
        // in its own order, so a task takes a run of rows.
        constexpr int64_t kRun = 64;
        // Rounds up so a short last run is kept: 130 rows make 3 runs of 64, 64 and 2.
        const int64_t runs = (outside + kRun - 1) / kRun;
        const size_t tasks = static_cast<size_t>(
            std::min<int64_t>(threads, std::max<int64_t>(runs, 1)));
        platform::ParallelFor(tasks, [&](size_t t) {
          // Tasks take runs in turn; with 2 tasks, task 0 gets runs 0 and 2 and task 1 gets run 1.
          // Each run writes its own part of dst, so no locking is needed.
          for (int64_t c = t; c < runs; c += tasks) {
            const int64_t first = c * kRun;
            const int64_t rows = std::min(kRun, outside - first);
            float* d = dst + first;
            sumRows(d, src + first * length, static_cast<size_t>(length),
                    static_cast<size_t>(rows));
            if (kind_ == kMean) {
              for (int64_t r = 0; r < rows; ++r)
                d[r] = d[r] / static_cast<float>(length);
            }
          }
        });
        return;
      }
      const size_t tasks = static_cast<size_t>(
          std::min<int64_t>(threads, std::max<int64_t>(outside, 1)));
      platform::ParallelFor(tasks, [&](size_t t) {
        // Outer rows are dealt out the same way, each writing a separate span of `inside` results.
        for (int64_t o = t; o < outside; o += tasks)
          sumRow(src + o * length * inside, dst + o * inside);
      });
      return;
    }
    for (int64_t o = 0; o < outside; ++o) {
      const float* s = src + o * length * inside;
      float* d = dst + o * inside;
      for (int64_t i = 0; i < inside; ++i) {
        // With inside equal to 1 the values are contiguous, as foldRow needs, and i can only be 0.
        if ((kind_ == kMax || kind_ == kMin) && inside == 1) {
          d[0] = foldRow(s, length);
        } else if (kind_ == kProd) {
          float acc = 1.0f;
          for (int64_t k = 0; k < length; ++k)
            acc *= s[k * inside + i];
          d[i] = acc;
        } else {
          d[i] = reduceOne<float>(kind_, s + i, inside, length);
        }
      }
    }
  }

  // One outer row of a float sum or mean: rows of `inside` added in order
  // of k, by the matrix-add kernel when inside is a multiple of 4.
  void sumRow(const float* s, float* d) const {
    const int64_t inside = inside_, length = length_;
    if (inside % 4 != 0) {
      for (int64_t i = 0; i < inside; ++i) {
        float acc = 0.0f;
        for (int64_t k = 0; k < length; ++k)
          acc += s[k * inside + i];
        d[i] = kind_ == kMean ? acc / static_cast<float>(length) : acc;
      }
      return;
    }
    // The first slice seeds the result, so the loop adds from k = 1, using d as both operand and
    // destination.
    std::copy(s, s + inside, d);
    for (int64_t k = 1; k < length; ++k)
      matrixAdd(d, d, s + k * inside, static_cast<int>(inside), 0, 0, 0, 1);
    if (kind_ == kMean) {
      // Multiplying by the reciprocal may round differently from the division used on the other
      // mean paths.
      const float scale = 1.0f / static_cast<float>(length);
      for (int64_t i = 0; i < inside; ++i)
        d[i] *= scale;
    }
  }

  // Max or min over a contiguous run: blocks of eight into four lanes,
  // the lanes into the first value in order, then the rest one by one.
  float foldRow(const float* s, int64_t length) const {
    const bool max = kind_ == kMax;
    float result = s[0];
    // Seeding every lane with s[0] keeps the lanes harmless when length is below 8 and there are
    // no blocks.
    float lanes[4] = {s[0], s[0], s[0], s[0]};
    const int64_t blocks = length / 8;
    if (max)
      foldMaxPairs(s, lanes, blocks);
    else
      foldMinPairs(s, lanes, blocks);
    auto pick = [max](float a, float b) {
      return max ? (b > a ? b : a) : (b < a ? b : a);
    };
    for (float lane : lanes)
      result = pick(result, lane);
    // With length 19, two blocks cover indices 0 to 15 and this loop takes 16 to 18.
    for (int64_t k = blocks * 8; k < length; ++k)
      result = pick(result, s[k]);
    return result;
  }

  void runInt(const int32_t* src, int32_t* dst) const {
    const int64_t outside = outside_, inside = inside_, length = length_;
    for (int64_t o = 0; o < outside; ++o) {
      const int32_t* s = src + o * length * inside;
      for (int64_t i = 0; i < inside; ++i) {
        int32_t v;
        if (kind_ == kSum || kind_ == kMean || kind_ == kProd) {
          int32_t acc = kind_ == kProd ? 1 : 0;
          for (int64_t k = 0; k < length; ++k) {
            const int32_t x = s[k * inside + i];
            // Sums also go through unsigned arithmetic, so overflow wraps instead of being
            // undefined.
            acc = kind_ == kProd
                      ? wrapMul(acc, x)
                      : static_cast<int32_t>(static_cast<uint32_t>(acc) +
                                             static_cast<uint32_t>(x));
          }
          // The mean divides the already wrapped sum and truncates toward zero: a sum of -7 over 2
          // values gives -3.
          v = kind_ == kMean ? static_cast<int32_t>(acc / length) : acc;
        } else {
          v = reduceOne<int32_t>(kind_, s + i, inside, length);
        }
        dst[o * inside + i] = v;
      }
    }
  }

  const int kind_;
  const std::vector<int> axes_;
  int axis_ = 0;
  // Written by onResize and read by the run methods.
  int64_t outside_ = 1, inside_ = 1, length_ = 1;
};

class CPUReductionCreator : public CPUBackend::Creator {
 public:
  Execution* onCreate(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs,
                      const Op* op,
                      Backend* backend) const override {
    if (inputs.empty() || !inputs[0])
      return nullptr;
    const ElementType type = inputs[0]->getType();
    if (type.bits != 32 ||
        (type.code != ElementType::kInt && type.code != ElementType::kFloat)) {
      return nullptr;
    }
    const ReductionParams* p = mainAsParam31(op);
    // Without parameters the kind falls back to sum, but the axis list stays empty and onResize
    // then returns InputDataError.
    const int kind = p ? p->operation() : 0;
    if (!reductionKindSupported(kind))
      return nullptr;
    std::vector<int> axes;
    if (p && p->dims())
      axes.assign(p->dims()->begin(), p->dims()->end());
    return new CPUReduction(backend, kind, std::move(axes));
  }
};

}  // namespace

bool registerReduction() {
  // Static because addCreator receives its address, which must stay valid after this function
  // returns.
  static const CPUReductionCreator creator;
  return CPUBackend::addCreator(static_cast<int32_t>(OpType::Reduction),
                                &creator);
}

}  // namespace Ulmo
