/*
 * Tests the face detector mostly against a scripted library double: queued frames go through
 * DoRun, and the tests check the configuration, the log lines, the transformed points and what
 * each kind of observer receives. The geometry is compared with a numpy model run as a separate
 * Python process. One test uses the Nexa library itself on generated model files, and the last one
 * draws the debug points with the GL fixture. In the main fixture a test queues frames with
 * AddFrame, registers observers and then calls DoRun once per frame.
 */
#include "marlo/algorithm/alg_nexa_face_detect.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "marlo/algorithm/alg_result_data.h"
#include "marlo/algorithm/face_anchor_matrix.h"
#include "marlo/algorithm/testing/scripted_nexa_face.h"
#include "marlo/component/draw_components.h"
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

constexpr float kPi = 3.1415927f;

// Runs the numpy model of the face geometry over `commands` (one per line)
// and returns its lines of numbers; empty when it cannot run (the caller
// then reports the missing peer).
std::vector<std::vector<double>> RunOracle(const std::string& commands,
                                           std::string* error) {
  // mkdtemp replaces the X characters in place, so the template has to be a writable array, and
  // dir points into it.
  char dir_template[] = "/tmp/face_oracle_XXXXXX";
  const char* dir = mkdtemp(dir_template);
  if (!dir) {
    *error = "no temporary folder";
    return {};
  }
  const std::string file = std::string(dir) + "/commands";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before Python opens it.
  std::ofstream(file) << commands;
  int code = -1;
  const std::string out =
      test::RunProgram({"/usr/bin/python3",
                        TAVO_MARLO_SHADER_SOURCES
                        "/../algorithm/testing/face_geometry_oracle.py",
                        file},
                       &code, error);
  // rmdir removes only an empty folder, so the file goes first. Both are removed before the exit
  // code is looked at, so a failed run leaves nothing behind either.
  std::remove(file.c_str());
  rmdir(dir);
  std::vector<std::vector<double>> lines;
  if (code != 0)
    return lines;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::vector<double> v;
    double x;
    // Stops at the first word that is not a number. A blank line still adds an empty entry, which
    // keeps the line positions in step with the commands.
    while (words >> x)
      v.push_back(x);
    lines.push_back(v);
  }
  return lines;
}

// An empty result counts as a missing python3 or numpy and passes the error text on. A result with
// too few lines gets through here, so callers compare the line count themselves.
#define REQUIRE_ORACLE(lines, error)                                    \
  TAVO_REQUIRE_PEERS((lines).empty() ? "python3 with numpy: " + (error) \
                                     : std::string())

class NexaFaceDetectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = SharedRef<Engine>(new Engine(/*with_worker_thread=*/false));
    // The root makes the full model paths predictable: it is put in front of the detector's name
    // and the file name.
    engine_->GetFileUtil()->SetDefaultRoot("/models");
    alg_ = CreateRef<AlgEngine>(engine_.get());
    library_ = std::make_shared<ScriptedNexaFace>();
    face_ = std::make_shared<AlgNexaFaceDetect>(alg_.get(), library_);
    face_->Init();
  }
  // An RGB frame of width × height; the algorithm size is swapped at 90 and
  // 270 degrees.
  SharedRef<AlgInputData> Frame(int width,
                                int height,
                                int output_angle = 0,
                                uint8_t format = kAlgImageRGB) {
    // The buffer belongs to the fixture and is refilled by the next call, so a frame should be run
    // before another one is made.
    pixels_.assign(static_cast<size_t>(width) * height * 3, 0);
    return CreateRef<AlgInputData>(engine_.get(), pixels_.data(),
                                   AlgSize{width, height, 0}, format, 0, 0, 0.f,
                                   output_angle, 0, 4);
  }
  // The pose is pitch 0.1, yaw 0.2 and roll 0.3, three different values so that a swapped axis
  // shows up in the pose checks.
  static nexa_face_entry Face(float x1, float y1, float x2, float y2) {
    const float box[4] = {x1, y1, x2, y2};
    return ScriptedNexaFace::MakeFace(box, 0.9f, 0.1f, 0.2f, 0.3f);
  }
  // Registers at once and returns the function, so a test can still set fields such as rig_kind
  // before the next DoRun reads them.
  template <class F, class Fn>
  SharedRef<F> Observe(Fn fn) {
    auto func = CreateRef<F>(engine_.get(), this, fn);
    face_->RegisterFunc(func);
    return func;
  }

  // Members are destroyed in reverse order: the detector goes before its library and engines, and
  // the log capture goes last, so it is still there for the lines the detector's destructor
  // writes.
  MarloLogCapture log_;
  SharedRef<Engine> engine_;
  SharedRef<AlgEngine> alg_;
  std::shared_ptr<ScriptedNexaFace> library_;
  std::shared_ptr<AlgNexaFaceDetect> face_;
  std::vector<uint8_t> pixels_;
};

TEST_F(NexaFaceDetectTest, ConfigurationLogsAndInputFormats) {
  // The level 4 lines counted below have to pass the filter. The old level is put back at the end
  // so that other tests are not affected.
  const int old_level = SetMinLogLevelForTesting(2);
  face_->DoRun(Frame(64, 48), false);
  const nexa_face_config& c = library_->config;
  EXPECT_EQ(0u, c.mode);
  EXPECT_EQ(1, c.size_index);
  EXPECT_FLOAT_EQ(0.8f, c.score_threshold);
  EXPECT_EQ(30, c.detection_interval);
  EXPECT_EQ(64, c.max_faces);
  EXPECT_EQ(10, c.min_face_size);
  // No observer asks for dense points, so the context is created with both options off.
  EXPECT_EQ(0, c.option_a);
  EXPECT_EQ(0, c.option_b);
  EXPECT_EQ(1, c.portrait);
  EXPECT_FLOAT_EQ(0.8f, c.smoothing_moving);
  EXPECT_FLOAT_EQ(0.9f, c.smoothing_still);
  EXPECT_FLOAT_EQ(1.0f, c.angle_rate);
  EXPECT_FLOAT_EQ(3.0f, c.min_hits);
  EXPECT_FLOAT_EQ(1.0f, c.max_age);
  EXPECT_EQ("/models/marlo_res/models/nexa/face.model",
            library_->face_model_path);
  EXPECT_EQ("/models/marlo_res/models/nexa/landmark.model",
            library_->landmark_model_path);
  EXPECT_EQ("/models/marlo_res/models/nexa/nexa.metallib",
            library_->metal_library_path);
  EXPECT_EQ(1, c.use_metal);
  // 64 × 48 pixels of 3 bytes make 9216, the size the AdaptInput line also shows. The frame is
  // made with stride 0, which becomes 192 there.
  EXPECT_EQ(64 * 48 * 3, library_->last_data_size);

  EXPECT_EQ(1, log_.Count(4, "AlgNexaFaceDetect::InitNexaModel Begin"));
  EXPECT_EQ(1, log_.Count(4, "AlgNexaFaceDetect::InitNexaModel End"));
  EXPECT_EQ(1, log_.Count(4, "AlgNexaFaceDetect::DoRun Begin"));
  EXPECT_EQ(1, log_.Count(4, "AlgNexaFaceDetect::DoRun(0) End"));
  EXPECT_EQ(1, log_.Count(4,
                          "AlgNexaFaceDetect::AdaptInput [inputWidth: 64, "
                          "inputHeight: 48, stride: 192,  dataSize: 9216, "
                          "nexaColorSpace: 1]"));

  // Loaded once; another format is wrapped with no data and said so.
  face_->DoRun(Frame(64, 48, 0, kAlgImageRGBA), false);
  EXPECT_EQ(1, library_->context_attempts);
  // The 2 is the numeric value of kAlgImageRGBA as the detector logs it.
  EXPECT_EQ(1, log_.Count(5, "invalid input data format: 2"));
  EXPECT_EQ(0, library_->last_data_size);
  SetMinLogLevelForTesting(old_level);
}

// Rotation by the output angle and the mapping into the render target,
// against the numpy model, on a face whose landmarks are all distinct.
TEST_F(NexaFaceDetectTest, TransformResultsMatchTheModel) {
  struct Case {
    const char* name;
    int in_w, in_h, angle;
    bool map;  // texture twice the image: mapping valid, scale 2
    bool flip;
    AlgSize result;
  };
  // The order matters: the texture size and input set for the mapped cases stay on alg_, so the
  // cases without a mapping come first.
  const Case kCases[] = {
      {"output 0, invalid mapping", 720, 1280, 0, false, false, {720, 1280}},
      {"output 90", 1280, 720, 90, false, false, {720, 1280}},
      {"output 270", 1280, 720, 270, false, false, {720, 1280}},
      {"scale 2", 360, 640, 0, true, false, {720, 1280}},
      {"scale 2, flipped, output 90", 640, 360, 90, true, true, {720, 1280}},
  };
  // A fixed seed gives the same landmarks on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> coord(0.f, 600.f);
  nexa_face_entry face = Face(100, 200, 300, 500);
  for (float& v : face.landmarks)
    v = coord(rng);
  std::ostringstream commands;
  // Nine significant digits carry a float through text without loss, so both sides start from the
  // same numbers.
  commands.precision(9);
  std::vector<std::vector<float>> ours;
  for (const Case& c : kCases) {
    library_->AddFrame({0, {face}});
    auto input = Frame(c.in_w, c.in_h, c.angle);
    alg_->render_flip_y = c.flip;
    if (c.map) {
      // Twice the algorithm size in both directions gives a scale of 2, for example 360 × 640 into
      // 720 × 1280. At 90 degrees the 640 × 360 image has that same upright size.
      alg_->SetTextureSize(AlgSize{2 * input->GetAlgSize().width,
                                   2 * input->GetAlgSize().height, 0});
      alg_->SetInputData(input);
      alg_->SetInput();
    }
    face_->DoRun(input, false);
    // Read from the engine and passed to the model as it is, so the comparison covers how the
    // detector applies the mapping, not how the engine derives it.
    const AlgRenderInfo* m = alg_->GetRenderInfo();
    EXPECT_EQ(c.result.width, face_->GetResultSize().width) << c.name;
    EXPECT_EQ(c.result.height, face_->GetResultSize().height) << c.name;
    const AlgSize a = input->GetAlgSize();
    const nexa_face_entry& got = face_->GetFaceInfo()->faces[0];
    std::vector<float> mine;
    // Writes one command and stores our result at the same position, so output line k of a case
    // belongs to pair k of mine.
    auto add = [&](float x, float y, float gx, float gy) {
      commands << "transform " << c.angle << ' ' << a.width << ' ' << a.height
               << ' ' << m->mapping_valid << ' ' << m->x_scale << ' '
               << m->y_scale << ' ' << m->x_offset << ' ' << m->y_offset << ' '
               << c.flip << ' ' << x << ' ' << y << '\n';
      mine.push_back(gx);
      mine.push_back(gy);
    };
    for (int k = 0; k < 106; ++k)
      add(face.landmarks[2 * k], face.landmarks[2 * k + 1],
          got.landmarks[2 * k], got.landmarks[2 * k + 1]);
    // The two box corners follow the 106 landmarks, which makes 108 points per case. They are
    // compared as moved corners, before any sorting into a rectangle.
    add(face.box[0], face.box[1], got.box[0], got.box[1]);
    add(face.box[2], face.box[3], got.box[2], got.box[3]);
    ours.push_back(mine);
    if (c.angle == 90 && !c.map) {
      // (x, y) -> (y, 1280 - x) at 720 × 1280.
      EXPECT_NEAR(face.landmarks[1], got.landmarks[0], 1e-3);
      EXPECT_NEAR(1280 - face.landmarks[0], got.landmarks[1], 1e-3);
    }
  }
  std::string error;
  const auto lines = RunOracle(commands.str(), &error);
  REQUIRE_ORACLE(lines, error);
  // Five cases of 108 points need 540 lines; without this check a short answer would be indexed
  // past its end.
  ASSERT_EQ(108 * std::size(kCases), lines.size());
  for (size_t c = 0; c < std::size(kCases); ++c) {
    SCOPED_TRACE(kCases[c].name);
    for (size_t k = 0; k < 108; ++k) {
      const std::vector<double>& want = lines[c * 108 + k];
      ASSERT_EQ(2u, want.size());
      EXPECT_NEAR(want[0], ours[c][2 * k], 2e-3) << k;
      EXPECT_NEAR(want[1], ours[c][2 * k + 1], 2e-3) << k;
    }
  }
}

TEST_F(NexaFaceDetectTest, DeliveryToInfoAndDetectObservers) {
  nexa_face_entry face = Face(300, 100, 100, 300);  // corners swapped
  // 0.6 sets bit 0 and both values of 0.4 stay below the limit, so the state expected below is 1.
  face.landmark_scores[84] = 0.6f;
  face.landmark_scores[104] = face.landmark_scores[105] = 0.4f;
  library_->AddFrame({0, {face}});
  int detect_calls = 0, info_calls = 0;
  SharedRef<FaceDetectData> data;
  Rect mapped;
  std::vector<int> states;
  FaceSizeRecord size;
  Observe<AlgFaceDetectFunc>([&](const SharedRef<FaceDetectData>& d) {
    ++detect_calls;
    // The data is reference counted and stays usable after the callback. From the face-info view
    // only copies are taken, since it ends with the delivery.
    data = d;
  });
  Observe<AlgFaceInfoFunc>([&](TFaceInfos* infos) {
    ++info_calls;
    // A failing ASSERT leaves only this lambda, which is why the number of calls is checked
    // separately after the run.
    ASSERT_EQ(1, infos->GetFaceCount());
    mapped = infos->GetFaceRect(0, true);
    states = infos->GetFaceStates();
    size = *infos->GetSizeRecord();
    EXPECT_EQ(0, infos->GetFaceState(1));  // outside the faces
    EXPECT_EQ(0, infos->GetFaceAction(3));
  });
  // Output 90 at 200 × 400 (algorithm size): the roll grows by 3π/2.
  face_->DoRun(Frame(400, 200, 90), false);
  EXPECT_EQ(1, detect_calls);
  EXPECT_EQ(1, info_calls);
  ASSERT_TRUE(data);
  ASSERT_EQ(1, data->face_count);
  // As detected: (x1, y1, x2 - x1, y2 - y1).
  EXPECT_TRUE((Rect{300, 100, -200, 200}).Equals(data->rects[0]));
  EXPECT_FLOAT_EQ(0.2f, data->poses[0].x);  // yaw
  EXPECT_FLOAT_EQ(0.1f, data->poses[0].y);  // pitch
  EXPECT_NEAR(0.3f + 1.5f * kPi, data->poses[0].z, 1e-5);
  // The width as detected is -200. The mapped rectangle takes the smaller corner and absolute
  // sides, so neither side may be negative.
  EXPECT_GE(mapped.width, 0.f);
  EXPECT_GE(mapped.height, 0.f);
  EXPECT_EQ(1, states.at(0));
  // The size of the space the points were turned into (no mapping: the
  // upright algorithm size), which the face-shape warp and the makeup
  // fitting size their meshes by.
  EXPECT_EQ(200, size.width);
  EXPECT_EQ(400, size.height);
  EXPECT_EQ(0, size.extra);

  // GetFaceState: bit 0 from landmark 84, bit 1 from 104 or 105 (> 0.5).
  struct StateCase {
    float s84, s104, s105;
    int state;
  };
  // The first row sits exactly on 0.5 and expects 0, because the comparison is strict. The third
  // and fourth rows show that either of the two later scores sets bit 1 alone.
  const StateCase kStates[] = {{0.5f, 0.5f, 0.5f, 0},
                               {0.51f, 0, 0, 1},
                               {0, 0.6f, 0, 2},
                               {0, 0, 0.6f, 2},
                               {0.9f, 0.9f, 0.9f, 3}};
  for (const StateCase& s : kStates) {
    nexa_face_entry f = Face(0, 0, 50, 50);
    f.landmark_scores[84] = s.s84;
    f.landmark_scores[104] = s.s104;
    f.landmark_scores[105] = s.s105;
    // All frames are queued first, and each DoRun below takes the next one in the same order. The
    // info observer registered above refreshes states each time.
    library_->AddFrame({0, {f}});
  }
  for (const StateCase& s : kStates) {
    face_->DoRun(Frame(64, 64), false);
    EXPECT_EQ(std::vector<int>{s.state}, states) << s.s84;
  }
  // Output 0 leaves the roll alone.
  EXPECT_FLOAT_EQ(0.3f, data->poses[0].z);
}

TEST_F(NexaFaceDetectTest, NoFaceAndDenseLandmarkSwitching) {
  // The starting values differ from what an empty frame delivers, so the checks also prove that
  // the observers were called.
  int faces = -1;
  size_t anchors = 99;
  std::vector<size_t> rig_counts;
  Observe<AlgFaceInfoFunc>(
      [&](TFaceInfos* infos) { faces = infos->GetFaceCount(); });
  Observe<AlgFaceAnchorFunc>([&](const UniqueDataPtr<UniqueDataPtr<Mat4>>& a) {
    anchors = a.count();
  });
  auto rig = Observe<AlgFaceRigFunc>(
      [&](const UniqueDataPtr<Mat4>& m) { rig_counts.push_back(m.count()); });
  rig->rig_kind = 2;
  // No frame is queued, so there are no faces, yet each observer still hears of the frame and gets
  // an empty array.
  face_->DoRun(Frame(64, 64), false);
  EXPECT_EQ(0, faces);
  EXPECT_EQ(0u, anchors);
  EXPECT_EQ(std::vector<size_t>{0}, rig_counts);
  EXPECT_EQ((std::vector<int>{106, 0, 0, 1}), face_->GetPointGroupSizes());

  // A dense-landmark observer switches both sets on from the next frame.
  library_->AddFrame({0, {Face(0, 0, 40, 40)}});
  auto dense =
      CreateRef<AlgFaceInfoFunc>(engine_.get(), this, [](TFaceInfos*) {});
  dense->dense_landmarks = true;
  face_->RegisterFunc(dense);
  // The detector looks at its observers before it detects, so this run already has the 134 contour
  // and 40 eye points.
  face_->DoRun(Frame(64, 64), false);
  EXPECT_EQ(std::vector<int>{1}, library_->option_a_calls);
  EXPECT_EQ(std::vector<int>{1}, library_->option_b_calls);
  EXPECT_EQ((std::vector<int>{106, 134, 40, 1}), face_->GetPointGroupSizes());
  face_->DoRun(Frame(64, 64), false);
  EXPECT_EQ(1u, library_->option_a_calls.size());  // no change, no call
  face_->UnRegisterFunc(dense);
  // With the only dense observer gone, the next run switches both options off once, and the call
  // lists read {1, 0}.
  face_->DoRun(Frame(64, 64), false);
  EXPECT_EQ((std::vector<int>{1, 0}), library_->option_a_calls);
  EXPECT_EQ((std::vector<int>{1, 0}), library_->option_b_calls);
  EXPECT_EQ((std::vector<int>{106, 0, 0, 1}), face_->GetPointGroupSizes());
}

// Bad faces and a bad library: a log line, nothing delivered for that face
// or frame, the next frame normal.
TEST_F(NexaFaceDetectTest, BadResultsAndFailuresAreContained) {
  const int old_level = SetMinLogLevelForTesting(2);
  nexa_face_entry nan_face = Face(0, 0, 50, 50);
  // Index 7 is the y of landmark 3. One value that is not finite drops the whole face.
  nan_face.landmarks[7] = NAN;
  // Far outside the frame but finite, so this face is kept and moves from slot 1 to slot 0 of the
  // record.
  nexa_face_entry out_of_frame = Face(-500, -500, 5000, 9000);
  library_->AddFrame({0, {nan_face, out_of_frame}});
  library_->AddFrame({2, {}});  // the library fails
  ScriptedNexaFace::Frame many;
  // 64 is the max_faces the detector asks for, so a full record has to come through uncut.
  for (int i = 0; i < 64; ++i)
    many.faces.push_back(Face(i, i, i + 20.f, i + 20.f));
  library_->AddFrame(many);
  std::vector<int> counts;
  Observe<AlgFaceInfoFunc>(
      [&](TFaceInfos* infos) { counts.push_back(infos->GetFaceCount()); });
  // Shares its frames with the valid rig observer below, which shows that skipping one observer
  // does not hold up the others.
  auto far_rig = Observe<AlgFaceRigFunc>(
      [&](const UniqueDataPtr<Mat4>&) { ADD_FAILURE() << "kind 9 called"; });
  far_rig->rig_kind = 9;
  int rig_calls = 0;
  auto rig = Observe<AlgFaceRigFunc>([&](const UniqueDataPtr<Mat4>& m) {
    ++rig_calls;
    // Within a frame, face info is delivered before the rigs, so counts.back() already belongs to
    // this frame.
    EXPECT_EQ(static_cast<size_t>(counts.back()), m.count());
  });
  rig->rig_kind = 0;
  for (int i = 0; i < 3; ++i)
    face_->DoRun(Frame(64, 64), false);
  // One of the two faces survives the first frame, the failed run gives 0, and the third frame
  // keeps its 64.
  EXPECT_EQ((std::vector<int>{1, 0, 64}), counts);
  // The failed frame counts as well: the rig observer is called with an empty array.
  EXPECT_EQ(3, rig_calls);
  EXPECT_EQ(1, log_.Count(5,
                          "AlgNexaFaceDetect::DoRun face 0 dropped: "
                          "not finite"));
  // The 2 is the double's return code, carried through to the closing log line.
  EXPECT_EQ(1, log_.Count(4, "AlgNexaFaceDetect::DoRun(2) End"));

  // No context: the run reports a bad parameter, observers get no faces,
  // and loading is tried again on every frame.
  auto library = std::make_shared<ScriptedNexaFace>();
  library->fail_context = true;
  library->AddFrame({0, {Face(0, 0, 40, 40)}});
  auto face = std::make_shared<AlgNexaFaceDetect>(alg_.get(), library);
  int delivered = -1;
  auto func = CreateRef<AlgFaceInfoFunc>(
      engine_.get(), this,
      [&](TFaceInfos* infos) { delivered = infos->GetFaceCount(); });
  face->RegisterFunc(func);
  face->DoRun(Frame(64, 64), false);
  face->DoRun(Frame(64, 64), false);
  EXPECT_EQ(0, delivered);
  EXPECT_EQ(2, library->context_attempts);
  EXPECT_FALSE(face->ModelsLoaded());
  EXPECT_EQ(2, log_.Count(4, "AlgNexaFaceDetect::DoRun(1) End"));
  SetMinLogLevelForTesting(old_level);
}

// Random landmarks and poses: the seven anchors and the rig matrices against
// numpy products of the same factors.
TEST(FaceAnchorMatrixTest, AnchorsAndRigsMatchTheModel) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> coord(50.f, 650.f);
  // In radians, and below the quarter turn of about 1.571 on either side.
  std::uniform_real_distribution<float> angle(-1.3f, 1.3f);
  struct Face {
    std::vector<Vec2> p;
    Vec3 pose;
  };
  std::vector<Face> faces;
  for (int i = 0; i < 6; ++i) {
    Face f;
    for (int k = 0; k < 106; ++k)
      f.p.push_back(Vec2{coord(rng), coord(rng)});
    // Face 0 has no turn at all, which separates a wrong position or scale from a wrong rotation.
    f.pose = i == 0 ? Vec3{0, 0, 0} : Vec3{angle(rng), angle(rng), angle(rng)};
    faces.push_back(f);
  }
  faces[1].pose.y = 1.2f;  // f reaches 2; anchor 3's turn is clamped
  std::ostringstream commands;
  commands.precision(9);
  for (const char* kind : {"anchor", "rig"}) {
    for (const Face& f : faces) {
      commands << kind << ' ' << f.pose.x << ' ' << f.pose.y << ' ' << f.pose.z;
      for (const Vec2& v : f.p)
        commands << ' ' << v.x << ' ' << v.y;
      commands << '\n';
    }
  }
  std::string error;
  const auto lines = RunOracle(commands.str(), &error);
  REQUIRE_ORACLE(lines, error);
  ASSERT_EQ(2 * faces.size(), lines.size());
  const bool all[kFaceAnchorCount] = {true, true, true, true, true, true, true};
  for (size_t i = 0; i < faces.size(); ++i) {
    SCOPED_TRACE(i);
    Mat4 anchors[10];  // the detector's entries have ten slots
    ComputeFaceAnchorMatrix(faces[i].p.data(), anchors, false, faces[i].pose);
    // Each kind gets room for two faces while only face 1 is built. A builder that ignored its
    // face index would change entry 0, which must still be the identity.
    UniqueDataPtr<Mat4> rigs[kFaceAnchorCount];
    for (auto& r : rigs)
      r.Allocate(2);
    ComputeFaceRigMatrices(rigs, 1, faces[i].p.data(), faces[i].pose, all,
                           false);
    for (int k = 0; k < kFaceAnchorCount; ++k) {
      for (int row = 0; row < 4; ++row) {
        for (int col = 0; col < 4; ++col) {
          // A line holds seven 4 × 4 matrices row by row, 112 numbers, while Mat4 is stored by
          // columns. Matrix 1, row 0, column 3 is number 19 of the line, counted from 0, and m[12]
          // of the matrix.
          const double want_a = lines[i][k * 16 + row * 4 + col];
          const double want_r = lines[faces.size() + i][k * 16 + row * 4 + col];
          // Absolute for small values and relative for large ones: 1e-5 up to 1, and 0.005 for a
          // value of 500.
          EXPECT_NEAR(want_a, anchors[k].m[col * 4 + row],
                      1e-5 * std::max(1.0, std::fabs(want_a)))
              << "anchor " << k;
          EXPECT_NEAR(want_r, rigs[k].data()[1].m[col * 4 + row],
                      1e-5 * std::max(1.0, std::fabs(want_r)))
              << "rig " << k;
        }
      }
      EXPECT_TRUE(rigs[k].data()[0].Equals(Mat4::Identity()));  // untouched
    }
    // The builder fills the first seven slots, so the three spare ones must keep the identity they
    // were made with.
    for (int k = 7; k < 10; ++k)
      EXPECT_TRUE(anchors[k].Equals(Mat4::Identity()));
  }
  // Nothing wanted writes nothing.
  UniqueDataPtr<Mat4> rigs[kFaceAnchorCount];
  // The memory is there although no kind is wanted, so a stray write would show up as a changed
  // matrix.
  for (auto& r : rigs)
    r.Allocate(1);
  const bool none[kFaceAnchorCount] = {};
  ComputeFaceRigMatrices(rigs, 0, faces[2].p.data(), faces[2].pose, none,
                         false);
  for (auto& r : rigs)
    EXPECT_TRUE(r.data()[0].Equals(Mat4::Identity()));
}

// The detector hands the builders landmarks relative to the output
// rectangle (texture rows when the render flips) and a pose whose signs
// follow the engine's switches: the anchors negate roll when the switch is
// on, the rigs when it is off.
TEST_F(NexaFaceDetectTest, AnchorAndRigInputsFollowTheSwitches) {
  nexa_face_entry face = Face(100, 100, 300, 300);
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> coord(100.f, 300.f);
  for (float& v : face.landmarks)
    v = coord(rng);
  library_->AddFrame({0, {face}});
  // The rectangle's origin, the flip and the landmark scale all have values that change the
  // result, so leaving out any one of these steps makes the comparison fail.
  alg_->SetOutRect(Rect{10, 20, 400, 400}, 0);
  alg_->SetTextureSize(AlgSize{420, 440, 0});
  alg_->render_flip_y = true;
  alg_->landmark_scale = 2.f;
  std::vector<Mat4> anchors, rigs;
  Observe<AlgFaceAnchorFunc>([&](const UniqueDataPtr<UniqueDataPtr<Mat4>>& a) {
    ASSERT_EQ(1u, a.count());
    ASSERT_EQ(10u, a.data()[0].count());
    // Copied out because the delivered array ends with the delivery. All ten slots are taken,
    // though only the seven built ones are compared.
    anchors.assign(a.data()[0].data(), a.data()[0].data() + 10);
  });
  auto rig = Observe<AlgFaceRigFunc>([&](const UniqueDataPtr<Mat4>& m) {
    rigs.assign(m.data(), m.data() + m.count());
  });
  rig->rig_kind = 4;
  // render_flip_y is also the mapping's flip; keep the mapping invalid so
  // the landmarks stay as scripted.
  face_->DoRun(Frame(64, 64), false);
  ASSERT_EQ(10u, anchors.size());
  ASSERT_EQ(1u, rigs.size());

  std::vector<Vec2> p(106), q(106);
  for (int k = 0; k < 106; ++k) {
    // The detector's steps done by hand: landmark (150, 200) becomes (140, 220), and the rig's
    // copy at scale 2 becomes (280, 440).
    p[k] =
        Vec2{face.landmarks[2 * k] - 10, 440 - face.landmarks[2 * k + 1] - 20};
    q[k] = Vec2{p[k].x * 2, p[k].y * 2};
  }
  // Switches as made: yaw and roll negated, pitch not.
  const float* a = face.angles;
  Mat4 want[10];
  // An output angle of 0 adds no turn, so the scripted angles can be used directly, in the order
  // pitch, yaw, roll.
  ComputeFaceAnchorMatrix(p.data(), want, false, Vec3{a[0], -a[1], -a[2]});
  for (int k = 0; k < 7; ++k)
    EXPECT_TRUE(want[k].Equals(anchors[k])) << k;
  UniqueDataPtr<Mat4> want_rig[kFaceAnchorCount];
  want_rig[4].Allocate(1);
  const bool wanted[kFaceAnchorCount] = {false, false, false, false,
                                         true,  false, false};
  // With the same switch on, roll keeps its sign here while the anchors above negate it. The
  // scaled landmarks go in as well.
  ComputeFaceRigMatrices(want_rig, 0, q.data(), Vec3{a[0], -a[1], a[2]}, wanted,
                         false);
  EXPECT_TRUE(want_rig[4].data()[0].Equals(rigs[0]));
}

// The Nexa face library itself, on model files of zero weights (N float32
// zeros and their MD5, written by Python's hashlib): it loads, runs and
// finds no face. One wrong MD5 byte leaves no detector, tried again every
// frame, and the observers still hear of zero faces. No Metal library file
// is written: its absence fails nothing.
TEST_F(NexaFaceDetectTest, RealLibraryOnZeroWeights) {
  char dir_template[] = "/tmp/nexa_models_XXXXXX";
  const char* dir = mkdtemp(dir_template);
  ASSERT_TRUE(dir);
  const std::string folder = std::string(dir) + "/nexa";
  int code = -1;
  std::string error;
  // Each file is its zero weights followed by a 16-byte digest: 342592 bytes for the face model
  // and 1370128 for the landmark model. The .bad twin differs in one bit of the first digest byte.
  test::RunProgram({"/usr/bin/python3", "-c",
                    "import hashlib, os, sys\n"
                    "folder = sys.argv[1]\n"
                    "os.makedirs(folder)\n"
                    "for name, n in (('face', 85644), ('landmark', 342528)):\n"
                    "    data = bytes(4 * n)\n"
                    "    digest = hashlib.md5(data).digest()\n"
                    "    open(os.path.join(folder, name + '.model'), "
                    "'wb').write(data + digest)\n"
                    "    bad = bytes([digest[0] ^ 1]) + digest[1:]\n"
                    "    open(os.path.join(folder, name + '.bad'), "
                    "'wb').write(data + bad)\n",
                    folder},
                   &code, &error);
  TAVO_REQUIRE_PEERS(code == 0 ? "" : "python3: " + error);
  auto cleanup = [&] { std::filesystem::remove_all(dir); };

  std::vector<int> counts;
  auto run = [&](AlgNexaFaceDetect* face) {
    auto func = CreateRef<AlgFaceInfoFunc>(
        engine_.get(), this,
        [&](TFaceInfos* infos) { counts.push_back(infos->GetFaceCount()); });
    face->RegisterFunc(func);
    std::vector<uint8_t> rgb(96 * 96 * 3, 128);
    // Two frames per detector tell a load that happens once from one that is tried again.
    for (int i = 0; i < 2; ++i) {
      face->DoRun(
          CreateRef<AlgInputData>(engine_.get(), rgb.data(), AlgSize{96, 96, 0},
                                  kAlgImageRGB, 0, 0, 0.f, 0, 0, 4),
          false);
    }
  };
  {
    // Without a library argument the detector makes the default NexaFaceLibrary, which forwards to
    // the Nexa functions.
    auto face = std::make_shared<AlgNexaFaceDetect>(alg_.get());
    // The name is the folder prefix of the model files and is read when the first DoRun loads
    // them, so it has to be set before that.
    face->SetName(folder);
    run(face.get());
    EXPECT_TRUE(face->ModelsLoaded());
    EXPECT_EQ((std::vector<int>{0, 0}), counts);
  }
  // One wrong MD5 byte in the landmark model.
  std::filesystem::rename(folder + "/landmark.bad", folder + "/landmark.model");
  counts.clear();
  {
    const int old_level = SetMinLogLevelForTesting(2);
    auto face = std::make_shared<AlgNexaFaceDetect>(alg_.get());
    face->SetName(folder);
    run(face.get());
    // The face model is still the good one, so a single rejected file is enough to leave no
    // context.
    EXPECT_FALSE(face->ModelsLoaded());
    EXPECT_EQ((std::vector<int>{0, 0}), counts);
    // One Begin line per frame: the second run finds no context and starts loading again.
    EXPECT_EQ(2, log_.Count(4, "AlgNexaFaceDetect::InitNexaModel Begin"));
    SetMinLogLevelForTesting(old_level);
  }
  cleanup();
}

class MarloGlFaceOverlayTest : public MarloGlEngineTest {};

TEST_F(MarloGlFaceOverlayTest, PointsOfEveryFaceWhileSwitchedOn) {
  auto alg = CreateRef<AlgEngine>(engine());
  auto library = std::make_shared<ScriptedNexaFace>();
  library->AddFrame(
      {0,
       {ScriptedNexaFace::MakeFace(std::array<float, 4>{10, 10, 40, 40}.data(),
                                   1.f, 0, 0, 0),
        ScriptedNexaFace::MakeFace(std::array<float, 4>{20, 5, 60, 50}.data(),
                                   1.f, 0, 0, 0)}});
  auto face = std::make_shared<AlgNexaFaceDetect>(alg.get(), library);
  alg->SetOutRect(Rect{0, 0, 64, 64}, 0);
  alg->show_face_detect_points = true;
  std::vector<uint8_t> pixels(64 * 64 * 3);
  auto input =
      CreateRef<AlgInputData>(engine(), pixels.data(), AlgSize{64, 64, 0},
                              kAlgImageRGB, 0, 0, 0.f, 0, 0, 4);
  face->DoRun(input, false);
  SharedRef<Node> node =
      alg->GetDebugNode("debugFaceDetectPointNode_face", false);
  ASSERT_TRUE(node);
  auto points = AlgPointDetectBase::FindDrawPointsComponent(node.get());
  ASSERT_TRUE(points);
  // Two faces with 106 landmarks each. No observer asks for dense points, so the contour and eye
  // points are not drawn.
  ASSERT_EQ(212u, points->GetVertices().size());
  // Size and colour are the detector's kPointSize and kPointColor.
  EXPECT_EQ(4.f, points->GetVertices()[0].size);
  EXPECT_EQ(0xff00ff00u, points->GetVertices()[0].color);

  alg->show_face_detect_points = false;
  face->DoRun(input, false);
  // The component is still the one held from the first run, so an empty list shows that its points
  // were cleared in place.
  EXPECT_TRUE(points->GetVertices().empty());
}

}  // namespace
}  // namespace algorithm
}  // namespace marlo
