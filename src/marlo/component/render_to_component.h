// Redirects its node's subtree into an off-screen render target; the node's
// own content (usually a sprite showing that target) is drawn afterwards.
#ifndef MARLO_COMPONENT_RENDER_TO_COMPONENT_H_
#define MARLO_COMPONENT_RENDER_TO_COMPONENT_H_

#include "marlo/engine/component.h"
#include "marlo/rhi/rhi.h"

namespace marlo {

class RenderToComponent : public Component {
  MARLO_COMPONENT_TYPE(RenderToComponent, Component)

 public:
  void SetTarget(const SharedRef<RHIRenderTarget>& target) { target_ = target; }
  SharedRef<RHIRenderTarget>& GetTarget() { return target_; }

 private:
  SharedRef<RHIRenderTarget> target_;
};

}  // namespace marlo

#endif  // MARLO_COMPONENT_RENDER_TO_COMPONENT_H_
