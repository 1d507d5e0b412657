// The face-shape feature network on the real interpreter: the input
// placement is read back through a slice of the input, networks of the
// wrong shape are refused, and a fully connected 215 -> 64 network with a
// per-channel leaky rectifier matches numpy.
#include "marlo/algorithm/face_shape_feature_extractor.h"

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "marlo/engine/testing/test_entry.h"
#include "testing/peer_check.h"
#include "testing/py_oracle.h"
#include "testing/temp_dir.h"
#include "ulmo/testing/model_builder.h"

namespace marlo {
namespace algorithm {
namespace {

// Input {1, 215} sliced at `cut`: "out" is the part from `cut` on.
std::string FxSliceModel(const test::ScopedTempDir& dir, int cut) {
  // A slice does no arithmetic, so the output shows exactly what the extractor put into its input
  // buffer.
  Ulmo::testkit::ModelBuilder b;
  const int x = b.addInput("x", {1, 215});
  const int head = b.addTensor("zz_head");
  const int rest = b.addTensor("out");
  Ulmo::SliceParamsT slice;
  slice.axis = 1;
  // One cut makes two parts. Cutting at 151 leaves 0..150 in the head and 151..214 in "out", which
  // is 64 values, the output size Init insists on.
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

// x rises by 0.01 and y falls by 0.02 per landmark, so a swapped pair or a shifted index changes
// the value read back. Landmark 80 is (0.8, -1.6).
std::vector<Vec2> FxPoints(int n) {
  std::vector<Vec2> p(n);
  for (int i = 0; i < n; ++i)
    p[i] = Vec2{0.01f * i, -0.02f * i};
  return p;
}

// The trained network's form: input {1, 215} -> InnerProduct (`outputs`,
// with bias) -> PReLU (a slope per output).
struct FxDenseNet {
  // The parameters are kept beside the model's path so that the test can repeat the calculation in
  // numpy. Weights lie row by row, 215 for each output.
  std::vector<float> weights, bias, slopes;
  std::string path;
};

FxDenseNet FxDenseModel(const test::ScopedTempDir& dir, int outputs = 64) {
  FxDenseNet net;
  // A fixed seed, so repeated runs build the same network.
  std::mt19937 rng(27104);
  std::uniform_real_distribution<float> d(-0.1f, 0.1f);
  net.weights.resize(outputs * 215);
  for (float& w : net.weights)
    w = d(rng);
  net.bias.resize(outputs);
  for (float& b : net.bias)
    b = 5.f * d(rng);
  net.slopes.resize(outputs);
  // Every output gets a slope of its own, 0.25 up to 0.88 for 64 outputs, so a rectifier that used
  // a single slope or the wrong channel's would not match.
  for (int c = 0; c < outputs; ++c)
    net.slopes[c] = 0.25f + 0.01f * c;
  Ulmo::testkit::ModelBuilder b;
  const int x = b.addInput("x", {1, 215});
  const int fc = b.addTensor("fc");
  Ulmo::InnerProductParamsT ip;
  ip.outputCount = outputs;
  ip.weight = net.weights;
  ip.bias = net.bias;
  b.addOp(Ulmo::OpType::InnerProduct, "fc", {x}, {fc},
          Ulmo::testkit::makeParam(Ulmo::OpParameter::InnerProductParams, ip));
  Ulmo::PReluParamsT prelu;
  prelu.slopeCount = outputs;
  prelu.slopes = net.slopes;
  b.addOp(Ulmo::OpType::PReLU, "prelu", {fc}, {b.addTensor("out")},
          Ulmo::testkit::makeParam(Ulmo::OpParameter::PReluParams, prelu));
  b.addOutputName("out");
  const std::vector<uint8_t> bytes = b.finish();
  // The output count is part of the name, so networks of different sizes can share the directory.
  net.path = dir.path() + "/dense" + std::to_string(outputs) + ".ulmo";
  EXPECT_TRUE(test::WriteStringToFile(net.path,
                                      std::string(bytes.begin(), bytes.end())));
  return net;
}

TEST(FaceShapeFeatureExtractorTest, RefusesWhatItCannotRun) {
  MarloLogCapture log;
  test::ScopedTempDir dir;
  FaceShapeFeatureExtractor extractor;
  // One extractor goes through all the refusals in turn, which also shows that Init can be called
  // again after a failure.
  EXPECT_EQ(-1, extractor.Init(dir.path() + "/missing.ulmo"));
  EXPECT_EQ(1, log.Count(6, "Create FaceShapeFeatureExtractor Net failed\n"));

  // 128 outputs instead of 64.
  EXPECT_EQ(-2, extractor.Init(FxDenseModel(dir, 128).path));
  // A refused model must not stay behind half set up: the next Inference has to report a missing
  // network instead of running this one.
  EXPECT_FALSE(extractor.HasNetwork());
  EXPECT_EQ(1, log.Count(6,
                         "Create FaceShapeFeatureExtractor Net failed, tensor "
                         "type(in:2, out:2), tensor size(in:215, out:128)\n"));
  // The single 7 is a marker. It has to survive both refused calls below, which shows that
  // `feature` is left alone on failure.
  std::vector<float> feature = {7.f};
  EXPECT_EQ(-1, extractor.Inference(FxPoints(106), &feature, 0.f, 0.f));
  EXPECT_EQ(1, log.Count(6,
                         "FaceShapeFeatureExtractor Inference failed, net "
                         "is null\n"));

  // This model has the accepted sizes, so the call after it gets past the network check and is
  // refused for its 105 points.
  ASSERT_EQ(0, extractor.Init(FxSliceModel(dir, 151)));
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
  ASSERT_EQ(0, extractor.Init(FxSliceModel(dir, 151)));
  const std::vector<Vec2> points = FxPoints(106);
  std::vector<float> feature;
  // The second pass uses the same session and input buffer. It shows that the tail, zeroed once in
  // Init, still reads 0 after a run and that landmarks and pose are written afresh.
  for (int run = 0; run < 2; ++run) {
    ASSERT_EQ(0, extractor.Inference(points, &feature, 0.25f, -0.5f));
    ASSERT_EQ(64u, feature.size());
    // The pose and tail cases are tested before the general rule because they override it: 202 and
    // 203 would be landmark 101, and 204 the x of landmark 102. Elsewhere even elements are x and
    // odd ones y, so 160 is the x of landmark 80 and 161 its y.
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
      // Exact equality is right here, since the values are copied and not computed.
      EXPECT_EQ(want, feature[e - 151]) << "element " << e;
    }
  }
}

TEST(FaceShapeFeatureExtractorTest, DenseNetworkMatchesNumpy) {
  // Without numpy there is nothing to compare with, so the reason is handed over before any model
  // is built.
  TAVO_REQUIRE_PEERS(test::PyOracle::MissingReason({"numpy"}));
  test::ScopedTempDir dir;
  const FxDenseNet net = FxDenseModel(dir);
  FaceShapeFeatureExtractor extractor;
  ASSERT_EQ(0, extractor.Init(net.path));
  std::vector<Vec2> points = FxPoints(106);
  for (int i = 0; i < 106; ++i)
    points[i] = Vec2{std::sin(0.7f * i), std::cos(1.3f * i)};
  // The two angles differ in size and sign, so an exchange would change the result. Inference
  // takes pitch first, whereas the input holds yaw first.
  const float pitch = 0.3f, yaw = -0.45f;
  std::vector<float> feature;
  ASSERT_EQ(0, extractor.Inference(points, &feature, pitch, yaw));
  ASSERT_EQ(64u, feature.size());

  // The input as the extractor lays it out.
  std::vector<float> x(215, 0.f);
  // Landmarks fill elements 0..211 and the pose is written over them afterwards; the other order
  // would lose it. Elements 212..214 keep the 0 they were created with.
  for (int i = 0; i < 106; ++i) {
    x[2 * i] = points[i].x;
    x[2 * i + 1] = points[i].y;
  }
  x[202] = yaw;
  x[203] = 0.f;
  x[204] = pitch;
  test::PyOracle py;
  ASSERT_TRUE(py.PutFloat32("x", x, {215}));
  // One row per output, so w @ x multiplies a row of 215 weights with the input, matching the
  // order in which the model's weights were stored.
  ASSERT_TRUE(py.PutFloat32("w", net.weights, {64, 215}));
  ASSERT_TRUE(py.PutFloat32("b", net.bias, {64}));
  ASSERT_TRUE(py.PutFloat32("s", net.slopes, {64}));
  std::string error;
  // Computes y = w x + b in double precision, then scales negative values by their own slope:
  // output 10 has slope 0.35, so -2 becomes -0.7.
  ASSERT_TRUE(
      py.Run("import numpy as np\n"
             "L = lambda n: np.load(n + '.npy').astype(np.float64)\n"
             "y = L('w') @ L('x') + L('b')\n"
             "np.save('y.npy', np.where(y < 0, y * L('s'), y))\n",
             &error))
      << error;
  const std::vector<double> want = py.GetAsDoubles("y");
  ASSERT_EQ(64u, want.size());
  int negative = 0;
  for (int c = 0; c < 64; ++c) {
    // The network works in 32-bit floats and the reference in doubles, so a small difference from
    // rounding is allowed.
    EXPECT_NEAR(want[c], feature[c], 1e-5) << "output " << c;
    negative += want[c] < 0;
  }
  // Both sides of the rectifier are exercised.
  EXPECT_LT(8, negative);
  // Together the two bounds ask for at least 9 negative and at least 9 other outputs among the 64.
  // The slopes are positive, so the sign after the rectifier still tells which branch was taken.
  EXPECT_GT(56, negative);
}

}  // namespace
}  // namespace algorithm
}  // namespace marlo
