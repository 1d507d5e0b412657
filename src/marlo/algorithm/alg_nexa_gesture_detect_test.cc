#include "marlo/algorithm/alg_nexa_gesture_detect.h"

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "marlo/algorithm/testing/scripted_nexa_hand.h"
#include "marlo/component/draw_components.h"
#include "marlo/component/rig_follow_components.h"
#include "marlo/engine/engine.h"
#include "marlo/engine/fileutil.h"
#include "marlo/engine/logger.h"
#include "marlo/engine/node.h"
#include "marlo/engine/testing/test_entry.h"
#include "marlo/testing/gl_fixture.h"
#include "testing/peer_check.h"
#include "testing/subprocess.h"

namespace marlo {
namespace algorithm {
namespace {

// Writes zero-weight Nexa model files (N float32 zeros and their MD5, from
// Python's hashlib) into `folder`, and beside each a copy with one digest
// byte wrong ("<name>.bad"). Empty on success, else why not.
std::string WriteZeroModels(
    const std::string& folder,
    const std::vector<std::pair<std::string, int>>& models) {
  std::string list;
  for (const auto& [name, n] : models)
    list += "('" + name + "', " + std::to_string(n) + "),";
  int code = -1;
  std::string error;
  test::RunProgram({"/usr/bin/python3", "-c",
                    "import hashlib, os, sys\n"
                    "folder = sys.argv[1]\n"
                    "os.makedirs(folder, exist_ok=True)\n"
                    "for name, n in (" +
                        list +
                        "):\n"
                        "    data = bytes(4 * n)\n"
                        "    digest = hashlib.md5(data).digest()\n"
                        "    open(os.path.join(folder, name), "
                        "'wb').write(data + digest)\n"
                        "    bad = bytes([digest[0] ^ 1]) + digest[1:]\n"
                        "    open(os.path.join(folder, name + '.bad'), "
                        "'wb').write(data + bad)\n",
                    folder},
                   &code, &error);
  return code == 0 ? "" : "python3: " + error;
}

class NexaGestureDetectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = SharedRef<Engine>(new Engine(/*with_worker_thread=*/false));
    engine_->GetFileUtil()->SetDefaultRoot("/models");
    alg_ = CreateRef<AlgEngine>(engine_.get());
    library_ = std::make_shared<ScriptedNexaHand>();
    hands_ = std::make_shared<AlgNexaGestureDetect>(alg_.get(), library_);
    hands_->Init();
  }
  SharedRef<AlgInputData> Frame(int width,
                                int height,
                                int output_angle = 0,
                                uint8_t format = kAlgImageRGB) {
    pixels_.assign(static_cast<size_t>(width) * height * 3, 0);
    return CreateRef<AlgInputData>(engine_.get(), pixels_.data(),
                                   AlgSize{width, height, 0}, format, 0, 0, 0.f,
                                   output_angle, 0, 4);
  }
  static ScriptedNexaHand::Hand Hand(float x1,
                                     float y1,
                                     float x2,
                                     float y2,
                                     int32_t gesture = 0) {
    const float box[4] = {x1, y1, x2, y2};
    ScriptedNexaHand::Hand h = ScriptedNexaHand::MakeHand(box);
    h.entry.gesture = gesture;
    return h;
  }
  // Registers an observer that keeps what it was handed, read during the
  // callback.
  struct Seen {
    int count = -1;
    std::vector<int32_t> gestures, actions;
    std::vector<float> distances;
    std::vector<Vec2> points, ndc;
    int calls = 0;
  };
  SharedRef<AlgNexaGestureDetectFunc> Observe(Seen* seen) {
    auto func = CreateRef<AlgNexaGestureDetectFunc>(
        engine_.get(), this, [seen](const SharedRef<GestureData>& d) {
          ++seen->calls;
          seen->count = d->GetHandCount();
          seen->gestures = d->GetGestures();
          seen->actions = d->GetActions();
          seen->distances = d->GetDistances();
          seen->points = d->GetKeyPoints(false, false, false);
          seen->ndc = d->GetKeyPoints(false, true, true);
        });
    hands_->RegisterFunc(func);
    return func;
  }

  MarloLogCapture log_;
  SharedRef<Engine> engine_;
  SharedRef<AlgEngine> alg_;
  std::shared_ptr<ScriptedNexaHand> library_;
  std::shared_ptr<AlgNexaGestureDetect> hands_;
  std::vector<uint8_t> pixels_;
};

TEST_F(NexaGestureDetectTest, ConfigurationPathsLogsAndInputFormats) {
  const int old_level = SetMinLogLevelForTesting(2);
  EXPECT_EQ(14, hands_->GetBizType());
  EXPECT_TRUE(hands_->IsSupported(0));
  EXPECT_TRUE(hands_->IsSupported(0x4000 | 0x1));
  EXPECT_FALSE(hands_->IsSupported(0x200000));
  EXPECT_FALSE(alg_->IsBizResident(14));
  hands_->DoRun(Frame(64, 48), false);
  const nexa_hand_config& c = library_->hand_config;
  EXPECT_EQ(0, c.mode);
  EXPECT_EQ(1, c.input_size_index);
  EXPECT_FLOAT_EQ(0.5f, c.score_threshold);
  EXPECT_EQ(5, c.detect_interval);
  EXPECT_EQ(8, c.reserved);
  EXPECT_EQ(20, c.min_hand_size);
  EXPECT_FLOAT_EQ(0.5f, c.hand_threshold);
  EXPECT_EQ(0, c.swap_orientation);
  EXPECT_FLOAT_EQ(0.3f, c.smoothing);
  EXPECT_EQ(0, c.smooth_scores);
  EXPECT_FLOAT_EQ(0.5f, c.score_blend);
  EXPECT_FLOAT_EQ(1.0f, c.tracker_min_hits);
  EXPECT_FLOAT_EQ(5.0f, c.tracker_max_age);
  EXPECT_EQ(1, c.motion_analysis);
  EXPECT_FLOAT_EQ(60.0f, c.field_of_view);
  EXPECT_EQ(0, c.keypoint_variant);
  EXPECT_EQ("/models/marlo_res/models/nexa_hand/hand.model",
            library_->hand_model_path);
  EXPECT_EQ("/models/marlo_res/models/nexa_hand/hand_keypoint_fast.model",
            library_->keypoint_model_path);
  EXPECT_EQ("/models/marlo_res/models/nexa_hand/nexa.metallib",
            library_->metal_library_path);
  EXPECT_EQ(8, library_->info_capacity_asked);
  EXPECT_EQ(64 * 48 * 3, library_->last_data_size);
  for (const char* line :
       {"AlgNexaGestureDetect::InitNexaModel Begin",
        "AlgNexaGestureDetect::InitNexaModel End",
        "AlgNexaGestureDetect::DoRun Begin", "AlgNexaGestureDetect::DoRun End",
        "AlgNexaGestureDetect::DoRun hand: [0 / 8]",
        "AdaptInput [inputWidth: 64, inputHeight: 48, stride: 192,  "
        "dataSize: 9216]"}) {
    EXPECT_EQ(1, log_.Count(4, line)) << line;
  }
  // Loaded once; another format is wrapped with no data and said so.
  hands_->DoRun(Frame(64, 48, 0, kAlgImageRGBA), false);
  EXPECT_EQ(1, library_->hand_context_attempts);
  EXPECT_EQ(1, log_.Count(5, "invalid input data format: 2"));
  EXPECT_EQ(0, library_->last_data_size);

  // Power saving is read when the context is made, and only then.
  alg_->power_saving = true;
  auto saving = std::make_shared<ScriptedNexaHand>();
  auto detector = std::make_shared<AlgNexaGestureDetect>(alg_.get(), saving);
  detector->DoRun(Frame(32, 32), false);
  EXPECT_EQ(30, saving->hand_config.detect_interval);
  alg_->power_saving = false;
  detector->DoRun(Frame(32, 32), false);
  EXPECT_EQ(1, saving->hand_context_attempts);
  SetMinLogLevelForTesting(old_level);
}

// Every hand's codes, in order; key points mapped into the output frame
// while the boxes stay in detection-image pixels; the normalised points
// of hands inside the output rectangle lie within -1..1.
TEST_F(NexaGestureDetectTest, ResultsAndCoordinates) {
  const int old_level = SetMinLogLevelForTesting(2);
  ScriptedNexaHand::Hand a = Hand(10, 20, 60, 90, 3);
  a.entry.dynamic_gesture = 6;
  a.entry.distance = 0.25f;
  a.entry.hand_type = 2;
  ScriptedNexaHand::Hand b = Hand(100, 10, 150, 100, 11);
  library_->AddFrame({0, {a, b}});
  Seen seen;
  Observe(&seen);
  // The algorithm image doubled into a 320 × 240 output.
  AlgRenderInfo mapping;
  mapping.mapping_valid = true;
  mapping.x_scale = mapping.y_scale = 2.f;
  alg_->SetRenderInfoForTesting(mapping);
  alg_->SetOutRect(Rect{0, 0, 320, 240}, 0);
  hands_->DoRun(Frame(160, 120), false);
  ASSERT_EQ(2, seen.count);
  EXPECT_EQ((std::vector<int32_t>{3, 11}), seen.gestures);
  EXPECT_EQ((std::vector<int32_t>{6, -1}), seen.actions);
  EXPECT_EQ((std::vector<float>{0.25f, 0.f}), seen.distances);
  ASSERT_EQ(42u, seen.points.size());
  ASSERT_EQ(42u, seen.ndc.size());
  for (int k = 0; k < 21; ++k) {
    EXPECT_FLOAT_EQ(2 * a.entry.keypoints[k][0], seen.points[k].x) << k;
    EXPECT_FLOAT_EQ(2 * a.entry.keypoints[k][1], seen.points[k].y) << k;
  }
  for (const Vec2& p : seen.ndc) {
    EXPECT_GE(p.x, -1.f);
    EXPECT_LE(p.x, 1.f);
    EXPECT_GE(p.y, -1.f);
    EXPECT_LE(p.y, 1.f);
  }
  EXPECT_FLOAT_EQ(2.f * seen.points[0].x / 320 - 1, seen.ndc[0].x);
  const nexa_hand_entry& got = hands_->GetHandInfo()->entries[1];
  EXPECT_EQ(100.f, got.box[0]);
  EXPECT_EQ(100.f, got.box[3]);
  EXPECT_EQ(1, log_.Count(4,
                          "AlgNexaGestureDetect::ConvertFaceInfo [gesture: "
                          "3, handType: 2, distance: 0.250000]"));
  EXPECT_EQ(1, log_.Count(4, "AlgNexaGestureDetect::DoRun hand: [2 / 8]"));

  // The three transformations of GetKeyPoints, each on its own and
  // together, against an output rectangle that is not at the origin.
  alg_->SetOutRect(Rect{20, 10, 200, 100}, 0);
  NEXAGestureData data(hands_->GetHandInfo(), alg_.get());
  const Vec2 p = data.GetKeyPoints(false, false, false)[0];
  struct Case {
    bool sub, div, ndc;
    float x, y;
  };
  const Case kCases[] = {
      {true, false, false, p.x - 20, p.y - 10},
      {false, true, false, p.x / 200, p.y / 100},
      {false, false, true, 2 * p.x - 1, 2 * p.y - 1},
      {true, true, true, 2 * (p.x - 20) / 200 - 1, 2 * (p.y - 10) / 100 - 1},
  };
  for (const Case& c : kCases) {
    const Vec2 q = data.GetKeyPoints(c.sub, c.div, c.ndc)[0];
    EXPECT_FLOAT_EQ(c.x, q.x) << c.sub << c.div << c.ndc;
    EXPECT_FLOAT_EQ(c.y, q.y) << c.sub << c.div << c.ndc;
  }
  // Dividing by an empty rectangle gives nothing rather than infinities.
  alg_->SetOutRect(Rect{0, 0, 0, 0}, 0);
  EXPECT_TRUE(data.GetKeyPoints(false, true, false).empty());
  EXPECT_EQ(42u, data.GetKeyPoints(true, false, false).size());
  SetMinLogLevelForTesting(old_level);
}

// The skeleton polyline: 45 points per hand, from the wrist out along each
// finger and back, over the normalised key points.
TEST_F(NexaGestureDetectTest, SkeletonPolylinePerHand) {
  library_->AddFrame({0, {Hand(0, 0, 40, 60), Hand(50, 0, 90, 60)}});
  alg_->SetOutRect(Rect{0, 0, 100, 100}, 0);
  hands_->DoRun(Frame(100, 100), false);
  const std::vector<float> points = hands_->GetDebugPoints(false);
  const std::vector<std::vector<float>> lines = hands_->GetDebugLines(false);
  ASSERT_EQ(84u, points.size());
  ASSERT_EQ(2u, lines.size());
  const int kOrder[45] = {0,  1,  2,  3,  4,  4,  3,  2,  1,  0,  5,  6,
                          7,  8,  8,  7,  6,  5,  0,  9,  10, 11, 12, 12,
                          11, 10, 9,  0,  13, 14, 15, 16, 16, 15, 14, 13,
                          0,  17, 18, 19, 20, 20, 19, 18, 17};
  for (size_t h = 0; h < 2; ++h) {
    ASSERT_EQ(90u, lines[h].size());
    for (int i = 0; i < 45; ++i) {
      EXPECT_EQ(points[h * 42 + 2 * kOrder[i]], lines[h][2 * i]) << i;
      EXPECT_EQ(points[h * 42 + 2 * kOrder[i] + 1], lines[h][2 * i + 1]) << i;
    }
  }
}

// No context: "Assert failed" on every frame, loading retried each frame,
// observers called with no hands. A failed run empties that frame; hands
// with points that are not numbers are dropped; a count past the record
// is read only as far as the record goes.
TEST_F(NexaGestureDetectTest, FailuresAndBadRecordsAreContained) {
  const int old_level = SetMinLogLevelForTesting(2);
  auto library = std::make_shared<ScriptedNexaHand>();
  library->fail_context = true;
  library->AddFrame({0, {Hand(0, 0, 40, 40)}});
  auto detector = std::make_shared<AlgNexaGestureDetect>(alg_.get(), library);
  Seen seen;
  detector->RegisterFunc(CreateRef<AlgNexaGestureDetectFunc>(
      engine_.get(), this, [&seen](const SharedRef<GestureData>& d) {
        ++seen.calls;
        seen.count = d->GetHandCount();
        seen.gestures = d->GetGestures();
      }));
  detector->DoRun(Frame(64, 64), false);
  detector->DoRun(Frame(64, 64), false);
  EXPECT_EQ(2, seen.calls);
  EXPECT_EQ(0, seen.count);
  EXPECT_TRUE(seen.gestures.empty());
  EXPECT_EQ(2, library->hand_context_attempts);
  EXPECT_FALSE(detector->ModelsLoaded());
  EXPECT_EQ(2, log_.Count(5,
                          "Assert failed: nexa_hand_create_detector_context "
                          "create failed!!!"));
  EXPECT_EQ(8, library->info_capacity_asked);  // the record is made anyway

  // No record at all: 0 hands, nothing read.
  auto no_info = std::make_shared<ScriptedNexaHand>();
  no_info->fail_info = true;
  no_info->AddFrame({0, {Hand(0, 0, 40, 40)}});
  auto bare = std::make_shared<AlgNexaGestureDetect>(alg_.get(), no_info);
  bare->DoRun(Frame(64, 64), false);
  EXPECT_EQ(0, bare->GetObjectCount());
  EXPECT_EQ(0, no_info->hand_runs);

  ScriptedNexaHand::Hand nan_hand = Hand(0, 0, 40, 40, 7);
  nan_hand.entry.keypoints[5][1] = NAN;
  library_->AddFrame({0, {nan_hand, Hand(10, 10, 50, 50, 9)}});
  library_->AddFrame({2, {Hand(0, 0, 40, 40)}});  // the library fails
  library_->AddFrame({0, {Hand(0, 0, 40, 40, 4)}});
  Observe(&seen);
  seen = Seen{};
  hands_->DoRun(Frame(64, 64), false);
  EXPECT_EQ(std::vector<int32_t>{9}, seen.gestures);
  EXPECT_EQ(1, log_.Count(5,
                          "AlgNexaGestureDetect::DoRun hand 0 dropped: "
                          "not finite"));
  hands_->DoRun(Frame(64, 64), false);
  EXPECT_EQ(0, seen.count);
  // A record that claims more hands than it holds.
  library_->after_hand_run = [](nexa_hand_info* info) { info->count = 99; };
  hands_->DoRun(Frame(64, 64), false);
  EXPECT_EQ(8, seen.count);
  EXPECT_EQ(8u, seen.gestures.size());
  SetMinLogLevelForTesting(old_level);
}

// The hand rig over the detector: a hand-rig sticker's observer makes the
// detector through the engine's factory and receives one matrix per hand.
// No hands give none; rig type 6 logs once per hand; type 5 takes each
// hand's midpoint of the thumb and index tips, y converted with the
// face-info flip (texture height - y - output y when it is off).
TEST_F(NexaGestureDetectTest, HandRigStickerFollowsTheDetectedHands) {
  const int old_level = SetMinLogLevelForTesting(2);
  alg_->SetBizFactoryForTesting(14, [library = library_](AlgEngine* engine) {
    return std::shared_ptr<AlgBizBase>(
        std::make_shared<AlgNexaGestureDetect>(engine, library));
  });
  alg_->SetOutRect(Rect{0, 30, 200, 200}, 0);
  alg_->SetTextureSize(AlgSize{200, 260, 0});
  auto follow = CreateRef<HandRigFollowComponent>(engine_.get(), alg_);
  follow->SetRigType(5);
  ASSERT_TRUE(follow->IsRegistered());
  auto detector = alg_->GetAlgorithm(14);
  ASSERT_TRUE(detector);
  EXPECT_TRUE(follow->GetFollowTransforms().empty());
  const ScriptedNexaHand::Hand a = Hand(10, 20, 60, 90);
  const ScriptedNexaHand::Hand b = Hand(100, 40, 180, 120);
  library_->AddFrame({0, {}});
  library_->AddFrame({0, {a, b}});
  detector->DoRun(Frame(200, 200), false);
  EXPECT_TRUE(follow->GetFollowTransforms().empty());
  detector->DoRun(Frame(200, 200), false);
  ASSERT_EQ(2u, follow->GetFollowTransforms().size());
  for (int h = 0; h < 2; ++h) {
    const nexa_hand_entry& e = (h == 0 ? a : b).entry;
    const Mat4& m = follow->GetFollowTransforms()[h];
    EXPECT_FLOAT_EQ((e.keypoints[4][0] + e.keypoints[8][0]) / 2, m.m[12]);
    EXPECT_FLOAT_EQ(
        ((260 - e.keypoints[4][1]) + (260 - e.keypoints[8][1])) / 2 - 30,
        m.m[13]);
  }
  // Rig type 6: one line per hand, nothing to follow.
  follow->SetRigType(6);
  detector->DoRun(Frame(200, 200), false);
  EXPECT_TRUE(follow->GetFollowTransforms().empty());
  EXPECT_EQ(2, log_.Count(6, "unknown hand rig type!!"));
  SetMinLogLevelForTesting(old_level);
}

// The Nexa hand library itself, on model files of zero weights: it loads,
// runs and finds no hand. One wrong MD5 byte leaves no context, tried again
// every frame, and the observers still hear of zero hands.
TEST_F(NexaGestureDetectTest, RealLibraryOnZeroWeights) {
  char dir_template[] = "/tmp/nexa_hand_models_XXXXXX";
  const char* dir = mkdtemp(dir_template);
  ASSERT_TRUE(dir);
  const std::string folder = std::string(dir) + "/nexa_hand";
  const std::string why = WriteZeroModels(
      folder, {{"hand.model", 272614}, {"hand_keypoint_fast.model", 429162}});
  if (!why.empty())
    std::filesystem::remove_all(dir);
  TAVO_REQUIRE_PEERS(why);
  std::vector<int> counts;
  auto run = [&](AlgNexaGestureDetect* detector) {
    detector->SetName(folder);
    detector->RegisterFunc(CreateRef<AlgNexaGestureDetectFunc>(
        engine_.get(), this, [&](const SharedRef<GestureData>& d) {
          counts.push_back(d->GetHandCount());
        }));
    std::vector<uint8_t> rgb(96 * 96 * 3, 128);
    for (int i = 0; i < 2; ++i) {
      detector->DoRun(
          CreateRef<AlgInputData>(engine_.get(), rgb.data(), AlgSize{96, 96, 0},
                                  kAlgImageRGB, 0, 0, 0.f, 0, 0, 4),
          false);
    }
  };
  {
    auto detector = std::make_shared<AlgNexaGestureDetect>(alg_.get());
    run(detector.get());
    EXPECT_TRUE(detector->ModelsLoaded());
    EXPECT_EQ((std::vector<int>{0, 0}), counts);
  }
  std::filesystem::rename(folder + "/hand_keypoint_fast.model.bad",
                          folder + "/hand_keypoint_fast.model");
  counts.clear();
  {
    const int old_level = SetMinLogLevelForTesting(2);
    auto detector = std::make_shared<AlgNexaGestureDetect>(alg_.get());
    run(detector.get());
    EXPECT_FALSE(detector->ModelsLoaded());
    EXPECT_EQ((std::vector<int>{0, 0}), counts);
    EXPECT_EQ(2, log_.Count(4, "AlgNexaGestureDetect::InitNexaModel Begin"));
    SetMinLogLevelForTesting(old_level);
  }
  std::filesystem::remove_all(dir);
}

class MarloGlHandOverlayTest : public MarloGlEngineTest {};

// While the hand-points switch is on: every key point in the point node
// (size 8, 0xffff0000) and one skeleton node per hand (0xff00ffff, the
// line component's width); switched off, the nodes are emptied.
TEST_F(MarloGlHandOverlayTest, PointsAndSkeletonWhileSwitchedOn) {
  auto alg = CreateRef<AlgEngine>(engine());
  auto library = std::make_shared<ScriptedNexaHand>();
  const float a[4] = {4, 4, 30, 40}, b[4] = {34, 10, 60, 50};
  library->AddFrame(
      {0, {ScriptedNexaHand::MakeHand(a), ScriptedNexaHand::MakeHand(b)}});
  auto hands = std::make_shared<AlgNexaGestureDetect>(alg.get(), library);
  alg->SetOutRect(Rect{0, 0, 64, 64}, 0);
  alg->show_hand_detect_points = true;
  std::vector<uint8_t> pixels(64 * 64 * 3);
  auto input =
      CreateRef<AlgInputData>(engine(), pixels.data(), AlgSize{64, 64, 0},
                              kAlgImageRGB, 0, 0, 0.f, 0, 0, 4);
  hands->DoRun(input, false);
  auto points = AlgPointDetectBase::FindDrawPointsComponent(
      alg->GetDebugNode("debugFaceDetectPointNode_gesture", false).get());
  ASSERT_TRUE(points);
  ASSERT_EQ(42u, points->GetVertices().size());
  EXPECT_EQ(8.f, points->GetVertices()[0].size);
  EXPECT_EQ(0xffff0000u, points->GetVertices()[0].color);
  std::vector<SharedRef<DrawLinesComponent>> lines;
  for (const char* name : {"debugFaceDetectLineNode_gesture_0",
                           "debugFaceDetectLineNode_gesture_1"}) {
    lines.push_back(AlgPointDetectBase::FindDrawLinesComponent(
        alg->GetDebugNode(name, false).get()));
    ASSERT_TRUE(lines.back()) << name;
    // 45 points: 44 segments of two vertices.
    ASSERT_EQ(88u, lines.back()->GetVertices().size()) << name;
    EXPECT_EQ(0xff00ffffu, lines.back()->GetVertices()[0].color);
  }

  alg->show_hand_detect_points = false;
  hands->DoRun(input, false);
  EXPECT_TRUE(points->GetVertices().empty());
  for (const auto& l : lines)
    EXPECT_TRUE(l->GetVertices().empty());
}

}  // namespace
}  // namespace algorithm
}  // namespace marlo
