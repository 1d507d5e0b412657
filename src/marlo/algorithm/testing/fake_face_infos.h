// A face-information view over plain arrays, for tests of face-info
// consumers: faces are added with their points, scores, boxes and poses.
//
//   FakeFaceInfos infos(alg_engine);
//   FakeFaceInfos::Face& face = infos.AddFace();
//   face.landmarks[0] = {10, 20};
//   consumer->OnFaceInfo(&infos);
#ifndef MARLO_ALGORITHM_TESTING_FAKE_FACE_INFOS_H_
#define MARLO_ALGORITHM_TESTING_FAKE_FACE_INFOS_H_

#include <array>
#include <deque>
#include <vector>

#include "marlo/algorithm/alg_face_infos.h"

namespace marlo {
namespace algorithm {

class FakeFaceInfos : public TFaceInfos {
 public:
  struct Face {
    std::array<Vec2, kFaceLandmarkCount> landmarks{};
    std::array<float, kFaceLandmarkCount> scores{};
    std::array<Vec2, kFaceContourCount> contour{};
    std::array<Vec2, kFaceEyeCount> eyes{};  // the last two: iris centres
    Rect box;                                // as GetFaceRect(i, true)
    Rect saved_box;                          // as GetFaceRect(i, false)
    Vec3 pose;
    int state = 0;
  };

  explicit FakeFaceInfos(AlgEngine* engine) : TFaceInfos(engine) {}

  // References stay valid while faces are added.
  Face& AddFace() { return faces_.emplace_back(); }

  Rect GetFaceRect(int i, bool mapped) const override {
    return mapped ? faces_[i].box : faces_[i].saved_box;
  }
  const Vec2* GetLandmarks(int i) const override {
    return faces_[i].landmarks.data();
  }
  const float* GetLandmarkScores(int i) const override {
    return faces_[i].scores.data();
  }
  const Vec2* GetContourPoints(int i) const override {
    return faces_[i].contour.data();
  }
  const Vec2* GetEyePoints(int i) const override {
    return faces_[i].eyes.data();
  }
  const Vec2* GetIrisPoints(int i) const override {
    return faces_[i].eyes.data() + kFaceEyeCount - 2;
  }
  Vec3 GetPose(int i) const override { return faces_[i].pose; }
  int GetFaceCount() const override { return static_cast<int>(faces_.size()); }
  int GetFaceAction(int) const override { return 0; }
  int GetFaceState(int i) const override { return faces_[i].state; }

 private:
  std::deque<Face> faces_;
};

}  // namespace algorithm
}  // namespace marlo

#endif  // MARLO_ALGORITHM_TESTING_FAKE_FACE_INFOS_H_
