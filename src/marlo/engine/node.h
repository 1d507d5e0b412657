// A node of the effects scene tree. Each frame the engine ticks the scene,
// updates it and visits it from the root.
//
// Only the frame operations exist so far: children, components, transforms
// and drawing come with the scene graph.
#ifndef MARLO_ENGINE_NODE_H_
#define MARLO_ENGINE_NODE_H_

#include "marlo/engine/math_types.h"
#include "marlo/engine/ref.h"

namespace marlo {

class Node : public Ref {
 public:
  virtual void Tick(bool recursive, float seconds);
  virtual void SetElapsed(bool recursive, float seconds);
  virtual void Update();
  virtual void Visit(const Mat4& parent);
  virtual bool Draw(const Mat4& world);
  // Visit with the identity matrix.
  void VisitRoot();
};

}  // namespace marlo

#endif  // MARLO_ENGINE_NODE_H_
