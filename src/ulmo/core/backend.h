// The part of a backend that tensors call: copying between a tensor it holds
// and a host tensor. The backend, runtime and execution interfaces grow on
// this class.
#ifndef ULMO_CORE_BACKEND_H_
#define ULMO_CORE_BACKEND_H_

namespace Ulmo {

class Tensor;

class Backend {
 public:
  virtual ~Backend() = default;
  // Copies and converts (layout, element type) from srcTensor to dstTensor.
  virtual void onCopyBuffer(const Tensor* srcTensor,
                            const Tensor* dstTensor) const = 0;
};

}  // namespace Ulmo

#endif  // ULMO_CORE_BACKEND_H_
