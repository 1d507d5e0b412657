// Face retouching: FaceBuffingComponent removes eye bags and nasolabial
// folds, whitens teeth, brightens eyes, smooths neck and forehead and tints
// lips and cheeks, each by its own strength (0 is off). It renders a
// face-region mask, two skin blurs and, for neck and forehead, two masks
// over the skin-detection image, then blends them over the frame.
//
//   auto buffing = FaceBuffingComponent::Create(engine, alg_engine);
//   buffing->SetPouch(0.5f);          // registers its face observer
//   chain->AddStepWithKey(buffing, 20);
//
// The three masks draw meshes built over the 106 face landmarks in
// normalised device coordinates. OnFaceInfo runs on the thread that runs
// the algorithms; the engine runs them before it renders, never at once,
// so there is no lock. Everything else is GL thread only.
#ifndef MARLO_COMPONENT_FACE_BUFFING_COMPONENT_H_
#define MARLO_COMPONENT_FACE_BUFFING_COMPONENT_H_

#include <stdint.h>

#include <vector>

#include "marlo/component/blur_components.h"
#include "marlo/component/sprite_component.h"

namespace marlo {

namespace algorithm {
class AlgEngine;
class TFaceInfos;
}  // namespace algorithm

// What the three masks share: the landmarks of the last delivery (106 per
// face, in device coordinates), the face count the index buffer holds, and
// the indexed mesh draw. No type identity of its own.
class LandmarkMaskComponent : public SpriteComponent {
 public:
  explicit LandmarkMaskComponent(
      const SharedRef<algorithm::AlgEngine>& alg_engine);
  ~LandmarkMaskComponent() override;

  // Copies the landmarks of `info` (an empty delivery empties the mask).
  virtual void SetFaceInfo(algorithm::TFaceInfos* info);
  bool HasLandmarks() const { return !landmarks_.empty(); }
  const std::vector<Vec2>& GetLandmarks() const { return landmarks_; }
  int GetFaceCount() const { return static_cast<int>(landmarks_.size() / 106); }
  // The largest face count the index buffer was written for.
  int GetBuiltFaceCount() const { return built_faces_; }
  int GetIndicesPerFace() const;

 protected:
  virtual const std::vector<uint16_t>& BaseIndices() const = 0;
  virtual std::vector<uint16_t>* IndexTable() const = 0;
  // Uploads `vertices` (`floats_per_vertex` each; position 3 floats, then
  // texture coordinate 2) and draws every face's copy of the mesh.
  void DrawMesh(const std::vector<float>& vertices);

  std::vector<Vec2> landmarks_;
  const SharedRef<algorithm::AlgEngine>& alg_engine() const {
    return alg_engine_;
  }

 private:
  int built_faces_ = 0;
  SharedRef<algorithm::AlgEngine> alg_engine_;
};

// The face-region image "face.png" laid over every face's landmark mesh
// (176 triangles). The vertex z carries the face's state word.
class FaceMaskComponent : public LandmarkMaskComponent {
  MARLO_COMPONENT_TYPE(FaceMaskComponent, SpriteComponent)

 public:
  using LandmarkMaskComponent::LandmarkMaskComponent;
  ~FaceMaskComponent() override;

  void SetFaceInfo(algorithm::TFaceInfos* info) override;
  // The larger of |P0 − P32| (jaw width) and |P37 − P16| (brow to chin) of
  // the first face, in device coordinates; 0 without landmarks.
  float GetFaceSize() const;
  const std::vector<int>& GetFaceStates() const { return states_; }
  void Draw(const Mat4& mvp) override;

 protected:
  bool Init() override;
  const std::vector<uint16_t>& BaseIndices() const override;
  std::vector<uint16_t>* IndexTable() const override;

 private:
  SharedRef<RHITexture2D> face_texture_;
  std::vector<int> states_;
};

// A fan from the jaw line to two points below the chin; the caller binds
// the skin mask at 0 and two blurs at 1 and 2, sampled where each vertex
// lies on screen.
class NeckMaskComponent : public LandmarkMaskComponent {
  MARLO_COMPONENT_TYPE(NeckMaskComponent, SpriteComponent)

 public:
  using LandmarkMaskComponent::LandmarkMaskComponent;
  void SetFaceInfo(algorithm::TFaceInfos* info) override;
  void Draw(const Mat4& mvp) override;

 protected:
  bool Init() override;
  const std::vector<uint16_t>& BaseIndices() const override;
  std::vector<uint16_t>* IndexTable() const override;
};

// A fan from the raised brows to three points above them; drawn as the
// neck mask.
class ForeHeadMaskComponent : public LandmarkMaskComponent {
  MARLO_COMPONENT_TYPE(ForeHeadMaskComponent, SpriteComponent)

 public:
  using LandmarkMaskComponent::LandmarkMaskComponent;
  void SetFaceInfo(algorithm::TFaceInfos* info) override;
  void Draw(const Mat4& mvp) override;

 protected:
  bool Init() override;
  const std::vector<uint16_t>& BaseIndices() const override;
  std::vector<uint16_t>* IndexTable() const override;
};

class FaceBuffingComponent : public SpriteComponent {
  MARLO_COMPONENT_TYPE(FaceBuffingComponent, SpriteComponent)

 public:
  // Strengths above this count as set.
  static constexpr float kActiveThreshold = 0.001f;

  static SharedRef<FaceBuffingComponent> Create(
      CommonEntry* context,
      const SharedRef<algorithm::AlgEngine>& alg_engine);
  explicit FaceBuffingComponent(
      const SharedRef<algorithm::AlgEngine>& alg_engine);
  ~FaceBuffingComponent() override;

  // Each stores its value as given and sends its uniform(s).
  void SetPouch(float v);
  float GetPouch() const { return pouch_; }
  void SetNasolabialFolds(float v);
  float GetNasolabialFolds() const { return nasolabial_; }
  void SetWrinkles(float v);
  float GetWrinkles() const { return wrinkles_; }
  void SetBrightenFace(float v);
  float GetBrightenFace() const { return brighten_face_; }
  void SetWhiteTeeth(float v);
  float GetWhiteTeeth() const { return white_teeth_; }
  void SetBrightenEye(float v);
  float GetBrightenEye() const { return brighten_eye_; }
  void SetLipstick(float v);
  float GetLipstick() const { return lipstick_; }
  void SetLipstickColorParam(float v);
  float GetLipstickColorParam() const { return lipstick_color_; }
  void SetLipstickGlossParam(float v);
  float GetLipstickGlossParam() const { return lipstick_gloss_; }
  void SetLipstickBrightnessParam(float v);
  float GetLipstickBrightnessParam() const { return lipstick_brightness_; }
  void SetForehead(float v);
  float GetForehead() const { return forehead_; }
  void SetNeck(float v);
  float GetNeck() const { return neck_; }
  void SetBlush(float v);
  float GetBlush() const { return blush_; }

  // Any effect above the threshold (the lipstick parameters alone do not
  // count).
  bool HasActiveEffect() const;
  // Registers the face observer while enabled with an effect set, removes
  // it otherwise.
  void UpdateFaceInfoRegistration();
  bool IsRegistered() const { return registered_; }
  void OnFaceInfo(algorithm::TFaceInfos* info);

  // The mask side for a w × h frame and face size `m`: half for large
  // faces (and without a face), full for small ones.
  static SSize MaskSize(const SSize& frame, float m);
  // The first skin blur's step for face size `m`.
  static float BlurStep(float m);

  void SetEnabled(bool enabled) override;
  bool IsEnabled() const override;
  void Draw(const Mat4& mvp) override;
  void SetUniform(const UniformValue& value) override;
  void SetTextureWithRect(const SharedRef<RHITexture2D>& texture,
                          uint8_t index,
                          bool update_rect,
                          const Rect& rect,
                          const char* name) override;
  void OnSizeChanged(const SSize& size) override;

  const SharedRef<FaceMaskComponent>& GetFaceMask() const { return face_; }
  const SharedRef<NeckMaskComponent>& GetNeckMask() const { return neck_m_; }
  const SharedRef<ForeHeadMaskComponent>& GetForeheadMask() const {
    return forehead_m_;
  }
  const std::vector<BoxSkinMeanBlurComponent::BoxRect>& GetBlurRects() const {
    return blur_rects_;
  }

 protected:
  bool Init() override;

 private:
  void SendFloat(const char* name, float value);
  float PouchValue() const;
  float FoldsValue() const;
  // One neck or forehead pass; the targets stay in `held` until Draw ends.
  SharedRef<RHITexture2D> DrawSkinMask(
      LandmarkMaskComponent* mask,
      const SSize& mask_size,
      const SharedRef<RHITexture2D>& first_blur,
      const SharedRef<RHITexture2D>& second_blur,
      std::vector<SharedRef<RHIRenderTarget>>* held);

  SharedRef<FaceMaskComponent> face_;
  SharedRef<NeckMaskComponent> neck_m_;
  SharedRef<ForeHeadMaskComponent> forehead_m_;
  SharedRef<MeanBlurComponent> smoother_;
  SharedRef<BoxSkinMeanBlurComponent> first_blur_;
  SharedRef<BoxSkinMeanBlurComponent> second_blur_;
  std::vector<BoxSkinMeanBlurComponent::BoxRect> blur_rects_;
  float pouch_ = 0.f;
  float nasolabial_ = 0.f;
  float wrinkles_ = 0.f;
  float brighten_face_ = 0.f;
  float white_teeth_ = 0.f;
  float brighten_eye_ = 0.f;
  float lipstick_ = 0.f;
  float lipstick_color_ = 0.f;
  float lipstick_gloss_ = 0.f;
  float lipstick_brightness_ = 0.f;
  float forehead_ = 0.f;
  float neck_ = 0.f;
  float blush_ = 0.f;
  SharedRef<RHITexture2D> teeth_texture_;
  SharedRef<RHITexture2D> lips_texture_;
  SharedRef<algorithm::AlgEngine> alg_engine_;
  bool registered_ = false;
};

}  // namespace marlo

#endif  // MARLO_COMPONENT_FACE_BUFFING_COMPONENT_H_
