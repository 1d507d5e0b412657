/*
 * Runs a pooling operator over images stored in blocks of four channels. The creator picks a
 * maximum or average function for int8 or for the backend's float format, and the execution holds
 * that choice for its lifetime. Each resize turns the operator's fields and the tensor shapes into
 * one Job with window, stride, padding, mode, plane and worker counts. Running only reads that
 * Job, so a resize must have succeeded first and must be repeated when shapes change. Workers
 * share the source and destination but write separate planes, so they need no locking.
 */
#include "ulmo/backend/cpu/cpu_pool.h"

#include <algorithm>
#include <cstdint>

#include "platform/parallel_for.h"
#include "ulmo/backend/cpu/compute/pool_kernels.h"
#include "ulmo/backend/cpu/cpu_backend.h"
#include "ulmo/core/model.h"
#include "ulmo/core/tensor_utils.h"
#include "ulmo/core/ulmo_log.h"

namespace Ulmo {

CPUPool::CPUPool(Backend* backend,
                 const PoolParams* params,
                 CoreFunctionTable::PoolC4Fn floatFn,
                 Int8PoolFn int8Fn,
                 int bytes)
    : Execution(backend),
      params_(params),
      float_fn_(floatFn),
      int8_fn_(int8Fn),
      bytes_(bytes) {}

ErrorCode CPUPool::onResize(const std::vector<Tensor*>& inputs,
                            const std::vector<Tensor*>& outputs) {
  const Tensor* in = inputs[0];
  const Tensor* out = outputs[0];
  if (in->dimensions() != 4 || out->dimensions() != 4 ||
      in->length(0) != out->length(0)) {
    return InputDataError;
  }
  // Only the axis numbers depend on the layout. A packed tensor reports its lengths in N, C, H, W
  // order, so it takes the second choice.
  const bool channelLast =
      TensorUtils::describe(in)->layout == DataFormat::NHWC;
  const int wAxis = channelLast ? 2 : 3, hAxis = channelLast ? 1 : 2;
  const int cAxis = channelLast ? 3 : 1;
  if (in->length(cAxis) != out->length(cAxis))
    return InputDataError;
  Job j;
  j.inW = in->length(wAxis);
  j.inH = in->length(hAxis);
  j.outW = out->length(wAxis);
  j.outH = out->length(hAxis);
  j.kernelX = params_->kernelX();
  j.kernelY = params_->kernelY();
  j.strideX = params_->strideX();
  j.strideY = params_->strideY();
  j.padX = params_->padX();
  j.padY = params_->padY();
  // A global pool overrides the operator's own window, so the check for values below 1 applies
  // only to the other case.
  if (params_->isGlobal()) {
    j.kernelX = j.strideX = j.inW;
    j.kernelY = j.strideY = j.inH;
    j.padX = j.padY = 0;
  } else if (j.kernelX < 1 || j.kernelY < 1 || j.strideX < 1 || j.strideY < 1) {
    return InputDataError;
  }
  // Window arithmetic runs in 32 bits: refuse reaches beyond half the range.
  const auto fits = [](int64_t out, int64_t stride, int64_t kernel,
                       int64_t pad) {
    // The sum is formed in 64 bits, so the test itself cannot overflow. It must precede the int
    // arithmetic for same padding below.
    return (out - 1) * stride + kernel + (pad < 0 ? -pad : pad) <
           int64_t{INT32_MAX} / 2;
  };
  if (!fits(j.outW, j.strideX, j.kernelX, j.padX) ||
      !fits(j.outH, j.strideY, j.kernelY, j.padY)) {
    return InputDataError;
  }
  if (params_->padType() == 1) {
    j.padX = j.padY = 0;
  } else if (params_->padType() == 2) {
    // Half of the missing width goes before the image, rounded down. Kernel 3, stride 1 and width
    // 8 to 8 need 7 + 3 - 8 = 2, so padX is 1; stride 2 and width 8 to 4 need 6 + 3 - 8 = 1, so
    // padX is 0.
    const int needX = (j.outW - 1) * j.strideX + j.kernelX - j.inW;
    const int needY = (j.outH - 1) * j.strideY + j.kernelY - j.inH;
    j.padX = needX > 0 ? needX / 2 : 0;
    j.padY = needY > 0 ? needY / 2 : 0;
  }
  j.padMode = params_->padType();
  // The mere presence of the pads list turns mode 0 into 1; its values are not read, and padX and
  // padY stay in force.
  if (j.padMode == 0 && params_->pads())
    j.padMode = 1;
  j.countMode = params_->countMode();
  // Channels round up to whole blocks: batch 2 with 12 channels gives 2 * 3 = 6 planes.
  const int64_t planes = int64_t{in->length(0)} * ((in->length(cAxis) + 3) / 4);
  // The kernels clip each window to the rows and columns of the input it
  // reaches: its reads are counted against the session's loop-work budget
  // like a loop's element operations, so a declared window far past the
  // input costs what it reads, and a plan that would read too much is
  // refused before it runs.
  const __int128 reads = static_cast<__int128>(planes) * 4 * j.outH * j.outW *
                         std::min(j.kernelY, j.inH) *
                         std::min(j.kernelX, j.inW);
  // A budget of 0 or less sets no limit.
  const int64_t budget = static_cast<CPUBackend*>(backend())->loopWorkBudget();
  if (planes > INT32_MAX || (budget > 0 && reads > budget)) {
    UlmoPrint(
        "Can't run Pooling: %d x %d windows over %lld planes of %d x %d, "
        "past the session's loop-work budget of %lld element operations\n",
        j.outH, j.outW, static_cast<long long>(planes), j.inH, j.inW,
        static_cast<long long>(budget));
    return OutOfMemory;
  }
  j.planes = static_cast<int>(planes);
  // The thread count is the step of the plane loop in onExecute, so it must be at least 1.
  j.threads = std::max(1, static_cast<CPUBackend*>(backend())->threadNumber());
  // The job is stored only after every check has passed, so a refused resize leaves the previous
  // one unchanged.
  job_ = j;
  return Success;
}

ErrorCode CPUPool::onExecute(const std::vector<Tensor*>& inputs,
                             const std::vector<Tensor*>& outputs) {
  const Job j = job_;
  if (j.inW < 1 || j.inH < 1 || j.outW < 1 || j.outH < 1)
    return Success;
  // Plane sizes are in bytes and 64 bits wide, because src and dst are byte pointers and p *
  // inPlane can exceed an int.
  const int64_t inPlane = int64_t{4} * j.inW * j.inH * bytes_;
  const int64_t outPlane = int64_t{4} * j.outW * j.outH * bytes_;
  const uint8_t* src = inputs[0]->host<uint8_t>();
  uint8_t* dst = outputs[0]->host<uint8_t>();
  platform::ParallelFor(j.threads, [&](size_t t) {
    for (int p = static_cast<int>(t); p < j.planes; p += j.threads) {
      const uint8_t* s = src + p * inPlane;
      uint8_t* d = dst + p * outPlane;
      // The float pointer type only fits the function's signature; the real element width is
      // bytes_, taken from the same function table.
      if (float_fn_) {
        float_fn_(reinterpret_cast<const float*>(s), j.inW, j.inH,
                  reinterpret_cast<float*>(d), j.outW, j.outH, j.kernelX,
                  j.kernelY, j.strideX, j.strideY, j.padX, j.padY, j.padMode,
                  j.countMode);
      } else {
        int8_fn_(reinterpret_cast<const int8_t*>(s), j.inW, j.inH,
                 reinterpret_cast<int8_t*>(d), j.outW, j.outH, j.kernelX,
                 j.kernelY, j.strideX, j.strideY, j.padX, j.padY, j.padMode,
                 j.countMode);
      }
    }
  });
  return Success;
}

namespace cpu_pool_detail {

class PoolCreator : public CPUBackend::Creator {
 public:
  Execution* onCreate(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs,
                      const Op* op,
                      Backend* backend) const override {
    const PoolParams* params = mainAsParam2(op);
    if (!params || inputs.empty())
      return nullptr;
    // Pool type 1 is the average; any other value gives the maximum.
    const bool average = params->poolType() == 1;
    if (inputs[0]->getType() == kInt8) {
      return new CPUPool(backend, params, nullptr,
                         average ? poolAverageC4Int8 : poolMaxC4Int8, 1);
    }
    const CoreFunctionTable* core =
        static_cast<CPUBackend*>(backend)->functions();
    // The execution keeps the params pointer and reads it at every resize, so the operator's data
    // must outlive it.
    return new CPUPool(backend, params,
                       average ? core->avgPoolC4 : core->maxPoolC4, nullptr,
                       core->bytes);
  }
};

}  // namespace cpu_pool_detail

bool registerPooling() {
  // The map is given the creator's address, so the object is static and outlives this call.
  static const cpu_pool_detail::PoolCreator creator;
  return CPUBackend::addCreator(static_cast<int32_t>(OpType::Pooling),
                                &creator);
}

}  // namespace Ulmo
