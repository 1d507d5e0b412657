/*
 * Turns the first face's landmarks into expression codes, one record per frame. Registering an
 * observer also registers a face-info observer, whose callback stores the pose and landmarks that
 * DoRun then measures, so the callback has to come first in a frame. Four of the tests compare the
 * frame with their own stored history and add the frame to it afterwards, which means that running
 * a test changes its state. The fifth is a plain ratio computed in DoRun.
 */
#include "marlo/algorithm/alg_face_expression.h"

#include <cmath>

#include "marlo/algorithm/alg_engine.h"
#include "marlo/algorithm/alg_face_infos.h"
#include "marlo/algorithm/alg_result_data.h"

namespace marlo {
namespace algorithm {
namespace {

// Averages of `n` values per frame over the stored frames, each sum started
// at `start`; the current values themselves while nothing is stored.
std::vector<float> Averages(const std::deque<float>& history,
                            const std::vector<float>& current,
                            float start) {
  // `current` must not be empty, since its size is the divisor. The history is flat: n values for
  // the oldest frame, then the next.
  const size_t n = current.size();
  const size_t frames = history.size() / n;
  if (frames == 0)
    return current;
  // With n = 2, a history of 1, 2, 3, 4 averages to 2 and 3, plus a trace of `start`, which keeps
  // an all-zero history from giving a zero divisor in the callers.
  std::vector<float> avg(n, start);
  for (size_t i = 0; i < history.size(); ++i)
    avg[i % n] += history[i];
  for (float& a : avg)
    a /= static_cast<float>(frames);
  return avg;
}

// Drops the oldest frame when `keep` frames are stored, then appends.
void Remember(std::deque<float>* history,
              const std::vector<float>& current,
              size_t keep) {
  // Sizes count floats, not frames: keeping 8 frames of 2 values means dropping 2 floats once 16
  // are stored.
  if (history->size() >= keep * current.size()) {
    for (size_t i = 0; i < current.size(); ++i)
      history->pop_front();
  }
  history->insert(history->end(), current.begin(), current.end());
}

}  // namespace

AlgFaceExpression::AlgFaceExpression(AlgEngine* engine) : AlgBizBase(engine) {}

// The face-info callback captures `this`, so it must not outlive the object.
AlgFaceExpression::~AlgFaceExpression() {
  if (registered_for_faces_ && GetEngine())
    GetEngine()->UnRegisterFunc(this);
}

bool AlgFaceExpression::RegisterFunc(const SharedRef<AlgBizFunc>& func) {
  AlgEngine* engine = GetEngine();
  if (!registered_for_faces_) {
    if (!engine)
      return false;
    auto faces = CreateRef<AlgFaceInfoFunc>(
        engine->GetContext(), this,
        [this](TFaceInfos* infos) { UpdateFaceInfo(infos); });
    registered_for_faces_ = faces && engine->RegisterFunc(faces);
    if (!registered_for_faces_)
      return false;
  }
  return AlgBizBase::RegisterFunc(func);
}

void AlgFaceExpression::UnRegisterFunc(const SharedRef<AlgBizFunc>& func) {
  if (HasNoFunc() && registered_for_faces_) {
    registered_for_faces_ = false;
    if (GetEngine())
      GetEngine()->UnRegisterFunc(this);
  }
  AlgBizBase::UnRegisterFunc(func);
}

void AlgFaceExpression::UpdateFaceInfo(TFaceInfos* infos) {
  face_count_ = infos->GetFaceCount();
  // The old landmarks stay in place here; it is the count of 0 that stops DoRun from using them.
  if (face_count_ < 1)
    return;
  face_pose_ = infos->GetPose(0);
  const Vec2* p = infos->GetLandmarks106(0);
  if (p)
    landmarks_.assign(p, p + kFaceLandmarkCount);
}

float AlgFaceExpression::D(int i, int j) const {
  return Vec2::Distance(landmarks_[i], landmarks_[j]);
}

// Dividing by a width makes the values independent of face size. Fires when either falls more than
// 35 % below its average, for example from 0.30 to under 0.195.
int AlgFaceExpression::DetectExpression1() {
  const std::vector<float> v = {(D(54, 56) + D(53, 57)) / (2 * D(52, 55)),
                                (D(60, 62) + D(59, 63)) / (2 * D(58, 61))};
  const std::vector<float> avg = Averages(history1_, v, 0.0001f);
  const bool fires =
      (avg[0] - v[0]) / avg[0] > 0.35f || (avg[1] - v[1]) / avg[1] > 0.35f;
  int code = 0;
  if (fires) {
    // Every other frame of a streak.
    if (count1_ % 2 == 0)
      code = 1;
    ++count1_;
  } else {
    count1_ = 0;
  }
  // Stored after the comparison, so a frame does not weaken its own signal. Firing frames are
  // stored too, so a lasting change becomes the new normal and the streak ends.
  Remember(&history1_, v, 8);
  return code;
}

// Fires on a change of over 50 % either way: with an average of 40, below 20 or above 60. There is
// no streak counter, so consecutive frames may all report.
int AlgFaceExpression::DetectExpression2() {
  const std::vector<float> v = {D(5, 82), D(27, 83)};
  const std::vector<float> avg = Averages(history2_, v, 0.00001f);
  const bool fires = std::fabs(v[1] - avg[1]) / avg[1] > 0.5f ||
                     std::fabs(v[0] - avg[0]) / avg[0] > 0.5f;
  Remember(&history2_, v, 5);
  return fires ? 2 : 0;
}

int AlgFaceExpression::DetectExpression3() {
  const float eyes = 2 * D(55, 58);
  const std::vector<float> v = {(D(65, 72) + D(66, 72)) / eyes,
                                (D(69, 75) + D(70, 75)) / eyes};
  const std::vector<float> avg = Averages(history3_, v, 0.00001f);
  const bool fires =
      (v[0] - avg[0]) / avg[0] > 0.15f || (v[1] - avg[1]) / avg[1] > 0.15f;
  int code = 0;
  if (fires) {
    // Every third frame of a streak, and not with the head bowed.
    if (count3_ % 3 == 0 && face_pose_.y > -0.5f)
      code = 3;
    ++count3_;
  } else {
    count3_ = 0;
  }
  Remember(&history3_, v, 3);
  return code;
}

// The distance 98 to 93 counts twice and must itself change by over 15 %. At 20 % it contributes
// 0.4, so the other two must add more than 0.2 together.
int AlgFaceExpression::DetectExpression5() {
  const std::vector<float> v = {D(97, 94), D(99, 92), D(98, 93)};
  const std::vector<float> avg = Averages(history5_, v, 0.00001f);
  const float k = std::fabs(v[2] - avg[2]) / avg[2];
  const bool fires = k > 0.15f && std::fabs(v[1] - avg[1]) / avg[1] +
                                          std::fabs(v[0] - avg[0]) / avg[0] +
                                          2 * k >
                                      0.6f;
  Remember(&history5_, v, 3);
  return fires ? 5 : 0;
}

void AlgFaceExpression::DoRun(const SharedRef<AlgInputData>& input, bool flag) {
  // Leaving before the tests run keeps histories and streaks unchanged over frames without a face.
  if (face_count_ <= 0 || landmarks_.empty())
    return;
  AlgEngine* engine = GetEngine();
  auto data =
      CreateRef<FaceExpressionData>(engine ? engine->GetContext() : nullptr);
  // Each test is called once per frame, because a second call would store the same frame twice and
  // advance the streak.
  for (int code :
       {DetectExpression1(), DetectExpression2(), DetectExpression3()}) {
    if (code)
      data->AddExpression(code);
  }
  if (D(98, 102) / D(47, 51) > 0.4f)
    data->AddExpression(4);
  if (const int code = DetectExpression5())
    data->AddExpression(code);
  ForEachFunc([&](const SharedRef<AlgBizFunc>& func) {
    if (func->GetFuncType() == FaceExpression)
      static_cast<const AlgNexaFaceExpressionFunc*>(func.get())->Call(data);
  });
}

}  // namespace algorithm
}  // namespace marlo
