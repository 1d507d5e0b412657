// The four hand networks on random weights against torch rebuilds of their
// layer tables (affine_grid/grid_sample for variant 0, the heat-map softmax
// and expectation for variants 1 and 2), every bound output (and variant
// 0's sampled features) compared at 1e-4 of its largest value. One
// interpreter serves all four. CI runs the smallest detector input;
// NEXA_FULL_SWEEP adds every detector size and both orientations.
#include <math.h>
#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "nexa/hand/nexa_hand_networks.h"
#include "nexa/nexa_base.h"
#include "nexa/testing/hand_recipes.h"
#include "nexa/testing/image_fixtures.h"
#include "nexa/testing/model_writer.h"
#include "nexa/testing/stdout_capture.h"
#include "testing/peer_check.h"
#include "testing/py_oracle.h"
#include "testing/temp_dir.h"

namespace {

// The layer tables' torch rebuild, shared with the benchmarks' ONNX twins.
constexpr char kHtPrelude[] =
    "import runpy\n"
    "globals().update(runpy.run_path(r'" NEXA_HAND_REBUILD_PY "'))\n";

constexpr float kHtSmallScale = 1e-3f;

std::string HtList(std::span<const nexa_test::Block> recipe,
                   bool sizes,
                   int variant) {
  std::string s = "[";
  for (size_t i = 0; i < recipe.size(); ++i) {
    int node = static_cast<int>(i) + 1;
    if (variant >= 1 && i + 1 == recipe.size())
      node = 166;
    else if (variant == 2 && i == 66)
      node = 167;
    s += std::to_string(sizes ? recipe[i].size : node) + ",";
  }
  return s + "]";
}

// One network's run on our side: its bound outputs, by node.
struct HtCase {
  std::string name;
  std::vector<int> nodes;
  std::vector<std::vector<float>> outputs;
};

void HtCapture(nexa_cg* g, HtCase* c) {
  for (int node : c->nodes) {
    nexa_tensor* t = nexa_cg_get_output(g, node);
    ASSERT_TRUE(t) << node;
    ASSERT_EQ(NEXA_LAYOUT_PLAIN, t->layout) << node;
    const auto* v = static_cast<const float*>(t->data);
    c->outputs.emplace_back(v, v + t->count);
  }
}

TEST(NexaHandNetworksTorchTest, RandomWeightsMatchTheTorchRebuilds) {
  TAVO_REQUIRE_PEERS(test::PyOracle::MissingReason({"numpy", "torch"}));
  const bool full = getenv("NEXA_FULL_SWEEP") != nullptr;
  test::ScopedTempDir dir;
  test::PyOracle py;
  std::string script = kHtPrelude;
  std::vector<HtCase> cases;

  // Detector sizes (index, portrait); CI takes the smallest.
  std::vector<std::pair<int, int>> sizes = {{0, 0}};
  if (full)
    sizes = {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {0, 1}, {3, 1}};
  const std::vector<float> wd =
      nexa_test::FillRandom(nexa_test::kHandDetectorRecipe, 21);
  const std::string det_path = dir.path() + "/hand.model";
  ASSERT_TRUE(nexa_test::WriteModel(det_path, wd));
  ASSERT_TRUE(py.PutFloat32("wd", wd, {int64_t(wd.size())}));
  script += "nd = Net('wd', " +
            HtList(nexa_test::kHandDetectorRecipe, true, -1) + ", " +
            HtList(nexa_test::kHandDetectorRecipe, false, -1) + ")\n";
  for (auto [index, portrait] : sizes) {
    nexa_hand_detector_config c = {
        1, 0.6f, 10, index, portrait, det_path.c_str(), nullptr, nullptr};
    nexa_test::StdoutCapture quiet;
    nexa_hand_detector* d = nexa_hand_detector_create(&c);
    ASSERT_TRUE(d);
    auto image = nexa_test::MakeImage(d->input_width, d->input_height, 1);
    nexa_test::FillNoise(image.get(), 5 + index);
    nexa_hand_box boxes[32];
    int n = 0;
    ASSERT_EQ(0, nexa_hand_detector_run(boxes, &n, 32, image.get(), d));
    HtCase hc{"det" + std::to_string(index) + std::to_string(portrait),
              {72, 76, 80, 83, 74, 78, 82, 84},
              {}};
    HtCapture(d->graph, &hc);
    const auto* in = static_cast<const float*>(d->input->data);
    ASSERT_TRUE(py.PutFloat32(hc.name + "x",
                              std::vector<float>(in, in + d->input->count),
                              {1, 3, d->input_height, d->input_width}));
    script += "check('" + hc.name + "', detector(nd, load('" + hc.name +
              "x', (1, 3, " + std::to_string(d->input_height) + ", " +
              std::to_string(d->input_width) + "))))\n";
    cases.push_back(std::move(hc));
    nexa_hand_detector_destroy(&d);
  }

  const int sides[3] = {80, 224, 224};
  const std::vector<std::vector<int>> outs = {
      {136, 137, 143, 173, 174}, {156, 165, 164}, {156, 165, 164, 168}};
  for (int v = 0; v < 3; ++v) {
    SCOPED_TRACE(testing::Message() << "variant " << v);
    using Blocks = std::span<const nexa_test::Block>;
    const Blocks recipe = v == 0   ? Blocks(nexa_test::kHandKeypointV0Recipe)
                          : v == 1 ? Blocks(nexa_test::kHandKeypointV1Recipe)
                                   : Blocks(nexa_test::kHandKeypointV2Recipe);
    std::vector<float> w = nexa_test::FillRandom(recipe, 30 + v);
    if (v == 0) {
      // A random affine map samples far outside the features (all zeros);
      // one near the identity keeps the sampling under test.
      const int64_t at = nexa_test::BlockOffset(recipe, 74);
      for (int i = 0; i < 96; ++i)
        w[at + i] *= 1e-6f;
      const float near_identity[6] = {0.8f, 0.1f, 0.05f, -0.1f, 0.9f, 0.02f};
      std::copy(near_identity, near_identity + 6, w.begin() + at + 96);
    } else {
      // Heat-map logits of a random network are large enough to make every
      // softmax one-hot; smaller weights keep the expectation a real blend.
      const int64_t at = nexa_test::BlockOffset(recipe, 60);
      for (int32_t i = 0; i < recipe[60].size; ++i)
        w[at + i] *= kHtSmallScale;
    }
    const std::string name = "kp" + std::to_string(v);
    const std::string path = dir.path() + "/" + name + ".model";
    ASSERT_TRUE(nexa_test::WriteModel(path, w));
    nexa_hand_keypoint_config c = {1, path.c_str(), nullptr, nullptr};
    nexa_test::StdoutCapture quiet;
    nexa_hand_keypoint_net* k = nexa_hand_keypoint_create(&c, v);
    ASSERT_TRUE(k);
    // A crop of another size is resized to the input first.
    auto crop = nexa_test::MakeImage(97, 97, v == 1 ? 0 : 1);
    nexa_test::FillNoise(crop.get(), 40 + v);
    nexa_hand_frame f = {};
    ASSERT_EQ(0, nexa_hand_keypoint_run(&f, crop.get(), k, v));
    HtCase hc{name, outs[v], {}};
    HtCapture(k->graph, &hc);
    const auto* in = static_cast<const float*>(k->input->data);
    ASSERT_TRUE(py.PutFloat32(name + "x",
                              std::vector<float>(in, in + k->input->count),
                              {1, 3, sides[v], sides[v]}));
    ASSERT_TRUE(py.PutFloat32("w" + name, w, {int64_t(w.size())}));
    const std::string side = std::to_string(sides[v]);
    script += "n" + name + " = Net('w" + name + "', " +
              HtList(recipe, true, v) + ", " + HtList(recipe, false, v) + ")\n";
    script +=
        "check('" + name + "', " +
        (v == 0 ? "variant0(n" + name + ", " : "variant1(n" + name + ", ") +
        "load('" + name + "x', (1, 3, " + side + ", " + side + "))" +
        (v == 0   ? ""
         : v == 2 ? ", True"
                  : ", False") +
        "))\n";
    cases.push_back(std::move(hc));
    nexa_hand_keypoint_destroy(&k, v);
  }

  std::string error;
  ASSERT_TRUE(py.Run(script, &error)) << error;
  for (const HtCase& c : cases) {
    for (size_t i = 0; i < c.nodes.size(); ++i) {
      SCOPED_TRACE(testing::Message() << c.name << " node " << c.nodes[i]);
      const auto want =
          py.GetAsDoubles(c.name + "_" + std::to_string(c.nodes[i]));
      const std::vector<float>& got = c.outputs[i];
      ASSERT_EQ(got.size(), want.size());
      double scale = 1e-3;
      for (double x : want)
        scale = std::max(scale, fabs(x));
      for (size_t e = 0; e < want.size(); ++e)
        ASSERT_NEAR(want[e], got[e], 1e-4 * scale) << e;
    }
  }
}

}  // namespace
