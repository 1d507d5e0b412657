// Face expressions (biz type 20): watches the 106 landmarks of the first
// face from frame to frame and reports which of five expression codes it
// sees. Codes 1, 2, 3 and 5 compare a distance or a ratio with its own
// average over the last few frames; code 4 compares a ratio with a fixed
// threshold. The landmarks come from the face detector through a face-info
// observer this algorithm registers itself.
//
//   auto func = CreateRef<AlgNexaFaceExpressionFunc>(context, owner,
//       [](const SharedRef<FaceExpressionData>& r) { Show(r->expressions); });
//   alg_engine->RegisterFunc(func);
//
// Runs on the thread that drives the algorithm engine, after the face
// detector in the same frame.
#ifndef MARLO_ALGORITHM_ALG_FACE_EXPRESSION_H_
#define MARLO_ALGORITHM_ALG_FACE_EXPRESSION_H_

#include <deque>
#include <vector>

#include "marlo/algorithm/alg_biz_base.h"
#include "marlo/engine/math_types.h"

namespace marlo {
namespace algorithm {

class AlgFaceExpression : public AlgBizBase {
 public:
  static constexpr int kBizType = 20;

  explicit AlgFaceExpression(AlgEngine* engine);
  // Withdraws the face-info observer while it is registered.
  ~AlgFaceExpression() override;

  int GetRequiredFormat() override { return 0; }
  bool NeedsCpuImage() override { return false; }
  // Registers the face-info observer first; false when that fails.
  bool RegisterFunc(const SharedRef<AlgBizFunc>& func) override;
  void UnRegisterFunc(const SharedRef<AlgBizFunc>& func) override;
  bool IsSupported(int32_t type) override {
    return FuncTypeWithin(type, FaceExpression);
  }
  int GetBizType() override { return kBizType; }
  void DoRun(const SharedRef<AlgInputData>& input, bool flag) override;

  // The face detector's delivery: keeps the first face's pose and
  // landmarks.
  void UpdateFaceInfo(TFaceInfos* infos);

  int DetectExpression1();
  int DetectExpression2();
  int DetectExpression3();
  int DetectExpression5();

 private:
  float D(int i, int j) const;

  std::vector<Vec2> landmarks_;
  Vec3 face_pose_;  // (yaw, pitch, roll)
  int32_t face_count_ = 0;
  bool registered_for_faces_ = false;
  std::deque<float> history1_;
  int32_t count1_ = 0;
  std::deque<float> history2_;
  std::deque<float> history3_;
  int32_t count3_ = 0;
  std::deque<float> history5_;
};

}  // namespace algorithm
}  // namespace marlo

#endif  // MARLO_ALGORITHM_ALG_FACE_EXPRESSION_H_
