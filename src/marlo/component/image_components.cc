/*
 * Draws sticker images with an opacity and a blend mode, and plays image sequences by changing the
 * sprite's texture. Setters and the time-based frame choice only record state and raise dirty
 * flags; the loading and the pipeline rebuild they call for wait until the next draw. A draw
 * refreshes the texture, then the opacity, then the pipeline, and goes out either directly or
 * through an offscreen compose pass. The sequence class replaces only the texture step, so
 * blending works the same for both.
 */
#include "marlo/component/image_components.h"

#include <math.h>

#include "marlo/engine/common.h"
#include "marlo/engine/engine.h"
#include "marlo/engine/logger.h"
#include "marlo/engine/node.h"
#include "marlo/engine/render_cache.h"
#include "marlo/rhi/gl_device.h"
#include "marlo/rhi/gl_program.h"
#include "marlo/rhi/rhi.h"
#include "marlo/rhi/rhi_draw.h"

namespace marlo {

namespace {

constexpr int32_t kBlendModeCount = 32;
constexpr char kImageVertexShader[] = "TexturePositionMVP.vert.marlo";
constexpr char kImageAlphaVertexShader[] = "TexturePositionMVPAlpha.vert.marlo";
constexpr char kImageOpacityShader[] = "Opcity.frag.marlo";
constexpr char kImageOpacityVaryingShader[] =
    "TexturePosition_Opcity_Varying.frag.marlo";
constexpr char kImageBlendShader[] = "TexturePositionBlend.frag.marlo";
constexpr uint32_t kOneMinusSrcAlpha = 0x303;
// RGBA, 8 bits a channel: the frame copy and the sticker pass.
constexpr PixelFormat kComposeFormat = 2;

// Null when the description is not a GL one; callers then skip the shader defines.
GLShader* FragmentShaderOf(const SharedRef<RHIRenderPipelineDesc>& desc) {
  auto* gl_desc = dynamic_cast<GLRenderPipelineDesc*>(desc.get());
  return gl_desc ? gl_desc->GetFragmentShader().get() : nullptr;
}

}  // namespace

// Mode 0 differs from the unset value, so it registers as a change here. A blend mode chosen
// before Init is therefore overwritten, while an alpha set earlier is kept and sent.
bool ImageComponent::Init() {
  SpriteComponent::Init();
  SetBlendMode(0, false);
  SetUniform(UniformValue::FromFloat("u_alpha", alpha_));
  BuildPipeline();
  return true;
}

void ImageComponent::SetBlendMode(int32_t mode, bool varying_alpha) {
  if (mode == blend_mode_ && varying_alpha == varying_alpha_)
    return;
  blend_mode_ = mode;
  varying_alpha_ = varying_alpha;
  pipeline_dirty_ = true;
}

void ImageComponent::SetImagePath(const std::string& path) {
  image_path_ = path;
  texture_dirty_ = true;
}

// Picks one of three routes: plain alpha blending, in-shader blending through framebuffer fetch,
// or a two-pass compose. Both flags are reset first because the early returns below rely on them
// already being right.
void ImageComponent::BuildPipeline() {
  compose_pass_ = false;
  pipeline_dirty_ = false;
  RHIDevice* d = device();
  // Ids 0 to 31 have a function in the shader; any other id (999 "BlendMax"
  // included) would not compile and the sticker would vanish, so it is
  // drawn as normal instead.
  const bool known = blend_mode_ >= 0 && blend_mode_ < kBlendModeCount;
  const std::string name = known ? BlendModeName(blend_mode_) : "";
  if (!known) {
    MARLO_LOG(5, "ImageComponent: unknown blend mode %d, drawn as normal",
              blend_mode_);
  }
  if (blend_mode_ == 0 || !known || !d) {
    if (varying_alpha_)
      SetShaders(kImageAlphaVertexShader, kImageOpacityVaryingShader);
    else
      SetShaders(kImageVertexShader, kImageOpacityShader);
    // Source colours are premultiplied, hence factor 1: a white texel stored as 200 at u_alpha 0.5
    // adds 100 to a cleared target.
    SetBlendFunc(1, kOneMinusSrcAlpha);
    return;
  }
  auto* gl = dynamic_cast<GLDevice*>(d);
  if (gl && gl->HasFramebufferFetch()) {
    SharedRef<RHIRenderPipelineDesc> desc = d->NewRenderPipelineDescWithNames(
        varying_alpha_ ? kImageAlphaVertexShader : kImageVertexShader,
        kImageBlendShader);
    if (GLShader* fragment = FragmentShaderOf(desc)) {
      fragment->AddExtension(gl->GetFramebufferFetchExtension());
      fragment->AppendDefine("#define FetchExtension 1");
      fragment->AppendDefine("#define FetchExtensionName " +
                             gl->GetFramebufferFetchOutput());
      if (varying_alpha_)
        fragment->AppendDefine("#define VARYING_ALPHA 1");
      // Maps the generic blend_mode call in the shader to the function of the chosen mode, so each
      // mode compiles its own program variant.
      fragment->AppendDefine("#define blend_mode(a,b) " + name + "(a,b)");
    }
    SetPipelineDesc(desc);
    // The shader does the blending.
    SetBlendFunc(1, 0);
    SetUniform(UniformValue::FromInt("u_mode", blend_mode_));
    return;
  }
  // Pass one draws the sticker alone, premultiplied, into a cleared target.
  if (varying_alpha_)
    SetShaders(kImageAlphaVertexShader, kImageOpacityVaryingShader);
  else
    SetShaders(kImageVertexShader, kImageOpacityShader);
  SetBlendFunc(1, kOneMinusSrcAlpha);
  compose_pass_ = true;
  // Created once and reused by later rebuilds, which replace only its pipeline and mode. Its alpha
  // stays 1 because the first pass has already applied the sticker's opacity.
  if (!compose_sprite_) {
    compose_sprite_ = CreateRef<SpriteComponent>(GetContext());
    compose_sprite_->SetUniform(UniformValue::FromFloat("u_alpha", 1.0f));
  }
  SharedRef<RHIRenderPipelineDesc> desc =
      d->NewRenderPipelineDescWithNames(kImageVertexShader, kImageBlendShader);
  if (GLShader* fragment = FragmentShaderOf(desc))
    fragment->AppendDefine("#define blend_mode " + name);
  compose_sprite_->SetPipelineDesc(desc);
  // Every pixel of the composed picture is written as it is.
  compose_sprite_->SetBlendFunc(1, 0);
  compose_sprite_->SetUniform(UniformValue::FromInt("u_mode", blend_mode_));
}

SharedRef<RHITexture2D> ImageComponent::LoadTexture(const std::string& path) {
  RHIDevice* d = device();
  return d ? d->NewTextureFromFile(path) : nullptr;
}

// The flag is cleared before loading, so a file that fails is not tried again on every draw; it
// takes another SetImagePath. Until then the previous texture stays in place.
void ImageComponent::UpdateTexture() {
  if (!texture_dirty_)
    return;
  texture_dirty_ = false;
  SharedRef<RHITexture2D> texture = LoadTexture(image_path_);
  if (!texture) {
    MARLO_LOG(5, "ImageComponent: can not load %s", image_path_.c_str());
    return;
  }
  SetTexture(texture);
}

// UpdateTexture is virtual, so a sequence loads its current frame here.
void ImageComponent::Draw(const Mat4& mvp) {
  UpdateTexture();
  if (Node* node = GetOwner())
    SetUniform(UniformValue::FromFloat("u_alpha",
                                       alpha_ * node->GetDisplayedOpacity()));
  if (pipeline_dirty_)
    BuildPipeline();
  if (compose_pass_)
    DrawComposed(mvp);
  else
    SpriteComponent::Draw(mvp);
}

// Blends without framebuffer fetch: copies what is already drawn, renders the sticker alone, then
// writes the mix of both over the frame. If a precondition fails, the sticker is not drawn and the
// frame stays as it was.
void ImageComponent::DrawComposed(const Mat4& mvp) {
  auto* gl = dynamic_cast<GLDevice*>(device());
  // The targets come from the engine's cache; a bare context has none.
  Engine* engine = dynamic_cast<Engine*>(GetContext());
  if (!gl || !engine || !compose_sprite_)
    return;
  const RHIViewport viewport = gl->GetStateManager().GetCurrentViewport();
  const SSize size{viewport.width, viewport.height, 1};
  if (size.width <= 0 || size.height <= 0)
    return;
  SharedRef<RenderTargetCache>& cache = engine->GetRenderTargetCache();
  SharedRef<RHIRenderTarget> frame = cache->Acquire(size, "", kComposeFormat);
  SharedRef<RHIRenderTarget> sticker = cache->Acquire(size, "", kComposeFormat);
  if (!frame || !sticker)
    return;
  // The copy has to come before Begin, while the destination framebuffer is still the bound one.
  if (!gl->CopyFramebufferToTexture(frame->GetTexture(), viewport))
    return;
  // Transparent black, so that pixels the sticker does not cover reach the blend with alpha 0.
  sticker->SetClearColor(Color4{0, 0, 0, 0});
  sticker->Begin();
  SpriteComponent::Draw(mvp);
  sticker->End();
  compose_sprite_->SetTextureAt(frame->GetTexture(), 0);
  compose_sprite_->SetTextureAt(sticker->GetTexture(), 1);
  compose_sprite_->SetFullFrame(true);
  compose_sprite_->Draw(GetDefaultSpriteDrawParams());
}

void GifComponent::SetFrameRate(uint8_t fps) {
  if (fps == 0) {
    MARLO_LOG(5, "GifComponent: fps 0, using %d", kDefaultFrameRate);
    fps = kDefaultFrameRate;
  }
  frame_rate_ = fps;
}

// Turns elapsed time into a frame index that wraps at the list's end: at 15 fps with 10 frames, t
// = 1.0 gives floor(15) mod 10 = 5.
void GifComponent::Update() {
  const int32_t n = GetFrameCount();
  if (n == 0)
    return;
  const float t = GetElapsed();
  // Written as a negated range so that a NaN time is rejected too. Outside the range the current
  // frame simply stays.
  if (!(t >= 0.0f && t <= duration_))
    return;
  // Computed in double, and reduced by fmod before the integer cast, because the default duration
  // admits times far beyond the int32 range.
  const double pos = floor(static_cast<double>(frame_rate_) * t);
  if (!isfinite(pos))
    return;
  const int32_t k = static_cast<int32_t>(fmod(pos, static_cast<double>(n)));
  if (k != current_frame_) {
    current_frame_ = k < n - 1 ? k : n - 1;
    texture_dirty_ = true;
  }
}

void GifComponent::UpdateTexture() {
  const int32_t n = GetFrameCount();
  const int32_t f = current_frame_;
  if (!texture_dirty_ || f < 0 || n <= 0)
    return;
  if (cache_window_ < n) {
    // Distance behind the current frame, wrapped: frames at most
    // window - 1 behind stay, everything else goes, so skipped frames
    // cannot leave textures behind.
    for (int32_t i = 0; i < n; ++i) {
      // Adding n keeps the dividend positive. With n = 100 and f = 3, frame 99 is 4 behind and
      // stays, while frame 4 is 99 behind and is released.
      const int32_t behind = (f - i + n) % n;
      if (behind >= cache_window_)
        frames_[i].texture = nullptr;
    }
  }
  Frame& frame = frames_[f];
  if (!frame.texture) {
    if (!frame_allowed_ || frame_allowed_(frame.path))
      frame.texture = LoadTexture(frame.path);
    // A path refused by the check counts as a failure as well. The sprite keeps the texture it
    // had.
    if (!frame.texture && !frame.failed) {
      frame.failed = true;
      MARLO_LOG(5, "GifComponent: frame %d (%s) can not be loaded, skipped", f,
                frame.path.c_str());
    }
  }
  if (frame.texture)
    SetTexture(frame.texture);
  texture_dirty_ = false;
}

// An equal list keeps the textures and the playing position. A different one starts at frame 0, or
// at -1 when empty, which Update and UpdateTexture treat as nothing to show.
bool GifComponent::SetFrames(const std::vector<std::string>& paths) {
  if (paths.size() == frames_.size()) {
    bool same = true;
    for (size_t i = 0; i < paths.size() && same; ++i)
      same = paths[i] == frames_[i].path;
    if (same)
      return false;
  }
  frames_.clear();
  current_frame_ = -1;
  for (const std::string& path : paths)
    frames_.push_back(Frame{path, nullptr, false});
  if (!frames_.empty()) {
    current_frame_ = 0;
    texture_dirty_ = true;
  }
  return true;
}

int32_t GifComponent::GetFrameCount() const {
  return static_cast<int32_t>(frames_.size());
}

int32_t GifComponent::ResidentTextureCount() const {
  int32_t count = 0;
  for (const Frame& frame : frames_)
    count += frame.texture ? 1 : 0;
  return count;
}

// An index past the end selects the last frame; a negative one is ignored.
void GifComponent::SetFrame(int32_t index) {
  const int32_t n = GetFrameCount();
  if (index == current_frame_ || n <= 0 || index < 0)
    return;
  current_frame_ = index < n - 1 ? index : n - 1;
  texture_dirty_ = true;
}

// The duration is fixed from the rate and frame count at the time of the call, so set both first;
// later changes to them do not update it.
void GifComponent::SetLoopCount(int32_t count) {
  if (count == 0)
    return;
  loop_mode_ = true;
  loop_count_ = count;
  // Two loops of 10 frames at 15 fps last 20 / 15, about 1.33 s. The 64-bit product keeps large
  // loop counts from overflowing.
  duration_ = (1.0f / frame_rate_) *
              static_cast<float>(static_cast<int64_t>(GetFrameCount()) * count);
}

void GifComponent::SetDuration(float seconds) {
  if (seconds == 0.0f)
    return;
  loop_mode_ = false;
  duration_ = seconds;
}

}  // namespace marlo
