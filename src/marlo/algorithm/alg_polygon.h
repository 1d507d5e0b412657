// Small polygon routines of the makeup fitting and the eyebrow deformation:
// signed area, centroid, scaling about the centroid and a bounding box.
// A polygon is a list of points closed implicitly (last joins first).
#ifndef MARLO_ALGORITHM_ALG_POLYGON_H_
#define MARLO_ALGORITHM_ALG_POLYGON_H_

#include <vector>

#include "marlo/engine/math_types.h"

namespace marlo {
namespace algorithm {

// Counter-clockwise (y up) is positive; 0 for an empty polygon.
float PolygonSignedArea(const std::vector<Vec2>& polygon);
// (-1, -1) when the signed area is exactly 0 (no centre to speak of).
Vec2 PolygonCentroid(const std::vector<Vec2>& polygon);
// Appends each point scaled by `scale` about the centroid; a zero-area
// polygon scales about (-1, -1) like any other centre.
void ScalePolygonAboutCentroid(const std::vector<Vec2>& polygon,
                               std::vector<Vec2>* out,
                               const Vec2& scale);
// Appends (min x, min y) and (max x, max y) of `count` points, only when
// they can form a polygon (more than two).
void AppendBoundingBoxIfPolygon(const Vec2* points,
                                int count,
                                std::vector<Vec2>* out);

}  // namespace algorithm
}  // namespace marlo

#endif  // MARLO_ALGORITHM_ALG_POLYGON_H_
