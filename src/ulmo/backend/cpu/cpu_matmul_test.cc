// The matrix-multiply planner and the MatMul execution on packed operands
// they make themselves, against a plain double-precision product.
#include "ulmo/backend/cpu/cpu_matmul.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "gtest/gtest.h"
#include "ulmo/backend/cpu/compute/matrix_multiply_planner.h"
#include "ulmo/backend/cpu/core_functions.h"
#include "ulmo/backend/cpu/cpu_backend.h"
#include "ulmo/core/buffer_allocator.h"

namespace Ulmo {
namespace test_cpu_matmul {

struct CpuBackend {
  explicit CpuBackend(int threads) {
    registerEngineOnce();
    BackendInfo info;
    info.numThread = threads;
    runtime.reset(static_cast<CPURuntime*>(RuntimeFactory::create(info)));
    backend.reset(static_cast<CPUBackend*>(runtime->onCreate(nullptr)));
  }
  const CoreFunctionTable* core() const { return backend->functions(); }
  std::unique_ptr<CPURuntime> runtime;
  std::unique_ptr<CPUBackend> backend;
};

std::vector<float> Random(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v)
    x = d(rng);
  return v;
}

std::unique_ptr<Tensor> Owned(const std::vector<int>& shape) {
  return std::unique_ptr<Tensor>(Tensor::create(shape, kFloat32, nullptr));
}

std::unique_ptr<Tensor> From(const std::vector<int>& shape,
                             const std::vector<float>& values) {
  auto t = Owned(shape);
  std::memcpy(t->host<float>(), values.data(), values.size() * sizeof(float));
  return t;
}

// C = A (e x l, row-major) x B (l x h, row-major) + bias, then clamped,
// with the bound each value must hold: gamma_l * (sum |a||b| + |value| + 1)
// (times a small factor for Strassen's extra additions).
struct Expected {
  std::vector<double> value, bound;
};
Expected Reference(const std::vector<float>& a,
                   const std::vector<float>& b,
                   const std::vector<float>* bias,
                   int e,
                   int l,
                   int h,
                   double lo = -DBL_MAX,
                   double hi = DBL_MAX) {
  Expected r;
  r.value.resize(static_cast<size_t>(e) * h);
  r.bound.resize(r.value.size());
  const double gamma = (l + 2) * FLT_EPSILON;
  std::vector<double> sum(h), mag(h);
  for (int i = 0; i < e; ++i) {
    for (int o = 0; o < h; ++o) {
      sum[o] = bias ? (*bias)[o] : 0.0;
      mag[o] = 1.0 + std::fabs(sum[o]);
    }
    for (int k = 0; k < l; ++k) {
      const double x = a[static_cast<size_t>(i) * l + k];
      const float* row = &b[static_cast<size_t>(k) * h];
      for (int o = 0; o < h; ++o) {
        sum[o] += x * row[o];
        mag[o] += std::fabs(x * row[o]);
      }
    }
    for (int o = 0; o < h; ++o) {
      const size_t at = static_cast<size_t>(i) * h + o;
      r.value[at] = std::max(lo, std::min(hi, sum[o]));
      r.bound[at] = gamma * mag[o];
    }
  }
  return r;
}

void ExpectClose(const Expected& want, const float* got, double factor = 1.0) {
  for (size_t at = 0; at < want.value.size(); ++at) {
    ASSERT_NEAR(want.value[at], got[at], factor * want.bound[at])
        << "element " << at;
  }
}

// The planner on operands packed with the core kernels; C comes back
// row-major.
struct PlannedProduct {
  PlannedProduct(CPUBackend* backend,
                 int e,
                 int l,
                 int h,
                 int maxDepth,
                 bool withBias,
                 std::vector<float> post)
      : e(e), l(l), h(h) {
    const CoreFunctionTable* core = backend->functions();
    a = Random(static_cast<size_t>(e) * l, 1 + e);
    b = Random(static_cast<size_t>(l) * h, 2 + l);
    bias = Random((h + 3) / 4 * 4, 3 + h);
    packedA = Owned({(l + 3) / 4, e, 4});
    packedB = Owned({(h + 3) / 4, l, 4});
    packedC = Owned({(h + 3) / 4, e, 4});
    biasTensor = From({(h + 3) / 4 * 4}, bias);
    const int32_t offsets[2] = {e, e};
    core->packC4FromNHWC(packedA->host<float>(), a.data(), e, l, offsets);
    core->packMatMulB(packedB->host<float>(), b.data(), h, l, false);
    planner = std::make_unique<MatrixMultiplyPlanner>(backend, true, maxDepth);
    std::vector<Tensor*> inputs = {packedA.get(), packedB.get()};
    if (withBias)
      inputs.push_back(biasTensor.get());
    code = planner->encode(inputs, {packedC.get()}, post, l, 0);
    this->core = core;
  }
  std::vector<float> Run() {
    planner->bindPointers(nullptr, nullptr, nullptr, nullptr);
    return Unpack(packedC.get());
  }
  std::vector<float> Unpack(const Tensor* packed) const {
    std::vector<float> c(static_cast<size_t>(e) * h);
    const int32_t offsets[2] = {e, e};
    core->unpackC4ToNHWC(c.data(), packed->host<float>(), e, h, offsets);
    return c;
  }
  int e, l, h;
  ErrorCode code;
  const CoreFunctionTable* core;
  std::vector<float> a, b, bias;
  std::unique_ptr<Tensor> packedA, packedB, packedC, biasTensor;
  std::unique_ptr<MatrixMultiplyPlanner> planner;
};

TEST(UlmoMatrixMultiplyPlannerTest, PlansCoverTheProductOnce) {
  const std::vector<float> relu6 = {1, 1, 0.0f, 6.0f};
  struct Case {
    int e, l, h;
    bool bias;
    bool post;
    int steps;  // -1: any; else the exact count
  } kCases[] = {
      {31, 64, 64, false, false, 1},     // e < 2 eP: one direct step
      {64, 64, 7, false, false, 1},      // h < 2 max(hP, pack)
      {64, 60, 64, false, false, 1},     // l not a multiple of 8
      {7, 10, 9, true, true, 1},         // e < eP: the remainder kernel only
      {128, 128, 128, false, false, 1},  // the cost test refuses a split
      {330, 320, 310, true, true, -1},   // Strassen with remainders in e and
                                         // h; relu6 reaches each value once
      {17, 2000, 4, false, false, 3},    // slices of 1636 and 364
      {17, 2000, 6, true, true, 4},      // ... with the bias step after them
      // B past the cached size: at one thread the two tiles are packed as a
      // panel and B is walked in passes of channels (the last of 2), at
      // four threads each tile is alone; the same bits either way.
      {40, 1022, 134, true, true, 1},
  };
  CpuBackend one(1), four(4);
  for (const Case& k : kCases) {
    std::vector<float> first;
    Expected want;
    for (CPUBackend* backend : {one.backend.get(), four.backend.get()}) {
      SCOPED_TRACE(testing::Message()
                   << "threads " << backend->threadNumber() << " e " << k.e
                   << " l " << k.l << " h " << k.h);
      PlannedProduct p(backend, k.e, k.l, k.h, 5, k.bias,
                       k.post ? relu6 : std::vector<float>());
      ASSERT_EQ(Success, p.code);
      if (k.steps >= 0)
        EXPECT_EQ(static_cast<size_t>(k.steps), p.planner->steps().size());
      else
        EXPECT_LT(1u, p.planner->steps().size());
      const std::vector<float> c = p.Run();
      if (first.empty()) {
        want = Reference(p.a, p.b, k.bias ? &p.bias : nullptr, k.e, k.l, k.h,
                         k.post ? 0.0 : -DBL_MAX, k.post ? 6.0 : DBL_MAX);
        ExpectClose(want, c.data(), 4.0);
        first = c;
      }
      // The same bits at every thread count and on a second run.
      EXPECT_EQ(first, c);
      EXPECT_EQ(c, p.Run());
    }
  }
}

TEST(UlmoMatrixMultiplyPlannerTest, StrassenDepthsAgreeAndThreadsDoNotMatter) {
  // 320 is past the size at which the cost test takes one level.
  const int n = 320;
  std::vector<float> first;
  for (int threads : {1, 3, 8}) {
    CpuBackend cpu(threads);
    PlannedProduct deep(cpu.backend.get(), n, n, n, 5, false, {});
    ASSERT_EQ(Success, deep.code);
    EXPECT_LT(1u, deep.planner->steps().size());
    const std::vector<float> d = deep.Run();
    if (first.empty()) {
      PlannedProduct flat(cpu.backend.get(), n, n, n, 0, false, {});
      ASSERT_EQ(Success, flat.code);
      EXPECT_EQ(1u, flat.planner->steps().size());
      const std::vector<float> f = flat.Run();
      const auto want = Reference(deep.a, deep.b, nullptr, n, n, n);
      ExpectClose(want, f.data());
      ExpectClose(want, d.data(), 8.0);
      first = d;
    }
    EXPECT_EQ(first, d) << threads << " threads";
  }
}

TEST(UlmoMatrixMultiplyPlannerTest, RebindsOperandsAndResets) {
  CpuBackend cpu(2);
  PlannedProduct p(cpu.backend.get(), 48, 64, 40, 5, true,
                   {1, 1, -FLT_MAX, FLT_MAX});
  ASSERT_EQ(Success, p.code);
  // Other operands of the same shapes, bound in place of the planned ones.
  PlannedProduct q(cpu.backend.get(), 48, 64, 40, 0, true, {});
  for (float& x : q.bias)
    x += 3.0f;
  std::memcpy(q.biasTensor->host<float>(), q.bias.data(),
              q.bias.size() * sizeof(float));
  auto c = Owned({10, 48, 4});
  p.planner->bindPointers(q.packedA->host<float>(), q.packedB->host<float>(),
                          q.biasTensor->host<float>(), c->host<float>());
  const std::vector<float> got = p.Unpack(c.get());
  const auto want = Reference(q.a, q.b, &q.bias, 48, 64, 40);
  ExpectClose(want, got.data(), 4.0);
  p.planner->reset();
  EXPECT_TRUE(p.planner->steps().empty());
  EXPECT_TRUE(p.planner->stack().empty());
}

TEST(UlmoMatrixMultiplyPlannerTest, RefusedScratchIsGivenBack) {
  CpuBackend cpu(4);
  BufferAllocator* dynamic = cpu.backend->dynamicAllocator();
  // Shape-only operands over a dummy address: encode reads no data. The
  // Strassen level's second scratch (2^20 x 512 floats) passes 2^31 bytes
  // and is refused after the first was taken; the saving the cost test
  // weighs for that level passes 2^31 as well.
  static float dummy[4];
  const int e = 1 << 21, l = 1024, h = 1024;
  std::unique_ptr<Tensor> a(Tensor::create({l / 4, e, 4}, kFloat32, dummy));
  std::unique_ptr<Tensor> b(Tensor::create({h / 4, l, 4}, kFloat32, dummy));
  std::unique_ptr<Tensor> c(Tensor::create({h / 4, e, 4}, kFloat32, dummy));
  const size_t before = dynamic->usedChunkCount();
  MatrixMultiplyPlanner planner(cpu.backend.get(), true, 5);
  EXPECT_EQ(OutOfMemory, planner.encode({a.get(), b.get()}, {c.get()}, {}));
  EXPECT_EQ(before, dynamic->usedChunkCount());
  // The slice scratch of a long inner dimension (e x h floats) likewise.
  std::unique_ptr<Tensor> a2(Tensor::create({751, e, 4}, kFloat32, dummy));
  std::unique_ptr<Tensor> b2(
      Tensor::create({1024 / 4, 3001, 4}, kFloat32, dummy));
  std::unique_ptr<Tensor> c2(Tensor::create({256, e, 4}, kFloat32, dummy));
  EXPECT_EQ(OutOfMemory,
            planner.encode({a2.get(), b2.get()}, {c2.get()}, {}, 3001, 0));
  EXPECT_EQ(before, dynamic->usedChunkCount());
}

// MatMul on row-major tensors.
struct MatMulCase {
  MatMulCase(int e, int l, int h, bool tA, bool tB, int biasLength)
      : e(e), l(l), h(h), tA(tA), tB(tB) {
    aRows = Random(static_cast<size_t>(e) * l, 7 + e);
    bRows = Random(static_cast<size_t>(l) * h, 8 + h);
    std::vector<float> aStored = aRows, bStored = bRows;
    if (tA) {
      for (int i = 0; i < e; ++i)
        for (int k = 0; k < l; ++k)
          aStored[static_cast<size_t>(k) * e + i] =
              aRows[static_cast<size_t>(i) * l + k];
    }
    if (tB) {
      for (int k = 0; k < l; ++k)
        for (int o = 0; o < h; ++o)
          bStored[static_cast<size_t>(o) * l + k] =
              bRows[static_cast<size_t>(k) * h + o];
    }
    A = From(tA ? std::vector<int>{l, e} : std::vector<int>{e, l}, aStored);
    B = From(tB ? std::vector<int>{h, l} : std::vector<int>{l, h}, bStored);
    C = Owned({e, h});
    if (biasLength > 0) {
      bias = Random(biasLength, 9);
      Bias = From({biasLength}, bias);
    }
  }
  std::vector<Tensor*> Inputs() const {
    std::vector<Tensor*> in = {A.get(), B.get()};
    if (Bias)
      in.push_back(Bias.get());
    return in;
  }
  Expected Want() const {
    return Reference(aRows, bRows, Bias ? &bias : nullptr, e, l, h);
  }
  int e, l, h;
  bool tA, tB;
  std::vector<float> aRows, bRows, bias;
  std::unique_ptr<Tensor> A, B, C, Bias;
};

TEST(UlmoCPUMatMulTest, PathsAndLayoutsGiveTheProduct) {
  CpuBackend cpu(4);
  struct Case {
    int e, l, h;
    bool tA, tB;
    int bias;
    bool vector;  // single row or column: no packing, no planner steps
  } kCases[] = {
      {1, 37, 23, false, false, 23, true},
      {1, 37, 23, false, true, 0, true},
      {29, 19, 1, false, false, 1, true},
      {29, 19, 1, true, false, 0, true},
      {33, 21, 6, false, false, 6, false},
      {33, 21, 6, true, false, 0, false},
      {33, 21, 8, true, true, 8, false},
      {50, 64, 40, false, true, 40, false},
      // A transposed and an inner index cut into slices (not a multiple
      // of 8, so neither route takes a Strassen level).
      {37, 2001, 44, true, false, 44, false},
      {37, 2001, 44, false, false, 44, false},
      // B past the second-level cache: A's tiles packed in panels, from
      // either row form.
      {90, 596, 224, false, false, 0, false},
      {90, 596, 224, true, false, 0, false},
      // A transposed over more tiles than threads: packed in panels.
      {150, 45, 20, true, false, 20, false},
      {150, 45, 20, false, true, 20, false},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(testing::Message() << "e " << k.e << " l " << k.l << " h "
                                    << k.h << " tA " << k.tA << " tB " << k.tB);
    MatMulCase m(k.e, k.l, k.h, k.tA, k.tB, k.bias);
    CPUMatMul mm(cpu.backend.get(), k.tA, k.tB, true, true);
    ASSERT_EQ(Success, mm.onResize(m.Inputs(), {m.C.get()}));
    EXPECT_EQ(k.vector, mm.planner().steps().empty());
    // B's packing and a bias copy unless the bias is whole groups of 4. A
    // is read in its own rows, transposed or not: none of these products
    // takes a Strassen level, the one route that needs A packed.
    EXPECT_EQ(k.vector ? 0u : 1u + (k.bias % 4 != 0), mm.preTaskCount());
    if (k.bias > 0 && !k.vector)
      EXPECT_EQ(k.bias % 4 == 0, mm.useBiasDirectly());
    ASSERT_EQ(Success, mm.onExecute(m.Inputs(), {m.C.get()}));
    ExpectClose(m.Want(), m.C->host<float>());
    if (k.tA && !k.vector) {
      // A read in its own rows makes the tiles the packed route makes.
      MatMulCase plain(k.e, k.l, k.h, false, k.tB, k.bias);
      CPUMatMul pm(cpu.backend.get(), false, k.tB, true, true);
      ASSERT_EQ(Success, pm.onResize(plain.Inputs(), {plain.C.get()}));
      ASSERT_EQ(Success, pm.onExecute(plain.Inputs(), {plain.C.get()}));
      EXPECT_EQ(0, std::memcmp(plain.C->host<float>(), m.C->host<float>(),
                               sizeof(float) * k.e * k.h));
    }
  }
}

TEST(UlmoCPUMatMulTest, BiasIsReadWhereItLivesAtEachRun) {
  CpuBackend cpu(2);
  for (int h : {6, 8}) {
    SCOPED_TRACE(h);
    MatMulCase m(20, 12, h, false, false, h);
    CPUMatMul mm(cpu.backend.get(), false, false, true, true);
    ASSERT_EQ(Success, mm.onResize(m.Inputs(), {m.C.get()}));
    ASSERT_EQ(Success, mm.onExecute(m.Inputs(), {m.C.get()}));
    // A different bias tensor for the next run.
    std::vector<float> other(h, 100.0f);
    auto otherBias = From({h}, other);
    mm.executeWithPointers(m.A->host<float>(), m.B->host<float>(),
                           otherBias->host<float>(), m.C->host<float>());
    m.bias = other;
    ExpectClose(m.Want(), m.C->host<float>());
  }
}

TEST(UlmoCPUMatMulTest, ResizeToASingleRowDropsThePlan) {
  CpuBackend cpu(4);
  MatMulCase general(40, 16, 12, false, false, 0);
  MatMulCase row(1, 16, 12, false, false, 0);
  CPUMatMul mm(cpu.backend.get(), false, false, true, true);
  ASSERT_EQ(Success, mm.onResize(general.Inputs(), {general.C.get()}));
  EXPECT_FALSE(mm.planner().steps().empty());
  ASSERT_EQ(Success, mm.onResize(row.Inputs(), {row.C.get()}));
  EXPECT_TRUE(mm.planner().steps().empty());
  EXPECT_EQ(0u, mm.preTaskCount());
  ASSERT_EQ(Success, mm.onExecute(row.Inputs(), {row.C.get()}));
  ExpectClose(row.Want(), row.C->host<float>());
}

}  // namespace test_cpu_matmul
}  // namespace Ulmo
