// Base of every component that draws: its node hands it the world matrix
// once per draw.
#ifndef MARLO_COMPONENT_RENDER_COMPONENT_H_
#define MARLO_COMPONENT_RENDER_COMPONENT_H_

#include "marlo/engine/component.h"
#include "marlo/engine/math_types.h"
#include "marlo/rhi/rhi.h"

namespace marlo {

class RenderComponent : public Component {
  MARLO_COMPONENT_TYPE(RenderComponent, Component)

 public:
  static constexpr int kUpdateOrder = 800;

  int GetUpdateOrder() const override { return kUpdateOrder; }
  virtual void Draw(const Mat4& mvp) {}

  // (1, 0) is blending off.
  void SetBlendFunc(const RHIBlendFunc& blend) { blend_ = blend; }
  const RHIBlendFunc& GetBlendFunc() const { return blend_; }

 private:
  RHIBlendFunc blend_;
};

}  // namespace marlo

#endif  // MARLO_COMPONENT_RENDER_COMPONENT_H_
