/*
 * Turns body key points into a warp mesh, one pass at a time. TrackPoints takes in the points and
 * measures their motion; RunPass then fills gaps, calms jitter, derives the head, torso and box,
 * runs the deform stages and copies out the mesh. The stages append to shared mesh lists through
 * BuildFittedMesh or AppendGridMesh, and each block's indices start at the node count so far.
 * Earlier points and circles outlive a pass and serve as the reference for steadiness, while the
 * skip flag stops a pass whose points are too few.
 */
#include "marlo/algorithm/body_shape_processor.h"

#include <algorithm>
#include <cmath>

#include "nexa/matrix/nexa_matrix.h"
#include "nexa/matrix/nexa_point_warp.h"
#include "nexa/nexa_base.h"

namespace marlo::algorithm {

namespace {

// Filler for a joint without a match. Its distance is stored as -1, and that sign is what
// SmoothPoints tests before it reads the displacement.
constexpr Vec2 kBodyNoDisp{-10000.0f, -10000.0f};

float BodyDist(Vec2 a, Vec2 b) {
  const float dx = a.x - b.x;
  const float dy = a.y - b.y;
  return std::sqrt(dx * dx + dy * dy);
}

double BodyDistD(double ax, double ay, double bx, double by) {
  return std::sqrt((ax - bx) * (ax - bx) + (ay - by) * (ay - by));
}

// A value that is not a number lands on `lo`: a mesh handed to the renderer
// stays finite whatever the control points were.
float BodyClamp(float v, float lo, float hi) {
  if (!(v >= lo))
    return lo;
  return v > hi ? hi : v;
}

// Splits each grid cell into two triangles along a shared diagonal. With base 25 and 5 columns the
// first cell gives 25, 30, 26 and 26, 30, 31. Indices are 16-bit, so the nodes of a whole pass
// must stay below 32768; eight part patches of 25 and the 20 by 20 frame mesh make 600.
void AppendBodyGridTriangles(std::vector<int16_t>& out,
                             int base,
                             int cols,
                             int rows) {
  for (int i = 1; i < rows; ++i) {
    for (int j = 1; j < cols; ++j) {
      const int a = base + (i - 1) * cols + (j - 1);
      const int b = base + i * cols + (j - 1);
      const int c = base + (i - 1) * cols + j;
      const int d = base + i * cols + j;
      const int16_t tri[6] = {static_cast<int16_t>(a), static_cast<int16_t>(b),
                              static_cast<int16_t>(c), static_cast<int16_t>(c),
                              static_cast<int16_t>(b), static_cast<int16_t>(d)};
      out.insert(out.end(), tri, tri + 6);
    }
  }
}

}  // namespace

BodyShapeProcessor::BodyShapeProcessor() {
  curPoints.reserve(kBodyPointCount);
  prevPoints.reserve(kBodyPointCount);
  smoothPoints.reserve(kBodyPointCount);
  valid.reserve(kBodyPointCount);
  distPrev.reserve(kBodyPointCount);
  dispPrev.reserve(kBodyPointCount);
  distSmooth.reserve(kBodyPointCount);
  dispSmooth.reserve(kBodyPointCount);
}

// Clears what belongs to one pass. The previous and smoothed points and the previous circles are
// left alone on purpose, as the next pass compares against them. A bodyScale of 0 means no scale
// was found.
void BodyShapeProcessor::ResetRun() {
  curPoints.clear();
  valid.clear();
  distPrev.clear();
  dispPrev.clear();
  distSmooth.clear();
  dispSmooth.clear();
  rightArmPoints.clear();
  leftArmPoints.clear();
  meshIndices.clear();
  meshTexCoords.clear();
  meshVertices.clear();
  meanDispPrev = Vec2{};
  meanDispSmooth = Vec2{};
  bodyScale = 0;
  maxDistPrev = meanDistPrev = 0;
  maxDistSmooth = meanDistSmooth = 0;
}

// Reads one leading element, which is not used, then three values per joint: x, y and a score.
// Joint 2 thus sits at indices 7, 8 and 9. History is compared here but not advanced, apart from a
// first fill, because the later steps still need the old points.
void BodyShapeProcessor::TrackPoints(const std::vector<int32_t>& bodyInput,
                                     bool no_flip,
                                     int32_t width,
                                     int32_t height) {
  workWidth = static_cast<float>(width);
  workHeight = static_cast<float>(height);
  noFlip = no_flip;
  skip = 0;
  ResetRun();
  // Too short an input ends the pass and drops the history, so tracking starts afresh with the
  // next full set.
  if (bodyInput.size() <= static_cast<size_t>(3 * numPoints)) {
    skip = 1;
    prevPoints.clear();
    smoothPoints.clear();
    return;
  }
  const bool havePrev = prevPoints.size() == static_cast<size_t>(numPoints);
  const bool haveSmooth = smoothPoints.size() == static_cast<size_t>(numPoints);
  int usable = 0, nPrev = 0, nSmooth = 0;
  for (int k = 0; k < numPoints; ++k) {
    const int32_t x = bodyInput[1 + 3 * k];
    const int32_t y = bodyInput[2 + 3 * k];
    const int32_t acc = bodyInput[3 + 3 * k];
    const float fx = static_cast<float>(x);
    // x must be at least 1 because later code reads x > 0 as "joint present". y is not tested.
    if (acc >= 1 && fx >= 1 && fx < workWidth - 1) {
      valid.push_back(1);
      // The later steps need rows counted from the top, so the other orientation is turned over
      // here and turned back in RunPass. In a frame 1280 high, row 100 becomes 1179.
      const float fy = noFlip ? static_cast<float>(y)
                              : workHeight - 1 - static_cast<float>(y);
      const Vec2 p{fx, fy};
      curPoints.push_back(p);
      ++usable;
      if (havePrev && prevPoints[k].x > 0) {
        const float d = BodyDist(prevPoints[k], p);
        const Vec2 disp{p.x - prevPoints[k].x, p.y - prevPoints[k].y};
        distPrev.push_back(d);
        dispPrev.push_back(disp);
        meanDispPrev.x += disp.x;
        meanDispPrev.y += disp.y;
        maxDistPrev = std::max(maxDistPrev, d);
        meanDistPrev += d;
        ++nPrev;
      } else {
        // Each path through the loop adds one entry to all six lists, so index k means the same
        // joint in each of them.
        distPrev.push_back(-1);
        dispPrev.push_back(kBodyNoDisp);
      }
      if (haveSmooth && smoothPoints[k].x > 0) {
        const float d = BodyDist(smoothPoints[k], p);
        const Vec2 disp{p.x - smoothPoints[k].x, p.y - smoothPoints[k].y};
        distSmooth.push_back(d);
        dispSmooth.push_back(disp);
        meanDispSmooth.x += disp.x;
        meanDispSmooth.y += disp.y;
        maxDistSmooth = std::max(maxDistSmooth, d);
        meanDistSmooth += d;
        ++nSmooth;
      } else {
        distSmooth.push_back(-1);
        dispSmooth.push_back(kBodyNoDisp);
      }
    } else {
      valid.push_back(0);
      curPoints.push_back(Vec2{});
      distPrev.push_back(-1);
      distSmooth.push_back(-1);
      dispPrev.push_back(kBodyNoDisp);
      dispSmooth.push_back(kBodyNoDisp);
    }
  }
  // The shoulder distance is the yardstick for later limits. With one shoulder missing, twice the
  // distance from the neck to the other stands in: 60 gives 120.
  if (valid[kJointRShoulder] && valid[kJointLShoulder]) {
    bodyScale =
        BodyDist(curPoints[kJointRShoulder], curPoints[kJointLShoulder]);
  } else if (valid[kJointNeck] && valid[kJointLShoulder]) {
    bodyScale = 2 * BodyDist(curPoints[kJointNeck], curPoints[kJointLShoulder]);
  } else if (valid[kJointNeck] && valid[kJointRShoulder]) {
    bodyScale = 2 * BodyDist(curPoints[kJointNeck], curPoints[kJointRShoulder]);
  }
  if (nPrev > 0) {
    meanDispPrev.x /= nPrev;
    meanDispPrev.y /= nPrev;
    meanDistPrev /= nPrev;
  }
  if (nSmooth > 0) {
    meanDispSmooth.x /= nSmooth;
    meanDispSmooth.y /= nSmooth;
    meanDistSmooth /= nSmooth;
  }
  // Done after the comparison above, so a first pass reports no motion instead of a false zero
  // distance.
  if (prevPoints.empty())
    prevPoints.assign(curPoints.begin(), curPoints.end());
  // Three joints and a scale are the least the later steps can work with. Dropping the history
  // keeps the next good pass from being compared with old positions.
  if (usable < 3 || bodyScale == 0) {
    skip = 1;
    prevPoints.clear();
    smoothPoints.clear();
  }
}

// Fills in missing joints while the body as a whole has moved little. A lost joint goes to its
// previous place plus the mean motion of the joints still seen: (200, 500) with a mean of (3, -2)
// gives (203, 498). It needs the means from TrackPoints and must run before the joints are
// counted.
void BodyShapeProcessor::RecoverPoints() {
  const float s = bodyScale;
  const bool havePrev = prevPoints.size() == static_cast<size_t>(numPoints);
  const bool haveSmooth = smoothPoints.size() == static_cast<size_t>(numPoints);
  if (havePrev && maxDistPrev < recoverMaxRatio * s &&
      meanDistPrev < recoverMeanRatio * s) {
    for (int k : trackIdx) {
      if (valid[k] != 0 || !(prevPoints[k].x > 0))
        continue;
      const Vec2 p{prevPoints[k].x + meanDispPrev.x,
                   prevPoints[k].y + meanDispPrev.y};
      curPoints[k] = p;
      // From here on the joint counts as found, in the head and torso totals below as well.
      valid[k] = 1;
      distPrev[k] = BodyDist(prevPoints[k], p);
      dispPrev[k] = meanDispPrev;
      if (haveSmooth && smoothPoints[k].x > 0) {
        distSmooth[k] = BodyDist(smoothPoints[k], p);
        dispSmooth[k] = Vec2{p.x - smoothPoints[k].x, p.y - smoothPoints[k].y};
      }
    }
  }
  headCount = torsoCount = 0;
  for (int k : headIdx)
    headCount += valid[k];
  for (int k : torsoIdx)
    torsoCount += valid[k];
  // Three joints in either group are enough to go on. The history is kept here, unlike in
  // TrackPoints.
  if (headCount < 3 && torsoCount < 3)
    skip = 1;
}

// Tells detector jitter from real movement. On jitter the joints are frozen at their previous
// places while the smoothed points creep towards the new ones; on real movement the new points
// stand. With too few steady joints both histories restart from the current points.
void BodyShapeProcessor::SmoothPoints() {
  double sumD = 0;
  double ax = 0, ay = 0, bx = 0, by = 0;
  int nS = 0, nP = 0, still = 0;
  const double stillLimit = 0.3 * static_cast<double>(bodyScale);
  for (int k : trackIdx) {
    if (distSmooth[k] >= 0) {
      sumD += distSmooth[k];
      ax += dispSmooth[k].x;
      ay += dispSmooth[k].y;
      ++nS;
    }
    if (distPrev[k] >= 0) {
      bx += dispPrev[k].x;
      by += dispPrev[k].y;
      ++nP;
      if (distSmooth[k] >= 0 && distPrev[k] < stillLimit)
        ++still;
    }
  }
  // A steady joint has both distances, so nS and nP are above zero here and both history lists
  // have their full length.
  if (still > 2) {
    const double m = sumD / nS;
    const double a = std::hypot(ax / nS, ay / nS);
    const double b = std::hypot(bx / nP, by / nP);
    // Jitter scatters, so its displacements cancel out: joints moved by +4 and -4 have a mean
    // distance of 4 but a mean displacement of 0. A shared movement makes the two about equal and
    // fails the first test.
    if (a * 1.2 < m && b < 2 * m && m < 0.1 * static_cast<double>(bodyScale)) {
      for (int k : trackIdx) {
        if (!(curPoints[k].x > 0))
          continue;
        const float sx = 0.8f * smoothPoints[k].x;
        const float cx = 0.2f * curPoints[k].x;
        const float sy = 0.8f * smoothPoints[k].y;
        const float cy = 0.2f * curPoints[k].y;
        // One fifth of the gap is closed per pass: 100 with a new reading of 110 becomes 102.
        smoothPoints[k] = Vec2{sx + cx, sy + cy};
        curPoints[k] = prevPoints[k];
      }
    }
    return;
  }
  prevPoints.assign(curPoints.begin(), curPoints.end());
  smoothPoints.assign(curPoints.begin(), curPoints.end());
}

// Derives the head circle, the torso circle and the box from the settled points. It relies on
// headCount and torsoCount from RecoverPoints, and must run before the deform stages, which read
// all three shapes.
void BodyShapeProcessor::BuildContour() {
  const float W = workWidth;
  const float H = workHeight;
  const double S = bodyScale;
  const std::vector<Vec2>& p = curPoints;

  // Head circle.
  head = BodyCircle{};
  float cx = 0, cy = 0, radius = 0;
  // Two head joints suffice only if they are the ears, one on each side of the neck.
  const bool earsAroundNeck = headCount == 2 && p[kJointREar].x > 0 &&
                              p[kJointREar].x < p[kJointNeck].x &&
                              p[kJointNeck].x < p[kJointLEar].x;
  if (p[kJointRShoulder].x > 0 && p[kJointLShoulder].x > 0 &&
      (headCount >= 3 || earsAroundNeck)) {
    float sumY = 0, minX = W - 1, maxX = 0;
    for (int k : headIdx) {
      if (!(p[k].x > 0))
        continue;
      sumY += p[k].y;
      minX = std::min(minX, p[k].x);
      maxX = std::max(maxX, p[k].x);
    }
    cy = sumY / headCount;
    const float margin = 0.1f * (maxX - minX);
    float sumX = 0;
    int c = 0;
    for (int k : headIdx) {
      if (p[k].x > 0 && p[k].x >= minX - margin && p[k].x <= maxX + margin) {
        sumX += p[k].x;
        ++c;
      }
    }
    // With just the ears, the neck joins the average: 180, 240 and 216 give 212.
    if (headCount == 2)
      cx = (sumX + p[kJointNeck].x) / (c + 1);
    else if (c > 0)
      cx = sumX / c;
    if (c > 0) {
      double sumDist = 0;
      for (int k : headIdx) {
        if (p[k].x > 0 && p[k].x >= minX - margin && p[k].x <= maxX + margin)
          sumDist += BodyDistD(cx, cy, p[k].x, p[k].y);
      }
      // Twice the mean distance from the centre, so distances of 30, 40 and 50 give 80.
      radius = static_cast<float>(2 * sumDist / c);
    }
    if (cx > 0 && radius > 0)
      cy = cy - 0.2f * radius;
    head = BodyCircle{cx, cy, radius};
  }
  if (prevHead.r > 0 && prevHead.x > 0 &&
      (p[kJointRHip].x > 0 || p[kJointLHip].x > 0)) {
    const double d = BodyDistD(head.x, head.y, prevHead.x, prevHead.y);
    // At bodyScale 200 the old circle is kept for a shift under 32, or under 64 if the radius
    // changed by less than 24. prevHead is set only when a head ring was used last time.
    if (d < 0.16 * S || (d < 0.32 * S && std::fabs(static_cast<double>(head.r) -
                                                   prevHead.r) < 0.12 * S)) {
      head = prevHead;
    }
  }
  if (head.x > 0 && head.r == 0 && prevHead.r > 0)
    head.r = prevHead.r;

  // Torso box.
  torso = BodyCircle{};
  if (torsoCount > 2) {
    float sx = 0, sy = 0;
    for (int k : torsoIdx) {
      if (p[k].x > 0) {
        sx += p[k].x;
        sy += p[k].y;
      }
    }
    const float tx = sx / torsoCount;
    float ty = sy / torsoCount;
    int na = 0, nb = 0;
    float sa = 0, sb = 0;
    for (int k : torsoIdx) {
      if (!(p[k].x > 0))
        continue;
      if (p[k].y > ty) {
        ++nb;
        sb += p[k].y;
      } else if (p[k].y < ty) {
        ++na;
        sa += p[k].y;
      }
    }
    const float n = static_cast<float>(torsoCount);
    if (na > 0 && na < 0.36f * n)
      ty = ty - 0.25f * (sb - ty);
    else if (nb > 0 && nb < 0.36f * n)
      ty = ty + 0.25f * (ty - sa);
    float sumDist = 0;
    for (int k : torsoIdx) {
      if (p[k].x > 0)
        sumDist += BodyDist(Vec2{tx, ty}, p[k]);
    }
    // 1.2 times the mean distance of the torso joints from the centre: 100 gives 120.
    torso = BodyCircle{tx, ty, 1.2f * sumDist / n};
  }
  if (prevTorso.r > 0 && prevTorso.x > 0) {
    const double d = BodyDistD(torso.x, torso.y, prevTorso.x, prevTorso.y);
    // Tighter than for the head: at bodyScale 200 the limits are 12.4, or 24.8 with a radius
    // change under 20.
    if (d < 0.062 * S ||
        (d < 0.124 * S &&
         std::fabs(static_cast<double>(torso.r) - prevTorso.r) < 0.1 * S)) {
      torso = prevTorso;
    }
  }

  // Contour.
  contour = BodyContour{};
  if (torso.x > 0) {
    float s = torso.r;
    if (s == 0 && prevTorso.r > 0)
      s = prevTorso.r;
    if (s > 0) {
      BodyContour& c = contour;
      c.left = std::max(torso.x - s, 0.0f);
      c.right = std::min(torso.x + s, W - 1);
      c.top = std::max(torso.y - s, 0.0f);
      // 1.65 head radii is where the head ring has its lowest moved point, so the torso grid
      // begins where the ring ends. A head at row 200 with radius 80 puts the top at 332.
      if (head.x > 0 && head.r > 0)
        c.top = std::min(1.65f * head.r + head.y, H - 1);
      c.bottom = std::min(torso.y + s, H - 1);
      c.outerLeft = std::max(torso.x - 1.5f * s, 0.0f);
      c.outerRight = std::min(torso.x + 1.5f * s, W - 1);
      // The middle of the box after clamping, which can differ from torso.x: a centre of 50 with
      // radius 100 gives a box from 0 to 150 and a middle of 75.
      c.centreX = 0.25f * (2 * c.left + 2 * c.right);
      // waistRatio is measured from the bottom up. With top 300, bottom 800 and a ratio of 0.4 the
      // waist is at 600.
      c.waistY = c.bottom + (c.top - c.bottom) * waistRatio;
    }
  }
  const float xMax = std::max(W - 1, 0.0f);
  const float yMax = std::max(H - 1, 0.0f);
  for (float* v : {&contour.left, &contour.right, &contour.outerLeft,
                   &contour.outerRight, &contour.centreX})
    *v = BodyClamp(*v, 0, xMax);
  for (float* v : {&contour.top, &contour.bottom, &contour.waistY})
    *v = BodyClamp(*v, 0, yMax);

  // Hand-over to the next pass.
  prevPoints.assign(curPoints.begin(), curPoints.end());
  if (smoothPoints.size() == curPoints.size()) {
    for (size_t k = 0; k < curPoints.size(); ++k) {
      // A joint that was absent from the smoothed set starts at its current place instead of
      // creeping in from 0.
      if (smoothPoints[k].x == 0 && curPoints[k].x > 0)
        smoothPoints[k] = curPoints[k];
    }
  }
  // The stages append to these lists, so they must run after this point.
  meshIndices.clear();
  meshTexCoords.clear();
  meshVertices.clear();
}

// Lays a regular grid over the rectangle, lets the fit bend it by the control pairs, and appends
// it in frame coordinates. Straight nodes become texture coordinates and bent nodes become
// vertices. Both buffers belong to this method and are freed on each way out after the allocation.
void BodyShapeProcessor::BuildFittedMesh(const std::vector<Vec2>& sources,
                                         const std::vector<Vec2>& targets,
                                         int32_t cols,
                                         int32_t rows,
                                         Vec2 origin,
                                         Vec2 size) {
  const size_t count = std::min(sources.size(), targets.size());
  // Fewer than two columns or rows would divide by zero in the step sizes below.
  if (cols < 2 || rows < 2 || !(size.x > 0) || !(size.y > 0))
    return;
  const float rw = size.x;
  const float rh = size.y;
  const float gx = std::max(rw / (cols - 1), 1.0f);
  const float gy = std::max(rh / (rows - 1), 1.0f);
  const int64_t bytes = int64_t{rows} * cols * 2 * sizeof(float);
  float* in = static_cast<float*>(nexa_malloc(bytes));
  float* out = static_cast<float*>(nexa_malloc(bytes));
  if (!in || !out) {
    nexa_free(in);
    nexa_free(out);
    return;
  }
  // A rectangle narrower than the grid has steps of one pixel: the nodes
  // past its edge stay on it.
  for (int i = 0; i < rows; ++i) {
    for (int j = 0; j < cols; ++j) {
      float* node = in + 2 * (i * cols + j);
      // The last column is set to the last pixel, not to 1: for a width of 720 that is 719/720.
      node[0] = BodyClamp(j < cols - 1 ? j * gx / rw : (rw - 1) / rw, 0, 1);
      node[1] = BodyClamp(i < rows - 1 ? i * gy / rh : (rh - 1) / rh, 0, 1);
    }
  }
  std::copy(in, in + 2 * rows * cols, out);
  nexa_image inGrid, outGrid;
  nexa_matrix_init(&inGrid, rows, cols, 1, NEXA_CODE(2, 6));
  nexa_matrix_set_data(&inGrid, in, bytes);
  nexa_matrix_init(&outGrid, rows, cols, 1, NEXA_CODE(2, 6));
  nexa_matrix_set_data(&outGrid, out, bytes);

  fitSources_.clear();
  fitTargets_.clear();
  for (size_t k = 0; k < count; ++k) {
    // Source and target pass through the same clamp, so a fixed pair outside the rectangle is
    // still fixed afterwards, only on its edge.
    fitSources_.push_back(BodyClamp(sources[k].x - origin.x, 0, rw - 1) / rw);
    fitSources_.push_back(BodyClamp(sources[k].y - origin.y, 0, rh - 1) / rh);
    fitTargets_.push_back(BodyClamp(targets[k].x - origin.x, 0, rw - 1) / rw);
    fitTargets_.push_back(BodyClamp(targets[k].y - origin.y, 0, rh - 1) / rh);
  }
  // Targets before sources: the field is centred on the sources. A refused
  // fit leaves the unmoved copy, which draws the frame unchanged.
  nexa_point_warp_fit(&outGrid, &inGrid, fitTargets_.data(), fitSources_.data(),
                      static_cast<int>(count), 0.1f, 0.2f);

  // Taken before the nodes are appended, so that the triangles refer to this grid and not to an
  // earlier patch.
  const int base = static_cast<int>(meshVertices.size() / 2);
  const float xMax = (workWidth - 1.0f) / workWidth;
  const float yMax = (workHeight - 1.0f) / workHeight;
  for (int n = 0; n < rows * cols; ++n) {
    float wx = out[2 * n], wy = out[2 * n + 1];
    float tx = in[2 * n], ty = in[2 * n + 1];
    // Converts from the rectangle to the frame: origin 100, width 200 and a node at 0.5 give
    // 200/720 in a frame 720 wide. A rectangle as wide as the frame skips this and is taken to
    // start at 0.
    if (rw != workWidth) {
      wx = (wx * rw + origin.x) / workWidth;
      tx = (tx * rw + origin.x) / workWidth;
    }
    if (rh != workHeight) {
      wy = (wy * rh + origin.y) / workHeight;
      ty = (ty * rh + origin.y) / workHeight;
    }
    // A rectangle reaching past the frame (a body partly outside it) maps
    // there; the mesh stays on the frame's pixels, as the grid meshes do,
    // so that the flip of an upside-down frame keeps it there too.
    meshVertices.push_back(BodyClamp(wx, 0, xMax) * 2 - 1);
    meshVertices.push_back(BodyClamp(wy, 0, yMax) * 2 - 1);
    meshTexCoords.push_back(BodyClamp(tx, 0, xMax));
    meshTexCoords.push_back(BodyClamp(ty, 0, yMax));
  }
  AppendBodyGridTriangles(meshIndices, base, cols, rows);
  nexa_free(in);
  nexa_free(out);
}

// Uses the control points themselves as mesh nodes, with no fit. Consecutive runs of cols entries
// form the rows, so the caller's order fixes the triangles. In a frame 720 wide, x 360 becomes
// texture 0.5 and vertex 0.
void BodyShapeProcessor::AppendGridMesh(const std::vector<Vec2>& sources,
                                        const std::vector<Vec2>& targets,
                                        int32_t cols,
                                        int32_t rows) {
  if (rows <= 0 || cols <= 0)
    return;
  const size_t n = static_cast<size_t>(rows) * cols;
  // Short lists add nothing at all, as the triangles would otherwise point past the nodes.
  if (sources.size() < n || targets.size() < n)
    return;
  const float W = workWidth;
  const float H = workHeight;
  const int base = static_cast<int>(meshVertices.size() / 2);
  for (size_t k = 0; k < n; ++k) {
    meshTexCoords.push_back(BodyClamp(sources[k].x, 0, W - 1) / W);
    meshTexCoords.push_back(BodyClamp(sources[k].y, 0, H - 1) / H);
    meshVertices.push_back(BodyClamp(targets[k].x, 0, W - 1) * 2 / W - 1);
    meshVertices.push_back(BodyClamp(targets[k].y, 0, H - 1) * 2 / H - 1);
  }
  AppendBodyGridTriangles(meshIndices, base, cols, rows);
}

// TrackPoints must have run first for this frame. If no mesh results, the three output lists are
// not touched and keep whatever the caller had in them.
void BodyShapeProcessor::RunPass(const float params[8],
                                 std::vector<int16_t>& outIndices,
                                 std::vector<float>& outTexCoords,
                                 std::vector<float>& outVertices) {
  // Without a full set of key points taken in there is nothing to track.
  if (curPoints.size() != static_cast<size_t>(numPoints))
    skip = 1;
  if (skip == 0)
    RecoverPoints();
  // Tested again because RecoverPoints can set skip itself.
  if (skip == 0) {
    SmoothPoints();
    BuildContour();
    DeformParts(params);
    DeformHeadAndTorso(params);
  }
  if (!meshIndices.empty()) {
    outIndices.assign(meshIndices.begin(), meshIndices.end());
    outTexCoords.assign(meshTexCoords.begin(), meshTexCoords.end());
    outVertices.assign(meshVertices.begin(), meshVertices.end());
    // Undoes the turn made in TrackPoints, for texture and vertices alike, by way of whole pixel
    // rows. At height 1280 a texture value of 0.25 is row 320, which becomes row 959 and about
    // 0.749; the matching vertex goes from -0.5 to about 0.498.
    if (!noFlip) {
      const float H = workHeight;
      for (size_t i = 1; i < outTexCoords.size(); i += 2) {
        const float v = outTexCoords[i];
        outTexCoords[i] = ((H - 1) - std::trunc(v * H)) / H;
      }
      const double h = workHeight;
      for (size_t i = 1; i < outVertices.size(); i += 2) {
        const double y = outVertices[i];
        outVertices[i] = static_cast<float>(
            2.0 * ((h - 1) - std::trunc((y + 1) * h * 0.5)) / h - 1);
      }
    }
  }
  meshIndices.clear();
  meshTexCoords.clear();
  meshVertices.clear();
}

}  // namespace marlo::algorithm
