/*
 * Runs the body detector on pose records written by a scripted engine and checks what it feeds,
 * keeps, delivers and draws. A test queues records on the double, sets the sport switches on the
 * algorithm engine and calls DoRun, after which the fixture's observer has appended the result to
 * delivered_. One test uses the real pose engine with constant-map models instead, and the overlay
 * test works on a GL engine.
 */
#include "marlo/algorithm/alg_ai_body_detect.h"

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "marlo/algorithm/alg_engine.h"
#include "marlo/algorithm/alg_result_data.h"
#include "marlo/algorithm/testing/scripted_pose.h"
#include "marlo/component/draw_components.h"
#include "marlo/engine/engine.h"
#include "marlo/engine/fileutil.h"
#include "marlo/engine/global_config.h"
#include "marlo/engine/node.h"
#include "marlo/engine/testing/test_entry.h"
#include "marlo/testing/gl_fixture.h"
#include "pose/pose_model_slot.h"
#include "pose/testing/pose_maps.h"
#include "testing/temp_dir.h"

namespace marlo {
namespace algorithm {
namespace {

// A standing person in a 720 x 1280 frame.
std::array<Vec2, 18> PoseJoints(float dx = 0) {
  // The position in this list is the joint number the tests below rely on: 1 is the neck, {1, 2,
  // 3, 4} the right arm, and 0 and 14 to 17 belong to the head chains.
  std::array<Vec2, 18> j = {{{360, 200},
                             {360, 300},
                             {280, 310},
                             {250, 450},
                             {240, 580},
                             {440, 310},
                             {470, 450},
                             {480, 580},
                             {310, 640},
                             {305, 880},
                             {300, 1120},
                             {410, 640},
                             {415, 880},
                             {420, 1120},
                             {345, 185},
                             {375, 185},
                             {330, 195},
                             {390, 195}}};
  for (Vec2& p : j)
    p.x += dx;
  return j;
}

// SetUp has already called Init and registered the observer, so a test only queues records and
// calls DoRun.
class BodyDetectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = SharedRef<Engine>(new Engine(/*with_worker_thread=*/false));
    engine_->GetFileUtil()->SetDefaultRoot("/models");
    alg_ = CreateRef<AlgEngine>(engine_.get());
    // The output rectangle has the size of the frames from Frame(), so joints keep their
    // coordinates: joint 2 goes in and comes out at x = 280.
    alg_->SetOutRect(Rect{0, 0, 720, 1280}, 0);
    pose_ = std::make_shared<ScriptedPose>();
    body_ = std::make_shared<AlgAiBodyDetect>(alg_.get(), pose_);
    body_->Init();
    auto func = CreateRef<AlgAiBodyDetectFunc>(
        engine_.get(), this, [this](const SharedRef<BodyDetectData>& d) {
          delivered_.push_back(d);
        });
    body_->RegisterFunc(func);
  }
  // The buffer belongs to the fixture, so the pointer given to the input stays valid after the
  // return. It is sized for RGB whatever the format argument says.
  SharedRef<AlgInputData> Frame(uint8_t format = kAlgImageRGB) {
    pixels_.assign(720 * 1280 * 3, 0);
    return CreateRef<AlgInputData>(engine_.get(), pixels_.data(),
                                   AlgSize{720, 1280, 0}, format, 0, 0, 0.f, 0,
                                   0, 4);
  }

  MarloLogCapture log_;
  SharedRef<Engine> engine_;
  SharedRef<AlgEngine> alg_;
  std::shared_ptr<ScriptedPose> pose_;
  // Built on a plain pointer to alg_, so it is declared after it: members are destroyed in reverse
  // order and the detector goes first.
  std::shared_ptr<AlgAiBodyDetect> body_;
  std::vector<SharedRef<BodyDetectData>> delivered_;
  std::vector<uint8_t> pixels_;
};

TEST_F(BodyDetectTest, CreationAndSkippedFormats) {
  EXPECT_NE(std::string::npos,
            pose_->portrait.find(
                "marlo_res/models/pose/pose_w192_h320_v_220530.ulmo"));
  EXPECT_NE(std::string::npos,
            pose_->landscape.find(
                "marlo_res/models/pose/pose_w320_h192_h_220530.ulmo"));
  EXPECT_EQ((std::array<int, 3>{1, 0, 1}), pose_->switches);
  EXPECT_EQ(Engine::GetGlobalConfig().ModelDir(), pose_->folder);
  // Only packed RGB reaches the pose engine.
  body_->DoRun(Frame(kAlgImageNV12), false);
  body_->DoRun(Frame(kAlgImageBGRA), false);
  EXPECT_TRUE(pose_->feeds.empty());
  EXPECT_TRUE(delivered_.empty());
  body_.reset();
  EXPECT_EQ(1, pose_->destroyed);
}

// One detector runs all the steps in order, so the last two show kept state. Posture mode ignores
// the record's count (7 in the first step is delivered as 0) and sport mode its posture (-1
// becomes 0). With no bodies neither trailing value is taken: the count of 9 is dropped and the 4
// from the step before stays.
TEST_F(BodyDetectTest, SportModeAndPosture) {
  const auto one = ScriptedPose::Body(3, PoseJoints());
  const auto two = ScriptedPose::Body(4, PoseJoints(100));
  struct Step {
    const char* name;
    int sport_type;
    std::vector<int32_t> record;
    int bodies, posture, count;
  };
  const Step kSteps[] = {
      {"posture mode, one body", 0, ScriptedPose::Record({one}, 5, 7), 1, 5, 0},
      {"posture mode, two bodies", 0, ScriptedPose::Record({one, two}, 6, 2), 2,
       6, 0},
      {"sport mode, one body", 2, ScriptedPose::Record({one}, -1, 3), 1, 0, 3},
      {"sport mode, two bodies", 2, ScriptedPose::Record({one, two}, -1, 4), 2,
       0, 4},
      {"no bodies: last posture and count kept", 2,
       ScriptedPose::Record({}, -1, 9), 0, 0, 4},
      {"no bodies in posture mode", 0, ScriptedPose::Record({}, 8, 0), 0, 0, 4},
  };
  for (const Step& s : kSteps)
    pose_->AddFrame(s.record);
  for (size_t i = 0; i < std::size(kSteps); ++i) {
    const Step& s = kSteps[i];
    SCOPED_TRACE(s.name);
    alg_->body_detect_sport_type = s.sport_type;
    // Raised for the third step alone; the feed must carry it as 1, and the detector itself must
    // have lowered it when DoRun returns.
    alg_->clear_sport_count = i == 2;
    body_->DoRun(Frame(), false);
    ASSERT_EQ(i + 1, delivered_.size());
    const BodyDetectData& d = *delivered_.back();
    EXPECT_EQ(s.bodies, d.body_count);
    EXPECT_EQ(s.posture, d.posture);
    EXPECT_EQ(s.count, d.sport_count);
    EXPECT_EQ(s.sport_type, d.sport_type);
    EXPECT_EQ(18u * s.bodies, d.joints.size());
    EXPECT_EQ(static_cast<size_t>(s.bodies), d.body_labels.size());
    const ScriptedPose::Feed& f = pose_->feeds.back();
    EXPECT_EQ(s.sport_type > 0 ? 1 : 0, f.sport_mode);
    EXPECT_EQ(s.sport_type, f.sport_type);
    EXPECT_EQ(i == 2 ? 1 : 0, f.clear_count);
    EXPECT_FALSE(alg_->clear_sport_count);  // reset after the call
  }
  EXPECT_EQ(3, delivered_[0]->body_labels[0]);
  EXPECT_EQ(PoseJoints()[2].x, delivered_[0]->joints[2].x);
}

// Each case has its own double and detector, so no earlier result can stand in for a count of 0.
// No observer is registered; the getters show what was kept.
TEST_F(BodyDetectTest, RecordsOfManyBodiesAreCut) {
  struct Case {
    const char* name;
    int persons;
    int32_t header;  // the count the record claims
    int expected;
  };
  const Case kCases[] = {
      {"0 persons", 0, 0, 0},
      {"1 person", 1, 1, 1},
      {"10 persons", 10, 10, 10},
      {"64 persons", 64, 64, 10},
      {"count claims more than the record holds", 64, 100000, 10},
      {"negative count", 0, -5, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<int32_t>> bodies;
    for (int i = 0; i < c.persons; ++i)
      bodies.push_back(ScriptedPose::Body(i, PoseJoints(i % 5)));
    std::vector<int32_t> record = ScriptedPose::Record(bodies, 2, 0);
    record[0] = c.header;
    auto pose = std::make_shared<ScriptedPose>();
    pose->AddFrame(record);
    AlgAiBodyDetect body(alg_.get(), pose);
    body.Init();
    alg_->body_detect_sport_type = 0;
    body.DoRun(Frame(), false);
    EXPECT_EQ(c.expected, body.body_count());
    EXPECT_EQ(18u * c.expected, body.joints().size());
    // The posture lies behind the bodies, so it is compared only where the header agrees with the
    // bodies written. The case of 64 shows that the cut to 10 does not lose it.
    if (c.expected > 0 && c.header == c.persons)
      EXPECT_EQ(2, body.posture());
  }
}

TEST_F(BodyDetectTest, DebugPointsAndSkeleton) {
  auto joints = PoseJoints();
  // A body is a label followed by x, y and score for each joint, 1 + 18 * 3 = 55 ints, so joint k
  // has its score at 1 + 3 * k + 2: index 12 for joint 3 and index 6 for the neck.
  std::vector<int32_t> a = ScriptedPose::Body(1, joints);
  // Third joint of the right arm chain {1, 2, 3, 4} unseen.
  a[1 + 3 * 3 + 2] = 0;
  std::vector<int32_t> b = ScriptedPose::Body(2, joints);
  b[1 + 3 * 1 + 2] = 0;  // neck unseen
  pose_->AddFrame(ScriptedPose::Record({a, b}));
  body_->DoRun(Frame(), false);
  ASSERT_EQ(2, body_->body_count());
  // Unseen joints stay in the record, not among the debug points.
  EXPECT_EQ(36u, delivered_.back()->joint_scores.size());
  EXPECT_EQ(0, delivered_.back()->joint_scores[3]);
  const std::vector<float> points = body_->GetDebugPoints(false);
  EXPECT_EQ(2u * (36 - 2), points.size());
  // Points are fractions of the output size, here 360 / 720 = 0.5, even with the argument false.
  EXPECT_FLOAT_EQ(360.0f / 720, points[0]);
  const auto lines = body_->GetDebugLines(false);
  ASSERT_EQ(2u, lines.size());
  // A body without its neck draws no chain, yet keeps an empty entry so that the index still names
  // the body.
  EXPECT_TRUE(lines[1].empty());
  // Lines, unlike points, run from -1 to 1: the neck at (360, 300) becomes (0, -0.53125).
  auto ndc = [](Vec2 p) {
    return std::array<float, 2>{2 * p.x / 720 - 1, 2 * p.y / 1280 - 1};
  };
  // Chains: {1,0,14,16} {1,0,15,17} out and back (8 points each), then
  // {1,2} out and back (4), then the rest (8 each).
  ASSERT_EQ(2u * (8 + 8 + 4 + 8 + 8 + 8), lines[0].size());
  // The arm stops before unseen joint 3, so its path is 1 to 2 and back. After two head chains of
  // 8 points each it fills points 16 to 19, floats 32 to 39.
  const int arm[4] = {1, 2, 2, 1};
  for (int i = 0; i < 4; ++i) {
    EXPECT_FLOAT_EQ(ndc(joints[arm[i]])[0], lines[0][2 * (16 + i)]);
    EXPECT_FLOAT_EQ(ndc(joints[arm[i]])[1], lines[0][2 * (16 + i) + 1]);
  }
}

// The real pose engine with constant-map models from the pose test kit,
// found under the engine's model root: the record it writes passes the
// same reading as the scripted one.
TEST_F(BodyDetectTest, RealPoseEngineRecords) {
  // The model slots live outside the fixture, so they are reset before the detector loads the
  // models written here and again at the end, to leave none of them to a later test.
  pose_slot_reset(pose_vertical_slot());
  pose_slot_reset(pose_horizontal_slot());
  test::ScopedTempDir dir;
  const std::string folder = dir.path() + "/marlo_res/models/pose";
  ASSERT_EQ(0, system(("mkdir -p " + folder).c_str()));
  const pose_testing::Body person = pose_testing::Standing(10, 4);
  ASSERT_TRUE(pose_testing::WriteFile(
      folder + "/pose_w192_h320_v_220530.ulmo",
      pose_testing::ConstantMapModel(
          160, 256, pose_testing::MakeMaps({person}, 20, 32), 20, 32)));
  ASSERT_TRUE(pose_testing::WriteFile(
      folder + "/pose_w320_h192_h_220530.ulmo",
      pose_testing::ConstantMapModel(
          256, 160, pose_testing::MakeMaps({person}, 32, 20), 32, 20)));
  engine_->GetFileUtil()->SetDefaultRoot(dir.path());
  AlgAiBodyDetect body(alg_.get());
  body.Init();
  ASSERT_TRUE(body.has_pose_engine());
  std::vector<uint8_t> pixels(160 * 256 * 3, 128);
  auto input = CreateRef<AlgInputData>(engine_.get(), pixels.data(),
                                       AlgSize{160, 256, 0}, kAlgImageRGB, 0, 0,
                                       0.f, 0, 0, 4);
  alg_->body_detect_sport_type = 0;
  body.DoRun(input, false);
  ASSERT_EQ(1, body.body_count());
  ASSERT_EQ(18u, body.joints().size());
  int seen = 0;
  for (size_t k = 0; k < 18; ++k) {
    if (body.joint_scores()[k] < 1)
      continue;
    ++seen;
    EXPECT_TRUE(body.joints()[k].x >= 0 && body.joints()[k].x < 160) << k;
    EXPECT_TRUE(body.joints()[k].y >= 0 && body.joints()[k].y < 256) << k;
  }
  // Keeps the bounds checks from passing merely because nearly every joint was skipped.
  EXPECT_GE(seen, 10);
  pose_slot_reset(pose_vertical_slot());
  pose_slot_reset(pose_horizontal_slot());
}

class MarloGlBodyOverlayTest : public MarloGlEngineTest {};

TEST_F(MarloGlBodyOverlayTest, PointsWhileSwitchedOn) {
  auto alg = CreateRef<AlgEngine>(engine());
  auto pose = std::make_shared<ScriptedPose>();
  pose->AddFrame(ScriptedPose::Record({ScriptedPose::Body(1, PoseJoints())}));
  auto body = std::make_shared<AlgAiBodyDetect>(alg.get(), pose);
  body->Init();
  alg->SetOutRect(Rect{0, 0, 720, 1280}, 0);
  alg->show_body_detect_points = true;
  std::vector<uint8_t> pixels(720 * 1280 * 3);
  auto input =
      CreateRef<AlgInputData>(engine(), pixels.data(), AlgSize{720, 1280, 0},
                              kAlgImageRGB, 0, 0, 0.f, 0, 0, 4);
  body->DoRun(input, false);
  EXPECT_EQ("debugDetectPointNode_body", body->GetPointNodeName());
  SharedRef<Node> node = alg->GetDebugNode("debugDetectPointNode_body", false);
  ASSERT_TRUE(node);
  auto points = AlgPointDetectBase::FindDrawPointsComponent(node.get());
  ASSERT_TRUE(points);
  ASSERT_EQ(18u, points->GetVertices().size());
  EXPECT_EQ(12.f, points->GetVertices()[0].size);
  EXPECT_EQ(0xff0000ffu, points->GetVertices()[0].color);
  // The variable points still refers to the component of the first run, so the next run has to
  // empty that very one.
  alg->show_body_detect_points = false;
  body->DoRun(input, false);
  EXPECT_TRUE(points->GetVertices().empty());
}

}  // namespace
}  // namespace algorithm
}  // namespace marlo
