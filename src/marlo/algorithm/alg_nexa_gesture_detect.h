// The gesture detector (biz type 14): each frame hands the converted RGB
// image to the Nexa hand library, which detects and tracks hands and gives
// per hand a box, 21 key points, the hand type, a gesture class, an action
// and a distance estimate. The key points are mapped into the output frame
// (boxes stay in detection-image pixels), drawn into a point and skeleton
// overlay on request and delivered as a NEXAGestureData to every observer
// of type 0x4000 (hand-rig stickers, triggers, the public interface).
//
//   auto hands = std::make_shared<AlgNexaGestureDetect>(engine);
//   hands->Init();
//   hands->RegisterFunc(observer);
//   hands->Process(input, false);   // on the engine's thread
//
// The library is reached through NexaHandLibrary so that tests and the
// developer tools can install a scripted double in its place.
#ifndef MARLO_ALGORITHM_ALG_NEXA_GESTURE_DETECT_H_
#define MARLO_ALGORITHM_ALG_NEXA_GESTURE_DETECT_H_

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "marlo/algorithm/alg_point_detect_base.h"
#include "marlo/algorithm/hand_skeleton.h"
#include "marlo/engine/profiler.h"

struct nexa_hand_config;
struct nexa_hand_context;
struct nexa_hand_entry;
struct nexa_hand_info;
struct nexa_image;

namespace marlo {
namespace algorithm {

// The hand calls the detector makes; the default forwards to the Nexa hand
// library.
class NexaHandLibrary {
 public:
  virtual ~NexaHandLibrary() = default;
  virtual nexa_hand_info* CreateInfo(int count);
  virtual int DestroyInfo(nexa_hand_info** info);
  virtual nexa_hand_context* CreateDetectorContext(
      const nexa_hand_config* config);
  virtual int DestroyDetectorContext(nexa_hand_context** context);
  virtual int DetectRun(nexa_hand_info* info,
                        const nexa_image* image,
                        nexa_hand_context* context);
};

// The hand skeleton as one polyline of 45 key-point indices: from the wrist
// out along each finger and back.
inline constexpr int kHandPolylineLength = 45;
extern const int kHandPolyline[kHandPolylineLength];

// `points` (output pixels) with the output rectangle's origin subtracted,
// divided by its size and mapped v -> 2v - 1, each step when asked. Asked
// to divide by an empty rectangle it gives nothing.
std::vector<Vec2> NormaliseOutputPoints(std::vector<Vec2> points,
                                        const Rect& out,
                                        bool subtract_origin,
                                        bool divide_by_size,
                                        bool to_ndc);

// Copies the image description into the library's image record (format 4
// only; other formats are wrapped with no data and logged); `log_name`
// prefixes the "AdaptInput" line.
void AdaptHandInput(const SharedRef<AlgInputData>& input,
                    nexa_image* image,
                    const char* log_name);

// The hands of one frame. It keeps its own copy of the hands, so that an
// observer that holds on to it past the callback reads no freed record; the
// engine is read for the output rectangle and the rig's flip.
class NEXAGestureData : public GestureData {
 public:
  NEXAGestureData(const nexa_hand_info* info, const AlgEngine* engine);
  ~NEXAGestureData() override;

  int GetHandCount() const override;
  std::vector<int32_t> GetGestures() const override;
  std::vector<int32_t> GetActions() const override;
  std::vector<float> GetDistances() const override;
  std::vector<Vec2> GetKeyPoints(bool subtract_origin,
                                 bool divide_by_size,
                                 bool to_ndc) const override;
  std::vector<Mat4> GetHandRig(int32_t rig_type) const override;

 private:
  std::vector<nexa_hand_entry> hands_;
  const AlgEngine* engine_;
};

class AlgNexaGestureDetect : public AlgPointDetectBase {
 public:
  static constexpr int kBizType = 14;
  static constexpr int kHandCapacity = 8;
  static constexpr char kModelName[] = "marlo_res/models/nexa_hand";
  static constexpr char kPointNodeName[] = "debugFaceDetectPointNode_gesture";
  static constexpr char kLineNodeName[] = "debugFaceDetectLineNode_gesture";
  static constexpr int kPointSize = 8;
  static constexpr uint32_t kPointColor = 0xffff0000;
  static constexpr uint32_t kLineColor = 0xff00ffff;

  // A null library means the Nexa hand library itself.
  explicit AlgNexaGestureDetect(
      AlgEngine* engine,
      std::shared_ptr<NexaHandLibrary> library = nullptr);
  ~AlgNexaGestureDetect() override;

  int GetRequiredFormat() override { return kAlgImageRGB; }
  bool NeedsCpuImage() override { return true; }
  bool IsSupported(int32_t type) override;
  int GetBizType() override { return kBizType; }
  void DoRun(const SharedRef<AlgInputData>& input, bool flag) override;

  void TransformResults(const SharedRef<AlgInputData>& input) override;
  std::vector<float> GetDebugPoints(bool to_ndc) override;
  std::vector<std::vector<float>> GetDebugLines(bool to_ndc) override;
  int GetObjectCount() override;
  std::vector<int> GetPointGroupSizes() override { return {21}; }
  void RotatePoint(int hand,
                   int group,
                   int index,
                   const Vec2& centre,
                   const Vec2& offset,
                   float angle) override;
  void MapPoint(int hand,
                int group,
                int index,
                bool flip,
                const AlgRenderInfo& mapping,
                const AlgSize& result_size) override;

  bool ModelsLoaded() const { return context_ != nullptr; }
  const nexa_hand_info* GetHandInfo() const { return info_; }

 private:
  void InitNexaModel();
  // Keeps the count within the record and drops hands whose key points are
  // not finite numbers.
  void CheckHands();

  std::shared_ptr<NexaHandLibrary> library_;
  CostTimeProfiler profiler_{"AlgNexaGestureDetectTime_Log", true};
  nexa_hand_info* info_ = nullptr;
  nexa_hand_context* context_ = nullptr;
  std::unique_ptr<nexa_image> image_;
  std::string hand_model_path_;
  std::string keypoint_model_path_;
  std::string metal_library_path_;
};

}  // namespace algorithm
}  // namespace marlo

#endif  // MARLO_ALGORITHM_ALG_NEXA_GESTURE_DETECT_H_
