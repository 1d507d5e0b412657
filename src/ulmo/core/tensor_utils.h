// Static helpers over tensors and their description records: strides,
// shapes between layouts, quantisation info, and the raster regions that
// make a tensor a view of others (build, reshape, fuse).
#ifndef ULMO_CORE_TENSOR_UTILS_H_
#define ULMO_CORE_TENSOR_UTILS_H_

#include <cstdint>
#include <vector>

#include "ulmo/core/tensor.h"

namespace Ulmo {

class TensorUtils {
 public:
  static TensorDescription* describe(const Tensor* tensor) {
    return tensor->description();
  }
  // Strides from the last dimension to the first, the extent of dimension 1
  // rounded up to 4 in "NC4HW4" (that rounding only affects the stride
  // record; NC4HW4 memory is [channel block][batch][area][4], see
  // nc4hw4PlaneOffset).
  static void setLinearLayout(Tensor* tensor);
  static void copyShape(const Tensor* source,
                        Tensor* dest,
                        bool copyLayout = false);
  // Copies the shape into `layout`, permuting channel first and last.
  static void copyShapeToLayout(const Tensor* source,
                                Tensor* dest,
                                DataFormat layout);
  static void setShape(Tensor* tensor, const std::vector<int>& shape);
  static void padDimsToFour(Tensor* tensor);
  static void clearHandleData(Tensor* tensor);
  // {scale, zero, min, max}, or {0, 0, -127, 127} without an attribute.
  static std::vector<float> getQuantInfo(const Tensor* tensor);

  static void setupFullRegion(RasterRegion& region, Tensor* tensor);
  static bool regionsCoverAll(const Tensor* tensor);
  static bool reshapeRegion(RasterRegion& region,
                            int outside,
                            int inside,
                            int axis);
  // Makes `outer`, which reads the virtual tensor that `inner` alone writes,
  // read inner's origin directly. False (outer unchanged) when the two steps
  // cannot be one copy, including whenever outer reads an element inner
  // does not write.
  static bool fuseRegion(const RasterRegion& inner, RasterRegion& outer);
  static bool makeViewRegions(Tensor* source, Tensor* view);
  static void makeReshapeRegions(Tensor* source, Tensor* dest);
};

// Element offset of the packed plane of channel block `block` and batch
// `batch` in an NC4HW4 tensor: planes are stored [block][batch], each of
// area * 4 elements. The dimension-0 stride record never steps batches of
// such a tensor.
inline int64_t nc4hw4PlaneOffset(int block,
                                 int batch,
                                 int batchCount,
                                 int64_t area) {
  return (static_cast<int64_t>(block) * batchCount + batch) * area * 4;
}

}  // namespace Ulmo

#endif  // ULMO_CORE_TENSOR_UTILS_H_
