// Renders a skin-probability picture of the frame: each pixel's chroma
// looked up in the skin-probability table ("skin_prob.png" of the look-ups
// folder, the look-up layout of beauty_filter_component.h), the
// probability written to every channel. One instance per engine is shared
// through the render-result cache, so each frame renders it at most once
// per size and format:
//
//   SharedRef<RHIRenderTarget> mask =
//       engine->GetRenderResultCache()
//           ->requestRenderResult<SkinDetectionComponent>(frame, size,
//                                                         false, 2);
//
// GL thread only.
#ifndef MARLO_COMPONENT_SKIN_DETECTION_COMPONENT_H_
#define MARLO_COMPONENT_SKIN_DETECTION_COMPONENT_H_

#include "marlo/component/sprite_component.h"

namespace marlo {

class SkinDetectionComponent : public SpriteComponent {
  MARLO_COMPONENT_TYPE(SkinDetectionComponent, SpriteComponent)

 public:
  static SharedRef<SkinDetectionComponent> Create(CommonEntry* context);
  ~SkinDetectionComponent() override;

  // Sent as "enlargeRate" at every draw.
  void SetEnlargeRate(float rate) { enlarge_rate_ = rate; }
  float GetEnlargeRate() const { return enlarge_rate_; }
  // Whatever `mvp` is, the whole target is covered: the mask lines up with
  // the frame it was computed from.
  void Draw(const Mat4& mvp) override;
  const SharedRef<RHITexture2D>& GetSkinTable() const { return skin_table_; }

 protected:
  bool Init() override;

 private:
  float enlarge_rate_ = 1.f;
  // Loaded on the first draw that finds the picture; retried until then.
  SharedRef<RHITexture2D> skin_table_;
};

}  // namespace marlo

#endif  // MARLO_COMPONENT_SKIN_DETECTION_COMPONENT_H_
