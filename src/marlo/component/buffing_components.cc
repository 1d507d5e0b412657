/*
 * Smooths and sharpens a frame by drawing a chain of intermediate images and then one blend over
 * the frame. There are two variants on a common base: one puts a mean filter between two mean
 * blurs, the other brightens, blurs and surface-blurs. The base holds the two strengths, set by
 * callers or derived from the algorithm engine's image features, and a dirty flag through which
 * Draw learns to resend them. Size changes set the sampling steps, a new index 0 texture is handed
 * to the inner sprites that read the frame, and Draw binds each pass's result for the next pass
 * and the blend.
 */
#include "marlo/component/buffing_components.h"

#include <math.h>

#include "marlo/algorithm/alg_engine.h"
#include "marlo/component/blur_components.h"
#include "marlo/component/skin_detection_component.h"
#include "marlo/engine/engine.h"
#include "marlo/engine/global_config.h"
#include "marlo/engine/logger.h"
#include "marlo/engine/render_cache.h"

namespace marlo {
namespace {

constexpr char kBufMvpVertexShader[] = "TexturePositionMVP.vert.marlo";
constexpr char kBufPlainVertexShader[] = "TexturePosition.vert.marlo";
constexpr char kBufBlendShader[] = "BeautyBlendImageFilter.frag.marlo";
constexpr char kBufMeanFilterShader[] = "BeautyMeanFilter.frag.marlo";
constexpr char kBufLutShader[] = "LutBlend.frag.marlo";
constexpr char kBufGBlurShader[] = "GBlurFilter.frag.marlo";
constexpr char kBufSurfaceBlurShader[] = "SurfaceBlur.frag.marlo";
constexpr char kBufSurfaceBlendShader[] = "SurfaceBlend.frag.marlo";
constexpr char kBufBrightenTable[] = "brighten.png";
constexpr PixelFormat kBufWorkFormat = 2;
// Shared by both blends; the units below it are taken by the frame and the intermediate images, up
// to unit 3 in surface buffing.
constexpr uint8_t kBufSkinMaskUnit = 4;
// One blur step is this fraction of the shorter side.
constexpr float kBufStep = 1.f / 240.f;
// Work images stop shrinking below this side.
constexpr int32_t kBufMinWorkSide = 160;

SharedRef<RHIRenderTarget> AcquireUncleared(CommonEntry* context,
                                            const SSize& size,
                                            const std::string& tag) {
  auto* engine = dynamic_cast<Engine*>(context);
  if (!engine || size.width <= 0 || size.height <= 0)
    return nullptr;
  SharedRef<RHIRenderTarget> target =
      engine->GetRenderTargetCache()->Acquire(size, tag, kBufWorkFormat);
  if (target) {
    // The target keeps whatever it held before, so a pass drawn into it has to cover it
    // completely.
    target->SetClearEveryPass(false);
    target->SetClearOnce(false);
  }
  return target;
}

// Gives null when the context is not an Engine or no mask could be made; the callers bind the
// result either way.
SharedRef<RHITexture2D> SkinMaskOf(CommonEntry* context,
                                   const SharedRef<RHITexture2D>& frame,
                                   const SSize& size) {
  auto* engine = dynamic_cast<Engine*>(context);
  if (!engine)
    return nullptr;
  SharedRef<RHIRenderTarget> mask =
      engine->GetRenderResultCache()
          ->requestRenderResult<SkinDetectionComponent>(frame, size, false,
                                                        kBufWorkFormat);
  return mask ? mask->GetTexture() : nullptr;
}

}  // namespace

BasicBuffingComponent::BasicBuffingComponent(
    const SharedRef<algorithm::AlgEngine>& alg_engine)
    : alg_engine_(alg_engine) {
  // Starts disabled, so that the first SetEnabled(true) counts as a change and registers the
  // callback. The qualified call bypasses this class's own SetEnabled, which could go on to
  // OnEnabledChanged before the derived part exists.
  Component::SetEnabled(false);
}

BasicBuffingComponent::~BasicBuffingComponent() {
  // First of all: no features may arrive for a half-destroyed component.
  if (alg_engine_)
    alg_engine_->UnRegisterFunc(this);
  alg_engine_ = nullptr;
}

// Only NaN is refused; a value outside 0 to 1 is stored as it is. No uniform is touched here: the
// flag makes a later Draw send them.
void BasicBuffingComponent::SetSmoothIntensity(float value) {
  if (isnan(value)) {
    MARLO_LOG(5, "%s: NaN smoothing ignored", GetTypeName());
    return;
  }
  smooth_.store(value);
  uniforms_dirty_.exchange(true);
}

void BasicBuffingComponent::SetSharpenIntensity(float value) {
  if (isnan(value)) {
    MARLO_LOG(5, "%s: NaN sharpening ignored", GetTypeName());
    return;
  }
  sharpen_.store(value);
  uniforms_dirty_.exchange(true);
}

// Reads and clears the flag in one atomic step, so a change is reported to one caller only. When
// the flag was not set, the exchange fails and merely overwrites the local variable.
bool BasicBuffingComponent::TakeUniformsDirty() {
  bool dirty = true;
  return uniforms_dirty_.compare_exchange_strong(dirty, false);
}

void BasicBuffingComponent::SetEnabled(bool enabled) {
  // Compares with the plain switch, not with IsEnabled(), which is also false when both strengths
  // are near zero. With that test, disabling such a component would look like no change and its
  // callback would stay registered.
  if (enabled == GetEnabledFlag())
    return;
  Component::SetEnabled(enabled);
  if (alg_engine_) {
    // Unregistering comes first in both directions, so that enabling never adds a second callback
    // for this component.
    alg_engine_->UnRegisterFunc(this);
    if (enabled) {
      // The callback holds a bare `this`, which is why the destructors have to unregister it.
      SharedRef<algorithm::AlgAutoFilterFunc> func =
          CreateRef<algorithm::AlgAutoFilterFunc>(
              GetContext(), this,
              [this](const algorithm::AutoImageFeatures& f) {
                OnAutoImageFeatures(f);
              });
      // A refusal is not kept: the strengths set through the engine stay.
      if (func)
        alg_engine_->RegisterFunc(func);
    }
  }
  OnEnabledChanged(enabled);
}

// Being switched on is not enough: with both strengths at or below the threshold the component
// counts as off, since it would change nothing.
bool BasicBuffingComponent::IsEnabled() const {
  return GetEnabledFlag() && (GetSmoothIntensity() > kActiveThreshold ||
                              GetSharpenIntensity() > kActiveThreshold);
}

void BasicBuffingComponent::OnAutoImageFeatures(
    const algorithm::AutoImageFeatures& features) {
  {
    // The lock covers only the copy of the features. The strengths set below are atomics and do
    // not need it.
    std::lock_guard<std::mutex> guard(features_mutex_);
    last_features_ = features;
  }
  // The strengths rise with the gradient and level off at 1 and 0.3. A gradient of 0 gives x = 1
  // and no effect; 0.5 gives x = e^-2 ≈ 0.135, so smoothing is about 0.865 and sharpening about
  // 0.259.
  const float x = expf(-4.f * features.gradient);
  // A non-finite gradient gives no strength: the current ones stay.
  if (!isfinite(x)) {
    MARLO_LOG(5, "%s: non-finite gradient ignored", GetTypeName());
    return;
  }
  SetSmoothIntensity(1.f - x);
  SetSharpenIntensity((1.f - x) * 0.3f);
}

// Returns a copy made under the lock, so the caller can read it while new features arrive.
algorithm::AutoImageFeatures BasicBuffingComponent::GetLastFeatures() const {
  std::lock_guard<std::mutex> guard(features_mutex_);
  return last_features_;
}

// Skin buffing.

SharedRef<SkinBuffingComponent> SkinBuffingComponent::Create(
    CommonEntry* context,
    const SharedRef<algorithm::AlgEngine>& alg_engine) {
  return CreateRef<SkinBuffingComponent>(context, alg_engine);
}

SkinBuffingComponent::SkinBuffingComponent(
    const SharedRef<algorithm::AlgEngine>& alg_engine)
    : BasicBuffingComponent(alg_engine) {}

SkinBuffingComponent::~SkinBuffingComponent() {
  // The base destructor unregisters too, but it runs only after this class's members are gone, so
  // the callback has to be withdrawn here first.
  if (GetAlgEngine())
    GetAlgEngine()->UnRegisterFunc(this);
  first_blur_ = nullptr;
  mean_filter_ = nullptr;
  second_blur_ = nullptr;
}

bool SkinBuffingComponent::Init() {
  CommonEntry* context = GetContext();
  first_blur_ = CreateRef<MeanBlurComponent>(context, 2);
  mean_filter_ = CreateRef<SpriteComponent>(context);
  // One horizontal pass only; the vertical step of the same length goes to the blend shader as
  // `meanHeightOffset`.
  second_blur_ = CreateRef<MeanBlurComponent>(context, 0);
  if (!first_blur_ || !mean_filter_ || !second_blur_)
    return false;
  mean_filter_->SetShaders(kBufMvpVertexShader, kBufMeanFilterShader);
  SetShaders(kBufMvpVertexShader, kBufBlendShader);
  SpriteComponent::Init();
  // Storing the strengths unchanged marks the uniforms dirty, so that the first Draw sends them.
  SetSmoothIntensity(GetSmoothIntensity());
  SetSharpenIntensity(GetSharpenIntensity());
  return true;
}

// Switching in either direction turns skin detection off, so a caller who wants it must ask for it
// after enabling.
void SkinBuffingComponent::OnEnabledChanged(bool enabled) {
  SetSkinDetectEnabled(false);
}

bool SkinBuffingComponent::IsSkinDetectEnabled() const {
  return BasicBuffingComponent::IsSkinDetectEnabled() && IsEnabled();
}

// Halves both sides while both are at least 160, and stops before a halving that would leave an
// odd side. 720 × 1280 goes through 360 × 640 and 180 × 320 to 90 × 160, a factor of 8; 1080 ×
// 1920 stops at 4, as 270 / 2 = 135 is odd. The result is at least 1, even for an empty size, so
// it can be divided by.
int32_t SkinBuffingComponent::DownscaleFactor(int32_t width, int32_t height) {
  int32_t g = 1;
  int32_t a = width, b = height;
  while (a >= kBufMinWorkSide && b >= kBufMinWorkSide) {
    a /= 2;
    b /= 2;
    if ((a & 1) || (b & 1))
      break;
    g *= 2;
  }
  return g;
}

void SkinBuffingComponent::OnSizeChanged(const SSize& size) {
  // An empty size keeps the previous factor and offsets and avoids dividing by zero below.
  if (size.width <= 0 || size.height <= 0)
    return;
  downscale_ = DownscaleFactor(size.width, size.height);
  const SSize work{size.width / downscale_, size.height / downscale_, 0};
  first_blur_->SetSize(work);
  second_blur_->SetSize(work);
  const float w = static_cast<float>(work.width);
  const float h = static_cast<float>(work.height);
  // Makes the vertical step as long in pixels as the horizontal one, 1/240 of the shorter side.
  // For a work size of 90 × 160 that is 90 / 160 / 240 = 0.00234375 of the height.
  SetUniform(UniformValue::FromFloat("meanHeightOffset",
                                     w < h ? kBufStep * w / h : kBufStep));
  // Sharpening reaches two pixels of the full-size frame, not of the reduced work image: 2 / 1280
  // = 0.0015625 for a width of 1280.
  SetUniform(UniformValue::FromFloat("sharpenWidthOffset", 2.f / size.width));
  SetUniform(UniformValue::FromFloat("sharpenHeightOffset", 2.f / size.height));
}

void SkinBuffingComponent::SetTextureWithRect(
    const SharedRef<RHITexture2D>& texture,
    uint8_t index,
    bool update_rect,
    const Rect& rect,
    const char* name) {
  if (index != 0) {
    SpriteComponent::SetTextureWithRect(texture, index, update_rect, rect,
                                        name);
    return;
  }
  // The old texture must be fetched before the base call replaces it. Comparing the two afterwards
  // limits the updates of the inner sprites to a real change of texture.
  const SharedRef<RHITexture2D> old = GetTexture(0);
  SpriteComponent::SetTextureWithRect(texture, index, update_rect, rect, name);
  const SharedRef<RHITexture2D> now = GetTexture(0);
  if (now.get() == old.get())
    return;
  first_blur_->SetTextureAutoRect(now, false);
  first_blur_->SetTextureRect(GetTextureRect(), false);
  mean_filter_->SetTextureWithCustomRect(now, GetTextureRect());
}

void SkinBuffingComponent::Draw(const Mat4& mvp) {
  SharedRef<RHITexture2D> frame = GetTexture(0);
  if (!frame)
    return;
  const float smooth = GetSmoothIntensity();
  const float sharpen = GetSharpenIntensity();
  if (TakeUniformsDirty()) {
    SetUniform(UniformValue::FromFloat("blurAlpha", smooth));
    SetUniform(
        UniformValue::FromInt("enableBlur", smooth > kActiveThreshold ? 1 : 0));
    SetUniform(UniformValue::FromFloat("u_sharpen", sharpen));
    SetUniform(UniformValue::FromInt("enableSharpen",
                                     sharpen > kActiveThreshold ? 1 : 0));
    SetUniform(UniformValue::FromInt("enableSkinDetect",
                                     IsSkinDetectEnabled() ? 1 : 0));
  }
  const SSize size = GetSize();
  // A factor below 1 must not reach the divisions in the next step.
  if (downscale_ < 1)
    downscale_ = DownscaleFactor(size.width, size.height);
  const SSize work{size.width / downscale_, size.height / downscale_, 0};
  // Without smoothing the passes are skipped but the blend still runs, so sharpening works on its
  // own.
  if (smooth > kActiveThreshold) {
    CommonEntry* context = GetContext();
    SharedRef<RHIRenderTarget> step1 = AcquireUncleared(context, work, "step1");
    SharedRef<RHIRenderTarget> step2 = AcquireUncleared(context, work, "step2");
    SharedRef<RHIRenderTarget> step3 = AcquireUncleared(context, work, "step3");
    // Without all three targets nothing is drawn, the final blend included.
    if (!step1 || !step2 || !step3)
      return;
    // step1 is the blurred frame; step2 combines the frame with step1; step3 blurs step2
    // horizontally. The blend then reads the frame at 0, step1 at 1 and step3 at 2. Each target is
    // ended before its texture is sampled.
    step1->Begin();
    first_blur_->Draw(GetDefaultSpriteDrawParams());
    step1->End();
    SetTextureAt(step1->GetTexture(), 1);
    step2->Begin();
    mean_filter_->SetTextureAt(step1->GetTexture(), 1);
    mean_filter_->Draw(GetDefaultSpriteDrawParams());
    step2->End();
    step3->Begin();
    second_blur_->SetTexture(step2->GetTexture());
    second_blur_->Draw(GetDefaultSpriteDrawParams());
    step3->End();
    SetTextureAt(step3->GetTexture(), 2);
  }
  // The mask follows the full frame size, not the work size, and is only requested when detection
  // is wanted and the component is active.
  if (IsSkinDetectEnabled())
    SetTextureAt(SkinMaskOf(GetContext(), frame, size), kBufSkinMaskUnit);
  SpriteComponent::Draw(mvp);
}

// Gaussian blur of surface buffing.

GBlurComponent::~GBlurComponent() {
  second_ = nullptr;
}

bool GBlurComponent::Init() {
  SetShaders(kBufPlainVertexShader, kBufGBlurShader);
  SpriteComponent::Init();
  second_ = CreateRef<SpriteComponent>(GetContext());
  if (!second_)
    return false;
  // The second pass runs the same program, so the description can only be copied once the shaders
  // above are set.
  second_->SetPipelineDesc(GetPipelineDesc());
  // This component steps vertically and `second_` horizontally. The zeros set here for the other
  // directions are lasting, because OnSizeChanged never writes them.
  second_->SetUniform(UniformValue::FromFloat("texelHeightOffset", 0.f));
  SetUniform(UniformValue::FromFloat("texelWidthOffset", 0.f));
  SetUniform(UniformValue::FromFloat("texelHeightOffset", 0.f));
  return true;
}

void GBlurComponent::OnSizeChanged(const SSize& size) {
  // `second_` is created late in Init, so a size arriving before that is passed over.
  if (size.width <= 0 || size.height <= 0 || !second_)
    return;
  const float w = static_cast<float>(size.width);
  const float h = static_cast<float>(size.height);
  if (w < h) {
    // Both steps are 1/240 of the shorter side in pixels. At 360 × 640 that is 1.5 pixels: 1.5 /
    // 640 = 0.00234375 down and 1.5 / 360 = 1/240 across.
    SetUniform(UniformValue::FromFloat("texelHeightOffset", w * kBufStep / h));
    second_->SetUniform(UniformValue::FromFloat("texelWidthOffset", kBufStep));
  } else {
    SetUniform(UniformValue::FromFloat("texelHeightOffset", kBufStep));
    second_->SetUniform(
        UniformValue::FromFloat("texelWidthOffset", h * kBufStep / w));
  }
}

void GBlurComponent::Draw(const Mat4& mvp) {
  if (!GetTexture(0) || !second_)
    return;
  SharedRef<RHIRenderTarget> target =
      AcquireUncleared(GetContext(), GetSize(), "");
  if (!target)
    return;
  // The caller may already be inside its own target, as surface buffing is, so this one must be
  // ended before the second pass draws into the caller's. Only that last pass takes `mvp`;
  // applying it to both would transform the picture twice.
  target->Begin();
  SpriteComponent::Draw(GetDefaultSpriteDrawParams());
  target->End();
  second_->SetTexture(target->GetTexture());
  second_->Draw(mvp);
}

// Surface buffing.

SharedRef<SurfaceBuffingComponent> SurfaceBuffingComponent::Create(
    CommonEntry* context,
    const SharedRef<algorithm::AlgEngine>& alg_engine) {
  return CreateRef<SurfaceBuffingComponent>(context, alg_engine);
}

SurfaceBuffingComponent::SurfaceBuffingComponent(
    const SharedRef<algorithm::AlgEngine>& alg_engine)
    : BasicBuffingComponent(alg_engine) {}

SurfaceBuffingComponent::~SurfaceBuffingComponent() {
  if (GetAlgEngine())
    GetAlgEngine()->UnRegisterFunc(this);
  lookup_ = nullptr;
  brighten_ = nullptr;
  blur_ = nullptr;
  surface_ = nullptr;
}

bool SurfaceBuffingComponent::Init() {
  CommonEntry* context = GetContext();
  brighten_ = CreateRef<SpriteComponent>(context);
  blur_ = CreateRef<GBlurComponent>(context);
  surface_ = CreateRef<SpriteComponent>(context);
  if (!brighten_ || !blur_ || !surface_)
    return false;
  brighten_->SetShaders(kBufPlainVertexShader, kBufLutShader);
  // The whole table: how much it brightens is the table's.
  brighten_->SetUniform(UniformValue::FromFloat("u_alpha", 1.f));
  surface_->SetShaders(kBufPlainVertexShader, kBufSurfaceBlurShader);
  SetShaders(kBufMvpVertexShader, kBufSurfaceBlendShader);
  SpriteComponent::Init();
  SetSmoothIntensity(GetSmoothIntensity());
  SetSharpenIntensity(GetSharpenIntensity());
  return true;
}

void SurfaceBuffingComponent::SetTextureWithRect(
    const SharedRef<RHITexture2D>& texture,
    uint8_t index,
    bool update_rect,
    const Rect& rect,
    const char* name) {
  if (index != 0) {
    SpriteComponent::SetTextureWithRect(texture, index, update_rect, rect,
                                        name);
    return;
  }
  const SharedRef<RHITexture2D> old = GetTexture(0);
  SpriteComponent::SetTextureWithRect(texture, index, update_rect, rect, name);
  const SharedRef<RHITexture2D> now = GetTexture(0);
  // Only the brightening pass reads the frame itself; the blur and the surface pass get their
  // textures in Draw.
  if (now.get() != old.get())
    brighten_->SetTextureWithCustomRect(now, rect);
}

void SurfaceBuffingComponent::OnSizeChanged(const SSize& size) {
  if (size.width <= 0 || size.height <= 0)
    return;
  const SSize half{size.width / 2, size.height / 2, 0};
  // A side of one pixel halves to 0, and the surface pass then keeps its former size.
  if (half.width > 0 && half.height > 0)
    surface_->SetSize(half);
  SetUniform(UniformValue::FromFloat("heightOffset", 2.f / size.height));
  SetUniform(UniformValue::FromFloat("widthOffset", 2.f / size.width));
  const float hw = static_cast<float>(half.width);
  const float hh = static_cast<float>(half.height);
  // Keeps the ratios below from dividing by zero.
  if (hw <= 0 || hh <= 0)
    return;
  // The same equal-length step as in GBlurComponent, here for the half-size image the surface pass
  // works on.
  if (size.width < size.height) {
    surface_->SetUniform(
        UniformValue::FromFloat("heightOffset", hw * kBufStep / hh));
    surface_->SetUniform(UniformValue::FromFloat("widthOffset", kBufStep));
  } else {
    surface_->SetUniform(UniformValue::FromFloat("heightOffset", kBufStep));
    surface_->SetUniform(
        UniformValue::FromFloat("widthOffset", hh * kBufStep / hw));
  }
}

void SurfaceBuffingComponent::Draw(const Mat4& mvp) {
  SharedRef<RHITexture2D> frame = GetTexture(0);
  if (!frame)
    return;
  const float smooth = GetSmoothIntensity();
  const float sharpen = GetSharpenIntensity();
  if (TakeUniformsDirty()) {
    SetUniform(UniformValue::FromFloat("smoothIntensity", smooth));
    SetUniform(
        UniformValue::FromInt("enableBlur", smooth > kActiveThreshold ? 1 : 0));
    SetUniform(UniformValue::FromFloat("sharpIntensity", sharpen));
    SetUniform(UniformValue::FromInt("enableSharpen",
                                     sharpen > kActiveThreshold ? 1 : 0));
  }
  const SSize size = GetSize();
  const SSize half{size.width / 2, size.height / 2, 0};
  if (smooth > kActiveThreshold && half.width > 0 && half.height > 0) {
    CommonEntry* context = GetContext();
    // The table is loaded by the first draw that smooths and then kept. If loading fails the
    // pointer stays null and the next such draw tries again.
    if (!lookup_) {
      if (RHIDevice* d = device()) {
        lookup_ = d->NewTextureFromFile(Engine::GetGlobalConfig().LookupsDir() +
                                        kBufBrightenTable);
      }
    }
    SharedRef<RHIRenderTarget> t1 = AcquireUncleared(context, size, "");
    SharedRef<RHIRenderTarget> t2 = AcquireUncleared(context, half, "");
    SharedRef<RHIRenderTarget> t3 = AcquireUncleared(context, half, "");
    if (!t1 || !t2 || !t3)
      return;
    // t1 is the brightened frame at full size, t2 its blur at half size, and t3 the surface blur,
    // which reads t2 at 0 and t1 at 1. The blend gets the frame at 0 and the three results at 1, 2
    // and 3.
    t1->Begin();
    brighten_->SetTextureAt(lookup_, 1);
    brighten_->Draw(GetDefaultSpriteDrawParams());
    t1->End();
    SetTextureAt(t1->GetTexture(), 1);
    t2->Begin();
    blur_->SetTexture(t1->GetTexture());
    // Set after the texture, so that the half size is in force when the blur sizes its own target,
    // although t1 has the full size.
    blur_->SetSize(half);
    blur_->Draw(GetDefaultSpriteDrawParams());
    t2->End();
    SetTextureAt(t2->GetTexture(), 2);
    t3->Begin();
    surface_->SetTexture(t2->GetTexture());
    surface_->SetTextureAt(t1->GetTexture(), 1);
    surface_->Draw(GetDefaultSpriteDrawParams());
    t3->End();
    SetTextureAt(t3->GetTexture(), 3);
  }
  // Unlike skin buffing, this variant asks for the mask on every draw with a frame, even when
  // smoothing is off.
  SetTextureAt(SkinMaskOf(GetContext(), frame, size), kBufSkinMaskUnit);
  SpriteComponent::Draw(mvp);
}

}  // namespace marlo
