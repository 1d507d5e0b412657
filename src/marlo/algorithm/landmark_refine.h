// Refinement of the 280 landmarks of every face before a face mesh is
// fitted: a nearly closed mouth is closed, the jaw points are steadied
// against the previous frame, the two eyebrow groups are stretched
// vertically; and for the eyeball makeup an eye-white mask, the iris grey
// thresholds, and iris contours refitted to the dark pixels of the frame.
//
//   lm = CloseMouthLandmarks(std::move(lm), flip_y);
//   lm = SmoothLandmarksWithPrevious(std::move(lm), previous);
//   previous = lm;
//   lm = StretchLandmarkGroups(lm);
//
// Points are (x, y, visibility) in output pixels; point k of face f is at
// f * 280 + k. Frames are rows of `width` 3-byte pixels, of which the first
// byte is read. No state; callers run on the frame thread.
#ifndef MARLO_ALGORITHM_LANDMARK_REFINE_H_
#define MARLO_ALGORITHM_LANDMARK_REFINE_H_

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "marlo/engine/math_types.h"

namespace marlo {
namespace algorithm {

inline constexpr int kRefinePointCount = 280;
inline constexpr int kIrisLowDefault = 30;
inline constexpr int kIrisHighDefault = 90;

struct IntPoint {
  int x = 0;
  int y = 0;
};

// Moves the inner lip points of each face toward each other when the inner
// mouth is nearly closed (fully closed at an area ratio of 0.1 and below).
std::vector<Vec3> CloseMouthLandmarks(std::vector<Vec3> landmarks,
                                      bool flipped);
// Points 70..86 of each face that matches a previous face (box overlap
// >= 0.5) move toward their new place by their distance over a tenth of
// the face width, at most all the way.
std::vector<Vec3> SmoothLandmarksWithPrevious(std::vector<Vec3> current,
                                              std::vector<Vec3> previous);
// The first face's points 150..162 and 163..175 stretched by 1.2 in y.
std::vector<Vec3> StretchLandmarkGroups(const std::vector<Vec3>& landmarks);
std::vector<Vec3> ScaleLandmarkGroup(const std::vector<Vec3>& landmarks,
                                     int first,
                                     float ax,
                                     float ay);

// Fills the `height` x `width` mask with 255 inside both eyes of every face
// (0 elsewhere) and measures the iris thresholds; a list that is not 280
// points per face gives the all-ones mask and 30 / 90. Without pixels the
// thresholds keep 30 / 90.
void BuildEyeWhiteMask(const std::vector<Vec3>& landmarks,
                       Vec2 scale,
                       int height,
                       int width,
                       const uint8_t* pixels,
                       uint8_t* mask,
                       int* low,
                       int* high,
                       int face_count);
void ComputeIrisThresholds(IntPoint a,
                           IntPoint b,
                           IntPoint c,
                           int height,
                           int width,
                           const uint8_t* pixels,
                           float radius,
                           int* low,
                           int* high);
// Refits both iris contours of every face in place.
void FitIrisContours(std::vector<Vec3>* landmarks,
                     Vec2 scale,
                     int height,
                     int width,
                     const uint8_t* pixels,
                     int threshold,
                     int face_count);
void RefitIrisContour(std::vector<Vec3>* points,
                      IntPoint a,
                      IntPoint b,
                      IntPoint c,
                      int height,
                      int width,
                      float radius,
                      int threshold,
                      const uint8_t* pixels,
                      size_t first);

}  // namespace algorithm
}  // namespace marlo

#endif  // MARLO_ALGORITHM_LANDMARK_REFINE_H_
