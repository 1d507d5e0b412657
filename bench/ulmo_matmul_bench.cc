// The Ulmo float product through its planner (operands already packed, as
// the convolution and MatMul executions hold them) beside single-threaded
// OpenBLAS, and at 4 and 8 threads beside oneDNN's sgemm with the same
// thread count. Square products 256-2048 and convolution-shaped ones
// (e = output pixels, l = input channels x taps, h = output channels);
// Strassen levels on (depth 5, what every caller passes) against off.
// Through whole sessions at one thread: BatchMatMul of 64 products of 64x64
// beside a loop of 64 OpenBLAS products, and a broadcast addition (a
// per-channel constant over [8, 64, 56, 56]) beside the same addition with
// the constant already materialised to the full shape.
//
//   build/bench/bench/tavo_bench --benchmark_filter='UlmoGemm|UlmoBlas'
#include <benchmark/benchmark.h>
#include <dnnl.h>

#include <memory>
#include <random>
#include <vector>

#include "ulmo/backend/cpu/compute/matrix_multiply_planner.h"
#include "ulmo/backend/cpu/core_functions.h"
#include "ulmo/backend/cpu/cpu_backend.h"
#include "ulmo/core/interpreter.h"
#include "ulmo/core/model.h"
#include "ulmo/core/session.h"
#include "ulmo/testing/model_builder.h"

extern "C" {
#include <x86_64-linux-gnu/openblas64-serial/cblas.h>
}

namespace {

struct UlmoProduct {
  UlmoProduct(int threads, int e, int l, int h, int depth) {
    Ulmo::registerEngineOnce();
    Ulmo::BackendInfo info;
    info.numThread = threads;
    runtime.reset(
        static_cast<Ulmo::CPURuntime*>(Ulmo::RuntimeFactory::create(info)));
    backend.reset(static_cast<Ulmo::CPUBackend*>(runtime->onCreate(nullptr)));
    a.reset(Ulmo::Tensor::create({(l + 3) / 4, e, 4}, Ulmo::kFloat32, nullptr));
    b.reset(Ulmo::Tensor::create({(h + 3) / 4, l, 4}, Ulmo::kFloat32, nullptr));
    c.reset(Ulmo::Tensor::create({(h + 3) / 4, e, 4}, Ulmo::kFloat32, nullptr));
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> d(-1, 1);
    for (auto* t : {a.get(), b.get()}) {
      float* p = t->host<float>();
      for (int i = 0; i < t->elementSize(); ++i)
        p[i] = d(rng);
    }
    planner = std::make_unique<Ulmo::MatrixMultiplyPlanner>(backend.get(), true,
                                                            depth);
    ok = planner->encode({a.get(), b.get()}, {c.get()}, {}, l) == 0;
  }
  void Run() { planner->bindPointers(nullptr, nullptr, nullptr, nullptr); }
  std::unique_ptr<Ulmo::CPURuntime> runtime;
  std::unique_ptr<Ulmo::CPUBackend> backend;
  std::unique_ptr<Ulmo::Tensor> a, b, c;
  std::unique_ptr<Ulmo::MatrixMultiplyPlanner> planner;
  bool ok = false;
};

void Flops(benchmark::State& state, int e, int l, int h) {
  state.counters["GFLOPS"] = benchmark::Counter(
      2.0 * e * l * h * state.iterations(), benchmark::Counter::kIsRate,
      benchmark::Counter::kIs1000);
}

// Args: e, l, h, threads, Strassen depth.
void BM_UlmoGemm(benchmark::State& state) {
  const int e = state.range(0), l = state.range(1), h = state.range(2);
  UlmoProduct p(state.range(3), e, l, h, state.range(4));
  if (!p.ok) {
    state.SkipWithError("encode failed");
    return;
  }
  for (auto _ : state)
    p.Run();
  Flops(state, e, l, h);
}

// Args: e, l, h (row-major A e x l, B l x h).
void BM_UlmoBlasReference(benchmark::State& state) {
  const int e = state.range(0), l = state.range(1), h = state.range(2);
  std::vector<float> a(static_cast<size_t>(e) * l, 0.5f),
      b(static_cast<size_t>(l) * h, 0.25f), c(static_cast<size_t>(e) * h);
  for (auto _ : state) {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, e, h, l, 1.0f,
                a.data(), l, b.data(), h, 0.0f, c.data(), h);
    benchmark::DoNotOptimize(c.data());
  }
  Flops(state, e, l, h);
}

// Args: e, l, h, threads (oneDNN's own pool, sized by OMP_NUM_THREADS).
void BM_UlmoDnnlReference(benchmark::State& state) {
  const int e = state.range(0), l = state.range(1), h = state.range(2);
  std::vector<float> a(static_cast<size_t>(e) * l, 0.5f),
      b(static_cast<size_t>(l) * h, 0.25f), c(static_cast<size_t>(e) * h);
  for (auto _ : state) {
    dnnl_sgemm('N', 'N', e, h, l, 1.0f, a.data(), l, b.data(), h, 0.0f,
               c.data(), h);
    benchmark::DoNotOptimize(c.data());
  }
  Flops(state, e, l, h);
}

// A one-thread session over a model built here; its inputs filled once.
struct UlmoNet {
  UlmoNet(const std::vector<uint8_t>& model,
          const std::vector<const char*>& inputs)
      : net(Ulmo::Interpreter::createFromBuffer(model.data(), model.size())) {
    if (!net)
      return;
    Ulmo::SessionConfig config;
    config.numThread = 1;
    session = net->createSession(config);
    if (!session)
      return;
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> d(-1, 1);
    for (const char* name : inputs) {
      Ulmo::Tensor* tensor = net->getSessionInput(session, name);
      if (!tensor)
        return;
      float* p = tensor->host<float>();
      for (int i = 0; i < tensor->elementSize(); ++i)
        p[i] = d(rng);
    }
    ok = net->runSession(session) == Ulmo::Success;
  }
  std::unique_ptr<Ulmo::Interpreter> net;
  Ulmo::Session* session = nullptr;
  bool ok = false;
};

std::vector<uint8_t> BatchProductModel(int batch, int n) {
  Ulmo::testkit::ModelBuilder m;
  const int x = m.addInput("a", {batch, n, n}, 1, 0);
  const int y = m.addInput("b", {batch, n, n}, 1, 0);
  m.addOp(Ulmo::OpType::BatchMatMul, "products", {x, y}, {m.addTensor("y")},
          Ulmo::testkit::makeParam(Ulmo::OpParameter::BatchMatMulParams,
                                   Ulmo::BatchMatMulParamsT()));
  return m.finish();
}

// Args: batch, n.
void BM_UlmoBatchMatMul(benchmark::State& state) {
  const int batch = state.range(0), n = state.range(1);
  UlmoNet net(BatchProductModel(batch, n), {"a", "b"});
  if (!net.ok) {
    state.SkipWithError("session failed");
    return;
  }
  for (auto _ : state)
    net.net->runSession(net.session);
  Flops(state, batch * n, n, n);
}

void BM_UlmoBatchBlasReference(benchmark::State& state) {
  const int batch = state.range(0), n = state.range(1);
  const size_t one = static_cast<size_t>(n) * n;
  std::vector<float> a(batch * one, 0.5f), b(batch * one, 0.25f),
      c(batch * one);
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i) {
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, n, n, n, 1.0f,
                  a.data() + i * one, n, b.data() + i * one, n, 0.0f,
                  c.data() + i * one, n);
    }
    benchmark::DoNotOptimize(c.data());
  }
  Flops(state, batch * n, n, n);
}

// x [N, C, H, W] plus a per-channel constant [C, 1, 1] (the broadcast loop
// form), or plus a full [N, C, H, W] input holding the same values.
std::vector<uint8_t> BroadcastAddModel(const std::vector<int>& shape,
                                       bool materialised) {
  Ulmo::testkit::ModelBuilder m;
  const int x = m.addInput("x", shape, 1, 0);
  int c = 0;
  if (materialised) {
    c = m.addInput("c", shape, 1, 0);
  } else {
    std::vector<float> values(shape[1]);
    for (int i = 0; i < shape[1]; ++i)
      values[i] = 0.01f * i;
    c = m.addConst("c", {shape[1], 1, 1}, values);
  }
  m.addOp(Ulmo::OpType::BinaryOp, "add", {x, c}, {m.addTensor("sum")},
          Ulmo::testkit::makeParam(Ulmo::OpParameter::BinaryOpParams,
                                   Ulmo::BinaryOpParamsT()));
  return m.finish();
}

// Arg: 1 for the materialised constant.
void BM_UlmoBroadcastAdd(benchmark::State& state) {
  const std::vector<int> shape = {8, 64, 56, 56};
  const bool materialised = state.range(0) != 0;
  UlmoNet net(BroadcastAddModel(shape, materialised),
              materialised ? std::vector<const char*>{"x", "c"}
                           : std::vector<const char*>{"x"});
  if (!net.ok) {
    state.SkipWithError("session failed");
    return;
  }
  for (auto _ : state)
    net.net->runSession(net.session);
  state.SetItemsProcessed(state.iterations() * 8 * 64 * 56 * 56);
}

void SquareOne(benchmark::internal::Benchmark* b) {
  for (int n : {256, 512, 1024, 2048})
    b->Args({n, n, n, 1, 5})->Args({n, n, n, 1, 0});
}
void ConvOne(benchmark::internal::Benchmark* b) {
  for (int e : {1280, 5120}) {
    for (int l : {27, 144, 576}) {
      for (int h : {16, 64, 128})
        b->Args({e, l, h, 1, 5});
    }
  }
}
void SquareThreads(benchmark::internal::Benchmark* b) {
  for (int t : {4, 8}) {
    for (int n : {512, 1024, 2048})
      b->Args({n, n, n, t, 5})->Args({n, n, n, t, 0});
  }
}
void SquareBlas(benchmark::internal::Benchmark* b) {
  for (int n : {256, 512, 1024, 2048})
    b->Args({n, n, n});
}
void ConvBlas(benchmark::internal::Benchmark* b) {
  for (int e : {1280, 5120}) {
    for (int l : {27, 144, 576}) {
      for (int h : {16, 64, 128})
        b->Args({e, l, h});
    }
  }
}

BENCHMARK(BM_UlmoGemm)->Apply(SquareOne)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UlmoGemm)->Apply(ConvOne)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UlmoGemm)
    ->Apply(SquareThreads)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_UlmoBlasReference)
    ->Apply(SquareBlas)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UlmoBlasReference)->Apply(ConvBlas)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UlmoDnnlReference)
    ->Args({512, 512, 512})
    ->Args({1024, 1024, 1024})
    ->Args({2048, 2048, 2048})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK(BM_UlmoBatchMatMul)->Args({64, 64})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UlmoBatchBlasReference)
    ->Args({64, 64})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UlmoBroadcastAdd)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
