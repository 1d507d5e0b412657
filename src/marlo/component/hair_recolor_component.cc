/*
 * Recolors hair in the input texture with the help of a segmentation mask. Enabling the component
 * registers a callback with the algorithm engine, and each result it delivers is held until Draw
 * needs it. Draw blurs the mask into an offscreen target, obtains a skin detection result for the
 * same input, and then draws the sprite with the input, mask and skin textures on units 0, 1 and
 * 2.
 */
#include "marlo/component/hair_recolor_component.h"

#include "marlo/algorithm/alg_engine.h"
#include "marlo/algorithm/alg_result_data.h"
#include "marlo/component/skin_detection_component.h"
#include "marlo/engine/engine.h"
#include "marlo/engine/logger.h"
#include "marlo/engine/render_cache.h"

namespace marlo {
namespace {

constexpr char kHairVertexShader[] = "TexturePositionMVP.vert.marlo";
constexpr char kHairFragmentShader[] = "HairRecolor.frag.marlo";
constexpr char kHairBlurVertexShader[] = "TexturePosition.vert.marlo";
constexpr char kHairBlurFragmentShader[] = "HairMaskBlur.frag.marlo";
constexpr float kHairBlurStep = 1.f / 240.f;
constexpr PixelFormat kHairTargetFormat = 2;
constexpr uint8_t kHairMaskUnit = 1;
constexpr uint8_t kHairSkinUnit = 2;

}  // namespace

HairRecolorComponent::HairRecolorComponent(
    const SharedRef<algorithm::AlgEngine>& alg_engine)
    : alg_engine_(alg_engine) {
  // Starts switched off through the base class, so nothing is registered until SetEnabled(true) is
  // called.
  Component::SetEnabled(false);
}

HairRecolorComponent::~HairRecolorComponent() {
  MARLO_LOG(4, "~HairRecolorComponent destroy");
  // The registered callback captures a raw this pointer, so it has to be removed before the object
  // goes away.
  if (alg_engine_)
    alg_engine_->UnRegisterFunc(this);
  held_.Drop();
  mask_blur_ = nullptr;
  alg_engine_ = nullptr;
}

bool HairRecolorComponent::Init() {
  SetShaders(kHairVertexShader, kHairFragmentShader);
  if (GetDrawCommand())
    GetDrawCommand()->InitWithContext(GetContext());
  // Sends the stored color, so one chosen before Init is not lost.
  SetUniform(UniformValue::FromVec3("new_color", color_.x, color_.y, color_.z));
  mask_blur_ = CreateRef<SpriteComponent>(GetContext());
  if (mask_blur_) {
    mask_blur_->SetShaders(kHairBlurVertexShader, kHairBlurFragmentShader);
    mask_blur_->SetUniform(
        UniformValue::FromFloat("texelWidthOffset", kHairBlurStep));
    mask_blur_->SetUniform(
        UniformValue::FromFloat("texelHeightOffset", kHairBlurStep));
  }
  return true;
}

void HairRecolorComponent::SetHairColor(float red, float green, float blue) {
  color_ = Vec3{red, green, blue};
  SetUniform(UniformValue::FromVec3("new_color", red, green, blue));
}

void HairRecolorComponent::SetEnabled(bool enabled) {
  // Compares the flag, not IsEnabled, which stays false until a result arrives; otherwise a
  // repeated enable during that wait would register again.
  if (enabled == GetEnabledFlag())
    return;
  Component::SetEnabled(enabled);
  if (alg_engine_)
    alg_engine_->UnRegisterFunc(this);
  if (!enabled) {
    // Without this, enabling again would draw with the mask of an old frame until a new result
    // came in.
    held_.Drop();
    return;
  }
  bool ok = false;
  if (alg_engine_) {
    auto func = CreateRef<algorithm::AlgMarloAIHairRecolorFunc>(
        GetContext(), this, [this](const SharedRef<algorithm::SegmentData>& r) {
          OnSegmentData(r);
        });
    ok = func && alg_engine_->RegisterFunc(func);
  }
  // Without an engine, or if registration fails, the flag goes back to false, so a later
  // SetEnabled(true) tries again instead of returning early.
  Component::SetEnabled(ok);
}

bool HairRecolorComponent::IsEnabled() const {
  return GetEnabledFlag() && held_.Get();
}

void HairRecolorComponent::OnSegmentData(
    const SharedRef<algorithm::SegmentData>& result) {
  held_.Take(result);
}

void HairRecolorComponent::Draw(const Mat4& mvp) {
  SharedRef<RHITexture2D> frame = GetTexture(0);
  if (!frame)
    return;
  // The local reference keeps this result alive for the whole draw, even if the held one is
  // replaced.
  SharedRef<algorithm::SegmentData> result = held_.Get();
  auto* engine = dynamic_cast<Engine*>(GetContext());
  if (!GetEnabledFlag() || !result || !engine || !mask_blur_)
    return;
  mask_blur_->SetTextureAutoRect(result->GetTexture(), true);
  SharedRef<RHIRenderTarget> mask = engine->GetRenderTargetCache()->Acquire(
      GetSize(), "hair-mask", kHairTargetFormat);
  if (mask) {
    mask->SetClearEveryPass(false);
    mask->SetClearOnce(true);
    mask->Begin();
    // Offscreen: the mask fills the target whatever the chain's matrix.
    mask_blur_->Draw(GetDefaultSpriteDrawParams());
    mask->End();
    SetTextureAt(mask->GetTexture(), kHairMaskUnit);
  }
  SharedRef<RHIRenderTarget> skin =
      engine->GetRenderResultCache()
          ->requestRenderResult<SkinDetectionComponent>(frame, GetSize(), false,
                                                        kHairTargetFormat);
  SetTextureAt(skin ? skin->GetTexture() : nullptr, kHairSkinUnit);
  SetMaskOrientationUniforms(this, *result);
  // Comes last because it draws with the textures and uniforms set above.
  SpriteComponent::Draw(mvp);
}

}  // namespace marlo
