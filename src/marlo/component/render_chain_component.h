// Runs a list of drawing components (the steps) one after another over one
// picture: each enabled step but the last draws into an off-screen target
// whose texture becomes the next step's input, and the last draws into the
// pass the chain itself is drawn in. Steps are ordered by their step key.
//
//   auto chain = CreateRef<RenderChainComponent>(engine);
//   chain->SetTexture(input);
//   chain->AddStepWithKey(beauty, 40);
//   node->AddComponent(chain);   // the node updates and draws it
//
// With no enabled step the chain draws its input like a plain sprite. Only
// two intermediate targets are taken per draw, from the engine's render
// target cache, and handed back at its end. GL thread only.
#ifndef MARLO_COMPONENT_RENDER_CHAIN_COMPONENT_H_
#define MARLO_COMPONENT_RENDER_CHAIN_COMPONENT_H_

#include <stdint.h>

#include <vector>

#include "marlo/component/sprite_component.h"

namespace marlo {

class AutoFilterComponent;
class BeautyFilterComponent;
class SkinBuffingComponent;
class SurfaceBuffingComponent;

class RenderChainComponent : public SpriteComponent {
  MARLO_COMPONENT_TYPE(RenderChainComponent, SpriteComponent)

 public:
  // A null step is refused with a log line.
  void AddStep(const SharedRef<RenderComponent>& step);
  void AddStepWithKey(const SharedRef<RenderComponent>& step, int32_t key);
  // Removes the first step (in the current order) with that key; nothing
  // when none has it.
  void RemoveStep(int32_t key);
  SharedRef<RenderComponent> GetFirstEnabledStep();
  SharedRef<RenderComponent> GetLastEnabledStep();
  const std::vector<SharedRef<RenderComponent>>& GetSteps() const {
    return steps_;
  }
  // The first step (in the current order) whose type chain includes `C`;
  // empty when none does.
  template <class C>
  SharedRef<C> FindStep() const {
    for (const auto& step : steps_) {
      if (Component::IsKindOf(step.get(), C::TypeId()))
        return SharedRef<C>(static_cast<C*>(step.get()));
    }
    return nullptr;
  }
  SharedRef<BeautyFilterComponent> FindBeautyFilterComponent() const;
  SharedRef<AutoFilterComponent> FindAutoFilterComponent() const;
  SharedRef<SkinBuffingComponent> FindSkinBuffingComponent() const;
  SharedRef<SurfaceBuffingComponent> FindSurfaceBuffingComponent() const;

  void Update() override;
  void Draw(const Mat4& mvp) override;
  void SetTextureWithRect(const SharedRef<RHITexture2D>& texture,
                          uint8_t index,
                          bool update_rect,
                          const Rect& rect,
                          const char* name) override;
  void OnSizeChanged(const SSize& size) override;

 private:
  void SortSteps();
  std::vector<SharedRef<RenderComponent>> CollectEnabled();
  void AdoptInputOf(SpriteComponent* first);
  void Wire(const SharedRef<RenderComponent>& first);

  std::vector<SharedRef<RenderComponent>> steps_;
  SharedRef<RenderComponent> wired_;
  bool unsorted_ = true;
  bool input_changed_ = true;
};

}  // namespace marlo

#endif  // MARLO_COMPONENT_RENDER_CHAIN_COMPONENT_H_
