// What the shape components call on the algorithms that make their meshes,
// kept apart from those algorithms so that a component builds and runs (it
// reads as disabled) before the algorithm exists. An algorithm that takes
// shape parameters derives from the matching interface as well as from
// AlgBizBase; the components find it with a dynamic_cast of the slot.
#ifndef MARLO_ALGORITHM_ALG_SHAPE_PARAMS_H_
#define MARLO_ALGORITHM_ALG_SHAPE_PARAMS_H_

#include <stdint.h>

#include <string>

namespace marlo {
namespace algorithm {

// Face-shape (biz 2) and body-shape (biz 16) parameters: one type and its
// value at a time, on the render thread.
class ShapeParamSink {
 public:
  virtual void SetShapeParam(int32_t type, float value) = 0;

 protected:
  ~ShapeParamSink() = default;
};

// The eyebrow-deformation algorithm (biz 19) takes its parameter file with
// the eyebrow type.
class EyebrowParamSink {
 public:
  virtual void SetEyebrowParamPath(const std::string& path,
                                   int32_t eyebrow_type) = 0;

 protected:
  ~EyebrowParamSink() = default;
};

}  // namespace algorithm
}  // namespace marlo

#endif  // MARLO_ALGORITHM_ALG_SHAPE_PARAMS_H_
