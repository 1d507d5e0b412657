/*
 * Wraps a makeup component in a sprite step so that a highlight picture can be drawn over faces.
 * The two setters store their value, let UpdateHighlight fill or empty the makeup's slot, and then
 * set the outer enabled flag from IsHighlightOn. Texture, render flags, size and elapsed time are
 * passed on, so the inner component can draw in the outer one's place with the same state. When it
 * is not enabled, Draw falls back to the plain sprite.
 */
#include "marlo/component/beauty_compose_component.h"

#include <string>

#include "marlo/algorithm/alg_engine.h"
#include "marlo/component/makeup_component.h"
#include "marlo/component/makeup_gif_component.h"
#include "marlo/engine/engine.h"
#include "marlo/engine/global_config.h"
#include "marlo/engine/logger.h"

namespace marlo {

SharedRef<BeautyComposeComponent> BeautyComposeComponent::Create(
    CommonEntry* context,
    const SharedRef<algorithm::AlgEngine>& alg_engine) {
  return CreateRef<BeautyComposeComponent>(context, alg_engine);
}

BeautyComposeComponent::BeautyComposeComponent(
    const SharedRef<algorithm::AlgEngine>& alg_engine)
    : alg_engine_(alg_engine) {}

BeautyComposeComponent::~BeautyComposeComponent() {
  if (alg_engine_)
    alg_engine_->UnRegisterFunc(this);
  // The inner makeup takes its own observers with it.
  makeup_ = nullptr;
  alg_engine_ = nullptr;
}

bool BeautyComposeComponent::Init() {
  SpriteComponent::Init();
  makeup_ = MakeupComponent::Create(GetContext(), alg_engine_);
  // A missing makeup is logged but does not fail Init: IsHighlightOn then stays false and the
  // component can still draw as a plain sprite.
  if (!makeup_)
    MARLO_LOG(6, "BeautyComposeComponent: no makeup component");
  return true;
}

bool BeautyComposeComponent::IsHighlightOn() const {
  return makeup_ && compose_enabled_ && intensity_ > kMinIntensity;
}

void BeautyComposeComponent::SetComposeEnabled(bool on) {
  if (on == compose_enabled_)
    return;
  compose_enabled_ = on;
  UpdateHighlight();
  SetEnabled(IsHighlightOn());
}

void BeautyComposeComponent::SetComposeIntensity(float intensity) {
  // `!=` is true for a NaN on either side: a NaN always runs the update,
  // and leaves the highlight off (it is not above the threshold).
  if (!(intensity != intensity_))
    return;
  intensity_ = intensity;
  UpdateHighlight();
  SetEnabled(IsHighlightOn());
}

void BeautyComposeComponent::UpdateHighlight() {
  if (!makeup_)
    return;
  const bool on = IsHighlightOn();
  makeup_->SetEnabled(on);
  if (!on) {
    // Releases the picture; the next switch-on loads it again.
    makeup_->SetMakeupSprite(kHighlightSlot, nullptr);
    return;
  }
  // An occupied slot is left alone, so changing the intensity while the highlight is on touches
  // the two opacities and loads no picture.
  if (!makeup_->GetMakeupSprite(kHighlightSlot)) {
    SharedRef<MakeupGifComponent> highlight =
        MakeupGifComponent::Create(GetContext());
    if (!highlight) {
      MARLO_LOG(6, "BeautyComposeComponent: no highlight sprite");
      return;
    }
    highlight->SetFrames(
        {Engine::GetGlobalConfig().FaceBuffingDir() + kHighlightImage});
    makeup_->SetMakeupSprite(kHighlightSlot, highlight);
    makeup_->SetMakeupBlendMode(kHighlightSlot, kHighlightBlendMode);
  }
  // Kept as designed: the male opacity falls as the intensity rises.
  makeup_->SetMakeupMaleAlpha(kHighlightSlot, (1.f - intensity_) / 3.f);
  // An intensity of 0.6 gives 0.2 here and about 0.133 for the male side; between 0 and 1 neither
  // exceeds a third.
  makeup_->SetMakeupFemaleAlpha(kHighlightSlot, intensity_ / 3.f);
}

void BeautyComposeComponent::Update() {
  if (!makeup_)
    return;
  // The time must be handed over before the inner Update, which would otherwise run on the
  // previous value.
  makeup_->SetElapsed(GetElapsed());
  makeup_->Update();
}

void BeautyComposeComponent::Draw(const Mat4& mvp) {
  if (!GetTexture(0))
    return;
  if (makeup_ && makeup_->IsEnabled()) {
    makeup_->Draw(mvp);
    return;
  }
  SpriteComponent::Draw(mvp);
}

void BeautyComposeComponent::SetTextureWithRect(
    const SharedRef<RHITexture2D>& texture,
    uint8_t index,
    bool update_rect,
    const Rect& rect,
    const char* name) {
  // The base keeps the texture too, because Draw tests GetTexture(0) and the plain fallback draws
  // from it.
  SpriteComponent::SetTextureWithRect(texture, index, update_rect, rect, name);
  if (makeup_)
    makeup_->SetTextureWithRect(texture, index, update_rect, rect, name);
}

void BeautyComposeComponent::SetRenderFlags(uint8_t flags) {
  SpriteComponent::SetRenderFlags(flags);
  if (makeup_)
    makeup_->SetRenderFlags(flags);
}

void BeautyComposeComponent::OnSizeChanged(const SSize& size) {
  if (makeup_)
    makeup_->SetSize(size);
}

}  // namespace marlo
