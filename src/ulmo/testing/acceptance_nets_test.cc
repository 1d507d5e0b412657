// The synthetic hair, face-shape, pose and U-net nets end to end: an RGBA
// image through CV::ImageProcess into the session input (the face-shape
// net takes a host tensor), the session run at 1, 4 and 8 threads with
// bit-identical outputs, and the host output within 1e-3 of the torch
// forward pass of the same layer table. CI runs reduced inputs;
// ULMO_FULL_SWEEP (scripts/soak.sh) the real sizes.
#include "ulmo/testing/acceptance_nets.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testing/peer_check.h"
#include "testing/py_oracle.h"
#include "ulmo/core/interpreter.h"
#include "ulmo/core/session.h"
#include "ulmo/cv/image_process.h"
#include "ulmo/testing/layer_table.h"

namespace Ulmo {
namespace test_acceptance_nets {

// Only the variable's presence counts, so ULMO_FULL_SWEEP=0 selects the full sizes too.
bool FullSweep() {
  return std::getenv("ULMO_FULL_SWEEP") != nullptr;
}

// Together these map a byte to [-1, 1]: 0 becomes -1 and 255 becomes 1. Infer and the reference
// input in the test both use them, so the two stay in step.
constexpr float kMean = 127.5f;
constexpr float kNormal = 1.0f / 127.5f;

struct Inference {
  // Starting from a failure code makes each early return before the run show up as a failed
  // inference.
  ErrorCode code = NotResized;
  std::vector<int> shape;
  std::vector<float> values;
};

// One inference: the image (or the host values) in, the host output back.
Inference Infer(const std::vector<uint8_t>& model,
                const std::vector<int>& input,
                const std::vector<uint8_t>& rgba,
                const std::vector<float>& values,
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
  // Four extents mean an image net, fed from rgba; otherwise values is copied in and rgba is not
  // read.
  if (input.size() == 4) {
    const float mean[3] = {kMean, kMean, kMean};
    const float normal[3] = {kNormal, kNormal, kNormal};
    auto process =
        CV::ImageProcess::create(CV::RGBA, CV::RGB, mean, 3, normal, 3);
    if (process->convert(rgba.data(), input[3], input[2], 0, x) != Success)
      return r;
  } else {
    Tensor host(x, Tensor::CAFFE, true);
    // The copy length comes from values, so values must not hold more floats than the input tensor
    // has elements.
    std::memcpy(host.buffer(), values.data(), values.size() * sizeof(float));
    if (!x->copyFromHostTensor(&host))
      return r;
  }
  r.code = net->runSession(session);
  Tensor* y = net->getSessionOutput(session, "y");
  // If the output is missing or cannot be copied after a good run, code stays Success with shape
  // and values empty, and the caller's comparisons are what fail.
  if (r.code != Success || !y)
    return r;
  Tensor host(y, Tensor::CAFFE, true);
  if (!y->copyToHostTensor(&host))
    return r;
  r.shape = y->shape();
  // The values are copied out because the interpreter and the host tensor both end with this call.
  r.values.assign(host.host<float>(), host.host<float>() + host.elementSize());
  return r;
}

TEST(AcceptanceNetsTest, MatchTorchAtEveryThreadCount) {
  TAVO_REQUIRE_PEERS(test::PyOracle::MissingReason({"numpy", "torch"}));
  const bool full = FullSweep();
  // The reduced sizes keep to the multiples the nets need. The pose net's width of 40 also reaches
  // an odd 5 at 1/8 scale.
  const std::vector<testkit::AcceptanceNet> nets = {
      full ? testkit::hairNet(224, 224) : testkit::hairNet(64, 64),
      testkit::faceShapeNet(),
      full ? testkit::poseNet(320, 192) : testkit::poseNet(64, 40),
      full ? testkit::unetNet(256, 256) : testkit::unetNet(64, 64),
  };
  test::PyOracle py;
  std::string script;
  std::vector<Inference> runs;
  // Fixed seeds: one generator supplies the inputs of all the nets in turn, and the nets' weights
  // use seeds 1 to 4.
  std::mt19937 rng(120);
  uint32_t seed = 1;
  for (const auto& a : nets) {
    SCOPED_TRACE(a.name);
    // All nets share one oracle and one script, so the prefix keeps their arrays apart.
    const std::string prefix = std::string(a.name) + "_";
    const testkit::LayerNet net =
        testkit::buildLayerNet(a.input, a.layers, seed++, prefix);
    // When a layer is refused the model is empty and the script holds the reason, hence its use as
    // the message.
    ASSERT_FALSE(net.model.empty()) << net.script;
    for (const auto& w : net.weights)
      ASSERT_TRUE(py.PutFloat32(w.name, w.values, w.shape));
    std::vector<uint8_t> rgba;
    std::vector<float> values;
    if (a.input.size() == 4) {
      const int h = a.input[2], w = a.input[3];
      rgba.resize(static_cast<size_t>(h) * w * 4);
      for (uint8_t& b : rgba)
        b = static_cast<uint8_t>(rng() & 0xff);
      // What the image process hands the net, computed the same way.
      values.resize(static_cast<size_t>(3) * h * w);
      for (int c = 0; c < 3; ++c)
        for (int i = 0; i < h * w; ++i)
          values[c * h * w + i] =
              (static_cast<float>(rgba[4 * i + c]) - kMean) * kNormal;
    } else {
      std::uniform_real_distribution<float> d(-1.0f, 1.0f);
      values.resize(a.input[1]);
      for (float& v : values)
        v = d(rng);
    }
    ASSERT_TRUE(
        py.PutFloat32(prefix + "x", values,
                      std::vector<int64_t>(a.input.begin(), a.input.end())));
    script += net.script;
    Inference first;
    for (int threads : {1, 4, 8}) {
      Inference r = Infer(net.model, a.input, rgba, values, threads);
      ASSERT_EQ(Success, r.code) << threads << " threads";
      // One thread has to come first in the list, since its run is the baseline the others must
      // equal exactly.
      if (threads == 1) {
        first = r;
        EXPECT_EQ(net.outputShape, r.shape);
      } else {
        EXPECT_EQ(first.values, r.values) << threads << " threads";
      }
    }
    runs.push_back(first);
  }
  std::string error;
  // The script runs once, after all sessions, and runs[n] matches nets[n] because a failed ASSERT
  // leaves the test before a gap can form.
  ASSERT_TRUE(py.Run(script, &error)) << error;
  for (size_t n = 0; n < nets.size(); ++n) {
    SCOPED_TRACE(nets[n].name);
    std::vector<int64_t> shape;
    const std::vector<double> want =
        py.GetAsDoubles(std::string(nets[n].name) + "_y", &shape);
    ASSERT_EQ(std::vector<int>(shape.begin(), shape.end()), runs[n].shape);
    ASSERT_EQ(want.size(), runs[n].values.size());
    double worst = 0;
    size_t at = 0;
    for (size_t e = 0; e < want.size(); ++e) {
      const double d = std::fabs(want[e] - runs[n].values[e]);
      if (!(d <= worst)) {
        worst = d;
        at = e;
      }
    }
    EXPECT_LE(worst, 1e-3) << "at " << at;
    // Recorded on a pass as well, so the report shows how much of the tolerance was used.
    RecordProperty(std::string(nets[n].name) + "_max_abs_error",
                   (testing::Message() << worst).GetString());
  }
}

}  // namespace test_acceptance_nets
}  // namespace Ulmo
