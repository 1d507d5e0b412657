/*
 * Keeps a node's sprite showing the target's current texture, with ready_ skipping updates that
 * have nothing new to bind.
 */
#include "marlo/component/render_to_component.h"

#include "marlo/component/sprite_component.h"
#include "marlo/engine/node.h"

namespace marlo {

void RenderToComponent::SetTarget(const SharedRef<RHIRenderTarget>& target) {
  target_ = target;
  ready_ = false;
}

void RenderToComponent::Update() {
  if (!target_)
    return;
  SharedRef<RHITexture2D> texture = target_->GetTexture();
  if (texture.get() != last_texture_) {
    // Recorded before any bind has succeeded, so ready_ must stay false on the early returns below
    // for later updates to retry.
    last_texture_ = texture.get();
    ready_ = false;
  } else if (ready_) {
    return;
  }
  Node* owner = GetOwner();
  if (!owner)
    return;
  SharedRef<RenderComponent> render = owner->GetRenderComponent();
  if (!Component::IsKindOf(render.get(), SpriteComponent::TypeId()))
    return;
  static_cast<SpriteComponent*>(render.get())->SetTexture(texture);
  ready_ = true;
}

}  // namespace marlo
