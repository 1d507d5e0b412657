// The face highlight over the smoothed face: an inner makeup component whose
// highlight slot (1) holds "highlight.png" from the face-buffing folder,
// blended as an overlay with a strength the user sets. The compose owns the
// inner makeup and hands it its input, size, time and drawing; the
// highlight is on only while the switch is on and the intensity is above
// 0.001.
//
//   auto compose = BeautyComposeComponent::Create(context, alg_engine);
//   compose->SetComposeEnabled(true);
//   compose->SetComposeIntensity(0.6f);   // loads the highlight
//   chain->AddStepWithKey(compose, 35);
//
// GL thread only, like the chain it is a step of.
#ifndef MARLO_COMPONENT_BEAUTY_COMPOSE_COMPONENT_H_
#define MARLO_COMPONENT_BEAUTY_COMPOSE_COMPONENT_H_

#include <stdint.h>

#include "marlo/component/sprite_component.h"

namespace marlo {

class MakeupComponent;

namespace algorithm {
class AlgEngine;
}  // namespace algorithm

class BeautyComposeComponent : public SpriteComponent {
  MARLO_COMPONENT_TYPE(BeautyComposeComponent, SpriteComponent)

 public:
  static constexpr int32_t kHighlightSlot = 1;
  // "BlendOverlay".
  static constexpr int32_t kHighlightBlendMode = 12;
  static constexpr float kMinIntensity = 0.001f;
  static constexpr char kHighlightImage[] = "highlight.png";

  static SharedRef<BeautyComposeComponent> Create(
      CommonEntry* context,
      const SharedRef<algorithm::AlgEngine>& alg_engine);
  explicit BeautyComposeComponent(
      const SharedRef<algorithm::AlgEngine>& alg_engine);
  ~BeautyComposeComponent() override;

  // Each runs the highlight update when the value changes (a NaN intensity
  // always counts as a change) and then leaves the component enabled only
  // while the highlight is on.
  void SetComposeEnabled(bool on);
  void SetComposeIntensity(float intensity);
  bool IsComposeEnabled() const { return compose_enabled_; }
  float GetComposeIntensity() const { return intensity_; }
  // The inner makeup exists, the switch is on and the intensity is above
  // kMinIntensity.
  bool IsHighlightOn() const;

  void Update() override;
  void Draw(const Mat4& mvp) override;
  void SetTextureWithRect(const SharedRef<RHITexture2D>& texture,
                          uint8_t index,
                          bool update_rect,
                          const Rect& rect,
                          const char* name) override;
  // The inner makeup draws in this step's place, so it takes the chain's
  // flips as well.
  void SetRenderFlags(uint8_t flags) override;
  void OnSizeChanged(const SSize& size) override;

  // Null before Init.
  MakeupComponent* GetMakeup() const { return makeup_.get(); }

 protected:
  bool Init() override;

 private:
  void UpdateHighlight();

  SharedRef<algorithm::AlgEngine> alg_engine_;
  SharedRef<MakeupComponent> makeup_;
  bool compose_enabled_ = false;
  float intensity_ = 0.f;
};

}  // namespace marlo

#endif  // MARLO_COMPONENT_BEAUTY_COMPOSE_COMPONENT_H_
