/*
 * Adjusts face landmarks by plain geometry and, for the irises, by the grey values of the frame.
 * The mouth, smoothing and stretch functions work on the landmark list alone. BuildEyeWhiteMask
 * and FitIrisContours first divide the landmarks by a scale to reach frame pixels, then handle
 * both eyes of each face through ComputeIrisThresholds and RefitIrisContour. Those two helpers
 * share the border check and the bounds-checked sampler, and walk along a line through the iris
 * centre parallel to the lid corners. FitIrisContours finally multiplies by the scale again to
 * return to the caller's units.
 */
#include "marlo/algorithm/landmark_refine.h"

#include <string.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "opencv2/imgproc.hpp"

namespace marlo {
namespace algorithm {
namespace {

constexpr int kP = kRefinePointCount;
// Margin kept between an iris and the frame border, in pixels.
constexpr int kFrameMargin = 2;
constexpr int kDarkSamplesForEdge = 3;
constexpr int kMinIrisSamples = 5;

// Distance in the image plane; z is left out because it holds visibility, not depth.
float Dist(const Vec3& a, const Vec3& b) {
  return std::hypot(a.x - b.x, a.y - b.y);
}

IntPoint Trunc(const Vec3& p) {
  return IntPoint{static_cast<int>(p.x), static_cast<int>(p.y)};
}

// An iris of this radius around `c` stays clear of the frame border.
bool IrisInsideFrame(IntPoint c, float radius, int height, int width) {
  // The finite and positive tests come first so that a NaN or collapsed radius is refused. With
  // radius 10 and width 100, c.x may run from 11 to 87.
  return std::isfinite(radius) && radius > 0.f && c.x - radius > 0 &&
         c.x + radius + kFrameMargin < width && c.y - radius > 0 &&
         c.y + radius + kFrameMargin < height;
}

// The first byte of the pixel at (x, y); false outside the frame.
bool Sample(const uint8_t* pixels,
            int height,
            int width,
            float x,
            float y,
            int* value) {
  // Truncation toward zero, as the positions are taken.
  if (!(x > -1.f && y > -1.f && x < width && y < height))
    return false;
  // Values between -1 and 0 truncate to 0, which is why the test above admits them. Written as a
  // negated conjunction, that test also turns NaN away before the casts.
  const int col = static_cast<int>(x), row = static_cast<int>(y);
  *value = pixels[(static_cast<size_t>(row) * width + col) * 3];
  return true;
}

// The callers replace a scale that is not positive by 1 first, so these divisions never meet zero.
// z is carried over unchanged.
std::vector<Vec3> Scaled(const std::vector<Vec3>& points, Vec2 scale) {
  std::vector<Vec3> out(points);
  for (Vec3& p : out) {
    p.x /= scale.x;
    p.y /= scale.y;
  }
  return out;
}

}  // namespace

std::vector<Vec3> CloseMouthLandmarks(std::vector<Vec3> landmarks,
                                      bool flipped) {
  const size_t faces = landmarks.size() / kP;
  for (size_t f = 0; f < faces; ++f) {
    Vec3* p = landmarks.data() + f * kP;
    // One lip is walked from 193 to 209 and the other back from 224 to 210, giving a closed
    // outline. The pointers stay valid because the list is not resized while they are in use.
    std::vector<const Vec3*> poly;
    for (int k = 193; k <= 209; ++k)
      poly.push_back(&p[k]);
    for (int k = 224; k >= 210; --k)
      poly.push_back(&p[k]);
    // Shoelace sum, twice the signed area. The sign depends on the winding, which turns with a
    // flipped face, so only the magnitude is used.
    float twice = 0.f;
    for (size_t i = 0; i < poly.size(); ++i) {
      const Vec3& a = *poly[i];
      const Vec3& b = *poly[(i + 1) % poly.size()];
      twice += a.x * b.y - b.x * a.y;
    }
    const float area = std::fabs(twice) / 2.f;
    const float dx = p[193].x - p[209].x, dy = p[193].y - p[209].y;
    const float d2 = dx * dx + dy * dy;
    // Corners on one spot give no ratio to judge the mouth by.
    if (!(d2 > 0.f))
      continue;
    // The area is set against the squared corner distance, so the ratio does not depend on face
    // size. Corners 100 apart give 0.3 * 10000 = 3000, so an inner area of 300 yields t = 0.1 and
    // 750 yields 0.25.
    const float t = area / (0.3f * d2);
    if (!(t < 0.25f))
      continue;
    // There are 17 points in the first sum and 15 in the second, so dividing by 8.5 and 7.5 gives
    // twice each mean height. That matches v, the sum of two corner heights: the mouth is closed
    // only if the mean corner height lies between the two groups, in the order the flip setting
    // implies.
    float upper = 0.f, lower = 0.f;
    for (int k = 176; k <= 192; ++k)
      upper += p[k].y;
    for (int k = 225; k <= 239; ++k)
      lower += p[k].y;
    const float v = p[193].y + p[209].y;
    const bool between = flipped ? (v < upper / 8.5f && v > lower / 7.5f)
                                 : (v > upper / 8.5f && v < lower / 7.5f);
    if (!between)
      continue;
    // The weight falls linearly from 1 at t = 0.1 to 0 at t = 0.25, so the lips do not jump at the
    // limit; t = 0.175 gives 0.5.
    const float w = t < 0.1f ? 1.f : 1.f - (t - 0.1f) / 0.15f;
    for (int k = 0; k < 15; ++k) {
      Vec3& a = p[194 + k];
      Vec3& b = p[210 + k];
      // Both midpoints are taken before either lip point is written, so the pair moves
      // symmetrically. The corners 193 and 209 are outside the pairs and stay put.
      const float mx = (a.x + b.x) / 2.f, my = (a.y + b.y) / 2.f;
      a.x = a.x * (1.f - w) + mx * w;
      a.y = a.y * (1.f - w) + my * w;
      b.x = b.x * (1.f - w) + mx * w;
      b.y = b.y * (1.f - w) + my * w;
    }
  }
  return landmarks;
}

std::vector<Vec3> SmoothLandmarksWithPrevious(std::vector<Vec3> current,
                                              std::vector<Vec3> previous) {
  if (previous.empty())
    return current;
  struct Box {
    float x0, y0, x1, y1, area;
  };
  // The face box spans only points 0, 16 and 32, which keeps the other landmarks from influencing
  // the match.
  auto box_of = [](const Vec3* p) {
    Box b{p[0].x, p[0].y, p[0].x, p[0].y, 0.f};
    for (int k : {16, 32}) {
      b.x0 = std::min(b.x0, p[k].x);
      b.y0 = std::min(b.y0, p[k].y);
      b.x1 = std::max(b.x1, p[k].x);
      b.y1 = std::max(b.y1, p[k].y);
    }
    b.area = (b.x1 - b.x0) * (b.y1 - b.y0);
    return b;
  };
  std::vector<Box> before;
  for (size_t f = 0; f < previous.size() / kP; ++f)
    before.push_back(box_of(previous.data() + f * kP));
  for (size_t f = 0; f < current.size() / kP; ++f) {
    Vec3* cur = current.data() + f * kP;
    const Box now = box_of(cur);
    const float r = 0.1f * (now.x1 - now.x0);
    // The first previous face with enough overlap wins and ends the search. A face without a match
    // keeps its current points.
    for (size_t g = 0; g < before.size(); ++g) {
      const Box& old = before[g];
      const float iw = std::min(now.x1, old.x1) - std::max(now.x0, old.x0);
      const float ih = std::min(now.y1, old.y1) - std::max(now.y0, old.y0);
      if (!(iw > 0.f && ih > 0.f))
        continue;
      const float inter = iw * ih;
      // Intersection over union. Two equal boxes shifted sideways by a third of their width share
      // 2/3 of a box out of 4/3, which is exactly the 0.5 limit; the small constant lowers the
      // result a little.
      if (inter / (old.area + now.area - inter + 0.0001f) < 0.5f)
        continue;
      const Vec3* prev = previous.data() + g * kP;
      for (int k = 70; k <= 86; ++k) {
        const float d = std::hypot(cur[k].x - prev[k].x, cur[k].y - prev[k].y);
        // Small movements are damped more than large ones. With r = 24, a point that moved 12 gets
        // a = 0.5 and travels 6, while one that moved 24 or more is taken as it is.
        const float a = d >= r ? 1.f : d / r;
        cur[k].x = prev[k].x * (1.f - a) + cur[k].x * a;
        cur[k].y = prev[k].y * (1.f - a) + cur[k].y * a;
      }
      break;
    }
  }
  return current;
}

// Scales 13 consecutive points about the midpoint of the group's fourth and tenth points. The
// caller must make sure that first + 13 points exist, as nothing is checked here.
std::vector<Vec3> ScaleLandmarkGroup(const std::vector<Vec3>& landmarks,
                                     int first,
                                     float ax,
                                     float ay) {
  const float cx = (landmarks[first + 3].x + landmarks[first + 9].x) / 2.f;
  const float cy = (landmarks[first + 3].y + landmarks[first + 9].y) / 2.f;
  std::vector<Vec3> out;
  for (int k = first; k < first + 13; ++k) {
    const Vec3& p = landmarks[k];
    out.push_back(Vec3{(p.x - cx) * ax + cx, (p.y - cy) * ay + cy, p.z});
  }
  return out;
}

std::vector<Vec3> StretchLandmarkGroups(const std::vector<Vec3>& landmarks) {
  if (landmarks.size() < 240)
    return landmarks;
  // The list is rebuilt in order: 150 points, two groups of 13, then the rest from 176. Since 150
  // + 26 = 176, every index keeps its meaning.
  std::vector<Vec3> out(landmarks.begin(), landmarks.begin() + 150);
  for (int first : {150, 163}) {
    const std::vector<Vec3> g = ScaleLandmarkGroup(landmarks, first, 1.f, 1.2f);
    out.insert(out.end(), g.begin(), g.end());
  }
  out.insert(out.end(), landmarks.begin() + 176, landmarks.end());
  return out;
}

void ComputeIrisThresholds(IntPoint a,
                           IntPoint b,
                           IntPoint c,
                           int height,
                           int width,
                           const uint8_t* pixels,
                           float radius,
                           int* low,
                           int* high) {
  *low = kIrisLowDefault;
  *high = kIrisHighDefault;
  // The defaults are already stored, so each early return leaves usable thresholds.
  if (!pixels || !IrisInsideFrame(c, radius, height, width))
    return;
  const float dx = static_cast<float>(b.x - a.x);
  const float dy = static_cast<float>(b.y - a.y);
  const float n = std::hypot(dx, dy);
  // Lid corners on one pixel give no direction to sample along.
  if (!(n > 0.f))
    return;
  // Samples lie between 0.45 and 0.8 of the radius on each side, leaving out the middle and the
  // rim. For radius 30 that is 13 to 24 in steps of 2, six samples a side.
  const int h = static_cast<int>(0.45f * radius);
  const int g = static_cast<int>(0.8f * radius);
  const int step = (g - h + 1) / 8 + 1;
  std::vector<int> samples;
  auto take = [&](int t) {
    int v = 0;
    if (Sample(pixels, height, width, c.x + dx * t / n, c.y + dy * t / n, &v))
      samples.push_back(v);
  };
  for (int t = h; t <= g; t += step)
    take(t);
  for (int t = -h; t >= -g; t -= step)
    take(t);
  // Requiring five samples also keeps count - 1 below from being zero.
  if (samples.size() < kMinIrisSamples)
    return;
  long sum = 0;
  for (int s : samples)
    sum += s;
  const long count = static_cast<long>(samples.size());
  const long mean = sum / count;
  double sq = 0;
  for (int s : samples)
    sq += static_cast<double>(s - mean) * (s - mean);
  // Standard deviation with n - 1. A flat band of grey 50 has deviation 0, so low becomes 50 and
  // high, with its deviation floor of 10, becomes 4 * 10 + 50 = 90.
  const double sd = std::sqrt(sq / (count - 1));
  *low = std::clamp(static_cast<int>(2 * sd + mean), 20, 60);
  *high = std::clamp(
      static_cast<int>(4 * std::max(static_cast<int>(sd), 10) + mean), 80, 110);
}

void BuildEyeWhiteMask(const std::vector<Vec3>& landmarks,
                       Vec2 scale,
                       int height,
                       int width,
                       const uint8_t* pixels,
                       uint8_t* mask,
                       int* low,
                       int* high,
                       int face_count) {
  *low = kIrisLowDefault;
  *high = kIrisHighDefault;
  // The mask is left untouched on this path; only the thresholds have been set.
  if (face_count <= 0 || !mask || width <= 0 || height <= 0)
    return;
  const size_t bytes = static_cast<size_t>(width) * height;
  if (landmarks.size() != static_cast<size_t>(face_count) * kP) {
    memset(mask, 1, bytes);
    return;
  }
  if (!(scale.x > 0.f && scale.y > 0.f))
    scale = Vec2{1.f, 1.f};
  *low = 255;
  *high = 0;
  const std::vector<Vec3> w = Scaled(landmarks, scale);
  // The matrix wraps the caller's buffer without copying, so the fills below write straight into
  // the mask, which must hold height * width bytes without row padding.
  cv::Mat image(height, width, CV_8UC1, mask);
  image.setTo(0);
  for (int f = 0; f < face_count; ++f) {
    const Vec3* p = w.data() + static_cast<size_t>(f) * kP;
    std::vector<cv::Point> eye1, eye2;
    for (int k = 106; k <= 116; ++k)
      eye1.emplace_back(Trunc(p[k]).x, Trunc(p[k]).y);
    for (int k = 127; k >= 117; --k)
      eye1.emplace_back(Trunc(p[k]).x, Trunc(p[k]).y);
    for (int k = 138; k >= 128; --k)
      eye2.emplace_back(Trunc(p[k]).x, Trunc(p[k]).y);
    for (int k = 139; k <= 149; ++k)
      eye2.emplace_back(Trunc(p[k]).x, Trunc(p[k]).y);
    cv::fillConvexPoly(image, eye1, cv::Scalar(255), cv::LINE_8, 0);
    cv::fillConvexPoly(image, eye2, cv::Scalar(255), cv::LINE_8, 0);
    int l1, h1, l2, h2;
    // Point 259 is the iris centre and 240 lies on its contour, so their distance serves as the
    // radius. The second eye uses 279 and 260 in the same way.
    ComputeIrisThresholds(Trunc(p[117]), Trunc(p[116]), Trunc(p[259]), height,
                          width, pixels, Dist(p[240], p[259]), &l1, &h1);
    ComputeIrisThresholds(Trunc(p[138]), Trunc(p[139]), Trunc(p[279]), height,
                          width, pixels, Dist(p[260], p[279]), &l2, &h2);
    *low = std::min({*low, l1, l2});
    *high = std::max({*high, h1, h2});
  }
}

void RefitIrisContour(std::vector<Vec3>* points,
                      IntPoint a,
                      IntPoint b,
                      IntPoint c,
                      int height,
                      int width,
                      float radius,
                      int threshold,
                      const uint8_t* pixels,
                      size_t first) {
  // The contour takes 19 points from `first` and the centre is the twentieth, so all 20 must
  // exist.
  if (!pixels || !IrisInsideFrame(c, radius, height, width) ||
      points->size() < first + 20) {
    return;
  }
  const int n_max = static_cast<int>(1.1f * radius);
  const float dx = static_cast<float>(b.x - a.x);
  const float dy = static_cast<float>(b.y - a.y);
  const float n = std::hypot(dx, dy);
  if (!(n > 0.f))
    return;
  // Samples outside the frame count as not dark.
  auto dark = [&](int t) {
    int v = 0;
    return Sample(pixels, height, width, c.x + dx * t / n, c.y + dy * t / n,
                  &v) &&
           threshold > v;
  };
  // Scanning inward, the third dark sample marks the edge, placed two pixels further out. Bright
  // samples do not reset the count, and with fewer than three dark ones the edge stays at the scan
  // limit.
  int outer = n_max, count = 0;
  for (int t = n_max; t >= 1; --t) {
    if (dark(t) && ++count == kDarkSamplesForEdge) {
      outer = t + 2;
      break;
    }
  }
  int inner = -n_max;
  count = 0;
  for (int t = -n_max; t <= -1; ++t) {
    if (dark(t) && ++count == kDarkSamplesForEdge) {
      inner = t - 2;
      break;
    }
  }
  // Edges at 14 and -10 give a shift of 2 and a half width of 12 along the lid direction.
  const int shift = (outer + inner) / 2;
  const int half = (outer - inner) / 2;
  const Vec2 centre{static_cast<float>(static_cast<int>(c.x + dx * shift / n)),
                    static_cast<float>(static_cast<int>(c.y + dy * shift / n))};
  const float factor = half / radius;
  Vec3* p = points->data() + first;
  p[19].x = centre.x;
  p[19].y = centre.y;
  // The contour is scaled about the old centre c, which was passed by value, so having already
  // overwritten point 19 does no harm.
  for (int k = 0; k < 19; ++k) {
    p[k].x = (p[k].x - c.x) * factor + centre.x;
    p[k].y = (p[k].y - c.y) * factor + centre.y;
  }
}

void FitIrisContours(std::vector<Vec3>* landmarks,
                     Vec2 scale,
                     int height,
                     int width,
                     const uint8_t* pixels,
                     int threshold,
                     int face_count) {
  if (face_count <= 0 ||
      landmarks->size() < static_cast<size_t>(face_count) * kP) {
    return;
  }
  if (!(scale.x > 0.f && scale.y > 0.f))
    scale = Vec2{1.f, 1.f};
  std::vector<Vec3> w = Scaled(*landmarks, scale);
  for (int f = 0; f < face_count; ++f) {
    const size_t base = static_cast<size_t>(f) * kP;
    Vec3* p = w.data() + base;
    // The callee changes points in place and never resizes w, so p remains valid across both
    // calls.
    RefitIrisContour(&w, Trunc(p[117]), Trunc(p[116]), Trunc(p[259]), height,
                     width, Dist(p[240], p[259]), threshold, pixels,
                     base + 240);
    RefitIrisContour(&w, Trunc(p[138]), Trunc(p[139]), Trunc(p[279]), height,
                     width, Dist(p[260], p[279]), threshold, pixels,
                     base + 260);
    // A nearly closed eye shows no iris: its contour collapses on the
    // centre.
    auto int_dist = [](const Vec3& a, const Vec3& b) {
      const IntPoint ia = Trunc(a), ib = Trunc(b);
      return std::hypot(static_cast<float>(ia.x - ib.x),
                        static_cast<float>(ia.y - ib.y));
    };
    // Runs after the refit, so the contour collapses on the refitted centre. A width of 50 with an
    // opening of 1 exceeds the factor of 6; an opening of 10 does not.
    if (int_dist(p[116], p[117]) > 6.f * Dist(p[111], p[122])) {
      for (int k = 240; k <= 258; ++k) {
        p[k].x = p[259].x;
        p[k].y = p[259].y;
      }
    }
    if (int_dist(p[138], p[139]) > 6.f * Dist(p[133], p[144])) {
      for (int k = 260; k <= 278; ++k) {
        p[k].x = p[279].x;
        p[k].y = p[279].y;
      }
    }
  }
  for (size_t i = 0; i < w.size(); ++i) {
    (*landmarks)[i].x = w[i].x * scale.x;
    (*landmarks)[i].y = w[i].y * scale.y;
  }
}

}  // namespace algorithm
}  // namespace marlo
