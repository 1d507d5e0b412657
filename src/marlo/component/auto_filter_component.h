// Corrects the colour of the whole frame from the automatic filter's
// measurements: each features record moves three smoothed rates ("lRate"
// for lightness, "aRate" and "bRate" for the two chroma axes; 0.6 of the
// old value, 0.4 of the new step) that the shader applies over the skin
// mask. In a dark scene (exposure data with brightness below -1) it renders
// its own skin mask, enlarged less as the ISO speed rises.
//
//   auto filter = AutoFilterComponent::Create(engine, alg_engine);
//   filter->SetEnabled(true);            // registers one observer
//   chain->AddStepWithKey(filter, 7);
//
// The observer runs on the algorithm's worker while Draw runs on the GL
// thread: the rates are atomics, the features copy is taken under a lock,
// and the dirty mark is set last. A record whose step is not finite is
// skipped, so the rates stay finite. Everything else is GL thread only.
#ifndef MARLO_COMPONENT_AUTO_FILTER_COMPONENT_H_
#define MARLO_COMPONENT_AUTO_FILTER_COMPONENT_H_

#include <stdint.h>

#include <atomic>
#include <mutex>

#include "marlo/algorithm/alg_autofilter.h"
#include "marlo/component/sprite_component.h"

namespace marlo {

namespace algorithm {
class AlgEngine;
}  // namespace algorithm

class SkinDetectionComponent;

class AutoFilterComponent : public SpriteComponent {
  MARLO_COMPONENT_TYPE(AutoFilterComponent, SpriteComponent)

 public:
  static SharedRef<AutoFilterComponent> Create(
      CommonEntry* context,
      const SharedRef<algorithm::AlgEngine>& alg_engine);
  explicit AutoFilterComponent(
      const SharedRef<algorithm::AlgEngine>& alg_engine);
  ~AutoFilterComponent() override;

  // A repeated value changes nothing; a switch removes this component's
  // observers, registers a new one when on, and sends the rates again.
  void SetEnabled(bool enabled) override;
  void RegisterAutoFilterFunc();
  // The observer's handler (the algorithm's worker thread).
  void OnAutoImageFeatures(const algorithm::AutoImageFeatures& features);

  float GetLRate() const { return l_rate_.load(); }
  float GetARate() const { return a_rate_.load(); }
  float GetBRate() const { return b_rate_.load(); }
  algorithm::AutoImageFeatures GetLastFeatures() const;
  // The own skin detection's "enlargeRate" for a dark frame of that ISO.
  static float EnlargeRateForIso(int32_t iso);
  const SharedRef<SkinDetectionComponent>& GetOwnSkinDetection() const {
    return skin_;
  }

  void Draw(const Mat4& mvp) override;
  void SetTextureWithRect(const SharedRef<RHITexture2D>& texture,
                          uint8_t index,
                          bool update_rect,
                          const Rect& rect,
                          const char* name) override;

 protected:
  bool Init() override;

 private:
  std::atomic<bool> rates_dirty_{false};
  std::atomic<float> l_rate_{0.f};
  std::atomic<float> a_rate_{0.f};
  std::atomic<float> b_rate_{0.f};
  SharedRef<algorithm::AlgEngine> alg_engine_;
  mutable std::mutex features_mutex_;
  algorithm::AutoImageFeatures last_features_;  // guarded by features_mutex_
  SharedRef<SkinDetectionComponent> skin_;
};

}  // namespace marlo

#endif  // MARLO_COMPONENT_AUTO_FILTER_COMPONENT_H_
