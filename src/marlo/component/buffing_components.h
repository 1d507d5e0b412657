// Skin smoothing of the whole frame, in two interchangeable steps the engine
// keeps at chain key 10: SkinBuffingComponent (buffing mode 2) smooths a
// downscaled copy with mean blurs and an edge-keeping blend;
// SurfaceBuffingComponent (every other mode) brightens the frame through a
// look-up table, blurs it at half size with GBlurComponent and blends a
// surface blur over the skin. Both sharpen in their last pass.
//
//   auto buffing = SkinBuffingComponent::Create(engine, alg_engine);
//   buffing->SetSmoothIntensity(0.6f);
//   buffing->SetEnabled(true);   // also listens to the automatic filter
//   chain->AddStepWithKey(buffing, 10);
//
// While enabled, each registers one automatic-filter observer whose
// features set both strengths (smoothing 1 - e^(-4g), sharpening 0.3 times
// that, g the measured gradient). The observer runs on the algorithm's
// worker while Draw runs on the GL thread: the strengths are atomics, the
// features copy is taken under a lock, and the setters mark the uniforms
// dirty for the next draw. Everything else is GL thread only.
#ifndef MARLO_COMPONENT_BUFFING_COMPONENTS_H_
#define MARLO_COMPONENT_BUFFING_COMPONENTS_H_

#include <stdint.h>

#include <atomic>
#include <mutex>

#include "marlo/algorithm/alg_autofilter.h"
#include "marlo/component/sprite_component.h"

namespace marlo {

namespace algorithm {
class AlgEngine;
}  // namespace algorithm

class MeanBlurComponent;

// The strengths and the skin-detect flag the engine reaches either buffing
// step through.
class BasicBuffingComponent : public SpriteComponent {
  MARLO_COMPONENT_TYPE(BasicBuffingComponent, SpriteComponent)

 public:
  // Strengths above this change the picture.
  static constexpr float kActiveThreshold = 0.001f;

  explicit BasicBuffingComponent(
      const SharedRef<algorithm::AlgEngine>& alg_engine);
  ~BasicBuffingComponent() override;

  // A NaN is logged and ignored: the strength stays as it was. Finite
  // values are kept as given.
  void SetSmoothIntensity(float value);
  float GetSmoothIntensity() const { return smooth_.load(); }
  void SetSharpenIntensity(float value);
  float GetSharpenIntensity() const { return sharpen_.load(); }
  virtual void SetSkinDetectEnabled(bool on) { skin_detect_ = on; }
  virtual bool IsSkinDetectEnabled() const { return skin_detect_; }

  // Registers the automatic-filter observer when switched on, removes it
  // when switched off; a repeated value changes nothing.
  void SetEnabled(bool enabled) override;
  // The flag, and a strength above the threshold.
  bool IsEnabled() const override;
  // The automatic-filter handler (the algorithm's worker thread).
  void OnAutoImageFeatures(const algorithm::AutoImageFeatures& features);
  algorithm::AutoImageFeatures GetLastFeatures() const;
  const SharedRef<algorithm::AlgEngine>& GetAlgEngine() const {
    return alg_engine_;
  }

 protected:
  // Consumes the dirty mark (1 to 0); true when the uniforms must be sent.
  bool TakeUniformsDirty();
  // After a switch of the flag (and of the observer).
  virtual void OnEnabledChanged(bool enabled) {}

 private:
  bool skin_detect_ = true;
  std::atomic<bool> uniforms_dirty_{false};
  SharedRef<algorithm::AlgEngine> alg_engine_;
  mutable std::mutex features_mutex_;
  algorithm::AutoImageFeatures last_features_;  // guarded by features_mutex_
  std::atomic<float> smooth_{0.f};
  std::atomic<float> sharpen_{0.f};
};

class SkinBuffingComponent : public BasicBuffingComponent {
  MARLO_COMPONENT_TYPE(SkinBuffingComponent, BasicBuffingComponent)

 public:
  static SharedRef<SkinBuffingComponent> Create(
      CommonEntry* context,
      const SharedRef<algorithm::AlgEngine>& alg_engine);
  explicit SkinBuffingComponent(
      const SharedRef<algorithm::AlgEngine>& alg_engine);
  ~SkinBuffingComponent() override;

  // The power of two the work images are smaller than a w × h frame by:
  // halved while both sides stay at least 160 and both halves are even.
  static int32_t DownscaleFactor(int32_t width, int32_t height);
  int32_t GetDownscaleFactor() const { return downscale_; }
  bool IsSkinDetectEnabled() const override;

  void Draw(const Mat4& mvp) override;
  void SetTextureWithRect(const SharedRef<RHITexture2D>& texture,
                          uint8_t index,
                          bool update_rect,
                          const Rect& rect,
                          const char* name) override;
  void OnSizeChanged(const SSize& size) override;

  const SharedRef<MeanBlurComponent>& GetFirstBlur() const {
    return first_blur_;
  }
  const SharedRef<SpriteComponent>& GetMeanFilter() const {
    return mean_filter_;
  }
  const SharedRef<MeanBlurComponent>& GetSecondBlur() const {
    return second_blur_;
  }

 protected:
  bool Init() override;
  void OnEnabledChanged(bool enabled) override;

 private:
  SharedRef<MeanBlurComponent> first_blur_;
  SharedRef<SpriteComponent> mean_filter_;
  SharedRef<MeanBlurComponent> second_blur_;
  int32_t downscale_ = 0;
};

// A separable Gaussian: vertically into a cache target, then horizontally
// (a second sprite with the same program) into the caller's target. One
// step is min(w, h) / 240 pixels in both directions.
class GBlurComponent : public SpriteComponent {
  MARLO_COMPONENT_TYPE(GBlurComponent, SpriteComponent)

 public:
  ~GBlurComponent() override;
  void Draw(const Mat4& mvp) override;
  void OnSizeChanged(const SSize& size) override;
  const SharedRef<SpriteComponent>& GetSecondPass() const { return second_; }

 protected:
  bool Init() override;

 private:
  SharedRef<SpriteComponent> second_;
};

class SurfaceBuffingComponent : public BasicBuffingComponent {
  MARLO_COMPONENT_TYPE(SurfaceBuffingComponent, BasicBuffingComponent)

 public:
  static SharedRef<SurfaceBuffingComponent> Create(
      CommonEntry* context,
      const SharedRef<algorithm::AlgEngine>& alg_engine);
  explicit SurfaceBuffingComponent(
      const SharedRef<algorithm::AlgEngine>& alg_engine);
  ~SurfaceBuffingComponent() override;

  void Draw(const Mat4& mvp) override;
  void SetTextureWithRect(const SharedRef<RHITexture2D>& texture,
                          uint8_t index,
                          bool update_rect,
                          const Rect& rect,
                          const char* name) override;
  void OnSizeChanged(const SSize& size) override;

  const SharedRef<SpriteComponent>& GetBrighteningPass() const {
    return brighten_;
  }
  const SharedRef<GBlurComponent>& GetGaussianBlur() const { return blur_; }
  const SharedRef<SpriteComponent>& GetSurfaceBlurPass() const {
    return surface_;
  }
  const SharedRef<RHITexture2D>& GetBrighteningLookup() const {
    return lookup_;
  }

 protected:
  bool Init() override;

 private:
  SharedRef<SpriteComponent> brighten_;
  SharedRef<GBlurComponent> blur_;
  SharedRef<SpriteComponent> surface_;
  // Loaded at the first draw with smoothing on; retried while missing.
  SharedRef<RHITexture2D> lookup_;
};

}  // namespace marlo

#endif  // MARLO_COMPONENT_BUFFING_COMPONENTS_H_
