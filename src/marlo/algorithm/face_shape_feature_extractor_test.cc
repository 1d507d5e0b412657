// The face-shape feature network on the real interpreter, with models built
// from landed operators: the input placement is read back through a slice
// of the input, and networks of the wrong shape are refused.
#include "marlo/algorithm/face_shape_feature_extractor.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "marlo/engine/testing/test_entry.h"
#include "testing/temp_dir.h"
#include "ulmo/testing/model_builder.h"

namespace marlo {
namespace algorithm {
namespace {

// Input {1, 215} sliced at `cut`: "out" is the part from `cut` on when
// `tail`, else the part before it.
std::string FxSliceModel(const test::ScopedTempDir& dir, int cut, bool tail) {
  Ulmo::testkit::ModelBuilder b;
  const int x = b.addInput("x", {1, 215});
  const int head = b.addTensor(tail ? "zz_head" : "out");
  const int rest = b.addTensor(tail ? "out" : "zz_rest");
  Ulmo::SliceParamsT slice;
  slice.axis = 1;
  slice.slicePoints = {cut};
  b.addOp(Ulmo::OpType::Slice, "slice", {x}, {head, rest},
          Ulmo::testkit::makeParam(Ulmo::OpParameter::SliceParams, slice));
  b.addOutputName("out");
  const std::vector<uint8_t> bytes = b.finish();
  const std::string path =
      dir.path() + "/slice" + std::to_string(cut) + ".ulmo";
  EXPECT_TRUE(
      test::WriteStringToFile(path, std::string(bytes.begin(), bytes.end())));
  return path;
}

std::vector<Vec2> FxPoints(int n) {
  std::vector<Vec2> p(n);
  for (int i = 0; i < n; ++i)
    p[i] = Vec2{0.01f * i, -0.02f * i};
  return p;
}

TEST(FaceShapeFeatureExtractorTest, RefusesWhatItCannotRun) {
  MarloLogCapture log;
  test::ScopedTempDir dir;
  FaceShapeFeatureExtractor extractor;
  EXPECT_EQ(-1, extractor.Init(dir.path() + "/missing.ulmo"));
  EXPECT_EQ(1, log.Count(6, "Create FaceShapeFeatureExtractor Net failed\n"));

  // 128 outputs instead of 64.
  EXPECT_EQ(-2, extractor.Init(FxSliceModel(dir, 128, false)));
  EXPECT_FALSE(extractor.HasNetwork());
  EXPECT_EQ(1, log.Count(6,
                         "Create FaceShapeFeatureExtractor Net failed, tensor "
                         "type(in:2, out:2), tensor size(in:215, out:128)\n"));
  std::vector<float> feature = {7.f};
  EXPECT_EQ(-1, extractor.Inference(FxPoints(106), &feature, 0.f, 0.f));
  EXPECT_EQ(1, log.Count(6,
                         "FaceShapeFeatureExtractor Inference failed, net "
                         "is null\n"));

  ASSERT_EQ(0, extractor.Init(FxSliceModel(dir, 151, true)));
  EXPECT_EQ(-2, extractor.Inference(FxPoints(105), &feature, 0.f, 0.f));
  EXPECT_EQ(1, log.Count(6,
                         "FaceShapeFeatureExtractor Inference failed, "
                         "input point size(105) not equal 106\n"));
  EXPECT_EQ(std::vector<float>{7.f}, feature);
}

TEST(FaceShapeFeatureExtractorTest, PlacesLandmarksAndPose) {
  // Elements 151..214 come back: landmarks 75.5..100, then the pose over
  // 101 and 102, then the zeroed tail.
  test::ScopedTempDir dir;
  FaceShapeFeatureExtractor extractor;
  ASSERT_EQ(0, extractor.Init(FxSliceModel(dir, 151, true)));
  const std::vector<Vec2> points = FxPoints(106);
  std::vector<float> feature;
  for (int run = 0; run < 2; ++run) {
    ASSERT_EQ(0, extractor.Inference(points, &feature, 0.25f, -0.5f));
    ASSERT_EQ(64u, feature.size());
    for (int e = 151; e < 215; ++e) {
      float want;
      if (e == 202)
        want = -0.5f;  // yaw
      else if (e == 203)
        want = 0.f;
      else if (e == 204)
        want = 0.25f;  // pitch
      else if (e >= 212)
        want = 0.f;  // past the landmarks, never written
      else
        want = e % 2 ? points[e / 2].y : points[e / 2].x;
      EXPECT_EQ(want, feature[e - 151]) << "element " << e;
    }
  }
}

}  // namespace
}  // namespace algorithm
}  // namespace marlo
