// LRN, Normalize, CosineSimilarity, Pooling3D and SpatialProduct rewrites:
// the padded views and single commands that carry their border rules, the
// refusals of windows and parameters they cannot compute, and every
// rewrite's values through sessions at every thread count against numpy
// formulas (batch 2 in every table).
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testing/peer_check.h"
#include "testing/py_oracle.h"
#include "ulmo/backend/cpu/cpu_backend.h"
#include "ulmo/core/model.h"
#include "ulmo/core/tensor_utils.h"
#include "ulmo/geometry/geometry_computer.h"
#include "ulmo/testing/model_builder.h"
#include "ulmo/testing/session_runner.h"
#include "ulmo/testing/tolerances.h"

namespace Ulmo {
namespace test_geometry_normalisation {

using TensorPtr = std::unique_ptr<Tensor>;

// A CPU runtime on one thread and a backend made from it. The engine is registered before the
// factory is asked for a runtime. Members are destroyed in reverse order, so the backend goes
// before the runtime that created it.
struct Fixture {
  Fixture() {
    registerEngineOnce();
    BackendInfo info;
    info.numThread = 1;
    runtime.reset(static_cast<CPURuntime*>(RuntimeFactory::create(info)));
    backend.reset(static_cast<CPUBackend*>(runtime->onCreate(nullptr)));
  }
  std::unique_ptr<CPURuntime> runtime;
  std::shared_ptr<CPUBackend> backend;
};

// The layout is overwritten after creation, so the shape stays as given and only the description
// tells the geometry how to read it. The tests use these tensors for shapes and regions and put no
// values in them.
TensorPtr Float(std::vector<int> shape, int layout = 0) {
  TensorPtr t(Tensor::create(shape, kFloat32, Tensor::CAFFE));
  TensorUtils::describe(t.get())->layout = static_cast<DataFormat>(layout);
  return t;
}

// Looks up the computer for the type and lets it fill the list; nothing is executed. The packed op
// and the context are locals that end with this call, so a caller must not follow a command's op
// that still points at the packed bytes.
bool Geometry(Fixture& fx,
              OpType type,
              OpParameterUnion param,
              std::vector<Tensor*> inputs,
              std::vector<Tensor*> outputs,
              CommandList* list) {
  const auto bytes = testkit::packOp(type, std::move(param), "op");
  GeometryContext ctx(fx.backend, false, 0);
  return GeometryComputer::search(static_cast<int>(type), 0)
      ->onCompute(testkit::rootOp(bytes), inputs, outputs, ctx, *list);
}

// The first argument picks the direction of the window: the tests pass 0 for a window over
// channels and 1 for a square window over height and width.
OpParameterUnion Lrn(int within, int window, float alpha, float beta) {
  LrnParamsT p;
  p.regionType = within;
  p.localSize = window;
  p.alpha = alpha;
  p.beta = beta;
  return testkit::makeParam(OpParameter::LrnParams, std::move(p));
}

// The vectors are ordered depth, height, width, as the numpy reference below indexes them. Kind 0
// is checked against a maximum and 1 against an average. The global cases pass empty vectors.
OpParameterUnion Pool3D(std::vector<int> k,
                        std::vector<int> s,
                        std::vector<int> pad,
                        int kind,
                        bool global = false) {
  Pool3DParamsT p;
  p.kernels = std::move(k);
  p.strides = std::move(s);
  p.pads = std::move(pad);
  p.poolType = static_cast<int8_t>(kind);
  p.isGlobal = global;
  return testkit::makeParam(OpParameter::Pool3DParams, std::move(p));
}

TEST(GeometryNormalisationTest, RowsAreFilledAtTheirPositions) {
  registerEngineOnce();
  for (const char* name :
       {"CosineSimilarity", "SpatialProduct", "Pooling3D", "LRN"}) {
    // A row counts only if its name matches and its register function is set, so a name left with
    // a null function still fails the test.
    bool filled = false;
    for (const auto& row : geometryRegistrationOrder())
      filled |= std::string(row.name) == name && row.registerFunction;
    EXPECT_TRUE(filled) << name;
  }
  GeometryComputer::initRegistry();
  const auto& table = GeometryComputerRegistry::instance()->table(0);
  // The keys are literal integers, so this check does not follow a renumbering of OpType.
  for (int type : {111, 51, 114, 10, 34})
    EXPECT_EQ(1u, table.count(type)) << type;
}

// Inspects the command lists without running them: padding shows up as a larger view whose region
// starts at an offset, and refusals show up as a false return.
TEST(GeometryNormalisationTest, PaddedWindowsAndSingleCommands) {
  Fixture fx;
  // Across channels, window 5 on C = 3: seven channel columns, the data
  // two columns in; one pooling of 5 x 1.
  {
    TensorPtr x = Float({2, 3, 2, 2}), y = Float({2, 3, 2, 2});
    CommandList list;
    ASSERT_TRUE(Geometry(fx, OpType::LRN, Lrn(0, 5, 1, 0.75f), {x.get()},
                         {y.get()}, &list));
    // The count is asserted first so that reading index 1, the pooling, stays inside the list.
    ASSERT_EQ(6u, list.body.size());
    const Command& pool = list.body[1];
    ASSERT_EQ(OpType::Pooling, pool.op->type());
    EXPECT_EQ(5, pool.op->main_as_PoolParams()->kernelX());
    EXPECT_EQ(1, pool.op->main_as_PoolParams()->kernelY());
    const Tensor* P = pool.inputs[0];
    // The 2 x 2 positions become 4 rows of their own and the channels become the width: 3 + 2 * (5
    // / 2) = 7 columns. A window of 5 over 7 columns gives 3 results, one for each channel.
    EXPECT_EQ(std::vector<int>({2, 4, 1, 7}), P->shape());
    // One region covers just the data, so the two columns on either side belong to no region.
    ASSERT_EQ(1u, TensorUtils::describe(P)->regions.size());
    EXPECT_EQ(2, TensorUtils::describe(P)->regions[0].dst.offset);
  }
  // Within a channel, window 3 on 4 x 4: [N, C, 6, 6], data at offset 7.
  {
    TensorPtr x = Float({2, 3, 4, 4}, 2), y = Float({2, 3, 4, 4}, 2);
    CommandList list;
    ASSERT_TRUE(Geometry(fx, OpType::LRN, Lrn(1, 3, 1, 0.75f), {x.get()},
                         {y.get()}, &list));
    const Tensor* P = list.body[1].inputs[0];
    // Both sides grow by 3 / 2 = 1 at each end, 4 + 2 = 6. The data then starts one full row and
    // one column in, 1 * 6 + 1 = 7.
    EXPECT_EQ(std::vector<int>({2, 3, 6, 6}), P->shape());
    EXPECT_EQ(7, TensorUtils::describe(P)->regions[0].dst.offset);
  }
  // A global pooling of a 4-D input is one global Pooling command.
  {
    TensorPtr x = Float({2, 3, 4, 4}, 2), y = Float({2, 3, 1, 1}, 2);
    CommandList list;
    ASSERT_TRUE(Geometry(fx, OpType::Pooling3D, Pool3D({}, {}, {}, 1, true),
                         {x.get()}, {y.get()}, &list));
    ASSERT_EQ(1u, list.body.size());
    EXPECT_TRUE(list.body[0].op->main_as_PoolParams()->isGlobal());
    // The pooling writes the caller's output directly, with no temporary between them.
    EXPECT_EQ(y.get(), list.body[0].outputs[0]);
  }
  // SpatialProduct is one multiplication.
  {
    // The second operand has one channel against three, so the single command has to serve every
    // channel from the same plane, with no separate expansion step.
    TensorPtr a = Float({2, 3, 4, 4}), b = Float({2, 1, 4, 4}),
              y = Float({2, 3, 4, 4});
    CommandList list;
    ASSERT_TRUE(Geometry(fx, OpType::SpatialProduct, OpParameterUnion(),
                         {a.get(), b.get()}, {y.get()}, &list));
    ASSERT_EQ(1u, list.body.size());
    EXPECT_EQ(OpType::BinaryOp, list.body[0].op->type());
    EXPECT_EQ(2, list.body[0].op->main_as_BinaryOpParams()->opType());
  }
  // Refused: windows of 0 and below, Normalize without enough scales,
  // Pooling3D vectors of fewer than three values.
  struct Refusal {
    const char* name;
    OpType type;
    // A plain function pointer, so each row builds its parameter when it is run and the union can
    // be moved into the call. The lambdas must stay without captures to convert to it.
    OpParameterUnion (*param)();
  } const kRefused[] = {
      {"LRN window 0", OpType::LRN, [] { return Lrn(0, 0, 1, 1); }},
      {"LRN window -3", OpType::LRN, [] { return Lrn(1, -3, 1, 1); }},
      {"Normalize without scale", OpType::Normalize,
       [] {
         NormalizeParamsT p;
         return testkit::makeParam(OpParameter::NormalizeParams, p);
       }},
      {"Normalize with 2 scales for 3 channels", OpType::Normalize,
       [] {
         NormalizeParamsT p;
         // Two scales are neither one per channel nor a single shared one, the two forms the value
         // test below accepts.
         p.scale = {1, 2};
         return testkit::makeParam(OpParameter::NormalizeParams, p);
       }},
      {"Pooling3D kernels of 2", OpType::Pooling3D,
       [] {
         // Strides and pads have their three values here, so the short kernel vector is the one
         // thing that differs from a complete parameter.
         return Pool3D({2, 2}, {1, 1, 1}, {0, 0, 0}, 0);
       }},
  };
  for (const Refusal& r : kRefused) {
    SCOPED_TRACE(r.name);
    // Pooling3D gets rank 5 and the others rank 4, so that a refusal comes from the parameter and
    // not from an unsuitable rank.
    TensorPtr x = Float({1, 3, 4, 4, 4}), y = Float({1, 3, 4, 4, 4});
    if (r.type != OpType::Pooling3D) {
      x = Float({1, 3, 4, 4});
      y = Float({1, 3, 4, 4});
    }
    CommandList list;
    EXPECT_FALSE(Geometry(fx, r.type, r.param(), {x.get()}, {y.get()}, &list));
  }
}

// The generator is taken by reference and moves on with each draw. A case inserted between others
// therefore changes the data of those after it, though each run repeats the same values.
std::vector<float> Random(size_t n, std::mt19937& rng) {
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& f : v)
    f = d(rng);
  return v;
}

// Each case: a model over inputs in0 (and in1), and the numpy expression
// of its result from x (and z).
struct Case {
  std::string name;
  std::vector<uint8_t> model;
  std::vector<testkit::Operand> operands;
  std::string numpy;  // assigns y from x, z
  // How many values are accumulated into one output element, which sets the tolerance of the
  // comparison: 9 for a 3 x 3 window, 1 where a maximum or a single product is taken.
  int terms;
};

// Works in three passes: build the cases, run each through sessions while appending its formula to
// one script, then run that script once and compare. The results are kept by case index between
// the passes.
TEST(GeometryNormalisationTest, RewritesMatchNumpyFormulas) {
  TAVO_REQUIRE_PEERS(test::PyOracle::MissingReason({"numpy"}));
  std::mt19937 rng(161);
  std::vector<Case> cases;
  auto oneInput = [&](const std::string& name, OpType type,
                      OpParameterUnion param, std::vector<int> dims,
                      const std::string& numpy, int terms) {
    Case c{name, {}, {}, numpy, terms};
    size_t n = 1;
    for (int d : dims)
      n *= d;
    // The operands come first because the model is built from them, and both must be in place
    // before the case is moved into the table.
    c.operands = {testkit::operand(dims, Random(n, rng))};
    c.model = testkit::oneOpModel(type, c.operands, std::move(param));
    cases.push_back(std::move(c));
  };
  // Zeros are padded at both ends and the sum is divided by the full window, so border zeros count
  // in the mean. With h = ws // 2, an even window of 4 covers channels c - 2 to c + 1, and the
  // last padded channel goes unused.
  const std::string lrnAcross =
      "def lrn_across(x, ws, a, b):\n"
      "  h = ws // 2\n"
      "  q = np.pad(x * x, ((0, 0), (h, 2 * h - h), (0, 0), (0, 0)))\n"
      "  m = sum(q[:, i:i + x.shape[1]] for i in range(ws)) / ws\n"
      "  return x * (1 + a * m) ** -b\n"
      "def lrn_within(x, ws, a, b):\n"
      "  h = ws // 2\n"
      "  q = np.pad(x * x, ((0, 0), (0, 0), (h, 2 * h - h), (h, 2 * h - h)))\n"
      "  H, W = x.shape[2], x.shape[3]\n"
      "  m = sum(q[:, :, i:i + H, j:j + W] for i in range(ws)\n"
      "          for j in range(ws)) / (ws * ws)\n"
      "  return x * (1 + a * m) ** -b\n";
  // Each window reaches all three channels, so each output divides the same sum of three squares
  // by 5, not by 3.
  oneInput("LRN across, window 5 on C = 3", OpType::LRN, Lrn(0, 5, 0.6f, 0.75f),
           {2, 3, 3, 4}, "y = lrn_across(x, 5, 0.6, 0.75)", 5);
  oneInput("LRN across, even window 4 on C = 6", OpType::LRN,
           Lrn(0, 4, 2.0f, 0.5f), {2, 6, 2, 3},
           "y = lrn_across(x, 4, 2.0, 0.5)", 4);
  // Half the window is 4, more than the two channels. The padded length is 2 + 8 = 10, and ten
  // channels under a window of 9 still give two results.
  oneInput("LRN across, window 9 beyond C = 2", OpType::LRN,
           Lrn(0, 9, 1.0f, 1.0f), {1, 2, 3, 3},
           "y = lrn_across(x, 9, 1.0, 1.0)", 9);
  oneInput("LRN within, window 3 on 4 x 4", OpType::LRN, Lrn(1, 3, 0.6f, 0.75f),
           {2, 3, 4, 4}, "y = lrn_within(x, 3, 0.6, 0.75)", 9);
  // With the first argument 0 the norm is taken over channels at each position; with 1 it covers
  // channels, height and width together. The scale holds one value per channel or a single one for
  // all.
  auto normalize = [](int across, std::vector<float> scale, float eps) {
    NormalizeParamsT p;
    p.acrossSpatial = across;
    p.scale = std::move(scale);
    p.epsilon = eps;
    return testkit::makeParam(OpParameter::NormalizeParams, std::move(p));
  };
  oneInput("Normalize per position", OpType::Normalize,
           normalize(0, {0.5f, 2.0f, -1.0f, 3.0f}, 1e-3f), {2, 4, 3, 2},
           "y = x / np.sqrt((x * x).sum(1, keepdims=True) + 1e-3) * "
           "np.array([0.5, 2.0, -1.0, 3.0]).reshape(1, 4, 1, 1)",
           4);
  // One norm per batch entry, accumulated over 3 * 2 * 5 = 30 squares. Epsilon is added to the sum
  // before the root.
  oneInput("Normalize across spatial, one shared scale", OpType::Normalize,
           normalize(1, {1.5f}, 1e-6f), {2, 3, 2, 5},
           "y = x / np.sqrt((x * x).sum((1, 2, 3), keepdims=True) + 1e-6) "
           "* 1.5",
           30);
  // Pools height and width first and depth second, since the two treat padding differently. For a
  // maximum the border is minus infinity, because a border of 0 would win over windows of negative
  // inputs.
  const std::string pool3d =
      "def pool3d(x, k, s, p, avg):\n"
      "  N, C, D, H, W = x.shape\n"
      "  pad = lambda v, a, n: np.pad(v, [(n, n) if i == a else (0, 0)\n"
      "                                   for i in range(5)],\n"
      "                               constant_values=0 if avg else -np.inf)\n"
      "  v = pad(pad(x, 3, p[1]), 4, p[2])\n"
      "  Ho = (H + 2 * p[1] - k[1]) // s[1] + 1\n"
      "  Wo = (W + 2 * p[2] - k[2]) // s[2] + 1\n"
      "  t = np.zeros((N, C, D, Ho, Wo))\n"
      "  for i in range(Ho):\n"
      "    for j in range(Wo):\n"
      "      w = v[:, :, :, i * s[1]:i * s[1] + k[1], j * s[2]:j * s[2] + "
      "k[2]]\n"
      // Height and width average over the whole window, padding counted.
      "      t[:, :, :, i, j] = w.mean((3, 4)) if avg else w.max((3, 4))\n"
      "  Do = (D + 2 * p[0] - k[0]) // s[0] + 1\n"
      "  y = np.zeros((N, C, Do, Ho, Wo))\n"
      "  for d in range(Do):\n"
      "    lo, hi = max(d * s[0] - p[0], 0), min(d * s[0] - p[0] + k[0], D)\n"
      // Depth averages only the planes inside the input.
      "    w = t[:, :, lo:hi]\n"
      "    y[:, :, d] = w.mean(2) if avg else w.max(2)\n"
      "  return y\n";
  // Depth gives (4 + 2 - 2) // 2 + 1 = 3 windows. The first and last hold a single input plane
  // each, the middle one planes 1 and 2.
  oneInput("Pooling3D max, N = 2", OpType::Pooling3D,
           Pool3D({2, 3, 2}, {2, 1, 2}, {1, 1, 0}, 0), {2, 3, 4, 5, 6},
           "y = pool3d(x, (2, 3, 2), (2, 1, 2), (1, 1, 0), False)", 1);
  // The three depth windows hold 2, 3 and 2 input planes, so their divisors differ. A full window
  // accumulates 3 * 2 * 2 = 12 values.
  oneInput("Pooling3D average with depth padding, N = 2", OpType::Pooling3D,
           Pool3D({3, 2, 2}, {2, 2, 1}, {1, 0, 1}, 1), {2, 2, 5, 4, 3},
           "y = pool3d(x, (3, 2, 2), (2, 2, 1), (1, 0, 1), True)", 12);
  oneInput("Pooling3D global average of 5-D, N = 2", OpType::Pooling3D,
           Pool3D({}, {}, {}, 1, true), {2, 3, 2, 3, 4},
           "y = x.mean((2, 3, 4), keepdims=True)", 24);
  {
    Case c{"SpatialProduct, C = 3", {}, {}, "y = x * z", 1};
    c.operands = {testkit::operand({2, 3, 4, 5}, Random(120, rng)),
                  testkit::operand({2, 1, 4, 5}, Random(40, rng))};
    c.model = testkit::oneOpModel(OpType::SpatialProduct, c.operands);
    cases.push_back(std::move(c));
  }
  // Built by hand because the axis is a constant tensor inside the model, while only the two
  // vectors are fed as operands.
  auto cosine = [&](const std::string& name, std::vector<int> dims, int axis,
                    bool zeroVector) {
    size_t n = 1;
    for (int d : dims)
      n *= d;
    std::vector<float> a = Random(n, rng), b = Random(n, rng);
    // Needs rank 3. For [2, 3, 4] it clears elements 0, 4 and 8. The expected value there is 0 /
    // sqrt(1e-8) = 0, so the epsilon is what keeps the division defined.
    if (zeroVector) {
      // Along axis 1 of [2, 3, 4]: the vector at (0, :, 0) is zero.
      for (int i = 0; i < dims[1]; ++i)
        a[i * dims[2]] = 0.0f;
    }
    testkit::ModelBuilder m;
    const int x = m.addInput("in0", dims);
    const int z = m.addInput("in1", dims);
    const int ax = m.addConstInt32("axis", {1}, {axis});
    m.addOp(OpType::CosineSimilarity, "cos", {x, z, ax}, {m.addTensor("y")});
    m.addOutputName("y");
    Case c{name,
           m.finish(),
           {testkit::operand(dims, a), testkit::operand(dims, b)},
           "y = (x * z).sum(" + std::to_string(axis) +
               ") / np.sqrt((x * x).sum(" + std::to_string(axis) +
               ") * (z * z).sum(" + std::to_string(axis) + ") + 1e-8)",
           dims[axis]};
    cases.push_back(std::move(c));
  };
  cosine("cosine along axis 1 with a zero vector", {2, 3, 4}, 1, true);
  cosine("cosine along axis 0", {4, 3}, 0, false);
  cosine("cosine along the last axis", {2, 3, 5}, 2, false);

  test::PyOracle py;
  // The helper definitions go in once, ahead of the cases that call them.
  std::string script = "import numpy as np\n" + lrnAcross + pool3d;
  std::vector<testkit::Outcome> got(cases.size());
  for (size_t n = 0; n < cases.size(); ++n) {
    SCOPED_TRACE(cases[n].name);
    std::string why;
    // A difference between thread counts fails here with its reason, before numpy is involved; the
    // agreed outcome is kept for the last pass.
    ASSERT_TRUE(testkit::sameAtEveryThreadCount(
        cases[n].model, cases[n].operands, &got[n], &why))
        << why;
    const std::string i = std::to_string(n);
    for (size_t k = 0; k < cases[n].operands.size(); ++k) {
      const auto& o = cases[n].operands[k];
      // Operands hold raw bytes, four to a float, and are copied into a typed vector before they
      // are handed over.
      std::vector<float> v(o.bytes.size() / 4);
      std::memcpy(v.data(), o.bytes.data(), o.bytes.size());
      ASSERT_TRUE(
          py.PutFloat32((k == 0 ? "x" : "z") + i, v,
                        std::vector<int64_t>(o.dims.begin(), o.dims.end())));
    }
    // The reference is computed in double precision, so the tolerance has to cover the engine's
    // rounding and hardly any of numpy's. The case index in the file names keeps the cases apart.
    script += "x = np.load('x" + i + ".npy').astype(np.float64)\n";
    if (cases[n].operands.size() > 1)
      script += "z = np.load('z" + i + ".npy').astype(np.float64)\n";
    script += cases[n].numpy + "\nnp.save('y" + i + ".npy', y)\n";
  }
  std::string error;
  ASSERT_TRUE(py.Run(script, &error)) << error;
  for (size_t n = 0; n < cases.size(); ++n) {
    SCOPED_TRACE(cases[n].name);
    std::vector<int64_t> shape;
    const auto want = py.GetAsDoubles("y" + std::to_string(n), &shape);
    int64_t count = 1;
    for (int64_t e : shape)
      count *= e;
    const auto y = got[n].as<float>();
    // Compares element counts, not shapes, and must pass before the loop indexes both arrays with
    // the same position.
    ASSERT_EQ(size_t(count), y.size());
    for (size_t e = 0; e < y.size(); ++e) {
      ASSERT_TRUE(
          testkit::WithinAccumulationTolerance(y[e], want[e], cases[n].terms))
          << e << ": " << y[e] << " for " << want[e];
    }
  }
}

}  // namespace test_geometry_normalisation
}  // namespace Ulmo
