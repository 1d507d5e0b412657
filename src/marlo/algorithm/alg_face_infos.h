// The face detector's results as its face-information observers see them
// (TFaceInfos, a view valid only during the callback), and the helpers that
// effect components and algorithms use to read it: landmarks mapped into
// the engine's output rectangle and face rectangles.
//
//   void OnFaceInfo(TFaceInfos* infos) {
//     std::vector<float> points = GetFaceLandmarks106(infos, /*ndc=*/true);
//     // 212 floats per face, -1..1 across the output rectangle
//   }
//
// Called on the thread that runs the algorithm engine.
#ifndef MARLO_ALGORITHM_ALG_FACE_INFOS_H_
#define MARLO_ALGORITHM_ALG_FACE_INFOS_H_

#include <stdint.h>

#include <vector>

#include "marlo/engine/math_types.h"

namespace marlo {
namespace algorithm {

class AlgEngine;

// Point counts of one face.
inline constexpr int kFaceLandmarkCount = 106;
inline constexpr int kFaceContourCount = 134;
inline constexpr int kFaceEyeCount = 40;  // the last two are the iris centres
inline constexpr int kFaceDensePointCount = 280;  // 106 + 134 + 38 + 2

// Size of the coordinate space the detector mapped its points into; `extra`
// is always 0.
struct FaceSizeRecord {
  int32_t width = 0;
  int32_t height = 0;
  int32_t reserved = 0;
  int32_t extra = 0;
};

// One delivery of face results. The pointers returned point into the
// detector's record and stay valid until its next run.
class TFaceInfos {
 public:
  explicit TFaceInfos(AlgEngine* engine) : engine_(engine) {}
  virtual ~TFaceInfos() = default;

  // (x, y, width, height) of face `index`: with `mapped` from the detector
  // box mapped into the output frame, else from the box as detected.
  virtual Rect GetFaceRect(int index, bool mapped) const = 0;
  virtual const Vec2* GetLandmarks(int index) const = 0;        // 106
  virtual const float* GetLandmarkScores(int index) const = 0;  // 106
  virtual const Vec2* GetContourPoints(int index) const = 0;    // 134
  virtual const Vec2* GetEyePoints(int index) const = 0;        // 40
  virtual const Vec2* GetIrisPoints(int index) const = 0;       // 2
  // (yaw, pitch, roll) in radians.
  virtual Vec3 GetPose(int index) const = 0;
  virtual int GetFaceCount() const = 0;
  virtual int GetFaceAction(int action) const = 0;
  virtual int GetFaceState(int index) const = 0;
  virtual std::vector<int> GetFaceStates() const;

  // The names the shaping algorithms use for the same points.
  const Vec2* GetLandmarks106(int index) const { return GetLandmarks(index); }
  const Vec2* GetExtraPoints(int index) const {
    return GetContourPoints(index);
  }

  AlgEngine* GetAlgEngine() const { return engine_; }
  FaceSizeRecord* GetSizeRecord() { return &size_; }
  const FaceSizeRecord* GetSizeRecord() const { return &size_; }
  int32_t GetSizeExtra() const { return size_.extra; }

 private:
  AlgEngine* engine_;
  FaceSizeRecord size_;
};

// The 106 landmarks of every face, x and y relative to the engine's output
// rectangle (0..1, or -1..1 with `ndc`); no vertical flip. Empty without a
// face, and when the rectangle has no area (nothing to be relative to).
std::vector<float> GetFaceLandmarks106(const TFaceInfos* infos, bool ndc);
// As GetFaceLandmarks106 with 280 points per face: the landmarks, the
// contour points, the first 38 eye points, the two iris centres.
std::vector<float> GetFaceLandmarks280(const TFaceInfos* infos, bool ndc);
// The same 280 points in pixels from the output rectangle's origin; z is
// the landmark score for points 0..105 and 1 after.
std::vector<Vec3> GetFaceLandmarks280WithScores(const TFaceInfos* infos);
// The 106 landmarks of one face as detected; empty for an index outside
// the faces.
std::vector<Vec2> CopyFaceLandmarks106(const TFaceInfos* infos, int face);
// One rectangle per face (GetFaceRect).
std::vector<Rect> GetFaceRects(const TFaceInfos* infos, bool from_box);

}  // namespace algorithm
}  // namespace marlo

#endif  // MARLO_ALGORITHM_ALG_FACE_INFOS_H_
