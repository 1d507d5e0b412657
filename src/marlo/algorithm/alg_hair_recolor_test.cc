// Hair segmentation on the real interpreter with a model of landed
// operators (input {1, 3, 224, 224} -> Sigmoid -> output): the face box,
// movement, the 31-frame schedule, the mask buffer, a missing model, an
// output of the wrong shape, and teardown while the worker loads.
#include "marlo/algorithm/alg_hair_recolor.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "marlo/algorithm/alg_engine.h"
#include "marlo/algorithm/alg_result_data.h"
#include "marlo/algorithm/testing/fake_algorithm.h"
#include "marlo/engine/engine.h"
#include "marlo/engine/testing/test_entry.h"
#include "ulmo/testing/model_builder.h"

namespace marlo {
namespace algorithm {
namespace {

// The sigmoid of the input, of the input's shape: its output is not the
// quarter-size mask the post-processing needs.
std::vector<uint8_t> HairSigmoidModel() {
  Ulmo::testkit::ModelBuilder b;
  const int x = b.addInput("input", {1, 3, 224, 224});
  b.addOp(Ulmo::OpType::Sigmoid, "sigmoid", {x}, {b.addTensor("output")});
  return b.finish();
}

class AlgHairRecolorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    level_ = SetMinLogLevelForTesting(3);
    dir_ = std::filesystem::temp_directory_path() /
           ("marlo_hair_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    const std::vector<uint8_t> model = HairSigmoidModel();
    std::ofstream(dir_ / "model_hair_seg.ulmo", std::ios::binary)
        .write(reinterpret_cast<const char*>(model.data()), model.size());
    engine_ = SharedRef<Engine>(new Engine(/*with_worker_thread=*/false));
    alg_ = CreateRef<AlgEngine>(engine_.get());
    // Faces come from the test; the face kind only takes the observer.
    alg_->SetBizFactoryForTesting(0, FakeAlgorithm::Maker({0, 0x8007}));
  }
  void TearDown() override {
    alg_ = nullptr;
    std::filesystem::remove_all(dir_);
    SetMinLogLevelForTesting(level_);
  }
  AlgHairRecolor* Start(const std::string& folder) {
    alg_->SetAlgModelPath(AlgHairRecolor::kBizType, folder);
    auto func = CreateRef<AlgMarloAIHairRecolorFunc>(
        engine_.get(), this, [this](const SharedRef<SegmentData>& r) {
          ++published_;
          last_ = r;
        });
    EXPECT_TRUE(alg_->RegisterFunc(func));
    return static_cast<AlgHairRecolor*>(
        alg_->GetAlgorithm(AlgHairRecolor::kBizType).get());
  }
  void Feed(AlgHairRecolor* hair, int w, int h, uint8_t format = 4) {
    frame_.assign(static_cast<size_t>(w) * h * 3, 100);
    auto input =
        CreateRef<AlgInputData>(engine_.get(), frame_.data(), AlgSize{w, h, 0},
                                format, 0, 0, 0.f, 0, 0, 4);
    hair->Process(input, false);
  }

  MarloLogCapture log_;
  int level_ = 5;
  std::filesystem::path dir_;
  SharedRef<Engine> engine_;
  SharedRef<AlgEngine> alg_;
  std::vector<uint8_t> frame_;
  int published_ = 0;
  SharedRef<SegmentData> last_;
};

TEST_F(AlgHairRecolorTest, FaceBoxAndMovement) {
  AlgHairRecolor* hair = Start(dir_.string());
  ASSERT_TRUE(hair);
  EXPECT_EQ(1u, alg_->GetAlgorithm(0)->GetFuncs().size());  // its own faces
  // The frame size the box is measured in, and the mask it gives.
  Feed(hair, 720, 1280);
  EXPECT_EQ(921600u, hair->MaskSizeForTesting());
  ASSERT_TRUE(last_);
  EXPECT_EQ(0, *std::max_element(last_->pixels, last_->pixels + 921600));

  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<Rect> faces;
    Vec3 pose;
    bool moved;
    std::vector<Rect> boxes;
  } const kCases[] = {
      {"first face moves from the zero pose",
       {{100, 100, 50, 50}},
       {0.2f, 0.1f, 0.05f},
       true,
       {{35.f / 720, 10.f / 1280, 195.f / 720, 265.f / 1280}}},
      {"same pose",
       {{100, 100, 50, 50}},
       {0.2f, 0.1f, 0.05f},
       false,
       {{35.f / 720, 10.f / 1280, 195.f / 720, 265.f / 1280}}},
      {"small turn",
       {{100, 100, 50, 50}},
       {0.21f, 0.1f, 0.05f},
       false,
       {{35.f / 720, 10.f / 1280, 195.f / 720, 265.f / 1280}}},
      {"NaN pose counts as moved",
       {{100, 100, 50, 50}},
       {nan, 0.1f, 0.05f},
       true,
       {{35.f / 720, 10.f / 1280, 195.f / 720, 265.f / 1280}}},
      {"a face filling the frame is dropped",
       {{200, 300, 300, 400}},
       {0.2f, 0.1f, 0.05f},
       false,
       {}},
      {"no face: nothing moves", {}, {5.f, 5.f, 5.f}, false, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    hair->TrackFaces(c.faces, c.pose);
    EXPECT_EQ(c.moved ? 1.f : 0.f, hair->FaceMovedForTesting());
    const std::vector<Rect> boxes = hair->FaceBoxesForTesting();
    ASSERT_EQ(c.boxes.size(), boxes.size());
    for (size_t i = 0; i < boxes.size(); ++i) {
      EXPECT_NEAR(c.boxes[i].x, boxes[i].x, 1e-6);
      EXPECT_NEAR(c.boxes[i].y, boxes[i].y, 1e-6);
      EXPECT_NEAR(c.boxes[i].width, boxes[i].width, 1e-6);
      EXPECT_NEAR(c.boxes[i].height, boxes[i].height, 1e-6);
    }
  }
  // A pose angle at 0 is measured against 1e-3, not divided by 0.
  hair->TrackFaces({{100, 100, 50, 50}}, {0.f, 0.f, 0.f});
  hair->TrackFaces({{100, 100, 50, 50}}, {0.f, 0.f, 0.f});
  EXPECT_EQ(0.f, hair->FaceMovedForTesting());
  hair->TrackFaces({{100, 100, 50, 50}}, {0.0005f, 0.f, 0.f});
  EXPECT_EQ(1.f, hair->FaceMovedForTesting());

  // Another size: a new buffer and the resize flag.
  hair->TrackFaces({}, {});
  last_->recreate = false;
  Feed(hair, 64, 32);
  EXPECT_EQ(2048u, hair->MaskSizeForTesting());
  EXPECT_TRUE(last_->recreate);
  EXPECT_EQ(64, last_->mask_size.width);
}

TEST_F(AlgHairRecolorTest, ScheduleAndAnOutputOfTheWrongShape) {
  AlgHairRecolor* hair = Start(dir_.string());
  ASSERT_TRUE(hair);
  // Still: the network runs on the 31st frame. Its output is not the
  // 56 x 56 mask, so that frame publishes nothing.
  for (int i = 0; i < 30; ++i)
    Feed(hair, 8, 6);
  EXPECT_EQ(0, hair->RunsForTesting());
  EXPECT_EQ(30, published_);
  Feed(hair, 8, 6);
  EXPECT_EQ(1, hair->RunsForTesting());
  EXPECT_EQ(30, published_);
  // Moving: every frame runs.
  for (int i = 0; i < 3; ++i) {
    hair->TrackFaces({{1, 1, 2, 2}}, {0.3f * (i + 1), 0.2f, 0.1f});
    Feed(hair, 8, 6);
  }
  EXPECT_EQ(4, hair->RunsForTesting());
  EXPECT_EQ(30, published_);
  // Frames of another format never reach the network.
  Feed(hair, 8, 6, /*format=*/30);
  EXPECT_EQ(4, hair->RunsForTesting());
  EXPECT_EQ(1, log_.Count(5, "AlgHairRecolor: frame 8x6 of format 30 skipped"));
}

TEST_F(AlgHairRecolorTest, MissingModelRunsNothing) {
  AlgHairRecolor* hair = Start((dir_ / "absent").string());
  ASSERT_TRUE(hair);
  for (int i = 0; i < 31; ++i)
    Feed(hair, 8, 6);
  EXPECT_EQ(1, hair->RunsForTesting());
  EXPECT_EQ(30, published_);  // zeros ("no hair"), never the failed run
  EXPECT_LE(1, log_.Count(6, "Create Net failed\n"));
  EXPECT_EQ(1, log_.Count(5, "mHairSeg FAIL: " + (dir_ / "absent").string() +
                                 "/model_hair_seg.ulmo "));
  hair->ModelForTesting()->JoinWorkerForTesting();
  EXPECT_EQ(2, log_.Count(6, "Create Net failed\n"));
}

TEST_F(AlgHairRecolorTest, WorkerSessionAndTeardownWhileLoading) {
  const std::string path = (dir_ / "model_hair_seg.ulmo").string();
  // Gone at once: the worker finishes loading and frees its interpreter.
  for (int i = 0; i < 3; ++i) {
    auto model = std::make_unique<HairSegModel>();
    EXPECT_TRUE(model->Init(path, dir_.string(), 224, 224));
  }
  // Once the worker is done, the next run switches to its session.
  HairSegModel model;
  ASSERT_TRUE(model.Init(path, dir_.string(), 224, 224));
  model.JoinWorkerForTesting();
  std::vector<uint8_t> rgb(16 * 12 * 3, 50), mask(16 * 12, 7);
  EXPECT_FALSE(model.Run(rgb.data(), 12, 16, {}, mask.data()));
  EXPECT_TRUE(model.UsesSecondSetForTesting());
  EXPECT_EQ(7, mask[0]);  // nothing written by the failed run
}

}  // namespace
}  // namespace algorithm
}  // namespace marlo
