/*
 * Turns 106 face landmarks and a head pose into seven placement matrices, in two variants built
 * from the same helpers. Both put the translation leftmost, ahead of rotation and scale. The first
 * sizes each anchor from landmark distances of its own; the second sizes all seven from the face
 * width p[0] to p[32], with separate x and y factors. They offset the brow and chin centres in
 * opposite directions, so their matrices are not interchangeable.
 */
#include "marlo/algorithm/face_anchor_matrix.h"

#include <algorithm>
#include <cmath>

namespace marlo {
namespace algorithm {
namespace {

constexpr float kThirtyDegrees = 0.5235988f;

Vec2 Mid(const Vec2& a, const Vec2& b) {
  return Vec2{(a.x + b.x) * 0.5f, (a.y + b.y) * 0.5f};
}

float Dist(const Vec2& a, const Vec2& b) {
  return std::hypot(a.x - b.x, a.y - b.y);
}

Mat4 T(const Vec2& c) {
  return Mat4::MakeTranslation(Vec3{c.x, c.y, 0.f});
}

Mat4 S(float s) {
  return Mat4::MakeScale(Vec3{s, s, s});
}

// a × b × ... built left to right.
Mat4 Chain(std::initializer_list<Mat4> factors) {
  // Relies on a default Mat4 being the identity and on Product accepting its left operand as its
  // output.
  Mat4 out;
  for (const Mat4& f : factors)
    Mat4::Product(out, f, &out);
  return out;
}

// The eyebrow-line points Q0 and Q1 pushed up along the normal of the
// mouth-corner direction; `sign` picks which normal.
struct BrowPoints {
  Vec2 q0, q1;
};

BrowPoints Brows(const Vec2* p, float sign) {
  const float dx = p[105].x - p[104].x;
  const float dy = p[105].y - p[104].y;
  const float len = std::hypot(dx, dy);
  // Coincident points give no direction; the normal is then zero rather
  // than NaN.
  const Vec2 n =
      len > 0.f ? Vec2{sign * -dy / len, sign * dx / len} : Vec2{0.f, 0.f};
  // This length scales the push: with a = 100 and p[0] to p[52] = 60, ratio gives 0.2, s1 is 0.9
  // and q0 moves 90 along n. The clamp holds both factors within 0.7 to 1.1, and a zero length
  // leaves q0 and q1 on p[52] and p[61].
  const float a = Dist(p[87], Mid(p[104], p[105]));
  auto ratio = [a](float d) {
    return a > 0.f ? std::clamp(d / a / 3.f, 0.f, 0.4f) : 0.f;
  };
  const float s1 = 0.7f + ratio(Dist(p[0], p[52]));
  const float s2 = 0.7f + ratio(Dist(p[32], p[61]));
  return {Vec2{p[52].x + s1 * a * n.x, p[52].y + s1 * a * n.y},
          Vec2{p[61].x + s2 * a * n.x, p[61].y + s2 * a * n.y}};
}

// With the midpoint at (100, 80) and p[43] at (104, 90), along_x gives (100, 90), otherwise (104,
// 80).
Vec2 Anchor1Centre(const Vec2* p, bool along_x) {
  const Vec2 m = Mid(p[52], p[61]);
  return along_x ? Vec2{m.x, p[43].y} : Vec2{p[43].x, m.y};
}

}  // namespace

void ComputeFaceAnchorMatrix(const Vec2 landmarks[106],
                             Mat4 out[kFaceAnchorCount],
                             bool along_x,
                             const Vec3& pose) {
  const Vec2* p = landmarks;
  const Mat4 r = Mat4::MakeRotationEuler(pose);
  const float beta = pose.y;
  const float gamma = pose.z;
  // Offsets the foreshortening of landmark distances by yaw; the floor caps f at 2, reached at 60
  // degrees, so a profile view cannot blow up the scale.
  const float f = 1.f / std::max(0.5f, std::fabs(std::cos(beta)));
  const BrowPoints q = Brows(p, 1.f);
  const Vec2 q2 = Mid(p[4], p[82]);
  const Vec2 q3 = Mid(p[28], p[83]);

  out[0] = Chain({T(Mid(q.q0, q.q1)), r, S(0.5f * f * Dist(q.q0, q.q1))});
  // Uniform scale commutes with rotation, so S may stand on either side of r.
  out[1] = Chain(
      {T(Anchor1Centre(p, along_x)), S(0.5f * f * Dist(p[52], p[61])), r});
  const Vec2 m2 = Mid(p[46], p[49]);
  const Vec2 c2 = along_x ? Vec2{m2.x, p[46].y} : Vec2{p[46].x, m2.y};
  out[2] = Chain({T(c2), S(0.5f * f * Dist(p[82], p[83])), r});
  // The clamped yaw drives both scale and rotation, so past 30 degrees this anchor stops turning
  // and widening.
  const float beta3 = std::clamp(beta, -kThirtyDegrees, kThirtyDegrees);
  const Vec2 c3{(p[5].x + p[27].x + q2.x + q3.x) / 4.f,
                (p[5].y + p[27].y + q2.y + q3.y) / 4.f};
  out[3] = Chain({T(c3),
                  S(0.5f * Dist(p[5], p[27]) /
                    std::max(0.58f, std::fabs(std::cos(beta3)))),
                  Mat4::MakeRotationY(beta3), Mat4::MakeRotationZ(gamma)});
  out[4] = Chain({T(Mid(p[84], p[90])), S(0.5f * f * Dist(p[84], p[90])), r});
  out[5] = Chain({T(p[16]), S(1.4f * f * Dist(p[13], p[19])),
                  Mat4::MakeRotationY(beta), Mat4::MakeRotationZ(gamma)});
  const Vec2 chin = Mid(p[8], p[24]);
  const float h = 0.8f * Dist(p[8], p[24]);
  // At zero roll, a chin at (100, 50) with h = 16 centres this at (100, 34); roll swings the
  // offset around the chin.
  out[6] = Chain(
      {T(Vec2{chin.x + h * std::sin(gamma), chin.y - h * std::cos(gamma)}),
       S(1.4f * Dist(p[8], p[24])), Mat4::MakeRotationZ(gamma)});
}

void ComputeFaceRigMatrices(UniqueDataPtr<Mat4> lists[kFaceAnchorCount],
                            int face,
                            const Vec2 landmarks[106],
                            const Vec3& pose,
                            const bool wanted[kFaceAnchorCount],
                            bool along_x) {
  const Vec2* p = landmarks;
  const Mat4 r = Mat4::MakeRotationEuler(pose);
  const float alpha = pose.x, beta = pose.y, gamma = pose.z;
  // A face 440 wide facing front gets scale 1, one 220 wide gets 0.5.
  const double base = static_cast<double>(Dist(p[0], p[32])) / 440.0;
  const float sx = static_cast<float>(
      base / std::max(0.6f, std::fabs(std::cos(0.8f * beta))));
  const float sy = static_cast<float>(
      base / std::max(0.8f, std::fabs(std::cos(0.8f * alpha))));
  // Once sx and sy differ, s no longer commutes with rotation, so it must stay rightmost in each
  // chain below.
  const Mat4 s = Mat4::MakeScale(Vec3{sx, sy, 1.f});
  const Vec2 chin = Mid(p[8], p[24]);
  const float h = 0.8f * Dist(p[8], p[24]);
  for (int k = 0; k < kFaceAnchorCount; ++k) {
    if (!wanted[k] || face < 0 ||
        static_cast<size_t>(face) >= lists[k].count()) {
      continue;
    }
    Mat4& m = lists[k].data()[face];
    switch (k) {
      case 0: {
        const BrowPoints q = Brows(p, -1.f);
        m = Chain({T(Mid(q.q0, q.q1)), r, s});
        break;
      }
      case 1:
        m = Chain({T(Anchor1Centre(p, along_x)), r, s});
        break;
      case 2:
        // Uses the plain midpoint whatever along_x says, unlike out[2].
        m = Chain({T(Mid(p[46], p[49])), r, s});
        break;
      case 3:
        m = Chain({T(Mid(p[5], p[27])),
                   Mat4::MakeRotationY(
                       std::clamp(beta, -kThirtyDegrees, kThirtyDegrees)),
                   Mat4::MakeRotationZ(gamma), s});
        break;
      case 4:
        m = Chain({T(Mid(p[84], p[90])), r, s});
        break;
      case 5:
        m = Chain({T(p[16]), r, s});
        break;
      case 6:
        m = Chain({T(Vec2{chin.x - h * std::sin(gamma),
                          chin.y + h * std::cos(gamma)}),
                   Mat4::MakeRotationZ(gamma), s});
        break;
    }
  }
}

}  // namespace algorithm
}  // namespace marlo
