/*
 * Multiplies each channel of a packed tensor by a factor and adds an offset. The constructor
 * copies both lists into one zero-padded buffer, onResize checks their lengths against the
 * channels and widens single values into broadcast_, and onExecute picks one of the two tables and
 * runs the core kernel plane by plane over the threads. onExecute does no checks of its own, so it
 * must follow a successful onResize for the same shapes.
 */
#include "ulmo/backend/cpu/cpu_scale.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/parallel_for.h"
#include "ulmo/backend/cpu/core_functions.h"
#include "ulmo/backend/cpu/cpu_backend.h"
#include "ulmo/core/model.h"
#include "ulmo/core/ulmo_log.h"

namespace Ulmo {

CPUScale::CPUScale(const Op* op, Backend* backend) : Execution(backend) {
  auto* cpu = static_cast<CPUBackend*>(backend);
  const CoreFunctionTable* core = cpu->functions();
  const ScaleParams* params = mainAsScale(op);
  const auto* factors = params ? params->scaleData() : nullptr;
  const auto* offsets = params ? params->biasData() : nullptr;
  factor_count_ = factors ? static_cast<int>(factors->size()) : 0;
  offset_count_ = offsets ? static_cast<int>(offsets->size()) : 0;
  const int n = factor_count_;
  // Rounds up to whole packs: 6 factors with a pack of 4 give (6 + 3) / 4 * 4 = 8. The offsets row
  // has the same length, which depends on the factor count alone.
  padded_ = (n + core->pack - 1) / core->pack * core->pack;
  // The type is kUInt8, so the second dimension counts bytes. The minimum of one element keeps the
  // tensor from being empty when there are no factors.
  parameters_.reset(
      Tensor::create({2, std::max(padded_, 1) * core->bytes}, kUInt8));
  if (!cpu->onAcquireBuffer(parameters_.get(), Static)) {
    UlmoPrint("Error for alloc buffer for CPUScale\n");
    // Dropping the tensor keeps the destructor from releasing a buffer that was never acquired.
    parameters_.reset();
    valid_ = false;
    return;
  }
  float* rows = parameters_->host<float>();
  // Clearing first gives the padding lanes factor 0 and offset 0, and makes absent offsets add
  // nothing.
  std::memset(rows, 0, parameters_->size());
  const int row = std::max(padded_, 1);
  if (n > 0)
    std::memcpy(rows, factors->data(), sizeof(float) * n);
  if (offset_count_ > 0) {
    std::memcpy(rows + row, offsets->data(),
                sizeof(float) * std::min(n, offset_count_));
  }
}

CPUScale::~CPUScale() {
  if (parameters_)
    backend()->onReleaseBuffer(parameters_.get(), Static);
}

ErrorCode CPUScale::onResize(const std::vector<Tensor*>& inputs,
                             const std::vector<Tensor*>& outputs) {
  const Tensor* in = inputs[0];
  if (in->dimensions() < 2)
    return InputDataError;
  const int channels = in->dimensionType() == Tensor::TENSORFLOW
                           ? in->length(in->dimensions() - 1)
                           : in->length(1);
  // An empty factor list counts as short for any channel, since 0 is not 1, whereas an empty
  // offset list is allowed.
  const bool factorShort = channels > factor_count_ && factor_count_ != 1;
  const bool offsetShort =
      offset_count_ > 0 && channels > offset_count_ && offset_count_ != 1;
  if (factorShort || offsetShort) {
    UlmoPrint("Scale: %d factors and %d offsets for %d channels\n",
              factor_count_, offset_count_, channels);
    return InputDataError;
  }
  // Emptied on every resize because onExecute takes a non-empty broadcast_ as the sign to use it
  // instead of parameters_.
  broadcast_.clear();
  if (channels > factor_count_ ||
      (offset_count_ > 0 && channels > offset_count_)) {
    // For one factor 2 and one offset 0.5 over 7 channels, row is 8: floats 0 to 6 hold 2, 8 to 14
    // hold 0.5, and 7 and 15 stay 0 for the padding lane.
    const int row = (channels + 3) / 4 * 4;
    const int stored = std::max(padded_, 1);
    const float* rows = parameters_->host<float>();
    broadcast_.assign(2 * static_cast<size_t>(row), 0.0f);
    for (int c = 0; c < channels; ++c) {
      broadcast_[c] = rows[factor_count_ == 1 ? 0 : c];
      if (offset_count_ > 0)
        broadcast_[row + c] = rows[stored + (offset_count_ == 1 ? 0 : c)];
    }
  }
  return Success;
}

ErrorCode CPUScale::onExecute(const std::vector<Tensor*>& inputs,
                              const std::vector<Tensor*>& outputs) {
  const CoreFunctionTable* core =
      static_cast<CPUBackend*>(backend())->functions();
  const Tensor* in = inputs[0];
  const int pack = core->pack;
  const int batch = in->length(0);
  const int channels = in->dimensionType() == Tensor::TENSORFLOW
                           ? in->length(in->dimensions() - 1)
                           : in->length(1);
  int64_t area = 1;
  for (int i = 2; i < in->dimensions(); ++i)
    area *= in->length(i);
  const int blocks = (channels + pack - 1) / pack;
  const int planes = blocks * batch;
  const float* factors =
      broadcast_.empty() ? parameters_->host<float>() : broadcast_.data();
  // Both tables keep the offsets one row after the factors; only the row length differs.
  const float* offsets = broadcast_.empty() ? factors + std::max(padded_, 1)
                                            : factors + broadcast_.size() / 2;
  const float* src = in->host<float>();
  float* dst = outputs[0]->host<float>();
  const int threads =
      std::max(1, static_cast<CPUBackend*>(backend())->threadNumber());
  platform::ParallelFor(threads, [&](size_t t) {
    // Thread t takes planes t, t + threads and so on. No plane is shared, so no locking is needed,
    // and threads beyond the plane count do nothing.
    for (int p = static_cast<int>(t); p < planes; p += threads) {
      // [block][batch]: the batch sits inside each channel block.
      const int z = p / batch;
      // For batch 2, plane 3 is block 1 of image 1, so it uses the factors and offsets from index
      // 4 on.
      const int64_t offset = int64_t{p} * pack * area;
      // The kernel takes the offsets before the factors.
      core->scaleAndBiasC4(dst + offset, src + offset, offsets + z * pack,
                           factors + z * pack, area, 1);
    }
  });
  return Success;
}

namespace cpu_scale_detail {

class ScaleCreator : public CPUBackend::Creator {
 public:
  Execution* onCreate(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs,
                      const Op* op,
                      Backend* backend) const override {
    return new CPUScale(op, backend);
  }
};

}  // namespace cpu_scale_detail

bool registerScale() {
  static const cpu_scale_detail::ScaleCreator creator;
  return CPUBackend::addCreator(static_cast<int32_t>(OpType::Scale), &creator);
}

}  // namespace Ulmo
