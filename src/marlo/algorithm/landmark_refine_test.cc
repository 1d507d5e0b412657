// Landmark refinement and eye masks: closing the mouth, smoothing against
// the previous frame (both also against the numpy model on random faces),
// the eyebrow stretch, the eye-white mask, the iris thresholds and refit,
// and frames whose irises reach the border.
#include "marlo/algorithm/landmark_refine.h"

#include <unistd.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "marlo/algorithm/testing/makeup_fixture.h"
#include "opencv2/imgproc.hpp"
#include "testing/peer_check.h"
#include "testing/subprocess.h"

namespace marlo {
namespace algorithm {
namespace {

using testing_makeup::LaidOutFace;

// The generator is seeded anew on every call, so no random state carries over between tests.
std::vector<Vec3> LrFace(float cx = 300.f, float cy = 300.f, float roll = 0.f) {
  std::mt19937 rng(7);
  return LaidOutFace(&rng, 300.f, roll, cx, cy, 0.f);
}

// Opens the inner lips of face `f` to `gap` pixels at their middle.
void OpenMouth(std::vector<Vec3>* lm, float gap, int f = 0) {
  // The sine is zero at both corners and one at the middle. Index k + 1 for the lower lip lines
  // its 15 points up with the inner points of the upper one. Heights are overwritten rather than
  // added to, so the function can be applied repeatedly.
  Vec3* p = lm->data() + f * 280;
  const float cy = (p[193].y + p[209].y) / 2;
  for (int k = 0; k < 17; ++k)
    p[193 + k].y = cy - gap * std::sin(M_PI * k / 16);
  for (int k = 0; k < 15; ++k)
    p[210 + k].y = cy + gap * std::sin(M_PI * (k + 1) / 16);
}

// The ratio the mouth closing judges by.
float MouthRatio(const std::vector<Vec3>& lm) {
  // Recomputes the ratio separately from the code under test, accumulating in double, so a test
  // can tell which weight to expect.
  std::vector<Vec2> poly;
  for (int k = 193; k <= 209; ++k)
    poly.push_back({lm[k].x, lm[k].y});
  for (int k = 224; k >= 210; --k)
    poly.push_back({lm[k].x, lm[k].y});
  double a = 0;
  for (size_t i = 0; i < poly.size(); ++i) {
    const Vec2& p = poly[i];
    const Vec2& q = poly[(i + 1) % poly.size()];
    a += p.x * q.y - q.x * p.y;
  }
  const double d2 =
      std::pow(lm[193].x - lm[209].x, 2) + std::pow(lm[193].y - lm[209].y, 2);
  return static_cast<float>(std::fabs(a) / 2 / (0.3 * d2));
}

TEST(LandmarkRefineTest, ClosesANearlyClosedMouth) {
  struct Case {
    const char* name;
    float gap;
    bool flipped;
    bool flip_face;  // the face laid out bottom-up
    float moved;     // fraction of the way to the midpoint
  };
  // A negative `moved` marks the row whose gap and expected fraction are worked out in the loop.
  // The two flipped rows share one gap and differ only in the layout of the face: the setting must
  // agree with it before the mouth closes.
  const Case kCases[] = {
      {"wide open", 20.f, false, false, 0.f},
      {"closed", 0.5f, false, false, 1.f},
      {"half way", 0.f, false, false, -1.f},  // gap picked for t = 0.175
      {"flipped setting, upright face", 0.5f, true, false, 0.f},
      {"flipped setting, flipped face", 0.5f, true, true, 1.f},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<Vec3> lm = LrFace();
    float gap = c.gap;
    if (c.moved < 0) {
      // t grows with the gap: find the gap of t = 0.175 by bisection.
      float lo = 0.f, hi = 20.f;
      // Forty halvings of a range of 20 shrink it to the limit of float precision. Each pass
      // reopens the mouth with the trial gap before measuring.
      for (int i = 0; i < 40; ++i) {
        gap = (lo + hi) / 2;
        OpenMouth(&lm, gap);
        (MouthRatio(lm) < 0.175f ? lo : hi) = gap;
      }
    }
    OpenMouth(&lm, gap);
    if (c.flip_face) {
      // Mirrors the face about y = 300, which exchanges the vertical order of the lips while
      // leaving the mouth ratio as it was.
      for (Vec3& p : lm)
        p.y = 600.f - p.y;
    }
    const float t = MouthRatio(lm);
    // Full closing needs t at or below 0.1, so this confirms that the row really exercises that
    // branch.
    if (c.moved == 1.f)
      ASSERT_LT(t, 0.1f);
    const float want =
        c.moved >= 0 ? c.moved : 1.f - (t - 0.1f) / 0.15f;  // 0.5
    // The list is passed by value, so `lm` still holds the input positions for the comparison
    // below.
    const std::vector<Vec3> out = CloseMouthLandmarks(lm, c.flipped);
    for (int k = 0; k < 15; ++k) {
      const Vec3 &p = lm[194 + k], &q = lm[210 + k];
      const float my = (p.y + q.y) / 2;
      EXPECT_NEAR(p.y + (my - p.y) * want, out[194 + k].y, 1e-3) << k;
      EXPECT_NEAR(q.y + (my - q.y) * want, out[210 + k].y, 1e-3) << k;
      EXPECT_EQ(p.z, out[194 + k].z);
    }
    EXPECT_EQ(lm[193].y, out[193].y);  // corners stay
  }
}

TEST(LandmarkRefineTest, SmoothsJawPointsOfTheMatchingFace) {
  const std::vector<Vec3> before = LrFace();
  const float width = 0.8f * 300.f;  // points 0 and 32 span the jaw
  const float r = 0.1f * width;
  struct Case {
    const char* name;
    float shift_x;  // whole face
    float move;     // point 75 alone
    float expect;   // how far point 75 ends from where it was
  };
  // With r = 24, a move of 12 has weight 0.5 and ends 6 away, which is r / 4. A shift of 0.6
  // widths leaves an overlap of 0.4 / 1.6 = 0.25, so that face is unmatched and its point keeps
  // the full move.
  const Case kCases[] = {
      {"half the threshold moves half as far", 0.f, r / 2, r / 4},
      {"at the threshold moves all the way", 0.f, r, r},
      {"another face (overlap below 0.5)", 0.6f * width, r / 2, r / 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<Vec3> now = before;
    for (Vec3& p : now)
      p.x += c.shift_x;
    now[75].x += c.move;
    const std::vector<Vec3> out = SmoothLandmarksWithPrevious(now, before);
    // The shift of the whole face is subtracted, leaving only the part of the movement that
    // belongs to point 75.
    EXPECT_NEAR(c.expect, out[75].x - before[75].x - c.shift_x, 1e-3);
    EXPECT_EQ(now[75].z, out[75].z);
    EXPECT_EQ(now[87].x, out[87].x);  // outside 70..86
  }
  // With no previous frame the points must come back unsmoothed.
  const std::vector<Vec3> moved = LrFace(310.f);
  EXPECT_EQ(moved[80].x, SmoothLandmarksWithPrevious(moved, {})[80].x);
}

TEST(LandmarkRefineTest, StretchesOnlyTheFirstFacesBrows) {
  std::vector<Vec3> two = LrFace();
  const std::vector<Vec3> second = LrFace(700.f);
  two.insert(two.end(), second.begin(), second.end());
  const std::vector<Vec3> out = StretchLandmarkGroups(two);
  ASSERT_EQ(two.size(), out.size());
  for (int first : {150, 163}) {
    // The stretch keeps this height fixed, the midpoint of the group's fourth and tenth points.
    const float cy = (two[first + 3].y + two[first + 9].y) / 2;
    for (int k = first; k < first + 13; ++k) {
      EXPECT_NEAR((two[k].y - cy) * 1.2f + cy, out[k].y, 1e-3);
      EXPECT_EQ(two[k].x, out[k].x);
    }
  }
  // The range runs over both faces, so it also proves that the second face's brows, at 280 + 150
  // and up, are not stretched.
  for (size_t k = 0; k < two.size(); ++k) {
    if (k < 150 || k >= 176)
      ASSERT_EQ(two[k].y, out[k].y) << k;
  }
  // A list of 200 points is below the minimum of 240 and must be returned as it is rather than
  // read past its end.
  const std::vector<Vec3> short_list(two.begin(), two.begin() + 200);
  EXPECT_EQ(200u, StretchLandmarkGroups(short_list).size());
}

// A grey frame of 3-byte pixels with a dark disk.
struct LrFrame {
  // The fill gives all three bytes of each pixel the grey value.
  LrFrame(int w, int h, int grey) : w(w), h(h), pixels(w * h * 3, grey) {}
  void Disk(float cx, float cy, float radius, int value) {
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        // Only the first byte of a pixel is darkened, since that is the one the iris sampling
        // reads.
        if (std::hypot(x - cx, y - cy) <= radius)
          pixels[(y * w + x) * 3] = value;
      }
    }
  }
  int w, h;
  std::vector<uint8_t> pixels;  // exactly the frame: ASan sees a read past
};

TEST(LandmarkRefineTest, EyeMaskAndIrisThresholds) {
  const std::vector<Vec3> face = LrFace();
  struct Case {
    const char* name;
    std::function<std::vector<Vec3>()> landmarks;
    int grey;
    int low, high;
  };
  // On a flat frame the deviation is 0, so low is the grey clamped to 20..60 and high is the grey
  // plus 40 clamped to 80..110. Grey 0 gives 20 and 80, grey 50 gives 50 and 90, and grey 220
  // gives 60 and 110.
  const Case kCases[] = {
      {"240 points: all ones",
       [&] { return std::vector<Vec3>(face.begin(), face.begin() + 240); }, 128,
       30, 90},
      {"black iris band", [&] { return face; }, 0, 20, 80},
      {"bright iris band", [&] { return face; }, 220, 60, 110},
      {"mid grey", [&] { return face; }, 50, 50, 90},
      {"iris of radius 3: four samples",
       [&] {
         std::vector<Vec3> lm = face;
         // Puts one contour point 3 pixels from its centre, k + 19. The band then runs from 1 to
         // 2, which makes two samples a side and four in all, one short of the minimum.
         for (int k : {240, 260})
           lm[k] = Vec3{lm[k + 19].x + 3.f, lm[k + 19].y, 1.f};
         return lm;
       },
       0, 30, 90},
      {"lid corners on one pixel",
       [&] {
         std::vector<Vec3> lm = face;
         // Equal corners leave no sampling direction, so the defaults must come back although the
         // frame is black.
         lm[116] = lm[117];
         lm[139] = lm[138];
         return lm;
       },
       0, 30, 90},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    LrFrame frame(600, 600, c.grey);
    // The prefill of 7 is a value the function never writes, so any byte it failed to set would
    // show up.
    std::vector<uint8_t> mask(600 * 600, 7);
    int low = -1, high = -1;
    const std::vector<Vec3> lm = c.landmarks();
    BuildEyeWhiteMask(lm, {1.f, 1.f}, 600, 600, frame.pixels.data(),
                      mask.data(), &low, &high, 1);
    EXPECT_EQ(c.low, low);
    EXPECT_EQ(c.high, high);
    if (lm.size() == 240) {
      EXPECT_EQ(std::vector<uint8_t>(mask.size(), 1), mask);
      continue;
    }
    // The mask is both eyes filled as OpenCV fills a convex polygon.
    cv::Mat want(600, 600, CV_8UC1, cv::Scalar(0));
    // The corners are cut to whole pixels and listed in the same order as in the code under test,
    // so that the masks can match byte for byte.
    std::vector<cv::Point> e1, e2;
    for (int k = 106; k <= 116; ++k)
      e1.emplace_back(int(lm[k].x), int(lm[k].y));
    for (int k = 127; k >= 117; --k)
      e1.emplace_back(int(lm[k].x), int(lm[k].y));
    for (int k = 138; k >= 128; --k)
      e2.emplace_back(int(lm[k].x), int(lm[k].y));
    for (int k = 139; k <= 149; ++k)
      e2.emplace_back(int(lm[k].x), int(lm[k].y));
    cv::fillConvexPoly(want, e1, cv::Scalar(255), cv::LINE_8, 0);
    cv::fillConvexPoly(want, e2, cv::Scalar(255), cv::LINE_8, 0);
    EXPECT_EQ(0, memcmp(want.data, mask.data(), mask.size()));
  }
}

TEST(LandmarkRefineTest, RefitsIrisesToTheDarkPixels) {
  std::mt19937 rng(7);
  // Irises of radius 13.2.
  const std::vector<Vec3> face = LaidOutFace(&rng, 600.f, 0.f, 300, 300, 0);
  // Taken from the untouched face; the checks below measure the refitted contour against this
  // centre and radius.
  const Vec3 c1 = face[259];
  const float radius = std::hypot(face[240].x - c1.x, face[240].y - c1.y);
  struct Case {
    const char* name;
    std::function<void(std::vector<Vec3>*, LrFrame*)> setup;
    std::function<void(const std::vector<Vec3>&, const std::vector<Vec3>&)>
        check;
  };
  // Each row alters the landmarks or the frame in `setup` and compares input and output in
  // `check`. The frame starts at grey 200 and the threshold is 60, so nothing is dark until a disk
  // is drawn.
  const Case kCases[] = {
      {"iris found right of the centre",
       [&](std::vector<Vec3>* lm, LrFrame* f) {
         // Lid corners level with the centre: samples run along its row.
         (*lm)[116].y = (*lm)[117].y = c1.y;
         f->Disk(int(c1.x) + 5, int(c1.y), 15, 20);
       },
       [&](const std::vector<Vec3>& in, const std::vector<Vec3>& out) {
         // The disk spans -10..+20 about the centre. Scanning in from
         // +n, the third dark sample is n - 2: edge n; from -n it is -8:
         // edge -10.
         const int n = int(1.1f * radius);
         ASSERT_EQ(14, n);
         // With n = 14 the shift is 2 and the half width 12, so the contour shrinks by 12 / 13.2,
         // about 0.91, and moves two pixels to the right.
         const int shift = (n - 10) / 2, half = (n + 10) / 2;
         const int cx = int(c1.x);
         EXPECT_EQ(cx + shift, out[259].x);
         EXPECT_EQ(int(c1.y), out[259].y);
         EXPECT_NEAR((in[245].x - cx) * half / radius + cx + shift, out[245].x,
                     1e-3);
       }},
      {"closed eye: contour on its centre",
       [&](std::vector<Vec3>* lm, LrFrame*) {
         (*lm)[122].y = (*lm)[111].y + 1.f;  // opening of 1, width 50
       },
       [&](const std::vector<Vec3>&, const std::vector<Vec3>& out) {
         // Exact equality holds because the collapse copies the centre's coordinates and the scale
         // is 1.
         for (int k = 240; k <= 258; ++k) {
           EXPECT_EQ(out[259].x, out[k].x);
           EXPECT_EQ(out[259].y, out[k].y);
         }
         EXPECT_NE(out[279].x, out[260].x);  // the other eye is open
       }},
      {"iris at the border keeps its contour",
       [&](std::vector<Vec3>* lm, LrFrame*) {
         // Centre and contour move together, so the radius is unchanged while the centre ends up
         // at half a radius from the left edge. The border check then refuses the refit.
         for (int k = 240; k <= 259; ++k)
           (*lm)[k].x -= c1.x - radius / 2;  // within a radius of x = 0
       },
       [&](const std::vector<Vec3>& in, const std::vector<Vec3>& out) {
         for (int k = 240; k <= 259; ++k)
           EXPECT_EQ(in[k].x, out[k].x);
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Every row starts from a fresh copy, so one setup cannot affect the next.
    std::vector<Vec3> lm = face;
    LrFrame frame(600, 600, 200);
    c.setup(&lm, &frame);
    std::vector<Vec3> out = lm;
    FitIrisContours(&out, {1.f, 1.f}, 600, 600, frame.pixels.data(), 60, 1);
    c.check(lm, out);
  }
}

TEST(LandmarkRefineTest, IrisSamplesNeverLeaveTheFrame) {
  // A face rolled a quarter turn with a large iris just clear of the
  // bottom edge: its samples run along the eye, i.e. down, past the last
  // row; and scaled landmarks put it there in frame pixels.
  const int w = 300, h = 300;
  struct Case {
    const char* name;
    float roll;
    Vec2 scale;
  };
  const Case kCases[] = {
      {"quarter turn", static_cast<float>(M_PI / 2), {1.f, 1.f}},
      {"quarter turn, mapped", static_cast<float>(M_PI / 2), {2.f, 2.f}},
      {"three quarters", static_cast<float>(-M_PI / 2), {1.f, 1.f}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(1);
    std::vector<Vec3> lm = LaidOutFace(&rng, 2000.f, c.roll, 0.f, 0.f, 0.f);
    // The first iris centre just clears the border check (c + r + 2 < h);
    // its samples reach 1.1 r, past the last row for a large iris.
    const float radius =
        std::hypot(lm[240].x - lm[259].x, lm[240].y - lm[259].y);
    ASSERT_GT(radius, 40.f);
    // The shift puts the centre of the first iris in the middle column of the frame.
    const float dx = w / 2 - lm[259].x;
    // The floor makes the truncated centre a whole row that still passes the border check. A
    // radius of 44 gives row 253, and 253 + 44 + 2 = 299 is just below 300.
    const float dy = std::floor(h - radius - 2.01f) + 0.5f - lm[259].y;
    for (Vec3& p : lm) {
      // Multiplying by the scale cancels the division inside the functions, so the iris lands on
      // the same frame pixels in the mapped row.
      p.x = (p.x + dx) * c.scale.x;
      p.y = (p.y + dy) * c.scale.y;
    }
    LrFrame frame(w, h, 0);
    std::vector<uint8_t> mask(w * h);
    int low = 0, high = 0;
    BuildEyeWhiteMask(lm, c.scale, h, w, frame.pixels.data(), mask.data(), &low,
                      &high, 1);
    FitIrisContours(&lm, c.scale, h, w, frame.pixels.data(), (low + high) / 2,
                    1);
    // Finite results are all that is asserted here. Reads outside the frame are left to a memory
    // checker, for which the pixel buffer has exactly the size of the frame.
    for (const Vec3& p : lm)
      ASSERT_TRUE(std::isfinite(p.x) && std::isfinite(p.y));
  }
}

TEST(LandmarkRefineTest, AgreesWithTheNumpyModel) {
  // The process id keeps test processes running at the same time out of each other's directory.
  const std::string dir =
      testing::TempDir() + "/refine_" + std::to_string(getpid());
  ASSERT_EQ(0, system(("mkdir -p " + dir).c_str()));
  std::ofstream commands(dir + "/commands");
  // Nine significant digits are enough to restore a float exactly, so both models start from the
  // same input.
  commands.precision(9);
  std::mt19937 rng(27123);
  std::uniform_real_distribution<float> gap(0.f, 12.f), roll(-0.5f, 0.5f);
  std::uniform_real_distribution<float> shift(-40.f, 40.f);
  std::vector<std::vector<Vec3>> ours, inputs;
  auto put = [&](const std::vector<Vec3>& points) {
    for (const Vec3& p : points)
      commands << ' ' << p.x << ' ' << p.y << ' ' << p.z;
  };
  for (int k = 0; k < 200; ++k) {
    // Even sets have one face and odd sets two. As even sets also take the closing branch below,
    // closing is compared on single faces and smoothing on pairs.
    const int faces = 1 + k % 2;
    std::vector<Vec3> cur, prev;
    for (int f = 0; f < faces; ++f) {
      std::vector<Vec3> a =
          LaidOutFace(&rng, 300.f, roll(rng), 300 + 500 * f, 300, 3.f);
      OpenMouth(&a, gap(rng));
      cur.insert(cur.end(), a.begin(), a.end());
      // The previous face sits up to 40 pixels to either side of the current one and has its own
      // roll, so the overlap and the distances vary from set to set.
      std::vector<Vec3> b = LaidOutFace(&rng, 300.f, roll(rng),
                                        300 + 500 * f + shift(rng), 300, 6.f);
      prev.insert(prev.end(), b.begin(), b.end());
    }
    const bool flipped = k % 3 == 0;
    inputs.push_back(cur);
    if (k % 2 == 0) {
      ours.push_back(CloseMouthLandmarks(cur, flipped));
      // Each set is one line: the operation, its parameters and point counts, then x, y and z of
      // every point.
      commands << "close " << flipped << ' ' << cur.size();
      put(cur);
    } else {
      ours.push_back(SmoothLandmarksWithPrevious(cur, prev));
      commands << "smooth " << cur.size() << ' ' << prev.size();
      put(cur);
      put(prev);
    }
    commands << '\n';
  }
  commands.close();
  int code = -1;
  std::string err;
  const std::string text =
      test::RunProgram({"/usr/bin/python3", testing_makeup::OracleScript(),
                        testing_makeup::MakeupRoot(), dir + "/commands"},
                       &code, &err);
  // The directory is removed before the first check on the result, so a failing run leaves nothing
  // behind.
  system(("rm -rf " + dir).c_str());
  // A missing exit code or Python module is reported as an absent peer, ahead of the assertion on
  // the exit code.
  TAVO_REQUIRE_PEERS(code == -1 ||
                             err.find("No module named") != std::string::npos
                         ? "python3 with numpy: " + err
                         : "");
  ASSERT_EQ(0, code) << err;
  std::istringstream lines(text);
  std::string line;
  int changed = 0;
  // The output is read as one line per set, in the order in which the commands were written.
  for (size_t s = 0; s < ours.size(); ++s) {
    ASSERT_TRUE(std::getline(lines, line));
    std::istringstream in(line);
    // z is read only to advance to the next point; just x and y are compared.
    for (size_t i = 0; i < ours[s].size(); ++i) {
      float x, y, z;
      in >> x >> y >> z;
      ASSERT_NEAR(x, ours[s][i].x, 1e-3) << "set " << s << " point " << i;
      ASSERT_NEAR(y, ours[s][i].y, 1e-3) << "set " << s << " point " << i;
    }
    // Point 194 is an inner lip point that closing moves and 75 is a jaw point that smoothing
    // moves, so one expression covers both kinds of set.
    changed +=
        ours[s][194].y != inputs[s][194].y || ours[s][75].x != inputs[s][75].x;
  }
  // Both models did some closing and smoothing, not only pass-through.
  EXPECT_GT(changed, 20);
}

}  // namespace
}  // namespace algorithm
}  // namespace marlo
