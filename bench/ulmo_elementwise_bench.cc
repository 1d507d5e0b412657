// Ulmo element-wise benchmarks, each beside its reference in the same run:
// - float addition of two 4-million-element tensors through the BinaryOp
//   execution at 1 and 4 threads, beside memcpy of the same three streams
//   of bytes (two read, one written: the bandwidth bound);
// - exp, sigmoid and tanh throughput of the kernels beside a std::exp loop
//   and OpenCV's cv::exp on the same data, each at every kernel level;
// - softmax over 1000 rows of 1000 beside a plain std::exp row loop.
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "benchmark/benchmark.h"
#include "ulmo/backend/cpu/compute/transcendental.h"
#include "ulmo/backend/cpu/core_functions.h"
#include "ulmo/backend/cpu/cpu_backend.h"
#include "ulmo/core/model.h"
#include "ulmo/testing/model_builder.h"

namespace {

using Ulmo::Tensor;

// Measures Ulmo's element-wise work against plain references that report the same unit, bytes or
// items per second. Addition goes through the full path of runtime, backend, packed op and
// execution, which AddJob prepares and resizes once before timing. The other Ulmo benchmarks call
// kernels directly on vectors; exp, sigmoid and tanh first look up a function for the requested
// level, so the lookup is not timed. Inputs come from fixed formulas, which makes the data equal
// across runs.
constexpr int kAddCount = 4 * 1024 * 1024;

struct AddJob {
  explicit AddJob(int threads) {
    Ulmo::registerEngineOnce();
    Ulmo::BackendInfo info;
    info.numThread = threads;
    runtime.reset(
        static_cast<Ulmo::CPURuntime*>(Ulmo::RuntimeFactory::create(info)));
    backend.reset(static_cast<Ulmo::CPUBackend*>(runtime->onCreate(nullptr)));
    // Zeroing the buffers also touches their pages, so first-use page faults are not charged to
    // the timed loop.
    for (auto* t : {&a, &b, &c}) {
      t->reset(Tensor::create({kAddCount}, Ulmo::kFloat32, nullptr));
      std::memset((*t)->buffer(), 0, (*t)->size());
    }
    Ulmo::BinaryOpParamsT p;
    p.opType = 0;
    op = Ulmo::testkit::packOp(
        Ulmo::OpType::BinaryOp,
        Ulmo::testkit::makeParam(Ulmo::OpParameter::BinaryOpParams, p));
    execution.reset(backend->onCreate({a.get(), b.get()}, {c.get()},
                                      Ulmo::testkit::rootOp(op)));
    // The resize must come before the first onExecute and is done once because the shapes never
    // change.
    execution->onResize({a.get(), b.get()}, {c.get()});
  }
  // Destruction runs from the bottom up: the execution goes first, then the op bytes and tensors,
  // then the backend and its runtime. Keep the execution declared last.
  std::unique_ptr<Ulmo::CPURuntime> runtime;
  std::unique_ptr<Ulmo::CPUBackend> backend;
  std::unique_ptr<Tensor> a, b, c;
  std::vector<uint8_t> op;
  std::unique_ptr<Ulmo::Execution> execution;
};

void BM_UlmoBinaryAdd(benchmark::State& state) {
  AddJob job(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    job.execution->onExecute({job.a.get(), job.b.get()}, {job.c.get()});
    // Makes the compiler treat the written output as observed, so the store cannot be dropped.
    benchmark::ClobberMemory();
  }
  // Two inputs and one output of 16 MiB make 50331648 bytes per iteration. The 3LL factor keeps
  // the product in 64 bits.
  state.SetBytesProcessed(state.iterations() * 3LL * kAddCount * 4);
}
BENCHMARK(BM_UlmoBinaryAdd)->Arg(1)->Arg(4)->UseRealTime();

// The same three streams of 16 MiB (two read, one written) as one memcpy
// of 24 MiB, which reads 24 and writes 24.
void BM_UlmoBinaryAddMemcpyBound(benchmark::State& state) {
  // The extra half makes the copy 1.5 times kAddCount floats, or 24 MiB. Reading and writing it
  // moves 48 MiB, the same as three streams of 16 MiB, so both benchmarks can report the same byte
  // count.
  const size_t half = kAddCount / 2;
  std::vector<float> src(kAddCount + half), dst(kAddCount + half);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size() * 4);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * 3LL * kAddCount * 4);
}
BENCHMARK(BM_UlmoBinaryAddMemcpyBound)->UseRealTime();

constexpr int kExpCount = 1 << 16;

// Spreads the inputs evenly from -10 up to just below 10, with 0 at index 32768. The largest
// result of exp stays near 22026, far from float overflow.
std::vector<float> ExpInput() {
  std::vector<float> x(kExpCount);
  for (int i = 0; i < kExpCount; ++i)
    x[i] = -10.0f + 20.0f * static_cast<float>(i) / kExpCount;
  return x;
}

// Arg: 0 scalar, 1 SSE, 2 AVX2 (capped at what the CPU runs).
void BM_UlmoExpKernel(benchmark::State& state) {
  const std::vector<float> x = ExpInput();
  std::vector<float> y(kExpCount);
  // A factor of one and an offset of zero reduce the kernel to plain exp, matching the std::exp
  // and cv::exp references.
  const float params[2] = {1.0f, 0.0f};
  // Because of the cap, a CPU without AVX2 runs a lower level for argument 2, so two rows may then
  // time the same code.
  const Ulmo::ExpScaleOffsetFn fn =
      Ulmo::expScaleOffsetFor(static_cast<Ulmo::SimdLevel>(state.range(0)));
  for (auto _ : state) {
    fn(y.data(), x.data(), params, kExpCount);
    benchmark::DoNotOptimize(y.data());
  }
  state.SetItemsProcessed(state.iterations() * kExpCount);
}
BENCHMARK(BM_UlmoExpKernel)->Arg(0)->Arg(1)->Arg(2);

// Arg: the kernel level, as above.
void BM_UlmoSigmoidKernel(benchmark::State& state) {
  const std::vector<float> x = ExpInput();
  std::vector<float> y(kExpCount);
  const Ulmo::FloatKernelFn fn =
      Ulmo::sigmoidFor(static_cast<Ulmo::SimdLevel>(state.range(0)));
  for (auto _ : state) {
    fn(y.data(), x.data(), kExpCount);
    benchmark::DoNotOptimize(y.data());
  }
  state.SetItemsProcessed(state.iterations() * kExpCount);
}
BENCHMARK(BM_UlmoSigmoidKernel)->Arg(0)->Arg(1)->Arg(2);

// The shared input range covers both the steep middle of tanh and its flat ends, where at 10 the
// result is within 1e-8 of 1.
void BM_UlmoTanhKernel(benchmark::State& state) {
  const std::vector<float> x = ExpInput();
  std::vector<float> y(kExpCount);
  const Ulmo::FloatKernelFn fn =
      Ulmo::tanhFor(static_cast<Ulmo::SimdLevel>(state.range(0)));
  for (auto _ : state) {
    fn(y.data(), x.data(), kExpCount);
    benchmark::DoNotOptimize(y.data());
  }
  state.SetItemsProcessed(state.iterations() * kExpCount);
}
BENCHMARK(BM_UlmoTanhKernel)->Arg(0)->Arg(1)->Arg(2);

void BM_UlmoExpStdLoop(benchmark::State& state) {
  const std::vector<float> x = ExpInput();
  std::vector<float> y(kExpCount);
  for (auto _ : state) {
    for (int i = 0; i < kExpCount; ++i)
      y[i] = std::exp(x[i]);
    benchmark::DoNotOptimize(y.data());
  }
  state.SetItemsProcessed(state.iterations() * kExpCount);
}
BENCHMARK(BM_UlmoExpStdLoop);

void BM_UlmoExpOpenCv(benchmark::State& state) {
  const std::vector<float> x = ExpInput();
  std::vector<float> y(kExpCount);
  // The matrix header wraps the vector without copying. The const_cast is needed because the
  // constructor takes a mutable pointer, and cv::exp only reads this operand.
  const cv::Mat in(1, kExpCount, CV_32F, const_cast<float*>(x.data()));
  // The output already has the right size and type, so cv::exp writes into y instead of allocating
  // a new matrix.
  cv::Mat out(1, kExpCount, CV_32F, y.data());
  for (auto _ : state) {
    cv::exp(in, out);
    benchmark::DoNotOptimize(y.data());
  }
  state.SetItemsProcessed(state.iterations() * kExpCount);
}
BENCHMARK(BM_UlmoExpOpenCv);

constexpr int kRows = 1000, kCols = 1000;

void BM_UlmoSoftmaxRows(benchmark::State& state) {
  std::vector<float> x(kRows * kCols), y(kRows * kCols);
  // Values cycle from 0 to 9.6. As 97 does not divide 1000, rows start at different points: row 1
  // starts at 1000 % 97 = 30, giving 3.0.
  for (size_t i = 0; i < x.size(); ++i)
    x[i] = static_cast<float>(i % 97) * 0.1f;
  for (auto _ : state) {
    for (int r = 0; r < kRows; ++r)
      Ulmo::softmaxRow(y.data() + r * kCols, x.data() + r * kCols, kCols);
    benchmark::DoNotOptimize(y.data());
  }
  state.SetItemsProcessed(state.iterations() * kRows * kCols);
}
BENCHMARK(BM_UlmoSoftmaxRows);

void BM_UlmoSoftmaxStdExpRows(benchmark::State& state) {
  std::vector<float> x(kRows * kCols), y(kRows * kCols);
  for (size_t i = 0; i < x.size(); ++i)
    x[i] = static_cast<float>(i % 97) * 0.1f;
  for (auto _ : state) {
    for (int r = 0; r < kRows; ++r) {
      const float* s = x.data() + r * kCols;
      float* d = y.data() + r * kCols;
      float m = s[0];
      // Finds the row maximum, which is subtracted before exp. The largest term then becomes
      // exp(0) = 1, so nothing overflows and the sum is at least 1, never a zero divisor.
      for (int i = 1; i < kCols; ++i)
        m = std::max(m, s[i]);
      float sum = 0.0f;
      for (int i = 0; i < kCols; ++i) {
        d[i] = std::exp(s[i] - m);
        sum += d[i];
      }
      // Dividing needs the finished sum, so it takes a separate pass over the row.
      for (int i = 0; i < kCols; ++i)
        d[i] /= sum;
    }
    benchmark::DoNotOptimize(y.data());
  }
  state.SetItemsProcessed(state.iterations() * kRows * kCols);
}
BENCHMARK(BM_UlmoSoftmaxStdExpRows);

}  // namespace
