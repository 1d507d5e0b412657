// Redirects its node's subtree into an off-screen render target; the node's
// own content (usually a sprite showing that target) is drawn afterwards.
// Every update hands the target's current texture to the node's sprite,
// binding again only when that texture changed or the target was replaced.
#ifndef MARLO_COMPONENT_RENDER_TO_COMPONENT_H_
#define MARLO_COMPONENT_RENDER_TO_COMPONENT_H_

#include "marlo/engine/component.h"
#include "marlo/rhi/rhi.h"

namespace marlo {

class RenderToComponent : public Component {
  MARLO_COMPONENT_TYPE(RenderToComponent, Component)

 public:
  // The next update binds the target's texture again.
  void SetTarget(const SharedRef<RHIRenderTarget>& target);
  SharedRef<RHIRenderTarget>& GetTarget() { return target_; }

  // Binds the target's texture to the owner's sprite; while the owner has
  // no sprite, tries again on every update.
  void Update() override;

 private:
  SharedRef<RHIRenderTarget> target_;
  // Compared only, never dereferenced: a replaced texture may be gone.
  const RHITexture2D* last_texture_ = nullptr;
  bool ready_ = false;
};

}  // namespace marlo

#endif  // MARLO_COMPONENT_RENDER_TO_COMPONENT_H_
