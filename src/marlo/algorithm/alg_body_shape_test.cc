/*
 * Checks the body shape algorithm from detection record to delivered mesh, without drawing
 * anything. The fixture puts a scripted pose engine behind the detector and registers one observer
 * per pass, each of which checks the meshes it gets and logs the call in calls_. Most tests hand
 * records straight to UpdateBodyDetectData and then call DoRun; the last one sends a frame through
 * the detector to cover the registration path. Tests that inspect a DoRun clear calls_ first, so
 * that only its deliveries are counted.
 */
#include "marlo/algorithm/alg_body_shape.h"

#include <array>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "marlo/algorithm/alg_ai_body_detect.h"
#include "marlo/algorithm/alg_engine.h"
#include "marlo/algorithm/body_shape_processor.h"
#include "marlo/algorithm/testing/scripted_pose.h"
#include "marlo/engine/engine.h"
#include "marlo/engine/logger.h"
#include "marlo/engine/testing/test_entry.h"

namespace marlo {
namespace algorithm {
namespace {

// A person facing the camera in a 720 x 1280 frame.
std::array<Vec2, 18> ShapeJoints(float dx = 0) {
  // Left and right joints mirror about x = 360, the middle of the frame: 280 and 440, 315 and 405,
  // 250 and 470.
  std::array<Vec2, 18> j = {{{360, 200},
                             {360, 280},
                             {280, 290},
                             {255, 420},
                             {250, 540},
                             {440, 290},
                             {465, 420},
                             {470, 540},
                             {315, 600},
                             {310, 830},
                             {305, 1060},
                             {405, 600},
                             {410, 830},
                             {415, 1060},
                             {343, 187},
                             {377, 187},
                             {327, 197},
                             {393, 197}}};
  for (Vec2& p : j)
    p.x += dx;
  return j;
}

// A detection result of bodies with the given labels (each shifted so that
// they can be told apart).
SharedRef<BodyDetectData> Bodies(const std::vector<int32_t>& labels) {
  auto d = CreateRef<BodyDetectData>(nullptr);
  d->body_count = static_cast<int32_t>(labels.size());
  for (size_t i = 0; i < labels.size(); ++i) {
    // Body i moves right by 10 * i, so the first joint has x = 360 in body 0 and 370 in body 1.
    // That value tells which body was taken.
    for (const Vec2& p : ShapeJoints(10.0f * i)) {
      d->joints.push_back(p);
      // One score per joint keeps the lists in step; the algorithm cuts the body count to the
      // shortest of them.
      d->joint_scores.push_back(90);
    }
    d->body_labels.push_back(labels[i]);
  }
  return d;
}

// What one observer call delivered. The field records is the length of the whole result list, not
// the count argument, so a test can see both.
struct ShapeCall {
  int index, count, offset;
  size_t records;
  std::vector<size_t> indices;  // per record
};

class BodyShapeAlgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = SharedRef<Engine>(new Engine(/*with_worker_thread=*/false));
    alg_ = CreateRef<AlgEngine>(engine_.get());
    // Bodies come from a scripted pose engine.
    pose_ = std::make_shared<ScriptedPose>();
    // Has to be in place before the observers register below, because the first registration
    // brings the detector into being.
    alg_->SetBizFactoryForTesting(
        AlgAiBodyDetect::kBizType,
        [pose = pose_](AlgEngine* e) -> std::shared_ptr<AlgBizBase> {
          return std::make_shared<AlgAiBodyDetect>(e, pose);
        });
    shape_ = std::make_shared<AlgBodyShape>(alg_.get());
    // Creates the processor; without it DoRun would deliver empty records for every pass.
    shape_->Init();
    for (int p = 0; p < 4; ++p) {
      // The observer captures its pass number by value, so the recorded index tells who was
      // called, whatever arguments came with the call.
      auto f = CreateRef<AlgMarloAIBodyShapeFunc>(
          engine_.get(), this,
          [this, p](const std::vector<TriangleShapeData>& r, int count,
                    int offset) {
            ShapeCall c{p, count, offset, r.size(), {}};
            for (const TriangleShapeData& t : r) {
              c.indices.push_back(t.indices.size());
              CheckMesh(t);
            }
            calls_.push_back(c);
          });
      // DoRun compares this index with the running pass, so it decides which deliveries the
      // observer receives.
      f->index = p;
      ASSERT_TRUE(shape_->RegisterFunc(f));
    }
  }
  // The pixel pointer is null, which is enough for the body shape: its DoRun takes nothing but the
  // size from the input.
  SharedRef<AlgInputData> Input(int w = 720, int h = 1280) {
    return CreateRef<AlgInputData>(engine_.get(), nullptr, AlgSize{w, h, 0},
                                   kAlgImageRGB, 0, 0, 0.f, 0, 0, 4);
  }
  // Every delivered mesh: indices inside, positions in NDC, no NaN.
  static void CheckMesh(const TriangleShapeData& t) {
    // Two floats make one vertex. An empty mesh passes all the checks, so tests that expect a mesh
    // look at the index count as well.
    const size_t n = t.vertices.size() / 2;
    EXPECT_EQ(t.vertices.size(), t.tex_coords.size());
    for (int16_t i : t.indices)
      EXPECT_TRUE(i >= 0 && static_cast<size_t>(i) < n);
    // NaN fails both comparisons, so this range test also catches values that are not numbers.
    for (float v : t.vertices)
      EXPECT_TRUE(v >= -1 && v <= 1) << v;
    for (float v : t.tex_coords)
      EXPECT_TRUE(v >= 0 && v <= 1) << v;
  }

  MarloLogCapture log_;
  SharedRef<Engine> engine_;
  SharedRef<AlgEngine> alg_;
  std::shared_ptr<ScriptedPose> pose_;
  // Declared after alg_ and engine_ and therefore destroyed before them, so its destructor can
  // still unregister from the engine.
  std::shared_ptr<AlgBodyShape> shape_;
  std::vector<ShapeCall> calls_;
};

TEST_F(BodyShapeAlgTest, PassesRunOnlyForTheirParameters) {
  // One set of parameters, the number of passes whose geometry should run, and which records
  // should hold a mesh afterwards.
  struct Case {
    const char* name;
    std::vector<std::pair<int, float>> params;
    int processed;
    std::array<bool, 4> mesh;  // per pass: the record holds a mesh
  };
  const Case kCases[] = {
      {"all parameters 0", {{0, 0}, {5, 0}}, 0, {false, false, false, false}},
      {"only type 6", {{6, 1}}, 1, {false, false, true, false}},
      {"5e-7 counts as unset", {{2, 5e-7f}}, 0, {false, false, false, false}},
      {"type 9: stored, no effect", {{9, 1}}, 0, {false, false, false, false}},
      {"every type",
       {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}, {7, 1}},
       4,
       {true, true, true, true}},
      {"negative values",
       {{0, -1}, {4, -1}, {6, -1}, {7, -1}},
       4,
       {true, true, true, true}},
  };
  // Lets the level 3 parameter lines reach the capture for the count at the end; the old level is
  // put back there.
  const int old_level = SetMinLogLevelForTesting(2);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new algorithm for each case, since stored parameters and the pass counter would otherwise
    // carry over. The fixture's observers belonged to the replaced one, so new ones are
    // registered.
    shape_ = std::make_shared<AlgBodyShape>(alg_.get());
    shape_->Init();
    std::vector<SharedRef<AlgMarloAIBodyShapeFunc>> funcs;
    for (int p = 0; p < 4; ++p) {
      auto g = CreateRef<AlgMarloAIBodyShapeFunc>(
          engine_.get(), this,
          [this, p](const std::vector<TriangleShapeData>& r, int count,
                    int offset) {
            ShapeCall call{p, count, offset, r.size(), {}};
            for (const TriangleShapeData& t : r) {
              call.indices.push_back(t.indices.size());
              CheckMesh(t);
            }
            calls_.push_back(call);
          });
      g->index = p;
      shape_->RegisterFunc(g);
      funcs.push_back(g);
    }
    for (const auto& [type, value] : c.params)
      shape_->SetShapeParam(type, value);
    shape_->UpdateBodyDetectData(Bodies({7}));
    calls_.clear();
    shape_->DoRun(Input(), false);
    EXPECT_EQ(c.processed, shape_->processed_passes());
    // Four calls even where no geometry ran: idle passes are delivered too.
    ASSERT_EQ(4u, calls_.size());
    for (int p = 0; p < 4; ++p) {
      SCOPED_TRACE(p);
      // With one body the list has 4 * 1 records and pass p starts at offset p.
      EXPECT_EQ(1, calls_[p].count);
      EXPECT_EQ(p, calls_[p].offset);
      ASSERT_EQ(4u, calls_[p].records);
      // Only the pass's own record is examined, because at this call the later passes have not run
      // yet.
      EXPECT_EQ(c.mesh[p], calls_[p].indices[p] > 0);
    }
    shape_.reset();
  }
  // 5e-7 prints as 0.000000 with six decimals. The case with every type also logs param-2, but as
  // 1.000000, so one match is expected.
  EXPECT_EQ(1, log_.Count(3, "AlgBodyShape::DoRun param-2 : 0.000000"));
  SetMinLogLevelForTesting(old_level);
}

TEST_F(BodyShapeAlgTest, FollowsOneBody) {
  // The steps build on each other: each starts with the label that the previous one left as
  // followed.
  struct Step {
    const char* name;
    std::vector<int32_t> labels;
    int32_t id;
    float x;  // nose x taken in
  };
  // In the second step label 5 sits at position 1, whose shift is 10, hence 370. In the third no
  // label matches, so position 0 is taken and 9 becomes the followed label.
  const Step kSteps[] = {
      {"first result: body 0", {5, 9}, 5, 360},
      {"followed body second", {9, 5}, 5, 370},
      {"followed body gone: body 0", {9, 7}, 9, 360},
  };
  for (const Step& s : kSteps) {
    SCOPED_TRACE(s.name);
    shape_->UpdateBodyDetectData(Bodies(s.labels));
    EXPECT_EQ(1, shape_->body_num());
    EXPECT_EQ(s.id, shape_->body_id());
    // 55 is the body count plus 18 joints of three values each.
    ASSERT_EQ(55u, shape_->body_input().size());
    EXPECT_EQ(1, shape_->body_input()[0]);
    EXPECT_EQ(static_cast<int32_t>(s.x), shape_->body_input()[1]);
  }
  // No body: empty lists, and every observer told (…, 0, 0).
  const int old_level = SetMinLogLevelForTesting(2);
  shape_->UpdateBodyDetectData(Bodies({}));
  EXPECT_EQ(0, shape_->body_num());
  EXPECT_TRUE(shape_->body_input().empty());
  EXPECT_TRUE(shape_->results().empty());
  calls_.clear();
  shape_->DoRun(Input(), false);
  ASSERT_EQ(4u, calls_.size());
  for (const ShapeCall& c : calls_) {
    EXPECT_EQ(0, c.count);
    EXPECT_EQ(0, c.offset);
    EXPECT_EQ(0u, c.records);
  }
  EXPECT_EQ(1, log_.Count(4,
                          "AlgBodyShape::DoRun no body [bodyNum: 0, "
                          "bodyPointAccuracies: 0]"));
  SetMinLogLevelForTesting(old_level);
  // A result whose lists are shorter than its count, or whose joints are
  // not numbers, is taken in without reading past them.
  auto bad = Bodies({3});
  // The lists still hold one body, so the claimed 64 must come down to 1.
  bad->body_count = 64;
  // One coordinate that is NaN and one far beyond int32; both must arrive as 0.
  bad->joints[0] = Vec2{NAN, 1e30f};
  // The followed label is still 9, as an empty result does not reset it. Label 3 is therefore
  // taken in the second round of the search.
  shape_->UpdateBodyDetectData(bad);
  EXPECT_EQ(1, shape_->body_num());
  EXPECT_EQ(0, shape_->body_input()[1]);
  EXPECT_EQ(0, shape_->body_input()[2]);
}

TEST_F(BodyShapeAlgTest, WorkingFrameScaleAndFlip) {
  // Type 5 alone makes pass 1 the only active one. Some pass has to be active, because the
  // processor learns the frame size only then.
  shape_->SetShapeParam(5, 1);
  shape_->UpdateBodyDetectData(Bodies({1}));
  // Render scale 1.5 on 720 x 1280.
  alg_->SetTextureSize(AlgSize{1080, 1920, 0});
  alg_->SetInputData(Input());
  alg_->SetInput();
  // Without a valid mapping the scale would stay 1 and the sizes below would be 720 x 1280.
  ASSERT_TRUE(alg_->GetRenderInfo()->mapping_valid);
  alg_->render_flip_y = true;
  shape_->DoRun(Input(), false);
  EXPECT_EQ(1080, shape_->processor()->workWidth);
  EXPECT_EQ(1920, shape_->processor()->workHeight);
  // noFlip is the inverse of the engine's render_flip_y, which was set to true above.
  EXPECT_FALSE(shape_->processor()->noFlip);
  EXPECT_EQ(1, shape_->processed_passes());
}

TEST_F(BodyShapeAlgTest, BodiesArriveThroughTheDetector) {
  // Registering the first observer made the detector and its observer.
  ASSERT_TRUE(alg_->GetAlgorithm(AlgAiBodyDetect::kBizType));
  // Two bodies with labels 4 and 8. Nothing is followed yet, so the first one is taken.
  pose_->AddFrame(
      ScriptedPose::Record({ScriptedPose::Body(4, ShapeJoints()),
                            ScriptedPose::Body(8, ShapeJoints(40))}));
  // Unlike Input(), this frame has real pixels, three bytes each, because it goes through the
  // detector.
  std::vector<uint8_t> pixels(720 * 1280 * 3);
  auto input = CreateRef<AlgInputData>(engine_.get(), pixels.data(),
                                       AlgSize{720, 1280, 0}, kAlgImageRGB, 0,
                                       0, 0.f, 0, 0, 4);
  // The check on the next line relies on the result having been delivered by the time this call
  // returns.
  alg_->GetAlgorithm(AlgAiBodyDetect::kBizType)->DoRun(input, false);
  EXPECT_EQ(4, shape_->body_id());
  // Type 0 belongs to pass 0, whose record is the one checked for a mesh.
  shape_->SetShapeParam(0, 1);
  calls_.clear();
  shape_->DoRun(Input(), false);
  ASSERT_EQ(4u, calls_.size());
  EXPECT_GT(calls_[0].indices[0], 0u);
  // The body shape gone: its detection observer goes too, and with it the
  // detector.
  shape_.reset();
  // The destructor unregistered the detection observer, the only one the detector had.
  EXPECT_FALSE(alg_->GetAlgorithm(AlgAiBodyDetect::kBizType));
}

}  // namespace
}  // namespace algorithm
}  // namespace marlo
