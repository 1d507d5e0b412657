// The Ulmo float product through its planner (operands already packed, as
// the convolution and MatMul executions hold them) beside single-threaded
// OpenBLAS, and at 4 and 8 threads beside oneDNN's sgemm with the same
// thread count. Square products 256-2048 and convolution-shaped ones
// (e = output pixels, l = input channels x taps, h = output channels);
// Strassen levels on (depth 5, what every caller passes) against off.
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
      b->Args({n, n, n, t, 5});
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

}  // namespace
