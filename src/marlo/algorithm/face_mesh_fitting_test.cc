// The face-mask fitting: the cases of each element against hand-built
// expectations, the whole fit of every element against a numpy model
// written from the description (algorithm/testing/face_mesh_oracle.py) on
// random faces, and wireframes of every element for a person to look at.
#include "marlo/algorithm/face_mesh_fitting.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "marlo/algorithm/testing/makeup_fixture.h"
#include "marlo/engine/testing/test_entry.h"
#include "marlo/testing/pixel_compare.h"
#include "opencv2/imgproc.hpp"
#include "testing/peer_check.h"
#include "testing/subprocess.h"

namespace marlo {
namespace algorithm {
namespace {

using testing_makeup::LaidOutFace;
using testing_makeup::MeshFiles;

// Holds the three lists FitFaceMaskMesh fills. The first two run in threes, (x, y, visibility) and
// (u, v, 1), so float k * 3 starts vertex k, and the indices refer to those vertex numbers.
struct FittedMesh {
  std::vector<float> v, t;
  std::vector<int16_t> i;
  size_t Vertices() const { return v.size() / 3; }
};

FaceMeshContext FmLoaded(int element) {
  FaceMeshContext context;
  // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that returns
  // a value. A failed load is reported and the caller goes on with the context as it stands.
  EXPECT_TRUE(LoadFaceMaskMeshes(context, element, "root",
                                 MeshFiles::Generated().Opener()));
  return context;
}

// Runs one fit into empty lists. `rolls` holds one angle in radians per face, which becomes the
// third entry of that face's (yaw, pitch, roll) list, with yaw and pitch held at 0.
FittedMesh FmFit(const FaceMeshContext& context,
                 const std::vector<Vec3>& landmarks,
                 const std::vector<float>& rolls,
                 int faces,
                 bool flipped) {
  std::vector<std::vector<float>> poses;
  for (float r : rolls)
    poses.push_back({0.f, 0.f, r});
  FittedMesh f;
  FitFaceMaskMesh(context, landmarks, poses, &f.v, &f.t, &f.i, faces, flipped);
  return f;
}

// One generator runs through all the faces, so later faces continue its sequence instead of
// repeating the first. The horizontal position passed in grows by 400 per face: 250, then 650.
// Equal seeds give equal faces within one build.
std::vector<Vec3> FmFaces(int n, float roll, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<Vec3> out;
  for (int i = 0; i < n; ++i) {
    std::vector<Vec3> face =
        LaidOutFace(&rng, 300.f, roll, 250.f + 400.f * i, 300.f, 2.f);
    out.insert(out.end(), face.begin(), face.end());
  }
  return out;
}

// Landmark vertices of one face, ring and box vertices left out.
size_t FmRangeVertices(const FaceMeshData& m) {
  // Ranges are flat (start, end) pairs with the end left out, so {176, 240} counts 64 vertices and
  // {5, 5} counts none. The test on i + 1 keeps the loop inside a list of odd length.
  size_t n = 0;
  for (const auto& r : m.region_ranges) {
    for (size_t i = 0; i + 1 < r.size(); i += 2)
      n += r[i + 1] - r[i];
  }
  return n;
}

TEST(FaceMeshFittingTest, BuildsEachElementsMesh) {
  // These contexts are shared by reference among the cases below, so they are const. A case that
  // needs altered ranges loads a context of its own.
  const FaceMeshContext whole = FmLoaded(kFaceElementWhole);
  const FaceMeshContext mouth = FmLoaded(kFaceElementMouth);
  const FaceMeshContext eyeball = FmLoaded(kFaceElementEyeball);
  const FaceMeshContext highlight = FmLoaded(kFaceElementHighlight);
  const std::vector<Vec3> one = FmFaces(1, 0.f, 1);
  const std::vector<Vec3> two = FmFaces(2, 0.f, 2);

  // Each case is a lambda, so a failed ASSERT returns from that case alone and the loop at the end
  // still runs the ones after it.
  struct Case {
    const char* name;
    std::function<void()> run;
  };
  const Case kCases[] = {
      {"no face: three empty lists, no message",
       [&] {
         MarloLogCapture log;
         FittedMesh f = FmFit(whole, one, {0.f}, 0, false);
         EXPECT_TRUE(f.v.empty() && f.t.empty() && f.i.empty());
         EXPECT_EQ(0, log.Count(5, "Invalid input landmarks!"));
       }},
      {"106 points per face",
       [&] {
         // 106 is neither 240 nor 280 points, so the fit must leave all three lists empty and log
         // its message once.
         MarloLogCapture log;
         FittedMesh f =
             FmFit(whole, std::vector<Vec3>(one.begin(), one.begin() + 106),
                   {0.f}, 1, false);
         EXPECT_TRUE(f.v.empty() && f.t.empty() && f.i.empty());
         EXPECT_EQ(1, log.Count(5, "Invalid input landmarks!"));
       }},
      {"roll 0: the mouth quad is 1.2 w by 1.2 h about the lips",
       [&] {
         FittedMesh f = FmFit(mouth, one, {0.f}, 1, false);
         // The expected box comes from the bounds of landmarks 176..239, the 64 lip points. The
         // bounds start inverted so that the first point replaces all four.
         float x0 = 1e9f, x1 = -1e9f, y0 = 1e9f, y1 = -1e9f;
         for (int k = 176; k < 240; ++k) {
           x0 = std::min(x0, one[k].x);
           x1 = std::max(x1, one[k].x);
           y0 = std::min(y0, one[k].y);
           y1 = std::max(y1, one[k].y);
         }
         const float w = x1 - x0, h = y1 - y0;
         // Box vertices 0, 1 and 2 are the top left, top right and bottom left corners, with y
         // growing downwards; 4 is the middle of the top edge and 5 lies at half height. Lips 100
         // wide give a box 120 wide, 10 beyond them on either side.
         const float* q = &f.v[64 * 3];  // the box follows the 64 lips
         // 72 is the 64 lip vertices plus 8 for a single box.
         ASSERT_EQ(72u, f.Vertices());
         EXPECT_NEAR(q[0], q[2 * 3], 1e-3);                 // left edge upright
         EXPECT_NEAR(q[1], q[1 * 3 + 1], 1e-3);             // top edge level
         EXPECT_NEAR(1.2f * w, q[3] - q[0], 1e-3);          // width
         EXPECT_NEAR(1.2f * h, q[2 * 3 + 1] - q[1], 1e-3);  // height
         EXPECT_NEAR((x0 + x1) / 2, q[4 * 3], 1e-3);        // top middle
         EXPECT_NEAR((y0 + y1) / 2, q[5 * 3 + 1], 1e-3);
       }},
      {"two faces: indices offset by V, alpha on face 1's vertices",
       [&] {
         std::vector<Vec3> lm = two;
         // Lowering one score on face 1 alone shows that the alpha pass reads and writes at that
         // face's own offset. Index 280 + 84 is landmark 84 of the second face.
         lm[280 + 84].z = 0.05f;  // face 1's left lip corner
         FittedMesh f = FmFit(mouth, lm, {0.f, 0.f}, 2, false);
         // Both faces give equally many vertices and indices, so half of each list belongs to one
         // face. With 72 vertices per face, index 3 of face 0 has to appear as 75 in face 1.
         const size_t v = f.Vertices() / 2;
         const size_t n = f.i.size() / 2;
         for (size_t k = 0; k < n; ++k)
           ASSERT_EQ(f.i[k] + static_cast<int>(v), f.i[n + k]);
         // Vertices 0 and 34 both follow landmark 84, so the low score reaches both. Face 0's
         // vertex 0 must still hold the lower score of its own landmarks 84 and 85, untouched by
         // the other face.
         EXPECT_FLOAT_EQ(0.05f, f.v[(v + 0) * 3 + 2]);
         EXPECT_FLOAT_EQ(0.05f, f.v[(v + 34) * 3 + 2]);
         EXPECT_FLOAT_EQ(std::min(lm[84].z, lm[85].z), f.v[2]);
         EXPECT_FLOAT_EQ(
             std::min({lm[280 + 86].z, lm[280 + 87].z, lm[280 + 88].z}),
             f.v[(v + 6) * 3 + 2]);
         EXPECT_FLOAT_EQ(1.f, f.v[(v + 64) * 3 + 2]);  // box vertices
       }},
      {"eyeball: no box, reversed runs with forward texture when flipped",
       [&] {
         FittedMesh plain = FmFit(eyeball, one, {0.f}, 1, false);
         FittedMesh flip = FmFit(eyeball, one, {0.f}, 1, true);
         // A count equal to the landmark ranges proves that neither rings nor boxes were added.
         EXPECT_EQ(FmRangeVertices(eyeball.mesh), plain.Vertices());
         const auto& r = eyeball.mesh.region_ranges[0];
         const int start = r[0], end = r[1];
         // Flipping walks a range backwards, so for a range 10..20 the first vertex copies
         // landmark 19 instead of 10. The texture list must be equal in both fits, which means its
         // order does not turn with the positions.
         EXPECT_FLOAT_EQ(one[end - 1].x, flip.v[0]);
         EXPECT_FLOAT_EQ(one[start].x, plain.v[0]);
         EXPECT_EQ(plain.t, flip.t);
       }},
      {"whole face: rings add 3 x 17 vertices to regions 0 and 1",
       [&] {
         FittedMesh f = FmFit(whole, one, {0.f}, 1, false);
         // Both eye regions gain 3 x 17 = 51 ring vertices, 102 in all, and every box adds 8.
         EXPECT_EQ(FmRangeVertices(whole.mesh) + 2 * 51 +
                       8 * static_cast<size_t>(whole.mesh.box_count),
                   f.Vertices());
         // The first ring follows region 0's 22 landmark vertices; its
         // points lie outside the eye, larger at each scale.
         const float cx = one[106 + 5].x, cy = one[106 + 5].y;
         // Distance of a fitted vertex from landmark 111, taken as the middle of the eye. The
         // rings start at vertices 22, 39 and 56, so 30, 47 and 64 are the same point, number 8,
         // at the three scales and can be compared directly.
         auto radius = [&](size_t vertex) {
           return std::hypot(f.v[vertex * 3] - cx, f.v[vertex * 3 + 1] - cy);
         };
         EXPECT_LT(radius(22 + 8), radius(22 + 17 + 8));
         EXPECT_LT(radius(22 + 17 + 8), radius(22 + 34 + 8));
         EXPECT_FLOAT_EQ(1.f, f.v[(22 + 3) * 3 + 2]);
       }},
      {"empty ranges add nothing",
       [&] {
         FaceMeshContext more = FmLoaded(kFaceElementHighlight);
         // {5, 5} goes in as a leading pair of region 0, ahead of the real ranges, so a stray
         // vertex would shift everything after it and the vertex lists would differ.
         more.mesh.region_ranges[0].insert(more.mesh.region_ranges[0].begin(),
                                           {5, 5});
         EXPECT_EQ(FmFit(highlight, one, {0.f}, 1, false).v,
                   FmFit(more, one, {0.f}, 1, false).v);
       }},
      {"texture scale 1027",
       [&] {
         FittedMesh f = FmFit(mouth, one, {0.f}, 1, false);
         // The standard points are a flat x, y list, so landmark 176, the first lip vertex, sits
         // at elements 352 and 353.
         const auto& std_points = mouth.mesh.std_points;
         EXPECT_FLOAT_EQ(std_points[2 * 176] * 1027.f, f.t[0]);
         EXPECT_FLOAT_EQ(std_points[2 * 176 + 1] * 1027.f, f.t[1]);
         EXPECT_FLOAT_EQ(1.f, f.t[2]);
       }},
      {"a box of two points ends the fit",
       [&] {
         FaceMeshContext short_box = FmLoaded(kFaceElementMouth);
         // Two points are too few for a box. The fit stops there, after the 64 lip vertices and
         // before any index is added, and face 1 is not started.
         short_box.mesh.box_ranges[0] = {176, 178};
         FittedMesh f = FmFit(short_box, two, {0.f, 0.f}, 2, false);
         EXPECT_EQ(64u, f.Vertices());  // face 0's lips, nothing after
         EXPECT_TRUE(f.i.empty());
       }},
      {"faces past the 16-bit indices are left out",
       [&] {
         MarloLogCapture log;
         // 80 faces are meant to run past the index range: 32768 / 80 is 409.6, so any face of 410
         // vertices or more is enough.
         const int faces = 80;
         FittedMesh f = FmFit(whole, FmFaces(faces, 0.f, 3),
                              std::vector<float>(faces, 0.f), faces, false);
         const size_t v = f.Vertices();
         ASSERT_GT(v, 0u);
         // An index above 32767 would turn negative in int16_t, so the lower bound catches
         // wrapping and the upper one catches an index whose vertices were left out.
         for (int16_t i : f.i)
           ASSERT_TRUE(i >= 0 && static_cast<size_t>(i) < v);
         EXPECT_LT(v, 32768u);
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    c.run();
  }
}

// Parses "V n ... T n ... I n ..." into a FittedMesh.
FittedMesh FmParseOracle(const std::string& line) {
  // The tags are read past without being compared, so the lists must come in the order V, T, I.
  // The counts are of numbers, not vertices: one mouth face of 72 vertices is written as V 216.
  std::istringstream in(line);
  FittedMesh f;
  std::string tag;
  size_t n = 0;
  in >> tag >> n;
  f.v.resize(n);
  for (float& x : f.v)
    in >> x;
  in >> tag >> n;
  f.t.resize(n);
  for (float& x : f.t)
    in >> x;
  in >> tag >> n;
  for (size_t k = 0; k < n; ++k) {
    int i = 0;
    in >> i;
    f.i.push_back(static_cast<int16_t>(i));
  }
  return f;
}

// All fits are made first and their inputs written as one command per line, then a single Python
// run answers with one line per command. Results are matched by position, so both sides must keep
// the same order.
TEST(FaceMeshFittingTest, AgreesWithTheNumpyModel) {
  const std::string dir =
      testing::TempDir() + "/face_mesh_" + std::to_string(getpid());
  ASSERT_EQ(0, system(("mkdir -p " + dir).c_str()));
  std::ofstream commands(dir + "/commands");
  std::vector<FittedMesh> ours;
  // The fixed seed makes a failing set number repeatable. The model reads the generated values
  // from the file, so it needs no matching random generator.
  std::mt19937 rng(27122);
  std::uniform_real_distribution<float> roll(-0.7f, 0.7f);
  std::uniform_real_distribution<float> size(150.f, 500.f);
  int sets = 0;
  for (int element = 0; element < kFaceElementCount; ++element) {
    const FaceMeshContext context = FmLoaded(element);
    for (int k = 0; k < 32; ++k, ++sets) {
      // k % 2 picks one or two faces and k % 4 the flip, so four successive sets cover the
      // combinations and 32 sets give each of them eight times.
      const int faces = 1 + k % 2;
      const bool flipped = k % 4 >= 2;
      std::vector<Vec3> lm;
      std::vector<float> rolls;
      for (int f = 0; f < faces; ++f) {
        rolls.push_back(roll(rng));
        std::vector<Vec3> face = LaidOutFace(&rng, size(rng), rolls.back(),
                                             300.f + 500 * f, 400.f, 4.f);
        lm.insert(lm.end(), face.begin(), face.end());
      }
      ours.push_back(FmFit(context, lm, rolls, faces, flipped));
      commands << "fit " << element << ' ' << flipped << ' ' << faces << ' '
               << 280;
      // Nine significant digits carry a 32-bit float through text unchanged, so the model starts
      // from exactly the values fitted here. It must be set before the first float is written.
      commands.precision(9);
      for (float r : rolls)
        commands << ' ' << r;
      for (const Vec3& p : lm)
        commands << ' ' << p.x << ' ' << p.y << ' ' << p.z;
      commands << '\n';
    }
  }
  // Closing flushes the commands to disk before the Python program opens them.
  commands.close();
  int code = -1;
  std::string err;
  const std::string text =
      test::RunProgram({"/usr/bin/python3", testing_makeup::OracleScript(),
                        testing_makeup::MakeupRoot(), dir + "/commands"},
                       &code, &err);
  // Removed before the checks, since a failed ASSERT returns at once and would leave the directory
  // behind. The output is already held in `text`.
  system(("rm -rf " + dir).c_str());
  // An exit code of -1 or a missing Python module counts as an absent peer and gives a reason; an
  // empty string means nothing is missing. Any other non-zero code fails at the next check.
  TAVO_REQUIRE_PEERS(code == -1 ||
                             err.find("No module named") != std::string::npos
                         ? "python3 with numpy: " + err
                         : "");
  ASSERT_EQ(0, code) << err;
  std::istringstream lines(text);
  std::string line;
  int checked = 0;
  for (const FittedMesh& mine : ours) {
    ASSERT_TRUE(std::getline(lines, line));
    SCOPED_TRACE("set " + std::to_string(checked));
    const FittedMesh ref = FmParseOracle(line);
    // Sizes come first because `near` walks the length of its first list and reads the second at
    // the same positions.
    ASSERT_EQ(ref.v.size(), mine.v.size());
    ASSERT_EQ(ref.t.size(), mine.t.size());
    ASSERT_EQ(ref.i, mine.i);
    auto near = [](const std::vector<float>& a, const std::vector<float>& b) {
      for (size_t k = 0; k < a.size(); ++k) {
        // The tolerance is 1e-4 for values up to 1 and relative above that, so a coordinate of 500
        // may differ by 0.05.
        if (std::fabs(a[k] - b[k]) > 1e-4f * std::max(1.f, std::fabs(b[k])))
          return ::testing::AssertionFailure()
                 << "value " << k << ": " << a[k] << " vs " << b[k];
      }
      return ::testing::AssertionSuccess();
    };
    EXPECT_TRUE(near(mine.v, ref.v));
    EXPECT_TRUE(near(mine.t, ref.t));
    ++checked;
  }
  EXPECT_EQ(sets, checked);
}

// The synthetic face picture with every element's fitted mesh drawn over
// it, one PNG per element, for a person to look at.
TEST(FaceMeshFittingTest, WireframesForAPerson) {
  // Ordinary runs skip here and write no pictures; setting the variable to any value turns them
  // on.
  if (!getenv("TAVO_EFFECT_SNAPSHOTS"))
    GTEST_SKIP() << "TAVO_EFFECT_SNAPSHOTS is not set";
  const int w = 600, h = 600;
  std::mt19937 rng(5);
  // The roll is 0.15 radians here and in the fit below, while cv::ellipse takes degrees, hence the
  // 180 / M_PI, about 8.6 degrees. The same face serves every element so the pictures can be
  // compared.
  const std::vector<Vec3> face = LaidOutFace(&rng, 420.f, 0.15f, 300, 300, 0);
  const char* kNames[] = {"whole", "highlight", "eyeball", "mouth", "eyebrow"};
  for (int element = 0; element < kFaceElementCount; ++element) {
    cv::Mat picture(h, w, CV_8UC4, cv::Scalar(40, 40, 40, 255));
    // The head: the standard face's jaw ellipse, completed above.
    cv::ellipse(picture, cv::Point(300, 300 - 0.05f * 420),
                cv::Size(0.4f * 420, 0.5f * 420), 0.15 * 180 / M_PI, 0, 360,
                cv::Scalar(200, 160, 140, 255), cv::FILLED);
    for (const Vec3& p : face)
      cv::circle(picture, cv::Point(p.x, p.y), 2, cv::Scalar(0, 0, 0, 255));
    const FittedMesh f = FmFit(FmLoaded(element), face, {0.15f}, 1, false);
    // Three successive indices form a triangle, drawn as a closed outline. Vertex n has its x at
    // float 3n and its y right after.
    for (size_t k = 0; k + 2 < f.i.size(); k += 3) {
      cv::Point p[3];
      for (int c = 0; c < 3; ++c)
        p[c] = cv::Point(f.v[f.i[k + c] * 3], f.v[f.i[k + c] * 3 + 1]);
      const cv::Point* pts = p;
      const int n = 3;
      cv::polylines(picture, &pts, &n, 1, true, cv::Scalar(255, 255, 0, 255));
    }
    cv::flip(picture, picture, 0);  // rows bottom-up, as read from GL
    // total() counts pixels, so four bytes each make 600 x 600 x 4 = 1,440,000 bytes. Copying them
    // in one piece relies on the rows lying without gaps, as in a matrix allocated whole.
    std::vector<uint8_t> rgba(picture.data, picture.data + picture.total() * 4);
    EXPECT_FALSE(WriteEffectSnapshot(
                     std::string("face_mask_") + kNames[element], rgba, w, h)
                     .empty());
  }
}

}  // namespace
}  // namespace algorithm
}  // namespace marlo
