// The two consumers of the person mask (AiSegment results):
// - BackgroundProcessComponent, a render-chain step that draws the frame
//   with the background behind the person blurred (type 0) or replaced, from
//   the frame, a blurred copy it renders itself and the mask;
// - SegmentMaskComponent, attached to a node, which draws the node's sprite
//   only where the mask holds the background (so a picture drawn over the
//   frame lands behind the person), and hides the node until the first
//   mask arrives.
//
//   auto bg = CreateRef<BackgroundProcessComponent>(engine, alg_engine);
//   bg->SetEnabled(true);                 // registers one observer
//   chain->AddStepWithKey(bg, 15);
//
// Draw, Update and the setters run on the GL thread; masks arrive on the
// algorithm's thread and are handed over under the component's lock.
#ifndef MARLO_COMPONENT_BACKGROUND_PROCESS_COMPONENT_H_
#define MARLO_COMPONENT_BACKGROUND_PROCESS_COMPONENT_H_

#include <stdint.h>

#include <mutex>

#include "marlo/component/sprite_component.h"

namespace marlo {

class GaussianBlurComponent;
class RHIRenderPipelineDesc;

namespace algorithm {
class AlgEngine;
class SegmentData;
}  // namespace algorithm

// Keeps the newest mask record and counts itself a user of it, so that the
// producer never reuses a record a consumer still draws from.
class HeldSegmentResult {
 public:
  ~HeldSegmentResult();
  void Take(const SharedRef<algorithm::SegmentData>& result);
  void Drop() { Take(nullptr); }
  SharedRef<algorithm::SegmentData> Get() const;

 private:
  mutable std::mutex mutex_;
  SharedRef<algorithm::SegmentData> result_;  // guarded by mutex_
};

// Sets "isRotate", "isRotate90", "isRotate270", "isUpsideDown",
// "isFlipAxisX" and "isFlipAxisY" from a mask's output angle, flip axis and
// upside-down flag.
void SetMaskOrientationUniforms(RenderComponent* component,
                                const algorithm::SegmentData& result);

class BackgroundProcessComponent : public SpriteComponent {
  MARLO_COMPONENT_TYPE(BackgroundProcessComponent, SpriteComponent)

 public:
  static constexpr int32_t kBlurDownscale = 12;
  static constexpr int32_t kBlurPasses = 4;

  explicit BackgroundProcessComponent(
      const SharedRef<algorithm::AlgEngine>& alg_engine);
  ~BackgroundProcessComponent() override;

  void SetBackgroundProcessType(int32_t type);
  int32_t GetBackgroundProcessType() const { return process_type_; }
  void SetEnabled(bool enabled) override;
  // Switched on and holding a mask.
  bool IsEnabled() const override;
  void Draw(const Mat4& mvp) override;
  void SetTextureWithRect(const SharedRef<RHITexture2D>& texture,
                          uint8_t index,
                          bool update_rect,
                          const Rect& rect,
                          const char* name) override;
  void OnSizeChanged(const SSize& size) override;

  void OnSegmentData(const SharedRef<algorithm::SegmentData>& result);
  SharedRef<algorithm::SegmentData> GetSegmentResult() const {
    return held_.Get();
  }
  const SharedRef<GaussianBlurComponent>& GetBlurComponent() const {
    return blur_;
  }
  // The size the background is blurred at for a sprite of `size`: a
  // twelfth, each side at least 1.
  static SSize BlurSize(const SSize& size);

 protected:
  bool Init() override;

 private:
  HeldSegmentResult held_;
  SharedRef<algorithm::AlgEngine> alg_engine_;
  SharedRef<GaussianBlurComponent> blur_;
  int32_t process_type_ = 0;
};

class SegmentMaskComponent : public Component {
  MARLO_COMPONENT_TYPE(SegmentMaskComponent, Component)

 public:
  explicit SegmentMaskComponent(
      const SharedRef<algorithm::AlgEngine>& alg_engine);
  ~SegmentMaskComponent() override;

  void SetEnabled(bool enabled) override;
  void Update() override;
  void OnSegmentData(const SharedRef<algorithm::SegmentData>& result);
  SharedRef<algorithm::SegmentData> GetSegmentResult() const {
    return held_.Get();
  }
  bool IsShaderApplied() const { return shader_applied_; }

 protected:
  bool Init() override;

 private:
  void Register();

  HeldSegmentResult held_;
  SharedRef<algorithm::AlgEngine> alg_engine_;
  bool shader_applied_ = false;
  bool owner_without_image_ = false;
  SharedRef<RHIRenderPipelineDesc> saved_pipeline_;
};

// The owner node's first sprite component, or null.
SpriteComponent* FindSpriteComponent(Node* node);

}  // namespace marlo

#endif  // MARLO_COMPONENT_BACKGROUND_PROCESS_COMPONENT_H_
