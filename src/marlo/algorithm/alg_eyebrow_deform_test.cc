// Eyebrow deformation: parameter file names and lines, the change flag,
// parameter files refused before use, the warp mesh of each face (fixed
// table, border, flipped margins), and the control points against numpy
// solving each triangle's 3 x 3 system.
#include "marlo/algorithm/alg_eyebrow_deform.h"

#include <unistd.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "marlo/algorithm/alg_engine.h"
#include "marlo/algorithm/testing/fake_algorithm.h"
#include "marlo/algorithm/testing/fake_face_infos.h"
#include "marlo/algorithm/testing/makeup_fixture.h"
#include "marlo/engine/engine.h"
#include "marlo/engine/fileutil.h"
#include "marlo/engine/testing/test_entry.h"
#include "testing/peer_check.h"
#include "testing/subprocess.h"

namespace marlo {
namespace algorithm {
namespace {

// The tests pass the picture's path; ParamFileName swaps its extension, so type 21 reads
// arched.half.txt and type 22 arched.whole.txt.
const std::string kEbParams =
    testing_makeup::MakeupRoot() + "/eyebrow/arched.png";

TEST(AlgEyebrowDeformFileTest, NamesAndLines) {
  struct NameCase {
    const char* path;
    int type;
    const char* file;
  };
  // An extension is replaced according to the type, while a path already ending in .txt is kept,
  // even when its name disagrees with the type. The dot in "a.d/brow" belongs to the directory, so
  // the suffix is appended there, and an empty path stays empty.
  const NameCase kNames[] = {
      {"a/brow.png", 21, "a/brow.half.txt"},
      {"a/brow.png", 22, "a/brow.whole.txt"},
      {"a/brow.txt", 22, "a/brow.txt"},
      {"a/brow.whole.txt", 21, "a/brow.whole.txt"},
      {"a/brow.half.txt", 22, "a/brow.half.txt"},
      {"a.d/brow", 21, "a.d/brow.half.txt"},
      {"brow", 22, "brow.whole.txt"},
      {"", 21, ""},
  };
  for (const NameCase& c : kNames) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(c.file, AlgEyebrowDeform::ParamFileName(c.path, c.type));
  }
  // The expected values follow from two rules: a line is cut at its spaces, with an empty piece
  // read as 0, and the empty rest after the last newline counts as a line. So "1.5 2.5 " gives
  // 1.5, 2.5 and 0, and the empty line after it gives the fourth value, 0. Lines past the fourth
  // are ignored.
  struct LineCase {
    const char* text;
    std::vector<double> coordinates;
    std::vector<long long> triangles;
  };
  // Two control points: two lines of coordinates, two of triangles.
  const LineCase kLines[] = {
      {"1.5 2.5 \n", {1.5, 2.5, 0.0, 0.0}, {}},
      {"\n\n", {0.0, 0.0}, {0}},
      {"1 2\n3 4\n7\n8", {1, 2, 3, 4}, {7, 8}},
      {"1 2\n3 4\n7\n8\n9\n", {1, 2, 3, 4}, {7, 8}},
      {"1 2\n3 4\n7\n", {1, 2, 3, 4}, {7, 0}},
  };
  for (const LineCase& c : kLines) {
    SCOPED_TRACE(c.text);
    std::istringstream in(c.text);
    const AlgEyebrowDeform::ParamValues v =
        AlgEyebrowDeform::ReadParamValues(in, 2);
    EXPECT_EQ(c.coordinates, v.coordinates);
    EXPECT_EQ(c.triangles, v.triangles);
  }
}

// Drives the algorithm by hand: Faces() hands over landmarks as the face detector would, Frame()
// runs one pass, and the callback keeps what was delivered for the test to inspect. The output
// rectangle is 800 x 600, which the expected fractions below rely on.
class AlgEyebrowDeformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = SharedRef<Engine>(new Engine(/*with_worker_thread=*/false));
    engine_->GetFileUtil()->SetDefaultRoot(TAVO_MARLO_RESOURCES);
    alg_ = CreateRef<AlgEngine>(engine_.get());
    // Replaces biz type 0, the face detector, before RegisterFunc below can ask the engine for it.
    alg_->SetBizFactoryForTesting(0, FakeAlgorithm::Maker({0, 0x8007}));
    alg_->SetOutRect(Rect(0, 0, 800, 600), 0);
    func_ = CreateRef<AlgEyeBrowDeformFunc>(
        engine_.get(), this, [this](Face3dData* records, int count) {
          ++deliveries_;
          count_ = count;
          // A frame without faces still passes one record with a count of 0, so at least one is
          // copied; WarpMeshOfEachFace checks that this record is empty.
          got_.assign(records, records + std::max(count, 1));
        });
    ASSERT_TRUE(alg_->RegisterFunc(func_));
    // A borrowed pointer: alg_ keeps the algorithm alive while func_ is registered, and the lookup
    // has to follow that registration.
    brow_ = static_cast<AlgEyebrowDeform*>(
        alg_->GetAlgorithm(AlgEyebrowDeform::kBizType).get());
    ASSERT_NE(nullptr, brow_);
    ASSERT_NE(nullptr, brow_->MeshContextForTesting());
  }
  // Lays out `count` faces 400 pixels apart, around x = 200 and x = 600 in the 800 pixel wide
  // picture. The fixed seed makes repeated calls with the same arguments produce the same faces.
  void Faces(int count, float roll = 0.f) {
    FakeFaceInfos infos(alg_.get());
    std::mt19937 rng(11);
    for (int f = 0; f < count; ++f) {
      const std::vector<Vec3> lm = testing_makeup::LaidOutFace(
          &rng, 300.f, roll, 200.f + 400.f * f, 300.f, 1.f);
      FakeFaceInfos::Face& face = infos.AddFace();
      // The 280 laid-out points are split in order: 0 to 105 are the landmarks, 106 to 239 the
      // contour and 240 to 279 the eyes.
      for (int k = 0; k < 106; ++k) {
        face.landmarks[k] = {lm[k].x, lm[k].y};
        face.scores[k] = 1.f;
      }
      for (int k = 0; k < 134; ++k)
        face.contour[k] = {lm[106 + k].x, lm[106 + k].y};
      for (int k = 0; k < 40; ++k)
        face.eyes[k] = {lm[240 + k].x, lm[240 + k].y};
      face.pose = Vec3{0.f, 0.f, roll};
    }
    // `infos` ends with this function while Frame() comes later, so the algorithm has to take what
    // it needs during this call.
    brow_->UpdateFacePonits(&infos);
  }
  void Frame() { brow_->DoRun(nullptr, false); }
  // The process id and a counter keep names apart between test processes and between calls. The
  // caller deletes the file.
  std::string TempFile(const std::string& text) {
    const std::string path = testing::TempDir() + "/eyebrow_" +
                             std::to_string(getpid()) + "_" +
                             std::to_string(files_++) + ".txt";
    std::ofstream(path) << text;
    return path;
  }

  MarloLogCapture log_;
  SharedRef<Engine> engine_;
  SharedRef<AlgEngine> alg_;
  SharedRef<AlgEyeBrowDeformFunc> func_;
  AlgEyebrowDeform* brow_ = nullptr;
  int deliveries_ = 0;
  // Stays at -1 until the first delivery, so that a count of 0 can be told from no callback at
  // all.
  int count_ = -1;
  std::vector<Face3dData> got_;
  int files_ = 0;
};

// Triangle numbers are kept in 16 bits: with a mesh of more triangles
// than that, a number past 32767 is refused rather than wrapped negative
// (found by the parameter fuzzer).
TEST(AlgEyebrowDeformFileTest, TriangleNumbersFitSixteenBits) {
  AlgEyebrowDeform::ParamValues values;
  values.coordinates.assign(2 * AlgEyebrowDeform::kControlPointCount, 1.0);
  std::vector<float> points;
  std::vector<int16_t> numbers;
  for (long long last : {32767LL, 32768LL, 40000LL}) {
    values.triangles.assign(AlgEyebrowDeform::kControlPointCount, 5);
    values.triangles.back() = last;
    // The mesh size of 54475 exceeds all three numbers, so a check against the mesh alone would
    // accept them. Kept in 16 bits, 40000 would turn into 40000 - 65536 = -25536.
    const bool ok =
        AlgEyebrowDeform::AcceptParamValues(values, 54475, &points, &numbers);
    EXPECT_EQ(last == 32767, ok) << last;
    if (ok)
      EXPECT_EQ(32767, numbers.back());
    else
      EXPECT_TRUE(numbers.empty());
  }
}

TEST_F(AlgEyebrowDeformTest, ChangeFlagAndParameterFiles) {
  Faces(1);
  Frame();
  EXPECT_EQ(0, deliveries_);  // no parameters yet

  brow_->SetEyebrowParamPath(kEbParams, 21);
  Frame();
  EXPECT_EQ(1, deliveries_);
  EXPECT_FALSE(brow_->ParamsChangedForTesting());
  // 26 control points with an x and a y each.
  EXPECT_EQ(52u, brow_->TemplatePointsForTesting().size());
  // Type 5 is neither 21 nor 22: the call is ignored, leaving the type as it was and no change
  // pending.
  brow_->SetEyebrowParamPath(kEbParams, 5);
  EXPECT_FALSE(brow_->ParamsChangedForTesting());
  EXPECT_EQ(21, brow_->ParamTypeForTesting());
  // The path is the same as before, but the new type selects another file, so this counts as a
  // change.
  brow_->SetEyebrowParamPath(kEbParams, 22);
  EXPECT_TRUE(brow_->ParamsChangedForTesting());
  Frame();
  EXPECT_EQ(2, deliveries_);

  // Files that do not give 26 points, each on a triangle of the whole
  // face, are refused before use: nothing is delivered while they are set.
  const size_t triangles =
      brow_->MeshContextForTesting()->mesh.triangle_indices.size() / 3;
  const std::string good = testing_makeup::ReadFile(
      testing_makeup::MakeupRoot() + "/eyebrow/arched.half.txt");
  std::vector<std::string> lines;
  std::istringstream in(good);
  for (std::string l; std::getline(in, l);)
    lines.push_back(l);
  ASSERT_EQ(52u, lines.size());
  auto with = [&](int line, const std::string& text) {
    std::vector<std::string> copy = lines;
    copy[line] = text;
    std::string out;
    for (const std::string& l : copy)
      out += l + "\n";
    return out;
  };
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  // The triangle cases sit on the edges of the valid range, 0 to triangles - 1. The number 65537
  // would become a valid 1 if it were cut to 16 bits before the range check, so the check has to
  // see the full value.
  const Case kCases[] = {
      {"the generated file", good, true},
      {"a coordinate line of three values", with(3, "1 2 "), false},
      {"a coordinate line of one value", with(3, "1"), false},
      {"triangle number at the count", with(40, std::to_string(triangles)),
       false},
      {"triangle number wrapping through 16 bits",
       with(40, std::to_string(65536 + 1)), false},
      {"negative triangle number", with(40, "-1"), false},
      {"the last triangle", with(40, std::to_string(triangles - 1)), true},
      {"a short file", good.substr(0, good.size() / 2), false},
      {"a line of 300 characters", with(3, std::string(300, '1')), false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = TempFile(c.text);
    brow_->SetEyebrowParamPath(path, 21);
    // Two frames are run because accepted parameters deliver on both, not just on the frame that
    // loads them. A refused file still clears the change flag, unlike one that cannot be opened,
    // which stays pending.
    const int before = deliveries_;
    Frame();
    Frame();
    EXPECT_EQ(c.ok ? 2 : 0, deliveries_ - before);
    EXPECT_FALSE(brow_->ParamsChangedForTesting());
    unlink(path.c_str());
  }

  // Without a size to normalise by, no control point can be computed:
  // nothing is delivered rather than a half-built mesh.
  brow_->SetEyebrowParamPath(kEbParams, 21);
  // The parameters were set back to a good file first, so the empty rectangle is the one reason
  // left for delivering nothing.
  alg_->SetOutRect(Rect(0, 0, 0, 0), 0);
  const int before = deliveries_;
  Frame();
  EXPECT_EQ(before, deliveries_);
  alg_->SetOutRect(Rect(0, 0, 800, 600), 0);

  // A file that cannot be opened keeps the change for the next frame.
  brow_->SetEyebrowParamPath("/nonexistent/brow.png", 21);
  Frame();
  EXPECT_TRUE(brow_->ParamsChangedForTesting());
}

// The mesh has 72 vertices with two values each and 134 triangles. The parameters are set once and
// serve all the cases, so what varies is the faces and the flip.
TEST_F(AlgEyebrowDeformTest, WarpMeshOfEachFace) {
  brow_->SetEyebrowParamPath(kEbParams, 22);
  struct Case {
    const char* name;
    int faces;
    bool flip;
  };
  const Case kCases[] = {
      {"no face", 0, false},
      {"one face", 1, false},
      {"two faces", 2, false},
      {"two faces, flipped render", 2, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    alg_->render_flip_y = c.flip;
    Faces(c.faces);
    Frame();
    ASSERT_EQ(c.faces, count_);
    // Having no face is still reported, as a single record without vertices, so the observer can
    // drop the previous frame's warp.
    if (c.faces == 0) {
      ASSERT_EQ(1u, got_.size());
      EXPECT_TRUE(got_[0].vertices.empty());
      continue;
    }
    EXPECT_EQ(800, got_[0].size_record.width);
    for (int f = 0; f < c.faces; ++f) {
      const Face3dData& r = got_[f];
      ASSERT_EQ(72u * 2, r.vertices.size());
      ASSERT_EQ(72u * 2, r.tex_coords.size());
      ASSERT_EQ(134u * 3, r.indices.size());
      // The first and last triangles pin both ends of the fixed index table; together with the
      // size check they catch a shifted or truncated copy.
      EXPECT_EQ((std::vector<int16_t>{67, 58, 66}),
                std::vector<int16_t>(r.indices.begin(), r.indices.begin() + 3));
      EXPECT_EQ((std::vector<int16_t>{49, 48, 61}),
                std::vector<int16_t>(r.indices.end() - 3, r.indices.end()));
      // Eye points stay where they are: vertex = 2 * texture - 1.
      for (int v : {13, 23, 45, 55}) {
        EXPECT_FLOAT_EQ(2 * r.tex_coords[2 * v] - 1, r.vertices[2 * v]);
        EXPECT_FLOAT_EQ(2 * r.tex_coords[2 * v + 1] - 1, r.vertices[2 * v + 1]);
      }
      // The border, from (0, 1) when flipped.
      EXPECT_EQ(0.f, r.tex_coords[2 * 64]);
      EXPECT_EQ(c.flip ? 1.f : 0.f, r.tex_coords[2 * 64 + 1]);
      EXPECT_EQ(c.flip ? 1.f : -1.f, r.vertices[2 * 64 + 1]);
      // Margin box: first row above the last, or below when flipped.
      const float top = r.tex_coords[2 * 24 + 1];
      const float bottom = r.tex_coords[2 * 30 + 1];
      EXPECT_EQ(c.flip, top > bottom);
      // Face f's control points lie on face f's side of the picture.
      const float centre = (200.f + 400.f * f) / 800.f;
      for (int v = 0; v < 13; ++v)
        EXPECT_NEAR(centre, (r.vertices[2 * v] + 1) / 2, 0.25f) << v;
    }
  }
  alg_->render_flip_y = false;
}

TEST_F(AlgEyebrowDeformTest, ControlPointsAgreeWithNumpy) {
  brow_->SetEyebrowParamPath(kEbParams, 21);
  Faces(2, 0.2f);
  Frame();
  ASSERT_EQ(2, count_);
  const std::vector<Vec2>& ours = brow_->ControlPointsForTesting();
  ASSERT_EQ(52u, ours.size());
  const Face3dData& fit = *brow_->FittedMeshForTesting();
  const std::vector<float>& tmpl = brow_->TemplatePointsForTesting();
  const std::vector<int16_t>& tri = brow_->ControlTrianglesForTesting();
  // Both faces share one index array, so face g's indices begin at n * g.
  const size_t n = fit.indices.size() / 2;
  const std::string dir =
      testing::TempDir() + "/eyebrow_np_" + std::to_string(getpid());
  ASSERT_EQ(0, system(("mkdir -p " + dir).c_str()));
  std::ofstream commands(dir + "/commands");
  commands.precision(10);
  for (int g = 0; g < 2; ++g) {
    for (int k = 0; k < 26; ++k) {
      commands << "affine";
      double src[6], dst[6];
      for (int c = 0; c < 3; ++c) {
        // A vertex number above 32767 reads as negative from signed 16-bit storage; the cast
        // brings it back, for example -25536 to 40000.
        const int vtx =
            static_cast<uint16_t>(fit.indices[n * g + 3 * tri[k] + c]);
        // The fitted mesh stores three values per vertex, of which x and y are used here, whereas
        // the delivered warp mesh stores two.
        src[2 * c] = fit.tex_coords[3 * vtx];
        src[2 * c + 1] = fit.tex_coords[3 * vtx + 1];
        // Fitted vertices are in pixels, and the control points are fractions of the 800 x 600
        // output rectangle.
        dst[2 * c] = fit.vertices[3 * vtx] / 800.0;
        dst[2 * c + 1] = fit.vertices[3 * vtx + 1] / 600.0;
      }
      for (double v : src)
        commands << ' ' << v;
      for (double v : dst)
        commands << ' ' << v;
      commands << ' ' << tmpl[2 * k] << ' ' << tmpl[2 * k + 1] << '\n';
    }
  }
  // Closing flushes the commands, which the script would otherwise find incomplete.
  commands.close();
  int code = -1;
  std::string err;
  const std::string text =
      test::RunProgram({"/usr/bin/python3", testing_makeup::OracleScript(),
                        testing_makeup::MakeupRoot(), dir + "/commands"},
                       &code, &err);
  system(("rm -rf " + dir).c_str());
  // A missing interpreter or numpy is reported as a missing peer. Any other failure of the script
  // goes on to the exit code check and fails the test.
  TAVO_REQUIRE_PEERS(code == -1 ||
                             err.find("No module named") != std::string::npos
                         ? "python3 with numpy: " + err
                         : "");
  ASSERT_EQ(0, code) << err;
  std::istringstream lines(text);
  // The script answers with one line per command, in the order written: face 0's 26 points, then
  // face 1's.
  for (size_t k = 0; k < ours.size(); ++k) {
    double x = 0, y = 0;
    ASSERT_TRUE(lines >> x >> y);
    EXPECT_NEAR(x, ours[k].x, 1e-5) << k;
    EXPECT_NEAR(y, ours[k].y, 1e-5) << k;
  }
  // Face 1's points are carried by face 1's triangles: they sit by its
  // brows, 400 pixels right of face 0's.
  for (int k = 0; k < 26; ++k)
    EXPECT_NEAR(0.5f, ours[26 + k].x - ours[k].x, 0.02f) << k;
}

}  // namespace
}  // namespace algorithm
}  // namespace marlo
