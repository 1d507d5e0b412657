// Stickers: ImageComponent is a sprite with an opacity and a blend mode;
// GifComponent shows a sequence of frame images, loaded lazily into a
// bounded texture cache and chosen from the elapsed time and frame rate.
//
//   auto gif = CreateRef<GifComponent>(context);
//   gif->SetFrameRate(15);
//   gif->SetFrames({"a/0.png", "a/1.png"});
//   gif->SetLoopCount(2);               // or SetDuration(seconds)
//   node->AddComponent(gif);            // GifAnimationComponent drives it
#ifndef MARLO_COMPONENT_IMAGE_COMPONENTS_H_
#define MARLO_COMPONENT_IMAGE_COMPONENTS_H_

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "marlo/component/sprite_component.h"

namespace marlo {

class ImageComponent : public SpriteComponent {
  MARLO_COMPONENT_TYPE(ImageComponent, SpriteComponent)

 public:
  // No mode chosen yet: the first SetBlendMode always counts as a change.
  static constexpr int32_t kBlendUnset = 999;

  void Draw(const Mat4& mvp) override;

  void SetBlendMode(int32_t mode, bool varying_alpha);
  int32_t GetBlendMode() const { return blend_mode_; }
  void SetAlpha(float alpha) { alpha_ = alpha; }
  void SetImagePath(const std::string& path);
  virtual void BuildPipeline();
  virtual void UpdateTexture();

  bool IsPipelineDirty() const { return pipeline_dirty_; }
  // Without framebuffer fetch a blend mode other than 0 draws the sticker
  // into a cleared target and blends it with a copy of the frame.
  bool IsComposePass() const { return compose_pass_; }
  bool IsVaryingAlpha() const { return varying_alpha_; }

 protected:
  bool Init() override;
  // The decoded file as a texture (null when it does not decode).
  virtual SharedRef<RHITexture2D> LoadTexture(const std::string& path);
  void SetComposePass(bool on) { compose_pass_ = on; }

  float alpha_ = 1.0f;
  int32_t blend_mode_ = kBlendUnset;
  std::string image_path_;
  bool varying_alpha_ = false;
  bool pipeline_dirty_ = true;
  bool texture_dirty_ = false;

 private:
  void DrawComposed(const Mat4& mvp);

  bool compose_pass_ = false;
  SharedRef<SpriteComponent> compose_sprite_;
};

class GifComponent : public ImageComponent {
  MARLO_COMPONENT_TYPE(GifComponent, ImageComponent)

 public:
  static constexpr uint8_t kDefaultFrameRate = 15;
  static constexpr int32_t kCacheWindow = 25;

  // Picks the frame for the elapsed time; after the duration the last
  // selected frame stays.
  void Update() override;
  // Loads the current frame (once) and keeps at most the cache window of
  // textures resident: every frame outside [f - window + 1, f] (wrapped) is
  // released, also when playback skips frames.
  void UpdateTexture() override;
  // False when the list equals the current one (textures are kept).
  virtual bool SetFrames(const std::vector<std::string>& paths);
  // A frame is opened only when `allowed` says yes at the time it is opened
  // (a package's frames: the file may have been swapped for a link out of
  // the package since it was checked).
  void SetFrameCheck(std::function<bool(const std::string& path)> allowed) {
    frame_allowed_ = std::move(allowed);
  }
  virtual int32_t GetFrameCount() const;

  void SetFrame(int32_t index);
  // 0 is ignored; otherwise the duration is count loops of the frames.
  void SetLoopCount(int32_t count);
  // 0 is ignored.
  void SetDuration(float seconds);
  // 0 (a material without a usable rate) falls back to the default, with a
  // warning: a zero rate would make every duration and the tail infinite.
  void SetFrameRate(uint8_t fps);

  uint8_t GetFrameRate() const { return frame_rate_; }
  float GetDuration() const { return duration_; }
  bool IsLoopMode() const { return loop_mode_; }
  int32_t GetCurrentFrame() const { return current_frame_; }
  std::vector<std::string> GetFramePaths() const {
    std::vector<std::string> paths;
    for (const Frame& f : frames_)
      paths.push_back(f.path);
    return paths;
  }
  int32_t ResidentTextureCount() const;
  bool IsFrameResident(int32_t index) const {
    return index >= 0 && index < GetFrameCount() && frames_[index].texture;
  }

 private:
  struct Frame {
    std::string path;
    SharedRef<RHITexture2D> texture;
    bool failed = false;  // logged once; tried again when it comes round
  };

  uint8_t frame_rate_ = kDefaultFrameRate;
  bool loop_mode_ = false;
  int32_t current_frame_ = -1;
  int32_t cache_window_ = kCacheWindow;
  float duration_ = 3.40282347e+38f;
  int32_t loop_count_ = 2147483647;
  std::vector<Frame> frames_;
  std::function<bool(const std::string& path)> frame_allowed_;
};

}  // namespace marlo

#endif  // MARLO_COMPONENT_IMAGE_COMPONENTS_H_
