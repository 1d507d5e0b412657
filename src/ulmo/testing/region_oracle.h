// A naive raster interpreter for tests: applies regions to plain arrays,
// element by element, exactly as a region is defined. The oracle for region
// builders and for fusion.
#ifndef ULMO_TESTING_REGION_ORACLE_H_
#define ULMO_TESTING_REGION_ORACLE_H_

#include <cstdint>
#include <vector>

#include "ulmo/core/tensor.h"

namespace Ulmo {
namespace testkit {

// Copies `region` from `source` into `dest`; false (and nothing copied past
// that point) when an index falls outside either array.
template <typename T>
bool ApplyRegion(const RasterRegion& region,
                 const std::vector<T>& source,
                 std::vector<T>& dest) {
  for (int64_t z = 0; z < region.size[0]; ++z) {
    for (int64_t y = 0; y < region.size[1]; ++y) {
      for (int64_t x = 0; x < region.size[2]; ++x) {
        const int64_t s = region.src.offset + z * region.src.stride[0] +
                          y * region.src.stride[1] + x * region.src.stride[2];
        const int64_t d = region.dst.offset + z * region.dst.stride[0] +
                          y * region.dst.stride[1] + x * region.dst.stride[2];
        if (s < 0 || d < 0 || s >= static_cast<int64_t>(source.size()) ||
            d >= static_cast<int64_t>(dest.size())) {
          return false;
        }
        dest[d] = source[s];
      }
    }
  }
  return true;
}

}  // namespace testkit
}  // namespace Ulmo

#endif  // ULMO_TESTING_REGION_ORACLE_H_
