// Small helpers shared by the reduction, strided-slice and region builders:
// splitting a reduction over any axes into [outside, axis, inside] groups,
// and converting between linear indices and coordinates.
#ifndef ULMO_GEOMETRY_REDUCTION_UTILS_H_
#define ULMO_GEOMETRY_REDUCTION_UTILS_H_

#include <cstdint>
#include <vector>

#include "ulmo/core/tensor.h"

namespace Ulmo {

struct Op;

// The reduction of a row-major tensor viewed as [outside, axis, inside]
// over its middle dimension.
struct ReduceGroup {
  int32_t outside = 1;
  int32_t axis = 1;
  int32_t inside = 1;
};

class ReductionUtils {
 public:
  // One group per run of consecutive reduced axes, ascending, each computed
  // after the earlier groups' extents were set to 1 (apply them in order).
  // Axes come from input 1 when there is one, else from the op's reduction
  // parameters. [{1, N, 1}] without axes; [{1, 1, N}] when every reduced
  // extent is 1.
  static std::vector<ReduceGroup> computeGroups(
      const std::vector<Tensor*>& inputs,
      const Op* op);
};

// Row-major strides of `extents`; returns their product (1 when count <= 0).
int32_t computeStrides(int32_t* strides, const int32_t* extents, int count);
void offsetToCoordinate(int32_t* coordinates,
                        const int32_t* strides,
                        int count,
                        int32_t index);

}  // namespace Ulmo

#endif  // ULMO_GEOMETRY_REDUCTION_UTILS_H_
