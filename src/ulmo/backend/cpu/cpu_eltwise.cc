// Eltwise (a product, sum, maximum or difference folded over equal-sized
// inputs), Softmax along one axis, and Select on the CPU.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "platform/parallel_for.h"
#include "ulmo/backend/cpu/compute/transcendental.h"
#include "ulmo/backend/cpu/core_functions.h"
#include "ulmo/backend/cpu/cpu_backend.h"
#include "ulmo/backend/cpu/cpu_elementwise.h"
#include "ulmo/core/model.h"
#include "ulmo/core/tensor_utils.h"
#include "ulmo/core/ulmo_log.h"

namespace Ulmo {
namespace {

// Runs three operators on float tensors or 32-bit words, with a creator for each that reads the
// model's parameters and builds the execution. Eltwise and Select check their operands at every
// run, while Softmax checks and plans in its resize and relies on that plan when it executes.
// Eltwise borrows its arithmetic from the core function table and splits the element range into
// chunks; Softmax gives each thread every threads-th slice; Select runs on the calling thread. The
// register functions at the end tie the creators to their operator types.
class CPUEltwise : public Execution {
 public:
  CPUEltwise(Backend* backend, int operation, std::vector<float> coefficients)
      : Execution(backend),
        operation_(operation),
        coefficients_(std::move(coefficients)) {}

  // Writes input 0 op input 1 to the output, then folds each further input into it from the left:
  // a difference of a, b and c is (a - b) - c. Counts come from the backend's getTensorSize, and
  // every input as well as the output must match input 0's.
  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override {
    auto* cpu = static_cast<CPUBackend*>(backend());
    // The fold reads every input and writes the output over input 0's
    // count: fewer than two inputs, or one of another size, would be read
    // or written past its end.
    if (inputs.size() < 2 || outputs.empty())
      return InputDataError;
    const int n = cpu->getTensorSize(inputs[0]);
    for (const Tensor* t : inputs) {
      if (cpu->getTensorSize(t) != n || t->getType() != kFloat32)
        return InputDataError;
    }
    if (cpu->getTensorSize(outputs[0]) != n)
      return InputDataError;
    const float* first = inputs[0]->host<float>();
    float* dst = outputs[0]->host<float>();
    // With two or more coefficients, only the pair 1, 0 is accepted, and it means a plain copy of
    // input 0 whatever the operation. Fewer than two coefficients are ignored and the fold runs.
    if (coefficients_.size() >= 2) {
      if (coefficients_[0] == 1.0f && coefficients_[1] == 0.0f) {
        std::memcpy(dst, first,
                    static_cast<size_t>(n) * cpu->functions()->bytes);
        return Success;
      }
      return Unsupported;
    }
    // Maps the operator's own numbering to float function kinds: 0 product to kind 2, 1 sum to 0,
    // 2 maximum to 9, 3 difference to 1. The range check has to stay ahead of the lookup.
    static const int kKernelOf[4] = {2, 0, 9, 1};
    if (operation_ < 0 || operation_ > 3) {
      UlmoPrint("Don't support %d type for eltwise", operation_);
      return InputDataError;
    }
    // The table holds the selector as an untyped slot; it must be cast back to exactly this
    // signature to be called.
    auto select = reinterpret_cast<BinaryFunction (*)(int)>(
        cpu->functions()->selectBinaryFunctionForFloat);
    const BinaryFunction fn = select(kKernelOf[operation_]);
    const std::pair<int, int> work = cpu->divideWork(n);
    const int chunk = work.first;
    const int pieces = work.second;
    // Each piece carries out the whole fold over its own range, so threads never write the same
    // element and need no step between inputs. For n = 10 and chunks of 4, the pieces take 4, 4
    // and 2.
    platform::ParallelFor(pieces, [&](size_t t) {
      const int64_t start = static_cast<int64_t>(t) * chunk;
      const int64_t size =
          static_cast<int>(t) == pieces - 1 ? n - start : chunk;
      // Skips a piece with nothing left, as when n is 0.
      if (size <= 0)
        return;
      const int count = static_cast<int>(size);
      fn(dst + start, first + start, inputs[1]->host<float>() + start, count,
         -1);
      // The output is both operand and destination here. It must not share memory with input 2 or
      // a later one, whose values the first call would overwrite.
      for (size_t i = 2; i < inputs.size(); ++i)
        fn(dst + start, dst + start, inputs[i]->host<float>() + start, count,
           -1);
    });
    return Success;
  }

 private:
  int operation_;
  std::vector<float> coefficients_;
};

class CPUEltwiseCreator : public CPUBackend::Creator {
 public:
  Execution* onCreate(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs,
                      const Op* op,
                      Backend* backend) const override {
    // An operator without parameters becomes a product with no coefficients. The type is not
    // checked here; an unknown one is reported when the execution runs.
    const EltwiseParams* params = mainAsEltwise(op);
    std::vector<float> coefficients;
    if (params && params->coefficients()) {
      // Copied into a vector of its own, so the execution does not read the operator's data after
      // creation.
      coefficients.assign(params->coefficients()->begin(),
                          params->coefficients()->end());
    }
    return new CPUEltwise(backend, params ? params->type() : 0,
                          std::move(coefficients));
  }
};

// Softmax over [outside, channel, inside]; a packed (NC4HW4) input is
// gathered into channel-first order in a scratch buffer first, and the
// result scattered back.
class CPUSoftmax : public Execution {
 public:
  CPUSoftmax(Backend* backend, int axis) : Execution(backend), axis_(axis) {}

  ~CPUSoftmax() override { release(); }

  // Works out the axis, the layout flag and the scratch buffer that onExecute uses without
  // checking again, so it has to succeed before each run with new shapes.
  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override {
    release();
    // A model may give the operator no tensors at all.
    if (inputs.empty() || outputs.empty() || !inputs[0] || !outputs[0])
      return InputDataError;
    const Tensor* in = inputs[0];
    if (in->getType() != kFloat32 || in->dimensions() < 1)
      return InputDataError;
    // A negative axis counts from the end: -1 on four dimensions is 3. One still out of range
    // after this is refused.
    int axis = axis_ < 0 ? axis_ + in->dimensions() : axis_;
    if (axis < 0 || axis >= in->dimensions())
      return InputDataError;
    axis_used_ = axis;
    // The packed order groups dimension 1 in fours, so a tensor with fewer than two dimensions is
    // treated as plain.
    packed_ = TensorUtils::describe(in)->layout == DataFormat::NC4HW4 &&
              in->dimensions() >= 2;
    int64_t elements = 1;
    for (int i = 0; i < in->dimensions(); ++i)
      elements *= in->length(i);
    const int threads =
        std::max(1, static_cast<CPUBackend*>(backend())->threadNumber());
    int64_t inside = 1;
    for (int i = axis + 1; i < in->dimensions(); ++i)
      inside *= in->length(i);
    // Scratch: the channel-first copy of a packed input and the per-thread
    // maxima and sums of the general path. A refused buffer is reported, so
    // the run never writes into memory it does not have.
    const int64_t scratch =
        (packed_ ? elements : 0) + (inside != 1 ? 2 * inside * threads : 0);
    // For a packed {1, 3, 2, 2} input on axis 1 with 4 threads: 12 floats for the copy and 2 * 4 *
    // 4 = 32 for maxima and sums, 44 in all. A plain input on its last axis needs none.
    if (scratch > 0) {
      // The tensor's length is an int, so a larger need is refused before the cast could cut it
      // short.
      if (scratch > INT32_MAX)
        return OutOfMemory;
      scratch_.reset(Tensor::create({static_cast<int>(scratch)}, kFloat32));
      if (!backend()->onAcquireBuffer(scratch_.get(), Dynamic)) {
        scratch_.reset();
        return OutOfMemory;
      }
      // The tensor object is kept after the release, because onExecute takes its scratch address
      // from it.
      backend()->onReleaseBuffer(scratch_.get(), Dynamic);
    }
    return Success;
  }

  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override {
    const Tensor* in = inputs[0];
    const int dims = in->dimensions();
    int outside = 1, inside = 1;
    for (int i = 0; i < axis_used_; ++i)
      outside *= in->length(i);
    for (int i = axis_used_ + 1; i < dims; ++i)
      inside *= in->length(i);
    const int channel = in->length(axis_used_);
    // Null when the resize found no scratch was needed: a plain input with inside equal to 1,
    // where run takes the path that never touches it.
    float* scratch = scratch_ ? scratch_->host<float>() : nullptr;
    const int64_t elements = static_cast<int64_t>(outside) * channel * inside;
    if (!packed_) {
      run(in->host<float>(), outputs[0]->host<float>(), outside, channel,
          inside, scratch);
      return Success;
    }
    // Packed: memory is [channel block][batch][area][4].
    const int batch = in->length(0);
    const int depth = in->length(1);
    const int64_t area = elements / (static_cast<int64_t>(batch) * depth);
    const float* src = in->host<float>();
    float* dst = outputs[0]->host<float>();
    // The scratch is laid out as the channel-first copy, then the maxima and sums for run. The
    // order and sizes must match the sum worked out in onResize.
    float* plain = scratch;
    float* work = scratch + elements;
    // With batch 1 and area 4, channel 5 at position 2 lies in block 1, lane 1: ((1 * 1 + 0) * 4 +
    // 2) * 4 + 1 = 25.
    auto packedIndex = [&](int n, int c, int64_t i) {
      return ((static_cast<int64_t>(c / 4) * batch + n) * area + i) * 4 + c % 4;
    };
    for (int n = 0; n < batch; ++n)
      for (int c = 0; c < depth; ++c)
        for (int64_t i = 0; i < area; ++i)
          plain[(static_cast<int64_t>(n) * depth + c) * area + i] =
              src[packedIndex(n, c, i)];
    // Runs in place on the copy, which run allows.
    run(plain, plain, outside, channel, inside, work);
    // Only real channels are written back. With a depth of 3, the fourth lane of the block keeps
    // whatever the output held.
    for (int n = 0; n < batch; ++n)
      for (int c = 0; c < depth; ++c)
        for (int64_t i = 0; i < area; ++i)
          dst[packedIndex(n, c, i)] =
              plain[(static_cast<int64_t>(n) * depth + c) * area + i];
    return Success;
  }

 private:
  void release() { scratch_.reset(); }

  // Softmax of src into dst (which may be src).
  void run(const float* src,
           float* dst,
           int outside,
           int channel,
           int inside,
           float* scratch) {
    auto* cpu = static_cast<CPUBackend*>(backend());
    const int threads = std::max(1, cpu->threadNumber());
    // Nothing follows the axis, so each slice is one contiguous row and needs no scratch. Thread t
    // takes rows t, t + threads and so on: with 4 threads and 10 rows, thread 1 does rows 1, 5 and
    // 9.
    if (inside == 1) {
      platform::ParallelFor(threads, [&](size_t t) {
        for (int o = static_cast<int>(t); o < outside; o += threads)
          softmaxRow(dst + static_cast<int64_t>(o) * channel,
                     src + static_cast<int64_t>(o) * channel, channel);
      });
      return;
    }
    platform::ParallelFor(threads, [&](size_t t) {
      // All threads' maxima come first, then all their sums, so no two threads share a range. With
      // 4 threads and inside = 3, thread 1 has maxima at 3 to 5 and sums at 15 to 17.
      float* maxValues = scratch + t * inside;
      float* sums = scratch + (threads + t) * inside;
      for (int o = static_cast<int>(t); o < outside; o += threads) {
        const float* s = src + static_cast<int64_t>(o) * channel * inside;
        float* d = dst + static_cast<int64_t>(o) * channel * inside;
        // The maxima have to be complete before the first write to d, which may be the same memory
        // as s.
        std::copy(s, s + inside, maxValues);
        for (int c = 1; c < channel; ++c)
          for (int i = 0; i < inside; ++i)
            maxValues[i] = std::max(maxValues[i], s[c * inside + i]);
        const float params[2] = {1.0f, 0.0f};
        std::fill(sums, sums + inside, 0.0f);
        // Subtracting the maximum makes the largest exponent 0, so for finite input each sum is at
        // least about 1 and the exponentials cannot overflow. Values 1 and 3 become -2 and 0, then
        // about 0.135 and 1, and after the division about 0.12 and 0.88.
        for (int c = 0; c < channel; ++c) {
          for (int i = 0; i < inside; ++i)
            d[c * inside + i] = s[c * inside + i] - maxValues[i];
          expScaleOffset(d + c * inside, d + c * inside, params, inside);
          for (int i = 0; i < inside; ++i)
            sums[i] += d[c * inside + i];
        }
        // A separate pass, since a sum is only known once every channel has been added.
        for (int c = 0; c < channel; ++c)
          for (int i = 0; i < inside; ++i)
            d[c * inside + i] /= sums[i];
      }
    });
  }

  // The axis as the model gives it, possibly negative. It is kept unchanged so that a later resize
  // with another number of dimensions can resolve it afresh into axis_used_.
  int axis_;
  int axis_used_ = 0;
  bool packed_ = false;
  std::unique_ptr<Tensor> scratch_;
};

class CPUSoftmaxCreator : public CPUBackend::Creator {
 public:
  Execution* onCreate(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs,
                      const Op* op,
                      Backend* backend) const override {
    // An operator without parameters is normalised along axis 0.
    const AxisParams* params = mainAsParam5(op);
    return new CPUSoftmax(backend, params ? params->axis() : 0);
  }
};

class CPUSelect : public Execution {
 public:
  using Execution::Execution;

  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override {
    if (inputs.size() < 3 || outputs.empty())
      return InputDataError;
    auto countOf = [](const Tensor* t) {
      // Size in bytes over bytes per element gives the element count.
      return t->size() / t->getType().bytes();
    };
    const Tensor* out = outputs[0];
    const int n = countOf(out);
    // Every operand holds 32-bit words, and either n of them or one (used
    // everywhere): anything else would be read past its end.
    for (const Tensor* t : {inputs[0], inputs[1], inputs[2], outputs[0]}) {
      if (t->getType().bits != 32)
        return InputDataError;
    }
    for (const Tensor* t : {inputs[0], inputs[1], inputs[2]}) {
      const int c = countOf(t);
      if (c != n && c != 1)
        return InputDataError;
    }
    // The condition is tested as an int32 word: any nonzero value picks x. The choices are copied
    // as raw 32-bit words, so float and int32 operands take the same path and keep their exact
    // bits.
    const auto* cond = inputs[0]->host<int32_t>();
    const auto* x = inputs[1]->host<uint32_t>();
    const auto* y = inputs[2]->host<uint32_t>();
    auto* dst = out->host<uint32_t>();
    // A single-element operand is read at index 0 for every i. When n is 1 both readings agree.
    const bool oneCond = countOf(inputs[0]) == 1;
    const bool oneX = countOf(inputs[1]) == 1;
    const bool oneY = countOf(inputs[2]) == 1;
    for (int i = 0; i < n; ++i) {
      dst[i] = cond[oneCond ? 0 : i] != 0 ? x[oneX ? 0 : i] : y[oneY ? 0 : i];
    }
    return Success;
  }
};

class CPUSelectCreator : public CPUBackend::Creator {
 public:
  Execution* onCreate(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs,
                      const Op* op,
                      Backend* backend) const override {
    return new CPUSelect(backend);
  }
};

}  // namespace

bool registerEltwise() {
  // Static, because addCreator is given its address: the object has to outlive this call. The
  // creators hold no state, so one serves every operator of the type.
  static const CPUEltwiseCreator creator;
  return CPUBackend::addCreator(static_cast<int32_t>(OpType::Eltwise),
                                &creator);
}

bool registerSoftmax() {
  static const CPUSoftmaxCreator creator;
  return CPUBackend::addCreator(static_cast<int32_t>(OpType::Softmax),
                                &creator);
}

bool registerSelect() {
  static const CPUSelectCreator creator;
  return CPUBackend::addCreator(static_cast<int32_t>(OpType::Select), &creator);
}

}  // namespace Ulmo
