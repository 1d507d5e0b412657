// Hair segmentation on the real interpreter with a model of landed
// operators (input {1, 3, 224, 224} -> Sigmoid -> output): the face box,
// movement, the 31-frame schedule, the mask buffer, a missing model, an
// output of the wrong shape, and teardown while the worker loads.
#include "marlo/algorithm/alg_hair_recolor.h"

#include <math.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "marlo/algorithm/alg_engine.h"
#include "marlo/algorithm/alg_result_data.h"
#include "marlo/algorithm/testing/fake_algorithm.h"
#include "marlo/algorithm/testing/hair_test_model.h"
#include "marlo/engine/engine.h"
#include "marlo/engine/global_config.h"
#include "marlo/engine/testing/test_entry.h"
#include "testing/peer_check.h"
#include "testing/py_oracle.h"

namespace marlo {
namespace algorithm {
namespace {

// The stride-4 network's known weights.
constexpr float kHairWeights[3] = {0.8f, -0.6f, 0.5f};
constexpr float kHairBias = 0.1f;

class AlgHairRecolorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    level_ = SetMinLogLevelForTesting(3);
    dir_ = std::filesystem::temp_directory_path() /
           ("marlo_hair_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    ASSERT_TRUE(WriteHairModel((dir_ / "model_hair_seg.ulmo").string(),
                               HairSigmoidModel()));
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
  // The backend cache is a file in the model folder, not the folder itself.
  GlobalConfig& config = Engine::GetGlobalConfig();
  ASSERT_TRUE(hair->ModelForTesting());
  EXPECT_EQ(config.ModelDir() + (config.ModelDir().back() == '/' ? "" : "/") +
                "model_hair_seg.cache",
            hair->ModelForTesting()->cache_file());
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

  // Faces met before a frame of a new size (the first frame's faces come
  // before its segmentation) are boxed in the frame that is segmented.
  hair->TrackFaces({{64, 60, 32, 40}}, {0.1f, 0.2f, 0.3f});
  Feed(hair, 160, 160);
  const std::vector<Rect> boxes = hair->FaceBoxesForTesting();
  ASSERT_EQ(1u, boxes.size());
  EXPECT_NEAR(22.4f / 160, boxes[0].x, 1e-5);
  EXPECT_NEAR(0.f, boxes[0].y, 1e-5);
  EXPECT_NEAR(124.8f / 160, boxes[0].width, 1e-5);
  EXPECT_NEAR(159.f / 160, boxes[0].height, 1e-5);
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

// A model file that does not load is refused before the kind is made, as
// an absent one is: no frame is converted or analysed for it.
TEST_F(AlgHairRecolorTest, ModelThatDoesNotLoadIsNeverMade) {
  const std::string broken = (dir_ / "broken").string();
  std::filesystem::create_directories(broken);
  std::ofstream(broken + "/model_hair_seg.ulmo") << "not a model";
  alg_->SetAlgModelPath(AlgHairRecolor::kBizType, broken);
  auto func = CreateRef<AlgMarloAIHairRecolorFunc>(
      engine_.get(), this,
      [this](const SharedRef<SegmentData>&) { ++published_; });
  EXPECT_FALSE(alg_->RegisterFunc(func));
  EXPECT_FALSE(alg_->GetAlgorithm(AlgHairRecolor::kBizType));
  EXPECT_EQ(1, log_.Count(6,
                          "CheckBizInit AlgBizType 22 not made: model "
                          "model_hair_seg.ulmo does not load: not a network "
                          "the runtime verifies in " +
                              broken));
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

// The engine context is handed each frame's mask, and never keeps one the
// algorithm has freed. Unregistering the last hair observer also takes the
// algorithm's own face observer away, even when the hair kind stays
// resident, and a new observer brings exactly one back.
TEST_F(AlgHairRecolorTest, EngineHoldsTheMaskAndUnregisteringLetsGoOfFaces) {
  AlgHairRecolor* hair = Start(dir_.string());
  ASSERT_TRUE(hair);
  struct Size {
    int w, h;
  } const kSizes[] = {{8, 6}, {16, 4}, {4, 16}};
  for (const Size& size : kSizes) {
    SCOPED_TRACE(std::to_string(size.w) + "x" + std::to_string(size.h));
    Feed(hair, size.w, size.h);
    ASSERT_TRUE(last_);
    const AlgMaskBuffer& held = engine_->GetAlgMaskBuffer();
    EXPECT_EQ(last_->pixels, held.pixels);
    EXPECT_EQ(size.w, held.width);
    EXPECT_EQ(size.h, held.height);
    EXPECT_EQ(0, held.first);
    EXPECT_EQ(1, held.second);
  }
  last_ = nullptr;
  alg_->UnRegisterFunc(this);
  EXPECT_FALSE(alg_->GetAlgorithm(AlgHairRecolor::kBizType));
  EXPECT_FALSE(alg_->GetAlgorithm(0));  // its face observer went with it
  EXPECT_EQ(nullptr, engine_->GetAlgMaskBuffer().pixels);

  alg_->SetBizResident(AlgHairRecolor::kBizType, true);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    hair = Start(dir_.string());
    ASSERT_TRUE(hair);
    ASSERT_TRUE(alg_->GetAlgorithm(0));
    EXPECT_EQ(1u, alg_->GetAlgorithm(0)->GetFuncs().size());
    Feed(hair, 8, 6);
    alg_->UnRegisterFunc(this);
    EXPECT_EQ(hair, alg_->GetAlgorithm(AlgHairRecolor::kBizType).get());
    EXPECT_FALSE(alg_->GetAlgorithm(0));
  }
  EXPECT_NE(nullptr, engine_->GetAlgMaskBuffer().pixels);
  last_ = nullptr;
  alg_ = nullptr;  // the resident algorithm goes with its engine
  EXPECT_EQ(nullptr, engine_->GetAlgMaskBuffer().pixels);
}

// The mask of a smooth synthetic frame through the stride-4 network, with
// and without a face crop, against numpy doing the same steps: nearest
// scaling to 224 × 224, (value − mean) · normal per channel, the network,
// × 255, bilinear scaling back (half-pixel centres) and the crop placed on
// zeros. The frame's sides make the scales whole (2 and 3; 1 for the crop),
// so no sample sits on a rounding tie.
TEST_F(AlgHairRecolorTest, MaskMatchesNumpyOfTheSameNetwork) {
  TAVO_REQUIRE_PEERS(test::PyOracle::MissingReason({"numpy"}));
  const std::string path = (dir_ / "stride4.ulmo").string();
  ASSERT_TRUE(WriteHairModel(path, HairConvModel(kHairWeights, kHairBias)));
  constexpr int kW = 447, kH = 670;
  std::vector<uint8_t> rgb(static_cast<size_t>(kW) * kH * 3);
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      uint8_t* p = &rgb[(static_cast<size_t>(y) * kW + x) * 3];
      p[0] = static_cast<uint8_t>(128 + 100 * sinf(x / 70.f + y / 90.f));
      p[1] = static_cast<uint8_t>(128 + 100 * cosf(x / 50.f - y / 110.f));
      p[2] = static_cast<uint8_t>(40 + (x + y) / 8);
    }
  }
  HairSegModel model;
  ASSERT_TRUE(model.Init(path, dir_.string(), 224, 224));
  // (x, y, width, height) as fractions; width 0: the whole frame.
  const std::vector<std::vector<float>> kBoxes = {
      {0.f, 0.f, 0.f, 0.f},
      {60.f / kW, 201.f / kH, 225.f / kW, 225.f / kH},
  };
  std::vector<uint8_t> masks;
  std::vector<float> boxes;
  for (const std::vector<float>& b : kBoxes) {
    std::vector<Rect> crop;
    if (b[2] > 0)
      crop.push_back(Rect(b[0], b[1], b[2], b[3]));
    std::vector<uint8_t> mask(static_cast<size_t>(kW) * kH, 7);
    ASSERT_TRUE(model.Run(rgb.data(), kH, kW, crop, mask.data())) << [&] {
      std::string lines;
      for (const auto& [level, text] : log_.Messages())
        lines += text + "\n";
      return lines;
    }();
    masks.insert(masks.end(), mask.begin(), mask.end());
    boxes.insert(boxes.end(), b.begin(), b.end());
  }
  test::PyOracle py;
  ASSERT_TRUE(py.PutBytes("frame", rgb, {kH, kW, 3}));
  ASSERT_TRUE(py.PutFloat32("boxes", boxes, {2, 4}));
  ASSERT_TRUE(py.PutFloat32(
      "net", {kHairWeights[0], kHairWeights[1], kHairWeights[2], kHairBias},
      {4}));
  std::string error;
  ASSERT_TRUE(py.Run(R"(
import numpy as np
frame = np.load('frame.npy').astype(np.float64)
boxes = np.load('boxes.npy')
net = np.load('net.npy').astype(np.float64)
H, W = frame.shape[:2]
mean = np.array([123.675, 116.28, 103.53])
normal = np.array([0.0171247, 0.017507, 0.0174292], dtype=np.float32)
def nearest(n_src, n_dst):
    s = np.float32(n_src - 1) / np.float32(n_dst - 1)
    return np.clip(np.floor(np.arange(n_dst) * float(s) + 0.5).astype(int),
                   0, n_src - 1)
def linear(src, n_dst, axis):
    n = src.shape[axis]
    f = (np.arange(n_dst) + 0.5) * (n / n_dst) - 0.5
    i0 = np.floor(f).astype(int)
    a = f - i0
    a[i0 < 0] = 0
    i0 = np.clip(i0, 0, n - 1)
    a[i0 >= n - 1] = 0
    i1 = np.minimum(i0 + 1, n - 1)
    a0 = np.take(src, i0, axis=axis)
    a1 = np.take(src, i1, axis=axis)
    shape = [1, 1]
    shape[axis] = n_dst
    return a0 * (1 - a.reshape(shape)) + a1 * a.reshape(shape)
out = []
for b in boxes:
    x, y, cw, ch = 0, 0, W, H
    if b[2] > 0:
        fx, fy, fw, fh = (float(b[0]) * W, float(b[1]) * H, float(b[2]) * W,
                          float(b[3]) * H)
        x = int(min(max(fx, 0), W)); y = int(min(max(fy, 0), H))
        cw = int(min(max(fw, 0), W - x)); ch = int(min(max(fh, 0), H - y))
    src = frame[y:y + ch, x:x + cw]
    inp = src[nearest(ch, 224)][:, nearest(cw, 224)]
    norm = (inp - mean) * normal
    z = (norm[::4, ::4] * net[:3]).sum(axis=2) + net[3]
    prob = (1 / (1 + np.exp(-z))) * 255
    up = linear(linear(prob, ch, 0), cw, 1)
    mask = np.zeros((H, W))
    mask[y:y + ch, x:x + cw] = up
    out.append(np.rint(mask))
np.save('want.npy', np.stack(out))
)",
                     &error))
      << error;
  const std::vector<double> want = py.GetAsDoubles("want");
  ASSERT_EQ(masks.size(), want.size());
  int worst = 0;
  size_t worst_at = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    const int d =
        std::abs(static_cast<int>(masks[i]) - static_cast<int>(want[i]));
    if (d > worst) {
      worst = d;
      worst_at = i;
    }
  }
  EXPECT_LE(worst, 1) << "at mask " << worst_at / (kW * kH) << " pixel "
                      << worst_at % (kW * kH) << ": " << int(masks[worst_at])
                      << " vs " << want[worst_at];
  // The crop's mask is zero outside the crop, and the network said more than
  // nothing inside it.
  const uint8_t* cropped = masks.data() + kW * kH;
  EXPECT_EQ(0, cropped[0]);
  EXPECT_LT(0, cropped[300 * kW + 150]);
}

}  // namespace
}  // namespace algorithm
}  // namespace marlo
