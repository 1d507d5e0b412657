// MatMul, BatchMatMul and InnerProduct, and the loop form of a broadcast
// BinaryOp: the commands their geometry builds, and whole models through
// sessions against plain double-precision references.
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ulmo/backend/cpu/cpu_backend.h"
#include "ulmo/core/model.h"
#include "ulmo/core/tensor_utils.h"
#include "ulmo/geometry/geometry_computer.h"
#include "ulmo/shape/size_computer.h"
#include "ulmo/testing/model_builder.h"
#include "ulmo/testing/session_runner.h"

namespace Ulmo {
namespace test_geometry_matmul {

using TensorPtr = std::unique_ptr<Tensor>;

// The runtime is declared before the backend it creates, so destruction runs in reverse order and
// the backend goes away first. Swapping the two fields would destroy the runtime while its backend
// still exists.
struct Fixture {
  Fixture() {
    registerEngineOnce();
    BackendInfo info;
    info.numThread = 1;
    // The casts are unchecked: they rely on the factory giving a CPURuntime for an info that sets
    // only the thread count, and on that runtime making a CPUBackend.
    runtime.reset(static_cast<CPURuntime*>(RuntimeFactory::create(info)));
    backend.reset(static_cast<CPUBackend*>(runtime->onCreate(nullptr)));
  }
  std::unique_ptr<CPURuntime> runtime;
  std::shared_ptr<CPUBackend> backend;
};

// A vector field left out of a flatbuffer reads as a null pointer. Turning that into an empty
// vector lets the tests compare it as a value and fail with a message instead of crashing.
std::vector<int> Ints(const flatbuffers::Vector<int32_t>* v) {
  return v ? std::vector<int>(v->begin(), v->end()) : std::vector<int>();
}

OpParameterUnion BatchParam(bool tA, bool tB) {
  BatchMatMulParamsT p;
  p.transposeA = tA;
  p.transposeB = tB;
  return testkit::makeParam(OpParameter::BatchMatMulParams, p);
}

// Each batched product must be encoded as a single While command whose body is one MatMul on a
// pair of matrices. The test reads the loop's fields directly and never runs it;
// SessionsGiveTheProductAtEveryThreadCount covers the numbers for the same three shapes.
TEST(UlmoMatMulGeometryTest, BatchedProductsBecomeOneLoop) {
  Fixture fx;
  const GeometryComputer* computer =
      GeometryComputer::search(static_cast<int>(OpType::BatchMatMul), 2);
  // steps lists how far C, A and B advance per iteration, in elements. For {3, 2, 4} x {3, 4, 5}
  // that is 2*5 = 10, 2*4 = 8 and 4*5 = 20. The broadcast case cannot walk its inputs evenly, so
  // it adds two index tables, which raises the slots from 3 to 5. A leading 1, as in {1, 6, 2, 3}
  // x {6, 3, 4}, needs no table.
  struct Case {
    std::vector<int> a, b, c;
    int iterations, slots;
    std::vector<int> steps, tableA, tableB;
  } kCases[] = {
      {{3, 2, 4}, {3, 4, 5}, {3, 2, 5}, 3, 3, {10, 8, 20}, {}, {}},
      {{2, 1, 2, 3},
       {1, 4, 3, 2},
       {2, 4, 2, 2},
       8,
       5,
       {4, 6, 6},
       {0, 0, 0, 0, 1, 1, 1, 1},
       {0, 1, 2, 3, 0, 1, 2, 3}},
      {{1, 6, 2, 3}, {6, 3, 4}, {1, 6, 2, 4}, 6, 3, {8, 6, 12}, {}, {}},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.iterations);
    const auto bytes =
        testkit::packOp(OpType::BatchMatMul, BatchParam(false, false), "bmm");
    TensorPtr a(Tensor::create(k.a, kFloat32));
    TensorPtr b(Tensor::create(k.b, kFloat32));
    TensorPtr c(Tensor::create(k.c, kFloat32));
    GeometryContext ctx(fx.backend, false, 0);
    CommandList list;
    ASSERT_TRUE(computer->onCompute(testkit::rootOp(bytes), {a.get(), b.get()},
                                    {c.get()}, ctx, list));
    ASSERT_EQ(1u, list.body.size());
    const Command& cmd = list.body[0];
    ASSERT_EQ(OpType::While, cmd.op->type());
    EXPECT_EQ("bmm", cmd.op->name()->str());
    const LoopParams* loop = mainAsLoop(cmd.op);
    ASSERT_NE(nullptr, loop);
    EXPECT_EQ(k.iterations, loop->loopCount());
    EXPECT_EQ(k.slots, loop->tensorCount());
    ASSERT_EQ(1u, loop->commands()->size());
    const RegionCommand* rc = loop->commands()->Get(0);
    EXPECT_EQ(k.steps, Ints(rc->steps()));
    EXPECT_EQ(OpType::MatMul, rc->op()->type());
    // Without tables the command reads A and B only. With them the two tables follow as inputs 2
    // and 3, which are the slots that stepSources names.
    const bool tables = !k.tableA.empty();
    ASSERT_EQ(tables ? 4u : 2u, cmd.inputs.size());
    if (tables) {
      // The entries are in the order of steps: C has -1 because it moves on evenly, while A and B
      // take their matrix number from slots 2 and 3. In iteration 5 of the {2, 1} by {1, 4}
      // batches the tables give A matrix 1 and B matrix 1.
      EXPECT_EQ(std::vector<int>({-1, 2, 3}), Ints(rc->stepSources()));
      const int32_t* ta = cmd.inputs[2]->host<int32_t>();
      const int32_t* tb = cmd.inputs[3]->host<int32_t>();
      EXPECT_EQ(k.tableA, std::vector<int>(ta, ta + k.iterations));
      EXPECT_EQ(k.tableB, std::vector<int>(tb, tb + k.iterations));
    }
  }
  // An empty A makes C virtual without regions or commands; a 2-D output
  // stays one command of the operator itself.
  const auto bytes =
      testkit::packOp(OpType::BatchMatMul, BatchParam(false, false));
  TensorPtr a(Tensor::create({0, 4, 5}, kFloat32));
  TensorPtr b(Tensor::create({5, 3}, kFloat32));
  TensorPtr c(Tensor::create({0, 4, 3}, kFloat32));
  GeometryContext ctx(fx.backend, false, 0);
  CommandList list;
  ASSERT_TRUE(computer->onCompute(testkit::rootOp(bytes), {a.get(), b.get()},
                                  {c.get()}, ctx, list));
  EXPECT_TRUE(list.body.empty());
  EXPECT_EQ(TensorDescription::MEMORY_VIRTUAL,
            TensorUtils::describe(c.get())->memoryType);
  TensorPtr a2(Tensor::create({2, 5}, kFloat32));
  TensorPtr c2(Tensor::create({2, 3}, kFloat32));
  // The list is the one used for the empty product. It held nothing after that call, so the single
  // command counted below comes from this one.
  ASSERT_TRUE(computer->onCompute(testkit::rootOp(bytes), {a2.get(), b.get()},
                                  {c2.get()}, ctx, list));
  ASSERT_EQ(1u, list.body.size());
  EXPECT_EQ(OpType::BatchMatMul, list.body[0].op->type());
}

// Runs the same shapes through MatMul and BatchMatMul, which must agree on the result. The
// refusals cover batch extents that do not broadcast (2 against 3), inner extents that differ (3
// against 4) and an operand with fewer than two dimensions.
TEST(UlmoMatMulShapeTest, ProductShapesAndBroadcasts) {
  SizeComputerRegistry::init();
  struct Case {
    std::vector<int> a, b;
    bool ok;
    std::vector<int> c;
    std::string printed;
  } kCases[] = {
      {{2, 3}, {3, 4}, true, {2, 4}, ""},
      {{5, 2, 3}, {3, 4}, true, {5, 2, 4}, ""},
      {{2, 1, 2, 3}, {4, 3, 5}, true, {2, 4, 2, 5}, ""},
      {{2, 2, 3}, {3, 3, 5}, false, {}, "i0=2, i1=3"},
      {{2, 3}, {4, 5}, false, {}, ""},
      {{3}, {3, 4}, false, {}, ""},
  };
  for (const Case& k : kCases) {
    for (OpType type : {OpType::MatMul, OpType::BatchMatMul}) {
      const auto bytes = testkit::packOp(type);
      TensorPtr a(Tensor::create(k.a, kFloat32));
      TensorPtr b(Tensor::create(k.b, kFloat32));
      // The output starts as an int32 tensor of shape {1}, which matches no expected result. The
      // shape and type checks can therefore pass only if the size computer has written both.
      TensorPtr c(Tensor::create({1}, kInt32));
      // The message about mismatched batches goes to stdout, so the call has to run between
      // CaptureStdout and GetCapturedStdout. The capture must be ended before the next pass, since
      // gtest allows one stdout capture at a time.
      testing::internal::CaptureStdout();
      const bool ok = SizeComputer::computeOutputSize(
          testkit::rootOp(bytes), {a.get(), b.get()}, {c.get()});
      const std::string printed = testing::internal::GetCapturedStdout();
      EXPECT_EQ(k.ok, ok);
      // Only the batch mismatch has to print its two extents. The other cases, refusals included,
      // must leave no line that mentions MatMulOp.
      if (!k.printed.empty())
        EXPECT_NE(std::string::npos, printed.find(k.printed)) << printed;
      else
        EXPECT_EQ(std::string::npos, printed.find("MatMulOp")) << printed;
      if (ok) {
        std::vector<int> shape;
        for (int i = 0; i < c->dimensions(); ++i)
          shape.push_back(c->length(i));
        EXPECT_EQ(k.c, shape);
        EXPECT_EQ(kFloat32, c->getType());
      }
    }
  }
}

// C = op(A) x op(B) over broadcast batches, in double precision.
std::vector<double> BatchReference(const std::vector<float>& a,
                                   const std::vector<int>& ad,
                                   const std::vector<float>& b,
                                   const std::vector<int>& bd,
                                   const std::vector<int>& cd,
                                   bool tA,
                                   bool tB,
                                   const std::vector<float>* bias) {
  const int nc = static_cast<int>(cd.size());
  const int e = cd[nc - 2], h = cd[nc - 1];
  // The inner extent comes from A alone. A transposed A is stored as l x e, so l is then its
  // second to last extent instead of its last.
  const int l = tA ? ad[ad.size() - 2] : ad.back();
  // Stays 1 for a 2-D output, where the loop has nothing to multiply, so the same code serves a
  // plain MatMul.
  int batches = 1;
  for (int i = 0; i < nc - 2; ++i)
    batches *= cd[i];
  // With output batches {2, 4}, matrix 5 has coordinates (1, 1). Operand batches {2, 1} skip the
  // second coordinate because their extent is 1 and give index 1; operand batches {1, 4} skip the
  // first and also give index 1.
  auto matrixIndex = [&](const std::vector<int>& d, int i) {
    // The batch coordinates of output matrix i, read from the right.
    int index = 0, scale = 1, rest = i;
    for (int k = nc - 3; k >= 0; --k) {
      const int coord = rest % cd[k];
      rest /= cd[k];
      // Lines the operand's dimensions up with the output's from the right. A negative j means the
      // operand lacks that leading dimension, so the coordinate has no effect on which matrix is
      // read.
      const int j = k - (nc - static_cast<int>(d.size()));
      if (j >= 0) {
        index += (d[j] == 1 ? 0 : coord) * scale;
        scale *= d[j];
      }
    }
    return index;
  };
  std::vector<double> c(static_cast<size_t>(batches) * e * h);
  for (int m = 0; m < batches; ++m) {
    // A matrix takes e * l elements whether it is transposed or not, so the offset ignores tA;
    // only the element lookup in the inner loop depends on it. The same holds for B with l * h and
    // tB.
    const float* am = &a[static_cast<size_t>(matrixIndex(ad, m)) * e * l];
    const float* bm = &b[static_cast<size_t>(matrixIndex(bd, m)) * l * h];
    for (int i = 0; i < e; ++i) {
      for (int o = 0; o < h; ++o) {
        // The bias has one value per output column, and that value is added in every row of every
        // batch.
        double s = bias ? (*bias)[o] : 0.0;
        for (int k = 0; k < l; ++k) {
          const double x = tA ? am[k * e + i] : am[i * l + k];
          const double y = tB ? bm[o * l + k] : bm[k * h + o];
          s += x * y;
        }
        c[(static_cast<size_t>(m) * e + i) * h + o] = s;
      }
    }
  }
  return c;
}

// A fixed seed makes a failure repeatable and lets two calls with equal arguments give equal data.
// Operands of one model get different seeds so that they do not share values, which could hide
// swapped inputs.
std::vector<float> Random(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v)
    x = d(rng);
  return v;
}

// An empty shape counts as one element, the size of a scalar.
size_t Count(const std::vector<int>& d) {
  size_t n = 1;
  for (int x : d)
    n *= x;
  return n;
}

// Compares whole models with BatchReference. The shapes include sizes that are not multiples of
// four, a single row, broadcast batches, both operands transposed and a batched MatMul with a
// bias. In the transposed case A is stored as 17 x 3 and B as 6 x 17, so the product is 3 x 6 with
// an inner extent of 17.
TEST(UlmoMatMulModelTest, SessionsGiveTheProductAtEveryThreadCount) {
  struct Case {
    OpType type;
    std::vector<int> a, b, c;
    bool tA, tB, bias;
  } kCases[] = {
      {OpType::MatMul, {5, 7}, {7, 3}, {5, 3}, false, false, false},
      {OpType::MatMul, {40, 19}, {19, 21}, {40, 21}, false, false, true},
      {OpType::MatMul, {1, 9}, {9, 6}, {1, 6}, false, false, false},
      {OpType::BatchMatMul,
       {3, 2, 4},
       {3, 4, 5},
       {3, 2, 5},
       false,
       false,
       false},
      {OpType::BatchMatMul,
       {2, 1, 2, 3},
       {1, 4, 3, 2},
       {2, 4, 2, 2},
       false,
       false,
       false},
      {OpType::BatchMatMul,
       {1, 6, 2, 3},
       {6, 3, 4},
       {1, 6, 2, 4},
       false,
       false,
       false},
      {OpType::BatchMatMul,
       {2, 17, 3},
       {2, 6, 17},
       {2, 3, 6},
       true,
       true,
       false},
      {OpType::MatMul, {4, 33, 9}, {9, 20}, {4, 33, 20}, false, false, true},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(testing::Message() << "type " << static_cast<int>(k.type)
                                    << " c " << k.c.size() << "d " << k.c[0]);
    const std::vector<float> a = Random(Count(k.a), 1);
    const std::vector<float> b = Random(Count(k.b), 2);
    const int h = k.c.back();
    const std::vector<float> bias = Random(h, 3);
    // Plain (NCHW) operands: products read rows, not channel packs.
    std::vector<testkit::Operand> ops = {testkit::operand(k.a, a, 0),
                                         testkit::operand(k.b, b, 0)};
    // The bias is passed as an optional third operand with one value per column of C. The
    // reference gets the same vector, or null when the case has none.
    if (k.bias)
      ops.push_back(testkit::operand({h}, bias, 0));
    OpParameterUnion param;
    // The two operators keep their transpose flags in different parameter tables, so the union has
    // to be built for the type under test.
    if (k.type == OpType::BatchMatMul) {
      param = BatchParam(k.tA, k.tB);
    } else {
      MatMulParamsT p;
      p.transposeA = k.tA;
      p.transposeB = k.tB;
      param = testkit::makeParam(OpParameter::MatMulParams, p);
    }
    const auto model = testkit::oneOpModel(k.type, ops, std::move(param));
    testkit::Outcome y;
    std::string why;
    ASSERT_TRUE(testkit::sameAtEveryThreadCount(model, ops, &y, &why)) << why;
    EXPECT_EQ(k.c, y.shape);
    const std::vector<float> got = y.as<float>();
    const auto want = BatchReference(a, k.a, b, k.b, k.c, k.tA, k.tB,
                                     k.bias ? &bias : nullptr);
    ASSERT_EQ(want.size(), got.size());
    // The tolerance is absolute for values near zero and relative for large ones: 1e-5 is allowed
    // at 0 and 4e-5 at 3. The size check before the loop keeps the indexing within both vectors.
    for (size_t i = 0; i < want.size(); ++i)
      ASSERT_NEAR(want[i], got[i], 1e-5 * (1 + std::fabs(want[i]))) << i;
  }
}

// Random takes an unsigned count, so a negative output count would turn into a huge allocation;
// the bias is left empty for zero or fewer outputs. The bias uses the next seed and so does not
// repeat the first weights.
OpParameterUnion InnerProduct(int outputs, int weights, uint32_t seed) {
  InnerProductParamsT p;
  p.outputCount = outputs;
  p.weight = Random(weights, seed);
  p.bias = Random(outputs > 0 ? outputs : 0, seed + 1);
  return testkit::makeParam(OpParameter::InnerProductParams, p);
}

// The weights must hold outputs * K values, where K is the product of the input extents after the
// first. For {2, 3, 4, 4} K is 48, so 10 outputs need 480 weights; 470 would mean K = 47 and must
// be refused. A refusal must also leave the command list empty.
TEST(UlmoInnerProductTest, WeightsMustMatchTheFlattenedInput) {
  Fixture fx;
  const GeometryComputer* computer =
      GeometryComputer::search(static_cast<int>(OpType::InnerProduct), 0);
  struct Case {
    std::vector<int> in;
    int outputs, weights;
    bool ok;
  } kCases[] = {
      {{2, 3, 4, 4}, 10, 480, true},   // K = 48
      {{1, 3, 4, 4}, 10, 470, false},  // K = 47
      {{5}, 3, 3, true},               // a 1-D input matches K = 1 only
      {{5}, 3, 6, false},
      {{2, 8}, 0, 16, false},  // no outputs: nothing to divide by
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.weights);
    const auto bytes = testkit::packOp(OpType::InnerProduct,
                                       InnerProduct(k.outputs, k.weights, 4));
    TensorPtr in(Tensor::create(k.in, kFloat32));
    // Keeps the output extent at 1 or more, so the case with no outputs still gets a tensor with
    // elements and the refusal has to come from the parameters.
    TensorPtr out(Tensor::create({k.in[0], std::max(1, k.outputs)}, kFloat32));
    GeometryContext ctx(fx.backend, false, 0);
    CommandList list;
    EXPECT_EQ(k.ok, computer->onCompute(testkit::rootOp(bytes), {in.get()},
                                        {out.get()}, ctx, list));
    if (!k.ok)
      EXPECT_TRUE(list.body.empty());
  }
  // The bias constant is one row, read through a stride-0 view: a rewrite
  // for a larger batch reuses it without reading past it.
  const auto bytes =
      testkit::packOp(OpType::InnerProduct, InnerProduct(10, 480, 4));
  const Op* op = testkit::rootOp(bytes);
  GeometryContext ctx(fx.backend, false, 0);
  ctx.findCachedTensor(op);  // keep the constants under the op
  // The context outlives both passes while the tensors and the list are new each time. The second
  // pass, with 7 rows, therefore meets the constants cached for 2 rows, and their number must
  // remain two.
  for (int batch : {2, 7}) {
    TensorPtr in(Tensor::create({batch, 3, 4, 4}, kFloat32));
    TensorPtr out(Tensor::create({batch, 10}, kFloat32));
    CommandList list;
    ASSERT_TRUE(computer->onCompute(op, {in.get()}, {out.get()}, ctx, list));
    ASSERT_EQ(2u, list.body.size());
    const auto& cached = ctx.findCachedTensor(op);
    ASSERT_EQ(2u, cached.size());
    EXPECT_EQ(1, cached[1]->length(0));
    // The second input of the last command is the bias as that command sees it: a view whose one
    // region reads the cached constant directly.
    const Tensor* rows = list.body[1].inputs[1];
    const auto& regions = TensorUtils::describe(rows)->regions;
    ASSERT_EQ(1u, regions.size());
    EXPECT_EQ(cached[1].get(), regions[0].origin);
    // Size batch with stride 0 repeats the same ten values for each row. At batch 7 the region
    // still reads elements 0 to 9 and no others.
    EXPECT_EQ(0, regions[0].src.stride[1]);
    EXPECT_EQ(batch, regions[0].size[1]);
  }
}

TEST(UlmoInnerProductTest, SessionsGiveTheAffineMap) {
  InnerProductParamsT p;
  p.outputCount = 10;
  p.weight = Random(480, 5);
  p.bias = Random(10, 6);
  const std::vector<float> x = Random(2 * 48, 7);
  std::vector<testkit::Operand> ops = {testkit::operand({2, 3, 4, 4}, x, 0)};
  const auto model = testkit::oneOpModel(
      OpType::InnerProduct, ops,
      testkit::makeParam(OpParameter::InnerProductParams, p));
  testkit::Outcome y;
  std::string why;
  ASSERT_TRUE(testkit::sameAtEveryThreadCount(model, ops, &y, &why)) << why;
  // The 4-D input gives a 4-D output with two trailing extents of 1, not the {2, 10} tensor that
  // the geometry test passes in.
  EXPECT_EQ(std::vector<int>({2, 10, 1, 1}), y.shape);
  const std::vector<float> got = y.as<float>();
  ASSERT_EQ(20u, got.size());
  for (int n = 0; n < 2; ++n) {
    for (int o = 0; o < 10; ++o) {
      double want = p.bias[o];
      // Weights are stored one output after another, 48 at a time, so output 2 starts at weight
      // 96. The input is flattened the same way: the second batch starts at x[48]. Accumulating in
      // double keeps the rounding of the reference far below the tolerance.
      for (int k = 0; k < 48; ++k)
        want += double{x[n * 48 + k]} * p.weight[o * 48 + k];
      EXPECT_NEAR(want, got[n * 10 + o], 1e-5 * (1 + std::fabs(want)));
    }
  }
}

OpParameterUnion Binary(int kind) {
  BinaryOpParamsT p;
  p.opType = kind;
  return testkit::makeParam(OpParameter::BinaryOpParams, p);
}

// A float input that repeats as a whole row must give a While command around one BinaryOp.
// Integers, two inputs that both broadcast, and a single element must stay one plain BinaryOp.
TEST(BinaryLoopFormTest, FloatBroadcastOfOneInputBecomesALoop) {
  Fixture fx;
  const GeometryComputer* computer =
      GeometryComputer::search(static_cast<int>(OpType::BinaryOp), 0);
  const auto bytes = testkit::packOp(OpType::BinaryOp, Binary(0), "add");
  struct Case {
    const char* what;
    std::vector<int> a, b;
    ElementType type;
    bool loop;
    int views;  // view-form inputs that are views
  } kCases[] = {
      {"float row", {2, 3}, {3}, kFloat32, true, 0},
      {"float row first", {3}, {2, 3}, kFloat32, true, 0},
      {"integers", {2, 3}, {3}, kInt32, false, 1},
      {"column and row", {3, 1}, {1, 4}, kFloat32, false, 2},
      {"one element", {2, 3}, {1}, kFloat32, false, 0},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.what);
    TensorPtr a(Tensor::create(k.a, k.type));
    TensorPtr b(Tensor::create(k.b, k.type));
    // With different ranks the longer shape is the output shape in these cases. With equal ranks
    // each extent is the larger of the two, so {3, 1} and {1, 4} give {3, 4}.
    std::vector<int> cs = k.a.size() >= k.b.size() ? k.a : k.b;
    if (k.a.size() == k.b.size()) {
      for (size_t i = 0; i < cs.size(); ++i)
        cs[i] = std::max(k.a[i], k.b[i]);
    }
    TensorPtr c(Tensor::create(cs, k.type));
    GeometryContext ctx(fx.backend, false, 0);
    CommandList list;
    ASSERT_TRUE(computer->onCompute(testkit::rootOp(bytes), {a.get(), b.get()},
                                    {c.get()}, ctx, list));
    ASSERT_EQ(1u, list.body.size());
    const Command& cmd = list.body[0];
    if (!k.loop) {
      EXPECT_EQ(OpType::BinaryOp, cmd.op->type());
      // An input that needed expanding is replaced by another tensor, so comparing pointers counts
      // the views. The one-element case expects 0: the operator gets that input as it is.
      EXPECT_EQ(static_cast<int>(cmd.inputs[0] != a.get()) +
                    static_cast<int>(cmd.inputs[1] != b.get()),
                k.views);
      continue;
    }
    ASSERT_EQ(OpType::While, cmd.op->type());
    EXPECT_EQ("add", cmd.op->name()->str());
    const LoopParams* loop = mainAsLoop(cmd.op);
    ASSERT_NE(nullptr, loop);
    EXPECT_EQ(1, loop->loopCount());
    EXPECT_FALSE(loop->parallel());
    ASSERT_EQ(1u, loop->commands()->size());
    const RegionCommand* rc = loop->commands()->Get(0);
    EXPECT_EQ(OpType::BinaryOp, rc->op()->type());
    EXPECT_EQ(std::vector<int>({1, 2, 3}), Ints(rc->size()));
    // Slots 0 and 1 are the inputs a and b, slot 2 is the output, and the output comes first. The
    // views checked below follow this order, so view 1 belongs to a and view 2 to b.
    EXPECT_EQ(std::vector<int>({2, 0, 1}), Ints(rc->indexes()));
    const bool broadcastIsA = k.a.size() < k.b.size();
    for (int v = 0; v < 3; ++v) {
      // Over size {1, 2, 3} a full tensor steps 3 elements per row, while the broadcast one has
      // stride 0 there and reads its three values again for the second row. View 0, the output, is
      // never the broadcast one.
      const bool broadcast = v == (broadcastIsA ? 1 : 2);
      EXPECT_EQ(
          broadcast ? std::vector<int>({1, 0, 1}) : std::vector<int>({1, 3, 1}),
          Ints(rc->views()->Get(v)->stride()))
          << v;
    }
  }
}

TEST(BinaryLoopFormTest, LoopsGiveTheBroadcastAtEveryThreadCount) {
  const std::vector<float> a = Random(6 * 7, 11), b = Random(7, 12);
  for (int kind : {0, 1, 7, 10}) {  // add, subtract, divide, greater
    SCOPED_TRACE(kind);
    std::vector<testkit::Operand> ops = {testkit::operand({6, 7}, a, 0),
                                         testkit::operand({7}, b, 0)};
    const auto model = testkit::oneOpModel(OpType::BinaryOp, ops, Binary(kind));
    testkit::Outcome y;
    std::string why;
    ASSERT_TRUE(testkit::sameAtEveryThreadCount(model, ops, &y, &why)) << why;
    ASSERT_EQ(std::vector<int>({6, 7}), y.shape);
    for (int i = 0; i < 42; ++i) {
      // b repeats for each row of seven: i = 15 is row 2, column 1, and reads b[1].
      const float x = a[i], z = b[i % 7];
      // A comparison yields int32 values of 0 or 1, so its result is read with another element
      // type than the arithmetic kinds.
      if (kind == 10) {
        ASSERT_EQ(x > z ? 1 : 0, y.as<int32_t>()[i]) << i;
        continue;
      }
      const float want = kind == 0 ? x + z : kind == 1 ? x - z : x / z;
      // Each element is one float operation on the same operands, with no sum that could be
      // reordered, so the result has to be equal and needs no tolerance.
      ASSERT_EQ(want, y.as<float>()[i]) << i;
    }
  }
}

}  // namespace test_geometry_matmul
}  // namespace Ulmo
