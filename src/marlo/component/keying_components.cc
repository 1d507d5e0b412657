/*
 * Cuts a keyed background out of a frame and draws the frame over another picture, in two variants
 * that share the matte passes. Enabling a component registers a callback with the algorithm
 * engine, and the callback stores the latest analysis result in held_. Draw reads that result,
 * renders a mask, a minimum blur and a Gaussian blur into off-screen targets, then binds the matte
 * and the backdrop for the final blend. Init has to run first, because Draw returns without
 * drawing while an inner sprite is absent. Setters keep their values in members, so Init and
 * ApplyToAlgorithm can send them again to shaders and algorithm.
 */
#include "marlo/component/keying_components.h"

#include <math.h>

#include <algorithm>
#include <string>

#include "marlo/algorithm/alg_color_range_cutout.h"
#include "marlo/algorithm/alg_engine.h"
#include "marlo/algorithm/alg_green_screen.h"
#include "marlo/engine/engine.h"
#include "marlo/engine/logger.h"
#include "marlo/engine/render_cache.h"

namespace marlo {
namespace {

// The step's own pass follows the matrix it is drawn with (the chain's, when
// it is the last step); the matte passes fill their targets.
constexpr char kKeyStepVertexShader[] = "TexturePositionMVP.vert.marlo";
constexpr char kKeyVertexShader[] = "TexturePosition.vert.marlo";
constexpr char kMatteBlendShader[] = "MatteBlend.frag.marlo";
constexpr char kGrayMaskShader[] = "GrayMask.frag.marlo";
constexpr char kMatteDistBlendShader[] = "MatteDistBlend.frag.marlo";
constexpr char kGenDistMaskShader[] = "GenDistMask.frag.marlo";
constexpr char kMinBlurShader[] = "GrayMinBlurFilter.frag.marlo";
constexpr char kGaussianBlurShader[] = "GrayGaussianBlurFilter.frag.marlo";
constexpr PixelFormat kKeyTargetFormat = 2;
// Texture units of the blend pass: the frame stays on unit 0, so the matte and the backdrop must
// keep clear of it.
constexpr uint8_t kKeyMatteUnit = 1;
constexpr uint8_t kKeyBackgroundUnit = 2;

// The matte's smoothing curve (×255): flat near both ends, so that noise on
// the screen and on the person does not show in the matte.
constexpr uint8_t kSmoothTable[256] = {
    0,   0,   0,   0,   0,   0,   0,   0,   0,   1,   1,   1,   1,   1,   1,
    1,   1,   1,   1,   2,   2,   2,   2,   2,   2,   3,   3,   3,   3,   3,
    4,   4,   4,   4,   5,   5,   5,   6,   6,   7,   7,   7,   8,   8,   9,
    9,   10,  10,  11,  11,  12,  13,  13,  14,  15,  15,  16,  17,  18,  19,
    19,  20,  21,  22,  23,  24,  25,  26,  27,  28,  29,  31,  32,  33,  34,
    35,  37,  38,  39,  41,  42,  43,  45,  46,  48,  49,  51,  52,  54,  55,
    57,  59,  60,  62,  64,  65,  67,  69,  70,  72,  74,  76,  78,  79,  81,
    83,  85,  87,  89,  91,  92,  94,  96,  98,  100, 102, 104, 106, 108, 110,
    112, 114, 116, 118, 120, 122, 124, 126, 128, 130, 132, 134, 136, 138, 140,
    142, 144, 146, 148, 150, 152, 154, 156, 159, 161, 163, 165, 167, 168, 170,
    172, 174, 176, 178, 180, 182, 184, 186, 188, 189, 191, 193, 195, 197, 198,
    200, 202, 204, 205, 207, 209, 210, 212, 213, 215, 216, 218, 219, 221, 222,
    223, 225, 226, 227, 228, 230, 231, 232, 233, 234, 235, 236, 237, 238, 239,
    240, 241, 242, 242, 243, 244, 245, 245, 246, 246, 247, 248, 248, 249, 249,
    250, 250, 251, 251, 251, 252, 252, 252, 253, 253, 253, 253, 254, 254, 254,
    254, 254, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
    255};

float KeyFlag(bool on) {
  return on ? 1.f : 0.f;
}

// `value` within lo..hi; NaN becomes lo. A line when it had to move.
float KeyClampWithLine(const char* what, float value, float lo, float hi) {
  float kept = value;
  if (!(kept >= lo))
    kept = lo;
  else if (kept > hi)
    kept = hi;
  if (kept != value)
    MARLO_LOG(4, "%s %f out of range, kept as %f", what, value, kept);
  return kept;
}

// Returns null when the sprite cannot be created; the callers store that null and Draw checks for
// it.
SharedRef<SpriteComponent> KeyMakeInnerSprite(CommonEntry* context,
                                              const char* fragment) {
  SharedRef<SpriteComponent> sprite = CreateRef<SpriteComponent>(context);
  if (sprite)
    sprite->SetShaders(kKeyVertexShader, fragment);
  return sprite;
}

// Integer division could reach 0 for a narrow frame, so each side is held at 1 or more. With a
// downscale of 4, 3x2000 becomes 1x500. OnSizeChanged divides by these sides and relies on this.
SSize KeyBlurSize(const SSize& size, int32_t downscale) {
  return SSize{std::max(size.width / downscale, 1),
               std::max(size.height / downscale, 1), 0};
}

// Mask, minimum and Gaussian passes; the last target (held by the caller
// until it has drawn from it) holds the matte. Each earlier target is
// released once the next pass has read it.
SharedRef<RHIRenderTarget> KeyRunMattePasses(Engine* engine,
                                             const SSize& size,
                                             int32_t downscale,
                                             SpriteComponent* mask,
                                             SpriteComponent* min_blur,
                                             SpriteComponent* gauss_blur) {
  RenderTargetCache* cache = engine->GetRenderTargetCache().get();
  // A null return means no matte for this frame; a pass that gets no target ends the chain in the
  // same way.
  if (!cache || size.width <= 0 || size.height <= 0)
    return nullptr;
  const SSize small = KeyBlurSize(size, downscale);
  // Draws one sprite into a fresh target of the given size. The target is cleared to zero, so
  // nothing from its earlier use shows through where the sprite does not draw.
  auto pass = [&](SpriteComponent* sprite,
                  const SSize& at) -> SharedRef<RHIRenderTarget> {
    SharedRef<RHIRenderTarget> target =
        cache->Acquire(at, "", kKeyTargetFormat);
    if (!target)
      return nullptr;
    target->SetClearColor(Color4{0, 0, 0, 0});
    target->Begin();
    sprite->Draw(GetDefaultSpriteDrawParams());
    target->End();
    return target;
  };
  // The mask is rendered at full size; only the two blur passes work at the reduced size.
  SharedRef<RHIRenderTarget> first = pass(mask, size);
  if (!first)
    return nullptr;
  min_blur->SetTexture(first->GetTexture());
  SharedRef<RHIRenderTarget> second = pass(min_blur, small);
  // Letting go is right only here: the minimum pass has finished reading the mask, and the
  // Gaussian pass needs just the second target.
  first = nullptr;
  if (!second)
    return nullptr;
  gauss_blur->SetTexture(second->GetTexture());
  SharedRef<RHIRenderTarget> third = pass(gauss_blur, small);
  return third;
}

// The sprite's own size wins when both sides are positive; otherwise the size of the frame is
// used. A result without area makes KeyRunMattePasses give up.
SSize KeyDrawSize(SpriteComponent* sprite,
                  const SharedRef<RHITexture2D>& frame) {
  const SSize size = sprite->GetSize();
  if (size.width > 0 && size.height > 0)
    return size;
  return frame ? frame->GetSize() : SSize();
}

}  // namespace

// Gives texture-coordinate steps for the two axes. The longer side's length sets the scale: the
// shorter axis gets one over that length, and the longer axis gets the same value times the
// short-to-long ratio. For 720x1280, w is 1/1280, about 0.00078, and h is 720/1280², about
// 0.00044; 1280x720 swaps the two. A square gets equal steps.
void KeyingStepSizes(int32_t width, int32_t height, float* w, float* h) {
  const float fw = static_cast<float>(width);
  const float fh = static_cast<float>(height);
  if (height > width) {
    *w = 1.f / fh;
    *h = fw / (fh * fh);
  } else {
    *h = 1.f / fw;
    *w = fh / (fw * fw);
  }
}

// ---- green screen ----------------------------------------------------------

GreenScreenV2Component::GreenScreenV2Component(
    const SharedRef<algorithm::AlgEngine>& alg_engine)
    : alg_engine_(alg_engine) {
  // The base version is called by name, so the step starts disabled without going through the
  // registration code in its own SetEnabled.
  Component::SetEnabled(false);
}

GreenScreenV2Component::~GreenScreenV2Component() {
  // The registered callback captures a raw this, so it is withdrawn before any member goes away.
  // alg_engine_ is cleared only after SetEnabled(false), which may still use it.
  if (alg_engine_)
    alg_engine_->UnRegisterFunc(this);
  SetEnabled(false);
  held_.Take(nullptr);
  alg_engine_ = nullptr;
  background_ = nullptr;
  matte_ = nullptr;
  gray_mask_ = nullptr;
  min_blur_ = nullptr;
  gauss_blur_ = nullptr;
}

// Indexes outside 0 to 255 give 0, so 256 does not read past the table.
uint8_t GreenScreenV2Component::SmoothTableEntry(int i) {
  return i >= 0 && i < 256 ? kSmoothTable[i] : 0;
}

bool GreenScreenV2Component::Init() {
  SetShaders(kKeyStepVertexShader, kMatteBlendShader);
  if (GetDrawCommand())
    GetDrawCommand()->InitWithContext(GetContext());
  gray_mask_ = KeyMakeInnerSprite(GetContext(), kGrayMaskShader);
  min_blur_ = KeyMakeInnerSprite(GetContext(), kMinBlurShader);
  gauss_blur_ = KeyMakeInnerSprite(GetContext(), kGaussianBlurShader);
  // The setters run again here because values set before Init could not reach the inner sprites,
  // which did not exist yet.
  SetEnableBlue(blue_);
  SetBackgroundImagePath(path_);
  SetAutoThreshold(auto_threshold_);
  // Clamped directly, without a log line. No uniform is sent, since Draw passes the threshold to
  // the mask each time.
  threshold_ = std::clamp(threshold_, kMinThreshold, kMaxThreshold);
  SetOutputGrayMask(gray_mask_output_);
  SetBackgroundProcessType(process_type_);
  SetBackgroundFlipY(flip_y_);
  if (gray_mask_) {
    // The table travels as 16 uniforms of 16 floats, scaled to 0..1. Entry 128, for example, is
    // element 0 of smooth_table8, and entry 255 is element 15 of smooth_table15. The names and the
    // row length must match what the mask shader declares.
    for (int i = 0; i < 16; ++i) {
      float row[16];
      for (int j = 0; j < 16; ++j)
        row[j] = static_cast<float>(kSmoothTable[16 * i + j]) / 255.f;
      gray_mask_->SetUniform(UniformValue::FromFloatArray(
          "smooth_table" + std::to_string(i), row, 16));
    }
  }
  return true;
}

// Nothing is loaded here: dropping background_ makes the next Draw load the new path. Clearing
// reported_path_ lets a failure be logged again, even for a path that failed before.
void GreenScreenV2Component::SetBackgroundImagePath(const std::string& path) {
  if (path == path_)
    return;
  path_ = path;
  background_ = nullptr;
  reported_path_.clear();
}

// The choice goes to three places that have to agree: the blend shader, the mask shader and the
// algorithm. If the engine has no matching algorithm, the value stays in blue_ until
// ApplyToAlgorithm sends it again.
void GreenScreenV2Component::SetEnableBlue(bool on) {
  blue_ = on;
  SetUniform(UniformValue::FromInt("enableBlue", on ? 1 : 0));
  if (gray_mask_)
    gray_mask_->SetUniform(UniformValue::FromInt("enableBlue", on ? 1 : 0));
  if (!alg_engine_)
    return;
  auto* alg = dynamic_cast<algorithm::AlgGreenScreen*>(
      alg_engine_->GetAlgorithm(algorithm::AlgGreenScreen::kBizType).get());
  if (alg)
    alg->blue_screen = on;
}

void GreenScreenV2Component::SetBackgroundFlipY(bool on) {
  flip_y_ = on;
  SetUniform(UniformValue::FromFloat("isBackgroundFlipY", KeyFlag(on)));
}

void GreenScreenV2Component::SetAutoThreshold(bool on) {
  auto_threshold_ = on;
  if (!alg_engine_)
    return;
  auto* alg = dynamic_cast<algorithm::AlgGreenScreen*>(
      alg_engine_->GetAlgorithm(algorithm::AlgGreenScreen::kBizType).get());
  if (alg)
    alg->automatic = on;
}

// Takes effect at the next Draw, and there only while automatic mode is off or no result has
// arrived.
void GreenScreenV2Component::SetThreshold(float threshold) {
  threshold_ = KeyClampWithLine("green screen threshold", threshold,
                                kMinThreshold, kMaxThreshold);
}

void GreenScreenV2Component::SetOutputGrayMask(bool on) {
  gray_mask_output_ = on;
  SetUniform(UniformValue::FromInt("outputGrayMask", on ? 1 : 0));
}

void GreenScreenV2Component::SetBackgroundProcessType(int32_t type) {
  process_type_ = type;
  SetUniform(UniformValue::FromInt("backgroundProcessType", type));
}

void GreenScreenV2Component::ApplyToAlgorithm() {
  SetEnableBlue(blue_);
  SetAutoThreshold(auto_threshold_);
  SetOutputGrayMask(gray_mask_output_);
  SetBackgroundProcessType(process_type_);
}

// A repeated call with the current state returns at once, so the callback is not registered twice.
// Any change of state drops the held result, so that a frame is not keyed with data from an
// earlier enabled period.
void GreenScreenV2Component::SetEnabled(bool enabled) {
  if (enabled == GetEnabledFlag())
    return;
  held_.Take(nullptr);
  Component::SetEnabled(enabled);
  if (!enabled) {
    if (alg_engine_)
      alg_engine_->UnRegisterFunc(this);
    return;
  }
  bool ok = false;
  if (alg_engine_) {
    auto func = CreateRef<algorithm::AlgGreenScreenFunc>(
        GetContext(), this,
        [this](const SharedRef<algorithm::GreenScreenAlgData>& r) {
          OnGreenScreenData(r);
        });
    ok = func && alg_engine_->RegisterFunc(func);
  }
  // The flag follows the outcome of the registration: without an engine, or when registering
  // fails, the step falls back to disabled and a later SetEnabled(true) tries again.
  Component::SetEnabled(ok);
  if (ok)
    ApplyToAlgorithm();
}

// The flag alone is not enough. With no background path, no gray mask output and process type 2,
// Draw leaves without drawing; any one of the three being different makes the step active.
bool GreenScreenV2Component::IsEnabled() const {
  return GetEnabledFlag() &&
         (!path_.empty() || gray_mask_output_ || process_type_ != 2);
}

void GreenScreenV2Component::OnGreenScreenData(
    const SharedRef<algorithm::GreenScreenAlgData>& r) {
  held_.Take(r);
}

void GreenScreenV2Component::SetTextureWithRect(
    const SharedRef<RHITexture2D>& texture,
    uint8_t index,
    bool update_rect,
    const Rect& rect,
    const char* name) {
  // Read before the base call, which replaces texture 0; afterwards the old and new textures could
  // no longer be told apart.
  const SharedRef<RHITexture2D> before = index == 0 ? GetTexture(0) : nullptr;
  SpriteComponent::SetTextureWithRect(texture, index, update_rect, rect, name);
  // The mask pass reads the same frame as the blend, so a new texture on unit 0 is passed on, with
  // the rect as the base class has just stored it. Other units hold the matte and backdrop and do
  // not concern the mask.
  if (index == 0 && gray_mask_ && before.get() != texture.get())
    gray_mask_->SetTextureWithCustomRect(texture, GetTextureRect(), name);
}

void GreenScreenV2Component::OnSizeChanged(const SSize& size) {
  const SSize blur = KeyBlurSize(size, kBlurDownscale);
  if (min_blur_)
    min_blur_->SetSize(blur);
  if (gauss_blur_)
    gauss_blur_->SetSize(blur);
  float w = 0, h = 0;
  KeyingStepSizes(size.width, size.height, &w, &h);
  SetUniform(UniformValue::FromFloat("heightOffset", h));
  SetUniform(UniformValue::FromFloat("widthOffset", w));
  const float bw = static_cast<float>(blur.width);
  const float bh = static_cast<float>(blur.height);
  float texel_w, texel_h;
  // Same rule as KeyingStepSizes, but with the aspect ratio of the reduced size, which integer
  // division can shift slightly. For 1280x720 and a downscale of 4, blur is 320x180: texel_h is
  // 1/1280, and texel_w is 180/1280/320, about 0.00044.
  if (size.height > size.width) {
    texel_w = 1.f / static_cast<float>(size.height);
    texel_h = bw * (1.f / static_cast<float>(size.height)) / bh;
  } else {
    texel_h = 1.f / static_cast<float>(size.width);
    texel_w = bh * (1.f / static_cast<float>(size.width)) / bw;
  }
  for (SpriteComponent* sprite : {min_blur_.get(), gauss_blur_.get()}) {
    if (!sprite)
      continue;
    sprite->SetUniform(UniformValue::FromFloat("texelWidthOffset", texel_w));
    sprite->SetUniform(UniformValue::FromFloat("texelHeightOffset", texel_h));
  }
}

void GreenScreenV2Component::Draw(const Mat4& mvp) {
  SharedRef<RHITexture2D> frame = GetTexture(0);
  if (!frame || !IsEnabled())
    return;
  auto* engine = dynamic_cast<Engine*>(GetContext());
  if (!engine || !gray_mask_ || !min_blur_ || !gauss_blur_)
    return;
  if (!path_.empty() && !background_ && engine->GetDevice()) {
    // Tried again every frame; reported once per path.
    background_ = engine->GetDevice()->NewTextureFromFile(path_);
    if (!background_ && reported_path_ != path_) {
      MARLO_LOG(5, "green screen background %s does not load", path_.c_str());
      reported_path_ = path_;
    }
  }
  // Until a background is loaded, the frame itself serves as the backdrop, so the unit is bound on
  // each draw.
  SetTextureAt(background_ ? background_ : frame, kKeyBackgroundUnit);
  SharedRef<algorithm::GreenScreenAlgData> result = held_.Get();
  // In automatic mode the gain comes from the latest result; before the first one arrives, the
  // fixed threshold stands in.
  const float diff_b =
      auto_threshold_ && result ? result->key_gain : threshold_;
  gray_mask_->SetUniform(UniformValue::FromFloat("diffB", diff_b));
  // The previous matte is released before the passes acquire new targets, so it is not held
  // alongside them. The new one stays in matte_ because the blend below still samples it.
  matte_ = nullptr;
  matte_ =
      KeyRunMattePasses(engine, KeyDrawSize(this, frame), kBlurDownscale,
                        gray_mask_.get(), min_blur_.get(), gauss_blur_.get());
  if (matte_)
    SetTextureAt(matte_->GetTexture(), kKeyMatteUnit);
  SpriteComponent::Draw(mvp);
}

// ---- colour-range cutout ---------------------------------------------------

ColorRangeCutoutComponent::ColorRangeCutoutComponent(
    const SharedRef<algorithm::AlgEngine>& alg_engine)
    : alg_engine_(alg_engine) {
  Component::SetEnabled(false);
}

ColorRangeCutoutComponent::~ColorRangeCutoutComponent() {
  if (alg_engine_)
    alg_engine_->UnRegisterFunc(this);
  SetEnabled(false);
  held_.Take(nullptr);
  alg_engine_ = nullptr;
  background_ = nullptr;
  matte_ = nullptr;
  dist_mask_ = nullptr;
  min_blur_ = nullptr;
  gauss_blur_ = nullptr;
}

bool ColorRangeCutoutComponent::Init() {
  SetShaders(kKeyStepVertexShader, kMatteDistBlendShader);
  if (GetDrawCommand())
    GetDrawCommand()->InitWithContext(GetContext());
  dist_mask_ = KeyMakeInnerSprite(GetContext(), kGenDistMaskShader);
  min_blur_ = KeyMakeInnerSprite(GetContext(), kMinBlurShader);
  gauss_blur_ = KeyMakeInnerSprite(GetContext(), kGaussianBlurShader);
  SetBackgroundImage(path_);
  SetBackgroundFlipY(flip_y_);
  SetHue(hue_);
  SetThreshold(threshold_);
  return true;
}

// The picture is loaded at once, and Draw does not retry after a failure. An empty path binds the
// current frame as the backdrop.
void ColorRangeCutoutComponent::SetBackgroundImage(const std::string& path) {
  path_ = path;
  background_ = nullptr;
  if (path.empty()) {
    SetTextureAt(GetTexture(0), kKeyBackgroundUnit);
    return;
  }
  auto* engine = dynamic_cast<Engine*>(GetContext());
  if (engine && engine->GetDevice())
    background_ = engine->GetDevice()->NewTextureFromFile(path);
  if (!background_)
    MARLO_LOG(5, "colour range background %s does not load", path.c_str());
  SetTextureAt(background_, kKeyBackgroundUnit);
}

void ColorRangeCutoutComponent::SetBackgroundFlipY(bool on) {
  flip_y_ = on;
  SetUniform(UniformValue::FromFloat("isBackgroundFlipY", KeyFlag(on)));
}

// The clamped value is what gets stored, so sending it again from Init or ApplyToAlgorithm logs
// nothing new.
void ColorRangeCutoutComponent::SetHue(float hue) {
  hue_ = KeyClampWithLine("colour range hue", hue, 0.f, 1.f);
  if (!alg_engine_)
    return;
  auto* alg = dynamic_cast<algorithm::AlgColorRangeCutout*>(
      alg_engine_->GetAlgorithm(algorithm::AlgColorRangeCutout::kBizType)
          .get());
  if (alg)
    alg->color = hue_;
}

void ColorRangeCutoutComponent::SetThreshold(float threshold) {
  // The analysis gets the kept value: above 1 its edge thresholds would turn
  // negative and its ranges take in the whole frame.
  threshold_ = KeyClampWithLine("colour range threshold", threshold, 0.f, 1.f);
  if (!alg_engine_)
    return;
  auto* alg = dynamic_cast<algorithm::AlgColorRangeCutout*>(
      alg_engine_->GetAlgorithm(algorithm::AlgColorRangeCutout::kBizType)
          .get());
  if (alg)
    alg->tolerance = threshold_;
}

// Maps the user's threshold to the shader's scale, falling as the threshold rises. The two lines
// meet at 1 when the threshold is 0.5, so there is no jump. A threshold of 0 gives 3, 0.2 gives
// 2.2, 0.8 gives 0.82 and 1 gives 0.7.
float ColorRangeCutoutComponent::ShaderThreshold() const {
  const float j = 1.f - threshold_;
  return j < 0.5f ? 0.7f + 0.6f * j : 4.f * j - 1.f;
}

// Called once registration has succeeded, so that hue and tolerance set earlier, while no
// algorithm could be found, still reach it.
void ColorRangeCutoutComponent::ApplyToAlgorithm() {
  SetHue(hue_);
  SetThreshold(threshold_);
}

// The held result is cleared on each change, and IsEnabled needs one, so after enabling nothing is
// drawn until the first callback.
void ColorRangeCutoutComponent::SetEnabled(bool enabled) {
  if (enabled == GetEnabledFlag())
    return;
  held_.Take(nullptr);
  Component::SetEnabled(enabled);
  if (!enabled) {
    if (alg_engine_)
      alg_engine_->UnRegisterFunc(this);
    return;
  }
  bool ok = false;
  if (alg_engine_) {
    auto func = CreateRef<algorithm::AlgColorRangeCutoutFunc>(
        GetContext(), this,
        [this](const SharedRef<algorithm::ColorRangeCutoutAlgData>& r) {
          OnColorRangeData(r);
        });
    ok = func && alg_engine_->RegisterFunc(func);
  }
  Component::SetEnabled(ok);
  if (ok)
    ApplyToAlgorithm();
}

bool ColorRangeCutoutComponent::IsEnabled() const {
  return GetEnabledFlag() && held_.Get() && !path_.empty();
}

void ColorRangeCutoutComponent::OnColorRangeData(
    const SharedRef<algorithm::ColorRangeCutoutAlgData>& r) {
  held_.Take(r);
}

void ColorRangeCutoutComponent::SetTextureWithRect(
    const SharedRef<RHITexture2D>& texture,
    uint8_t index,
    bool update_rect,
    const Rect& rect,
    const char* name) {
  const SharedRef<RHITexture2D> before = index == 0 ? GetTexture(0) : nullptr;
  SpriteComponent::SetTextureWithRect(texture, index, update_rect, rect, name);
  if (index == 0 && dist_mask_ && before.get() != texture.get())
    dist_mask_->SetTextureWithCustomRect(texture, GetTextureRect(), name);
}

void ColorRangeCutoutComponent::OnSizeChanged(const SSize& size) {
  const SSize blur = KeyBlurSize(size, kBlurDownscale);
  if (min_blur_)
    min_blur_->SetSize(blur);
  if (gauss_blur_)
    gauss_blur_->SetSize(blur);
  float w = 0, h = 0;
  KeyingStepSizes(size.width, size.height, &w, &h);
  // The minimum filter gets twice the step of the Gaussian one, so its samples lie further apart.
  // For 1280x720 its height offset is 2/1280, about 0.00156, against 0.00078 for the Gaussian
  // pass.
  if (min_blur_) {
    min_blur_->SetUniform(UniformValue::FromFloat("texelHeightOffset", 2 * h));
    min_blur_->SetUniform(UniformValue::FromFloat("texelWidthOffset", 2 * w));
  }
  if (gauss_blur_) {
    gauss_blur_->SetUniform(UniformValue::FromFloat("texelHeightOffset", h));
    gauss_blur_->SetUniform(UniformValue::FromFloat("texelWidthOffset", w));
  }
}

void ColorRangeCutoutComponent::Draw(const Mat4& mvp) {
  SharedRef<RHITexture2D> frame = GetTexture(0);
  if (!frame || !IsEnabled())
    return;
  SharedRef<algorithm::ColorRangeCutoutAlgData> r = held_.Get();
  auto* engine = dynamic_cast<Engine*>(GetContext());
  if (!engine || !dist_mask_ || !min_blur_ || !gauss_blur_)
    return;
  // Without its picture the backdrop shows the frame: never a hole.
  SetTextureAt(background_ ? background_ : frame, kKeyBackgroundUnit);
  const float p = r->probability;
  // Below the limit the mask is not computed again: matte_ and its binding stay from the last run,
  // and the blend still receives the new probability.
  if (p >= kMinProbability) {
    SpriteComponent* m = dist_mask_.get();
    m->SetUniform(UniformValue::FromFloat("h_right_val", r->hue_high));
    m->SetUniform(UniformValue::FromFloat("h_left_val", r->hue_low));
    m->SetUniform(UniformValue::FromFloat("s_right_val", r->saturation_high));
    m->SetUniform(UniformValue::FromFloat("s_left_val", r->saturation_low));
    m->SetUniform(UniformValue::FromFloat("v_right_val", r->value_high));
    m->SetUniform(UniformValue::FromFloat("v_left_val", r->value_low));
    m->SetUniform(UniformValue::FromFloat("bg_prob", p));
    m->SetUniform(
        UniformValue::FromVec3("hsv_st", r->hue, r->saturation, r->value));
    // The shader gets the remapped value, while the algorithm was given the plain threshold as its
    // tolerance.
    m->SetUniform(UniformValue::FromFloat("threshold", ShaderThreshold()));
    m->SetTexture(frame);
    matte_ = nullptr;
    matte_ = KeyRunMattePasses(engine, KeyDrawSize(this, frame), kBlurDownscale,
                               m, min_blur_.get(), gauss_blur_.get());
    // Counts each run of the passes, including one that returned no matte.
    ++matte_passes_;
    if (matte_)
      SetTextureAt(matte_->GetTexture(), kKeyMatteUnit);
  }
  // Sent on every draw that gets this far, also when the mask passes were skipped, so the blend
  // sees the current probability and not the one the matte was made with.
  SetUniform(UniformValue::FromFloat("bg_prob", p));
  SpriteComponent::Draw(mvp);
}

}  // namespace marlo
