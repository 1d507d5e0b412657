#include "pose/air_model_session.h"

#include <cmath>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "pose/testing/segment_models.h"
#include "testing/temp_dir.h"

namespace {

// From a path and from a buffer: shapes as (N, C, H, W), a run copies the
// host input through the session into the host output, release empties.
TEST(AirModelSessionTest, LoadsRunsAndReleases) {
  const std::vector<uint8_t> model = pose_testing::TinySegmenter(5, 3);
  test::ScopedTempDir dir;
  ASSERT_TRUE(pose_testing::WriteModel(dir.path(), 0, model));
  const std::string path = dir.path() + "/bokeh_b.ulmo";
  for (bool fromFile : {true, false}) {
    SCOPED_TRACE(fromFile ? "file" : "buffer");
    air_model_session holder;
    testing::internal::CaptureStdout();
    const bool loaded =
        fromFile ? air_model_load(&holder, path.c_str(), nullptr, 0)
                 : air_model_load(&holder, nullptr, model.data(), model.size());
    // Forward type 1 has no runtime here: the CPU takes the session.
    EXPECT_THAT(
        testing::internal::GetCapturedStdout(),
        testing::HasSubstr("Can't Find type=1 backend, use 0 instead\n"));
    ASSERT_TRUE(loaded);
    int in[4], out[4];
    air_model_input_shape(&holder, in);
    air_model_output_shape(&holder, out);
    EXPECT_EQ((std::vector<int>{1, 3, 3, 5}), std::vector<int>(in, in + 4));
    EXPECT_EQ((std::vector<int>{1, 2, 3, 5}), std::vector<int>(out, out + 4));

    // Host input is channel-last: pixel p, channel c at p * 3 + c.
    float* x = air_model_input_data(&holder);
    for (int p = 0; p < 15; ++p) {
      x[p * 3 + 0] = p < 5 ? 255.0f : (p < 10 ? 128.0f : 0.0f);
      x[p * 3 + 1] = 77.0f;  // ignored by the model
      x[p * 3 + 2] = 200.0f;
    }
    ASSERT_TRUE(air_model_run(&holder));
    const float* y = air_model_output_data(&holder);
    for (int c = 0; c < 2; ++c) {
      for (int p = 0; p < 15; ++p) {
        const float expected = p < 5 ? 1.0f : (p < 10 ? 0.5f : 0.0f);
        EXPECT_NEAR(expected, y[c * 15 + p], 1e-6) << c << " " << p;
      }
    }
    air_model_release(&holder);
    EXPECT_EQ(nullptr, holder.session);
    EXPECT_EQ(nullptr, holder.interpreter);
    EXPECT_EQ(nullptr, air_model_input_data(&holder));
    EXPECT_FALSE(air_model_run(&holder));
  }
}

TEST(AirModelSessionTest, BadSourcesLeaveNoModel) {
  const std::vector<uint8_t> model = pose_testing::TinySegmenter(4, 4);
  const std::vector<uint8_t> cut(model.begin(),
                                 model.begin() + model.size() / 2);
  air_model_session holder;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(
      air_model_load(&holder, "/nonexistent/bokeh_b.ulmo", nullptr, 0));
  EXPECT_FALSE(air_model_load(&holder, nullptr, cut.data(), cut.size()));
  // Neither a path nor a buffer: the (empty) holder is kept.
  EXPECT_FALSE(air_model_load(&holder, nullptr, nullptr, 0));
  testing::internal::GetCapturedStdout();
  int shape[4] = {9, 9, 9, 9};
  air_model_input_shape(&holder, shape);
  EXPECT_EQ((std::vector<int>{0, 0, 0, 0}), std::vector<int>(shape, shape + 4));
}

}  // namespace
