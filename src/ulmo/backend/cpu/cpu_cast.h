// Element type conversions on the CPU: the Cast operator's executions and
// the float <-> int8 cast with a tensor's quantisation attribute that the
// backend's buffer copy uses when two tensors differ in element type.
#ifndef ULMO_BACKEND_CPU_CPU_CAST_H_
#define ULMO_BACKEND_CPU_CPU_CAST_H_

#include "ulmo/core/backend.h"

namespace Ulmo {

class CPUBackend;

class CPUCast {
 public:
  // Copies equal types; else float32 <-> int8 through the source's
  // quantisation attribute ("No quant info for Cast" and InvalidValue
  // without one; "Don't support cast type " and Unsupported for another
  // pair). Counts elements as the backend does (packed channels rounded up
  // to the pack unit); a trailing partial quad goes through one padded
  // quad, so nothing past the count is written.
  static ErrorCode castTensor(const Tensor* source,
                              const Tensor* dest,
                              const CPUBackend* backend);
};

bool registerCast();

}  // namespace Ulmo

#endif  // ULMO_BACKEND_CPU_CPU_CAST_H_
