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

constexpr char kHtPrelude[] = R"(import numpy as np, torch
import torch.nn.functional as F
torch.set_num_threads(1)
ACT = {0: lambda y: y, 1: F.relu, 2: F.hardswish, 4: F.hardsigmoid}
class Net:
  def __init__(s, name, sizes, nodes):
    w = np.load(name + '.npy').astype(np.float64)
    off = np.cumsum([0] + sizes)
    s.b = {n: torch.from_numpy(w[off[i]:off[i + 1]]) for i, n in enumerate(nodes)}
  def conv(s, x, node, cin, cout, k, st, pad, groups, bias, bn, act, eps=1e-5):
    b = s.b[node]; nw = cout * (cin // groups) * k * k
    W = b[:nw].reshape(cout, cin // groups, k, k); o = nw; B = None
    if bias: B = b[o:o + cout]; o += cout
    y = F.conv2d(x, W, B, st, pad, 1, groups)
    if bn:
      g, be, m, v = [b[o + j * cout:o + (j + 1) * cout] for j in range(4)]
      y = F.batch_norm(y, m, v, g, be, False, 0.0, eps)
    return ACT[act](y)
  def ir(s, x, w, i, o, st, e, res):
    m = i * e
    y = s.conv(x, w, i, m, 1, 1, 0, 1, 0, 1, 2)
    y = s.conv(y, w + 1, m, m, 3, st, 1, m, 0, 1, 2)
    y = s.conv(y, w + 2, m, o, 1, 1, 0, 1, 0, 1, 0)
    return x + y if res else y
  def linear(s, x, node, i, o, bias):
    b = s.b[node]
    return F.linear(x, b[:i * o].reshape(o, i), b[i * o:] if bias else None)
  def bn1d(s, x, node, n):
    g, be, m, v = s.b[node].reshape(4, n)
    return (x - m) * g / torch.sqrt(v + 1e-5) + be
def load(name, shape):
  return torch.from_numpy(np.load(name + '.npy').astype(np.float64)).reshape(shape)
def detector(net, x):
  y = net.conv(x, 1, 3, 16, 3, 2, 1, 1, 0, 1, 1); f = {}
  pairs = [(16, 32, 1), (32, 32, 2), (32, 32, 1), (32, 64, 2), (64, 64, 1), (64, 64, 1),
           (64, 64, 1), (64, 128, 2), (128, 128, 1), (128, 128, 1), (128, 256, 2), (256, 256, 1)]
  for k, (i, o, st) in enumerate(pairs):
    y = net.conv(y, 2 + 2 * k, i, i, 3, st, 1, i, 0, 1, 1)
    y = net.conv(y, 3 + 2 * k, i, o, 1, 1, 0, 1, 0, 1, 1); f[45 + 2 * k] = y
  y = net.conv(f[67], 26, 256, 64, 1, 1, 0, 1, 1, 0, 1)
  y = net.conv(y, 27, 64, 64, 3, 2, 1, 64, 1, 0, 1)
  f70 = net.conv(y, 28, 64, 256, 1, 1, 0, 1, 1, 0, 1)
  def head(x, dw, pw, c, o):
    return net.conv(net.conv(x, dw, c, c, 3, 1, 1, c, 1, 0, 1), pw, c, o, 1, 1, 0, 1, 1, 0, 0)
  return {72: head(f[57], 29, 30, 64, 9), 76: head(f[63], 31, 32, 128, 6),
          80: head(f[67], 33, 34, 256, 6), 83: net.conv(f70, 35, 256, 9, 3, 1, 1, 1, 1, 0, 0),
          74: head(f[57], 36, 37, 64, 12), 78: head(f[63], 38, 39, 128, 8),
          82: head(f[67], 40, 41, 256, 8), 84: net.conv(f70, 42, 256, 12, 3, 1, 1, 1, 1, 0, 0)}
def variant0(net, x):
  y = net.conv(x, 1, 3, 64, 3, 2, 1, 1, 0, 1, 2)
  y = net.conv(y, 2, 64, 64, 3, 1, 1, 64, 1, 0, 0)
  y = net.conv(y, 3, 64, 64, 1, 1, 0, 1, 1, 1, 2)
  y = net.conv(y, 4, 64, 32, 1, 1, 0, 1, 0, 1, 2)
  y = net.ir(y, 5, 32, 32, 2, 2, 0)
  for k in range(4): y = net.ir(y, 8 + 3 * k, 32, 32, 1, 2, 1)
  f = net.ir(y, 20, 32, 64, 2, 2, 0)
  z = net.ir(f, 52, 64, 16, 1, 4, 0)
  for k in range(5): z = net.ir(z, 55 + 3 * k, 16, 16, 1, 4, 1)
  z = net.ir(z, 70, 16, 16, 1, 2, 0)
  z = net.conv(z, 73, 16, 16, 3, 2, 1, 1, 0, 1, 2)
  z = net.conv(z, 74, 16, 16, 5, 1, 0, 1, 1, 1, 0)
  theta = net.linear(z.reshape(1, 16), 75, 16, 6, 1)
  grid = F.affine_grid(theta.reshape(1, 2, 3), list(f.shape), align_corners=False)
  y = F.grid_sample(f, grid, 'bilinear', 'zeros', align_corners=False)
  sampled = y
  y = net.ir(y, 23, 64, 64, 1, 4, 0)
  for k in range(5): y = net.ir(y, 26 + 3 * k, 64, 64, 1, 4, 1)
  y = net.ir(y, 41, 64, 32, 1, 2, 0)
  p1 = F.avg_pool2d(y, 10, 10).reshape(1, -1)
  c = net.conv(y, 44, 32, 32, 3, 2, 1, 1, 0, 1, 2)
  p2 = F.avg_pool2d(c, 5, 5).reshape(1, -1)
  c2 = net.conv(c, 45, 32, 32, 3, 2, 1, 1, 1, 1, 0).reshape(1, -1)
  cat = torch.cat([p1, p2, c2], 1)
  h = F.hardswish(net.bn1d(cat, 48, 352))
  h = F.hardswish(net.bn1d(net.linear(h, 49, 352, 128, 1), 50, 128))
  return {136: net.linear(cat, 46, 352, 63, 1), 137: net.linear(cat, 47, 352, 3, 1),
          143: net.linear(h, 51, 128, 50, 1), 173: theta, 174: sampled}
def variant1(net, x, extra):
  def block(x, w, i, k, e, o, se, act, st, pool):
    y = x
    if e != i: y = net.conv(y, w, i, e, 1, 1, 0, 1, 0, 1, act, 1e-3); w += 1
    y = net.conv(y, w, e, e, k, st, (k - 1) // 2, e, 0, 1, act, 1e-3); w += 1
    if se:
      p = F.avg_pool2d(y, pool, pool)
      p = net.conv(p, w, e, se, 1, 1, 0, 1, 1, 0, 1)
      p = net.conv(p, w + 1, se, e, 1, 1, 0, 1, 1, 0, 4)
      y = y * p; w += 2
    y = net.conv(y, w, e, o, 1, 1, 0, 1, 0, 1, 0, 1e-3)
    return x + y if i == o and st == 1 else y
  y = net.conv(x, 1, 3, 16, 3, 2, 1, 1, 0, 1, 2, 1e-3)
  for a in [(2, 16, 3, 16, 16, 8, 1, 2, 56), (6, 16, 3, 72, 24, 0, 1, 2, 0),
            (9, 24, 3, 88, 24, 0, 1, 1, 0), (12, 24, 3, 96, 40, 24, 2, 2, 14),
            (17, 40, 5, 240, 40, 64, 2, 1, 14), (22, 40, 5, 240, 40, 64, 2, 1, 14),
            (27, 40, 5, 120, 48, 32, 2, 1, 14), (32, 48, 5, 144, 48, 40, 2, 1, 14),
            (37, 48, 5, 288, 48, 72, 2, 2, 7), (42, 48, 5, 288, 48, 72, 2, 1, 7),
            (47, 48, 5, 288, 48, 72, 2, 1, 7)]:
    y = block(y, *a)
  f142 = net.conv(y, 52, 48, 288, 1, 1, 0, 1, 0, 1, 2, 1e-3)
  y = net.conv(f142, 53, 288, 32, 1, 1, 0, 1, 0, 1, 2, 1e-3)
  y = net.ir(y, 54, 32, 32, 1, 2, 1)
  y = net.ir(y, 57, 32, 32, 2, 2, 0)
  f151 = net.conv(y, 60, 32, 32, 4, 1, 0, 1, 0, 1, 2, 1e-3)
  hm = net.conv(f142, 61, 288, 21, 1, 1, 0, 1, 0, 0, 0).reshape(21, 49)
  kp = net.linear(F.softmax(hm, 1), 166, 49, 2, 0).reshape(1, 42)
  cat = torch.cat([f151.reshape(1, 32), kp], 1)
  h = F.hardswish(net.bn1d(cat, 62, 74))
  h = F.hardswish(net.bn1d(net.linear(h, 63, 74, 128, 1), 64, 128))
  out = {156: kp, 164: net.linear(h, 65, 128, 50, 1), 165: net.linear(h, 66, 128, 3, 1)}
  if extra: out[168] = net.linear(h, 167, 128, 2, 1)
  return out
def check(name, outs):
  for node, t in outs.items():
    np.save('%s_%d.npy' % (name, node), t.detach().numpy().ravel())
)";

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
