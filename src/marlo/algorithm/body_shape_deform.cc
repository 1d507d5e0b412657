// The reshaping stages of the body-shape passes: the head ring and the
// torso/leg grid (pass 0), the neck and waist side pulls (pass 1), the chest
// rings (pass 2) and the arm bands (pass 3). Each collects control-point
// pairs (where content is, where it should go) and hands them to a mesh
// builder.
#include <algorithm>
#include <cmath>

#include "marlo/algorithm/body_shape_processor.h"

namespace marlo::algorithm {

namespace {

// Cosine and sine of 30 degrees. Swapped, they serve 60 degrees, so together with the four axis
// points this one pair places a ring of 12 points spaced 30 degrees apart.
constexpr float kDeformCos30 = 0.866025388f;
constexpr float kDeformSin30 = 0.5f;

double DeformDist(double ax, double ay, double bx, double by) {
  return std::sqrt((ax - bx) * (ax - bx) + (ay - by) * (ay - by));
}

double DeformDist(Vec2 a, Vec2 b) {
  return DeformDist(a.x, a.y, b.x, b.y);
}

// Appends the ring of AddHeadRing (also the chest's scaled ring): 12 points
// at d moved radially to d·k, held by up to 12 fixed points at a that lie
// inside the frame.
void AppendDeformRing(std::vector<Vec2>& sources,
                      std::vector<Vec2>& targets,
                      Vec2 c,
                      float radius,
                      float k,
                      float W,
                      float H) {
  // The moved points sit at 1.65 radii and the fixed ones at 2.2. With radius 100 and k 0.97,
  // points at 165 go to 160.05 while those at 220 stay, so the change has to fade out between the
  // two rings.
  const float d = static_cast<float>(1.65 * static_cast<double>(radius));
  const float a = static_cast<float>(2.2 * static_cast<double>(radius));
  const float dk = d * k;
  auto pair = [&](Vec2 s, Vec2 t) {
    sources.push_back(s);
    targets.push_back(t);
  };
  auto anchor = [&](Vec2 p) { pair(p, p); };
  pair({c.x, c.y - d}, {c.x, c.y - dk});
  pair({c.x, c.y + d}, {c.x, c.y + dk});
  pair({c.x - d, c.y}, {c.x - dk, c.y});
  pair({c.x + d, c.y}, {c.x + dk, c.y});
  // A fixed point beyond the frame is dropped, since BuildFittedMesh would clamp it onto the edge
  // and pin content there. The moved points have no such test and rely on that clamp.
  if (c.y - a >= 0)
    anchor({c.x, c.y - a});
  if (c.y + a < H)
    anchor({c.x, c.y + a});
  if (c.x - a >= 0)
    anchor({c.x - a, c.y});
  if (c.x + a < W)
    anchor({c.x + a, c.y});
  const float cs[2][2] = {{kDeformCos30, kDeformSin30},
                          {kDeformSin30, kDeformCos30}};
  // The two rows stand for 30 and 60 degrees from the horizontal. Mirroring each into the four
  // quadrants adds the eight ring points that the axes leave open.
  for (const auto& [co, si] : cs) {
    pair({c.x - co * d, c.y - si * d}, {c.x - co * dk, c.y - si * dk});
    pair({c.x + co * d, c.y - si * d}, {c.x + co * dk, c.y - si * dk});
    pair({c.x - co * d, c.y + si * d}, {c.x - co * dk, c.y + si * dk});
    pair({c.x + co * d, c.y + si * d}, {c.x + co * dk, c.y + si * dk});
    const float ax = co * a, ay = si * a;
    if (c.x - ax >= 0 && c.y - ay >= 0)
      anchor({c.x - ax, c.y - ay});
    if (c.x + ax < W && c.y - ay >= 0)
      anchor({c.x + ax, c.y - ay});
    if (c.x - ax >= 0 && c.y + ay < H)
      anchor({c.x - ax, c.y + ay});
    if (c.x + ax < W && c.y + ay < H)
      anchor({c.x + ax, c.y + ay});
  }
}

}  // namespace

// params[0] drives all four amounts; params[1], [2] and [3] add to leg length, head and leg width.
// With params[0] at 1 and those three at 0, the head step is -0.03, waist and leg width become
// 0.95 and leg length 1.06. AddTorsoGrid applies the same limits again to the raw amounts, so a
// limit changed here must be changed there too.
BodyShapeFactors BodyShapeProcessor::Factors(const float params[8]) {
  const double p0 = params[0], p1 = params[1], p2 = params[2], p3 = params[3];
  BodyShapeFactors f;
  f.headStep = static_cast<float>(-(p0 + p2) * 0.03);
  f.waistAmount = static_cast<float>(-0.05 * p0);
  f.legWidthAmount = static_cast<float>(-0.05 * (p0 + p3));
  f.legLengthAmount = static_cast<float>(0.06 * (p0 + p1));
  f.waist = static_cast<float>(
      std::clamp(1.0 + static_cast<double>(f.waistAmount), 0.75, 1.25));
  f.legLength = static_cast<float>(
      std::clamp(1.0 + static_cast<double>(f.legLengthAmount), 0.5, 1.5));
  f.legWidth = static_cast<float>(
      std::clamp(1.0 + static_cast<double>(f.legWidthAmount), 0.5, 1.5));
  return f;
}

// Head and torso pairs go into one list and are solved by a single fit over the whole frame, so
// both changes share one mesh. prevHead and prevTorso record the circles used here; when a stage
// is idle its record is cleared, and the next BuildContour then has nothing to hold that circle
// to.
void BodyShapeProcessor::DeformHeadAndTorso(const float params[8]) {
  const BodyShapeFactors f = Factors(params);
  const float headStep = f.headStep;
  const float waistAmount = f.waistAmount;
  const float legWidthAmount = f.legWidthAmount;
  const float legLengthAmount = f.legLengthAmount;

  std::vector<Vec2>& sources = scratchSources_;
  std::vector<Vec2>& targets = scratchTargets_;
  // DeformParts uses the same scratch lists earlier in the pass, so pairs of its last patch may
  // still be in them.
  sources.clear();
  targets.clear();
  if (head.x > 0 && headStep != 0 && head.r > 0) {
    AddHeadRing(sources, targets, Vec2{head.x, head.y}, head.r, 1 + headStep);
    prevHead = head;
  } else {
    prevHead = BodyCircle{};
  }
  if (torso.x > 0 && torso.r > 0 &&
      (waistAmount != 0 || legWidthAmount != 0 || legLengthAmount != 0)) {
    AddTorsoGrid(sources, targets, waistAmount, legWidthAmount,
                 legLengthAmount);
    prevTorso = torso;
  } else {
    prevTorso = BodyCircle{};
  }
  // The torso is being reshaped but the head is not, so no ring keeps the head in place. A 5 by 5
  // block of fixed points over the head's square stops the fit from dragging it along.
  if (headStep == 0 && !sources.empty() && head.r > 0)
    AddPinGrid(sources, targets, Vec2{head.x, head.y}, 2, head.r);
  if (!sources.empty()) {
    BuildFittedMesh(sources, targets, 20, 20, Vec2{0, 0},
                    Vec2{workWidth, workHeight});
  }
}

void BodyShapeProcessor::AddHeadRing(std::vector<Vec2>& sources,
                                     std::vector<Vec2>& targets,
                                     Vec2 centre,
                                     float radius,
                                     float scale) const {
  AppendDeformRing(sources, targets, centre, radius, scale, workWidth,
                   workHeight);
}

void BodyShapeProcessor::AddPinGrid(std::vector<Vec2>& sources,
                                    std::vector<Vec2>& targets,
                                    Vec2 centre,
                                    int32_t n,
                                    float radius) {
  // n is the divisor below. It counts steps to each side of the centre, so n = 2 gives 25 points.
  if (n <= 0)
    return;
  for (int i = -n; i <= n; ++i) {
    for (int j = -n; j <= n; ++j) {
      const Vec2 p{centre.x - i * radius / n, centre.y - j * radius / n};
      sources.push_back(p);
      targets.push_back(p);
    }
  }
}

// Samples the frame on a coarse lattice and gives a target to the samples near the body. The row
// chooses the horizontal factor u and the target row ty; the column decides how much of u applies:
// in full inside the box, fading out up to the outer edge, and not at all beyond it.
void BodyShapeProcessor::AddTorsoGrid(std::vector<Vec2>& sources,
                                      std::vector<Vec2>& targets,
                                      float waistAmount,
                                      float legWidthAmount,
                                      float legLengthAmount) const {
  const float W = workWidth;
  const float H = workHeight;
  const BodyContour& c = contour;
  // A centreX of 0 is how an unset contour looks: BuildContour starts from an empty one and fills
  // it only for a torso with a centre and a radius.
  if (!(torso.x > 0) || !(torso.r > 0) || c.centreX == 0 || !(H > 0))
    return;
  const float mw = static_cast<float>(
      std::clamp(1.0 + static_cast<double>(waistAmount), 0.75, 1.25));
  const float my = static_cast<float>(
      std::clamp(1.0 + static_cast<double>(legLengthAmount), 0.5, 1.5));
  const float mx = static_cast<float>(
      std::clamp(1.0 + static_cast<double>(legWidthAmount), 0.5, 1.5));
  // A 720 by 1280 frame gives a step of 128, hence at most 6 columns and 10 rows of samples.
  const int step = static_cast<int>(std::max(W, H) / 10.0f);
  // A frame under 10 pixels has no sample step; sampling it would never
  // advance.
  if (step < 1)
    return;
  const float band = static_cast<float>(2 * step);
  const float cx = c.centreX;
  for (int iy = 0; iy < H; iy += step) {
    const float y = static_cast<float>(iy);
    float u;
    float ty = y;
    // From the top line to the waist the factor slides from 1 to mw, so the shoulders keep their
    // width. With top 400, waist 600 and mw 0.95, row 500 gets 0.975.
    if (c.top <= y && y <= c.waistY) {
      // A box squeezed to one row has no slope to follow: the row keeps the
      // top line's factor.
      u = c.waistY > c.top ? 1 - (y - c.top) * (1 - mw) / (c.waistY - c.top)
                           : 1.0f;
    } else if (c.waistY < y && y <= c.bottom) {
      u = mw;
    } else if (c.bottom > 0 && y > c.bottom) {
      // Legs stretch downwards from the bottom line, which itself stays put. With bottom 800 and
      // my 1.06, row 1000 goes to 1012; a target past the frame is clamped in BuildFittedMesh.
      u = mx;
      ty = c.bottom + (y - c.bottom) * my;
    } else {
      // Rows above the box give no pairs, which leaves that area to the head ring or the pin grid.
      continue;
    }
    for (int ix = 0; ix < W; ix += step) {
      const float x = static_cast<float>(ix);
      // Left half.
      if (c.left <= x && x <= cx) {
        sources.push_back({x, y});
        targets.push_back({cx + u * (x - cx), ty});
      } else if (c.outerLeft <= x && x < c.left) {
        // The strip beside the box takes up the change: its outer edge stays and its inner edge
        // lands where the box edge lands, so there is no tear. With outerLeft 100, left 200, cx
        // 400 and u 0.9, the box edge goes to 220 and x 150 goes to 160. The divisor cannot be
        // zero, as the branch needs outerLeft < left.
        sources.push_back({x, y});
        targets.push_back(
            {c.outerLeft + (x - c.outerLeft) *
                               (cx - c.outerLeft - u * (cx - c.left)) /
                               (c.left - c.outerLeft),
             ty});
      } else if (c.outerLeft - band < x && x < c.outerLeft) {
        // Up to two columns outside the strip keep their x and follow the row's vertical move,
        // which holds the background beside the body.
        sources.push_back({x, y});
        targets.push_back({x, ty});
      }
      // Right half.
      if (cx <= x && x <= c.right) {
        sources.push_back({x, y});
        targets.push_back({cx + u * (x - cx), ty});
      } else if (c.right < x && x <= c.outerRight) {
        sources.push_back({x, y});
        targets.push_back(
            {c.outerRight + (x - c.outerRight) *
                                (c.outerRight - cx - u * (c.right - cx)) /
                                (c.outerRight - c.right),
             ty});
      } else if (c.outerRight < x && x < c.outerRight + band) {
        sources.push_back({x, y});
        targets.push_back({x, ty});
      }
    }
  }
}

// Runs once BuildContour has set the circles and the box. Neck, waist and arm values are negated,
// so a positive parameter slims those parts, while a positive chest value enlarges.
void BodyShapeProcessor::DeformParts(const float params[8]) {
  if (params[4] != 0)
    DeformNeck(-params[4]);
  // A joint that was not found has x 0. With neither hip known, waist, chest and arms are left
  // alone; the neck is placed from the head and needs no hips.
  if (curPoints[kJointRHip].x == 0 && curPoints[kJointLHip].x == 0)
    return;
  if (params[5] != 0)
    DeformWaist(-params[5]);
  if (params[6] != 0)
    DeformChest(params[6]);
  if (params[7] != 0)
    DeformArms(-params[7]);
}

// Steadies a circle against the one used last time, then adds its patch. With bodyScale 200 the
// waist passes limits of 16, 32 and 12: a shift of 10 reuses the old circle, 20 with a radius
// change under 12 takes the midpoint, and 40 takes the new circle as it is.
void BodyShapeProcessor::HoldAndPull(BodyCircle& p,
                                     BodyCircle& prev,
                                     Vec2 direction,
                                     float takePrev,
                                     float takeMean,
                                     float radiusTol,
                                     float k) {
  // An unplaced circle also wipes its record, so a part that comes back later is not blended with
  // an old position.
  if (!(p.x > 0) || !(p.r > 0)) {
    prev = BodyCircle{};
    return;
  }
  if (prev.r > 0 && prev.x > 0) {
    const double d = DeformDist(p.x, p.y, prev.x, prev.y);
    if (d < takePrev) {
      p = prev;
    } else if (d < takeMean &&
               std::fabs(static_cast<double>(p.r) - prev.r) < radiusTol) {
      p = BodyCircle{(p.x + prev.x) / 2, (p.y + prev.y) / 2,
                     (p.r + prev.r) / 2};
    }
  }
  if (direction.x == 0 && direction.y == 0)
    AddScaleRingPatch(Vec2{p.x, p.y}, p.r, k);
  else
    AddSidePull(Vec2{p.x, p.y}, direction, 2, p.r, k, 0.5f);
  // The circle that was drawn is stored, not the one detected. Slow drift therefore adds up
  // against a fixed reference until it reaches takePrev, instead of slipping through in small
  // steps.
  prev = p;
}

// Places one circle on each side below the head, using the head circle alone for position and
// size. With a radius of 100 the circles sit about 70 to the side and 144 below the head centre,
// with radius 40. A parameter of 0.5 arrives as -0.5 and gives k = 0.82.
void BodyShapeProcessor::DeformNeck(float x) {
  neck.a = BodyCircle{};
  neck.b = BodyCircle{};
  const float g = 0.36f * x;
  const float R = head.r;
  if (g == 0 || R <= 0 || curPoints[kJointNeck].x <= 0)
    return;
  const double hx = head.x, hy = head.y, r = R;
  auto place = [&](BodyCircle& side, double sign) {
    side.x = static_cast<float>(hx + sign * 1.6 * r * 0.436);
    side.y = static_cast<float>(hy + 1.6 * r * 0.9);
    if (DeformDist(side.x, side.y, hx, hy) <= 0.9 * r)
      side = BodyCircle{};
    else
      side.r = 0.4f * R;
  };
  // A side without its shoulder stays empty, and HoldAndPull then clears that side's record.
  if (curPoints[kJointRShoulder].x > 0)
    place(neck.a, -1);
  if (curPoints[kJointLShoulder].x > 0)
    place(neck.b, +1);
  const float k = 1 + g;
  // The limits scale with the head radius here, as the circle does; waist and chest use bodyScale.
  // The direction points away from the neck.
  HoldAndPull(neck.a, neck.prevA, Vec2{-1, 0}, 0.12f * R, 0.24f * R, 0.06f * R,
              k);
  HoldAndPull(neck.b, neck.prevB, Vec2{+1, 0}, 0.12f * R, 0.24f * R, 0.06f * R,
              k);
}

void BodyShapeProcessor::DeformWaist(float x) {
  waist.a = BodyCircle{};
  waist.b = BodyCircle{};
  const float g = 0.45f * x;
  const float cx = torso.x, s = torso.r;
  const float top = contour.top, bottom = contour.bottom;
  if (g == 0 || s <= 0 || top <= 0 || bottom <= 0)
    return;
  const std::vector<Vec2>& p = curPoints;
  // Two thirds of the way down the box: top 400 and bottom 700 give row 600.
  const float y = static_cast<float>((2.0 * bottom + top) / 3.0);
  const float r = static_cast<float>(0.333333 * s);
  // The shoulder must lie above its own hip. An upside-down body fails this, and so does a missing
  // hip, whose y is 0.
  if (p[kJointRShoulder].y > 0 && p[kJointRShoulder].y < p[kJointRHip].y)
    waist.a = BodyCircle{cx - 0.5f * s, y, r};
  if (p[kJointLShoulder].y > 0 && p[kJointLShoulder].y < p[kJointLHip].y)
    waist.b = BodyCircle{cx + 0.5f * s, y, r};
  const float k = 1 + g;
  const float S = bodyScale;
  HoldAndPull(waist.a, waist.prevA, Vec2{-1, 0}, 0.08f * S, 0.16f * S,
              0.06f * S, k);
  HoldAndPull(waist.b, waist.prevB, Vec2{+1, 0}, 0.08f * S, 0.16f * S,
              0.06f * S, k);
}

// Builds a square patch of (2n+1)² nodes around c whose inner nodes shift along the direction's
// axis. The nodes go straight into the mesh through AppendGridMesh, without a fit, so they must
// stay in lattice order.
void BodyShapeProcessor::AddSidePull(Vec2 c,
                                     Vec2 direction,
                                     int32_t n,
                                     float R,
                                     float k,
                                     float d) {
  if (n <= 0)
    return;
  const float s = 0.55f * R * d;
  const Vec2 m{c.x + s * direction.x, c.y + s * direction.y};
  const float r = d * (R + R);
  const float r2 = r * r;
  const Vec2 m2{(m.x - c.x) * (m.x - c.x), (m.y - c.y) * (m.y - c.y)};
  const float w = std::fabs(k - 1);
  std::vector<Vec2>& sources = scratchSources_;
  std::vector<Vec2>& targets = scratchTargets_;
  sources.clear();
  targets.clear();
  for (int i = -n; i <= n; ++i) {
    for (int j = -n; j <= n; ++j) {
      const Vec2 p{c.x - i * R / n, c.y - j * R / n};
      const Vec2 mirrored{2 * c.x - p.x, 2 * c.y - p.y};
      // LocalTranslateWarp moves points against the direction, which narrows the part. For k above
      // 1 source and target are both mirrored through c, turning the same shift outwards.
      // Mirroring both axes is a half turn, so the triangles keep their orientation.
      const Vec2 source = k <= 1 ? p : mirrored;
      Vec2 target = source;
      // Nodes on the patch border stay fixed, so the patch meets the surrounding picture without a
      // seam.
      if (std::abs(i) < n && std::abs(j) < n) {
        const Vec2 q = LocalTranslateWarp(p, c, m, r2, r, m2, 1);
        // w scales the warp by how far k is from 1. With R 40 and k 0.82, the centre node's full
        // shift of about 9.5 becomes about 1.7.
        const Vec2 t{(1 - w) * p.x + w * q.x, (1 - w) * p.y + w * q.y};
        target = k <= 1 ? t : Vec2{2 * c.x - t.x, 2 * c.y - t.y};
      }
      sources.push_back(source);
      targets.push_back(target);
    }
  }
  if (sources.size() > 1)
    AppendGridMesh(sources, targets, 2 * n + 1, 2 * n + 1);
}

// Shifts p against the vector from c to m, most at c and not at all from distance r outwards. With
// r 40 and m 11 to the left of c, a point at c moves about 9.5 to the right, and one 20 to the
// side of c about 4.5.
Vec2 BodyShapeProcessor::LocalTranslateWarp(Vec2 p,
                                            Vec2 c,
                                            Vec2 m,
                                            float r2,
                                            float r,
                                            Vec2 m2,
                                            float cw) {
  const float dx2 = (p.x - c.x) * (p.x - c.x);
  const float dy2 = (p.y - c.y) * (p.y - c.y);
  const float l = std::sqrt(dx2 + dy2);
  if (l >= r)
    return p;
  // Inside the circle dx2 is below r2, so the numerator is positive; the 1e-7 keeps the divisor
  // off zero close to the rim.
  const double ax = (static_cast<double>(r2) - dx2) /
                    (static_cast<double>(m2.x) * cw + (r2 + 1e-7 - dx2));
  const double ay = (static_cast<double>(r2) - dy2) /
                    (static_cast<double>(m2.y) * cw + (r2 + 1e-7 - dy2));
  const double fall = 1.0 - static_cast<double>(l) / r;
  return Vec2{static_cast<float>(p.x - (m.x - c.x) * ax * ax * fall),
              static_cast<float>(p.y - (m.y - c.y) * ay * ay * fall)};
}

void BodyShapeProcessor::DeformChest(float x) {
  chest.a = BodyCircle{};
  chest.b = BodyCircle{};
  const float g = 0.1f * x;
  if (g == 0)
    return;
  const BodyContour& c = contour;
  // Both points share the top row, so this is 6 percent of the box width: 12 for a box 200 wide.
  const float r =
      0.06f * static_cast<float>(DeformDist(c.left, c.top, c.right, c.top));
  const std::vector<Vec2>& p = curPoints;
  auto place = [&](BodyCircle& side, int shoulder, int hip) {
    const Vec2 n = p[kJointNeck], s = p[shoulder], h = p[hip];
    // Neck and shoulder must both be found and lie above the hip; otherwise the circle stays
    // empty. With rows 300, 320 and 700 for neck, shoulder and hip, the centre falls on row 407.5.
    if (n.y > 0 && s.y > 0 && n.y < h.y && s.y < h.y) {
      side.x = (n.x + s.x + h.x) / 3;
      side.y = static_cast<float>(0.25 * h.y +
                                  0.375 * (static_cast<double>(n.y) + s.y));
      side.r = r;
    }
  };
  place(chest.a, kJointRShoulder, kJointRHip);
  place(chest.b, kJointLShoulder, kJointLHip);
  const float k = 1 + g;
  const float S = bodyScale;
  // A zero direction marks the ring patch in HoldAndPull.
  HoldAndPull(chest.a, chest.prevA, Vec2{0, 0}, 0.08f * S, 0.16f * S, 0.06f * S,
              k);
  HoldAndPull(chest.b, chest.prevB, Vec2{0, 0}, 0.08f * S, 0.16f * S, 0.06f * S,
              k);
}

void BodyShapeProcessor::AddScaleRingPatch(Vec2 c, float R, float k) {
  std::vector<Vec2>& sources = scratchSources_;
  std::vector<Vec2>& targets = scratchTargets_;
  sources.clear();
  targets.clear();
  AppendDeformRing(sources, targets, c, R, k, workWidth, workHeight);
  if (sources.empty())
    return;
  // The patch reaches one pixel past the fixed ring on each side, so those anchors lie inside the
  // fitted rectangle.
  const float a = static_cast<float>(2.2 * static_cast<double>(R));
  BuildFittedMesh(sources, targets, 5, 5, Vec2{c.x - a - 1, c.y - a - 1},
                  Vec2{2 * a + 2, 2 * a + 2});
}

void BodyShapeProcessor::DeformArms(float x) {
  rightArmPoints.clear();
  leftArmPoints.clear();
  const float g = 0.1f * x;
  if (g == 0)
    return;
  // Missing joints are left out, not stored as zeros, so entries 0 and 1 are the first two found.
  // Without a shoulder these are elbow and wrist.
  for (int k : {kJointRShoulder, kJointRElbow, kJointRWrist}) {
    if (curPoints[k].x > 0)
      rightArmPoints.push_back(curPoints[k]);
  }
  for (int k : {kJointLShoulder, kJointLElbow, kJointLWrist}) {
    if (curPoints[k].x > 0)
      leftArmPoints.push_back(curPoints[k]);
  }
  const BodyContour& c = contour;
  const float H = workHeight;
  const double S = bodyScale;
  const float cx = torso.x;
  // A box whose top or bottom was cut off by the frame cannot place the bands.
  const bool boxUsable = c.top > 0 && c.bottom > 0 && c.bottom < H - 1;

  // The sine of the upper arm's angle to the horizontal; an arm whose two
  // points coincide has no angle and gets no band.
  auto armSine = [](const std::vector<Vec2>& arm, double* sine) {
    if (arm.size() < 2)
      return false;
    // An arm from (100, 300) to (130, 340) has length 50 and sine 0.8. A horizontal arm gives 0,
    // which makes the squeeze factor 1 and leaves its band unchanged.
    const double len = DeformDist(arm[0], arm[1]);
    if (!(len > 0))
      return false;
    *sine = std::fabs(static_cast<double>(arm[0].y) - arm[1].y) / len;
    return true;
  };
  // Keeps last time's band while its edges have hardly moved. At bodyScale 200 the limit is 32, or
  // 64 if the width changed by less than 24. Without a usable outer edge the inner one decides
  // alone.
  auto hold = [&](BodyBand& band, const BodyBand& prev, bool haveBoth) {
    const double di = DeformDist(band.inner, prev.inner);
    if (haveBoth) {
      const double m = std::max(di, DeformDist(band.outer, prev.outer));
      const double widthChange =
          std::fabs((static_cast<double>(band.side.x) - band.inner.x) -
                    (static_cast<double>(prev.side.x) - prev.inner.x));
      if (m < 0.16 * S || (m < 0.32 * S && widthChange < 0.12 * S))
        band = prev;
    } else if (di < 0.16 * S) {
      band = prev;
    }
  };

  double sine = 0;
  // The inner edge mirrors the outer edge about the box side: outerLeft 100 and left 200 give 300.
  // It must stay short of the body's centre.
  if (boxUsable && c.outerLeft < c.left && 2 * c.left - c.outerLeft < cx &&
      armSine(rightArmPoints, &sine)) {
    const Vec2 a1 = rightArmPoints[1];
    // With the arm's second point above the box, the band is lifted by one box height. These y
    // values count only in hold's distances, as the squeeze below runs over the full frame height.
    const float shift = a1.y < c.top ? c.top - c.bottom : 0;
    BodyBand band{{2 * c.left - c.outerLeft, c.bottom + shift},
                  {c.left, c.bottom + shift},
                  {c.outerLeft, c.top + shift}};
    const BodyBand& prev = armBands.prevRight;
    if (prev.outer.x > 0 && prev.inner.x > 0)
      hold(band, prev, true);
    else if (prev.inner.x > 0)
      hold(band, prev, false);
    // The band starts at its outer edge here, so a factor above 1 moves the box side towards the
    // body. The other arm starts at its inner edge and needs the opposite sign for the same
    // effect.
    const float f = static_cast<float>(1 - g * sine);
    armBands.right = band;
    AddBandSqueeze(
        {{band.outer.x, 0}, {band.side.x, H - 1}, {band.inner.x, H - 1}}, f);
    armBands.prevRight = band;
  } else {
    armBands.prevRight = BodyBand{};
  }

  if (boxUsable && cx < 2 * c.right - c.outerRight &&
      armSine(leftArmPoints, &sine)) {
    const Vec2 a1 = leftArmPoints[1];
    const float shift = a1.y < c.top ? c.top - c.bottom : 0;
    BodyBand band{{2 * c.right - c.outerRight, c.top + shift},
                  {c.right, c.bottom + shift},
                  {c.outerRight, c.bottom + shift}};
    const BodyBand& prev = armBands.prevLeft;
    if (prev.inner.x > 0)
      hold(band, prev, true);
    const float f = static_cast<float>(1 + g * sine);
    armBands.left = band;
    AddBandSqueeze(
        {{band.inner.x, 0}, {band.side.x, H - 1}, {band.outer.x, H - 1}}, f);
    armBands.prevLeft = band;
  } else {
    armBands.prevLeft = BodyBand{};
  }
}

// Moves the middle line of a vertical band sideways while both outer lines stay. The points must
// run from left to right.
void BodyShapeProcessor::AddBandSqueeze(const std::vector<Vec2>& polyline,
                                        float f) {
  if (polyline.size() != 3)
    return;
  const Vec2 p0 = polyline[0], p1 = polyline[1], p2 = polyline[2];
  const float W = workWidth;
  const float dx = p2.x - p0.x;
  const float dy = p2.y - p0.y;
  if (!(p0.x > 1) || !(p2.x < W - 2) || !(dx > 0))
    return;
  const int sx = static_cast<int>(dx / 5);
  const int sy = static_cast<int>(dy / 5);
  // A sample step under 8 pixels is refused, so the band must be at least 40 wide and 40 high. The
  // strict order of the three x values keeps the divisor of ratio above zero.
  if (sx <= 7 || sy <= 7 || !(p0.x < p1.x) || !(p1.x < p2.x))
    return;
  const float h = p1.x - p0.x;
  const float ratio = (p2.x - ((1 - f) * p0.x + f * p1.x)) / (p2.x - p1.x);
  std::vector<Vec2>& sources = scratchSources_;
  std::vector<Vec2>& targets = scratchTargets_;
  sources.clear();
  targets.clear();
  for (int iu = 0; iu < dx; iu += sx) {
    const float u = static_cast<float>(iu);
    // Both branches meet at the middle line. With lines at 100, 200 and 300 and f 1.08, x 200 goes
    // to 208 by the first; ratio is then 0.92 and x 250 goes to 254 by the second.
    const float tx = u <= h ? p0.x + f * u : p2.x - (p2.x - u - p0.x) * ratio;
    for (int iv = 0; iv < dy; iv += sy) {
      const float v = static_cast<float>(iv);
      sources.push_back({p0.x + u, p0.y + v});
      targets.push_back({tx, p0.y + v});
    }
  }
  if (!sources.empty()) {
    BuildFittedMesh(sources, targets, 5, 5, p0, Vec2{dx + 1, dy + 1});
  }
}

}  // namespace marlo::algorithm
