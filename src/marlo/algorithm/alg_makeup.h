// The 3D makeup algorithm (biz type 3): gives every makeup observer a face
// mesh for its makeup type on every frame, so that the makeup component can
// draw its whole-face, highlight, eyeball, mouth and eyebrow textures onto
// the faces. It follows the face detector's 280 landmarks through a
// face-info observer of its own, refines them (landmark_refine.h), fits the
// type's face-mask element to every face (face_mesh_fitting.h) and, for the
// eyeball type, adds an eye mask with iris thresholds.
//
//   auto func = CreateRef<AlgMakeupFunc>(context, owner,
//       [](Face3dData* mesh) { Draw(mesh); });
//   func->makeup_type = 3;                 // mouth
//   alg_engine->RegisterFunc(func);        // false: files missing, bad type
//
// Runs on the thread that drives the algorithm engine, after the face
// detector in the same frame.
#ifndef MARLO_ALGORITHM_ALG_MAKEUP_H_
#define MARLO_ALGORITHM_ALG_MAKEUP_H_

#include <stdint.h>

#include <array>
#include <memory>
#include <vector>

#include "marlo/algorithm/alg_biz_base.h"
#include "marlo/algorithm/alg_face_infos.h"
#include "marlo/algorithm/face_mask_mesh.h"
#include "marlo/engine/math_types.h"

namespace marlo {
namespace algorithm {

class Face3dData;

class AlgMakeup : public AlgBizBase {
 public:
  static constexpr int kBizType = 3;
  static constexpr int kMakeupTypeCount = 11;
  static constexpr int kEyeballType = 2;

  explicit AlgMakeup(AlgEngine* engine);
  ~AlgMakeup() override;

  int GetRequiredFormat() override { return 0; }
  bool NeedsCpuImage() override { return false; }
  // Loads the type's element on its first observer; false for a type with
  // no element (7..9 and outside 0..10), when the files cannot be loaded,
  // or when the face-info observer cannot be registered.
  bool RegisterFunc(const SharedRef<AlgBizFunc>& func) override;
  // Releases a type's mesh with its last observer, and the face-info
  // observer with the last observer of all.
  void UnRegisterFunc(const SharedRef<AlgBizFunc>& func) override;
  bool IsSupported(int32_t type) override {
    return FuncTypeWithin(type, Makeup);
  }
  int GetBizType() override { return kBizType; }
  void DoRun(const SharedRef<AlgInputData>& input, bool flag) override;

  void OnFaceInfos(TFaceInfos* infos);

  // The face-mask element a makeup type draws with; -1 for none.
  static int ElementOfType(int makeup_type);

  // Tests.
  const FaceMeshContext* MeshContextForTesting(int type) const {
    return type >= 0 && type < kMakeupTypeCount ? mesh_contexts_[type].get()
                                                : nullptr;
  }
  const std::vector<Vec3>& LandmarksForTesting() const { return landmarks_; }
  const uint8_t* EyeMaskForTesting() const { return eye_mask_.get(); }
  bool RegisteredForFacesForTesting() const { return registered_for_faces_; }

 private:
  void ReleaseContext(int type);
  // Replaces the eye mask when the input size changed, fills it, refits the
  // irises and hands both to the record's mask info.
  void UpdateEyeMask(const SharedRef<AlgInputData>& input,
                     AlgEngine* engine,
                     Face3dData* record);

  int32_t face_info_out_size_[3] = {0, 0, 0};
  // One per observer, in observer order; reused from frame to frame.
  std::vector<SharedRef<Face3dData>> results_;
  int32_t face_count_ = 0;
  std::vector<Vec3> landmarks_;
  std::vector<std::vector<float>> poses_;
  int32_t reserved_value_ = 0;
  bool registered_for_faces_ = false;
  std::array<std::unique_ptr<FaceMeshContext>, kMakeupTypeCount> mesh_contexts_;
  std::unique_ptr<uint8_t[]> eye_mask_;
  int32_t eye_mask_width_ = 0;
  int32_t eye_mask_height_ = 0;
  std::vector<Vec3> previous_landmarks_;
};

}  // namespace algorithm
}  // namespace marlo

#endif  // MARLO_ALGORITHM_ALG_MAKEUP_H_
