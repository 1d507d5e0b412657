// Eyebrow deformation (biz type 19): a small warp mesh per face that moves
// the 26 eyebrow landmarks to 26 target points while a ring of eye points,
// a margin box around each eyebrow and the picture border hold still. The
// targets come from a parameter file that places the control points in the
// texture space of the whole-face mask; each is carried to the picture by
// the affine map of one triangle of that mesh as fitted to the face.
//
//   auto func = CreateRef<AlgEyeBrowDeformFunc>(context, owner,
//       [](Face3dData* faces, int count) { Draw(faces, count); });
//   alg_engine->RegisterFunc(func);
//   alg->SetEyebrowParamPath("brows/arched.png", 21);  // reads .half.txt
//
// Runs on the thread that drives the algorithm engine, after the face
// detector in the same frame. Nothing is delivered while no valid
// parameter file has been read.
#ifndef MARLO_ALGORITHM_ALG_EYEBROW_DEFORM_H_
#define MARLO_ALGORITHM_ALG_EYEBROW_DEFORM_H_

#include <stdint.h>

#include <istream>
#include <memory>
#include <string>
#include <vector>

#include "marlo/algorithm/alg_biz_base.h"
#include "marlo/algorithm/alg_result_data.h"
#include "marlo/algorithm/face_mask_mesh.h"
#include "marlo/engine/math_types.h"
#include "marlo/engine/profiler.h"

namespace marlo {
namespace algorithm {

class TFaceInfos;

class AlgEyebrowDeform : public AlgBizBase {
 public:
  static constexpr int kBizType = 19;
  static constexpr int kControlPointCount = 26;
  static constexpr int kVerticesPerFace = 72;
  static constexpr int kTrianglesPerFace = 134;
  static constexpr int kHalfType = 21;
  static constexpr int kWholeType = 22;

  // Values of a parameter file as read, before they are checked.
  struct ParamValues {
    std::vector<double> coordinates;
    std::vector<long long> triangles;
  };

  explicit AlgEyebrowDeform(AlgEngine* engine);
  ~AlgEyebrowDeform() override;

  // Loads the whole-face element once; false (with the root) when it
  // cannot.
  bool Init() override;
  int GetRequiredFormat() override { return 0; }
  bool NeedsCpuImage() override { return false; }
  bool RegisterFunc(const SharedRef<AlgBizFunc>& func) override;
  void UnRegisterFunc(const SharedRef<AlgBizFunc>& func) override;
  bool IsSupported(int32_t type) override {
    return FuncTypeWithin(type, EyeBrowDeform);
  }
  int GetBizType() override { return kBizType; }
  void DoRun(const SharedRef<AlgInputData>& input, bool flag) override;

  // A type other than 21 (half) or 22 (whole) keeps the current one.
  void SetEyebrowParamPath(const std::string& path, int type);
  // Reads the parameter file after a change; true when nothing is left to
  // read.
  bool UpdateEyebrowParams();
  void UpdateFacePonits(TFaceInfos* infos);

  // The file a path and type open: a ".txt" path as given, any other
  // extension replaced by ".whole.txt" (type 22) or ".half.txt".
  static std::string ParamFileName(const std::string& path, int type);
  // The lines of a parameter file: `count` lines of coordinates, then
  // `count` lines of triangle numbers; every space-separated piece and the
  // rest of each line count as one value.
  static ParamValues ReadParamValues(std::istream& in, int count);
  // Takes the values when they give exactly 2 x 26 coordinates (finite)
  // and 26 triangle numbers below `triangle_count`; false otherwise, the
  // outputs then empty.
  static bool AcceptParamValues(const ParamValues& values,
                                size_t triangle_count,
                                std::vector<float>* template_points,
                                std::vector<int16_t>* control_triangles);

  // Tests.
  const std::vector<float>& TemplatePointsForTesting() const {
    return template_points_;
  }
  const std::vector<int16_t>& ControlTrianglesForTesting() const {
    return control_triangles_;
  }
  bool ParamsChangedForTesting() const { return params_changed_; }
  int ParamTypeForTesting() const { return param_type_; }
  const std::vector<Vec2>& ControlPointsForTesting() const {
    return control_points_;
  }
  const Face3dData* FittedMeshForTesting() const { return &fitted_; }
  const FaceMeshContext* MeshContextForTesting() const {
    return mesh_context_.get();
  }

 private:
  // Brow, anchor and control points of every face; false (nothing to
  // deliver) when the landmarks or the fitted mesh do not fit together.
  bool ComputeControlPoints(const Face3dData& fitted, float w, float h);
  void BuildEyebrowMesh(int face, Face3dData* out) const;

  std::string param_path_;
  int32_t param_type_ = kHalfType;
  bool params_changed_ = false;
  std::vector<float> template_points_;
  std::vector<int16_t> control_triangles_;
  std::unique_ptr<FaceMeshContext> mesh_context_;
  int32_t face_info_out_size_[3] = {0, 0, 0};
  std::vector<Face3dData> results_;
  Face3dData fitted_;  // the whole-face mesh of every face, this frame
  int32_t face_count_ = 0;
  std::vector<Vec3> landmarks_;
  std::vector<std::vector<float>> poses_;
  int32_t reserved_value_ = 0;
  bool render_flip_y_ = true;
  bool registered_for_faces_ = false;
  CostTimeProfiler profiler_{"AlgEyebrowDeformTime_Log", false};
  std::vector<Vec2> brow_points_;
  std::vector<Vec2> anchor_points_;
  std::vector<Vec2> control_points_;
};

}  // namespace algorithm
}  // namespace marlo

#endif  // MARLO_ALGORITHM_ALG_EYEBROW_DEFORM_H_
