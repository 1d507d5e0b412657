/*
 * Computes area and centroid with the shoelace sums over a polygon's edges. Scaling takes its
 * centre from the centroid, which in turn takes its divisor from the signed area, so a zero area
 * affects all three. The bounding box stands apart and works on a raw array.
 */
#include "marlo/algorithm/alg_polygon.h"

#include <algorithm>

namespace marlo {
namespace algorithm {

float PolygonSignedArea(const std::vector<Vec2>& polygon) {
  const size_t n = polygon.size();
  if (n == 0)
    return 0.f;
  float sum = 0.f;
  for (size_t i = 0; i < n; ++i) {
    const Vec2& a = polygon[i];
    // The modulo joins the last point to the first; without it the closing edge would be lost.
    const Vec2& b = polygon[(i + 1) % n];
    sum += a.x * b.y - b.x * a.y;
  }
  return 0.5f * sum;
}

Vec2 PolygonCentroid(const std::vector<Vec2>& polygon) {
  const float area = PolygonSignedArea(polygon);
  // Guards the division below, and also catches the empty polygon, whose area is 0.
  if (area == 0.f)
    return Vec2{-1.f, -1.f};
  const size_t n = polygon.size();
  float cx = 0.f, cy = 0.f;
  for (size_t i = 0; i < n; ++i) {
    const Vec2& a = polygon[i];
    const Vec2& b = polygon[(i + 1) % n];
    const float cross = a.x * b.y - b.x * a.y;
    cx += (a.x + b.x) * cross;
    cy += (a.y + b.y) * cross;
  }
  return Vec2{cx / (6.f * area), cy / (6.f * area)};
}

void ScalePolygonAboutCentroid(const std::vector<Vec2>& polygon,
                               std::vector<Vec2>* out,
                               const Vec2& scale) {
  if (polygon.empty())
    return;
  const Vec2 c = PolygonCentroid(polygon);
  // `out` must not be `polygon` itself, since appending may reallocate the storage being walked.
  for (const Vec2& p : polygon)
    out->push_back(
        Vec2{(p.x - c.x) * scale.x + c.x, (p.y - c.y) * scale.y + c.y});
}

void AppendBoundingBoxIfPolygon(const Vec2* points,
                                int count,
                                std::vector<Vec2>* out) {
  if (count <= 2)
    return;
  // Starting from a real point keeps the box right when all coordinates are negative.
  Vec2 lo = points[0], hi = points[0];
  for (int i = 1; i < count; ++i) {
    lo.x = std::min(lo.x, points[i].x);
    lo.y = std::min(lo.y, points[i].y);
    hi.x = std::max(hi.x, points[i].x);
    hi.y = std::max(hi.y, points[i].y);
  }
  out->push_back(lo);
  out->push_back(hi);
}

}  // namespace algorithm
}  // namespace marlo
