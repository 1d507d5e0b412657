// The landmark networks on weight files made from their block tables: the
// three graphs, the crop handling and slot layout on designed weights, and
// every read output on random weights against a torch rebuild.
#include "nexa/face/nexa_face_landmark.h"

#include <math.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "nexa/image/nexa_image.h"
#include "nexa/nexa_base.h"
#include "nexa/testing/face_recipes.h"
#include "nexa/testing/image_fixtures.h"
#include "nexa/testing/model_writer.h"
#include "nexa/testing/stdout_capture.h"
#include "testing/peer_check.h"
#include "testing/py_oracle.h"
#include "testing/temp_dir.h"

namespace {

using nexa_test::kLandmarkRecipe;

// Blocks (0-based, file order) whose biases the designed weights set.
constexpr int kLmScoreBias = 40, kLmPointBias = 41, kLmAPointBias = 49,
              kLmBPointBias = 57;

struct LmDeleter {
  void operator()(nexa_face_landmark_net* n) const {
    nexa_face_landmark_destroy(&n);
  }
};
using LmPtr = std::unique_ptr<nexa_face_landmark_net, LmDeleter>;

LmPtr MakeLandmarks(const std::string& path, int a = 0, int b = 0) {
  nexa_face_landmark_config c = {};
  c.threads = 1;
  c.option_a = a;
  c.option_b = b;
  c.model_path = path.c_str();
  nexa_test::StdoutCapture quiet;
  return LmPtr(nexa_face_landmark_create(&c));
}

// Network point k at (k / 256, 1 - k / 512); score k of sigmoid(k / 10 - 5);
// option points at their own distinct places.
std::vector<float> LmDesigned() {
  std::vector<float> w = nexa_test::FillZero(kLandmarkRecipe);
  auto points = nexa_test::Bias(w, kLandmarkRecipe, kLmPointBias);
  for (int k = 0; k < 106; ++k) {
    points[2 * k] = k / 256.0f;
    points[2 * k + 1] = 1.0f - k / 512.0f;
  }
  auto scores = nexa_test::Bias(w, kLandmarkRecipe, kLmScoreBias);
  for (int k = 0; k < 106; ++k)
    scores[k] = k / 10.0f - 5.0f;
  auto a = nexa_test::Bias(w, kLandmarkRecipe, kLmAPointBias);
  for (size_t k = 0; k < a.size(); ++k)
    a[k] = 0.25f + k / 1024.0f;
  auto b = nexa_test::Bias(w, kLandmarkRecipe, kLmBPointBias);
  for (size_t k = 0; k < b.size(); ++k)
    b[k] = 0.75f - k / 1024.0f;
  return w;
}

struct LmSlot {
  LmSlot() {
    points.assign(2 * 280, -7.0f);
    scores.assign(280, -7.0f);
    slot.points = points.data();
    slot.scores = scores.data();
    slot.capacity = 280;
  }
  std::vector<float> points, scores;
  nexa_face_landmarks slot = {};
};

class NexaFaceLandmarkTest : public testing::Test {
 protected:
  std::string Write(const std::vector<float>& w,
                    nexa_test::Damage damage = {}) {
    const std::string path =
        dir_.path() + "/landmark" + std::to_string(files_++) + ".model";
    EXPECT_TRUE(nexa_test::WriteModel(path, w, damage));
    return path;
  }
  test::ScopedTempDir dir_;
  int files_ = 0;
};

int LmEdges(nexa_cg* g, int nodes) {
  int edges = 0;
  for (int i = 0; i < nodes; ++i) {
    int n = 0;
    nexa_cg_predecessors(g, i, &n);
    edges += n;
  }
  return edges;
}

TEST_F(NexaFaceLandmarkTest, BuildsThreeGraphsOverOneWeightBuffer) {
  LmPtr n = MakeLandmarks(Write(LmDesigned()));
  ASSERT_TRUE(n);
  EXPECT_EQ(105, nexa_cg_vertex_count(n->main));
  EXPECT_EQ(22, nexa_cg_vertex_count(n->option_a_graph));
  EXPECT_EQ(26, nexa_cg_vertex_count(n->option_b_graph));
  EXPECT_EQ(114, LmEdges(n->main, 105));
  EXPECT_EQ(23, LmEdges(n->option_a_graph, 22));
  EXPECT_EQ(27, LmEdges(n->option_b_graph, 26));
  for (int i = 0; i < NEXA_FACE_LANDMARK_CONSTANTS; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(n->weights + nexa_test::BlockOffset(kLandmarkRecipe, i),
              n->views[i].data);
    EXPECT_EQ(kLandmarkRecipe[i].size, n->views[i].count);
  }
  // Constant nodes lend the views in file order in each graph.
  EXPECT_EQ(&n->views[0], nexa_cg_node_tensor(n->main, 1));
  EXPECT_EQ(&n->views[43], nexa_cg_node_tensor(n->main, 44));
  EXPECT_EQ(&n->views[44], nexa_cg_node_tensor(n->option_a_graph, 1));
  EXPECT_EQ(&n->views[51], nexa_cg_node_tensor(n->option_b_graph, 2));
  EXPECT_EQ(&n->views[58], nexa_cg_node_tensor(n->option_b_graph, 9));
}

TEST_F(NexaFaceLandmarkTest, RefusesDamagedWeightFiles) {
  const std::vector<float> w = LmDesigned();
  EXPECT_FALSE(
      MakeLandmarks(Write(w, {nexa_test::Corruption::kOneFloatShort})));
  EXPECT_FALSE(
      MakeLandmarks(Write(w, {nexa_test::Corruption::kFlipDigestByte, 0})));
  EXPECT_FALSE(MakeLandmarks(Write(std::vector<float>(85644, 0.5f))));
  EXPECT_FALSE(nexa_face_landmark_create(nullptr));
}

TEST_F(NexaFaceLandmarkTest, FillsTheSlotByOptions) {
  LmPtr n = MakeLandmarks(Write(LmDesigned()));
  ASSERT_TRUE(n);
  struct Case {
    int a, b, side, format;
    int count;
  } cases[] = {
      {0, 0, 96, 1, 106},  {0, 0, 150, 0, 106}, {1, 0, 150, 5, 146},
      {0, 1, 150, 1, 240}, {1, 1, 96, 1, 280},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "A " << c.a << " B " << c.b << " crop "
                                    << c.side << " format " << c.format);
    ASSERT_EQ(0, nexa_face_landmark_set_option_a(c.a * 5, n.get()));
    ASSERT_EQ(0, nexa_face_landmark_set_option_b(c.b, n.get()));
    EXPECT_EQ(c.a, n->option_a);
    auto crop = nexa_test::MakeImage(c.side, c.side, c.format);
    nexa_test::FillNoise(crop.get(), 4);
    LmSlot s;
    ASSERT_EQ(0, nexa_face_landmark_run(&s.slot, crop.get(), n.get()));
    EXPECT_EQ(c.count, s.slot.count);
    const float side = static_cast<float>(c.side);
    // Slot landmark i is network point P[i], scaled by the crop.
    for (int i = 0; i < 106; ++i) {
      const int k = nexa_face_landmark_order[i];
      ASSERT_FLOAT_EQ(k / 256.0f * side, s.points[2 * i]) << i;
      ASSERT_FLOAT_EQ((1.0f - k / 512.0f) * side, s.points[2 * i + 1]) << i;
      // Scores stay in network order.
      ASSERT_NEAR(1.0 / (1.0 + exp(-(k / 10.0 - 5.0))), s.scores[k], 1e-6);
    }
    int next = 106;
    for (int i = 0; c.a && i < 40; ++i, ++next)
      ASSERT_FLOAT_EQ((0.25f + 2 * i / 1024.0f) * side, s.points[2 * next]);
    for (int i = 0; c.b && i < 134; ++i, ++next)
      ASSERT_FLOAT_EQ((0.75f - 2 * i / 1024.0f) * side, s.points[2 * next]);
    if (next < 280)
      EXPECT_EQ(-7.0f, s.points[2 * next]);
    // Option scores keep their positions whichever options are on; the
    // option heads' zero weights and bias give 0.5.
    for (int k = 106; k < 146; ++k)
      ASSERT_EQ(c.a ? 0.5f : -7.0f, s.scores[k]) << k;
    for (int k = 146; k < 280; ++k)
      ASSERT_EQ(c.b ? 0.5f : -7.0f, s.scores[k]) << k;
  }
}

TEST_F(NexaFaceLandmarkTest, OptionNetworksReadTheMainNetworkInPlace) {
  const std::vector<float> w = nexa_test::FillRandom(kLandmarkRecipe, 9);
  LmPtr n = MakeLandmarks(Write(w), 1, 1);
  ASSERT_TRUE(n);
  auto crop = nexa_test::MakeImage(96, 96, 1);
  nexa_test::FillNoise(crop.get(), 8);
  LmSlot s;
  ASSERT_EQ(0, nexa_face_landmark_run(&s.slot, crop.get(), n.get()));
  // A 96 x 96 crop goes in unresized: planes B, G, R of v / 255.
  const auto* in = static_cast<const float*>(n->input->data);
  for (int p = 0; p < 96 * 96; ++p) {
    for (int k = 0; k < 3; ++k)
      ASSERT_EQ(nexa_unit_table[crop->data[3 * p + 2 - k]], in[k * 96 * 96 + p])
          << p;
  }
  nexa_tensor* features = nexa_cg_get_output(n->main, 87);
  ASSERT_TRUE(features);
  for (nexa_tensor* header : {n->option_a_input, n->option_b_input}) {
    EXPECT_EQ(features->data, header->data);
    EXPECT_EQ(0, header->owns_data);
  }
  const auto* points =
      static_cast<const float*>(nexa_cg_get_output(n->main, 100)->data);
  const auto* b_in = static_cast<const float*>(n->option_b_landmarks->data);
  for (int i = 0; i < 40; ++i)
    EXPECT_EQ(points[168 + i], b_in[i]) << i;
}

TEST_F(NexaFaceLandmarkTest, RefusesBadRunArguments) {
  LmPtr n = MakeLandmarks(Write(LmDesigned()));
  ASSERT_TRUE(n);
  auto grey = nexa_test::MakeImage(96, 96, 2);
  auto rgb = nexa_test::MakeImage(96, 96, 1);
  LmSlot s;
  EXPECT_EQ(1, nexa_face_landmark_run(&s.slot, grey.get(), n.get()));
  EXPECT_EQ(1, nexa_face_landmark_run(&s.slot, nullptr, n.get()));
  EXPECT_EQ(1, nexa_face_landmark_run(&s.slot, rgb.get(), nullptr));
  LmSlot small;
  small.slot.capacity = 106;
  EXPECT_EQ(1, nexa_face_landmark_run(&small.slot, rgb.get(), n.get()));
  EXPECT_EQ(1, nexa_face_landmark_set_option_a(1, nullptr));
  EXPECT_EQ(1, nexa_face_landmark_destroy(nullptr));
}

TEST_F(NexaFaceLandmarkTest, RandomWeightsMatchTheTorchRebuild) {
  TAVO_REQUIRE_PEERS(test::PyOracle::MissingReason({"numpy", "torch"}));
  const std::vector<float> w = nexa_test::FillRandom(kLandmarkRecipe, 21);
  LmPtr n = MakeLandmarks(Write(w), 1, 1);
  ASSERT_TRUE(n);
  auto crop = nexa_test::MakeImage(96, 96, 0);
  nexa_test::FillNoise(crop.get(), 6);
  LmSlot s;
  ASSERT_EQ(0, nexa_face_landmark_run(&s.slot, crop.get(), n.get()));
  test::PyOracle py;
  const auto* in = static_cast<const float*>(n->input->data);
  ASSERT_TRUE(py.PutFloat32("x", std::vector<float>(in, in + n->input->count),
                            {1, 3, 96, 96}));
  ASSERT_TRUE(py.PutFloat32("w", w, {int64_t(w.size())}));
  std::string sizes;
  for (const auto& b : kLandmarkRecipe)
    sizes += std::to_string(b.size) + ",";
  const std::string script =
      "import numpy as np, torch\nimport torch.nn.functional as F\n"
      "torch.set_num_threads(1)\n"
      "w = np.load('w.npy').astype(np.float64)\n"
      "off = np.cumsum([0, " +
      sizes +
      "])\n"
      "x = torch.from_numpy(np.load('x.npy').astype(np.float64))\n"
      "def blk(i): return torch.from_numpy(w[off[i]:off[i + 1]])\n"
      "def conv(x, i, cin, cout, k, s, groups, bias, act):\n"
      "  b = blk(i); nw = cout * (cin // groups) * k * k\n"
      "  W = b[:nw].reshape(cout, cin // groups, k, k); o = nw; B = None\n"
      "  if bias: B = b[o:o + cout]; o += cout\n"
      "  y = F.conv2d(x, W, B, s, 1 if k == 3 else 0, 1, groups)\n"
      "  g, be, m, v = [b[o + j * cout:o + (j + 1) * cout] for j in range(4)]\n"
      "  y = F.batch_norm(y, m, v, g, be, False, 0.0, 1e-5)\n"
      "  return {0: y, 2: F.hardswish(y), 3: F.relu6(y)}[act]\n"
      "def ir(x, i, cin, cout, s, t, res):\n"
      "  m = cin * t\n"
      "  y = conv(x, i, cin, m, 1, 1, 1, 0, 3)\n"
      "  y = conv(y, i + 1, m, m, 3, s, m, 0, 3)\n"
      "  y = conv(y, i + 2, m, cout, 1, 1, 1, 0, 0)\n"
      "  return x + y if res else y\n"
      "def lin(v, i, fin, fout):\n"
      "  b = blk(i); return F.linear(v, b[:fin * fout].reshape(fout, fin), "
      "b[fin * fout:])\n"
      "def vec(y): return y.reshape(1, -1)\n"
      "y = conv(x, 0, 3, 16, 3, 2, 1, 0, 2); y = conv(y, 1, 16, 16, 3, 1, 16, "
      "1, 2)\n"
      "y = ir(y, 2, 16, 16, 2, 2, 0)\n"
      "for k in range(4): y = ir(y, 5 + 3 * k, 16, 16, 1, 2, 1)\n"
      "y = ir(y, 17, 16, 32, 2, 2, 0); y = ir(y, 20, 32, 32, 1, 4, 0)\n"
      "for k in range(4): y = ir(y, 23 + 3 * k, 32, 32, 1, 4, 1)\n"
      "fm = y\n"
      "y = ir(fm, 35, 32, 16, 1, 2, 0)\n"
      "z = conv(y, 38, 16, 32, 3, 2, 1, 0, 2)\n"
      "c = torch.cat([vec(F.avg_pool2d(y, 12)), vec(F.avg_pool2d(z, 6)), "
      "vec(conv(z, 39, 32, 128, 6, 1, 1, 1, 0))], 1)\n"
      "main = [lin(c, 40, 176, 106), lin(c, 41, 176, 212), lin(c, 42, 176, 3), "
      "lin(c, 43, 176, 1)]\n"
      "y = ir(fm, 44, 32, 4, 1, 2, 0); z = conv(y, 47, 4, 8, 3, 2, 1, 0, 2)\n"
      "c = torch.cat([vec(F.avg_pool2d(y, 12)), vec(F.avg_pool2d(z, 6)), "
      "vec(conv(z, 48, 8, 32, 6, 1, 1, 1, 0))], 1)\n"
      "a = [lin(c, 49, 44, 80), lin(c, 50, 44, 40)]\n"
      "y = ir(fm, 51, 32, 32, 1, 2, 0); z = conv(y, 54, 32, 16, 3, 2, 1, 0, "
      "2)\n"
      "l = F.hardswish(lin(main[1][:, 168:208], 56, 40, 20))\n"
      "c = torch.cat([vec(F.avg_pool2d(y, 12)), vec(F.avg_pool2d(z, 6)), "
      "vec(conv(z, 55, 16, 8, 6, 1, 1, 1, 0)), l], 1)\n"
      "b = [lin(c, 57, 76, 268), lin(c, 58, 76, 134)]\n"
      "sig = [0, 3, 5, 7]\n"
      "for i, o in enumerate(main + a + b):\n"
      "  np.save('s%d.npy' % i, np.array([o.abs().max().item()]))\n"
      "  np.save('o%d.npy' % i, (torch.sigmoid(o) if i in sig else "
      "o).numpy())\n";
  std::string error;
  ASSERT_TRUE(py.Run(script, &error)) << error;
  struct Out {
    nexa_cg* g;
    int node;
  } outs[] = {{n->main, 103},          {n->main, 100},
              {n->main, 101},          {n->main, 104},
              {n->option_a_graph, 19}, {n->option_a_graph, 21},
              {n->option_b_graph, 23}, {n->option_b_graph, 25}};
  for (size_t i = 0; i < std::size(outs); ++i) {
    SCOPED_TRACE(testing::Message()
                 << "output " << i << " node " << outs[i].node);
    nexa_tensor* t = nexa_cg_get_output(outs[i].g, outs[i].node);
    ASSERT_TRUE(t);
    const auto want = py.GetAsDoubles("o" + std::to_string(i));
    ASSERT_EQ(static_cast<size_t>(t->count), want.size());
    // Relative to the largest value before the activation; a sigmoid
    // passes at most a quarter of an error in its input.
    const double logits = py.GetAsDoubles("s" + std::to_string(i)).at(0);
    const bool sigmoid = i == 0 || i == 3 || i == 5 || i == 7;
    const double tol = 1e-4 * std::max(1.0, logits) * (sigmoid ? 0.25 : 1.0);
    const auto* got = static_cast<const float*>(t->data);
    for (size_t e = 0; e < want.size(); ++e)
      ASSERT_NEAR(want[e], got[e], tol) << e;
  }
}

}  // namespace
