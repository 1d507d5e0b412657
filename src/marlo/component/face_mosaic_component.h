// Pixelated faces: FaceEffectsMosaicingComponent keeps the rectangles of
// the faces last delivered, lets FaceBoxComponent paint each, enlarged,
// into a mask target, and draws the frame in square cells inside the mask.
// A negative intensity pixelates the whole frame with a fixed step.
//
//   auto mosaic = FaceEffectsMosaicingComponent::Create(engine, alg_engine);
//   mosaic->SetIntensity(1.f);   // cells grow with the largest face
//   chain->AddStepWithKey(mosaic, 70);
//
// The face handler runs on the thread that runs the algorithms, before the
// chain draws and never at the same time. Everything else is GL thread only.
#ifndef MARLO_COMPONENT_FACE_MOSAIC_COMPONENT_H_
#define MARLO_COMPONENT_FACE_MOSAIC_COMPONENT_H_

#include <vector>

#include "marlo/component/sprite_component.h"

namespace marlo {

namespace algorithm {
class AlgEngine;
class TFaceInfos;
}  // namespace algorithm

// One enlarged rectangle per face, filled with the frame bound at index 0
// (opaque); the rest of the target stays as cleared.
class FaceBoxComponent : public SpriteComponent {
  MARLO_COMPONENT_TYPE(FaceBoxComponent, SpriteComponent)

 public:
  explicit FaceBoxComponent(const SharedRef<algorithm::AlgEngine>& alg_engine)
      : alg_engine_(alg_engine) {}
  ~FaceBoxComponent() override;

  // Rectangles in pixels of `out_rect`.
  void SetFaceRects(const std::vector<Rect>& rects, const Rect& out_rect);
  // Enlarged in place by each Draw.
  const std::vector<Rect>& GetFaceRects() const { return rects_; }
  void Draw(const Mat4& mvp) override;

 protected:
  bool Init() override;

 private:
  SharedRef<algorithm::AlgEngine> alg_engine_;
  std::vector<Rect> rects_;
  Rect out_rect_;
  size_t quad_capacity_ = 0;
};

class FaceEffectsMosaicingComponent : public SpriteComponent {
  MARLO_COMPONENT_TYPE(FaceEffectsMosaicingComponent, SpriteComponent)

 public:
  static constexpr float kMinIntensity = 0.01f;
  static constexpr float kWholeFrameStep = 0.1f;

  static SharedRef<FaceEffectsMosaicingComponent> Create(
      CommonEntry* context,
      const SharedRef<algorithm::AlgEngine>& alg_engine);
  explicit FaceEffectsMosaicingComponent(
      const SharedRef<algorithm::AlgEngine>& alg_engine);
  ~FaceEffectsMosaicingComponent() override;

  // Negative: the whole frame. Below kMinIntensity otherwise: switched off.
  // A NaN is logged and ignored.
  void SetIntensity(float x);
  float GetIntensity() const { return intensity_; }
  bool IsWholeFrame() const { return whole_frame_; }
  bool IsRegistered() const { return registered_; }
  float GetStep() const { return step_; }
  const std::vector<Rect>& GetFaceRects() const { return rects_; }
  void OnFaceInfo(algorithm::TFaceInfos* info);

  void SetEnabled(bool enabled) override;
  bool IsEnabled() const override;
  void Draw(const Mat4& mvp) override;
  void SetTextureWithRect(const SharedRef<RHITexture2D>& texture,
                          uint8_t index,
                          bool update_rect,
                          const Rect& rect,
                          const char* name) override;
  void OnSizeChanged(const SSize& size) override;
  const SharedRef<FaceBoxComponent>& GetFaceBox() const { return box_; }

 protected:
  bool Init() override;

 private:
  void UpdateRegistration();
  void UpdateStep();

  SharedRef<FaceBoxComponent> box_;
  std::vector<Rect> rects_;
  float intensity_ = 0.f;
  bool whole_frame_ = false;
  SharedRef<algorithm::AlgEngine> alg_engine_;
  bool registered_ = false;
  float step_ = 0.f;
};

}  // namespace marlo

#endif  // MARLO_COMPONENT_FACE_MOSAIC_COMPONENT_H_
