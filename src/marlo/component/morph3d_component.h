// The under-eye ("wocan") artwork of the makeup: a textured 3-D mesh of the
// standard face's under-eye region, turned by a face's head pose and seen
// in perspective from above the face square, drawn into the target the
// caller has begun. After each draw it holds, for the makeup's under-eye
// face mesh, where the standard face's landmarks fall in that picture.
//
//   auto morph = CreateRef<Morph3dComponent>(context, alg_engine);
//   morph->SetHeadPose(yaw, pitch, roll);
//   target->Begin(); morph->Draw(Mat4::Identity()); target->End();
//   const std::vector<float>& uva = morph->GetFaceTexCoords();  // 190 × 3
//
// The mesh, its triangles and the standard face are read at construction
// and checked: a morph whose files do not hold together never draws.
#ifndef MARLO_COMPONENT_MORPH3D_COMPONENT_H_
#define MARLO_COMPONENT_MORPH3D_COMPONENT_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "marlo/component/sprite_component.h"
#include "marlo/engine/math_types.h"

namespace marlo {
namespace algorithm {
class AlgEngine;
}  // namespace algorithm

class Morph3dComponent : public SpriteComponent {
  MARLO_COMPONENT_TYPE(Morph3dComponent, SpriteComponent)

 public:
  // ±12°.
  static constexpr float kMaxYaw = 0.20943952f;
  // The highest standard-face landmark the coordinates read is 239.
  static constexpr size_t kMinStandardPoints = 240;
  static constexpr size_t kFaceTexCoordPoints = 190;

  explicit Morph3dComponent(const SharedRef<algorithm::AlgEngine>& alg_engine);
  ~Morph3dComponent() override;

  void SetHeadPose(float yaw, float pitch, float roll);
  // Draws the turned mesh and rebuilds the face coordinates; does nothing
  // (and leaves the coordinates empty) when the files were refused or no
  // pose was set.
  void Draw(const Mat4& mvp) override;

  bool IsValid() const { return valid_; }
  // (u, v, a) per point, a = 0; valid from a draw until the next.
  const std::vector<float>& GetFaceTexCoords() const {
    return face_tex_coords_;
  }
  const Mat4& GetPoseMatrix() const { return pose_; }
  const Mat4& GetProjection() const { return projection_; }
  float GetYaw() const { return yaw_; }
  float GetPitch() const { return pitch_; }
  float GetRoll() const { return roll_; }
  const std::string& GetBaseFolder() const { return base_; }
  // The positions (x, y, 0 in clip space) of the last draw.
  const std::vector<float>& GetPositions() const { return positions_; }

 private:
  bool LoadFiles();
  void Upload();
  void RebuildFaceTexCoords();

  std::vector<float> face_tex_coords_;
  Mat4 pose_;
  Mat4 projection_;
  std::vector<float> positions_;
  std::vector<float> tex_coords_;
  std::vector<uint16_t> indices_;
  SharedRef<algorithm::AlgEngine> alg_engine_;
  SharedRef<RHITexture2D> artwork_;
  float yaw_ = 0;
  float pitch_ = 0;
  float roll_ = 0;
  std::string base_;
  std::string artwork_path_;
  std::vector<Vec4> model_points_;
  std::vector<Vec4> standard_points_;
  std::vector<Vec4> projected_standard_;
  bool valid_ = false;
  bool pose_set_ = false;
  bool artwork_tried_ = false;
};

}  // namespace marlo

#endif  // MARLO_COMPONENT_MORPH3D_COMPONENT_H_
