// A component that repeats its node once per tracked target: subclasses
// fill one matrix per target in their Update, and the node draws itself and
// its subtree once with each.
#ifndef MARLO_COMPONENT_FOLLOW_COMPONENT_H_
#define MARLO_COMPONENT_FOLLOW_COMPONENT_H_

#include <vector>

#include "marlo/engine/component.h"
#include "marlo/engine/math_types.h"

namespace marlo {

class FollowComponent : public Component {
  MARLO_COMPONENT_TYPE(FollowComponent, Component)

 public:
  std::vector<Mat4>& GetFollowTransforms() { return follow_transforms_; }

 private:
  std::vector<Mat4> follow_transforms_;
};

}  // namespace marlo

#endif  // MARLO_COMPONENT_FOLLOW_COMPONENT_H_
