/*
 * Orders the steps by key, passes the chain's picture to the first enabled one and runs the rest
 * on each other's output. Update settles which texture is the input, wires it with the chain's
 * flips and rotation into the first enabled step, then updates each enabled step. Draw links the
 * steps through off-screen targets. The two share wired_, the step that last received the input,
 * and input_changed_, so unchanged input is not bound again. Update has to come before Draw for a
 * new input or a new first step to take effect.
 */
#include "marlo/component/render_chain_component.h"

#include "marlo/component/auto_filter_component.h"
#include "marlo/component/beauty_filter_component.h"
#include "marlo/component/buffing_components.h"

#include <algorithm>
#include <utility>

#include "marlo/engine/common_entry.h"
#include "marlo/engine/engine.h"
#include "marlo/engine/logger.h"
#include "marlo/engine/render_cache.h"

namespace marlo {
namespace {

constexpr PixelFormat kIntermediateFormat = 2;
// Vertex flags that mean the chain's flips, rotation or rectangle moved
// since the first step last took them over.
constexpr uint8_t kGeometryDirty = SpriteComponent::kVerticesDirty |
                                   SpriteComponent::kTexCoordsDirty |
                                   SpriteComponent::kPositionsDirty;
constexpr uint8_t kMaxTextureIndex = 7;

// Null for a step that is not a sprite; callers then skip the texture, flip or size work for it.
SpriteComponent* AsSprite(const SharedRef<RenderComponent>& step) {
  return Component::IsKindOf(step.get(), SpriteComponent::TypeId())
             ? static_cast<SpriteComponent*>(step.get())
             : nullptr;
}

}  // namespace

void RenderChainComponent::AddStep(const SharedRef<RenderComponent>& step) {
  if (!step) {
    MARLO_ASSERT_FAILED("invalid step");
    return;
  }
  // Duplicates are not checked for, and sorting waits until the order is next needed.
  steps_.push_back(step);
  unsorted_ = true;
}

void RenderChainComponent::AddStepWithKey(
    const SharedRef<RenderComponent>& step,
    int32_t key) {
  if (!step) {
    MARLO_ASSERT_FAILED("invalid step");
    return;
  }
  step->SetStepKey(key);
  AddStep(step);
}

// The search needs no sort first: sorting is stable, so the first match is the earliest added of
// that key either way. A removed step that was wired stays alive through wired_ until Wire picks
// another.
void RenderChainComponent::RemoveStep(int32_t key) {
  auto it = std::find_if(steps_.begin(), steps_.end(),
                         [key](const SharedRef<RenderComponent>& step) {
                           return step->GetStepKey() == key;
                         });
  if (it == steps_.end())
    return;
  steps_.erase(it);
  unsorted_ = true;
}

void RenderChainComponent::SortSteps() {
  if (!unsorted_)
    return;
  // Stable: steps of equal key keep the order they were added in.
  std::stable_sort(steps_.begin(), steps_.end(),
                   [](const SharedRef<RenderComponent>& a,
                      const SharedRef<RenderComponent>& b) {
                     return a->GetStepKey() < b->GetStepKey();
                   });
  unsorted_ = false;
}

// Returns a snapshot holding references, so a step that adds or removes steps while it runs
// changes steps_ but not the list being walked.
std::vector<SharedRef<RenderComponent>> RenderChainComponent::CollectEnabled() {
  SortSteps();
  std::vector<SharedRef<RenderComponent>> enabled;
  for (const auto& step : steps_) {
    if (step->IsEnabled())
      enabled.push_back(step);
  }
  return enabled;
}

SharedRef<RenderComponent> RenderChainComponent::GetFirstEnabledStep() {
  SortSteps();
  for (const auto& step : steps_) {
    if (step->IsEnabled())
      return step;
  }
  return nullptr;
}

SharedRef<RenderComponent> RenderChainComponent::GetLastEnabledStep() {
  SortSteps();
  for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) {
    if ((*it)->IsEnabled())
      return *it;
  }
  return nullptr;
}

void RenderChainComponent::SetTextureWithRect(
    const SharedRef<RHITexture2D>& texture,
    uint8_t index,
    bool update_rect,
    const Rect& rect,
    const char* name) {
  // Raised even when the same texture is bound again; the next Wire then hands the bindings on.
  input_changed_ = true;
  SpriteComponent::SetTextureWithRect(texture, index, update_rect, rect, name);
}

// Disabled steps are sized too, so one that is enabled later already fits.
void RenderChainComponent::OnSizeChanged(const SSize& size) {
  for (const auto& step : steps_) {
    if (SpriteComponent* sprite = AsSprite(step))
      sprite->SetSize(size);
  }
}

// Takes over the step's textures as the chain's own. Without a texture at unit 0 nothing changes;
// empty higher units leave the chain's bindings there alone.
void RenderChainComponent::AdoptInputOf(SpriteComponent* first) {
  SharedRef<RHITexture2D> texture = first->GetTexture(0);
  if (!texture)
    return;
  SetTexture(texture);
  for (uint8_t i = 1; i <= kMaxTextureIndex; ++i) {
    if (SharedRef<RHITexture2D> extra = first->GetTexture(i))
      SetTextureAt(extra, i);
  }
}

void RenderChainComponent::Wire(const SharedRef<RenderComponent>& first) {
  SpriteComponent* f = AsSprite(first);
  if (!f)
    return;
  const bool rewired = first != wired_;
  if ((GetFlags() & kGeometryDirty) || rewired) {
    // The step that had the chain's input gives back the chain's flips and
    // rotation: drawn later in the chain it samples an upright picture.
    if (SpriteComponent* old = AsSprite(wired_)) {
      // The reset comes before the new values are set because old and first can be the same step;
      // the other way round it would end up with 0 for both.
      old->SetRenderFlags(0);
      old->SetRotationMode(0);
    }
    f->SetRenderFlags(GetRenderFlags());
    f->SetRotationMode(GetRotationMode());
  }
  if (!input_changed_ && !rewired)
    return;
  // A copy: binding on the step never touches the chain's own list, but a
  // step may be the chain itself in a misuse, and the list would move.
  const std::vector<RHITextureBinding> bindings = GetTextureBindings();
  for (const auto& binding : bindings) {
    // The name is tested before the unit, so a named binding on unit 0 is still passed by name.
    if (!binding.name.empty()) {
      f->SetTexture(binding.texture, binding.name.c_str());
      f->SetTextureRect(GetTextureRect(), true);
    } else if (binding.unit == 0) {
      f->SetTextureWithCustomRect(binding.texture, GetTextureRect());
    } else {
      f->SetTextureAt(binding.texture, binding.unit);
    }
  }
  // Reached only once a sprite has the bindings: if the first step is no sprite, the input stays
  // pending.
  input_changed_ = false;
  wired_ = first;
}

void RenderChainComponent::Update() {
  std::vector<SharedRef<RenderComponent>> enabled = CollectEnabled();
  if (enabled.empty())
    return;
  const SharedRef<RenderComponent>& first = enabled.front();
  SharedRef<RHITexture2D> input = GetTexture(0);
  // A newly set chain input wins over whatever the first step holds.
  if (!(input_changed_ && input)) {
    if (SpriteComponent* f = AsSprite(first)) {
      SharedRef<RHITexture2D> theirs = f->GetTexture(0);
      // If the chain holds A and its wired step was given B directly, B is adopted. A step that
      // has just become first is not asked, since its texture may be an intermediate target left
      // by an earlier Draw.
      if (!input || (first == wired_ && theirs && theirs != input))
        AdoptInputOf(f);
    }
  }
  Wire(first);
  for (const auto& step : enabled) {
    step->SetElapsed(GetElapsed());
    step->Update();
  }
}

void RenderChainComponent::Draw(const Mat4& mvp) {
  std::vector<SharedRef<RenderComponent>> enabled = CollectEnabled();
  if (enabled.empty()) {
    SpriteComponent::Draw(mvp);
    return;
  }
  // Without an input there is nothing to run the steps over (the engine
  // always binds one first).
  if (!GetTexture(0))
    return;
  UpdateVertices();
  SharedRef<RHIRenderTarget> targets[2];
  // The targets come from the engine's cache; a bare context has none.
  Engine* engine = dynamic_cast<Engine*>(GetContext());
  // With four steps, the first draws into target 0, the second reads it and draws into target 1,
  // the third draws into target 0 again, and the fourth is left for the final draw. Two targets
  // suffice, and no step samples the texture it is drawing into.
  for (size_t i = 1; i < enabled.size(); ++i) {
    SharedRef<RHIRenderTarget>& target = targets[(i - 1) % 2];
    if (!target) {
      if (!engine)
        return;
      target = engine->GetRenderTargetCache()->Acquire(GetSize(), "",
                                                       kIntermediateFormat);
      if (!target)
        return;
    }
    target->Begin();
    // Identity here, so that the node's matrix is applied once, by the last step.
    enabled[i - 1]->Draw(Mat4::Identity());
    target->End();
    if (SpriteComponent* next = AsSprite(enabled[i]))
      next->SetTexture(target->GetTexture());
  }
  // The targets are still held during this call, because the last step samples one of them.
  enabled.back()->Draw(mvp);
}

// These finders are defined here because FindStep needs the complete step types, which the header
// only declares. Disabled steps are found too.
SharedRef<BeautyFilterComponent>
RenderChainComponent::FindBeautyFilterComponent() const {
  return FindStep<BeautyFilterComponent>();
}

SharedRef<AutoFilterComponent> RenderChainComponent::FindAutoFilterComponent()
    const {
  return FindStep<AutoFilterComponent>();
}

SharedRef<SkinBuffingComponent> RenderChainComponent::FindSkinBuffingComponent()
    const {
  return FindStep<SkinBuffingComponent>();
}

SharedRef<SurfaceBuffingComponent>
RenderChainComponent::FindSurfaceBuffingComponent() const {
  return FindStep<SurfaceBuffingComponent>();
}

}  // namespace marlo
