// The one walk over strided-slice entries that both the StridedSlice shape
// rule and its geometry use, so the extents a rule gives and the regions
// that fill them cannot drift apart.
//
//   Ulmo::StridedSlicePlan plan;
//   if (!Ulmo::planStridedSlice(extents, begin, end, steps, masks, &plan))
//     return false;   // a message was printed
//   // plan.outputShape: the output's extents; plan.dims: per consumed
//   // input dimension its start, step and count.
//
// Counts follow Python slicing: a start at or past the extent with a
// negative step starts at the last element, an empty slice has count 0, and
// a begin or end mask with a negative step covers the whole dimension in
// reverse. A start below -extent clamps to the first element, as Python's
// does (a reverse slice from there is empty). Steps of 0, shrunk entries
// outside the extent, more than 8 entries, entries past the input's dimensions
// and outputs of more than 6 dimensions are refused.
#ifndef ULMO_SHAPE_STRIDED_SLICE_H_
#define ULMO_SHAPE_STRIDED_SLICE_H_

#include <cstdint>
#include <vector>

namespace Ulmo {

struct StridedSliceMasks {
  int32_t begin = 0;
  int32_t end = 0;
  int32_t ellipsis = 0;
  int32_t newAxis = 0;
  int32_t shrink = 0;
};

struct StridedSlicePlan {
  struct Dim {
    int32_t start = 0;
    int32_t step = 1;
    int32_t count = 0;
  };
  std::vector<Dim> dims;  // one per input dimension, in order
  std::vector<int32_t> outputShape;
};

constexpr int kMaxStridedSliceEntries = 8;

bool planStridedSlice(const std::vector<int32_t>& extents,
                      const std::vector<int32_t>& begin,
                      const std::vector<int32_t>& end,
                      const std::vector<int32_t>& steps,
                      const StridedSliceMasks& masks,
                      StridedSlicePlan* plan);

}  // namespace Ulmo

#endif  // ULMO_SHAPE_STRIDED_SLICE_H_
