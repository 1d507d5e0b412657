/*
 * Turns measured image features into three smoothed colour rates and applies them in a sprite draw
 * together with a skin mask. SetEnabled registers an observer that feeds OnAutoImageFeatures,
 * which updates the rates, stores the record and marks the rates dirty. Draw sends marked rates as
 * uniforms, chooses the mask's source from the stored record and leaves the rest to
 * SpriteComponent. Init creates the component's own skin detection, which dark scenes draw with.
 */
#include "marlo/component/auto_filter_component.h"

#include <math.h>

#include <algorithm>

#include "marlo/algorithm/alg_engine.h"
#include "marlo/component/skin_detection_component.h"
#include "marlo/engine/engine.h"
#include "marlo/engine/logger.h"
#include "marlo/engine/render_cache.h"

namespace marlo {
namespace {

constexpr char kAfVertexShader[] = "TexturePosition.vert.marlo";
constexpr char kAfFragmentShader[] = "AutoFilter.frag.marlo";
constexpr PixelFormat kAfMaskFormat = 2;
constexpr uint8_t kAfMaskUnit = 1;
// The two weights add up to 1, so a repeated measurement settles at its unweighted step: for a
// step of 1 the rate goes 0.4, 0.64, 0.784 and never passes 1.
constexpr float kAfKeep = 0.6f;
constexpr float kAfStepWeight = 0.4f;

// Without exposure data the brightness is ignored and the scene counts as not dark; exactly -1 is
// not dark either.
bool IsDarkScene(const algorithm::AutoImageFeatures& f) {
  return f.hasExif && f.brightness < -1.f;
}

}  // namespace

SharedRef<AutoFilterComponent> AutoFilterComponent::Create(
    CommonEntry* context,
    const SharedRef<algorithm::AlgEngine>& alg_engine) {
  return CreateRef<AutoFilterComponent>(context, alg_engine);
}

AutoFilterComponent::AutoFilterComponent(
    const SharedRef<algorithm::AlgEngine>& alg_engine)
    : alg_engine_(alg_engine) {
  // The qualified call bypasses this class's override, so construction registers nothing.
  Component::SetEnabled(false);
}

AutoFilterComponent::~AutoFilterComponent() {
  // The observer's lambda holds a bare this, so it has to be removed before the members go.
  if (alg_engine_)
    alg_engine_->UnRegisterFunc(this);
  skin_ = nullptr;
  alg_engine_ = nullptr;
}

bool AutoFilterComponent::Init() {
  skin_ = SkinDetectionComponent::Create(GetContext());
  SetShaders(kAfVertexShader, kAfFragmentShader);
  // The sprite's draw command needs the context; its default shaders are
  // not wanted.
  if (GetDrawCommand())
    GetDrawCommand()->InitWithContext(GetContext());
  return true;
}

void AutoFilterComponent::SetEnabled(bool enabled) {
  if (enabled == GetEnabledFlag())
    return;
  Component::SetEnabled(enabled);
  if (alg_engine_) {
    // Removing first keeps a single observer even if RegisterAutoFilterFunc was called directly
    // before.
    alg_engine_->UnRegisterFunc(this);
    if (enabled)
      RegisterAutoFilterFunc();
  }
  rates_dirty_.exchange(true);
}

void AutoFilterComponent::RegisterAutoFilterFunc() {
  if (!alg_engine_)
    return;
  SharedRef<algorithm::AlgAutoFilterFunc> func =
      CreateRef<algorithm::AlgAutoFilterFunc>(
          GetContext(), this, [this](const algorithm::AutoImageFeatures& f) {
            OnAutoImageFeatures(f);
          });
  if (func)
    alg_engine_->RegisterFunc(func);
}

void AutoFilterComponent::OnAutoImageFeatures(
    const algorithm::AutoImageFeatures& f) {
  const float d = f.meanL - f.refL;
  float step_a = 0.f, step_b = 0.f;
  if (!IsDarkScene(f) && f.castScore > 1.f) {
    // k is 0 at a cast score of 1 and nears 1 as the score grows, so the chroma step sets in
    // without a jump. At a score of 2 it is about 0.632; 20 above the reference then gives 0.632 *
    // 0.2 * 0.4, about 0.051.
    const float k = static_cast<float>(1.0 - exp(1.0 - f.castScore));
    step_a = k * (f.meanA - f.refA) / 100.f * kAfStepWeight;
    step_b = k * (f.meanB - f.refB) / 100.f * kAfStepWeight;
  }
  // The divisor changes sides with the sign: 90 against 70 gives 20 / 90 * 0.4, 50 against 70
  // gives -20 / 50 * 0.4.
  const float l_step = d / (d > 0 ? f.meanL : 100.f - f.meanL) * kAfStepWeight;
  // Lightness 0 with a negative reference, or 100 with a reference of 100
  // or more, divides by zero; a NaN anywhere would stay in the rates for
  // good.
  if (!isfinite(l_step) || !isfinite(step_a) || !isfinite(step_b)) {
    MARLO_LOG(5, "AutoFilterComponent: non-finite step, record skipped");
    return;
  }
  // Load and store are separate steps, so this relies on one delivery at a time.
  l_rate_.store(l_step + l_rate_.load() * kAfKeep);
  a_rate_.store(a_rate_.load() * kAfKeep + step_a);
  b_rate_.store(b_rate_.load() * kAfKeep + step_b);
  {
    std::lock_guard<std::mutex> guard(features_mutex_);
    last_features_ = f;
  }
  rates_dirty_.exchange(true);
}

algorithm::AutoImageFeatures AutoFilterComponent::GetLastFeatures() const {
  std::lock_guard<std::mutex> guard(features_mutex_);
  return last_features_;
}

float AutoFilterComponent::EnlargeRateForIso(int32_t iso) {
  if (iso < 1001)
    return 1.f;
  // ISO 1180 still gives 1, 1360 gives 180 / 360 = 0.5. The early return keeps the divisor above
  // 0.
  return std::min(180.f / static_cast<float>(iso - 1000), 1.f);
}

void AutoFilterComponent::SetTextureWithRect(
    const SharedRef<RHITexture2D>& texture,
    uint8_t index,
    bool update_rect,
    const Rect& rect,
    const char* name) {
  SpriteComponent::SetTextureWithRect(texture, index, update_rect, rect, name);
  // Slot 0 is passed on whichever index was set, so the skin detection follows the frame.
  if (skin_)
    skin_->SetTextureWithCustomRect(GetTexture(0), GetTextureRect(), name);
}

void AutoFilterComponent::Draw(const Mat4& mvp) {
  SharedRef<RHITexture2D> frame = GetTexture(0);
  if (!frame)
    return;
  bool dirty = true;
  // The mark is cleared before the rates are read: a record landing in between sets it again and
  // the next draw resends them.
  if (rates_dirty_.compare_exchange_strong(dirty, false)) {
    SetUniform(UniformValue::FromFloat("lRate", GetLRate()));
    SetUniform(UniformValue::FromFloat("aRate", GetARate()));
    SetUniform(UniformValue::FromFloat("bRate", GetBRate()));
  }
  // One copy, so the dark test and the ISO speed come from the same record.
  const algorithm::AutoImageFeatures features = GetLastFeatures();
  auto* engine = dynamic_cast<Engine*>(GetContext());
  SharedRef<RHIRenderTarget> mask;
  if (engine && IsDarkScene(features) && skin_) {
    mask =
        engine->GetRenderTargetCache()->Acquire(GetSize(), "", kAfMaskFormat);
    if (mask) {
      skin_->SetEnlargeRate(EnlargeRateForIso(features.isoSpeed));
      mask->Begin();
      skin_->Draw(GetDefaultSpriteDrawParams());
      mask->End();
    }
  } else if (engine) {
    mask = engine->GetRenderResultCache()
               ->requestRenderResult<SkinDetectionComponent>(
                   frame, GetSize(), false, kAfMaskFormat);
  }
  // Set on each draw, with null when there is no mask, so that an earlier draw's mask does not
  // linger.
  SetTextureAt(mask ? mask->GetTexture() : nullptr, kAfMaskUnit);
  SpriteComponent::Draw(mvp);
}

}  // namespace marlo
