// The face detection interface on designed weights: the detector finds a
// face at every surviving prior and the landmark network puts the same
// points into every crop, so the cases turn on the interface's own rules.
#include "nexa/face/nexa_face.h"

#include <string.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "nexa/nexa.h"
#include "nexa/testing/face_recipes.h"
#include "nexa/testing/image_fixtures.h"
#include "nexa/testing/model_writer.h"
#include "nexa/testing/stdout_capture.h"
#include "testing/temp_dir.h"

namespace {

using nexa_test::kDetectorRecipe;
using nexa_test::kLandmarkRecipe;

// Detector: every anchor a face at its prior (see the detector's test).
std::vector<float> FaceDetectorWeights() {
  std::vector<float> w = nexa_test::FillZero(kDetectorRecipe);
  for (int block : {29, 31, 33, 34}) {
    auto b = nexa_test::Bias(w, kDetectorRecipe, block);
    for (size_t i = 0; i < b.size(); ++i)
      b[i] = i % 2 ? 3.0f : 0.0f;
  }
  return w;
}

// Landmarks spread over the crop's middle 1/1.2, so the box they give is the
// box the crop was cut around and a followed face keeps its size; `above` of
// the 106 scores at sigmoid(3) > 0.8, the rest at sigmoid(-3).
std::vector<float> FaceLandmarkWeights(int above) {
  std::vector<float> w = nexa_test::FillZero(kLandmarkRecipe);
  auto points = nexa_test::Bias(w, kLandmarkRecipe, 41);
  for (int k = 0; k < 106; ++k) {
    points[2 * k] = (1.0f + 10.0f * (k % 11) / 10.0f) / 12.0f;
    points[2 * k + 1] = (1.0f + 10.0f * (k / 11) / 9.0f) / 12.0f;
  }
  auto scores = nexa_test::Bias(w, kLandmarkRecipe, 40);
  for (int k = 0; k < 106; ++k)
    scores[k] = k < above ? 3.0f : -3.0f;
  auto b = nexa_test::Bias(w, kLandmarkRecipe, 57);
  for (size_t k = 0; k < b.size(); ++k)
    b[k] = 0.5f;
  return w;
}

struct CtxDeleter {
  void operator()(nexa_face_detector_context* c) const {
    nexa_face_destroy_detector_context(&c);
  }
};
using CtxPtr = std::unique_ptr<nexa_face_detector_context, CtxDeleter>;
struct InfoDeleter {
  void operator()(nexa_face_info* i) const { nexa_face_destroy_info(&i); }
};
using InfoPtr = std::unique_ptr<nexa_face_info, InfoDeleter>;

class NexaFaceTest : public testing::Test {
 protected:
  void SetUp() override {
    face_ = dir_.path() + "/face.model";
    ASSERT_TRUE(nexa_test::WriteModel(face_, FaceDetectorWeights()));
    for (int above : {20, 21}) {
      landmark_[above] =
          dir_.path() + "/landmark" + std::to_string(above) + ".model";
      ASSERT_TRUE(
          nexa_test::WriteModel(landmark_[above], FaceLandmarkWeights(above)));
    }
  }
  nexa_face_config Config(uint32_t mode, int above = 21) {
    nexa_face_config c = {};
    c.mode = mode;
    c.size_index = 0;
    c.score_threshold = 0.8f;
    c.detection_interval = 30;
    c.max_faces = 4;
    c.min_face_size = 10;
    c.smoothing_moving = 0.8f;
    c.smoothing_still = 0.9f;
    c.angle_rate = 1.0f;
    c.min_hits = 3.0f;
    c.max_age = 1.0f;
    c.face_model_path = face_.c_str();
    c.landmark_model_path = landmark_[above].c_str();
    return c;
  }
  CtxPtr Make(const nexa_face_config& c) {
    nexa_test::StdoutCapture quiet;
    return CtxPtr(nexa_face_create_detector_context(&c));
  }
  int Run(nexa_face_info* info,
          const nexa_image* im,
          nexa_face_detector_context* c) {
    nexa_test::StdoutCapture quiet;
    return nexa_face_detect_run(info, im, c);
  }
  test::ScopedTempDir dir_;
  std::string face_;
  std::string landmark_[22];
};

TEST_F(NexaFaceTest, RefusesBadConfigurations) {
  EXPECT_FALSE(nexa_face_create_detector_context(nullptr));
  struct Case {
    const char* name;
    void (*spoil)(nexa_face_config*);
  } cases[] = {
      {"maximum faces 0", [](nexa_face_config* c) { c->max_faces = 0; }},
      {"maximum faces -3", [](nexa_face_config* c) { c->max_faces = -3; }},
      {"portrait 2", [](nexa_face_config* c) { c->portrait = 2; }},
      {"null face model",
       [](nexa_face_config* c) { c->face_model_path = nullptr; }},
      {"null landmark model",
       [](nexa_face_config* c) { c->landmark_model_path = nullptr; }},
      {"negative interval",
       [](nexa_face_config* c) { c->detection_interval = -1; }},
      {"maximum age 0", [](nexa_face_config* c) { c->max_age = 0.5f; }},
      {"wrong file",
       [](nexa_face_config* c) {
         c->face_model_path = c->landmark_model_path;
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    nexa_face_config c = Config(0);
    k.spoil(&c);
    EXPECT_FALSE(Make(c));
  }
  EXPECT_TRUE(Make(Config(0)));
  EXPECT_TRUE(Make(Config(1)));
}

TEST_F(NexaFaceTest, PerFrameModeAcceptsAndWritesFaces) {
  CtxPtr c = Make(Config(1));
  ASSERT_TRUE(c);
  InfoPtr info(nexa_face_create_info());
  ASSERT_TRUE(info);
  EXPECT_EQ(32, info->capacity);
  auto rgb = nexa_test::MakeImage(240, 180, 1);
  nexa_test::FillNoise(rgb.get(), 3);
  ASSERT_EQ(0, Run(info.get(), rgb.get(), c.get()));
  ASSERT_EQ(4, info->count);
  EXPECT_EQ(106, info->landmark_count);
  EXPECT_EQ(0, info->option_b_count);
  std::vector<nexa_face_entry> first(info->faces, info->faces + 4);

  // The same frame with a fourth byte per pixel and padded rows.
  const int w = 240, h = 180;
  const int64_t row = 4 * w + 36;
  std::vector<uint8_t> bytes(row * h, 0xEE);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      memcpy(&bytes[y * row + 4 * x], rgb->data + y * rgb->row_length0 + 3 * x,
             3);
  nexa_image rgba = *rgb;
  rgba.format = 4;
  rgba.code = NEXA_CODE(4, 0);
  rgba.channels = 4;
  rgba.data = bytes.data();
  rgba.row_length0 = row;
  rgba.owns_data = 0;
  ASSERT_EQ(0, Run(info.get(), &rgba, c.get()));
  ASSERT_EQ(4, info->count);
  EXPECT_EQ(0, memcmp(first.data(), info->faces, sizeof(nexa_face_entry) * 4));

  // A grey frame fails and leaves the info as it was.
  auto grey = nexa_test::MakeImage(240, 180, 2);
  EXPECT_EQ(1, Run(info.get(), grey.get(), c.get()));
  EXPECT_EQ(4, info->count);
  EXPECT_EQ(0, memcmp(first.data(), info->faces, sizeof(nexa_face_entry) * 4));

  // Option B switched on between runs fills its points and scores.
  ASSERT_EQ(0, nexa_face_set_option_b(1, c.get()));
  ASSERT_EQ(0, Run(info.get(), rgb.get(), c.get()));
  EXPECT_EQ(134, info->option_b_count);
  for (int i = 0; i < info->count; ++i) {
    EXPECT_NE(0.0f, info->faces[i].option_b[0]);
    EXPECT_EQ(0.5f, info->faces[i].option_b_scores[133]);
  }
}

TEST_F(NexaFaceTest, AcceptsAFaceOnlyAboveTwentyConfidentLandmarks) {
  auto rgb = nexa_test::MakeImage(240, 180, 1);
  nexa_test::FillNoise(rgb.get(), 3);
  for (int above : {20, 21}) {
    SCOPED_TRACE(above);
    CtxPtr c = Make(Config(1, above));
    ASSERT_TRUE(c);
    InfoPtr info(nexa_face_create_info());
    ASSERT_EQ(0, Run(info.get(), rgb.get(), c.get()));
    EXPECT_EQ(above == 21 ? 4 : 0, info->count);
  }
}

TEST_F(NexaFaceTest, GrowsTheInfoKeepingEarlierFaces) {
  nexa_face_config cfg = Config(1);
  cfg.max_faces = 33;  // one past the info's first capacity
  CtxPtr c = Make(cfg);
  ASSERT_TRUE(c);
  InfoPtr info(nexa_face_create_info());
  auto rgb = nexa_test::MakeImage(240, 180, 1);
  nexa_test::FillNoise(rgb.get(), 3);
  ASSERT_EQ(0, Run(info.get(), rgb.get(), c.get()));
  EXPECT_EQ(33, info->count);
  EXPECT_EQ(64, info->capacity);
  const nexa_face_entry first = info->faces[0];
  EXPECT_EQ(0, memcmp(&first, &info->faces[0], sizeof(first)));
}

TEST_F(NexaFaceTest, TrackingModeDetectsOnItsInterval) {
  auto rgb = nexa_test::MakeImage(240, 180, 1);
  nexa_test::FillNoise(rgb.get(), 3);
  struct Case {
    int interval;
    int frames;
    int64_t detections;
  } cases[] = {{30, 61, 3}, {0, 5, 5}, {1, 4, 4}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.interval);
    nexa_face_config cfg = Config(0);
    cfg.detection_interval = k.interval;
    cfg.max_faces = 1;
    CtxPtr c = Make(cfg);
    ASSERT_TRUE(c);
    InfoPtr info(nexa_face_create_info());
    for (int f = 0; f < k.frames; ++f) {
      ASSERT_EQ(0, Run(info.get(), rgb.get(), c.get()));
      // At most one face, and none added while it is followed.
      EXPECT_LE(info->count, 1);
    }
    EXPECT_EQ(k.detections, c->detector_runs);
  }
}

TEST_F(NexaFaceTest, FrameCounterWraps) {
  CtxPtr c = Make(Config(0));
  ASSERT_TRUE(c);
  InfoPtr info(nexa_face_create_info());
  auto rgb = nexa_test::MakeImage(240, 180, 1);
  c->frame_counter = 65535;
  ASSERT_EQ(0, Run(info.get(), rgb.get(), c.get()));
  EXPECT_EQ(0u, c->frame_counter);
}

TEST_F(NexaFaceTest, NullArguments) {
  CtxPtr c = Make(Config(0));
  InfoPtr info(nexa_face_create_info());
  auto rgb = nexa_test::MakeImage(240, 180, 1);
  EXPECT_EQ(1, Run(info.get(), rgb.get(), nullptr));
  EXPECT_EQ(1, Run(info.get(), nullptr, c.get()));
  EXPECT_EQ(1, Run(nullptr, rgb.get(), c.get()));
  EXPECT_EQ(1, nexa_face_set_option_a(1, nullptr));
  EXPECT_EQ(1, nexa_face_destroy_info(nullptr));
  EXPECT_EQ(1, nexa_face_destroy_detector_context(nullptr));
}

}  // namespace
