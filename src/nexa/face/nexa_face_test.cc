// The face detection interface on designed weights: the detector finds a
// face at every surviving prior and the landmark network puts the same
// points into every crop, so the cases turn on the interface's own rules.
#include "nexa/face/nexa_face.h"

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "nexa/nexa.h"
#include "nexa/nexa_base.h"
#include "nexa/testing/face_recipes.h"
#include "nexa/testing/image_fixtures.h"
#include "nexa/testing/model_writer.h"
#include "nexa/testing/stdout_capture.h"
#include "testing/temp_dir.h"

namespace {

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
    ASSERT_TRUE(
        nexa_test::WriteModel(face_, nexa_test::DetectorFacesEverywhere()));
    for (int above : {20, 21}) {
      landmark_[above] =
          dir_.path() + "/landmark" + std::to_string(above) + ".model";
      ASSERT_TRUE(nexa_test::WriteModel(landmark_[above],
                                        nexa_test::LandmarksOnAGrid(above)));
    }
  }
  nexa_face_config Config(uint32_t mode, int above = 21) {
    nexa_face_config c = {};
    c.mode = mode;
    c.size_index = 0;
    c.score_threshold = 0.8f;
    c.detection_interval = 30;
    c.max_faces = 2;  // each face costs a landmark run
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
  ASSERT_EQ(2, info->count);
  EXPECT_EQ(106, info->landmark_count);
  EXPECT_EQ(0, info->option_b_count);
  std::vector<nexa_face_entry> first(info->faces, info->faces + 2);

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
  ASSERT_EQ(2, info->count);
  EXPECT_EQ(0, memcmp(first.data(), info->faces, sizeof(nexa_face_entry) * 2));

  // A grey frame fails and leaves the info as it was.
  auto grey = nexa_test::MakeImage(240, 180, 2);
  EXPECT_EQ(1, Run(info.get(), grey.get(), c.get()));
  EXPECT_EQ(2, info->count);
  EXPECT_EQ(0, memcmp(first.data(), info->faces, sizeof(nexa_face_entry) * 2));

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
    EXPECT_EQ(above == 21 ? 2 : 0, info->count);
  }
}

TEST_F(NexaFaceTest, GrowsTheInfoKeepingEarlierFaces) {
  nexa_face_config cfg = Config(1);
  cfg.max_faces = 33;  // one past the info's first capacity
  CtxPtr c = Make(cfg);
  ASSERT_TRUE(c);
  // The same image within the first capacity: the 32 faces the grown
  // record must still hold, in order.
  cfg.max_faces = 32;
  CtxPtr within = Make(cfg);
  ASSERT_TRUE(within);
  InfoPtr info(nexa_face_create_info());
  auto rgb = nexa_test::MakeImage(240, 180, 1);
  nexa_test::FillNoise(rgb.get(), 3);
  ASSERT_EQ(0, Run(info.get(), rgb.get(), within.get()));
  ASSERT_EQ(32, info->count);
  ASSERT_EQ(32, info->capacity);
  const std::vector<nexa_face_entry> earlier(info->faces, info->faces + 32);
  // Growing the record on the next run keeps them, and adds the 33rd.
  ASSERT_EQ(0, Run(info.get(), rgb.get(), c.get()));
  EXPECT_EQ(33, info->count);
  EXPECT_EQ(64, info->capacity);
  for (int i = 0; i < 32; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(0, memcmp(&earlier[i], &info->faces[i], sizeof(earlier[i])));
  }
  EXPECT_NE(0, memcmp(&earlier[31], &info->faces[32], sizeof(earlier[31])));
  EXPECT_NE(0.0f, info->faces[32].box[2] - info->faces[32].box[0]);
}

TEST_F(NexaFaceTest, TrackingModeDetectsOnItsInterval) {
  auto rgb = nexa_test::MakeImage(240, 180, 1);
  nexa_test::FillNoise(rgb.get(), 3);
  // The whole 61 frames and ten faces with NEXA_FULL_SWEEP (scripts/soak.sh);
  // by default the frames around each boundary, one face.
  const bool full = getenv("NEXA_FULL_SWEEP") != nullptr;
  std::vector<int> interval30;
  if (full) {
    for (int v = 0; v <= 60; ++v)
      interval30.push_back(v);
  } else {
    interval30 = {0, 1, 29, 30, 31, 59, 60, 61};
  }
  struct Case {
    const char* name;
    int interval;
    int above;  // landmark scores above 0.8: 20 never accepts a face
    int faces;  // maximum faces, and the faces followed at the end
    std::vector<int> counters;
    std::vector<int> want;
  } cases[] = {
      {"followed, interval 30", 30, 21, 1, interval30, {0, 30, 60}},
      {"ten followed, interval 30", 30, 21, 10, interval30, {0, 30, 60}},
      {"none followed, interval 30", 30, 20, 1, {0, 1, 2}, {0, 1, 2}},
      {"interval 0 means every frame", 0, 21, 1, {0, 1, 2}, {0, 1, 2}},
      {"interval 1", 1, 21, 1, {0, 1, 2}, {0, 1, 2}},
  };
  for (const Case& k : cases) {
    if (k.faces > 1 && !full)
      continue;
    SCOPED_TRACE(k.name);
    nexa_face_config cfg = Config(0, k.above);
    cfg.detection_interval = k.interval;
    cfg.max_faces = k.faces;
    CtxPtr c = Make(cfg);
    ASSERT_TRUE(c);
    InfoPtr info(nexa_face_create_info());
    std::vector<int> detected_at;
    std::vector<int32_t> first_ids;
    for (int counter : k.counters) {
      c->frame_counter = counter;
      const int64_t runs = c->detector_runs;
      ASSERT_EQ(0, Run(info.get(), rgb.get(), c.get()));
      if (c->detector_runs != runs)
        detected_at.push_back(counter);
      // People all over the frame: never more faces than the maximum, and
      // a followed face is never replaced by a new one.
      ASSERT_LE(info->count, k.faces);
      if (k.above != 21)
        continue;
      std::vector<int32_t> ids(c->track_ids, c->track_ids + k.faces);
      if (first_ids.empty())
        first_ids = ids;
      EXPECT_EQ(first_ids, ids) << counter;
    }
    EXPECT_EQ(k.want, detected_at);
    EXPECT_EQ(k.above == 21 ? k.faces : 0, info->count);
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

// Every allocation of the record, the context and its run buffers refused
// in turn: null or code 2, the info untouched, and nothing leaked (LSan).
TEST_F(NexaFaceTest, OutOfMemory) {
  const nexa_face_config cfg = Config(0);
  {
    nexa_test::StdoutCapture quiet;
    for (int n : {1, 2}) {
      nexa_fail_nth_allocation(n);
      EXPECT_FALSE(nexa_face_create_info()) << n;
    }
  }
  // A context takes about 1600 blocks; every one of them refused in turn
  // with NEXA_FULL_SWEEP (scripts/soak.sh), a sample by default.
  const bool full = getenv("NEXA_FULL_SWEEP") != nullptr;
  std::vector<int> refused = {1, 2, 3, 40, 400, 1000};
  for (int n = 1; full; ++n) {
    nexa_test::StdoutCapture quiet;
    nexa_fail_nth_allocation(n);
    nexa_face_detector_context* c = nexa_face_create_detector_context(&cfg);
    nexa_fail_nth_allocation(0);
    if (c) {
      nexa_face_destroy_detector_context(&c);
      RecordProperty("context_blocks", n - 1);
      break;
    }
  }
  for (int n : refused) {
    nexa_test::StdoutCapture quiet;
    nexa_fail_nth_allocation(n);
    EXPECT_FALSE(CtxPtr(nexa_face_create_detector_context(&cfg))) << n;
    nexa_fail_nth_allocation(0);
  }

  CtxPtr c = Make(cfg);
  ASSERT_TRUE(c);
  InfoPtr info(nexa_face_create_info());
  ASSERT_TRUE(info);
  auto rgb = nexa_test::MakeImage(120, 90, 1);
  nexa_test::FillNoise(rgb.get(), 3);
  ASSERT_EQ(0, Run(info.get(), rgb.get(), c.get()));
  const int count = info->count;
  // Tracking mode's buffers are seven blocks.
  for (int n = 1; n <= 7; ++n) {
    SCOPED_TRACE(n);
    nexa_test::StdoutCapture quiet;
    nexa_fail_nth_allocation(n);
    EXPECT_EQ(2, nexa_face_alloc_buffers(c.get()));
    nexa_fail_nth_allocation(0);
    EXPECT_FALSE(c->boxes);
    EXPECT_FALSE(c->slots);
    EXPECT_FALSE(c->track_ids);
  }
  // A run makes them again; each of its blocks refused in turn fails the
  // run with the info as it was.
  nexa_fail_nth_allocation(1);
  EXPECT_EQ(2, Run(info.get(), rgb.get(), c.get()));
  nexa_fail_nth_allocation(0);
  EXPECT_EQ(count, info->count);
  int n = 2;
  for (;; ++n) {
    nexa_fail_nth_allocation(n);
    const int ret = Run(info.get(), rgb.get(), c.get());
    nexa_fail_nth_allocation(0);
    if (ret == 0)
      break;
    EXPECT_EQ(count, info->count) << n;
    ASSERT_LT(n, 100);
  }
  EXPECT_TRUE(c->boxes);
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
