#include "marlo/algorithm/alg_engine.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/rtc_base/event.h"
#include "gtest/gtest.h"
#include "marlo/algorithm/alg_ai_body_detect.h"
#include "marlo/algorithm/alg_ai_image_angle.h"
#include "marlo/algorithm/alg_ai_segment.h"
#include "marlo/algorithm/alg_hair_recolor.h"
#include "marlo/algorithm/alg_nexa_ar_writing.h"
#include "marlo/algorithm/alg_nexa_face_detect.h"
#include "marlo/algorithm/alg_nexa_gesture_detect.h"
#include "marlo/algorithm/testing/fake_algorithm.h"
#include "marlo/engine/engine.h"
#include "marlo/engine/logger.h"
#include "marlo/engine/testing/test_entry.h"
#include "nexa/face/nexa_face_detector.h"
#include "nexa/face/nexa_face_landmark.h"
#include "nexa/hand/nexa_hand_networks.h"
#include "nexa/testing/face_recipes.h"
#include "nexa/testing/model_writer.h"

namespace marlo {
namespace algorithm {
namespace {

constexpr int kWaitMs = 5000;

// The masks of the creatable kinds.
const FakeKind kKinds[] = {
    {0, 0x8007, false, true},
    {2, 0x800008, false, true},
    {3, 0x10, false, true},
    {19, 0x80000},
    {9, 0x200},
    {11, 0x800},
    {12, 0x1000, true, true},
    {10, 0x400, false, false, true, 4},
    {13, 0x2000},
    {14, 0x4000},
    {16, 0x10000},
    {20, 0x100000},
    {21, 0x200000},
    {22, 0x400000},
};

class AlgEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = SharedRef<Engine>(new Engine(/*with_worker_thread=*/false));
    alg_ = CreateRef<AlgEngine>(engine_.get());
    for (const FakeKind& kind : kKinds)
      alg_->SetBizFactoryForTesting(kind.biz,
                                    FakeAlgorithm::Maker(kind, &made_));
  }
  FakeAlgorithm* Fake(int biz) {
    return static_cast<FakeAlgorithm*>(alg_->GetAlgorithm(biz).get());
  }
  template <class F = AlgGreenScreenFunc>
  SharedRef<AlgBizFunc> Observer(int32_t type, void* owner) {
    auto func = SharedRef<AlgBizFunc>(new AlgBizFunc(owner, type));
    func->InitWithContext(engine_.get());
    return func;
  }
  SharedRef<AlgInputData> Frame(std::vector<uint8_t>* pixels,
                                int angle = 0,
                                int flip = 0) {
    pixels->assign(64 * 48 * 3 / 2, 128);
    return CreateRef<AlgInputData>(engine_.get(), pixels->data(),
                                   AlgSize{64, 48, 0}, kAlgImageNV12, 0, angle,
                                   0.f, 0, flip, 4);
  }

  MarloLogCapture log_;
  SharedRef<Engine> engine_;
  SharedRef<AlgEngine> alg_;
  std::vector<int> made_;
  int owner_a_ = 0, owner_b_ = 0;
};

TEST_F(AlgEngineTest, RegistrationCreatesWhatServesTheType) {
  const int old_level = SetMinLogLevelForTesting(4);
  EXPECT_TRUE(alg_->RegisterFunc(Observer(FaceInfo, &owner_a_)));
  EXPECT_EQ(std::vector<int>{0}, made_);
  EXPECT_EQ(1, log_.Count(4, "CheckBizInit AlgBizType 0 AlgFuncType 1:true"));
  // 0x20 has no algorithm; type 0 would have made all of them.
  for (int32_t type : {0x20, 0}) {
    SCOPED_TRACE(type);
    EXPECT_FALSE(alg_->RegisterFunc(Observer(type, &owner_a_)));
    EXPECT_EQ(1, log_.Count(5, "NOT SUPPORT FUNCTION:" + std::to_string(type) +
                                   " !!!!"));
  }
  EXPECT_EQ(std::vector<int>{0}, made_);
  // Every mask covers 0: the fixed order of creation, image angle last.
  made_.clear();
  alg_->CheckBizInit(0);
  const std::vector<int> kOrder = {2,  3,  19, 9,  11, 12, 10,
                                   13, 14, 16, 20, 21, 22};
  EXPECT_EQ(kOrder, made_);
  EXPECT_TRUE(alg_->GetAlgorithm(24));
  // A failed Init keeps the kind in its slot; it never runs.
  auto engine = CreateRef<AlgEngine>(engine_.get());
  engine->SetBizFactoryForTesting(
      14, FakeAlgorithm::Maker({14, 0x4000, false, false, false, 0, false}));
  EXPECT_TRUE(engine->RegisterFunc(Observer(GestureDetect, &owner_a_)));
  EXPECT_EQ(
      1, log_.Count(4, "CheckBizInit AlgBizType 14 AlgFuncType 16384:false"));
  EXPECT_FALSE(engine->GetAlgorithm(14)->NeedRun(nullptr, false));
  SetMinLogLevelForTesting(old_level);
}

TEST_F(AlgEngineTest, ObserversComeAndGo) {
  auto gesture = Observer(GestureDetect, &owner_a_);
  auto face = Observer(FaceInfo, &owner_a_);
  ASSERT_TRUE(alg_->RegisterFunc(gesture));
  ASSERT_TRUE(alg_->RegisterFunc(gesture));  // listed twice
  ASSERT_TRUE(alg_->RegisterFunc(face));
  auto named = Observer(GestureDetect, &owner_b_);
  named->SetName("hand");
  ASSERT_TRUE(alg_->RegisterFunc(named));
  EXPECT_EQ(3u, Fake(14)->GetFuncs().size());
  Fake(14)->UnRegisterFunc(gesture);
  EXPECT_EQ(2u, Fake(14)->GetFuncs().size());
  alg_->UnRegisterFuncByName("", nullptr);  // removes nothing
  EXPECT_EQ(2u, Fake(14)->GetFuncs().size());
  alg_->UnRegisterFuncByName("hand", nullptr);  // any owner
  EXPECT_EQ(1u, Fake(14)->GetFuncs().size());
  // The last observers go: the gesture kind is released, faces stay.
  alg_->UnRegisterFunc(&owner_a_);
  EXPECT_FALSE(alg_->GetAlgorithm(14));
  ASSERT_TRUE(alg_->GetAlgorithm(0));
  EXPECT_TRUE(alg_->GetAlgorithm(0)->HasNoFunc());
}

TEST_F(AlgEngineTest, FrameWithoutWorkClearsResultsAndReleasesInput) {
  const int old_level = SetMinLogLevelForTesting(4);
  alg_->CheckBizInit(0x4000);
  alg_->CheckBizInit(0x8000);  // made, but no observer wants anything
  std::vector<uint8_t> pixels;
  SharedRef<AlgInputData> input = Frame(&pixels);
  alg_->SetInputData(input);
  EXPECT_EQ(2, input->RefCount());
  alg_->ProcessFrame(false);
  EXPECT_EQ(1, Fake(14)->clears.load());
  EXPECT_EQ(1, Fake(0)->clears.load());
  EXPECT_EQ(0, Fake(14)->runs.load());
  EXPECT_FALSE(alg_->GetAlgorithm(24));  // no image angle
  EXPECT_EQ(0u, alg_->TimingSampleCountForTesting());
  EXPECT_EQ(1, input->RefCount());

  // With work but without input (the update call without pixels): nothing
  // runs, nothing crashes.
  ASSERT_TRUE(alg_->RegisterFunc(Observer(GestureDetect, &owner_a_)));
  alg_->ProcessFrame(false);
  EXPECT_EQ(0, Fake(14)->runs.load());
  EXPECT_FALSE(alg_->GetAlgorithm(24));

  // A frame with work: image angle first, a converted image for the kind
  // that needs one, a timing sample.
  ASSERT_TRUE(alg_->RegisterFunc(Observer(AiSegment, &owner_a_)));
  input = Frame(&pixels, 90);
  alg_->SetInputData(input);
  alg_->ProcessFrame(false);
  ASSERT_TRUE(alg_->GetAlgorithm(24));
  EXPECT_EQ(1, Fake(14)->runs.load());
  EXPECT_EQ(1, Fake(10)->runs.load());
  EXPECT_EQ(kAlgImageRGB, Fake(10)->last_format.load());
  EXPECT_EQ(kAlgImageRGB, input->GetImgFormat());
  EXPECT_EQ(1u, alg_->TimingSampleCountForTesting());
  EXPECT_EQ(1, input->RefCount());
  SetMinLogLevelForTesting(old_level);
}

TEST_F(AlgEngineTest, SettingsMappingAndDebugNodes) {
  alg_->SetAlgInputMode(2);
  alg_->SetAlgInputMode(1);
  EXPECT_EQ(2, alg_->GetAlgInputMode());

  alg_->SetTextureSize(AlgSize{720, 1280, 0});
  std::vector<uint8_t> pixels(360 * 640 * 3);
  auto input = CreateRef<AlgInputData>(engine_.get(), pixels.data(),
                                       AlgSize{360, 640, 0}, kAlgImageRGB, 0, 0,
                                       0.f, 0, 0, 4);
  alg_->SetInputData(input);
  alg_->SetInput();
  const AlgRenderInfo* info = alg_->GetRenderInfo();
  EXPECT_TRUE(info->mapping_valid);
  EXPECT_FLOAT_EQ(2.f, info->x_scale);
  EXPECT_FLOAT_EQ(2.f, info->y_scale);
  EXPECT_FLOAT_EQ(0.f, info->x_offset);
  EXPECT_FLOAT_EQ(0.f, info->y_offset);
  // An empty algorithm image leaves the mapping as it was (no inf, no NaN).
  auto empty = CreateRef<AlgInputData>(engine_.get(), nullptr, AlgSize{},
                                       kAlgImageRGB, 0, 0, 0.f, 0, 0, 4);
  alg_->SetInputData(empty);
  alg_->SetInput();
  EXPECT_FLOAT_EQ(2.f, info->x_scale);
  EXPECT_FLOAT_EQ(0.f, info->x_offset);

  EXPECT_FALSE(alg_->GetDebugNode("points", false));
  EXPECT_FALSE(alg_->HasDebugNodes());
}

TEST_F(AlgEngineTest, ImageAngleSettlesTheFrame) {
  struct Case {
    const char* name;
    bool render_flip;
    int angle;
    int input_after, output_after, flip_after;
  };
  const Case kCases[] = {{"clear 90", false, 90, 90, 90, 0},
                         {"set 270", true, 270, 270, 90, 2},
                         {"set 0", true, 0, 0, 180, 2},
                         {"45 keeps the last", true, 45, 45, 180, 2}};
  const int old_level = SetMinLogLevelForTesting(3);
  // A kind that needs RGB but no upright image: the frame keeps the angles
  // it was given.
  alg_->SetBizFactoryForTesting(
      9, FakeAlgorithm::Maker({9, 0x200, false, false, false, 0}));
  ASSERT_TRUE(alg_->RegisterFunc(Observer(GreenScreen, &owner_a_)));
  std::vector<uint8_t> pixels;
  // −1 on the first frame: the stored angle stays 0 and overwrites the
  // frame's.
  auto input = Frame(&pixels, -1);
  alg_->SetInputData(input);
  alg_->ProcessFrame(false);
  EXPECT_EQ(0, input->GetInputAngle());
  EXPECT_EQ(0, input->GetSuppliedDescription().input_angle);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    alg_->render_flip_y = c.render_flip;
    input = Frame(&pixels, c.angle);
    alg_->SetInputData(input);
    alg_->ProcessFrame(false);
    EXPECT_EQ(c.input_after, input->GetInputAngle());
    EXPECT_EQ(c.output_after, input->GetOutputAngle());
    EXPECT_EQ(c.flip_after, input->GetFlipAxis());
    EXPECT_EQ(c.output_after, input->GetSuppliedDescription().output_angle);
  }
  EXPECT_EQ(1, log_.Count(3,
                          "AlgAiImageAngle::AnalyzeAngle POS_X, POS_Y "
                          "[renderFlipY: 1] [inputAngle: 45, outAngle: "
                          "180, flipAxis: 2]"));
  SetMinLogLevelForTesting(old_level);

  // Every mode but 0 keeps the frame's own values; preparation still runs
  // (the mapping is computed).
  for (int mode : {2, 3}) {
    SCOPED_TRACE(mode);
    auto engine = CreateRef<AlgEngine>(engine_.get());
    engine->SetBizFactoryForTesting(
        9, FakeAlgorithm::Maker({9, 0x200, false, false, false, 0}));
    engine->SetAlgInputMode(mode);
    engine->render_flip_y = true;
    engine->SetTextureSize(AlgSize{64, 48, 0});
    ASSERT_TRUE(engine->RegisterFunc(Observer(GreenScreen, &owner_a_)));
    input = Frame(&pixels, 90, 1);
    engine->SetInputData(input);
    engine->ProcessFrame(false);
    EXPECT_EQ(90, input->GetInputAngle());
    EXPECT_EQ(0, input->GetOutputAngle());
    EXPECT_EQ(1, input->GetFlipAxis());
    EXPECT_TRUE(engine->GetRenderInfo()->mapping_valid);
    auto* angle = static_cast<AlgAiImageAngle*>(engine->GetAlgorithm(24).get());
    EXPECT_FALSE(angle->GetTask());
  }
}

TEST_F(AlgEngineTest, BaseRunsOnlyForActiveObserversOfAnEnabledAlgorithm) {
  auto func = Observer(GestureDetect, &owner_a_);
  ASSERT_TRUE(alg_->RegisterFunc(func));
  std::vector<uint8_t> pixels;
  auto input = Frame(&pixels);
  func->SetActive(false);
  EXPECT_FALSE(Fake(14)->Process(input, false));
  func->SetActive(true);
  EXPECT_TRUE(Fake(14)->Process(input, false));
  EXPECT_EQ(1, Fake(14)->runs.load());
  // Input size with the sides exchanged at 90 degrees, zeros without input.
  auto turned = Frame(&pixels, 90);
  const AlgSize size = Fake(14)->UpdateInputSize(turned);
  EXPECT_EQ(48, size.width);
  EXPECT_EQ(64, size.height);
  EXPECT_EQ(0, Fake(14)->UpdateInputSize(nullptr).width);
  // Synchronous kinds run their task on the caller before RunTask returns.
  std::thread::id ran_on;
  Fake(14)->RunTask([&ran_on] { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(std::this_thread::get_id(), ran_on);
}

// Three frames while the first task runs: the second waits, the third is
// dropped. Results are delivered under the observer mutex, so removing the
// observer waits for a callback in progress and the owner may go right
// after (ASan, TSan).
TEST_F(AlgEngineTest, AsynchronousKindKeepsOneTaskWaiting) {
  rtc::Event entered(false, false), release(true, false);
  struct Owner {
    std::atomic<int> delivered{0};
  };
  auto owner = std::make_unique<Owner>();
  Owner* raw = owner.get();
  alg_->SetBizFactoryForTesting(
      12, FakeAlgorithm::Maker(
              {12, 0x1000, true, true}, nullptr, [&](FakeAlgorithm* alg) {
                alg->work = [&](FakeAlgorithm* self) {
                  entered.Set();
                  release.Wait(kWaitMs);
                  self->ForEachFunc([&](const SharedRef<AlgBizFunc>& f) {
                    auto* o = static_cast<Owner*>(f->GetOwner());
                    o->delivered.fetch_add(1);
                  });
                };
              }));
  ASSERT_TRUE(alg_->RegisterFunc(Observer(AutoFilter, raw)));
  std::vector<uint8_t> pixels;
  auto input = Frame(&pixels);
  FakeAlgorithm* fake = Fake(12);
  fake->Process(input, false);
  ASSERT_TRUE(entered.Wait(kWaitMs));
  fake->Process(input, false);
  fake->Process(input, false);
  EXPECT_EQ(1, fake->DroppedTaskCountForTesting());
  release.Set();
  ASSERT_TRUE(entered.Wait(kWaitMs));  // the waiting task started
  // Unregister while it delivers, then free the owner.
  alg_->UnRegisterFunc(raw);
  EXPECT_TRUE(alg_->GetAlgorithm(12));  // resident
  owner.reset();
  fake->StopWorker();
}

// The hair algorithm's pattern: it registers an observer of another kind
// from its own RegisterFunc and removes it from its destructor, which runs
// inside the engine's release loop.
TEST_F(AlgEngineTest, ReentrantRegistrationAndRelease) {
  alg_->SetBizFactoryForTesting(
      22,
      FakeAlgorithm::Maker({22, 0x400000}, nullptr, [this](FakeAlgorithm* alg) {
        alg->on_register = [this](FakeAlgorithm* self) {
          alg_->RegisterFunc(Observer(FaceInfo, self));
        };
        alg->on_destroy = [this](FakeAlgorithm* self) {
          if (self->GetEngine())
            alg_->UnRegisterFunc(self);
        };
      }));
  ASSERT_TRUE(alg_->RegisterFunc(Observer(HairRecolor, &owner_a_)));
  ASSERT_TRUE(alg_->GetAlgorithm(0));
  EXPECT_EQ(1u, Fake(0)->GetFuncs().size());
  alg_->UnRegisterFunc(&owner_a_);
  EXPECT_FALSE(alg_->GetAlgorithm(22));
  ASSERT_TRUE(alg_->GetAlgorithm(0));  // resident
  EXPECT_TRUE(Fake(0)->HasNoFunc());
}

// A kind that reads model files is not made while one is missing from its
// folder (its observers are refused, so no frame is converted for it), and
// says so once; with the files there it is made.
TEST(AlgEngineModelTest, KindsWithoutTheirModelFilesAreNotMade) {
  MarloLogCapture log;
  auto engine = SharedRef<Engine>(new Engine(/*with_worker_thread=*/false));
  auto alg = CreateRef<AlgEngine>(engine.get());
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("alg_models_" + std::to_string(getpid()));
  struct Case {
    int biz;
    int32_t type;
    const char* first_file;
  } const kCases[] = {
      {0, FaceInfo, "face.model"},
      {10, AiSegment, "bokeh_l.ulmo"},
      {13, AiBodyDetect, "pose_w192_h320_v_220530.ulmo"},
      {14, GestureDetect, "hand.model"},
      {21, ArWritingDetect, "hand.model"},
      {22, HairRecolor, "model_hair_seg.ulmo"},
  };
  int owner = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.biz);
    const std::string folder = (dir / std::to_string(c.biz)).string();
    alg->SetAlgModelPath(c.biz, folder);
    EXPECT_EQ(folder, alg->ModelFolder(c.biz));
    EXPECT_EQ(c.first_file, alg->MissingModel(c.biz));
    for (int i = 0; i < 2; ++i) {
      auto func = SharedRef<AlgBizFunc>(new AlgBizFunc(&owner, c.type));
      func->InitWithContext(engine.get());
      EXPECT_FALSE(alg->RegisterFunc(func));
    }
    EXPECT_FALSE(alg->GetAlgorithm(c.biz));
    EXPECT_EQ(1, log.Count(6, "CheckBizInit AlgBizType " +
                                  std::to_string(c.biz) + " not made: model " +
                                  c.first_file + " not found in " + folder));
  }
  // Files that are there but do not load count as missing, with why.
  std::filesystem::create_directories(dir / "0");
  for (const std::string& file : AlgEngine::ModelFilesOf(0, 0))
    std::ofstream(dir / "0" / file) << "x";
  std::string why;
  EXPECT_EQ("face.model", alg->MissingModel(0, &why));
  EXPECT_EQ("does not load: 1 bytes, its network needs 342592", why);
  // The face detector reads its files when it first runs: with loadable
  // ones in the folder it is made.
  ASSERT_TRUE(nexa_test::WriteModel((dir / "0" / "face.model").string(),
                                    nexa_test::DetectorFacesEverywhere()));
  ASSERT_TRUE(nexa_test::WriteModel((dir / "0" / "landmark.model").string(),
                                    nexa_test::LandmarksOnAGrid(21)));
  EXPECT_EQ("", alg->MissingModel(0));
  auto func = SharedRef<AlgBizFunc>(new AlgBizFunc(&owner, FaceInfo));
  func->InitWithContext(engine.get());
  EXPECT_TRUE(alg->RegisterFunc(func));
  EXPECT_TRUE(alg->GetAlgorithm(0));
  alg->UnRegisterFunc(&owner);
  std::filesystem::remove_all(dir);
}

// The folders the check looks in are the ones the algorithms read.
TEST(AlgEngineModelTest, DefaultFoldersAreTheAlgorithmsOwn) {
  auto engine = SharedRef<Engine>(new Engine(/*with_worker_thread=*/false));
  auto alg = CreateRef<AlgEngine>(engine.get());
  const std::pair<int, std::shared_ptr<AlgBizBase>> kMade[] = {
      {0, std::make_shared<AlgNexaFaceDetect>(alg.get())},
      {10, std::make_shared<AlgAISegment>(alg.get())},
      {13, std::make_shared<AlgAiBodyDetect>(alg.get())},
      {14, std::make_shared<AlgNexaGestureDetect>(alg.get())},
      {21, std::make_shared<AlgNexaArWriting>(alg.get())},
      {22, std::make_shared<AlgHairRecolor>(alg.get())},
  };
  for (const auto& [biz, made] : kMade)
    EXPECT_EQ(made->GetName(), AlgEngine::DefaultModelFolder(biz)) << biz;
  EXPECT_STREQ("", AlgEngine::DefaultModelFolder(9));
  EXPECT_TRUE(AlgEngine::ModelFilesOf(9, 0).empty());
  EXPECT_EQ(std::vector<std::string>{"bokeh_b.ulmo"},
            AlgEngine::ModelFilesOf(10, 1));
}

}  // namespace
// Every weight file is read against its digest, the hand models as the
// face ones; bytes after the digest are ignored, as the reader ignores
// them. A file changed in place or replaced by another of the same size is
// judged again, not taken from the last answer.
TEST(AlgEngineModelTest, WeightFilesAreJudgedByDigestAndVersion) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() /
      ("alg_model_files_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::pair<const char*, size_t> kFiles[] = {
      {"face.model", NEXA_FACE_DETECTOR_WEIGHTS},
      {"landmark.model", NEXA_FACE_LANDMARK_WEIGHTS},
      {"hand.model", NEXA_HAND_DETECTOR_WEIGHTS},
      {"hand_keypoint_fast.model", NEXA_HAND_KEYPOINT_V0_WEIGHTS},
      {"ar_writing.model", NEXA_HAND_KEYPOINT_V2_WEIGHTS},
  };
  for (const auto& [file, weights] : kFiles) {
    SCOPED_TRACE(file);
    const std::string path = (dir / file).string();
    ASSERT_TRUE(nexa_test::WriteModel(
        path, std::vector<float>(weights, 0.25f),
        {.kind = nexa_test::Corruption::kFlipDigestByte}));
    EXPECT_NE(std::string::npos,
              AlgEngine::ModelFileProblem(0, file, path).find("digest"));
  }
  const std::vector<float> values(NEXA_FACE_DETECTOR_WEIGHTS, 0.25f);
  const std::string path = (dir / "face.model").string();
  const std::string other = (dir / "other").string();
  ASSERT_TRUE(nexa_test::WriteModel(path, values));
  EXPECT_EQ("", AlgEngine::ModelFileProblem(0, "face.model", path));
  // Replaced by a damaged file of the same size and time: a new inode.
  struct stat st;
  ASSERT_EQ(0, stat(path.c_str(), &st));
  ASSERT_TRUE(nexa_test::WriteModel(
      other, values, {.kind = nexa_test::Corruption::kFlipDigestByte}));
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(0, utimensat(AT_FDCWD, other.c_str(), times, 0));
  ASSERT_EQ(0, rename(other.c_str(), path.c_str()));
  EXPECT_NE(std::string::npos,
            AlgEngine::ModelFileProblem(0, "face.model", path).find("digest"));
  // Mended in place: the same inode and size, a later time.
  ASSERT_TRUE(nexa_test::WriteModel(path, values));
  struct timespec later[2] = {st.st_atim, st.st_mtim};
  later[1].tv_sec += 5;
  ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), later, 0));
  EXPECT_EQ("", AlgEngine::ModelFileProblem(0, "face.model", path));
  ASSERT_TRUE(nexa_test::WriteModel(
      path, values, {.kind = nexa_test::Corruption::kTrailingBytes}));
  EXPECT_EQ("", AlgEngine::ModelFileProblem(0, "face.model", path));
  std::filesystem::remove_all(dir);
}

}  // namespace algorithm
}  // namespace marlo
