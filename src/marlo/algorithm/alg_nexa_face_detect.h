// The face detector (biz type 0): each frame hands the converted RGB image
// to the Nexa face library, which detects and tracks faces with 106
// landmarks (optionally 134 contour and 40 eye points), scores and head
// pose. The results are mapped into the output frame, drawn into a debug
// overlay on request and delivered to the observers as a face-info view
// (type 1), anchor matrices (2), rig matrices (4) and a FaceDetectData
// (0x8000).
//
//   auto face = std::make_shared<AlgNexaFaceDetect>(engine);
//   face->RegisterFunc(observer);
//   face->Process(input, false);   // on the engine's thread
//
// The library is reached through NexaFaceLibrary so that tests and the
// developer tools can install a scripted double in its place.
#ifndef MARLO_ALGORITHM_ALG_NEXA_FACE_DETECT_H_
#define MARLO_ALGORITHM_ALG_NEXA_FACE_DETECT_H_

#include <stdint.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "marlo/algorithm/alg_face_infos.h"
#include "marlo/algorithm/alg_point_detect_base.h"
#include "marlo/engine/profiler.h"

struct nexa_face_config;
struct nexa_face_detector_context;
struct nexa_face_info;
struct nexa_image;

namespace marlo {
namespace algorithm {

// The face calls the detector makes; the default forwards to the Nexa face
// library.
class NexaFaceLibrary {
 public:
  virtual ~NexaFaceLibrary() = default;
  virtual nexa_face_info* CreateInfo();
  virtual int DestroyInfo(nexa_face_info** info);
  virtual nexa_face_detector_context* CreateDetectorContext(
      const nexa_face_config* config);
  virtual int DestroyDetectorContext(nexa_face_detector_context** context);
  virtual int DetectRun(nexa_face_info* info,
                        const nexa_image* image,
                        nexa_face_detector_context* context);
  virtual int SetOptionA(int on, nexa_face_detector_context* context);
  virtual int SetOptionB(int on, nexa_face_detector_context* context);
};

// One face record of the library: 847 floats.
inline constexpr int kNexaFaceRecordFloats = 847;

// A view over the detector's face record for one delivery.
class NexaTFaceInfos : public TFaceInfos {
 public:
  NexaTFaceInfos(AlgEngine* engine,
                 const nexa_face_info* info,
                 std::vector<std::array<float, 4>> saved_boxes);

  Rect GetFaceRect(int index, bool mapped) const override;
  const Vec2* GetLandmarks(int index) const override;
  const float* GetLandmarkScores(int index) const override;
  const Vec2* GetContourPoints(int index) const override;
  const Vec2* GetEyePoints(int index) const override;
  const Vec2* GetIrisPoints(int index) const override;
  Vec3 GetPose(int index) const override;
  int GetFaceCount() const override;
  int GetFaceAction(int action) const override { return 0; }
  int GetFaceState(int index) const override;

 private:
  bool Valid(int index) const;

  const nexa_face_info* info_;
  std::vector<std::array<float, 4>> saved_boxes_;
};

class AlgNexaFaceDetect : public AlgPointDetectBase {
 public:
  static constexpr int kBizType = 0;
  static constexpr char kPointNodeName[] = "debugFaceDetectPointNode_face";
  static constexpr int kPointSize = 4;
  static constexpr uint32_t kPointColor = 0xff00ff00;

  // A null library means the Nexa face library itself.
  explicit AlgNexaFaceDetect(
      AlgEngine* engine,
      std::shared_ptr<NexaFaceLibrary> library = nullptr);
  ~AlgNexaFaceDetect() override;

  int GetRequiredFormat() override { return kAlgImageRGB; }
  bool NeedsCpuImage() override { return true; }
  bool IsSupported(int32_t type) override;
  int GetBizType() override { return kBizType; }
  void DoRun(const SharedRef<AlgInputData>& input, bool flag) override;

  void TransformResults(const SharedRef<AlgInputData>& input) override;
  std::vector<float> GetDebugPoints(bool normalised) override;
  int GetObjectCount() override;
  std::vector<int> GetPointGroupSizes() override;
  void RotatePoint(int face,
                   int group,
                   int index,
                   const Vec2& centre,
                   const Vec2& offset,
                   float angle) override;
  void MapPoint(int face,
                int group,
                int index,
                bool flip,
                const AlgRenderInfo& mapping,
                const AlgSize& result_size) override;

  bool ModelsLoaded() const { return context_ != nullptr; }
  bool DenseLandmarksOn() const { return dense_; }
  const nexa_face_info* GetFaceInfo() const { return info_; }

 private:
  void InitNexaModel();
  void AdaptInput(const SharedRef<AlgInputData>& input);
  // Keeps the count within the record and drops faces whose box, landmarks
  // or pose are not finite numbers.
  void CheckFaces();
  void Deliver();
  // The 106 landmarks of a face relative to the output rectangle, flipped
  // to texture rows when the render flips.
  std::array<Vec2, kFaceLandmarkCount> AnchorLandmarks(int face) const;
  float* Point(int face, int group, int index);

  std::shared_ptr<NexaFaceLibrary> library_;
  CostTimeProfiler profiler_{"AlgNexaFaceDetect_TimeLog", true};
  nexa_face_info* info_ = nullptr;
  nexa_face_detector_context* context_ = nullptr;
  std::unique_ptr<nexa_image> image_;
  bool dense_ = false;
  std::vector<std::array<float, 4>> saved_boxes_;
  std::string face_model_path_;
  std::string landmark_model_path_;
  std::string metal_library_path_;
};

}  // namespace algorithm
}  // namespace marlo

#endif  // MARLO_ALGORITHM_ALG_NEXA_FACE_DETECT_H_
