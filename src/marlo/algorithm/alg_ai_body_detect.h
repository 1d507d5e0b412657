// The body detector: people and their 18 joints from the pose engine, and
// through it a static posture or a sport's repetition count. It maps the
// joints into the output frame, draws the joint and skeleton overlay when
// the engine asks for it, and hands a BodyDetectData to every body
// observer (the body shape and the public interface).
//
//   auto body = std::make_shared<AlgAiBodyDetect>(engine);
//   body->Init();
//   body->RegisterFunc(observer);
//   body->Process(input, false);   // RGB frames, on the engine's thread
//
// The pose engine is reached through PoseLibrary so that tests and the
// developer tools can install a scripted double in its place.
#ifndef MARLO_ALGORITHM_ALG_AI_BODY_DETECT_H_
#define MARLO_ALGORITHM_ALG_AI_BODY_DETECT_H_

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "marlo/algorithm/alg_point_detect_base.h"
#include "marlo/engine/profiler.h"

namespace marlo {
namespace algorithm {

// The pose-engine calls the detector makes; the default forwards to the
// pose engine.
class PoseLibrary {
 public:
  virtual ~PoseLibrary() = default;
  virtual void* CreateContext(const char* portrait_model,
                              const char* landscape_model,
                              const char* folder,
                              int action_enabled,
                              int full_frame_mode,
                              int skip_enabled);
  virtual int FeedFrame(void* engine,
                        const uint8_t* pixels,
                        int width,
                        int height,
                        int angle,
                        int32_t* record,
                        int sport_mode,
                        int sport_type,
                        int clear_count);
  virtual int DestroyContext(void* engine);
};

// Bodies a pose record has room for: above what any decoder reports, so a
// record is never written past its end.
inline constexpr int kPoseRecordBodies = 64;
inline constexpr int kPoseRecordInts = 1 + kPoseRecordBodies * 55 + 2;

class AlgAiBodyDetect : public AlgPointDetectBase {
 public:
  static constexpr int kBizType = 13;
  static constexpr int kMaxBodies = 10;
  static constexpr int kJointCount = 18;

  // A null library means the pose engine itself.
  explicit AlgAiBodyDetect(AlgEngine* engine,
                           std::shared_ptr<PoseLibrary> library = nullptr);
  ~AlgAiBodyDetect() override;

  bool Init() override;
  int GetRequiredFormat() override { return kAlgImageRGB; }
  bool NeedsCpuImage() override { return true; }
  bool IsSupported(int32_t type) override;
  int GetBizType() override { return kBizType; }
  void DoRun(const SharedRef<AlgInputData>& input, bool flag) override;

  void TransformResults(const SharedRef<AlgInputData>& input) override;
  std::vector<float> GetDebugPoints(bool normalised) override;
  std::vector<std::vector<float>> GetDebugLines(bool normalised) override;
  int GetObjectCount() override { return body_count_; }
  std::vector<int> GetPointGroupSizes() override { return {kJointCount}; }
  void RotatePoint(int body,
                   int group,
                   int index,
                   const Vec2& centre,
                   const Vec2& offset,
                   float angle) override;
  void MapPoint(int body,
                int group,
                int index,
                bool flip,
                const AlgRenderInfo& mapping,
                const AlgSize& result_size) override;

  // Copies the pose record into the members (bodies cut to kMaxBodies).
  void ReadRecord();

  int body_count() const { return body_count_; }
  int posture() const { return posture_; }
  int sport_count() const { return sport_count_; }
  const std::vector<Vec2>& joints() const { return joints_; }
  const std::vector<int32_t>& joint_scores() const { return scores_; }
  const std::vector<int32_t>& body_labels() const { return labels_; }
  bool has_pose_engine() const { return pose_ != nullptr; }
  int32_t* record() { return record_.data(); }

 private:
  std::shared_ptr<PoseLibrary> library_;
  int body_count_ = 0;
  std::vector<Vec2> joints_;
  std::vector<int32_t> scores_;
  std::vector<int32_t> labels_;
  int posture_ = 0;
  int sport_count_ = 0;
  void* pose_ = nullptr;
  std::vector<int32_t> record_;
  CostTimeProfiler profiler_{"AlgAiBodyDetectTime_Log", false};
};

}  // namespace algorithm
}  // namespace marlo

#endif  // MARLO_ALGORITHM_ALG_AI_BODY_DETECT_H_
