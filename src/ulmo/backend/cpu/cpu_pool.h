// Pooling (op type 4) on the CPU: every window of a packed (NC4HW4) image
// reduced to its maximum or its average, with explicit, valid or same
// padding and a global mode. Each worker pools whole planes (one channel
// block of one image), worker t taking planes t, t + threads, ...
#ifndef ULMO_BACKEND_CPU_CPU_POOL_H_
#define ULMO_BACKEND_CPU_CPU_POOL_H_

#include <cstdint>
#include <vector>

#include "ulmo/backend/cpu/core_functions.h"
#include "ulmo/core/backend.h"

namespace Ulmo {

struct PoolParams;

class CPUPool : public Execution {
 public:
  using Int8PoolFn = void (*)(const int8_t* src,
                              int inW,
                              int inH,
                              int8_t* dst,
                              int outW,
                              int outH,
                              int kW,
                              int kH,
                              int strideW,
                              int strideH,
                              int padW,
                              int padH,
                              int padMode,
                              int countMode);

  // The window of the last resize, as handed to the pooling function.
  struct Job {
    int inW = 0, inH = 0, outW = 0, outH = 0;
    int kernelX = 0, kernelY = 0, strideX = 0, strideY = 0;
    int padX = 0, padY = 0;
    int padMode = 0, countMode = 0;
    int planes = 0, threads = 0;
  };

  // Exactly one of `floatFn` and `int8Fn` is set; `bytes` is the element
  // width.
  CPUPool(Backend* backend,
          const PoolParams* params,
          CoreFunctionTable::PoolC4Fn floatFn,
          Int8PoolFn int8Fn,
          int bytes);

  // InputDataError for kernels or strides below 1 (unless global) and for
  // inputs and outputs that are not 4-dimensional images of the same
  // batch and channels.
  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override;
  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override;

  const Job& job() const { return job_; }

 private:
  const PoolParams* params_;
  CoreFunctionTable::PoolC4Fn float_fn_;
  Int8PoolFn int8_fn_;
  int bytes_;
  Job job_;
};

bool registerPooling();

}  // namespace Ulmo

#endif  // ULMO_BACKEND_CPU_CPU_POOL_H_
