// The two keying steps of the render chain, which replace a plain backdrop
// behind a person by a background picture (or the frame itself):
// - GreenScreenV2Component keys a green or blue screen; its matte works from
//   "diffB", the manual threshold or the key gain the green-screen analysis
//   measures (GreenScreen results);
// - ColorRangeCutoutComponent keys a backdrop of any hue from the HSV box
//   and probability the colour-range analysis finds (ColorRangeCutout
//   results).
// Each draws a grey matte of the frame in three offscreen passes (mask,
// minimum, Gaussian) and blends frame, matte and background in its own
// shader. Texture slots: 0 the frame, 1 the matte, 2 the background.
//
//   auto g = CreateRef<GreenScreenV2Component>(engine, alg_engine);
//   g->SetBackgroundImagePath("beach.png");
//   g->SetEnabled(true);              // registers one observer (biz 9)
//   chain->AddStepWithKey(g, 5);
//
// Setters, Draw and the hooks run on the GL thread; results arrive where
// the analysis runs and are handed over under a lock.
#ifndef MARLO_COMPONENT_KEYING_COMPONENTS_H_
#define MARLO_COMPONENT_KEYING_COMPONENTS_H_

#include <stdint.h>

#include <mutex>
#include <string>

#include "marlo/component/sprite_component.h"

namespace marlo {

class Engine;

namespace algorithm {
class AlgEngine;
class ColorRangeCutoutAlgData;
class GreenScreenAlgData;
}  // namespace algorithm

// Keeps the newest result and counts itself a user of it, so that the
// analysis never reuses a record a component still reads.
template <class T>
class HeldKeyingResult {
 public:
  ~HeldKeyingResult() { Take(nullptr); }
  void Take(const SharedRef<T>& result) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (result_)
      result_->ReleaseInUse();
    if (result_.get() != result.get())
      result_ = result;
    if (result_)
      result_->AddInUse();
  }
  SharedRef<T> Get() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return result_;
  }

 private:
  mutable std::mutex mutex_;
  SharedRef<T> result_;  // guarded by mutex_
};

// Steps of a W × H sprite: both cover min(W, H)/max(W, H) pixels.
void KeyingStepSizes(int32_t width, int32_t height, float* w, float* h);

class GreenScreenV2Component : public SpriteComponent {
  MARLO_COMPONENT_TYPE(GreenScreenV2Component, SpriteComponent)

 public:
  static constexpr float kMinThreshold = 1.f;
  static constexpr float kMaxThreshold = 10.f;
  static constexpr int32_t kBlurDownscale = 1;

  explicit GreenScreenV2Component(
      const SharedRef<algorithm::AlgEngine>& alg_engine);
  ~GreenScreenV2Component() override;

  // A changed path drops the loaded picture (reloaded by the next Draw).
  void SetBackgroundImagePath(const std::string& path);
  std::string GetBackgroundImagePath() const { return path_; }
  void SetEnableBlue(bool on);
  void SetBackgroundFlipY(bool on);
  void SetAutoThreshold(bool on);
  // Kept within 1 to 10.
  void SetThreshold(float threshold);
  float GetThreshold() const { return threshold_; }
  bool IsEnableBlue() const { return blue_; }
  bool IsAutoThreshold() const { return auto_threshold_; }
  void SetOutputGrayMask(bool on);
  void SetBackgroundProcessType(int32_t type);
  int32_t GetBackgroundProcessType() const { return process_type_; }

  void SetEnabled(bool enabled) override;
  // Switched on, with a picture, a grey-mask output or a process type
  // other than 2.
  bool IsEnabled() const override;
  void Draw(const Mat4& mvp) override;
  void SetTextureWithRect(const SharedRef<RHITexture2D>& texture,
                          uint8_t index,
                          bool update_rect,
                          const Rect& rect,
                          const char* name) override;
  void OnSizeChanged(const SSize& size) override;
  void OnGreenScreenData(const SharedRef<algorithm::GreenScreenAlgData>& r);

  SharedRef<algorithm::GreenScreenAlgData> GetResult() const {
    return held_.Get();
  }
  const SharedRef<SpriteComponent>& GetGrayMaskSprite() const {
    return gray_mask_;
  }
  const SharedRef<SpriteComponent>& GetMinBlurSprite() const {
    return min_blur_;
  }
  const SharedRef<SpriteComponent>& GetGaussianBlurSprite() const {
    return gauss_blur_;
  }
  const SharedRef<RHITexture2D>& GetBackgroundTexture() const {
    return background_;
  }
  // Entry i of the matte's smoothing curve, 0 to 255.
  static uint8_t SmoothTableEntry(int i);

 protected:
  bool Init() override;

 private:
  void ApplyToAlgorithm();

  HeldKeyingResult<algorithm::GreenScreenAlgData> held_;
  SharedRef<algorithm::AlgEngine> alg_engine_;
  SharedRef<SpriteComponent> gray_mask_;
  SharedRef<SpriteComponent> min_blur_;
  SharedRef<SpriteComponent> gauss_blur_;
  std::string path_;
  SharedRef<RHITexture2D> background_;
  // The path whose failed load was reported (reloads are tried each frame).
  std::string reported_path_;
  SharedRef<RHIRenderTarget> matte_;  // slot 1's target, held until redrawn
  bool blue_ = false;
  bool flip_y_ = false;
  bool auto_threshold_ = true;
  float threshold_ = 1.f;
  bool gray_mask_output_ = false;
  int32_t process_type_ = 2;
};

class ColorRangeCutoutComponent : public SpriteComponent {
  MARLO_COMPONENT_TYPE(ColorRangeCutoutComponent, SpriteComponent)

 public:
  static constexpr int32_t kBlurDownscale = 1;
  // Below this background probability the matte is not redrawn and the
  // frame passes.
  static constexpr float kMinProbability = 0.01f;

  explicit ColorRangeCutoutComponent(
      const SharedRef<algorithm::AlgEngine>& alg_engine);
  ~ColorRangeCutoutComponent() override;

  // Loads a non-empty path at once; a picture that does not load leaves no
  // background (the frame shows) until the path is set again.
  void SetBackgroundImage(const std::string& path);
  std::string GetBackgroundImagePath() const { return path_; }
  void SetBackgroundFlipY(bool on);
  // Kept within 0 to 1, and handed to the analysis as kept.
  void SetHue(float hue);
  void SetThreshold(float threshold);
  float GetHue() const { return hue_; }
  float GetThreshold() const { return threshold_; }
  // The shader's keying strength for the stored threshold: 0.7 to 3.0.
  float ShaderThreshold() const;

  void SetEnabled(bool enabled) override;
  // Switched on, a result held and a picture path set.
  bool IsEnabled() const override;
  void Draw(const Mat4& mvp) override;
  void SetTextureWithRect(const SharedRef<RHITexture2D>& texture,
                          uint8_t index,
                          bool update_rect,
                          const Rect& rect,
                          const char* name) override;
  void OnSizeChanged(const SSize& size) override;
  void OnColorRangeData(const SharedRef<algorithm::ColorRangeCutoutAlgData>& r);

  SharedRef<algorithm::ColorRangeCutoutAlgData> GetResult() const {
    return held_.Get();
  }
  const SharedRef<SpriteComponent>& GetDistMaskSprite() const {
    return dist_mask_;
  }
  const SharedRef<SpriteComponent>& GetMinBlurSprite() const {
    return min_blur_;
  }
  const SharedRef<SpriteComponent>& GetGaussianBlurSprite() const {
    return gauss_blur_;
  }
  const SharedRef<RHITexture2D>& GetBackgroundTexture() const {
    return background_;
  }
  // Matte passes run so far (tests).
  int MattePassCountForTesting() const { return matte_passes_; }

 protected:
  bool Init() override;

 private:
  void ApplyToAlgorithm();

  HeldKeyingResult<algorithm::ColorRangeCutoutAlgData> held_;
  SharedRef<algorithm::AlgEngine> alg_engine_;
  SharedRef<SpriteComponent> dist_mask_;
  SharedRef<SpriteComponent> min_blur_;
  SharedRef<SpriteComponent> gauss_blur_;
  std::string path_;
  SharedRef<RHITexture2D> background_;
  SharedRef<RHIRenderTarget> matte_;
  bool flip_y_ = false;
  float hue_ = 1.f;
  float threshold_ = 1.f;
  int matte_passes_ = 0;
};

}  // namespace marlo

#endif  // MARLO_COMPONENT_KEYING_COMPONENTS_H_
