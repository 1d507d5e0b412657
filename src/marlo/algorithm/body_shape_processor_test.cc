// The body-shape geometry: key-point tracking and smoothing, the contour,
// the mesh builders (the fit also against a scipy model,
// algorithm/testing/body_warp_oracle.py) and the reshaping stages.
#include "marlo/algorithm/body_shape_processor.h"

#include <unistd.h>

#include <array>
#include <cmath>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testing/peer_check.h"
#include "testing/subprocess.h"

namespace marlo::algorithm {
namespace {

using Points = std::array<Vec2, kBodyPointCount>;

// A person facing the camera in a 1080 x 1920 frame; shoulders 240 apart.
Points Figure() {
  // Each row's place in the list is its BodyJoint number, so rows must not be reordered. Expected
  // values further down are worked out from these points: the torso joints average to (540, 616),
  // and the shoulder distance of 240 is the unit S in the hold tests, where 24 pixels count as
  // 0.1·S.
  return {{{540, 300},
           {540, 420},
           {420, 430},
           {380, 620},
           {370, 800},
           {660, 430},
           {700, 620},
           {710, 800},
           {470, 900},
           {465, 1250},
           {460, 1600},
           {610, 900},
           {615, 1250},
           {620, 1600},
           {515, 280},
           {565, 280},
           {490, 295},
           {590, 295}}};
}

// Key points as the algorithm hands them over; x = 0 marks a point the
// detector did not see (accuracy 0).
std::vector<int32_t> Input(const Points& p) {
  // The leading 1 is the body count. Three numbers per joint follow, so joint k sits at 1 + 3k, 2
  // + 3k and 3 + 3k, and the full list holds 55 numbers.
  std::vector<int32_t> in{1};
  for (const Vec2& v : p) {
    // The cast drops any fraction, so a figure with fractional coordinates would reach the tracker
    // at other positions than the test compares with.
    in.push_back(static_cast<int32_t>(v.x));
    in.push_back(static_cast<int32_t>(v.y));
    in.push_back(v.x == 0 ? 0 : 1);
  }
  return in;
}

// Missing points keep x = 0. Moving them as well would give them a nonzero x, and Input would then
// report them as seen. The reverse can also happen: a seen point that lands exactly on x = 0
// becomes missing.
Points Shifted(Points p, float dx, float dy) {
  for (Vec2& v : p) {
    if (v.x != 0)
      v = Vec2{v.x + dx, v.y + dy};
  }
  return p;
}

// With every amount at 0 a pass still updates the tracking lists, which is what RunFrame is used
// for below.
constexpr float kNoParams[8] = {};

// Takes points in and runs the stages up to the contour.
void Prepare(BodyShapeProcessor& p, const Points& pts, int w, int h) {
  // The frame is taken as not flipped, so y values arrive unchanged. SmoothPoints is left out
  // here; tests that need it use Ready or call it themselves.
  p.TrackPoints(Input(pts), true, w, h);
  p.RecoverPoints();
}

// Leaves p in the state that a complete pass produces and drops the mesh, so a test can use it as
// the earlier frame that the next TrackPoints call is measured against.
void RunFrame(BodyShapeProcessor& p,
              const Points& pts,
              const float* params = kNoParams) {
  std::vector<int16_t> idx;
  std::vector<float> tex, pos;
  p.TrackPoints(Input(pts), true, 1080, 1920);
  p.RunPass(params, idx, tex, pos);
}

// A delivered mesh: indices inside the vertices, positions in NDC, texture
// coordinates in 0..1, nothing NaN.
void ExpectWellFormed(const std::vector<int16_t>& idx,
                      const std::vector<float>& tex,
                      const std::vector<float>& pos) {
  // Both lists hold two floats per vertex, so equal sizes mean that each position has its texture
  // coordinate. A failed ASSERT leaves this helper but not the calling test, which goes on to its
  // next statement.
  ASSERT_EQ(tex.size(), pos.size());
  ASSERT_EQ(0u, idx.size() % 3);
  const size_t n = pos.size() / 2;
  for (int16_t i : idx) {
    // The sign is checked before the cast, so a negative index is reported as such and not as a
    // huge unsigned number.
    ASSERT_GE(i, 0);
    ASSERT_LT(static_cast<size_t>(i), n);
  }
  for (size_t i = 0; i < pos.size(); ++i) {
    // Written as one range condition because a comparison with NaN is false, so a NaN fails here
    // without a check of its own.
    ASSERT_TRUE(pos[i] >= -1 && pos[i] <= 1) << i << ": " << pos[i];
    ASSERT_TRUE(tex[i] >= 0 && tex[i] <= 1) << i << ": " << tex[i];
  }
}

TEST(BodyShapeTrackingTest, UsablePoints) {
  struct Case {
    const char* name;
    int32_t x, y, acc;
    int valid;
  };
  // The frame below is 720 wide, so x is usable from 1 to 718: 0 stands for a missing point and
  // 719 is the last column. The y value has no such limit, since 5000 and -50 both count as valid.
  const Case kCases[] = {
      {"accuracy 0", 300, 300, 0, 0},
      {"x at 0", 0, 300, 1, 0},
      {"x at W - 1", 719, 300, 1, 0},
      {"x at W - 2", 718, 300, 1, 1},
      {"x at 1", 1, 300, 1, 1},
      {"y below the frame", 300, 5000, 1, 1},
      {"y above the frame", 300, -50, 1, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<int32_t> in = Input(Figure());
    in[1 + 3 * kJointNose] = c.x;
    in[2 + 3 * kJointNose] = c.y;
    in[3 + 3 * kJointNose] = c.acc;
    BodyShapeProcessor p;
    p.TrackPoints(in, true, 720, 1280);
    EXPECT_EQ(c.valid, p.valid[kJointNose]);
    // A rejected point is stored with x = 0 whatever x came in, so later stages can tell a missing
    // point from the coordinate alone.
    EXPECT_EQ(c.valid ? static_cast<float>(c.x) : 0.0f,
              p.curPoints[kJointNose].x);
  }
  // The flipped frame takes y in mirrored.
  BodyShapeProcessor p;
  std::vector<int32_t> in = Input(Figure());
  in[2 + 3 * kJointNose] = 100;
  // Mirroring is H - 1 - y, here 1280 - 1 - 100 = 1179, so row 0 and the last row change places.
  p.TrackPoints(in, false, 720, 1280);
  EXPECT_EQ(1179.0f, p.curPoints[kJointNose].y);
  // Too short an input, too few points, or no body scale: the pass skips
  // and the tracking state starts afresh.
  RunFrame(p, Figure());
  // Three numbers are far short of the 55 a body needs. The complete frame run just before had
  // filled prevPoints, so finding the list empty shows that the rejected input cleared it.
  p.TrackPoints({1, 2, 3}, true, 1080, 1920);
  EXPECT_EQ(1, p.skip);
  EXPECT_TRUE(p.prevPoints.empty());
  Points noShoulders = Figure();
  noShoulders[kJointRShoulder] = noShoulders[kJointLShoulder] = Vec2{};
  // The short input wiped the tracking state, so a good frame has to fill smoothPoints again
  // before the next reset can be observed.
  RunFrame(p, Figure());
  p.TrackPoints(Input(noShoulders), true, 1080, 1920);
  EXPECT_EQ(1, p.skip);
  EXPECT_TRUE(p.smoothPoints.empty());
}

TEST(BodyShapeTrackingTest, RecoversHoldsAndFollows) {
  const Points f = Figure();
  // The offsets below add up to zero in x and in y, so the body as a whole has not moved. That
  // separates this case from the walking one, where every point shares the same displacement.
  Points jitter = f;
  // Small moves with no common direction.
  const float kJitter[10][2] = {{2, 0},   {-2, 0}, {0, 2},   {0, -2}, {2, 1},
                                {-2, -1}, {1, 2},  {-1, -2}, {2, -2}, {-2, 2}};
  for (int i = 0; i < 10; ++i) {
    // trackIdx names the ten head and torso joints. Elbows, wrists, knees and ankles are not in
    // it, so they stay where Figure put them.
    Vec2& v = jitter[BodyShapeProcessor::trackIdx[i]];
    v = Vec2{v.x + kJitter[i][0], v.y + kJitter[i][1]};
  }
  // The whole body moves by (2, 1) and the right ear is lost. The refilled ear should follow the
  // body, from (490, 295) to (492, 296), and not reappear at its old place.
  Points lostEar = Shifted(f, 2, 1);
  lostEar[kJointREar] = Vec2{};

  struct Case {
    const char* name;
    Points second;
    std::function<void(const BodyShapeProcessor&)> check;
  };
  // The checks capture f and jitter by reference, so both must outlive this table.
  const Case kCases[] = {
      {"jitter: points held, smoothed copy moves a fifth", jitter,
       [&](const BodyShapeProcessor& p) {
         for (int k : BodyShapeProcessor::trackIdx) {
           SCOPED_TRACE(k);
           // Exact equality is right here because a held point takes over the earlier value and is
           // not computed anew.
           EXPECT_EQ(f[k].x, p.curPoints[k].x);
           EXPECT_EQ(f[k].y, p.curPoints[k].y);
           // For the nose this is 0.8 · 540 + 0.2 · 542 = 540.4: the smoothed copy drifts toward
           // the new input even while the point itself is held.
           EXPECT_FLOAT_EQ(0.8f * f[k].x + 0.2f * jitter[k].x,
                           p.smoothPoints[k].x);
           EXPECT_FLOAT_EQ(0.8f * f[k].y + 0.2f * jitter[k].y,
                           p.smoothPoints[k].y);
         }
       }},
      {"steady walking: not held", Shifted(f, 10, 0),
       [&](const BodyShapeProcessor& p) {
         for (int k : BodyShapeProcessor::trackIdx)
           EXPECT_EQ(f[k].x + 10, p.curPoints[k].x) << k;
       }},
      {"lost ear on a steady body: refilled", lostEar,
       [&](const BodyShapeProcessor& p) {
         EXPECT_EQ(1, p.valid[kJointREar]);
         EXPECT_FLOAT_EQ(f[kJointREar].x + 2, p.curPoints[kJointREar].x);
         EXPECT_FLOAT_EQ(f[kJointREar].y + 1, p.curPoints[kJointREar].y);
         // The refilled ear counts as a head point again, so all five entries of headIdx are
         // present.
         EXPECT_EQ(5, p.headCount);
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new processor per case keeps one case's earlier frame from becoming the reference of the
    // next.
    BodyShapeProcessor p;
    // First pass: no distances, both point sets become the points.
    RunFrame(p, f);
    EXPECT_EQ(0, p.skip);
    for (int k : BodyShapeProcessor::trackIdx) {
      EXPECT_EQ(f[k].x, p.smoothPoints[k].x);
      EXPECT_EQ(f[k].x, p.prevPoints[k].x);
    }
    // The second frame calls the stages directly, so the check sees the lists just as SmoothPoints
    // leaves them. TrackPoints comes first because it supplies the current points and validity
    // flags.
    p.TrackPoints(Input(c.second), true, 1080, 1920);
    p.RecoverPoints();
    p.SmoothPoints();
    c.check(p);
  }
}

// The three stages beside a Python model written from their description,
// over a sequence that holds, follows, refills, skips and starts again.
TEST(BodyShapeTrackingTest, MatchesThePythonModel) {
  const Points f = Figure();
  Points jitter = f;
  for (int i = 0; i < 10; ++i) {
    Vec2& v = jitter[BodyShapeProcessor::trackIdx[i]];
    // The x offsets alternate between 2 and -2 and cancel over the ten joints, while y cycles
    // through -1, 0 and 1, so the common movement stays close to nothing.
    v.x += (i % 2 ? -2.0f : 2.0f);
    v.y += (i % 3) - 1.0f;
  }
  Points lostEar = Shifted(f, 2, 1);
  lostEar[kJointREar] = Vec2{};
  // Nose, neck and right shoulder are all that remain.
  Points few = f;
  for (int k = 3; k < kBodyPointCount; ++k)
    few[k] = Vec2{};
  // The order matters because one processor runs through all of it: each frame is judged against
  // the state left by those before. The figure and the jitter come again after the nearly empty
  // frame, to check that holding works from a fresh start too.
  const Points kSequence[] = {f,
                              jitter,
                              Shifted(f, 1, 0),
                              lostEar,
                              Shifted(f, 30, 5),
                              Shifted(f, 60, 10),
                              few,
                              f,
                              jitter};
  // The process number in the name keeps test processes that run side by side from overwriting
  // each other's input.
  const std::string file =
      testing::TempDir() + "/body_tracking_" + std::to_string(getpid());
  std::vector<std::string> ours;
  {
    // The enclosing block closes the stream, which flushes the file before Python opens it.
    std::ofstream out(file);
    BodyShapeProcessor p;
    // An emptied list is written as "e", so a reset differs from a list of zeros and from a
    // missing field.
    auto line = [](const std::vector<Vec2>& v) {
      if (v.empty())
        return std::string("e");
      std::ostringstream s;
      for (const Vec2& q : v)
        s << q.x << ' ' << q.y << ' ';
      return s.str();
    };
    for (const Points& pts : kSequence) {
      const std::vector<int32_t> in = Input(pts);
      out << "1080 1920";
      // Starts at 1 to leave out the body count; the model gets the frame size and then 54 numbers
      // per line.
      for (size_t i = 1; i < in.size(); ++i)
        out << ' ' << in[i];
      out << '\n';
      p.TrackPoints(in, true, 1080, 1920);
      if (p.skip == 0)
        p.RecoverPoints();
      // Read a second time because RecoverPoints can itself decide to skip the pass, and the two
      // stages below must then not run.
      if (p.skip == 0) {
        p.SmoothPoints();
        p.BuildContour();
      }
      // Skipped frames are recorded as well, so the comparison also covers which lists a reset
      // empties.
      ours.push_back(std::to_string(p.skip) + " | " + line(p.curPoints) +
                     " | " + line(p.smoothPoints) + " | " + line(p.prevPoints));
    }
  }
  int code = -1;
  std::string err;
  const std::string text =
      test::RunProgram({"/usr/bin/python3",
                        TAVO_MARLO_SHADER_SOURCES "/../algorithm/testing/"
                                                  "body_tracking_oracle.py",
                        file},
                       &code, &err);
  // Removed before any check, since a failing ASSERT would leave the test with the file still on
  // disk.
  unlink(file.c_str());
  // The reason is an empty string unless Python reported a module it could not import. Any other
  // failure falls through to the exit code check, which prints the error text.
  TAVO_REQUIRE_PEERS(err.find("No module named") == std::string::npos
                         ? ""
                         : "python3 with numpy: " + err);
  ASSERT_EQ(0, code) << err;
  std::istringstream lines(text);
  // Turns the marks into numbers far outside any coordinate, -2e9 for a separator and -1e9 for an
  // empty list. One loop can then compare everything, and a list boundary in the wrong place shows
  // up as a huge difference.
  auto numbers = [](const std::string& l) {
    std::vector<double> v;
    std::istringstream in(l);
    std::string w;
    while (in >> w) {
      if (w == "|" || w == "e")
        v.push_back(w == "e" ? -1e9 : -2e9);
      else
        v.push_back(std::stod(w));
    }
    return v;
  };
  for (size_t i = 0; i < ours.size(); ++i) {
    SCOPED_TRACE(i);
    std::string theirs;
    ASSERT_TRUE(std::getline(lines, theirs));
    const std::vector<double> a = numbers(ours[i]), b = numbers(theirs);
    // The lengths must agree first, because the loop below indexes both vectors by the same j.
    ASSERT_EQ(a.size(), b.size()) << ours[i] << "\n" << theirs;
    for (size_t j = 0; j < a.size(); ++j)
      ASSERT_NEAR(a[j], b[j], 1e-3) << j << "\n" << ours[i] << "\n" << theirs;
  }
}

TEST(BodyShapeTrackingTest, ListsKeepTheirStorage) {
  const float all[8] = {1, 1, 1, 1, 1, 1, 1, 1};
  BodyShapeProcessor p;
  std::vector<int16_t> idx;
  std::vector<float> tex, pos;
  auto frame = [&](int i) {
    // The shifts repeat every six frames with at most 6 pixels in x and 2 in y, so the points
    // change while the list sizes have no reason to.
    const Points pts = Shifted(Figure(), (i % 3) * 3.0f, (i % 2) * 2.0f);
    p.TrackPoints(Input(pts), true, 1080, 1920);
    p.RunPass(all, idx, tex, pos);
  };
  // Four warm-up frames let the lists grow to their working size before the addresses are noted.
  for (int i = 0; i < 4; ++i)
    frame(i);
  // The order of entries must match the second array below, since the two are compared by
  // position. The caller's idx and pos are included because delivering a mesh must not reallocate
  // them either.
  const void* before[] = {p.curPoints.data(),
                          p.prevPoints.data(),
                          p.smoothPoints.data(),
                          p.meshVertices.data(),
                          p.meshIndices.data(),
                          idx.data(),
                          pos.data()};
  // Eight more frames, an even number: two buffers that traded places on each frame would be back
  // where they started. A change of this count can therefore change what the addresses show.
  for (int i = 4; i < 12; ++i)
    frame(i);
  const void* after[] = {p.curPoints.data(),
                         p.prevPoints.data(),
                         p.smoothPoints.data(),
                         p.meshVertices.data(),
                         p.meshIndices.data(),
                         idx.data(),
                         pos.data()};
  for (size_t i = 0; i < std::size(before); ++i)
    EXPECT_EQ(before[i], after[i]) << i;
  ExpectWellFormed(idx, tex, pos);
}

TEST(BodyContourTest, HeadTorsoAndContour) {
  struct Case {
    const char* name;
    std::function<void(Points&)> edit;
    int w, h;
    std::function<void(const BodyShapeProcessor&)> check;
  };
  // Each edit changes a fresh figure. With the left hip missing, the mean y is (420 + 430 + 430 +
  // 900) / 4 = 545 and the three upper values add up to 1280, so the expected centre is 545 - 0.25
  // · 735 = 361.25.
  const Case kCases[] = {
      {"na 3, nb 2: cy is the mean", [](Points&) {}, 1080, 1920,
       [](const BodyShapeProcessor& p) {
         // (420 + 430 + 430 + 900 + 900) / 5 = 616, over neck, both shoulders and both hips.
         EXPECT_FLOAT_EQ(616, p.torso.y);
         EXPECT_FLOAT_EQ(540, p.torso.x);
       }},
      {"one hip missing: cy moves by a quarter of (cy - sa)",
       [](Points& q) { q[kJointLHip] = Vec2{}; }, 1080, 1920,
       [](const BodyShapeProcessor& p) {
         // Mean y 545; sa is the sum of the three upper y values.
         EXPECT_FLOAT_EQ(545 + 0.25f * (545 - 1280), p.torso.y);
       }},
      {"two ears around the neck",
       [](Points& q) {
         // The ears are the two head points left, and the neck joins them in the centre: (490 +
         // 590 + 540) / 3 = 540.
         q[kJointNose] = q[kJointREye] = q[kJointLEye] = Vec2{};
       },
       1080, 1920,
       [](const BodyShapeProcessor& p) {
         EXPECT_FLOAT_EQ((490 + 590 + 540) / 3.0f, p.head.x);
         EXPECT_GT(p.head.r, 0);
       }},
      {"chin line below the frame: clamped to H - 1",
       [](Points& q) {
         // Moving the head alone by 400 puts the nose at y = 700 in a frame 720 high. The hips and
         // legs already lie below that frame, which tracking accepts.
         for (int k : BodyShapeProcessor::headIdx)
           q[k].y += 400;
       },
       1080, 720,
       [](const BodyShapeProcessor& p) {
         // Confirms that the chin line really falls outside the frame; otherwise the clamped value
         // checked next would say nothing about clamping.
         EXPECT_GT(1.65f * p.head.r + p.head.y, 719);
         EXPECT_EQ(719, p.contour.top);
       }},
      {"chin line inside the frame", [](Points&) {}, 1080, 1920,
       [](const BodyShapeProcessor& p) {
         EXPECT_FLOAT_EQ(1.65f * p.head.r + p.head.y, p.contour.top);
         EXPECT_FLOAT_EQ(p.torso.y + p.torso.r, p.contour.bottom);
         // The height is measured upward from the bottom edge, because top has the smaller y and
         // the difference is negative.
         EXPECT_FLOAT_EQ(
             p.contour.bottom + (p.contour.top - p.contour.bottom) * 0.333333f,
             p.contour.waistY);
         EXPECT_FLOAT_EQ(p.torso.x, p.contour.centreX);
       }},
      {"box past the left edge", [](Points& q) { q = Shifted(q, -370, 0); },
       1080, 1920,
       [](const BodyShapeProcessor& p) {
         // The shift takes the torso centre from 540 to 170, so the outer ramp would begin at a
         // negative x. It also puts the right wrist, at 370, on x = 0 and so makes it missing,
         // which does not matter to the torso joints.
         EXPECT_EQ(0, p.contour.outerLeft);
         EXPECT_EQ(std::max(p.torso.x - p.torso.r, 0.0f), p.contour.left);
       }},
      {"no torso: every contour value 0",
       [](Points& q) { q[kJointRHip] = q[kJointLHip] = q[kJointNeck] = {}; },
       1080, 1920,
       [](const BodyShapeProcessor& p) {
         // With neck and hips gone the two shoulders are not enough for a torso. The edges then
         // stay at 0 and are not clamped to some frame border.
         EXPECT_EQ(0, p.torso.r);
         EXPECT_EQ(0, p.contour.right);
         EXPECT_EQ(0, p.contour.bottom);
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Points pts = Figure();
    c.edit(pts);
    BodyShapeProcessor p;
    Prepare(p, pts, c.w, c.h);
    // A skipped pass has no usable points to build from, so the case stops here and does not
    // report misleading contour values.
    ASSERT_EQ(0, p.skip);
    p.BuildContour();
    c.check(p);
  }
}

TEST(BodyContourTest, HoldsAgainstWhatTheStageLastUsed) {
  BodyShapeProcessor p;
  Prepare(p, Figure(), 1080, 1920);
  p.BuildContour();
  const BodyCircle first = p.head;
  // BuildContour compares with these fields but a deforming stage fills them, as the head and
  // torso test further down shows. No such stage runs here, so the test fills them itself.
  p.prevHead = p.head;
  p.prevTorso = p.torso;
  // The head moved 0.1·S: the previous circle stays.
  Points moved = Figure();
  // The shoulders stay put, so S remains 240 and 24 pixels are 0.1·S. The later loop adds 72 to
  // the points already moved, 96 in total, which is 0.4·S.
  for (int k : BodyShapeProcessor::headIdx)
    moved[k].x += 24;
  Prepare(p, moved, 1080, 1920);
  p.BuildContour();
  EXPECT_EQ(first.x, p.head.x);
  EXPECT_EQ(first.r, p.head.r);
  // A move of 0.4·S is followed.
  for (int k : BodyShapeProcessor::headIdx)
    moved[k].x += 72;
  Prepare(p, moved, 1080, 1920);
  p.BuildContour();
  EXPECT_NE(first.x, p.head.x);
}

TEST(BodyWarpMeshTest, GridLayoutAndNumbering) {
  BodyShapeProcessor p;
  // Set by hand because no TrackPoints call supplies the frame size, and the mesh builders divide
  // by it.
  p.workWidth = 1080;
  p.workHeight = 1920;
  const std::vector<Vec2> none;
  p.BuildFittedMesh(none, none, 20, 20, Vec2{0, 0}, Vec2{1080, 1920});
  // 20 · 20 vertices with two floats each. Vertices run along a row first, so entry 2 · 19 is the
  // x of the first row's last vertex and 2 · 399 + 1 the y of the very last one.
  ASSERT_EQ(800u, p.meshTexCoords.size());
  // Whole frame: no rescaling; the last column sits at 1079/1080.
  EXPECT_FLOAT_EQ(1080.0f / 19 / 1080, p.meshTexCoords[2]);
  // Columns are 1080 / 19 apart, which would put the last one at 1080, one past the last pixel, so
  // it is clamped to 1079.
  EXPECT_FLOAT_EQ(1079.0f / 1080, p.meshTexCoords[2 * 19]);
  EXPECT_FLOAT_EQ(1919.0f / 1920, p.meshTexCoords[2 * 399 + 1]);
  // With no control pairs nothing moves: a position is its own texture coordinate t mapped to 2t -
  // 1.
  EXPECT_FLOAT_EQ(2 * (1079.0f / 1080) - 1, p.meshVertices[2 * 19]);
  // First cell: (0,0) (1,0) (0,1) and (0,1) (1,0) (1,1).
  const int16_t firstCell[6] = {0, 20, 1, 1, 20, 21};
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(firstCell[i], p.meshIndices[i]);
  EXPECT_EQ(19u * 19 * 6, p.meshIndices.size());
  // A patch after the 400-vertex grid starts at 400.
  std::vector<Vec2> pts;
  // Columns come from i % 5 and rows from the whole-number i / 5, the same row-first order as the
  // fitted grid.
  for (int i = 0; i < 25; ++i)
    pts.push_back(Vec2{100.0f + i % 5, 200.0f + i / 5});
  p.AppendGridMesh(pts, pts, 5, 5);
  // Entry 19 · 19 · 6 is the first index of the appended patch. Without the offset by the vertices
  // already present, the patch would draw the grid's first vertices over again.
  EXPECT_EQ(400, p.meshIndices[19 * 19 * 6]);
  EXPECT_EQ(425u * 2, p.meshVertices.size());
  ExpectWellFormed(p.meshIndices, p.meshTexCoords, p.meshVertices);
  // A sub-rectangle is rescaled onto the frame.
  BodyShapeProcessor q;
  q.workWidth = 1000;
  q.workHeight = 1000;
  q.BuildFittedMesh(none, none, 5, 5, Vec2{100, 200}, Vec2{400, 400});
  EXPECT_FLOAT_EQ(0.1f, q.meshTexCoords[0]);
  EXPECT_FLOAT_EQ(0.2f, q.meshTexCoords[1]);
  // The last column is clamped inside the rectangle and then shifted: 400 becomes 399, plus the
  // origin 100 gives 499 of 1000.
  EXPECT_FLOAT_EQ((399.0f + 100) / 1000, q.meshTexCoords[8]);
}

TEST(BodyWarpMeshTest, ControlPointsClampedToTheRectangle) {
  // The second pair is the same in every call, so results can differ through the first pair alone.
  auto fit = [](Vec2 s, Vec2 t) {
    BodyShapeProcessor p;
    p.workWidth = 100;
    p.workHeight = 100;
    p.BuildFittedMesh({s, {50, 50}}, {t, {55, 50}}, 5, 5, Vec2{0, 0},
                      Vec2{100, 100});
    return p.meshVertices;
  };
  // Exact equality works because clamping happens before the fit: -50 and -80 both become 0, and
  // from then on the two calls compute with identical numbers. In the second comparison 400, 130
  // and 120 become 99, the last pixel of the 100 wide square.
  EXPECT_EQ(fit({0, 30}, {0, 40}), fit({-50, 30}, {-80, 40}));
  EXPECT_EQ(fit({99, 99}, {99, 90}), fit({400, 130}, {120, 90}));
}

TEST(BodyWarpMeshTest, FitMatchesScipy) {
  // 25 control points scattered over a 1080 x 1920 frame.
  std::vector<Vec2> src, dst;
  // The remainders scatter the points off a regular 5 x 5 layout without a random source, so each
  // run fits the same field. Targets lie at most 20 pixels away in x and 15 in y.
  for (int i = 0; i < 25; ++i) {
    const float x = 60.0f + (i % 5) * 230 + (i * 37) % 50;
    const float y = 100.0f + (i / 5) * 400 + (i * 53) % 70;
    src.push_back(Vec2{x, y});
    dst.push_back(
        Vec2{x + ((i * 29) % 41) - 20.0f, y + ((i * 17) % 31) - 15.0f});
  }
  BodyShapeProcessor p;
  p.workWidth = 1080;
  p.workHeight = 1920;
  p.BuildFittedMesh(src, dst, 20, 20, Vec2{0, 0}, Vec2{1080, 1920});

  const std::string dir = testing::TempDir();
  const std::string in = dir + "/body_warp_" + std::to_string(getpid());
  {
    std::ofstream f(in);
    // Nine significant digits carry a float through text without loss, so the model starts from
    // the same inputs.
    f.precision(9);
    f << "20 20 25 0.1 0.2\n";
    for (float v : p.meshTexCoords)
      f << v << ' ';
    f << '\n';
    for (const Vec2& s : src)
      f << std::min(s.x, 1079.0f) / 1080 << ' ' << s.y / 1920 << ' ';
    f << '\n';
    for (const Vec2& t : dst)
      f << std::min(t.x, 1079.0f) / 1080 << ' ' << t.y / 1920 << ' ';
    f << '\n';
  }
  // Takes the system's interpreter if it can be executed and otherwise passes the bare name.
  const std::string python =
      access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
  int code = -1;
  std::string err;
  const std::string text =
      test::RunProgram({python,
                        TAVO_MARLO_SHADER_SOURCES "/../algorithm/testing/"
                                                  "body_warp_oracle.py",
                        in},
                       &code, &err);
  unlink(in.c_str());
  TAVO_REQUIRE_PEERS(err.find("No module named") == std::string::npos
                         ? ""
                         : "python3 with numpy and scipy: " + err);
  ASSERT_EQ(0, code) << err;
  std::istringstream lines(text);
  double maxErr = 0, maxMove = 0;
  for (int n = 0; n < 400; ++n) {
    double x, y;
    ASSERT_TRUE(lines >> x >> y);
    // Brings a position from -1..1 back to 0..1, the unit in which the model answers.
    const double ox = (p.meshVertices[2 * n] + 1.0) / 2;
    const double oy = (p.meshVertices[2 * n + 1] + 1.0) / 2;
    maxErr = std::max({maxErr, std::fabs(ox - x), std::fabs(oy - y)});
    maxMove = std::max(maxMove, std::fabs(x - p.meshTexCoords[2 * n]));
  }
  // The tolerance is about 0.11 pixels across and 0.19 down on this frame.
  EXPECT_LT(maxErr, 1e-4);
  EXPECT_GT(maxMove, 1e-3);  // the field really moved the grid
}

TEST(BodyReshapeTest, PassZeroFactors) {
  struct Case {
    const char* name;
    float params[8];
    float headStep, waist, legWidth, legLength;
  };
  // An amount of 1 in P0 gives factors 1 - 0.05 and 1 + 0.06. At 10 the waist would be 0.5 and the
  // leg length 1.6, so they stop at 0.75 and 1.5, while the head step runs on to -0.3. A negative
  // P3 widens the legs, up to the same 1.5.
  const Case kCases[] = {
      {"P2 0.5", {0, 0, 0.5f}, -0.015f, 1, 1, 1},
      {"P0 1", {1}, -0.03f, 0.95f, 0.95f, 1.06f},
      {"P1 10", {0, 10}, 0, 1, 1, 1.5f},
      {"P3 -20", {0, 0, 0, -20}, 0, 1, 1.5f, 1},
      {"P0 10", {10}, -0.3f, 0.75f, 0.5f, 1.5f},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const BodyShapeFactors f = BodyShapeProcessor::Factors(c.params);
    EXPECT_FLOAT_EQ(c.headStep, f.headStep);
    EXPECT_FLOAT_EQ(c.waist, f.waist);
    EXPECT_FLOAT_EQ(c.legWidth, f.legWidth);
    EXPECT_FLOAT_EQ(c.legLength, f.legLength);
  }
}

// A processor with the figure taken in and its contour built.
void Ready(BodyShapeProcessor& p, const Points& pts = Figure()) {
  // Adds smoothing and the contour to Prepare, in the order the deforming stages expect: they read
  // the head, torso and contour that BuildContour leaves behind.
  Prepare(p, pts, 1080, 1920);
  p.SmoothPoints();
  p.BuildContour();
}

// Compares exactly and counts a pair once even if both coordinates differ. t must be at least as
// long as s.
int CountMoved(const std::vector<Vec2>& s, const std::vector<Vec2>& t) {
  int n = 0;
  for (size_t i = 0; i < s.size(); ++i)
    n += s[i].x != t[i].x || s[i].y != t[i].y;
  return n;
}

// The control pairs of the ring, the side pull, the band squeeze and the
// torso grid beside a Python model written from their description.
TEST(BodyReshapeTest, ControlPairsMatchThePythonModel) {
  // Each entry states one call twice, as a text line for the model and as a function for the
  // processor. A changed parameter has to be changed in both.
  struct Command {
    std::string line;
    std::function<
        void(BodyShapeProcessor&, std::vector<Vec2>&, std::vector<Vec2>&)>
        run;
  };
  // The grid count 2 and the factor 0.5 are fixed inside both the text and the call. The inner
  // function captures by value because it runs after this one has returned.
  auto pull = [](Vec2 c, Vec2 dir, float R, float k) {
    std::ostringstream l;
    l.precision(9);
    l << "pull " << c.x << ' ' << c.y << ' ' << dir.x << ' ' << dir.y << " 2 "
      << R << ' ' << k << " 0.5";
    return Command{l.str(), [=](BodyShapeProcessor& p, std::vector<Vec2>& s,
                                std::vector<Vec2>& t) {
                     p.AddSidePull(c, dir, 2, R, k, 0.5f);
                     // Side pulls and band squeezes leave their pairs in the processor's own
                     // scratch lists, so they are copied out. The ring and torso builders write
                     // straight into s and t.
                     s = p.controlSources();
                     t = p.controlTargets();
                   }};
  };
  auto band = [](Vec2 a, Vec2 b, Vec2 c, float f) {
    std::ostringstream l;
    l.precision(9);
    l << "band " << a.x << ' ' << a.y << ' ' << b.x << ' ' << b.y << ' ' << c.x
      << ' ' << c.y << ' ' << f << " 1080";
    return Command{l.str(), [=](BodyShapeProcessor& p, std::vector<Vec2>& s,
                                std::vector<Vec2>& t) {
                     p.AddBandSqueeze({a, b, c}, f);
                     s = p.controlSources();
                     t = p.controlTargets();
                   }};
  };
  auto ring = [](Vec2 c, float R, float k) {
    std::ostringstream l;
    l.precision(9);
    l << "ring " << c.x << ' ' << c.y << ' ' << R << ' ' << k << " 1080 1920";
    return Command{l.str(),
                   [=](BodyShapeProcessor& p, std::vector<Vec2>& s,
                       std::vector<Vec2>& t) { p.AddHeadRing(s, t, c, R, k); }};
  };
  auto torso = [](BodyContour c, const float params[8]) {
    const BodyShapeFactors f = BodyShapeProcessor::Factors(params);
    std::ostringstream l;
    l.precision(9);
    l << "torso 1080 1920 " << c.left << ' ' << c.right << ' ' << c.outerLeft
      << ' ' << c.outerRight << ' ' << c.centreX << ' ' << c.top << ' '
      << c.bottom << ' ' << c.waistY << ' ' << f.waistAmount << ' '
      << f.legWidthAmount << ' ' << f.legLengthAmount;
    return Command{l.str(), [=](BodyShapeProcessor& p, std::vector<Vec2>& s,
                                std::vector<Vec2>& t) {
                     // The text line carries no torso circle, so the model's answer does not
                     // depend on the 600 and 200 given here.
                     p.torso = BodyCircle{c.centreX, 600, 200};
                     p.contour = c;
                     p.AddTorsoGrid(s, t, f.waistAmount, f.legWidthAmount,
                                    f.legLengthAmount);
                   }};
  };
  BodyShapeProcessor fig;
  Ready(fig);
  const float p0[8] = {1};
  const float p13[8] = {0, 2, 0, -1.5f};
  // The rings cover one near the top edge, one well inside and one near the bottom right corner.
  // Pull factors lie on both sides of 1, as do the two band factors.
  const Command kCommands[] = {
      ring({540, 100}, 50, 1),
      ring({540, 277}, 65.5f, 0.985f),
      ring({1000, 1850}, 80, 1.1f),
      pull({300, 400}, {-1, 0}, 40, 0.64f),
      pull({300, 400}, {-1, 0}, 40, 1.36f),
      pull({700, 420}, {1, 0}, 33, 0.55f),
      band({100, 0}, {140, 1279}, {180, 1279}, 1.1f),
      band({665, 0}, {790, 1919}, {915, 1919}, 0.9f),
      torso(fig.contour, p0),
      torso(fig.contour, p13),
  };
  const std::string file =
      testing::TempDir() + "/body_reshape_" + std::to_string(getpid());
  {
    std::ofstream out(file);
    for (const Command& c : kCommands)
      out << c.line << '\n';
  }
  int code = -1;
  std::string err;
  const std::string text =
      test::RunProgram({"/usr/bin/python3",
                        TAVO_MARLO_SHADER_SOURCES "/../algorithm/testing/"
                                                  "body_reshape_oracle.py",
                        file},
                       &code, &err);
  unlink(file.c_str());
  // code starts at -1, so that value is taken to mean that the program never ran. Another nonzero
  // code is reported by the next check.
  TAVO_REQUIRE_PEERS(code == -1 ? "python3: " + err : "");
  ASSERT_EQ(0, code) << err;
  std::istringstream lines(text);
  for (const Command& c : kCommands) {
    SCOPED_TRACE(c.line);
    std::string theirs;
    ASSERT_TRUE(std::getline(lines, theirs));
    std::istringstream in(theirs);
    std::vector<double> v;
    double x;
    while (in >> x)
      v.push_back(x);
    BodyShapeProcessor p;
    p.workWidth = 1080;
    p.workHeight = 1920;
    std::vector<Vec2> s, t;
    c.run(p, s, t);
    // The model prints four numbers per pair, source x and y and then target x and y. This has to
    // hold before the loop indexes v.
    ASSERT_EQ(v.size(), 4 * s.size());
    // Two empty results would agree with each other, so an entry that yields no pairs is treated
    // as a failure.
    ASSERT_FALSE(s.empty());
    for (size_t i = 0; i < s.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_NEAR(v[4 * i], s[i].x, 1e-2);
      EXPECT_NEAR(v[4 * i + 1], s[i].y, 1e-2);
      EXPECT_NEAR(v[4 * i + 2], t[i].x, 1e-2);
      EXPECT_NEAR(v[4 * i + 3], t[i].y, 1e-2);
    }
  }
}

TEST(BodyReshapeTest, HeadRingTorsoGridAndPins) {
  {
    SCOPED_TRACE("P2 0.5: ring only");
    BodyShapeProcessor p;
    Ready(p);
    const float params[8] = {0, 0, 0.5f};
    p.DeformHeadAndTorso(params);
    const auto& s = p.controlSources();
    const auto& t = p.controlTargets();
    // The twelve ring points move and the twelve anchors further out stay, which keeps the
    // distortion near the head.
    EXPECT_EQ(12, CountMoved(s, t));
    EXPECT_EQ(24u, s.size());  // the ring and all 12 anchors
    const float d = static_cast<float>(1.65 * p.head.r);
    // The first pair points straight up. A P2 of 0.5 gives a scale of 1 - 0.015 = 0.985, so its
    // target lies slightly closer to the centre.
    EXPECT_FLOAT_EQ(p.head.y - d * 0.985f, t[0].y);
    EXPECT_EQ(400u * 2, p.meshVertices.size());
    EXPECT_EQ(p.head.x, p.prevHead.x);
    // The stage records what it used: the head was scaled and is remembered, the torso had no part
    // in it and keeps its zero. The next block shows the opposite case.
    EXPECT_EQ(0, p.prevTorso.r);
  }
  {
    SCOPED_TRACE("P1 1 with a head: torso grid and 25 pins");
    BodyShapeProcessor p;
    Ready(p);
    const float params[8] = {0, 1};
    p.DeformHeadAndTorso(params);
    const auto& s = p.controlSources();
    const auto& t = p.controlTargets();
    // Also protects the loop below, where s.size() - 25 is unsigned and would wrap around for a
    // shorter list.
    ASSERT_GT(s.size(), 25u);
    // The last 25 pairs map onto themselves and hold the head in place while the torso grid moves.
    for (size_t i = s.size() - 25; i < s.size(); ++i) {
      EXPECT_EQ(s[i].x, t[i].x);
      EXPECT_EQ(s[i].y, t[i].y);
    }
    EXPECT_FLOAT_EQ(p.head.x + p.head.r, s[s.size() - 25].x);
    EXPECT_EQ(p.torso.x, p.prevTorso.x);
    EXPECT_EQ(0, p.prevHead.r);
    ExpectWellFormed(p.meshIndices, p.meshTexCoords, p.meshVertices);
  }
  {
    SCOPED_TRACE("head 100 below the top, R 50: upward anchor dropped");
    BodyShapeProcessor p;
    p.workWidth = 1080;
    p.workHeight = 1280;
    std::vector<Vec2> s, t;
    p.AddHeadRing(s, t, Vec2{540, 100}, 50, 1);
    // Anchors lie 2.2 · 50 = 110 from the centre. The upward one would be at y = 100 - 110 = -10,
    // outside the frame, so 23 of the 24 pairs remain.
    EXPECT_EQ(23u, s.size());
    for (const Vec2& v : s)
      EXPECT_FALSE(v.x == 540 && v.y < 0);
    int upperDiagonalAnchors = 0;
    // The anchors at 30 and 60 degrees above the horizontal stay inside, at y = 45 and about 4.7,
    // one of each on either side.
    for (const Vec2& v : s)
      upperDiagonalAnchors +=
          v.y == 100 - 0.5f * 110 || v.y == 100 - 0.866025388f * 110;
    EXPECT_EQ(4, upperDiagonalAnchors);
  }
}

TEST(BodyReshapeTest, TorsoGridSampling) {
  BodyShapeProcessor p;
  p.workWidth = 720;
  p.workHeight = 1280;
  p.torso = BodyCircle{384, 300, 128};
  p.contour = BodyContour{256, 512, 160, 608, 384, 0, 600, 400};
  std::vector<Vec2> s, t;
  const float params[8] = {1};
  const BodyShapeFactors f = BodyShapeProcessor::Factors(params);
  p.AddTorsoGrid(s, t, f.waistAmount, f.legWidthAmount, f.legLengthAmount);
  std::vector<float> rows;
  // Samples of one row follow one another, so a new y starts a new row. A grid built column by
  // column would give a repeating list here.
  for (const Vec2& v : s) {
    if (rows.empty() || rows.back() != v.y)
      rows.push_back(v.y);
  }
  std::vector<float> expected;
  // The step is 1280 / 10 = 128, so the rows run from 0 to 1152 and the bottom edge itself gets no
  // row.
  for (int y = 0; y < 1280; y += 128)
    expected.push_back(static_cast<float>(y));
  EXPECT_EQ(expected, rows);
  int centreTwice = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    SCOPED_TRACE(i);
    // The centre column occurs twice in this row. Scaling about the centre leaves it fixed, so
    // both copies have the same target and do not contradict each other.
    if (s[i].x == 384 && s[i].y == 512) {
      ++centreTwice;
      EXPECT_EQ(384, t[i].x);
      EXPECT_EQ(512, t[i].y);
    }
    // x 0 and 128 lie in the band left of outerLeft (160 - 256 < x):
    // fixed, moved down only below the box.
    if (s[i].x == 0 || s[i].x == 128)
      EXPECT_EQ(s[i].x, t[i].x);
    // Below the box, lengths grow from its bottom edge: y = 640 goes to 600 + 40 · 1.06 = 642.4.
    if (s[i].y > 600)
      EXPECT_FLOAT_EQ(600 + (s[i].y - 600) * 1.06f, t[i].y);
    // In the waist zone the box narrows toward the centre.
    if (s[i].y == 512 && s[i].x == 256)
      EXPECT_FLOAT_EQ(384 + 0.95f * (256 - 384), t[i].x);
  }
  EXPECT_EQ(2, centreTwice);
  // A frame under 10 pixels has no step: nothing, and no endless loop.
  BodyShapeProcessor tiny;
  tiny.workWidth = 8;
  tiny.workHeight = 8;
  tiny.torso = BodyCircle{4, 4, 2};
  tiny.contour = BodyContour{2, 6, 1, 7, 4, 1, 7, 5};
  s.clear();
  tiny.AddTorsoGrid(s, t, -0.05f, 0, 0);
  EXPECT_TRUE(s.empty());
}

TEST(BodyReshapeTest, SidePulls) {
  // The neck at params[4] = 1 (k 0.64) and -1 (k 1.36): the same patch,
  // reflected through the side point.
  BodyShapeProcessor a, b;
  a.workWidth = b.workWidth = 1000;
  a.workHeight = b.workHeight = 1000;
  const Vec2 c{300, 400};
  // The factors 0.64 and 1.36 lie equally far from 1, which is why the second patch should be the
  // first one reflected at x = 300.
  a.AddSidePull(c, Vec2{-1, 0}, 2, 40, 0.64f, 0.5f);
  b.AddSidePull(c, Vec2{-1, 0}, 2, 40, 1.36f, 0.5f);
  ASSERT_EQ(50u, a.meshVertices.size());
  ASSERT_EQ(50u, b.meshVertices.size());
  int innerMoved = 0;
  for (int n = 0; n < 25; ++n) {
    SCOPED_TRACE(n);
    const float sx = a.meshTexCoords[2 * n] * 1000;
    // A position v in -1..1 becomes pixels through (v + 1) / 2 · 1000, hence the factor 500.
    const float tx = (a.meshVertices[2 * n] + 1) * 500;
    const float rsx = b.meshTexCoords[2 * n] * 1000;
    const float rtx = (b.meshVertices[2 * n] + 1) * 500;
    EXPECT_NEAR(2 * c.x - sx, rsx, 1e-3);
    EXPECT_NEAR(2 * c.x - tx, rtx, 1e-3);
    // Both offsets run from -2 to 2 around the middle of the 5 x 5 patch, so an absolute value of
    // 2 marks its border.
    const int i = n / 5 - 2, j = n % 5 - 2;
    if (std::abs(i) == 2 || std::abs(j) == 2) {
      EXPECT_NEAR(sx, tx, 1e-3);  // the border stays
    } else if (tx > sx + 1e-3f) {
      ++innerMoved;  // pulled against (-1, 0): toward the body
    }
  }
  // The 3 x 3 nodes inside the border all move, while the fixed border lets the patch meet its
  // surroundings without a seam.
  EXPECT_EQ(9, innerMoved);

  // Neck and waist through DeformParts: signs and holds.
  BodyShapeProcessor p;
  Ready(p);
  const float neck[8] = {0, 0, 0, 0, 1};
  p.DeformParts(neck);
  EXPECT_FLOAT_EQ(0.4f * p.head.r, p.neck.a.r);
  // Two patches, one per side of the neck, with 25 vertices of two floats each.
  EXPECT_EQ(100u, p.meshVertices.size());
  const float S = p.bodyScale;
  struct Hold {
    const char* name;
    float dx, dr;
    bool prev, mean;
  };
  // With S = 240 the distances are 12, 24 and 48 pixels. A near previous point is kept, a middling
  // one is averaged if the radii agree, and a far one is dropped.
  const Hold kHolds[] = {
      {"0.05·S: previous kept", 0.05f, 0, true, false},
      {"0.1·S, same radius: mean", 0.1f, 0, false, true},
      {"0.1·S, radius off by 0.1·S: new", 0.1f, 0.1f, false, false},
      {"0.2·S: new", 0.2f, 0, false, false},
  };
  for (const Hold& h : kHolds) {
    SCOPED_TRACE(h.name);
    Ready(p);
    // Clears the remembered points, so the first DeformWaist call gives the unheld result from
    // which the previous circle is then built.
    p.waist = BodySidePoints{};
    p.DeformWaist(-1);
    const BodyCircle fresh = p.waist.a;
    ASSERT_GT(fresh.r, 0);
    const BodyCircle prev{fresh.x + h.dx * S, fresh.y, fresh.r + h.dr * S};
    p.waist.prevA = prev;
    p.meshVertices.clear();
    p.DeformWaist(-1);
    if (h.prev) {
      EXPECT_EQ(prev.x, p.waist.a.x);
    } else if (h.mean) {
      EXPECT_FLOAT_EQ((fresh.x + prev.x) / 2, p.waist.a.x);
    } else {
      EXPECT_EQ(fresh.x, p.waist.a.x);
    }
    // What is remembered is the circle actually used, after holding or averaging, so later passes
    // are compared with what was drawn.
    EXPECT_EQ(p.waist.a.x, p.waist.prevA.x);
  }
}

TEST(BodyReshapeTest, ChestAndArms) {
  {
    SCOPED_TRACE("chest: ring 1.65·r to 1.815·r, r 18 on a 300 px box");
    BodyShapeProcessor p;
    Ready(p);
    p.contour.left = 390;
    p.contour.right = 690;
    p.DeformChest(1);
    // The radius follows the box width: 0.06 · 300 = 18.
    EXPECT_FLOAT_EQ(18, p.chest.a.r);
    EXPECT_FLOAT_EQ(18, p.chest.b.r);
    const auto& s = p.controlSources();
    const auto& t = p.controlTargets();
    // The scratch lists hold the last patch built, which is side b, so the distances are measured
    // from its centre.
    const Vec2 c{p.chest.b.x, p.chest.b.y};
    EXPECT_NEAR(1.65 * 18, c.y - s[0].y, 1e-3);
    // 1.1 times the source ring: 29.7 grows to 32.67.
    EXPECT_NEAR(1.815 * 18, c.y - t[0].y, 1e-3);
    EXPECT_EQ(2u * 25 * 2, p.meshVertices.size());
    ExpectWellFormed(p.meshIndices, p.meshTexCoords, p.meshVertices);
  }
  {
    SCOPED_TRACE("band 100-180 on 720 x 1280: 5 x 6 samples");
    BodyShapeProcessor p;
    p.workWidth = 720;
    p.workHeight = 1280;
    p.AddBandSqueeze({{100, 0}, {140, 1279}, {180, 1279}}, 1.1f);
    EXPECT_EQ(30u, p.controlSources().size());
    // Samples are stored column by column, six to a column, so entry 6 starts the second column.
    // It lies 80 / 5 = 16 past the band's edge, and its target is 100 + 17.6 = 117.6.
    EXPECT_FLOAT_EQ(100 + 1.1f * 16, p.controlTargets()[6].x);
    EXPECT_EQ(25u * 2, p.meshVertices.size());
  }
  // The band factor from the upper arm's slope: read back from the
  // first column past p0 (target p0.x + f·u).
  struct Arm {
    const char* name;
    Vec2 shoulder, elbow;
    bool right;
    float f;  // 0: no band
  };
  // The band factor is strongest for an upright upper arm and fades to 1 for a level one. The left
  // arm has 0.9 where the right has 1.1. Two points in the same place have no slope, so no band is
  // built.
  const Arm kArms[] = {
      {"vertical right arm", {420, 430}, {420, 620}, true, 1.1f},
      {"vertical left arm", {660, 430}, {660, 620}, false, 0.9f},
      {"horizontal right arm", {420, 430}, {300, 430}, true, 1.0f},
      {"coincident arm points", {420, 430}, {420, 430}, true, 0},
  };
  for (const Arm& a : kArms) {
    SCOPED_TRACE(a.name);
    Points pts = Figure();
    // Only the arm under test: the other arm loses its elbow and wrist.
    const int s = a.right ? kJointRShoulder : kJointLShoulder;
    const int other = a.right ? kJointLElbow : kJointRElbow;
    pts[s] = a.shoulder;
    pts[s + 1] = a.elbow;
    pts[other] = pts[other + 1] = Vec2{};
    BodyShapeProcessor p;
    Ready(p, pts);
    p.DeformArms(-1);
    if (a.f == 0) {
      EXPECT_TRUE(p.meshVertices.empty());
      // An arm without a band is not remembered either, so the next pass has nothing false to hold
      // on to.
      EXPECT_EQ(0, p.armBands.prevRight.inner.x);
      continue;
    }
    ASSERT_EQ(25u * 2, p.meshVertices.size());
    const auto& src = p.controlSources();
    const auto& dst = p.controlTargets();
    const int rows = static_cast<int>(src.size()) / 5;
    const float u = src[rows].x - src[0].x;
    // The first column lies on the band's edge, so the second target's distance from it, divided
    // by the source step u, gives back the factor.
    EXPECT_NEAR(a.f, (dst[rows].x - src[0].x) / u, 1e-5);
    ExpectWellFormed(p.meshIndices, p.meshTexCoords, p.meshVertices);
  }
}

TEST(BodyReshapeTest, PassesThroughRunPass) {
  // Each parameter alone, and the things that must produce nothing.
  struct Case {
    const char* name;
    int type;
    float value;
    std::function<void(Points&)> edit;
    bool mesh;
  };
  const Case kCases[] = {
      {"full body", 0, 1, nullptr, true},
      {"long leg", 1, 1, nullptr, true},
      {"small head", 2, -1, nullptr, true},
      {"thin leg", 3, 1, nullptr, true},
      {"long neck", 4, 1, nullptr, true},
      {"thin waist", 5, 1, nullptr, true},
      {"chest", 6, 1, nullptr, true},
      {"arms", 7, 1, nullptr, true},
      {"both hips missing: waist does nothing", 5, 1,
       [](Points& q) { q[kJointRHip] = q[kJointLHip] = {}; }, false},
      {"both hips missing: chest does nothing", 6, 1,
       [](Points& q) { q[kJointRHip] = q[kJointLHip] = {}; }, false},
      {"too few points", 0, 1,
       [](Points& q) {
         // Both shoulders stay, so the body scale can still be worked out and the lack of points
         // is what stops the pass.
         for (int k = 0; k < kBodyPointCount; ++k) {
           if (k != kJointRShoulder && k != kJointLShoulder)
             q[k] = Vec2{};
         }
       },
       false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Points pts = Figure();
    if (c.edit)
      c.edit(pts);
    float params[8] = {};
    params[c.type] = c.value;
    BodyShapeProcessor p;
    std::vector<int16_t> idx;
    std::vector<float> tex, pos;
    p.TrackPoints(Input(pts), true, 1080, 1920);
    p.RunPass(params, idx, tex, pos);
    // The output lists start out empty, and RunPass leaves them alone when it made no mesh, so an
    // empty idx means that nothing was produced.
    EXPECT_EQ(c.mesh, !idx.empty());
    ExpectWellFormed(idx, tex, pos);
    // The processor's own list is empty after delivery, so the next pass does not append to old
    // triangles.
    EXPECT_TRUE(p.meshIndices.empty());
  }
  // A flipped frame's mesh is mirrored back.
  BodyShapeProcessor p;
  std::vector<int16_t> idx;
  std::vector<float> tex, pos;
  const float params[8] = {0, 0, 0, 0, 1};
  p.TrackPoints(Input(Figure()), false, 1080, 1280);
  p.RunPass(params, idx, tex, pos);
  ASSERT_FALSE(idx.empty());
  ExpectWellFormed(idx, tex, pos);
  BodyShapeProcessor q;
  q.workWidth = 1080;
  q.workHeight = 1280;
  q.noFlip = false;
  q.curPoints.assign(kBodyPointCount, Vec2{});
  // Skipping keeps the stages from running, so RunPass delivers the hand-made mesh below and the
  // flip can be checked by itself.
  q.skip = 1;
  q.meshIndices = {0, 0, 0};
  q.meshTexCoords = {0.5f, 0};
  q.meshVertices = {0, -1};
  q.RunPass(params, idx, tex, pos);
  // Row 0 becomes row 1279 of 1280 and not 1, the same H - 1 - y as on input. The position follows
  // it: -1 becomes about 0.9984.
  EXPECT_FLOAT_EQ(1279.0f / 1280, tex[1]);
  EXPECT_FLOAT_EQ(static_cast<float>(2.0 * 1279 / 1280 - 1), pos[1]);
}

// Found by the reshaping fuzzer: a torso rectangle narrower than its grid
// (an 8 × 8 frame) put fitted mesh vertices outside the frame, and on an
// upside-down frame a fitted node on the frame's edge left it when the mesh
// was flipped back. Every pass keeps its mesh on the frame. Frames are the
// fuzzer's: key points {x, y, accuracy}, every parameter of a pass set.
TEST(BodyReshapeTest, FittedMeshesStayOnTheFrame) {
  using Frame = std::vector<std::array<int32_t, 3>>;
  struct Case {
    const char* name;
    int width, height;
    bool no_flip;
    float value;
    std::vector<Frame> frames;
  } const kCases[] = {
      {"a figure of a few pixels in an 8 x 8 frame",
       8,
       8,
       true,
       1.f,
       {{{3, 1, 1},
         {3, 1, 1},
         {2, 1, 1},
         {2, 2, 1},
         {2, 2, 1},
         {4, 1, 1},
         {4, 2, 1},
         {4, 2, 1},
         {3, 3, 1},
         {3, 4, 1},
         {3, 5, 1},
         {4, 3, 1},
         {4, 4, 1},
         {4, 5, 1},
         {3, 0, 1},
         {3, 0, 1},
         {3, 0, 1},
         {3, 0, 1}}}},
      {"a person, then wild points, upside down at 720 x 1280",
       720,
       1280,
       false,
       -1.f,
       {{{360, 200, 1},
         {360, 300, 1},
         {280, 310, 1},
         {250, 450, 1},
         {240, 580, 1},
         {440, 310, 1},
         {470, 450, 1},
         {480, 580, 1},
         {310, 640, 1},
         {305, 880, 1},
         {300, 1120, 1},
         {410, 640, 1},
         {415, 880, 1},
         {420, 1120, 1},
         {345, 185, 1},
         {375, 185, 1},
         {330, 195, 1},
         {390, 195, 1}},
        {{360, 200, 1},
         {360, 300, 1},
         {280, 307, 1},
         {250, 450, 1},
         {240, 580, 1},
         {440, 310, 1},
         {470, 450, 1},
         {480, 580, 1},
         {306, 640, 1},
         {305, 880, 1},
         {-32768, 191, 0},
         {191, -32768, 2},
         {-32768, 191, 0},
         {191, -32768, 2},
         {-32768, 26815, 1},
         {256, 26624, 1},
         {257, 6144, 1},
         {390, 195, 1}}}},
  };
  // Each pass as the algorithm runs it.
  const int kPassTypes[4][5] = {{0, 1, 2, 3, -1}, {4, 5, -1}, {6, -1}, {7, -1}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // One processor and one set of output lists serve all frames of a case, so the second frame
    // meets the points held from the first.
    BodyShapeProcessor p;
    std::vector<int16_t> idx;
    std::vector<float> tex, pos;
    for (const Frame& frame : c.frames) {
      std::vector<int32_t> input{1};
      for (const auto& point : frame)
        input.insert(input.end(), point.begin(), point.end());
      for (const auto& types : kPassTypes) {
        SCOPED_TRACE(types[0]);
        float params[8] = {};
        for (int t : types) {
          // The -1 ends a row. The unused places after it are filled with 0, which would otherwise
          // be read as type 0.
          if (t < 0)
            break;
          params[t] = c.value;
        }
        // The same points are taken in again for each pass, because RunPass works on what the
        // latest TrackPoints call stored.
        p.TrackPoints(input, c.no_flip, c.width, c.height);
        p.RunPass(params, idx, tex, pos);
        // A pass that makes no mesh leaves the previous one in the lists, so this may check an
        // earlier mesh a second time.
        ExpectWellFormed(idx, tex, pos);
      }
    }
  }
}

}  // namespace
}  // namespace marlo::algorithm
