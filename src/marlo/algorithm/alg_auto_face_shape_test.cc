// The automatic face-shape search: what stops Init, the gates a face and a
// fit must pass, the template choice and pair clamp, and a whole search on
// the real warp and minimiser with synthetic templates (the slice network
// of the extractor's tests stands in for the trained one).
#include "marlo/algorithm/alg_auto_face_shape.h"

#include <math.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "marlo/algorithm/alg_engine.h"
#include "marlo/algorithm/testing/fake_face_infos.h"
#include "marlo/engine/engine.h"
#include "marlo/engine/logger.h"
#include "marlo/engine/testing/test_entry.h"
#include "testing/peer_check.h"
#include "testing/py_oracle.h"
#include "testing/temp_dir.h"
#include "ulmo/testing/model_builder.h"

namespace marlo {
namespace algorithm {
namespace {

constexpr float kAfDegree = 3.14159265f / 180.f;

// A frontal face in pixels of a 640 × 480 frame, laid out like the
// detector's landmarks.
std::vector<Vec2> AfFace() {
  std::vector<Vec2> p(106, Vec2{0.5f, 0.5f});
  const float kPi = 3.14159265f;
  for (int i = 0; i <= 32; ++i)
    p[i] = {0.5f - 0.2f * cosf(kPi * i / 32),
            0.45f + 0.25f * sinf(kPi * i / 32)};
  for (int i = 33; i <= 42; ++i)
    p[i] = {i < 38 ? 0.32f + 0.035f * (i - 33) : 0.52f + 0.035f * (i - 38),
            0.35f};
  for (int i = 43; i <= 46; ++i)
    p[i] = {0.5f, 0.42f + 0.03f * (i - 43)};
  for (int i = 47; i <= 51; ++i)
    p[i] = {0.46f + 0.02f * (i - 47), i == 49 ? 0.56f : 0.55f};
  const float eye[6][2] = {{-0.04f, 0}, {-0.02f, -0.01f}, {0.02f, -0.01f},
                           {0.04f, 0},  {0.02f, 0.01f},   {-0.02f, 0.01f}};
  for (int k = 0; k < 6; ++k) {
    p[52 + k] = {0.4f + eye[k][0], 0.42f + eye[k][1]};
    p[58 + k] = {0.6f + eye[k][0], 0.42f + eye[k][1]};
  }
  for (int i = 64; i <= 79; ++i)
    p[i] = {0.35f + 0.02f * (i - 64), 0.38f};
  p[80] = {0.45f, 0.52f};
  p[81] = {0.55f, 0.52f};
  p[82] = {0.47f, 0.54f};
  p[83] = {0.53f, 0.54f};
  for (int k = 0; k < 12; ++k) {
    const float a = kPi * k / 6;
    p[84 + k] = {0.5f - 0.07f * cosf(a), 0.63f - 0.03f * sinf(a)};
  }
  for (int k = 0; k < 8; ++k) {
    const float a = kPi * k / 4;
    p[96 + k] = {0.5f - 0.05f * cosf(a), 0.63f - 0.01f * sinf(a)};
  }
  p[104] = {0.4f, 0.42f};
  p[105] = {0.6f, 0.42f};
  for (Vec2& v : p)
    v = Vec2{v.x * 640.f, v.y * 480.f};
  return p;
}

class AlgAutoFaceShapeTest : public ::testing::Test {
 protected:
  AlgAutoFaceShapeTest()
      : engine_(new Engine(/*with_worker_thread=*/false)),
        alg_(CreateRef<AlgEngine>(engine_.get())) {
    alg_->SetAlgModelPath(AlgAutoFaceShape::kBizType, dir_.path());
  }

  // The network copies input elements 151..214 to its 64 outputs.
  void WriteNetwork() {
    Ulmo::testkit::ModelBuilder b;
    const int x = b.addInput("x", {1, 215});
    const int head = b.addTensor("zz_head");
    const int out = b.addTensor("out");
    Ulmo::SliceParamsT slice;
    slice.axis = 1;
    slice.slicePoints = {151};
    b.addOp(Ulmo::OpType::Slice, "slice", {x}, {head, out},
            Ulmo::testkit::makeParam(Ulmo::OpParameter::SliceParams, slice));
    b.addOutputName("out");
    const std::vector<uint8_t> bytes = b.finish();
    ASSERT_TRUE(
        test::WriteStringToFile(dir_.path() + "/faceshape.ulmo",
                                std::string(bytes.begin(), bytes.end())));
  }
  // Every template is the test face scaled into the 512 × 512 frame, at
  // pose (yaw, pitch); `short_by` bytes are cut from the embeddings.
  void WriteTemplates(float yaw, float pitch, size_t short_by = 0) {
    std::vector<float> emb(FaceTemplates::kCount * FaceTemplates::kEmbedDim,
                           0.f);
    std::vector<float> lms;
    const std::vector<Vec2> face = AfFace();
    for (int t = 0; t < FaceTemplates::kCount; ++t) {
      for (const Vec2& v : face) {
        lms.push_back(v.x * 0.8f);
        lms.push_back(v.y * 0.8f);
      }
    }
    std::vector<float> poses;
    for (int t = 0; t < FaceTemplates::kCount; ++t)
      poses.insert(poses.end(), {yaw, 0.f, pitch});
    auto write = [&](const char* name, const std::vector<float>& v,
                     size_t cut) {
      ASSERT_TRUE(test::WriteStringToFile(
          dir_.path() + name,
          std::string(reinterpret_cast<const char*>(v.data()),
                      v.size() * sizeof(float) - cut)));
    };
    write("/faceshape.emb", emb, short_by);
    write("/faceshape.lms", lms, 0);
    write("/faceshape.pose", poses, 0);
  }
  std::shared_ptr<AlgAutoFaceShape> Make() {
    auto search = std::make_shared<AlgAutoFaceShape>(alg_.get());
    // Searches run inline: the test steps them one by one.
    alg_->SetBizAsync(AlgAutoFaceShape::kBizType, false);
    return search;
  }
  AlgAutoFaceShape::FaceSnapshot Snapshot(float yaw_deg,
                                          float pitch_deg,
                                          float visibility = 106.f) {
    AlgAutoFaceShape::FaceSnapshot face;
    face.landmarks = AfFace();
    face.pose = Vec3{yaw_deg * kAfDegree, pitch_deg * kAfDegree, 0.f};
    face.visibility = visibility;
    face.area = 240.f * 260.f;
    face.width = 640;
    face.height = 480;
    return face;
  }

  test::ScopedTempDir dir_;
  SharedRef<Engine> engine_;
  SharedRef<AlgEngine> alg_;
};

TEST_F(AlgAutoFaceShapeTest, InitNeedsNetworkAndWholeTemplates) {
  MarloLogCapture log;
  struct Case {
    const char* name;
    bool network;
    size_t short_by;  // bytes missing from the embeddings; -1: no files
    const char* line;
  } const kCases[] = {
      {"no network", false, 0, "FaceShapeFeatureExtractor init failed\n"},
      {"short embeddings", true, 4, "FaceTemplates init failed\n"},
  };
  for (const Case& k : kCases) {
    if (k.network)
      WriteNetwork();
    WriteTemplates(0.f, 0.f, k.short_by);
    auto search = Make();
    EXPECT_FALSE(search->Init([](const float*, const int8_t*) { return 0; }))
        << k.name;
    EXPECT_EQ(1, log.Count(6, k.line)) << k.name;
    // Switched on, it still never searches.
    search->SetEnabled(true);
    EXPECT_FALSE(search->NeedRun(nullptr, false)) << k.name;
  }
  EXPECT_EQ(2, log.Count(6, "AlgAutoFaceShape::Init()\n"));
}

TEST_F(AlgAutoFaceShapeTest, GatesClampAndTemplateChoice) {
  struct Face {
    const char* name;
    float yaw, pitch, visibility;
    bool accepted;
  } const kFaces[] = {
      {"pitch 2°, yaw 4°, sum 106", 4.f, 2.f, 106.f, true},
      {"pitch 3.5°", 0.f, 3.5f, 106.f, false},
      {"yaw just over 5°", 5.01f, 0.f, 106.f, false},
      {"sum 105", 0.f, 0.f, 105.f, false},
  };
  for (const Face& k : kFaces) {
    EXPECT_EQ(k.accepted, AlgAutoFaceShape::FaceAccepted(
                              Snapshot(k.yaw, k.pitch, k.visibility)))
        << k.name;
  }
  EXPECT_TRUE(AlgAutoFaceShape::LossAccepted(0.12f));
  EXPECT_FALSE(AlgAutoFaceShape::LossAccepted(0.1201f));
  EXPECT_FALSE(AlgAutoFaceShape::LossAccepted(INFINITY));
  EXPECT_FALSE(AlgAutoFaceShape::LossAccepted(NAN));

  float p19 = 300.f, p20 = 0.f;
  AlgAutoFaceShape::ClampPair(&p19, &p20);
  EXPECT_EQ(250.f, p19);
  EXPECT_EQ(50.f, p20);

  // Templates 3 and 7 lie within 0.02 rad; 7's embedding is nearer.
  auto search = Make();
  FaceTemplates& t = search->TemplatesForTesting();
  t.embeddings.assign(10 * FaceTemplates::kEmbedDim, 0.f);
  t.poses.assign(30, 1.f);
  for (int k : {3, 7}) {
    t.poses[3 * k] = 0.01f;      // yaw
    t.poses[3 * k + 2] = 0.03f;  // pitch
  }
  std::vector<float> feature(64, 0.5f);
  for (int i = 0; i < 64; ++i) {
    t.embeddings[3 * 64 + i] = 1.f;
    t.embeddings[7 * 64 + i] = 0.6f;
    t.embeddings[1 * 64 + i] = 0.5f;  // nearest, but turned
  }
  EXPECT_EQ(7, search->ChooseTemplate(feature, 0.03f, 0.01f));
  EXPECT_EQ(-1, search->ChooseTemplate(feature, 0.3f, 0.01f));

  // One rejected frame in ten is logged.
  MarloLogCapture log;
  for (int i = 0; i < 10; ++i)
    search->FindShapeParams(Snapshot(0.f, 3.5f));
  EXPECT_EQ(1, log.Count(5,
                         "FindShapeParams faceVisbility106 = 106.000, "
                         "maxYawPitch = 3.500 degree, Not OK\n"));
}

TEST_F(AlgAutoFaceShapeTest, SearchesFitsAndDeliversOnTheTenthRun) {
  WriteNetwork();
  WriteTemplates(0.f, 0.f);
  auto search = Make();
  std::vector<std::vector<float>> delivered;
  ASSERT_TRUE(search->Init([&](const float* p, const int8_t* s) {
    delivered.emplace_back(p, p + 21);
    for (int i = 0; i < 21; ++i)
      EXPECT_EQ(1, s[i]);
    return 0;
  }));
  search->SetEnabled(true);
  ASSERT_TRUE(search->NeedRun(nullptr, false));

  // No face, or one too small: nothing posted.
  FakeFaceInfos none(alg_.get());
  search->OnFaceInfo(&none);
  search->DoRun(nullptr, false);
  FakeFaceInfos tiny(alg_.get());
  tiny.AddFace().box = Rect(10, 10, 2, 5);
  search->OnFaceInfo(&tiny);
  search->DoRun(nullptr, false);
  EXPECT_FALSE(search->HasResult());

  // The first fit with the face's own template, at the same pose.
  search->FindShapeParams(Snapshot(1.5f, 1.f));
  ASSERT_TRUE(search->HasResult());
  const float first_score = search->BestPoseScore();
  EXPECT_FLOAT_EQ((1.5f * kAfDegree) * (1.5f * kAfDegree) +
                      (1.f * kAfDegree) * (1.f * kAfDegree),
                  first_score);
  // A more turned face does not replace it.
  search->FindShapeParams(Snapshot(2.5f, 1.f));
  EXPECT_EQ(first_score, search->BestPoseScore());
  EXPECT_EQ(1, search->ResultRuns());

  // Runs count from the first accepted fit, accepted or not; the tenth
  // delivers and ends the search.
  for (int i = 0; i < 8; ++i)
    search->FindShapeParams(Snapshot(0.f, 9.f));
  EXPECT_TRUE(delivered.empty());
  search->FindShapeParams(Snapshot(0.f, 9.f));
  ASSERT_EQ(1u, delivered.size());
  EXPECT_TRUE(search->IsDone());
  EXPECT_FALSE(search->NeedRun(nullptr, false));
  for (int unused : {8, 14, 15, 16, 18})
    EXPECT_EQ(0.f, delivered[0][unused]);
  for (float v : delivered[0])
    EXPECT_TRUE(isfinite(v));
}

// With the kind asynchronous, as the constructor leaves it, every search
// runs on the algorithm's worker, one at a time, and the tenth run after the
// first accepted fit delivers from there. Tearing down with a search in
// flight waits for it.
TEST_F(AlgAutoFaceShapeTest, SearchesRunOnTheWorker) {
  WriteNetwork();
  WriteTemplates(0.f, 0.f);
  FakeFaceInfos infos(alg_.get());
  infos.GetSizeRecord()->width = 640;
  infos.GetSizeRecord()->height = 480;
  FakeFaceInfos::Face& face = infos.AddFace();
  const std::vector<Vec2> points = AfFace();
  std::copy(points.begin(), points.end(), face.landmarks.begin());
  face.scores.fill(1.f);
  face.box = Rect(190, 100, 260, 280);
  face.pose = Vec3{1.f * kAfDegree, 1.f * kAfDegree, 0.f};

  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<int> deliveries{0};
  std::atomic<bool> on_caller{false};
  auto wait_idle = [](const AlgAutoFaceShape& s) {
    for (int i = 0; i < 20000 && s.IsSearching(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return !s.IsSearching();
  };
  {
    auto search = std::make_shared<AlgAutoFaceShape>(alg_.get());
    ASSERT_TRUE(search->Init([&](const float*, const int8_t*) {
      on_caller = on_caller || std::this_thread::get_id() == caller;
      ++deliveries;
      return 0;
    }));
    search->SetEnabled(true);
    search->OnFaceInfo(&infos);
    for (int run = 0; run < 20 && !search->IsDone(); ++run) {
      // Frames keep coming while a search runs: none is queued behind it.
      for (int frame = 0; frame < 3; ++frame)
        search->DoRun(nullptr, false);
      ASSERT_TRUE(wait_idle(*search)) << "run " << run;
    }
    EXPECT_TRUE(search->IsDone());
    EXPECT_EQ(1, deliveries.load());
    EXPECT_FALSE(on_caller.load());
    EXPECT_EQ(0, search->DroppedTaskCountForTesting());
  }
  {
    auto search = std::make_shared<AlgAutoFaceShape>(alg_.get());
    ASSERT_TRUE(search->Init([](const float*, const int8_t*) { return 0; }));
    search->SetEnabled(true);
    search->OnFaceInfo(&infos);
    search->DoRun(nullptr, false);
  }
  EXPECT_EQ(1, deliveries.load());
}

// numpy recomputes what the fit minimises for given 16-parameter vectors:
// the template's key points aligned on the user's (anchor and bounding-box
// area), and the distance to the warped user points over √area. The warp
// itself is the library's, handed over as it came out.
TEST_F(AlgAutoFaceShapeTest, LossMatchesNumpy) {
  TAVO_REQUIRE_PEERS(test::PyOracle::MissingReason({"numpy"}));
  WriteNetwork();
  WriteTemplates(0.f, 0.f);
  auto search = Make();
  ASSERT_TRUE(search->Init([](const float*, const int8_t*) { return 0; }));
  AlgAutoFaceShape::FitProblem problem;
  // A turned face, so that the template's pose and scale differ from it.
  ASSERT_TRUE(search->PrepareFit(Snapshot(2.f, 1.f), &problem));
  const int64_t n = static_cast<int64_t>(problem.user.size());
  ASSERT_GT(n, 0);

  std::mt19937 rng(11);
  std::uniform_real_distribution<float> value(-40.f, 40.f);
  constexpr int kVectors = 4;
  std::vector<float> warped_all, losses;
  for (int v = 0; v < kVectors; ++v) {
    float p16[AlgAutoFaceShape::kFitTypes];
    for (float& x : p16)
      x = v == 0 ? 0.f : value(rng);
    std::vector<float> warped;
    losses.push_back(search->FitLoss(problem, p16, &warped));
    ASSERT_EQ(problem.user.size(), warped.size());
    warped_all.insert(warped_all.end(), warped.begin(), warped.end());
  }
  test::PyOracle py;
  ASSERT_TRUE(py.PutFloat32("user", problem.user, {n / 2, 2}));
  ASSERT_TRUE(py.PutFloat32("template", problem.template_keys, {n / 2, 2}));
  ASSERT_TRUE(py.PutFloat32("warped", warped_all, {kVectors, n / 2, 2}));
  ASSERT_TRUE(py.Put("scalars",
                     std::vector<double>{problem.area, double(problem.anchor)},
                     {2}));
  std::string error;
  ASSERT_TRUE(py.Run(R"(
import numpy as np
user = np.load('user.npy').astype(np.float64)
tpl = np.load('template.npy').astype(np.float64)
warped = np.load('warped.npy').astype(np.float64)
area, anchor = np.load('scalars.npy')
anchor = int(anchor)
def box(p):
    lo, hi = p.min(axis=0), p.max(axis=0)
    return (hi - lo).prod()
target = (tpl - tpl[anchor]) * np.sqrt(box(user) / box(tpl)) + user[anchor]
np.save('target.npy', target)
np.save('loss.npy', np.sqrt(((target - warped) ** 2).sum(axis=(1, 2))) /
        np.sqrt(area))
)",
                     &error))
      << error;
  const std::vector<double> target = py.GetAsDoubles("target");
  ASSERT_EQ(problem.target.size(), target.size());
  for (size_t i = 0; i < target.size(); ++i)
    EXPECT_NEAR(target[i], problem.target[i], 1e-3) << i;
  const std::vector<double> loss = py.GetAsDoubles("loss");
  ASSERT_EQ(static_cast<size_t>(kVectors), loss.size());
  for (int v = 0; v < kVectors; ++v)
    EXPECT_NEAR(loss[v], losses[v], 1e-5 + 1e-4 * loss[v]) << "vector " << v;
  // The parameters move the warp, so the four losses are not one value.
  EXPECT_NE(losses[0], losses[1]);
}

}  // namespace
}  // namespace algorithm
}  // namespace marlo
