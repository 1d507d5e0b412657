/*
 * Converts the detector's per-face points into flat vectors covering all faces, one after the
 * other. The mapped variants express points as fractions of the engine's output rectangle, or in
 * the range -1 to 1, while the scored variant stays in pixels and just moves the origin. Null
 * infos or no faces give an empty result throughout.
 */
#include "marlo/algorithm/alg_face_infos.h"

#include "marlo/algorithm/alg_engine.h"
#include "marlo/engine/logger.h"

namespace marlo {
namespace algorithm {
namespace {

// Maps detector pixels into the output rectangle.
class OutRectMapping {
 public:
  OutRectMapping(const TFaceInfos* infos, bool ndc) : ndc_(ndc) {
    // Without infos or an engine the rectangle keeps its default value.
    if (infos && infos->GetAlgEngine())
      rect_ = infos->GetAlgEngine()->GetOutRect();
  }
  // A rectangle without area would turn every point into inf or NaN.
  bool valid() const { return rect_.width != 0.f && rect_.height != 0.f; }
  // In an 800 x 600 rectangle at the origin, (200, 300) becomes (0.25, 0.5), or (-0.5, 0) with
  // ndc_. Call valid() first, as this divides by both sides.
  void Append(const Vec2* points, int count, std::vector<float>* out) const {
    for (int i = 0; i < count; ++i) {
      float u = (points[i].x - rect_.x) / rect_.width;
      float v = (points[i].y - rect_.y) / rect_.height;
      if (ndc_) {
        u = 2.f * u - 1.f;
        v = 2.f * v - 1.f;
      }
      out->push_back(u);
      out->push_back(v);
    }
  }
  const Rect& rect() const { return rect_; }

 private:
  Rect rect_;
  bool ndc_;
};

int FaceCount(const TFaceInfos* infos) {
  return infos ? infos->GetFaceCount() : 0;
}

std::vector<float> MappedLandmarks(const TFaceInfos* infos,
                                   bool ndc,
                                   bool dense) {
  std::vector<float> out;
  const int faces = FaceCount(infos);
  if (faces <= 0)
    return out;
  const OutRectMapping mapping(infos, ndc);
  if (!mapping.valid()) {
    MARLO_LOG(3, "GetFaceLandmarks: output rect %fx%f has no area",
              mapping.rect().width, mapping.rect().height);
    return out;
  }
  // A dense face is 106 landmarks, 134 contour points, 38 eye points and 2 iris points, 280 in
  // all. The iris points take the last two eye places, hence kFaceEyeCount - 2. Readers index by
  // this order, so it must match the scored variant.
  const int per_face = dense ? kFaceDensePointCount : kFaceLandmarkCount;
  out.reserve(static_cast<size_t>(faces) * per_face * 2);
  for (int i = 0; i < faces; ++i) {
    mapping.Append(infos->GetLandmarks106(i), kFaceLandmarkCount, &out);
    if (!dense)
      continue;
    mapping.Append(infos->GetExtraPoints(i), kFaceContourCount, &out);
    mapping.Append(infos->GetEyePoints(i), kFaceEyeCount - 2, &out);
    mapping.Append(infos->GetIrisPoints(i), 2, &out);
  }
  return out;
}

// Subtracts the rectangle's origin without scaling. Points that come without scores get 1.
void AppendWithScore(const Vec2* points,
                     const float* scores,
                     int count,
                     const Rect& rect,
                     std::vector<Vec3>* out) {
  for (int i = 0; i < count; ++i) {
    out->push_back(
        {points[i].x - rect.x, points[i].y - rect.y, scores ? scores[i] : 1.f});
  }
}

}  // namespace

std::vector<int> TFaceInfos::GetFaceStates() const {
  std::vector<int> states;
  for (int i = 0; i < GetFaceCount(); ++i)
    states.push_back(GetFaceState(i));
  return states;
}

std::vector<float> GetFaceLandmarks106(const TFaceInfos* infos, bool ndc) {
  return MappedLandmarks(infos, ndc, /*dense=*/false);
}

std::vector<float> GetFaceLandmarks280(const TFaceInfos* infos, bool ndc) {
  return MappedLandmarks(infos, ndc, /*dense=*/true);
}

std::vector<Vec3> GetFaceLandmarks280WithScores(const TFaceInfos* infos) {
  std::vector<Vec3> out;
  const int faces = FaceCount(infos);
  if (faces <= 0)
    return out;
  // No check for an empty area is needed, because nothing is divided by the rectangle's size.
  const Rect rect = OutRectMapping(infos, false).rect();
  out.reserve(static_cast<size_t>(faces) * kFaceDensePointCount);
  for (int i = 0; i < faces; ++i) {
    AppendWithScore(infos->GetLandmarks106(i), infos->GetLandmarkScores(i),
                    kFaceLandmarkCount, rect, &out);
    AppendWithScore(infos->GetExtraPoints(i), nullptr, kFaceContourCount, rect,
                    &out);
    AppendWithScore(infos->GetEyePoints(i), nullptr, kFaceEyeCount - 2, rect,
                    &out);
    AppendWithScore(infos->GetIrisPoints(i), nullptr, 2, rect, &out);
  }
  return out;
}

std::vector<Vec2> CopyFaceLandmarks106(const TFaceInfos* infos, int face) {
  // Null infos count as zero faces, so this one range check also covers them before the pointer is
  // used.
  if (face < 0 || face >= FaceCount(infos))
    return {};
  const Vec2* points = infos->GetLandmarks106(face);
  return std::vector<Vec2>(points, points + kFaceLandmarkCount);
}

std::vector<Rect> GetFaceRects(const TFaceInfos* infos, bool from_box) {
  std::vector<Rect> rects;
  for (int i = 0; i < FaceCount(infos); ++i)
    rects.push_back(infos->GetFaceRect(i, from_box));
  return rects;
}

}  // namespace algorithm
}  // namespace marlo
