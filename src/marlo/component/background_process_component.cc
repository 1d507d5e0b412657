/*
 * Takes segmentation masks from an algorithm engine and draws with them, either as a whole-frame
 * composite or by swapping the shader of a node's sprite. Both components register an observer
 * under their own address, and its callback only stores the record in a HeldSegmentResult, whose
 * lock is the meeting point between the delivering and the drawing thread. Draw and Update then
 * fetch that record, set the orientation uniforms from it and bind its texture. Switching a
 * component off drops the record and unregisters the observer.
 */
#include "marlo/component/background_process_component.h"

#include <string.h>

#include <algorithm>

#include "marlo/algorithm/alg_engine.h"
#include "marlo/algorithm/alg_result_data.h"
#include "marlo/component/blur_components.h"
#include "marlo/engine/engine.h"
#include "marlo/engine/logger.h"
#include "marlo/engine/node.h"
#include "marlo/engine/render_cache.h"

namespace marlo {
namespace {

constexpr char kBgVertexShader[] = "TexturePositionMVP.vert.marlo";
constexpr char kBgFragmentShader[] = "BackgroundBlur.frag.marlo";
constexpr char kMaskVertexShader[] = "TexturePositionMVPMask.vert.marlo";
constexpr char kMaskFragmentShader[] = "SegmentMask.frag.marlo";
constexpr PixelFormat kBgTargetFormat = 2;
// Unit 0 holds the frame. Draw fills unit 1 itself for process type 0; for other types it leaves
// there whatever the caller bound.
constexpr uint8_t kBgBlurredUnit = 1;
constexpr uint8_t kBgMaskUnit = 2;
constexpr uint8_t kMaskSpriteUnit = 1;
constexpr int32_t kBgBlurDirectionMode = 2;

float Flag(bool on) {
  return on ? 1.f : 0.f;
}

// Whether the node holds an image sticker (a component whose type chain
// names ImageComponent).
bool HasImageComponent(Node* node) {
  for (const SharedRef<Component>& c : node->GetComponents()) {
    // A null component gives a null t and is skipped. Walking up the parents makes subclasses of
    // the named type match too.
    for (const TypeInfo* t = c ? &c->GetTypeInfo() : nullptr; t;
         t = t->parent) {
      if (t->name && strcmp(t->name, "ImageComponent") == 0)
        return true;
    }
  }
  return false;
}

}  // namespace

HeldSegmentResult::~HeldSegmentResult() {
  Drop();
}

// Each Take gives back the use counted on the old record before counting the new one, so a holder
// accounts for at most one use. The same record delivered twice is released and added again, and
// its count stays at 1.
void HeldSegmentResult::Take(const SharedRef<algorithm::SegmentData>& result) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (result_)
    result_->ReleaseInUse();
  if (result_.get() == result.get()) {
    if (result_)
      result_->AddInUse();
    return;
  }
  result_ = result;
  if (result_)
    result_->AddInUse();
}

SharedRef<algorithm::SegmentData> HeldSegmentResult::Get() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return result_;
}

void SetMaskOrientationUniforms(RenderComponent* component,
                                const algorithm::SegmentData& result) {
  const int64_t a = result.output_angle;
  const int64_t f = result.flip_axis;
  const bool sideways = a == 90 || a == 270;
  component->SetUniform(
      UniformValue::FromFloat("isRotate", Flag(a != 0 && a != 180)));
  component->SetUniform(UniformValue::FromFloat("isRotate90", Flag(a == 90)));
  component->SetUniform(UniformValue::FromFloat("isRotate270", Flag(a == 270)));
  component->SetUniform(
      UniformValue::FromFloat("isUpsideDown", Flag(result.upside_down)));
  component->SetUniform(
      UniformValue::FromFloat("isFlipAxisX", Flag(sideways || (f & 1))));
  // Sideways masks mirror both axes whatever the flip bits say. At 180 degrees Y is mirrored only
  // when no flip is set: angle 180 with flip 0 gives X 0, Y 1, while flip 2 gives 0, 0 and flip 3
  // gives 1, 0.
  component->SetUniform(UniformValue::FromFloat(
      "isFlipAxisY",
      Flag(sideways || (a == 180 && f == 0) || (a != 180 && (f & 2)))));
}

SpriteComponent* FindSpriteComponent(Node* node) {
  if (!node)
    return nullptr;
  for (const SharedRef<Component>& c : node->GetComponents()) {
    // Derived sprite types match as well. The pointer is borrowed: the node's component list keeps
    // the reference.
    if (Component::IsKindOf(c.get(), SpriteComponent::TypeId()))
      return static_cast<SpriteComponent*>(c.get());
  }
  return nullptr;
}

BackgroundProcessComponent::BackgroundProcessComponent(
    const SharedRef<algorithm::AlgEngine>& alg_engine)
    : alg_engine_(alg_engine) {
  Component::SetEnabled(false);
}

BackgroundProcessComponent::~BackgroundProcessComponent() {
  MARLO_LOG(4, "~BackgroundProcessComponent destroy");
  // The registered callback captures a raw this, so the observer goes before the members it writes
  // to.
  if (alg_engine_)
    alg_engine_->UnRegisterFunc(this);
  held_.Drop();
  blur_ = nullptr;
  alg_engine_ = nullptr;
}

// Integer division rounds down: 720 x 1280 gives 60 x 106, and a width of 11 gives 0, raised to 1.
SSize BackgroundProcessComponent::BlurSize(const SSize& size) {
  // A sprite under 12 pixels would give an empty target.
  return SSize{std::max(size.width / kBlurDownscale, 1),
               std::max(size.height / kBlurDownscale, 1), 1};
}

bool BackgroundProcessComponent::Init() {
  // SetEnabled calls Init after every change of the flag, so this branch also runs when the
  // component is switched off or its registration failed.
  if (!GetEnabledFlag())
    return SpriteComponent::Init();
  SetShaders(kBgVertexShader, kBgFragmentShader);
  if (GetDrawCommand())
    GetDrawCommand()->InitWithContext(GetContext());
  if (!blur_) {
    blur_ =
        CreateRef<GaussianBlurComponent>(GetContext(), kBgBlurDirectionMode);
    if (blur_ && GetSize().width > 0)
      blur_->SetSize(BlurSize(GetSize()));
  }
  SetUniform(UniformValue::FromInt("backgroundProcessType", process_type_));
  return true;
}

void BackgroundProcessComponent::SetBackgroundProcessType(int32_t type) {
  process_type_ = type;
  SetUniform(UniformValue::FromInt("backgroundProcessType", type));
}

void BackgroundProcessComponent::SetEnabled(bool enabled) {
  // Compares with the raw flag, because IsEnabled stays false until a mask arrives. The early
  // return also prevents a second registration.
  if (enabled == GetEnabledFlag())
    return;
  if (enabled) {
    Component::SetEnabled(true);
    bool ok = false;
    if (alg_engine_) {
      auto func = CreateRef<algorithm::AlgAiSegmentFunc>(
          GetContext(), this,
          [this](const SharedRef<algorithm::SegmentData>& r) {
            OnSegmentData(r);
          });
      ok = func && alg_engine_->RegisterFunc(func);
    }
    // Without an engine, or when registration fails, the flag falls back to false, so a later
    // SetEnabled(true) tries again.
    Component::SetEnabled(ok);
  } else {
    Component::SetEnabled(false);
    held_.Drop();
    if (alg_engine_)
      alg_engine_->UnRegisterFunc(this);
  }
  Init();
}

bool BackgroundProcessComponent::IsEnabled() const {
  return GetEnabledFlag() && held_.Get();
}

void BackgroundProcessComponent::OnSegmentData(
    const SharedRef<algorithm::SegmentData>& result) {
  held_.Take(result);
}

void BackgroundProcessComponent::SetTextureWithRect(
    const SharedRef<RHITexture2D>& texture,
    uint8_t index,
    bool update_rect,
    const Rect& rect,
    const char* name) {
  SpriteComponent::SetTextureWithRect(texture, index, update_rect, rect, name);
  // Only the frame's unit feeds the blur. The rectangle is read back after the base call, so the
  // blur samples the same part of the texture as the sprite.
  if (index == 0 && blur_) {
    blur_->SetTextureAutoRect(texture, false, name);
    blur_->SetTextureRect(GetTextureRect(), false);
  }
}

void BackgroundProcessComponent::OnSizeChanged(const SSize& size) {
  if (blur_)
    blur_->SetSize(BlurSize(size));
}

void BackgroundProcessComponent::Draw(const Mat4& mvp) {
  SharedRef<RHITexture2D> frame = GetTexture(0);
  if (!frame)
    return;
  // This local reference keeps the record object alive until the draw ends, even if a newer mask
  // replaces it in held_ meanwhile.
  SharedRef<algorithm::SegmentData> result = held_.Get();
  if (!GetEnabledFlag() || !result)
    return;
  auto* engine = dynamic_cast<Engine*>(GetContext());
  SharedRef<RHIRenderTarget> target;
  if (process_type_ == 0 && blur_ && engine) {
    target = engine->GetRenderTargetCache()->Acquire(BlurSize(GetSize()), "",
                                                     kBgTargetFormat);
    if (target) {
      // The first pass reads the frame and shrinks it, for example 240 x 240 to 20 x 20. Each
      // later pass reads what the one before left in the target.
      for (int pass = 0; pass < kBlurPasses; ++pass) {
        target->Begin();
        blur_->Draw(GetDefaultSpriteDrawParams());
        target->End();
        blur_->SetTextureAutoRect(target->GetTexture(), false);
      }
      SetTextureAt(target->GetTexture(), kBgBlurredUnit);
      // The next frame's first pass blurs the frame again.
      blur_->SetTextureAutoRect(frame, false);
    }
  }
  SetTextureAt(result->GetTexture(), kBgMaskUnit);
  SetMaskOrientationUniforms(this, *result);
  SpriteComponent::Draw(mvp);
}

SegmentMaskComponent::SegmentMaskComponent(
    const SharedRef<algorithm::AlgEngine>& alg_engine)
    : alg_engine_(alg_engine) {}

SegmentMaskComponent::~SegmentMaskComponent() {
  // Puts the sprite's own pipeline back if it was swapped. It returns early when the flag is
  // already off, so the observer is unregistered separately below.
  SetEnabled(false);
  if (alg_engine_)
    alg_engine_->UnRegisterFunc(this);
  held_.Drop();
  saved_pipeline_ = nullptr;
  alg_engine_ = nullptr;
}

bool SegmentMaskComponent::Init() {
  // Registration needs the engine context, which the constructor has not.
  Register();
  return true;
}

void SegmentMaskComponent::Register() {
  bool ok = false;
  if (alg_engine_) {
    auto func = CreateRef<algorithm::AlgAiSegmentFunc>(
        GetContext(), this, [this](const SharedRef<algorithm::SegmentData>& r) {
          OnSegmentData(r);
        });
    ok = func && alg_engine_->RegisterFunc(func);
  }
  // The qualified call sets just the flag; the override would drop the record and register again.
  Component::SetEnabled(ok);
}

void SegmentMaskComponent::SetEnabled(bool enabled) {
  if (enabled == GetEnabledFlag())
    return;
  held_.Drop();
  Component::SetEnabled(enabled);
  if (enabled) {
    Register();
    return;
  }
  // Before the first mask nothing has been saved, so the sprite must keep its pipeline. Clearing
  // the mark afterwards lets the next Update save and swap afresh.
  if (shader_applied_) {
    if (SpriteComponent* sprite = FindSpriteComponent(GetOwner())) {
      sprite->SetPipelineDesc(saved_pipeline_);
      sprite->SetTextureAt(nullptr, kMaskSpriteUnit);
    }
    shader_applied_ = false;
  }
  if (alg_engine_)
    alg_engine_->UnRegisterFunc(this);
}

void SegmentMaskComponent::OnSegmentData(
    const SharedRef<algorithm::SegmentData>& result) {
  held_.Take(result);
}

void SegmentMaskComponent::Update() {
  if (!GetEnabledFlag())
    return;
  Node* owner = GetOwner();
  SpriteComponent* sprite = FindSpriteComponent(owner);
  if (!sprite)
    return;
  SharedRef<algorithm::SegmentData> result = held_.Get();
  if (!result) {
    owner->SetVisible(false);
    return;
  }
  // Runs once per switch-on, at the first mask. The pipeline is saved before SetShaders replaces
  // it, and visibility is not forced again on later updates.
  if (!shader_applied_) {
    owner->SetVisible(true);
    saved_pipeline_ = sprite->GetPipelineDesc();
    sprite->SetShaders(kMaskVertexShader, kMaskFragmentShader);
    shader_applied_ = true;
    owner_without_image_ = !HasImageComponent(owner);
  }
  SetMaskOrientationUniforms(sprite, *result);
  if (owner_without_image_) {
    // Refreshed on each update to follow opacity changes, parents included: a parent at 128 over a
    // node at 255 gives 128/255, about 0.5.
    sprite->SetUniform(
        UniformValue::FromFloat("u_alpha", owner->GetDisplayedOpacity()));
  }
  sprite->SetTextureAt(result->GetTexture(), kMaskSpriteUnit);
}

}  // namespace marlo
