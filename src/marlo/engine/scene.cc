#include "marlo/engine/scene.h"

#include "marlo/engine/common_entry.h"
#include "marlo/rhi/gl_device.h"

namespace marlo {

void Scene::Visit(const Mat4& parent) {
  // Held for the visit: a component may drop the engine's device.
  SharedRef<RHIDevice> device;
  if (CommonEntry* context = GetContext())
    device = context->GetDevice();
  const bool push = device && !(viewport_ == RHIViewport());
  if (push) {
    static_cast<GLDevice*>(device.get())
        ->GetStateManager()
        .PushViewport(viewport_, false);
  }
  Node::Visit(parent);
  if (push)
    static_cast<GLDevice*>(device.get())->GetStateManager().PopViewport(1);
}

}  // namespace marlo
