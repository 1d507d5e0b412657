/*
 * Runs the AR-writing detector on small frames and checks what reaches its observers, its log and
 * the screen. In all tests but one a scripted double takes the place of the Nexa functions: hands
 * are queued with AddFrame or LoadScript and DoRun is called once per frame, so the queue order
 * has to match the order of the runs. The remaining test drives the real library with generated
 * model files. Tests that go through the component install a factory for biz type 21 before
 * enabling it, so that the detector it works with reads the script.
 */
#include "marlo/algorithm/alg_nexa_ar_writing.h"

#include <array>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "marlo/algorithm/testing/scripted_nexa_hand.h"
#include "marlo/component/ar_writing_component.h"
#include "marlo/component/draw_components.h"
#include "marlo/engine/engine.h"
#include "marlo/engine/fileutil.h"
#include "marlo/engine/image.h"
#include "marlo/engine/logger.h"
#include "marlo/engine/node.h"
#include "marlo/engine/testing/test_entry.h"
#include "marlo/rhi/rhi.h"
#include "marlo/testing/gl_fixture.h"
#include "marlo/testing/pixel_compare.h"
#include "testing/peer_check.h"
#include "testing/subprocess.h"

namespace marlo {
namespace algorithm {
namespace {

// Holds an engine, an algorithm engine and a detector wired to a scripted library. gtest builds a
// new fixture object for each test, so scripts, observers and captured log lines do not carry over
// from one test to the next.
class NexaArWritingDetectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests read what an observer stored as soon as DoRun returns, so the work has to happen
    // on the calling thread.
    engine_ = SharedRef<Engine>(new Engine(/*with_worker_thread=*/false));
    // This root is the prefix of the model paths that the configuration test expects.
    engine_->GetFileUtil()->SetDefaultRoot("/models");
    alg_ = CreateRef<AlgEngine>(engine_.get());
    library_ = std::make_shared<ScriptedNexaHand>();
    writing_ = std::make_shared<AlgNexaArWriting>(alg_.get(), library_);
    writing_->Init();
  }
  // Makes a black frame with three bytes per pixel and no padding between rows. The pixels live in
  // the fixture, so they outlast the returned input, but the next call refills the same buffer:
  // run one frame before asking for another.
  SharedRef<AlgInputData> Frame(int width,
                                int height,
                                int output_angle = 0,
                                uint8_t format = kAlgImageRGB) {
    pixels_.assign(static_cast<size_t>(width) * height * 3, 0);
    return CreateRef<AlgInputData>(engine_.get(), pixels_.data(),
                                   AlgSize{width, height, 0}, format, 0, 0, 0.f,
                                   output_angle, 0, 4);
  }
  // A hand inside `box` whose pen state is given.
  static ScriptedNexaHand::Hand Pen(const std::array<float, 4>& box,
                                    int32_t down,
                                    int32_t start,
                                    int32_t track) {
    // The pen point stays where MakeHand puts it; a test that cares about its position sets h.pen
    // afterwards.
    ScriptedNexaHand::Hand h = ScriptedNexaHand::MakeHand(box.data(), track);
    h.down = down;
    h.start = start;
    return h;
  }
  // What the observer saw last, with calls counting the deliveries. The count starts at -1 so that
  // an expected 0 proves that an empty frame was delivered and not that the observer was skipped.
  struct Seen {
    int calls = 0;
    int count = -1;
    std::vector<Vec2> pens, points;
    std::vector<int32_t> starts, downs, tracks;
  };
  // Registers an observer on the fixture's detector that overwrites *seen with each delivery. It
  // keeps the bare pointer, so the Seen has to live until the last DoRun of the test. The three
  // false arguments ask for points without origin subtraction, size division or conversion to
  // -1..1, which leaves them in output pixels.
  void Observe(Seen* seen) {
    writing_->RegisterFunc(CreateRef<AlgNexaArWritingDetectFunc>(
        engine_.get(), this, [seen](const SharedRef<ArWritingData>& d) {
          ++seen->calls;
          seen->count = d->GetCount();
          seen->pens = d->GetPenPoints(false, false, false);
          seen->points = d->GetKeyPoints(false, false, false);
          seen->starts = d->GetStrokeStarts();
          seen->downs = d->GetPenDowns();
          seen->tracks = d->GetTrackIds();
        }));
  }

  MarloLogCapture log_;
  SharedRef<Engine> engine_;
  SharedRef<AlgEngine> alg_;
  std::shared_ptr<ScriptedNexaHand> library_;
  std::shared_ptr<AlgNexaArWriting> writing_;
  std::vector<uint8_t> pixels_;
};

TEST_F(NexaArWritingDetectTest, ConfigurationAndSetUpLinesOnEveryFrame) {
  // The level is lowered before the first frame because the set-up lines expected below are logged
  // at level 4 during DoRun. The old level goes back at the end, since the setting outlives this
  // test.
  const int old_level = SetMinLogLevelForTesting(2);
  EXPECT_EQ(21, writing_->GetBizType());
  EXPECT_TRUE(writing_->IsSupported(0));
  EXPECT_TRUE(writing_->IsSupported(0x200000));
  EXPECT_FALSE(writing_->IsSupported(0x4000));
  EXPECT_FALSE(alg_->IsBizResident(21));
  Seen seen;
  Observe(&seen);
  writing_->DoRun(Frame(64, 48), false);
  writing_->DoRun(Frame(64, 48), false);
  const nexa_ar_writing_config& c = library_->ar_config;
  EXPECT_EQ(0, c.reserved);
  EXPECT_EQ(1, c.input_size_index);
  EXPECT_EQ(10, c.detect_interval);
  // The path is the file root, then kModelName, then the file name: "/models" +
  // "/marlo_res/models/nexa_hand" + "/hand.model".
  EXPECT_EQ("/models/marlo_res/models/nexa_hand/hand.model",
            library_->ar_hand_model_path);
  EXPECT_EQ("/models/marlo_res/models/nexa_hand/ar_writing.model",
            library_->ar_writing_model_path);
  EXPECT_EQ("", library_->ar_metal_path);
  // Two frames but one attempt: a context that was made is kept, even though the InitNexa lines
  // below appear for both frames.
  EXPECT_EQ(1, library_->ar_context_attempts);
  EXPECT_EQ(8, library_->ar_info_capacity_asked);
  for (const char* line :
       {"AlgNexaArWriting::InitNexa BEGIN",
        "AlgNexaArWriting::InitNexa BEGIN...", "AlgNexaArWriting::InitNexa END",
        "AlgNexaArWriting::DoRun", "AlgNexaArWriting::CallbackObserver",
        "AlgNexaArWriting::AdaptInput [inputWidth: 64, inputHeight: 48, "
        "stride: 192,  dataSize: 9216]"}) {
    // Each line is expected once per frame. The sizes follow from the 64 × 48 RGB frame: 64 * 3 =
    // 192 bytes per row and 192 * 48 = 9216 bytes in all. The first text is the beginning of the
    // second, so a count by prefix would give 4 for it instead of 2.
    EXPECT_EQ(2, log_.Count(4, line)) << line;
  }
  writing_->Init();  // SetUp's ran below the log level
  EXPECT_EQ(1, log_.Count(4, "AlgNexaArWriting::Init"));
  // No hand: observers still called, with nothing in any list.
  EXPECT_EQ(2, seen.calls);
  EXPECT_EQ(0, seen.count);
  EXPECT_TRUE(seen.pens.empty() && seen.points.empty() && seen.starts.empty() &&
              seen.downs.empty() && seen.tracks.empty());
  SetMinLogLevelForTesting(old_level);
}

// The pen point moves exactly like a key point at the same place, through
// the output rotation and the mapping into the render target.
TEST_F(NexaArWritingDetectTest, PenPointIsTransformedLikeAKeyPoint) {
  struct Case {
    const char* name;
    int width, height, angle;
    bool map, flip;
  };
  // The cases cover rotation alone on a non-square and on a square frame, and rotation together
  // with scale, offset and flip. The non-square sizes matter because a quarter turn swaps width
  // and height, and a mix-up of the two would not show on a square.
  const Case kCases[] = {
      {"output 90", 120, 80, 90, false, false},
      {"output 270, scale 2, flipped", 120, 80, 270, true, true},
      {"output 180", 80, 80, 180, false, false},
  };
  Seen seen;
  Observe(&seen);
  for (const Case& c : kCases) {
    ScriptedNexaHand::Hand h = Pen({10, 10, 50, 70}, 1, 0, 4);
    // Key point 13 is put exactly on the pen point, so both must land on the same place. Index 0
    // would prove less: the pen travels along with key point 0, while 13 is transformed on its
    // own. A pen moved again for other key points would end up away from point 13.
    h.pen[0] = h.entry.keypoints[13][0] = 23.5f;
    h.pen[1] = h.entry.keypoints[13][1] = 41.25f;
    library_->AddFrame({0, {h}});
    AlgRenderInfo mapping;
    // The mapping is set anew for each case, so the scale and offset of the second do not leak
    // into the third. The offset applies to x alone, which lets a swap of the axes show up.
    mapping.mapping_valid = c.map;
    mapping.x_scale = mapping.y_scale = c.map ? 2.f : 1.f;
    mapping.x_offset = c.map ? 3.f : 0.f;
    alg_->SetRenderInfoForTesting(mapping);
    alg_->render_flip_y = c.flip;
    writing_->DoRun(Frame(c.width, c.height, c.angle), false);
    // Has to be an ASSERT: the lines below index pens[0] and points[13], which do not exist in an
    // empty result.
    ASSERT_EQ(1, seen.count) << c.name;
    EXPECT_FLOAT_EQ(seen.points[13].x, seen.pens[0].x) << c.name;
    EXPECT_FLOAT_EQ(seen.points[13].y, seen.pens[0].y) << c.name;
    EXPECT_NE(23.5f, seen.pens[0].x) << c.name;  // it did move
  }
}

// No context or no record: "Assert failed" each frame, tried again, the
// frame delivered empty. A failed run empties its frame; entries with
// points that are not numbers are dropped; a count past the record is read
// only as far as the record goes.
TEST_F(NexaArWritingDetectTest, FailuresAndBadRecordsAreContained) {
  const int old_level = SetMinLogLevelForTesting(2);
  // A separate detector and library keep the forced failures away from writing_, which the second
  // half of the test needs in working order.
  auto library = std::make_shared<ScriptedNexaHand>();
  library->fail_context = true;
  library->fail_info = true;
  // A hand is queued on purpose, so the count of 0 comes from the failed set-up and not from an
  // empty script.
  library->AddFrame({0, {Pen({0, 0, 40, 40}, 1, 1, 0)}});
  auto broken = std::make_shared<AlgNexaArWriting>(alg_.get(), library);
  int calls = 0, count = -1;
  broken->RegisterFunc(CreateRef<AlgNexaArWritingDetectFunc>(
      engine_.get(), this, [&](const SharedRef<ArWritingData>& d) {
        ++calls;
        count = d->GetCount();
      }));
  broken->DoRun(Frame(64, 64), false);
  broken->DoRun(Frame(64, 64), false);
  EXPECT_EQ(2, calls);
  EXPECT_EQ(0, count);
  // One attempt per frame, in contrast to the single attempt when creation succeeds: a failure is
  // not remembered.
  EXPECT_EQ(2, library->ar_context_attempts);
  EXPECT_FALSE(broken->HasContext());
  EXPECT_EQ(2, log_.Count(5,
                          "Assert failed: nexa_create_ar_writing_context "
                          "create failed!!!"));
  EXPECT_EQ(2, log_.Count(5,
                          "Assert failed: nexa_create_ar_writing_info create "
                          "failed!!!"));

  // The two bad hands differ in place and kind: NaN in the pen point, infinity in the last key
  // point, 20. A check that stopped before the last point or looked for NaN alone would let the
  // second one through. Of tracks 0, 1 and 2 only 2 may remain.
  ScriptedNexaHand::Hand nan_pen = Pen({0, 0, 40, 40}, 1, 0, 0);
  nan_pen.pen[0] = NAN;
  ScriptedNexaHand::Hand nan_point = Pen({0, 0, 40, 40}, 1, 0, 1);
  nan_point.entry.keypoints[20][0] = INFINITY;
  library_->AddFrame({0, {nan_pen, nan_point, Pen({5, 5, 45, 45}, 1, 1, 2)}});
  // The leading 3 makes the run fail although the frame still holds a valid hand, so the 0
  // expected for it shows that the return code decides and not the entries.
  library_->AddFrame({3, {Pen({0, 0, 40, 40}, 1, 0, 0)}});
  library_->AddFrame({0, {Pen({0, 0, 40, 40}, 1, 0, 0)}});
  Seen seen;
  Observe(&seen);
  writing_->DoRun(Frame(64, 64), false);
  EXPECT_EQ(std::vector<int32_t>{2}, seen.tracks);
  EXPECT_EQ(1, log_.Count(5,
                          "AlgNexaArWriting::DoRun entry 0 dropped: not "
                          "finite"));
  writing_->DoRun(Frame(64, 64), false);
  EXPECT_EQ(0, seen.count);
  // A record that claims more entries than it holds.
  library_->after_ar_run = [](nexa_ar_writing_info* info) {
    // Copies the valid first entry over the rest of the record, so that the finite-number check
    // has no reason to drop one. With the claimed count of 1000, the 8 seen below is then the
    // capacity limit alone.
    for (int i = 1; i < info->capacity; ++i)
      info->entries[i] = info->entries[0];
    info->count = 1000;
  };
  writing_->DoRun(Frame(64, 64), false);
  EXPECT_EQ(8, seen.count);
  EXPECT_EQ(8u, seen.pens.size());
  SetMinLogLevelForTesting(old_level);
}

// Strokes written by a scripted hand reach the AR-writing component through
// the detector the component's observer brings into being: a start opens a
// stroke, pen-down continues it, hovering adds nothing, two hands write
// apart, and the bottom-left corner erases.
TEST_F(NexaArWritingDetectTest, ScriptedHandWritesStrokesIntoTheComponent) {
  // Must be in place before the component is enabled, because enabling it is what brings the
  // detector into being. The lambda holds its own reference to the library, so the new detector
  // reads the script loaded below; writing_ from SetUp takes no part.
  alg_->SetBizFactoryForTesting(21, [library = library_](AlgEngine* engine) {
    return std::shared_ptr<AlgBizBase>(
        std::make_shared<AlgNexaArWriting>(engine, library));
  });
  // The output is as large as the 200 × 200 frames, so scripted pen positions keep their pixel
  // values.
  alg_->SetOutRect(Rect{0, 0, 200, 200}, 0);
  std::string error;
  ASSERT_TRUE(library_->LoadScript(R"({"frames": [
      {"hands": [{"box": [0, 0, 1, 1], "pen": [50, 60], "down": 1,
                  "start": 1, "track": 3}]},
      {"hands": [{"box": [0, 0, 1, 1], "pen": [60, 60], "down": 1,
                  "track": 3},
                 {"box": [0, 0, 1, 1], "pen": [150, 150], "down": 1,
                  "track": 9}]},
      {"hands": [{"box": [0, 0, 1, 1], "pen": [70, 60], "down": 0,
                  "track": 3}]},
      {"hands": [{"box": [0, 0, 1, 1], "pen": [80, 70], "down": 1,
                  "start": 1, "track": 3}]},
      {"hands": [{"box": [0, 0, 1, 1], "pen": [5, 5], "down": 1,
                  "track": 3}]}]})",
                                   &error))
      << error;
  auto component = CreateRef<ArWritingComponent>(engine_.get(), alg_);
  component->SetEnabled(true);
  ASSERT_TRUE(component->GetEnabledFlag());
  auto detector = alg_->GetAlgorithm(21);
  ASSERT_TRUE(detector);
  // Gives the number of points in each stroke of a track, in order, so that one comparison checks
  // both how many strokes there are and how long they are.
  auto shape = [&](int32_t track) {
    std::vector<size_t> out;
    for (const auto& s : component->GetStrokes(track))
      out.push_back(s.size());
    return out;
  };
  // Stops before the fifth frame, which erases. Track 3 opens a stroke at (50, 60), continues it
  // at (60, 60), hovers, then opens a second at (80, 70): sizes 2 and 1. Track 9 is seen once with
  // the pen down and no start flag, and still gets a stroke of one point.
  for (int i = 0; i < 4; ++i)
    detector->DoRun(Frame(200, 200), false);
  EXPECT_EQ((std::vector<size_t>{2, 1}), shape(3));
  EXPECT_EQ((std::vector<size_t>{1}), shape(9));
  // (50, 60) of 200 × 200 in -1..1.
  const Vec2 first = component->GetStrokes(3)[0][0];
  // 50 / 200 * 2 - 1 = -0.5 and 60 / 200 * 2 - 1 = -0.4.
  EXPECT_FLOAT_EQ(-0.5f, first.x);
  EXPECT_FLOAT_EQ(-0.4f, first.y);
  // (5, 5) is (-0.95, -0.95): the erase corner.
  detector->DoRun(Frame(200, 200), false);
  // Hand 3 alone is in the erase corner, yet the strokes of track 9 go as well.
  EXPECT_EQ(0u, component->TrackCount());
  component->SetEnabled(false);
}

// The Nexa AR-writing functions themselves on zero-weight models: the
// context is made and the frames come back empty; one wrong MD5 byte in
// the writing model leaves no context.
TEST_F(NexaArWritingDetectTest, RealLibraryOnZeroWeights) {
  // mkdtemp replaces the X characters in place, so this has to be a writable array, and dir points
  // into it.
  char dir_template[] = "/tmp/nexa_ar_models_XXXXXX";
  const char* dir = mkdtemp(dir_template);
  ASSERT_TRUE(dir);
  const std::string folder = std::string(dir) + "/nexa_hand";
  int code = -1;
  std::string error;
  // Each model file is 4 * n zero bytes followed by the 16-byte MD5 digest of those bytes. The
  // ".bad" twin has the same data with the lowest bit of the first digest byte flipped, so the
  // digest is the sole difference. With "-c", the folder arrives as sys.argv[1].
  test::RunProgram({"/usr/bin/python3", "-c",
                    "import hashlib, os, sys\n"
                    "folder = sys.argv[1]\n"
                    "os.makedirs(folder)\n"
                    "for name, n in (('hand.model', 272614), "
                    "('ar_writing.model', 506241)):\n"
                    "    data = bytes(4 * n)\n"
                    "    digest = hashlib.md5(data).digest()\n"
                    "    open(os.path.join(folder, name), "
                    "'wb').write(data + digest)\n"
                    "    bad = bytes([digest[0] ^ 1]) + digest[1:]\n"
                    "    open(os.path.join(folder, name + '.bad'), "
                    "'wb').write(data + bad)\n",
                    folder},
                   &code, &error);
  // The directory is removed before the check below, which may end the test when python3 did not
  // succeed.
  if (code != 0)
    std::filesystem::remove_all(dir);
  TAVO_REQUIRE_PEERS(code == 0 ? "" : "python3: " + error);
  std::vector<int> counts;
  auto run = [&](AlgNexaArWriting* detector) {
    // The name has to be set before the first DoRun, since that is where the models are opened and
    // the context is made.
    detector->SetName(folder);
    detector->RegisterFunc(CreateRef<AlgNexaArWritingDetectFunc>(
        engine_.get(), this, [&](const SharedRef<ArWritingData>& d) {
          counts.push_back(d->GetCount());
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
    auto detector = std::make_shared<AlgNexaArWriting>(alg_.get());
    run(detector.get());
    EXPECT_TRUE(detector->HasContext());
    EXPECT_EQ((std::vector<int>{0, 0}), counts);
  }
  // Replaces the good writing model and leaves hand.model as it was, so the second result depends
  // on the writing model's digest alone. The first detector is gone by now, its block having
  // ended, and a new one has to open the files again.
  std::filesystem::rename(folder + "/ar_writing.model.bad",
                          folder + "/ar_writing.model");
  counts.clear();
  {
    const int old_level = SetMinLogLevelForTesting(2);
    auto detector = std::make_shared<AlgNexaArWriting>(alg_.get());
    run(detector.get());
    EXPECT_FALSE(detector->HasContext());
    // Without a context the observer is still called once per frame, with no entries.
    EXPECT_EQ((std::vector<int>{0, 0}), counts);
    SetMinLogLevelForTesting(old_level);
  }
  std::filesystem::remove_all(dir);
}

// Gives the tests that need a GL context a suite name of their own; the set-up is inherited
// unchanged.
class MarloGlHandWritingTest : public MarloGlEngineTest {};

TEST_F(MarloGlHandWritingTest, KeyPointsAndSkeletonWhileSwitchedOn) {
  auto alg = CreateRef<AlgEngine>(engine());
  auto library = std::make_shared<ScriptedNexaHand>();
  const float box[4] = {4, 4, 30, 40};
  library->AddFrame({0, {ScriptedNexaHand::MakeHand(box, 0)}});
  auto writing = std::make_shared<AlgNexaArWriting>(alg.get(), library);
  alg->SetOutRect(Rect{0, 0, 64, 64}, 0);
  // This switch alone turns the drawing on: no observer is registered here.
  alg->show_ar_writing_detect_points = true;
  std::vector<uint8_t> pixels(64 * 64 * 3);
  auto input =
      CreateRef<AlgInputData>(engine(), pixels.data(), AlgSize{64, 64, 0},
                              kAlgImageRGB, 0, 0, 0.f, 0, 0, 4);
  writing->DoRun(input, false);
  auto points = AlgPointDetectBase::FindDrawPointsComponent(
      alg->GetDebugNode("debugPointNode_arWriting", false).get());
  ASSERT_TRUE(points);
  ASSERT_EQ(21u, points->GetVertices().size());
  EXPECT_EQ(8.f, points->GetVertices()[0].size);
  EXPECT_EQ(0xffff0000u, points->GetVertices()[0].color);
  auto lines = AlgPointDetectBase::FindDrawLinesComponent(
      alg->GetDebugNode("debugLineNode_arWriting_0", false).get());
  // Lines are looked up under the line node's name plus "_0", whereas the points sit in a node
  // without a suffix.
  ASSERT_TRUE(lines);
  ASSERT_EQ(88u, lines->GetVertices().size());
  EXPECT_EQ(0xff00ffffu, lines->GetVertices()[0].color);
  // The switch takes effect with the next DoRun. The component pointers from the first frame are
  // kept, so the checks show that the same components were emptied.
  alg->show_ar_writing_detect_points = false;
  writing->DoRun(input, false);
  EXPECT_TRUE(points->GetVertices().empty());
  EXPECT_TRUE(lines->GetVertices().empty());
}

// A scripted hand writes a circle over a grey frame, frame by frame,
// through the detector and the component; the finished circle is red at
// its four extremes. With TAVO_EFFECT_SNAPSHOTS set, every fourth frame is
// written as "ar_writing_circle_NN.png" for a person to look at.
TEST_F(MarloGlHandWritingTest, ScriptedHandWritesACircle) {
  constexpr int kSide = 128;
  constexpr int kSteps = 24;
  auto alg = CreateRef<AlgEngine>(engine());
  auto library = std::make_shared<ScriptedNexaHand>();
  alg->SetBizFactoryForTesting(21, [library](AlgEngine* e) {
    return std::shared_ptr<AlgBizBase>(
        std::make_shared<AlgNexaArWriting>(e, library));
  });
  alg->SetOutRect(Rect{0, 0, kSide, kSide}, 0);
  const float box[4] = {0, 0, 1, 1};
  // Runs to kSteps inclusive, which makes 25 frames. The last angle is a full turn, so the pen
  // returns to (104, 64), where it began, and closes the circle. The start flag is set for i = 0
  // alone, which keeps everything in one stroke.
  for (int i = 0; i <= kSteps; ++i) {
    ScriptedNexaHand::Hand h = ScriptedNexaHand::MakeHand(box, 0);
    const float a = 2.f * 3.1415927f * i / kSteps;
    h.pen[0] = 64 + 40 * std::cos(a);
    h.pen[1] = 64 + 40 * std::sin(a);
    h.down = 1;
    h.start = i == 0;
    library->AddFrame({0, {h}});
  }
  auto writing = CreateRef<ArWritingComponent>(engine(), alg);
  writing->SetEnabled(true);
  ASSERT_TRUE(writing->GetEnabledFlag());
  std::vector<uint8_t> gray(kSide * kSide * 4, 128);
  writing->SetTexture(engine()->GetDevice()->NewTexture(
      RHITextureDescriptor::Create(kPixelFormatRGBA8888, {kSide, kSide, 1}),
      gray.data()));
  writing->SetRenderMode(0);
  SharedRef<RHIRenderTarget> out =
      engine()->GetDevice()->NewRenderTarget({kSide, kSide, 1}, 2);
  std::vector<uint8_t> pixels(kSide * kSide * 3);
  std::vector<uint8_t> frame_pixels(kSide * kSide * 3, 0);
  auto input = CreateRef<AlgInputData>(engine(), frame_pixels.data(),
                                       AlgSize{kSide, kSide, 0}, kAlgImageRGB,
                                       0, 0, 0.f, 0, 0, 4);
  auto detector = alg->GetAlgorithm(21);
  ASSERT_TRUE(detector);
  for (int i = 0; i <= kSteps; ++i) {
    detector->DoRun(input, false);
    out->Begin();
    writing->Draw(Mat4::Identity());
    // Pixels are read between Begin and End, while the target is being drawn to. 24 is a multiple
    // of 4, so the last read holds the finished circle that the checks below need; another kSteps
    // has to stay a multiple of 4.
    if (i % 4 == 0)
      pixels = ReadRgba(kSide, kSide);
    out->End();
    if (i % 4 == 0) {
      char name[40];
      snprintf(name, sizeof(name), "ar_writing_circle_%02d", i);
      WriteEffectSnapshot(name, pixels, kSide, kSide);
    }
  }
  ASSERT_EQ(1u, writing->GetStrokes(0).size());
  // No pen point may be lost or merged, not even the last one, which falls on the first.
  EXPECT_EQ(static_cast<size_t>(kSteps + 1), writing->GetStrokes(0)[0].size());
  // Red near points of the circle (the stroke target is half size: look
  // within two pixels), away from the last pen point, which the pen-down
  // overlay covers.
  const int kExtremes[4][2] = {{92, 92}, {24, 64}, {64, 104}, {64, 24}};
  for (const auto& e : kExtremes) {
    bool red = false;
    for (int dy = -2; dy <= 2; ++dy) {
      for (int dx = -2; dx <= 2; ++dx) {
        // Rows are kSide pixels of four bytes. Coordinates lie between 24 and 104, so the
        // two-pixel margin stays inside the 128 × 128 image.
        const uint8_t* p = &pixels[((e[1] + dy) * kSide + e[0] + dx) * 4];
        red |= p[0] > 200 && p[1] < 80 && p[2] < 80;
      }
    }
    EXPECT_TRUE(red) << e[0] << ", " << e[1];
  }
  // The middle is untouched frame.
  EXPECT_NEAR(128, pixels[(64 * kSide + 64) * 4], 2);
  writing->SetEnabled(false);
}

}  // namespace
}  // namespace algorithm
}  // namespace marlo
