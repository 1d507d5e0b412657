// The under-eye morph: its pose and projection against a numpy model, the
// checks of its files, and the face coordinates it hands the makeup.
#include "marlo/component/morph3d_component.h"

#include <math.h>

#include <string.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "marlo/algorithm/alg_engine.h"
#include "marlo/component/testing/makeup_kit.h"
#include "marlo/testing/draw_log.h"
#include "marlo/testing/gl_fixture.h"
#include "testing/peer_check.h"
#include "testing/subprocess.h"

namespace marlo {
namespace {

using algorithm::AlgEngine;
using makeup_kit::MakeupTempDir;
using makeup_kit::MorphFiles;

class MarloGlMorphTest : public MarloGlEngineTest {
 protected:
  void SetUp() override {
    MarloGlEngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    alg_ = CreateRef<AlgEngine>(engine());
    target_ = engine()->GetDevice()->NewRenderTarget({64, 64, 1}, 2);
  }
  void TearDown() override {
    target_ = nullptr;
    alg_ = nullptr;
    MarloGlEngineTest::TearDown();
  }
  SharedRef<Morph3dComponent> Make(const MorphFiles& files) {
    makeup_kit::WriteMorphFiles(dir_.path(), files);
    alg_->SetAlgModelPath(3, dir_.path());
    return CreateRef<Morph3dComponent>(engine(), alg_);
  }
  void DrawMorph(Morph3dComponent* morph) {
    target_->Begin();
    morph->Draw(Mat4::Identity());
    target_->End();
  }

  MakeupTempDir dir_;
  SharedRef<AlgEngine> alg_;
  SharedRef<RHIRenderTarget> target_;
};

Vec4 MorphApply(const Mat4& m, float x, float y, float z) {
  Vec4 p = m.TransformVec4(Vec4{x, y, z, 1.f});
  return Vec4{p.x / p.w, p.y / p.w, p.z / p.w, 1.f};
}

TEST_F(MarloGlMorphTest, PoseAndProjectionMatchNumpy) {
  SharedRef<Morph3dComponent> morph = Make(MorphFiles{});
  ASSERT_TRUE(morph->IsValid());
  EXPECT_EQ(dir_.path(), morph->GetBaseFolder());

  // The head pose: yaw clamped to ±12° and negated, pitch ignored.
  struct Pose {
    float yaw, pitch, roll, used_yaw;
  } const kPoses[] = {
      {0.3f, 0.f, 0.f, -0.20943952f}, {-0.1f, 0.f, 0.f, 0.1f},
      {-1.f, 0.f, 0.f, 0.20943952f},  {0.05f, 0.9f, 0.4f, -0.05f},
      {0.f, 0.f, -0.7f, 0.f},
  };
  std::ostringstream commands;
  std::vector<Vec4> ours;
  for (const Pose& p : kPoses) {
    morph->SetHeadPose(p.yaw, p.pitch, p.roll);
    EXPECT_FLOAT_EQ(p.used_yaw, morph->GetYaw());
    EXPECT_EQ(0.f, morph->GetPitch());
    const Mat4 with_pitch = morph->GetPoseMatrix();
    morph->SetHeadPose(p.yaw, 0.f, p.roll);
    EXPECT_TRUE(with_pitch.Equals(morph->GetPoseMatrix())) << "pitch matters";
    for (const Vec3& q : {Vec3{0.5f, 0.5f, 0.f}, Vec3{0.1f, 0.8f, 0.3f},
                          Vec3{0.9f, 0.2f, -0.4f}, Vec3{0.3f, 0.3f, 1.f}}) {
      commands << "pose " << p.yaw << ' ' << p.pitch << ' ' << p.roll << ' '
               << q.x << ' ' << q.y << ' ' << q.z << '\n';
      ours.push_back(MorphApply(morph->GetPoseMatrix(), q.x, q.y, q.z));
    }
  }
  // The planar projection on its own, for planes the morph never uses.
  struct Plane {
    Vec3 a, b, n, p;
  } const kPlanes[] = {
      {{0.5f, 0.5f, 4.f}, {0.5f, 0.5f, 0.f}, {0, 0, 1}, {0.2f, 0.9f, 0.5f}},
      {{1.f, 2.f, 3.f}, {0.f, 0.f, 0.5f}, {0.f, 0.6f, 0.8f}, {0.3f, -1, 0.2f}},
      {{-2.f, 1.f, 0.f}, {1.f, 0.f, 0.f}, {2.f, 0.f, 1.f}, {0.5f, 0.5f, 0.5f}},
  };
  for (const Plane& k : kPlanes) {
    commands << "plane " << k.a.x << ' ' << k.a.y << ' ' << k.a.z << ' '
             << k.b.x << ' ' << k.b.y << ' ' << k.b.z << ' ' << k.n.x << ' '
             << k.n.y << ' ' << k.n.z << ' ' << k.p.x << ' ' << k.p.y << ' '
             << k.p.z << '\n';
    ours.push_back(MorphApply(Mat4::MakePlanarProjection(k.a, k.b, k.n), k.p.x,
                              k.p.y, k.p.z));
  }
  const std::string file = dir_.path() + "/commands";
  std::ofstream(file) << commands.str();
  int code = -1;
  std::string error;
  const std::string out =
      test::RunProgram({"/usr/bin/python3",
                        TAVO_MARLO_SHADER_SOURCES
                        "/../algorithm/testing/morph_projection_oracle.py",
                        file},
                       &code, &error);
  TAVO_REQUIRE_PEERS(code == 0 ? "" : "python3 with numpy: " + error);
  std::istringstream lines(out);
  for (size_t i = 0; i < ours.size(); ++i) {
    float x = NAN, y = NAN, z = NAN;
    lines >> x >> y >> z;
    EXPECT_NEAR(x, ours[i].x, 2e-5) << "line " << i;
    EXPECT_NEAR(y, ours[i].y, 2e-5) << "line " << i;
    EXPECT_NEAR(z, ours[i].z, 2e-5) << "line " << i;
  }
}

TEST_F(MarloGlMorphTest, DrawsTheTurnedMeshAndItsFaceCoordinates) {
  SharedRef<Morph3dComponent> morph = Make(MorphFiles{});
  ASSERT_TRUE(morph->IsValid());
  // No pose yet: the matrix is zero, nothing is drawn and nothing divides
  // by zero.
  {
    DrawLog draws;
    DrawMorph(morph.get());
    EXPECT_EQ(0u, draws.size());
    EXPECT_TRUE(morph->GetFaceTexCoords().empty());
  }
  morph->SetHeadPose(0.f, 0.f, 0.f);
  DrawLog draws;
  DrawMorph(morph.get());
  ASSERT_EQ(1u, draws.size());
  EXPECT_EQ(54, draws[0].count);  // 3 × 3 cells, two triangles each
  // Grid points on the face plane keep x and y; the bulged ones (z = 0.2)
  // move out from the centre by 4 / (4 - z).
  const std::vector<float>& pos = morph->GetPositions();
  ASSERT_EQ(48u, pos.size());
  for (int i = 0; i < 16; ++i) {
    const int r = i / 4, c = i % 4;
    const float x = 0.3f + 0.4f * c / 3, y = 0.3f + 0.4f * r / 3;
    const bool inner = r > 0 && r < 3 && c > 0 && c < 3;
    const float k = inner ? 4.f / 3.8f : 1.f;
    EXPECT_NEAR(2 * (0.5f + k * (x - 0.5f)) - 1, pos[3 * i], 1e-5) << i;
    EXPECT_NEAR(2 * (0.5f + k * (y - 0.5f)) - 1, pos[3 * i + 1], 1e-5) << i;
  }
  // The same bytes went to the GPU.
  ASSERT_EQ(pos.size() * 4, draws[0].vertex_bytes.size());
  EXPECT_EQ(0, memcmp(pos.data(), draws[0].vertex_bytes.data(),
                      draws[0].vertex_bytes.size()));

  // 190 points inside the unit square; with yaw 0 the last eight are the
  // box widened by 10 % a side, raised by 0.6 h and 5/3 h tall.
  const std::vector<float>& uva = morph->GetFaceTexCoords();
  ASSERT_EQ(190u * 3, uva.size());
  for (size_t i = 0; i < uva.size(); ++i) {
    if (i % 3 == 2)
      EXPECT_EQ(0.f, uva[i]);
    else
      EXPECT_TRUE(uva[i] >= 0.f && uva[i] <= 1.f) << i;
  }
  float min_x = 2, max_x = -1, min_y = 2, max_y = -1;
  for (size_t i = 0; i < 182; ++i) {
    // Points 0..32 and 106..149 of the standard face come first in the
    // array at 0..32 and 48..91.
    const bool boxed = i < 33 || (i >= 48 && i < 92);
    if (!boxed)
      continue;
    min_x = std::min(min_x, uva[3 * i]);
    max_x = std::max(max_x, uva[3 * i]);
    min_y = std::min(min_y, uva[3 * i + 1]);
    max_y = std::max(max_y, uva[3 * i + 1]);
  }
  const float w = max_x - min_x, h = max_y - min_y;
  EXPECT_NEAR(min_x - w / 10, uva[182 * 3], 1e-5);
  EXPECT_NEAR(min_y - 0.6f * h, uva[182 * 3 + 1], 1e-5);
  EXPECT_NEAR(min_x + 1.1f * w, uva[183 * 3], 1e-5);
  EXPECT_NEAR(min_y - 0.6f * h + 5.f / 3 * h, uva[184 * 3 + 1], 1e-5);
}

TEST_F(MarloGlMorphTest, FramePointsOutsideTheSquareAreClamped) {
  // A standard face that fills the square: the raised frame leaves it.
  MorphFiles files;
  files.radius = 0.45f;
  SharedRef<Morph3dComponent> morph = Make(files);
  ASSERT_TRUE(morph->IsValid());
  morph->SetHeadPose(0.2f, 0.f, 0.1f);
  DrawMorph(morph.get());
  const std::vector<float>& uva = morph->GetFaceTexCoords();
  ASSERT_EQ(190u * 3, uva.size());
  int on_edge = 0;
  for (size_t i = 182 * 3; i < uva.size(); ++i) {
    if (i % 3 == 2)
      continue;
    EXPECT_TRUE(uva[i] >= 0.f && uva[i] <= 1.f) << i;
    on_edge += uva[i] == 0.f || uva[i] == 1.f;
  }
  EXPECT_GT(on_edge, 0);
}

TEST_F(MarloGlMorphTest, FilesThatDoNotHoldTogetherAreRefused) {
  struct Case {
    const char* name;
    MorphFiles files;
    bool valid;
  } const kCases[] = {
      {"as made", {}, true},
      {"239 standard points", {.standard_points = 239}, false},
      {"240 standard points", {.standard_points = 240}, true},
      {"index equal to the point count", {.bad_index = 16}, false},
      // 65536 + 3 would wrap to a valid 3 if it were narrowed first.
      {"index past 16 bits", {.bad_index = 65539}, false},
      {"negative index", {.bad_index = -1}, false},
  };
  for (const Case& c : kCases) {
    SharedRef<Morph3dComponent> morph = Make(c.files);
    EXPECT_EQ(c.valid, morph->IsValid()) << c.name;
    morph->SetHeadPose(0.f, 0.f, 0.f);
    DrawLog draws;
    DrawMorph(morph.get());
    EXPECT_EQ(c.valid ? 1u : 0u, draws.size()) << c.name;
    EXPECT_EQ(c.valid ? 570u : 0u, morph->GetFaceTexCoords().size()) << c.name;
  }
}

}  // namespace
}  // namespace marlo
