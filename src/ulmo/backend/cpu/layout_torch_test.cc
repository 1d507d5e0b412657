// Feature maps in either layout: every operator that takes one runs on a
// channel-first (NCHW) input and on a packed (NC4HW4) one, with channel
// counts that fill packs and that leave them partly empty, at batch 1 and
// 3; and the classifier tail (convolution ... inner product, reshape,
// matrix product, softmax) at batches 1, 2, 3 and 7. Each is compared with the
// torch float64 forward pass of the same layer table, all cases in one
// interpreter start.
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testing/peer_check.h"
#include "testing/py_oracle.h"
#include "ulmo/core/interpreter.h"
#include "ulmo/core/model.h"
#include "ulmo/core/session.h"
#include "ulmo/testing/bad_models.h"
#include "ulmo/testing/layer_table.h"
#include "ulmo/testing/model_builder.h"

namespace Ulmo {
namespace test_layout_torch {

using L = testkit::Layer;

constexpr int kChannelFirst = 0;
constexpr int kPacked = 2;
// Relative to max(1, |reference|).
constexpr double kTolerance = 1e-4;
constexpr double kExpTolerance = 3e-4;

struct Inference {
  ErrorCode code = NotResized;
  std::vector<int> shape;
  std::vector<float> values;
};

// Channel-first host values in, the channel-first host output back.
Inference Infer(const std::vector<uint8_t>& model,
                const std::vector<float>& input,
                int threads) {
  Inference r;
  std::unique_ptr<Interpreter> net(
      Interpreter::createFromBuffer(model.data(), model.size()));
  if (!net)
    return r;
  SessionConfig config;
  config.numThread = threads;
  Session* session = net->createSession(config);
  if (!session)
    return r;
  Tensor* x = net->getSessionInput(session, "x");
  if (!x)
    return r;
  Tensor host(x, Tensor::CAFFE, true);
  if (host.elementSize() != static_cast<int>(input.size()))
    return r;
  std::memcpy(host.buffer(), input.data(), input.size() * sizeof(float));
  if (!x->copyFromHostTensor(&host))
    return r;
  r.code = net->runSession(session);
  Tensor* y = net->getSessionOutput(session, "y");
  if (r.code != Success || !y)
    return r;
  Tensor out(y, Tensor::CAFFE, true);
  if (!y->copyToHostTensor(&out))
    return r;
  r.shape = y->shape();
  r.values.assign(out.host<float>(), out.host<float>() + out.elementSize());
  return r;
}

// One net run in both input layouts against one torch reference.
struct Case {
  std::string name;  // also the prefix of its files
  std::vector<int> input;
  std::vector<L> layers;
  double tolerance;
  Inference runs[2];  // channel-first, packed
  std::vector<int> shape;
};

std::vector<float> RandomValues(const std::vector<int>& shape, uint32_t seed) {
  size_t count = 1;
  for (int e : shape)
    count *= static_cast<size_t>(e);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-2.0f, 2.0f);
  std::vector<float> v(count);
  for (float& f : v)
    f = d(rng);
  return v;
}

std::vector<int> WithoutTrailingOnes(std::vector<int> shape) {
  while (shape.size() > 2 && shape.back() == 1)
    shape.pop_back();
  return shape;
}

// Builds and runs the cases of `table` at `threads`, adding their
// references to `script`.
void RunCases(std::vector<Case>& table,
              int threads,
              test::PyOracle& py,
              std::string& script,
              uint32_t& seed) {
  for (Case& c : table) {
    SCOPED_TRACE(c.name);
    const std::string prefix = c.name + "_";
    const int formats[2] = {kChannelFirst, kPacked};
    const std::vector<float> x = RandomValues(c.input, seed);
    for (int f = 0; f < 2; ++f) {
      const testkit::LayerNet net =
          testkit::buildLayerNet(c.input, c.layers, seed, prefix, formats[f]);
      ASSERT_FALSE(net.model.empty()) << net.script;
      if (f == 0) {
        for (const auto& w : net.weights)
          ASSERT_TRUE(py.PutFloat32(w.name, w.values, w.shape));
        ASSERT_TRUE(py.PutFloat32(
            prefix + "x", x,
            std::vector<int64_t>(c.input.begin(), c.input.end())));
        script += net.script;
        c.shape = net.outputShape;
      }
      c.runs[f] = Infer(net.model, x, threads);
    }
    ++seed;
  }
}

// A misread layout is off by the size of the values; the exponential's
// approximation (sigmoid, softmax) is within 1.5e-4 of exp.
std::vector<Case> FeatureMapCases() {
  struct Op {
    const char* name;
    std::vector<L> layers;
    double tolerance = kTolerance;
  };
  const std::vector<Op> ops = {
      {"unary", {L::sigmoid()}, kExpTolerance},
      {"relu6", {L::relu6()}},
      {"prelu", {L::prelu()}},
      {"binary", {L::bias()}},
      {"scale", {L::scale()}},
      {"maxpool", {L::maxPool(3, 2, 1)}},
      {"avgpool", {L::avgPool(2, 2)}},
      {"conv", {L::conv(5, 3, 1, 1, 1)}},
      {"depthwise", {L::depthwise(3, 2, 1)}},
      {"deconv", {L::deconv(3, 2, 2, 0)}},
      {"interp", {L::interp(2, 2)}},
      {"gridsample", {L::gridSample()}},
      {"concat", {L::relu(), L::concat({-1, 0})}},
      {"slice", {L::slice()}},
      {"softmax", {L::softmax()}, kExpTolerance},
      {"innerproduct", {L::innerProduct(6)}},
  };
  std::vector<Case> cases;
  for (const Op& op : ops) {
    for (int batch : {1, 3}) {
      for (int channels : {1, 2, 3, 4, 5, 17}) {
        Case c;
        c.name = std::string(op.name) + "_n" + std::to_string(batch) + "_c" +
                 std::to_string(channels);
        c.input = {batch, channels, 5, 6};
        c.layers = op.layers;
        c.tolerance = op.tolerance;
        cases.push_back(std::move(c));
      }
    }
  }
  // Scale after an inner product: a two-dimensional feature map.
  for (int channels : {3, 8}) {
    Case c;
    c.name = "scale_2d_c" + std::to_string(channels);
    c.input = {2, channels, 3, 3};
    c.layers = {L::innerProduct(channels), L::reshape({0, -1}), L::scale()};
    c.tolerance = kTolerance;
    cases.push_back(std::move(c));
  }
  return cases;
}

// conv -> scale -> ReLU -> depthwise -> global pooling, then the products:
// the packed [N, C, 1, 1] map reshaped to rows, its matrix product read as
// rows at every batch, and the softmax over the result. The last product's
// weights are small, so that the logits stay close together where the
// exponential's approximation is exact to float rounding: the whole tail is
// then held to 1e-5.
std::vector<Case> ClassifierTailCases() {
  constexpr float kGain = 0.05f;
  const std::vector<L> head = {L::conv(8, 3, 1, 1), L::scale(), L::relu(),
                               L::depthwise(3, 1, 1, 2), L::avgPool(6, 6)};
  struct Tail {
    const char* name;
    std::vector<L> layers;
  };
  const std::vector<Tail> tails = {
      {"ip_matmul",
       {L::innerProduct(16), L::reshape({0, -1}), L::matMul(10, kGain),
        L::softmax()}},
      {"matmul", {L::reshape({0, -1}), L::matMul(10, kGain), L::softmax()}},
      // Batched products: [N, 4, 2] rows times one matrix.
      {"batchmatmul",
       {L::reshape({0, 4, 2}), L::matMul(3, kGain), L::reshape({0, -1}),
        L::softmax()}},
  };
  std::vector<Case> cases;
  for (const Tail& tail : tails) {
    for (int batch : {1, 2, 3, 7}) {
      Case c;
      c.name = std::string(tail.name) + "_n" + std::to_string(batch);
      c.input = {batch, 3, 6, 6};
      c.layers = head;
      c.layers.insert(c.layers.end(), tail.layers.begin(), tail.layers.end());
      c.tolerance = 1e-5;
      cases.push_back(std::move(c));
    }
  }
  return cases;
}

// Both tables are run and their references computed once for the suite:
// one interpreter start.
class LayoutTorchTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!test::PyOracle::MissingReason({"numpy", "torch"}).empty())
      return;
    feature_maps_ = new std::vector<Case>(FeatureMapCases());
    tails_ = new std::vector<Case>(ClassifierTailCases());
    py_ = new test::PyOracle();
    // One thread: the references are small, and the machine is shared with
    // the other suites.
    std::string script = "import torch\ntorch.set_num_threads(1)\n";
    uint32_t seed = 1;
    RunCases(*feature_maps_, 2, *py_, script, seed);
    RunCases(*tails_, 3, *py_, script, seed);
    error_ = new std::string();
    if (!py_->Run(script, error_) && error_->empty())
      *error_ = "the script failed";
  }
  static void TearDownTestSuite() {
    delete feature_maps_;
    delete tails_;
    delete py_;
    delete error_;
    feature_maps_ = tails_ = nullptr;
    py_ = nullptr;
    error_ = nullptr;
  }

  // Each output of each layout against its reference.
  static void Check(const std::vector<Case>* cases) {
    ASSERT_TRUE(cases && error_);
    ASSERT_TRUE(error_->empty()) << *error_;
    for (const Case& c : *cases) {
      SCOPED_TRACE(c.name);
      std::vector<int64_t> shape;
      const std::vector<double> want = py_->GetAsDoubles(c.name + "_y", &shape);
      ASSERT_EQ(std::vector<int>(shape.begin(), shape.end()), c.shape);
      for (int f = 0; f < 2; ++f) {
        SCOPED_TRACE(f == 0 ? "channel-first input" : "packed input");
        const Inference& r = c.runs[f];
        ASSERT_EQ(Success, r.code);
        // An inner product keeps its input's rank: [N, K, 1, 1] for torch's
        // [N, K].
        ASSERT_EQ(WithoutTrailingOnes(c.shape), WithoutTrailingOnes(r.shape));
        ASSERT_EQ(want.size(), r.values.size());
        double worst = 0;
        size_t at = 0;
        for (size_t e = 0; e < want.size(); ++e) {
          const double d = std::fabs(want[e] - r.values[e]) /
                           std::max(1.0, std::fabs(want[e]));
          if (!(d <= worst)) {
            worst = d;
            at = e;
          }
        }
        EXPECT_LE(worst, c.tolerance)
            << "at " << at << ": " << r.values[at] << " for " << want[at];
        RecordProperty(c.name + (f == 0 ? "_nchw" : "_packed") + "_max_error",
                       (testing::Message() << worst).GetString());
      }
    }
  }

  static std::vector<Case>* feature_maps_;
  static std::vector<Case>* tails_;
  static test::PyOracle* py_;
  static std::string* error_;
};

std::vector<Case>* LayoutTorchTest::feature_maps_ = nullptr;
std::vector<Case>* LayoutTorchTest::tails_ = nullptr;
test::PyOracle* LayoutTorchTest::py_ = nullptr;
std::string* LayoutTorchTest::error_ = nullptr;

TEST_F(LayoutTorchTest, FeatureMapOperatorsInEitherLayout) {
  TAVO_REQUIRE_PEERS(test::PyOracle::MissingReason({"numpy", "torch"}));
  Check(feature_maps_);
}

TEST_F(LayoutTorchTest, ClassifierTailAtEveryBatch) {
  TAVO_REQUIRE_PEERS(test::PyOracle::MissingReason({"numpy", "torch"}));
  Check(tails_);
}

// The smallest model that showed the fault: a channel-first input of three
// channels into Scale, whose kernel read and wrote whole packs of four.
std::vector<uint8_t> ScaleOnChannelFirstInput() {
  testkit::ModelBuilder m;
  const int x = m.addInput("x", {1, 3, 4, 4}, 1, kChannelFirst);
  ScaleParamsT p;
  p.channels = 3;
  p.scaleData = {1.0f, 2.0f, 3.0f};
  p.biasData = {0.5f, 0.25f, 0.125f};
  m.addOp(OpType::Scale, "scale", {x}, {m.addTensor("y")},
          testkit::makeParam(OpParameter::ScaleParams, std::move(p)));
  m.addOutputName("y");
  return m.finish();
}

TEST(LayoutSeedTest, ScaleOnChannelFirstInputSeedRuns) {
  const testkit::ModelSeed seed = testkit::ReadCorpusSeed(
      TAVO_ULMO_SCHEMA, "scale_channel_first_3_channels");
  ASSERT_FALSE(seed.second.empty());
  EXPECT_EQ(ScaleOnChannelFirstInput(), seed.second);
  EXPECT_EQ(Success, testkit::RunModelSeed(seed));
}

// Writes the model above as a session fuzzer seed: run with
// --gtest_also_run_disabled_tests --gtest_filter='*WriteLayoutSeeds*'
// and ULMO_FUZZ_SEEDS=src/ulmo/core/session_fuzzer_corpus.
TEST(LayoutSeedTest, DISABLED_WriteLayoutSeeds) {
  ASSERT_TRUE(testkit::WriteModelSeeds(
      {{"scale_channel_first_3_channels", ScaleOnChannelFirstInput()}}))
      << "ULMO_FUZZ_SEEDS names no writable folder";
}

}  // namespace test_layout_torch
}  // namespace Ulmo
