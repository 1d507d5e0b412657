// The CPU execution of Reduction over the middle axis of [outside, axis,
// inside]: sum, mean, maximum, minimum, product, all and any, for 32-bit
// float and int32 tensors. Multi-axis reductions reach it split into
// single-axis ones by the geometry; an execution that would be asked for
// more (several axes, an output of the wrong size) refuses at resize.
#ifndef ULMO_BACKEND_CPU_CPU_REDUCTION_H_
#define ULMO_BACKEND_CPU_CPU_REDUCTION_H_

namespace Ulmo {

bool registerReduction();

}  // namespace Ulmo

#endif  // ULMO_BACKEND_CPU_CPU_REDUCTION_H_
