#include "marlo/component/image_components.h"

#include <math.h>

#include "marlo/engine/logger.h"
#include "marlo/engine/node.h"
#include "marlo/rhi/rhi.h"
#include "marlo/rhi/rhi_draw.h"

namespace marlo {

namespace {

constexpr char kImageVertexShader[] = "TexturePositionMVP.vert.marlo";
constexpr char kImageOpacityShader[] = "Opcity.frag.marlo";
constexpr uint32_t kOneMinusSrcAlpha = 0x303;

}  // namespace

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

void ImageComponent::BuildPipeline() {
  pipeline_dirty_ = false;
  if (blend_mode_ != 0 && !blend_warned_) {
    // The blending programs are not part of this build: the sticker is
    // drawn over the frame with plain alpha rather than not at all.
    blend_warned_ = true;
    MARLO_LOG(5, "ImageComponent: blend mode %d drawn as normal", blend_mode_);
  }
  SetShaders(kImageVertexShader, kImageOpacityShader);
  SetBlendFunc(1, kOneMinusSrcAlpha);
}

SharedRef<RHITexture2D> ImageComponent::LoadTexture(const std::string& path) {
  RHIDevice* d = device();
  return d ? d->NewTextureFromFile(path) : nullptr;
}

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

void ImageComponent::Draw(const Mat4& mvp) {
  UpdateTexture();
  if (Node* node = GetOwner())
    SetUniform(UniformValue::FromFloat("u_alpha",
                                       alpha_ * node->GetDisplayedOpacity()));
  if (pipeline_dirty_)
    BuildPipeline();
  SpriteComponent::Draw(mvp);
}

void GifComponent::SetFrameRate(uint8_t fps) {
  if (fps == 0) {
    MARLO_LOG(5, "GifComponent: fps 0, using %d", kDefaultFrameRate);
    fps = kDefaultFrameRate;
  }
  frame_rate_ = fps;
}

void GifComponent::Update() {
  const int32_t n = GetFrameCount();
  if (n == 0)
    return;
  const float t = GetElapsed();
  if (!(t >= 0.0f && t <= duration_))
    return;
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
      const int32_t behind = (f - i + n) % n;
      if (behind >= cache_window_)
        frames_[i].texture = nullptr;
    }
  }
  Frame& frame = frames_[f];
  if (!frame.texture) {
    frame.texture = LoadTexture(frame.path);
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

void GifComponent::SetFrame(int32_t index) {
  const int32_t n = GetFrameCount();
  if (index == current_frame_ || n <= 0 || index < 0)
    return;
  current_frame_ = index < n - 1 ? index : n - 1;
  texture_dirty_ = true;
}

void GifComponent::SetLoopCount(int32_t count) {
  if (count == 0)
    return;
  loop_mode_ = true;
  loop_count_ = count;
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
