// The face-reshaping algorithm (biz 2): for each detected face it asks the
// Nexa face-shape warp for a triangle mesh that reshapes the face by 21
// shape parameters and hands the meshes to the face-shape component
// (observers of type Face3D). The parameters come from the application one
// public type at a time, or from the automatic search object, whose
// progress goes to the AutoFaceShape observers.
//
//   engine->RegisterFunc(face3d_observer);   // creates it (resident)
//   auto* nexa = static_cast<AlgFaceNexa*>(engine->GetAlgorithm(2).get());
//   nexa->SetFaceShapeParam(8, 0.5f);        // "BigEye", 50 on the warp
//
// Render thread, except OnAutoFaceShapeResult, which the search object
// calls on its worker; the hand-over is under its own mutex.
#ifndef MARLO_ALGORITHM_ALG_FACE_NEXA_H_
#define MARLO_ALGORITHM_ALG_FACE_NEXA_H_

#include <stdint.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "marlo/algorithm/alg_biz_base.h"
#include "marlo/algorithm/alg_shape_params.h"
#include "marlo/engine/math_types.h"
#include "marlo/engine/profiler.h"

typedef struct nexa_face_shape_beauty_context nexa_face_shape_beauty_context;

namespace marlo {
namespace algorithm {

class Face3dData;
class TFaceInfos;

// The warp calls the algorithm makes; tests record them.
struct FaceShapeWarpCalls {
  nexa_face_shape_beauty_context* (*create)(int columns, int rows);
  int (*destroy)(nexa_face_shape_beauty_context** context);
  int (*set_params)(nexa_face_shape_beauty_context* context,
                    const float* values,
                    const uint8_t* switches);
  int (*set_float_param)(int index,
                         nexa_face_shape_beauty_context* context,
                         float value);
  int (*set_int_param)(int index,
                       int switch_value,
                       nexa_face_shape_beauty_context* context);
  int (*run)(float** positions,
             float** sample_positions,
             uint16_t** indices,
             int* vertex_count,
             int* triangle_count,
             const float* landmarks,
             float* pose,
             int width,
             int height,
             nexa_face_shape_beauty_context* context);
  // The library's own functions.
  static const FaceShapeWarpCalls& Nexa();
};

// What the face-shape algorithm needs of its automatic search object.
class AutoFaceShapeSearch {
 public:
  // Called on the search's worker with the 21 values and switches.
  using ResultCallback =
      std::function<int(const float* params, const int8_t* switches)>;

  virtual ~AutoFaceShapeSearch() = default;
  virtual bool Init(ResultCallback callback) = 0;
  virtual bool IsEnabled() const = 0;
  virtual void SetEnabled(bool enabled) = 0;
  virtual bool NeedRun(const SharedRef<AlgInputData>& input, bool flag) = 0;
  virtual void DoRun(const SharedRef<AlgInputData>& input, bool flag) = 0;
  virtual void OnFaceInfo(TFaceInfos* infos) = 0;
  // (yaw, pitch, roll) in radians of the face it last looked at.
  virtual Vec3 GetPose() const = 0;
};

class AlgFaceNexa : public AlgBizBase, public ShapeParamSink {
 public:
  static constexpr int kBizType = 2;
  static constexpr int kParamCount = 21;
  static constexpr int kMaxFaces = 4;
  using SearchFactory =
      std::function<std::shared_ptr<AutoFaceShapeSearch>(AlgEngine*)>;

  explicit AlgFaceNexa(
      AlgEngine* engine,
      const FaceShapeWarpCalls& warp = FaceShapeWarpCalls::Nexa());
  ~AlgFaceNexa() override;

  // Creates the 20 × 20 warp context; false (never runs) without it.
  bool Init() override;
  int GetRequiredFormat() override { return 0; }
  bool NeedsCpuImage() override { return false; }
  bool RegisterFunc(const SharedRef<AlgBizFunc>& func) override;
  void UnRegisterFunc(const SharedRef<AlgBizFunc>& func) override;
  bool IsSupported(int32_t func_type) override {
    return (func_type & 0x800008) == func_type;
  }
  int GetBizType() override { return kBizType; }
  void DoRun(const SharedRef<AlgInputData>& input, bool flag) override;

  // One public type (0..23, not 5, 17 or 19) at value × 100, its switch
  // on; ignored while the automatic mode is on.
  void SetFaceShapeParam(int32_t type, float value);
  void SetShapeParam(int32_t type, float value) override {
    SetFaceShapeParam(type, value);
  }
  // Either way every parameter and switch goes back to zero.
  void SetAutoFaceShapeEnabled(bool enable);
  bool IsAutoFaceShapeEnabled() const;
  void OnFaceInfo(TFaceInfos* infos);
  int OnAutoFaceShapeResult(const float* params, const int8_t* switches);
  // Sends the status to the AutoFaceShape observers; how many were called.
  int NotifyAutoFaceShape(int32_t status);

  // The search object the automatic mode makes on first use.
  void SetSearchFactory(SearchFactory factory) {
    search_factory_ = std::move(factory);
  }
  const std::vector<Face3dData>& GetFacesForTesting() const { return faces_; }
  size_t TimingSampleCountForTesting() const { return profiler_.SampleCount(); }

 private:
  const FaceShapeWarpCalls warp_;
  float neutral_params_[kParamCount] = {};
  uint8_t neutral_switches_[kParamCount] = {};
  std::atomic<bool> manual_enabled_{true};
  float auto_params_[kParamCount] = {};  // guarded by auto_mutex_
  uint8_t auto_switches_[kParamCount] = {};
  std::atomic<bool> auto_pending_{false};
  int32_t auto_notify_counter_ = 0;
  std::mutex auto_mutex_;
  std::shared_ptr<AutoFaceShapeSearch> auto_face_shape_;
  SearchFactory search_factory_;
  int32_t face_width_ = 0;  // of the last face information's size record
  int32_t face_height_ = 0;
  std::vector<Face3dData> faces_;
  std::vector<float> landmarks_;
  std::vector<Vec3> poses_;
  int32_t face_count_ = 0;
  bool face_info_registered_ = false;
  nexa_face_shape_beauty_context* shape_context_ = nullptr;
  CostTimeProfiler profiler_{"ALG_PROCESS_TIME_nexa", true};
};

}  // namespace algorithm
}  // namespace marlo

#endif  // MARLO_ALGORITHM_ALG_FACE_NEXA_H_
