// A render-chain step that tints the hair with a chosen colour: it keeps
// the newest hair mask (HairRecolor results), softens it offscreen, takes
// the frame's skin-detection result so that skin is left alone, and draws
// the frame through the recolour shader.
//
//   auto hair = CreateRef<HairRecolorComponent>(engine, alg_engine);
//   hair->SetHairColor(0.6f, 0.2f, 0.1f);
//   hair->SetEnabled(true);          // registers one observer (biz 22)
//   chain->AddStepWithKey(hair, 11);
//
// GL thread, except the masks, which arrive where the algorithm runs.
#ifndef MARLO_COMPONENT_HAIR_RECOLOR_COMPONENT_H_
#define MARLO_COMPONENT_HAIR_RECOLOR_COMPONENT_H_

#include "marlo/component/background_process_component.h"
#include "marlo/component/sprite_component.h"

namespace marlo {

class HairRecolorComponent : public SpriteComponent {
  MARLO_COMPONENT_TYPE(HairRecolorComponent, SpriteComponent)

 public:
  explicit HairRecolorComponent(
      const SharedRef<algorithm::AlgEngine>& alg_engine);
  ~HairRecolorComponent() override;

  // Sent at once as "new_color"; the engine core clamps it.
  void SetHairColor(float red, float green, float blue);
  Vec3 GetHairColor() const { return color_; }
  void SetEnabled(bool enabled) override;
  // Switched on and holding a mask.
  bool IsEnabled() const override;
  void Draw(const Mat4& mvp) override;
  void OnSegmentData(const SharedRef<algorithm::SegmentData>& result);
  SharedRef<algorithm::SegmentData> GetSegmentResult() const {
    return held_.Get();
  }
  const SharedRef<SpriteComponent>& GetMaskBlurSprite() const {
    return mask_blur_;
  }

 protected:
  bool Init() override;

 private:
  HeldSegmentResult held_;
  SharedRef<algorithm::AlgEngine> alg_engine_;
  SharedRef<SpriteComponent> mask_blur_;
  Vec3 color_;
};

}  // namespace marlo

#endif  // MARLO_COMPONENT_HAIR_RECOLOR_COMPONENT_H_
