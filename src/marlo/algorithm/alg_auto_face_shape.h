// The automatic face shape (biz 23): finds the face-shape parameters that
// bring the user's own face closest to the nearest of 1188 template faces
// of the same head pose. A network embeds the landmarks, the nearest
// template by embedding is chosen, and the principal-axis minimiser fits
// 16 of the warp's 21 parameters so the warped key points meet the
// template's. Only near-frontal, fully visible faces are used; the best fit
// is delivered once, on the tenth search run after the first accepted fit.
//
//   auto search = std::make_shared<AlgAutoFaceShape>(engine);
//   search->Init(callback);       // network, templates, warp context
//   search->SetEnabled(true);
//   search->OnFaceInfo(infos);    // render thread, each frame
//   search->DoRun(input, true);   // posts one search to its worker
//
// Made and driven by the face-shape algorithm (biz 2) only. Each search
// works on a copy of the face taken when it is posted.
#ifndef MARLO_ALGORITHM_ALG_AUTO_FACE_SHAPE_H_
#define MARLO_ALGORITHM_ALG_AUTO_FACE_SHAPE_H_

#include <stdint.h>

#include <atomic>
#include <string>
#include <vector>

#include "marlo/algorithm/alg_biz_base.h"
#include "marlo/algorithm/alg_face_nexa.h"
#include "marlo/algorithm/face_shape_feature_extractor.h"
#include "marlo/engine/math_types.h"

namespace marlo {
namespace algorithm {

// The template table: embeddings, landmarks in a 512 × 512 frame, and
// poses (yaw, unused, pitch) of each template.
struct FaceTemplates {
  static constexpr int kEmbedDim = 64;
  static constexpr int kCount = 1188;
  static constexpr int kPointCount = 106;

  // False when a file cannot be opened or is shorter than its table.
  bool Load(const std::string& emb,
            const std::string& lms,
            const std::string& pose);

  std::vector<float> embeddings;  // kCount × kEmbedDim
  std::vector<float> points;      // kCount × kPointCount × 2
  std::vector<float> poses;       // kCount × 3
};

class AlgAutoFaceShape : public AlgBizBase, public AutoFaceShapeSearch {
 public:
  static constexpr int kBizType = 23;
  static constexpr int kFitTypes = 16;
  static constexpr float kMaxLoss = 0.12f;

  // The face a search works on, copied when the search is posted.
  struct FaceSnapshot {
    std::vector<Vec2> landmarks;  // input pixels
    Vec3 pose;                    // yaw, pitch, roll
    float visibility = 0.f;
    float area = 1.f;
    int32_t width = 0;
    int32_t height = 0;
  };

  explicit AlgAutoFaceShape(AlgEngine* engine);
  ~AlgAutoFaceShape() override;

  using AlgBizBase::Init;
  // Network, templates and warp context; false (with its line) when one is
  // missing, and the search then never runs.
  bool Init(ResultCallback callback) override;
  bool IsEnabled() const override { return enabled_.load(); }
  void SetEnabled(bool enable) override;
  bool NeedRun(const SharedRef<AlgInputData>& input, bool flag) override;
  void DoRun(const SharedRef<AlgInputData>& input, bool flag) override;
  void OnFaceInfo(TFaceInfos* infos) override;
  Vec3 GetPose() const override;
  int GetRequiredFormat() override { return 0; }
  bool NeedsCpuImage() override { return false; }
  bool IsSupported(int32_t func_type) override {
    return (func_type & 0x800000) == func_type;
  }
  int GetBizType() override { return kBizType; }

  // What the fit of one face minimises: the user's warp key points and the
  // nearest template's, aligned on the user's (same key point `anchor`,
  // same bounding-box area), both as x, y pairs in pixels.
  struct FitProblem {
    std::vector<float> user;
    std::vector<float> target;
    std::vector<float> template_keys;  // the target before the alignment
    float pose[3] = {};                // pitch, yaw, roll
    float area = 1.f;
    int anchor = 0;
  };

  // The search task's body.
  void FindShapeParams(const FaceSnapshot& face);
  // False when the face cannot be embedded or warped.
  bool PrepareFit(const FaceSnapshot& face, FitProblem* problem);
  // |target − warp(user; p16)| / √area, the warped points in `warped`.
  float FitLoss(const FitProblem& problem,
                const float p16[kFitTypes],
                std::vector<float>* warped = nullptr);
  // The 16 fitted values and the normalised loss; +infinity when the face
  // could not be embedded or the minimiser failed.
  float FitShapeParams(float p16[kFitTypes], const FaceSnapshot& face);

  // Near-frontal (|pitch| < 3°, |yaw| < 5°) and fully visible (> 105).
  static bool FaceAccepted(const FaceSnapshot& face);
  static bool LossAccepted(float loss) { return loss <= kMaxLoss; }
  // The 21 warp parameters of 16 fitted values, pair 19/20 clamped.
  static void ExpandParams(const float p16[kFitTypes], float p21[21]);
  static void ClampPair(float* p19, float* p20);
  // The nearest template within 0.02 rad of the pose; −1 for none.
  int ChooseTemplate(const std::vector<float>& feature,
                     float pitch,
                     float yaw) const;

  bool HasResult() const { return has_result_ != 0; }
  const float* BestParams() const { return best_params_; }
  int ResultRuns() const { return result_runs_; }
  float BestPoseScore() const { return best_pose_score_; }
  bool IsDone() const { return done_.load(); }
  // A search is posted or running.
  bool IsSearching() const { return busy_.load(); }
  FaceTemplates& TemplatesForTesting() { return templates_; }

 private:
  FaceShapeFeatureExtractor extractor_;
  FaceTemplates templates_;
  nexa_face_shape_beauty_context* shape_context_ = nullptr;
  FaceSnapshot face_;  // render thread
  ResultCallback result_callback_;
  std::atomic<bool> enabled_{false};
  std::atomic<bool> done_{false};
  std::atomic<bool> busy_{false};
  bool initialised_ = false;
  // Worker side.
  float best_params_[21] = {};
  int32_t has_result_ = 0;
  int32_t result_runs_ = 0;
  float best_pose_score_ = 1.f;
  // The last face's pose, read from either thread.
  std::atomic<float> yaw_{0.f}, pitch_{0.f}, roll_{0.f};
};

}  // namespace algorithm
}  // namespace marlo

#endif  // MARLO_ALGORITHM_ALG_AUTO_FACE_SHAPE_H_
