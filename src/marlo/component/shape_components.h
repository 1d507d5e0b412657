// Geometric warps of the frame: the shaping algorithms deliver triangle
// meshes (positions say where each piece goes, texture coordinates where it
// comes from) and a shape component draws them, one textured-triangle pass
// per mesh, chaining the passes through off-screen targets so that each
// warps the result of the one before.
//
//   auto shape = CreateRef<FaceShapeComponent>(engine, alg_engine);
//   shape->SetFaceShapeEnabled(true);   // registers, creates the algorithm
//   shape->SetFaceShapeParam(8, 0.5f);  // sent now or once it exists
//   chain->AddComponent(shape);         // drawn while it holds meshes
//
// Meshes arrive on the thread the algorithm delivers on and are drawn on the
// render thread; the hand-over is locked. A mesh whose indices point past
// its vertices or whose positions are not finite is dropped with a line
// when it is handed over, so the GPU never sees it.
#ifndef MARLO_COMPONENT_SHAPE_COMPONENTS_H_
#define MARLO_COMPONENT_SHAPE_COMPONENTS_H_

#include <stdint.h>

#include <array>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "marlo/component/sprite_component.h"

namespace marlo {

class DrawLinesComponent;

namespace algorithm {
class AlgEngine;
class Face3dData;
class TriangleShapeData;
}  // namespace algorithm

class ShapeComponent : public SpriteComponent {
  MARLO_COMPONENT_TYPE(ShapeComponent, SpriteComponent)

 public:
  using Mesh = algorithm::TriangleShapeData;

  explicit ShapeComponent(const SharedRef<algorithm::AlgEngine>& alg_engine);
  ~ShapeComponent() override;

  // The enabled flag and HasShapeData.
  bool IsEnabled() const override;
  void Draw(const Mat4& mvp) override;

  // Active and holding at least one mesh.
  virtual bool HasShapeData() const;
  // Replaces the meshes with copies of meshes[first, first + count),
  // flipped and remapped to the texture rectangle; meshes with an empty
  // array or unsafe contents are left out.
  virtual void UpdateShapeData(const std::vector<Mesh>& meshes,
                               int count,
                               int first);
  void SetShapeData(const std::vector<Mesh>& meshes, int count) {
    UpdateShapeData(meshes, count, 0);
  }
  virtual void SetDebugDraw(int32_t flag) { debug_draw_ = flag; }
  int32_t GetDebugDraw() const { return debug_draw_; }

  bool IsActive() const { return active_; }
  // The result of the owner's registration of this component's observer.
  void SetShapeActive(bool on) { active_ = on; }
  // A copy of the meshes the next draw uses.
  std::vector<Mesh> GetMeshes() const;
  size_t MeshCount() const;
  const SharedRef<DrawLinesComponent>& GetDebugLines() const {
    return debug_lines_;
  }
  const SharedRef<algorithm::AlgEngine>& GetAlgEngine() const {
    return alg_engine_;
  }

 protected:
  bool Init() override;
  void DrawDebugLines(const Mat4& mvp);
  // Builds one mesh per record from its positions, coordinates and
  // indices, then SetShapeData.
  void OnFace3dData(algorithm::Face3dData* records, int count);

  bool active_ = false;

 private:
  void UploadMesh(const Mesh& mesh);

  mutable std::mutex meshes_mutex_;
  std::vector<Mesh> meshes_;  // guarded by meshes_mutex_
  SharedRef<RHIVertexData> mesh_data_;
  SharedRef<DrawLinesComponent> debug_lines_;
  SharedRef<algorithm::AlgEngine> alg_engine_;
  int32_t debug_draw_ = 0;
};

// The face meshes of the face-shape algorithm (biz 2), and the user's
// face-shape parameters, each multiplied by the scale when it is set.
class FaceShapeComponent : public ShapeComponent {
  MARLO_COMPONENT_TYPE(FaceShapeComponent, ShapeComponent)

 public:
  using ShapeComponent::ShapeComponent;
  ~FaceShapeComponent() override;

  void SetFaceShapeEnabled(bool on);
  // Values already sent keep the scale they were sent with.
  void SetShapeScale(float scale) { scale_ = scale; }
  float GetShapeScale() const { return scale_; }
  void SetFaceShapeParam(int32_t type, float value);
  // Sends every stored parameter in type order once the algorithm exists.
  void PushPendingParams();
  bool ParamsPending() const { return params_pending_; }
  const std::map<int32_t, float>& GetParams() const { return params_; }

 private:
  float scale_ = 1.f;
  std::map<int32_t, float> params_;
  bool params_pending_ = false;
};

// The eyebrow meshes of the eyebrow-deformation algorithm (biz 19),
// registered while both activated and enabled.
class EyeBrowShapeComponent : public ShapeComponent {
  MARLO_COMPONENT_TYPE(EyeBrowShapeComponent, ShapeComponent)

 public:
  using ShapeComponent::ShapeComponent;
  ~EyeBrowShapeComponent() override;

  void SetEnabled(bool on) override;
  void SetActive(bool on);
  // Handed to the algorithm with the eyebrow type; kept until it exists and
  // sent when the component registers.
  void SetEyebrowParamPath(const std::string& path);
  void SetEyebrowType(int32_t type) { eyebrow_type_ = type; }
  int32_t GetEyebrowType() const { return eyebrow_type_; }

 private:
  void UpdateRegistration();

  bool wanted_ = false;  // activated by the engine
  std::string param_path_;
  int32_t eyebrow_type_ = 21;
};

// The body meshes of the body-shape algorithm (biz 16) in four passes: pass
// 0 is this component's own, passes 1 to 3 belong to three inner shape
// components. The algorithm calls the observers of pass p with (meshes, b,
// p × b), b being the number of bodies; with no body it calls every
// observer with a count of 0. Drawn in the order 1, 2, 3, 0.
class BodyShapeComponent : public ShapeComponent {
  MARLO_COMPONENT_TYPE(BodyShapeComponent, ShapeComponent)

 public:
  static constexpr int kInnerPasses = 3;

  using ShapeComponent::ShapeComponent;
  ~BodyShapeComponent() override;

  void Draw(const Mat4& mvp) override;
  void SetTextureWithRect(const SharedRef<RHITexture2D>& texture,
                          uint8_t index,
                          bool update_rect,
                          const Rect& rect,
                          const char* name) override;
  // Its own meshes or any inner component's.
  bool HasShapeData() const override;
  void SetDebugDraw(int32_t flag) override;

  void SetBodyShapeEnabled(bool on);
  void SetBodyShapeParam(int32_t type, float value);
  void PushPendingParams();
  bool ParamsPending() const { return params_pending_; }
  const std::map<int32_t, float>& GetParams() const { return params_; }
  // Inner pass i + 1; null before Init.
  ShapeComponent* GetPass(int i) const {
    return i >= 0 && i < kInnerPasses ? passes_[i].get() : nullptr;
  }

 protected:
  bool Init() override;

 private:
  std::array<SharedRef<ShapeComponent>, kInnerPasses> passes_;
  bool params_pending_ = false;
  std::map<int32_t, float> params_;
};

}  // namespace marlo

#endif  // MARLO_COMPONENT_SHAPE_COMPONENTS_H_
