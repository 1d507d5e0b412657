/*
 * Fits the selected makeup element to each face's landmarks and joins all faces into one vertex,
 * texture and index list. For each face FitFaceMaskMesh emits region points, with eye rings after
 * the first two regions where the element has them, then eight points per box. Texture triples
 * follow the same order, and the triangle indices count in it, so changing the order breaks the
 * mesh. Head roll, the third pose value, reshapes rings and boxes. Mouth alpha is written over the
 * finished vertices, just before the face's triangles are added.
 */
#include "marlo/algorithm/face_mesh_fitting.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "marlo/algorithm/alg_polygon.h"
#include "marlo/engine/logger.h"

namespace marlo {
namespace algorithm {
namespace {

// Factors about the eye centroid, one ring of 17 points each, 51 per eye as kRingVertexCount says.
// They are multiplied by 0.7 to 0.8 later, so the smallest is still 1.8 * 0.7 = 1.26 and lies
// outside the contour.
constexpr float kRingScales[] = {1.8f, 2.1f, 2.4f};
// Ring source points relative to the eye contour's first landmark: the
// upper lid backwards, then the lower lid.
constexpr int kRingOffsets[17] = {8,  7,  6,  5,  4,  3,  2,  1, 0,
                                  13, 14, 15, 16, 17, 18, 19, 20};
// First contour landmark for regions 0 and 1. With offsets up to 20 the rings read at most
// landmark 148, within both accepted face sizes.
constexpr int kEyeContourBase[2] = {106, 128};
constexpr int kAnchorLandmark = 44;

struct Quad {
  // Corners first: top left, top right, bottom left, bottom right; then the middles of the top,
  // left, right and bottom sides. Texture points use the same order.
  std::array<Vec2, 8> p;
};

bool HasRings(int element) {
  return element == kFaceElementWhole || element == kFaceElementEyebrow;
}

// Vertical (A) and horizontal (B) margins of box `b` of `count`.
void BoxMargins(int element, int b, int count, float* a, float* m) {
  // Margins are fractions of the box size, per side. With four whole-face boxes, 0 and 1 get 1/3
  // by 1/15, box 2 gets 0.125 by 0.1 and box 3, the last, 1/3 by 0.1. With three, box 2 is caught
  // by the earlier test and keeps 0.125.
  switch (element) {
    case kFaceElementWhole:
    case kFaceElementEyebrow:
      if (b < 2) {
        *a = 1.f / 3.f;
        *m = 1.f / 15.f;
      } else if (b == 2) {
        *a = 0.125f;
        *m = 0.1f;
      } else {
        *a = b == count - 1 ? 1.f / 3.f : 0.1f;
        *m = 0.1f;
      }
      return;
    case kFaceElementHighlight:
      *a = 1.f / 3.f;
      *m = 0.1f;
      return;
    // Eyeball boxes are measured but never emitted, so their margins do not reach the output.
    case kFaceElementEyeball:
      *a = 0.f;
      *m = 0.f;
      return;
    default:
      *a = 0.1f;
      *m = 0.1f;
  }
}

void Append3(std::vector<float>* out, float a, float b, float c) {
  out->push_back(a);
  out->push_back(b);
  out->push_back(c);
}

// The largest landmark index (exclusive) any range of the mesh reads.
int32_t RangeEnd(const FaceMeshData& mesh) {
  int32_t end = 0;
  auto scan = [&](const std::vector<std::vector<int32_t>>& lists) {
    for (const std::vector<int32_t>& r : lists) {
      for (size_t i = 0; i + 1 < r.size(); i += 2)
        end = std::max(end, r[i + 1]);
    }
  };
  scan(mesh.region_ranges);
  scan(mesh.box_ranges);
  return end;
}

}  // namespace

// Gives each stretch of mouth vertices the lowest z among its landmarks: with 0.9 at landmark 84
// and 0.4 at 85, vertices 0 to 5 and 17 to 22 all get 0.4. The spans cover vertices 0 to 63 once
// each. `lm` points at the first landmark of one face.
void SetMouthVertexAlpha(const Vec3* lm,
                         std::vector<float>* vertices,
                         size_t first_vertex) {
  // Both vertex bounds are inclusive. Where count is 2, the third landmark is filler and is not
  // read.
  struct Span {
    int first, last;
    std::array<int, 3> landmarks;
    int count;
  };
  static constexpr Span kSpans[] = {
      {0, 5, {84, 85, 0}, 2},    {17, 22, {84, 85, 0}, 2},
      {6, 10, {86, 87, 88}, 3},  {23, 27, {86, 87, 88}, 3},
      {11, 16, {88, 89, 90}, 3}, {28, 33, {88, 89, 90}, 3},
      {34, 38, {84, 95, 0}, 2},  {49, 53, {84, 95, 0}, 2},
      {39, 43, {92, 93, 94}, 3}, {54, 57, {92, 93, 94}, 3},
      {44, 48, {90, 91, 92}, 3}, {58, 63, {90, 91, 92}, 3},
  };
  if (vertices->size() < (first_vertex + kMouthAlphaVertexCount) * 3)
    return;
  for (const Span& s : kSpans) {
    float alpha = lm[s.landmarks[0]].z;
    for (int k = 1; k < s.count; ++k)
      alpha = std::min(alpha, lm[s.landmarks[k]].z);
    for (int i = s.first; i <= s.last; ++i)
      (*vertices)[(first_vertex + i) * 3 + 2] = alpha;
  }
}

void FitFaceMaskMesh(const FaceMeshContext& context,
                     const std::vector<Vec3>& landmarks,
                     std::vector<std::vector<float>> poses,
                     std::vector<float>* vertices,
                     std::vector<float>* tex_coords,
                     std::vector<int16_t>* indices,
                     int face_count,
                     bool flipped) {
  // Cleared before any check, so refused input leaves empty lists and not those of an earlier
  // call.
  vertices->clear();
  tex_coords->clear();
  indices->clear();
  if (face_count <= 0)
    return;
  const size_t points = landmarks.size() / static_cast<size_t>(face_count);
  if (points != 240 && points != 280) {
    MARLO_LOG(5, "Invalid input landmarks!");
    return;
  }
  const int P = static_cast<int>(points);
  const FaceMeshData& mesh = context.mesh;
  const int element = context.element_index;
  // The loader holds ranges within the 280-point standard face; a 240-point
  // face must not be read past its own points.
  if (RangeEnd(mesh) > P || mesh.std_points.size() < 2u * kStdFacePointCount) {
    MARLO_LOG(5, "face mask ranges reach past the %d points of a face", P);
    return;
  }
  // Multipliers for the top margin only. The box height stays the same, so they slide the box:
  // with a margin of 1/3, 1.8 puts 0.6 of the height above and about 0.07 below.
  const float k1 = flipped ? 0.2f : 1.8f;
  const float k2 = flipped ? 1.4f : 0.6f;
  // The smallest of the count and the three list sizes, so no region lacks a range, extent or
  // origin.
  const int regions = std::min<int>(
      {mesh.region_count, static_cast<int>(mesh.region_ranges.size()),
       static_cast<int>(mesh.region_extents.size()),
       static_cast<int>(mesh.region_origins.size())});
  int boxes =
      std::min<int>(mesh.box_count, static_cast<int>(mesh.box_ranges.size()));
  for (int b = 0; b < boxes; ++b) {
    if (b >= static_cast<int>(mesh.box_tex_rects.size()) ||
        mesh.box_tex_rects[b].size() < 4) {
      // Cuts the list at the first box without a full rectangle, which also ends the loop.
      boxes = b;
    }
  }
  size_t per_face = 0;  // vertices of face 0

  for (int f = 0; f < face_count; ++f) {
    const Vec3* lm = landmarks.data() + static_cast<size_t>(f) * P;
    const size_t face_first = vertices->size() / 3;
    // Every index of this face must stay a 16-bit value.
    if (f > 0 && per_face * (f + 1) - 1 >
                     static_cast<size_t>(std::numeric_limits<int16_t>::max())) {
      // Faces already fitted stay in the output. With 10000 vertices per face, the third ends at
      // index 29999 and fits; the fourth would reach 39999, past 32767.
      MARLO_LOG(5, "face mask mesh: faces from %d on pass the 16-bit indices",
                f);
      return;
    }
    const float roll = f < static_cast<int>(poses.size()) && poses[f].size() > 2
                           ? poses[f][2]
                           : 0.f;
    // 1 when the face is upright or upside down, 0 at a quarter turn. It blends sizes below, while
    // the signed cosine is kept for the rotation itself.
    const float c = std::fabs(std::cos(roll));
    const float s = std::sin(roll);
    const float cr = std::cos(roll);
    const float fx = 0.8f * (1.f - c) + 0.7f * c;
    const float fy = 0.7f * (1.f - c) + 0.8f * c;
    float min_x = lm[0].x, max_x = lm[0].x, min_y = lm[0].y, max_y = lm[0].y;
    for (int k = 1; k < P; ++k) {
      min_x = std::min(min_x, lm[k].x);
      max_x = std::max(max_x, lm[k].x);
      min_y = std::min(min_y, lm[k].y);
      max_y = std::max(max_y, lm[k].y);
    }

    for (int e = 0; e < regions; ++e) {
      const Vec2 o = mesh.region_origins[e];
      const Vec2 ext = mesh.region_extents[e];
      // Maps a standard-face point into its region: the origin gives 0, the opposite corner
      // kFaceMeshTextureScale. The extent must not be zero.
      auto tex = [&](int j) {
        return Vec2{
            (mesh.std_points[2 * j] - o.x) * kFaceMeshTextureScale / ext.x,
            (mesh.std_points[2 * j + 1] - o.y) * kFaceMeshTextureScale / ext.y};
      };
      const std::vector<int32_t>& r = mesh.region_ranges[e];
      for (size_t i = 0; i + 1 < r.size(); i += 2) {
        const int start = r[i], end = r[i + 1];
        // Only positions run backwards, texture points do not: for range [3, 6), landmarks 5, 4, 3
        // pair with texture points 3, 4, 5.
        const bool reverse = element == kFaceElementEyeball && flipped;
        for (int m = 0; m < end - start; ++m) {
          const Vec3& p = lm[reverse ? end - 1 - m : start + m];
          Append3(vertices, p.x, p.y, p.z);
          const Vec2 t = tex(start + m);
          Append3(tex_coords, t.x, t.y, 1.f);
        }
      }
      if (HasRings(element) && e < 2) {
        std::vector<Vec2> ring, ring_tex;
        for (int off : kRingOffsets) {
          const int j = kEyeContourBase[e] + off;
          ring.push_back(Vec2{lm[j].x, lm[j].y});
          ring_tex.push_back(tex(j));
        }
        for (float k : kRingScales) {
          std::vector<Vec2> scaled, scaled_tex;
          // Positions and texture points are scaled by the same factors about their own centroids,
          // so the texture grows with the ring.
          ScalePolygonAboutCentroid(ring, &scaled, Vec2{k * fx, k * fy});
          ScalePolygonAboutCentroid(ring_tex, &scaled_tex,
                                    Vec2{k * fx, k * fy});
          for (const Vec2& p : scaled)
            Append3(vertices, p.x, p.y, 1.f);
          for (const Vec2& t : scaled_tex)
            Append3(tex_coords, t.x, t.y, 1.f);
        }
      }
    }

    // All boxes are measured before one is emitted, so the early return below leaves no box
    // vertices or triangles for this face.
    std::vector<Quad> quads;
    for (int b = 0; b < boxes; ++b) {
      const std::vector<int32_t>& r = mesh.box_ranges[b];
      float bx0 = std::numeric_limits<float>::max(), by0 = bx0;
      float bx1 = -bx0, by1 = -bx0;
      int n = 0;
      for (size_t i = 0; i + 1 < r.size(); i += 2) {
        for (int k = r[i]; k < r[i + 1]; ++k, ++n) {
          bx0 = std::min(bx0, lm[k].x);
          bx1 = std::max(bx1, lm[k].x);
          by0 = std::min(by0, lm[k].y);
          by1 = std::max(by1, lm[k].y);
        }
      }
      // Too few points for a box: this face keeps what it has and no face
      // after it is fitted.
      if (n < 3)
        return;
      const float w = bx1 - bx0, h = by1 - by0;
      // The box is rotated by the roll afterwards, so its sides trade places as the head turns: 40
      // by 20 at a quarter turn becomes 20 by 40, which once rotated covers 40 by 20 again.
      const float W = h * (1.f - c) + c * w;
      const float H = w * (1.f - c) + c * h;
      float cx = (bx0 + bx1) / 2.f, cy = (by0 + by1) / 2.f;
      // The last whole-face box is centred on all landmarks of the face, but keeps the size taken
      // from its own ranges.
      if (element == kFaceElementWhole && b == boxes - 1) {
        cx = (min_x + max_x) / 2.f;
        cy = (min_y + max_y) / 2.f;
      }
      float a = 0.f, m = 0.f;
      BoxMargins(element, b, boxes, &a, &m);
      float kx = 1.f, ky = 1.f;
      if (element == kFaceElementWhole && b < 2)
        kx = b == 0 ? 1.2f : 0.8f;
      if (HasRings(element) && b < 2)
        ky = k2;
      else if (element == kFaceElementHighlight)
        ky = k1;
      // The width allows two margins, so kx only shifts the box: for W = 30 and m = 1/15, a kx of
      // 1.2 leaves 2.4 on the left and 1.6 on the right.
      const float x0 = cx - W / 2.f - kx * m * W;
      const float y0 = cy - H / 2.f - ky * a * H;
      const float qw = W * (1.f + 2.f * m);
      const float qh = H * (1.f + 2.f * a);
      const Vec2 raw[8] = {{x0, y0},
                           {x0 + qw, y0},
                           {x0, y0 + qh},
                           {x0 + qw, y0 + qh},
                           {x0 + qw / 2.f, y0},
                           {x0, y0 + qh / 2.f},
                           {x0 + qw, y0 + qh / 2.f},
                           {x0 + qw / 2.f, y0 + qh}};
      Quad q;
      for (int i = 0; i < 8; ++i) {
        const float dx = raw[i].x - cx, dy = raw[i].y - cy;
        q.p[i] = Vec2{cr * dx - s * dy + cx, cr * dy + s * dx + cy};
      }
      quads.push_back(q);
    }

    if (element != kFaceElementEyeball) {
      for (int b = 0; b < boxes; ++b) {
        Quad q = quads[b];
        // Swaps top and bottom points while the texture order stays, which mirrors the image
        // vertically. The left and right middles sit at half height and need no swap.
        if (flipped) {
          std::swap(q.p[0], q.p[2]);
          std::swap(q.p[1], q.p[3]);
          std::swap(q.p[4], q.p[7]);
        }
        if (HasRings(element) && b < 2) {
          // Box 0 moves its fourth point and box 1 its third, picked after the flip. Upright, the
          // point takes the anchor's y and keeps its x; at a quarter turn it takes the anchor's x
          // and keeps its y.
          Vec2& corner = q.p[b == 0 ? 3 : 2];
          const Vec3& anchor = lm[kAnchorLandmark];
          corner = Vec2{anchor.x * (1.f - c) + corner.x * c,
                        anchor.y * c + corner.y * (1.f - c)};
        }
        for (const Vec2& p : q.p)
          Append3(vertices, p.x, p.y, 1.f);
        const std::vector<float>& t = mesh.box_tex_rects[b];
        const float tx = t[0], ty = t[1], tw = t[2], th = t[3];
        const Vec2 tq[8] = {{tx, ty},
                            {tx + tw, ty},
                            {tx, ty + th},
                            {tx + tw, ty + th},
                            {tx + tw / 2.f, ty},
                            {tx, ty + th / 2.f},
                            {tx + tw, ty + th / 2.f},
                            {tx + tw / 2.f, ty + th}};
        for (const Vec2& p : tq)
          Append3(tex_coords, p.x, p.y, 1.f);
      }
    }

    if (element == kFaceElementMouth)
      SetMouthVertexAlpha(lm, vertices, face_first);

    if (f == 0) {
      per_face = vertices->size() / 3;
      // Exactly 32768 vertices still pass, since the highest index is then 32767.
      if (per_face > 1u + std::numeric_limits<int16_t>::max()) {
        MARLO_LOG(5, "face mask mesh: %zu vertices pass the 16-bit indices",
                  per_face);
        return;
      }
    }
    // Every face emits the same number of vertices, so face 0's count serves as the stride: with
    // 100 per face, index 5 becomes 105 on the second face. The check at the top of the loop keeps
    // the sum within 16 bits.
    for (int16_t t : mesh.triangle_indices)
      indices->push_back(static_cast<int16_t>(per_face * f + t));
  }
}

}  // namespace algorithm
}  // namespace marlo
