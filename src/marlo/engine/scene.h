// The root of the effects scene tree, set on the engine by the engine front.
#ifndef MARLO_ENGINE_SCENE_H_
#define MARLO_ENGINE_SCENE_H_

#include "marlo/engine/node.h"
#include "marlo/rhi/rhi.h"

namespace marlo {

class Scene : public Node {
 public:
  // Used while the scene is visited unless all zero.
  void SetViewport(const RHIViewport& viewport) { viewport_ = viewport; }
  const RHIViewport& GetViewport() const { return viewport_; }

  void Visit(const Mat4& parent) override;

 private:
  RHIViewport viewport_;
};

}  // namespace marlo

#endif  // MARLO_ENGINE_SCENE_H_
