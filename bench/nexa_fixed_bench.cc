// The 16-bit fixed-point convolutions on the shapes of nexa_conv_bench.cc
// (face detector stem, a depthwise layer, a pointwise layer, the landmark
// 6x6 head), one thread. Run beside the float kernels and oneDNN in one
// process for the ratios:
//
//   tavo_bench --benchmark_filter='NexaConv_Nexa/|NexaConv_OneDnn|NexaFixed'
//
// GFLOP/s counts the same multiply-adds as the float benchmarks.
//
// The whole face detector network (random weights, noise input) in both
// backends at one thread, per input size:
//
//   tavo_bench --benchmark_filter='NexaFaceNetwork'
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "bench/nexa_conv_shapes.h"
#include "nexa/cg/cpu/nexa_fixed_kernels.h"
#include "nexa/testing/face_fixed.h"
#include "nexa/testing/face_recipes.h"

namespace {

// Times 16-bit convolution kernels one shape at a time, then a whole detector network in float or
// fixed point. For a single convolution, a table row gives the buffer sizes, picks the kernel and
// supplies the operation count for the reported rate. The tensors are headers over vectors held by
// the benchmark function, which must outlive every kernel call. The network benchmark builds its
// pair of backends before timing and runs the one its second argument selects.
struct FixedBenchShape {
  int w, h, cin, cout, k, stride, pad, groups;
  // Integer division drops a partial last step: for the first shape (320 + 2 - 3) / 2 + 1 = 159 +
  // 1 = 160.
  int OutW() const { return (w + 2 * pad - k) / stride + 1; }
  int OutH() const { return (h + 2 * pad - k) / stride + 1; }
  double Flops() const {
    // Counts a multiply and an add per weight use; the first shape gives 2 * 16 * 160 * 120 * 3 *
    // 9 = 16,588,800. Starting from 2.0 keeps the product in double, clear of int overflow.
    return 2.0 * cout * OutW() * OutH() * (cin / groups) * k * k;
  }
};

// A row's index is the benchmark argument, so reordering rows changes what each reported case
// means.
const FixedBenchShape kFixedBenchShapes[] = {
    {320, 240, 3, 16, 3, 2, 1, 1},
    {10, 8, 128, 128, 3, 1, 1, 128},
    {20, 15, 64, 128, 1, 1, 0, 1},
    {6, 6, 32, 128, 6, 1, 0, 1},
};

std::vector<int16_t> FixedBenchValues(size_t n) {
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> d(-4096, 4096);
  std::vector<int16_t> v(n);
  for (auto& x : v)
    x = static_cast<int16_t>(d(rng));
  return v;
}

nexa_tensor FixedBenchTensor(int w, int h, int c, std::vector<int16_t>* v) {
  nexa_tensor t = {};
  t.kind = NEXA_TENSOR_KIND;
  t.code = NEXA_FIXED_CODE;
  t.dims = 3;
  t.extents[0] = w;
  t.extents[1] = h;
  t.extents[2] = c;
  t.element_size = 2;
  // The count comes from the vector, not the extents, so the caller must size the vector to w * h
  // * c.
  t.count = static_cast<int64_t>(v->size());
  t.byte_size = t.count * 2;
  t.data = v->data();
  return t;
}

void BM_NexaFixedConv(benchmark::State& state) {
  const FixedBenchShape& s = kFixedBenchShapes[state.range(0)];
  const bool dw = s.groups > 1;
  std::vector<int16_t> in =
      FixedBenchValues(static_cast<size_t>(s.w) * s.h * s.cin);
  // Each output channel has weights only for its own group's inputs: the depthwise row needs 128 *
  // 1 * 3 * 3 = 1152.
  std::vector<int16_t> w = FixedBenchValues(static_cast<size_t>(s.cout) *
                                            (s.cin / s.groups) * s.k * s.k);
  std::vector<int16_t> out(static_cast<size_t>(s.OutW()) * s.OutH() * s.cout);
  nexa_tensor ti = FixedBenchTensor(s.w, s.h, s.cin, &in);
  nexa_tensor tw = FixedBenchTensor(static_cast<int>(w.size()), 1, 1, &w);
  nexa_tensor to = FixedBenchTensor(s.OutW(), s.OutH(), s.cout, &out);
  const nexa_conv_param p = nexa_bench::BenchParams(s);
  const int32_t threads = 1;
  // Groups are tested before kernel size, so a grouped 1x1 shape would go to the depthwise kernel.
  auto run = [&] {
    if (dw)
      return nexa_conv_depthwise_fixed(&to, 10, &ti, 12, &tw, 14, &p, &threads);
    if (s.k == 1)
      return nexa_conv_pointwise_fixed(&to, 10, &ti, 12, &tw, 14, &p, &threads);
    return nexa_conv_general_fixed(&to, 10, &ti, 12, &tw, 14, &p, &threads);
  };
  // This untimed call checks the status once; the timed loop ignores it.
  if (run() != 0) {
    state.SkipWithError("the kernel refused the shape");
    return;
  }
  for (auto _ : state) {
    run();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["GFLOP/s"] = benchmark::Counter(
      s.Flops() * state.iterations() * 1e-9, benchmark::Counter::kIsRate);
}

void FixedBenchShapeArgs(benchmark::internal::Benchmark* b) {
  b->ArgName("shape");
  for (int i = 0; i < static_cast<int>(std::size(kFixedBenchShapes)); ++i)
    b->Arg(i);
}

BENCHMARK(BM_NexaFixedConv)->Apply(FixedBenchShapeArgs);

// Arg 0: input 240x180, 320x240 or 480x360; arg 1: 0 float, 1 fixed.
void BM_NexaFaceNetwork(benchmark::State& state) {
  static constexpr int kSizes[3][2] = {{240, 180}, {320, 240}, {480, 360}};
  const int w = kSizes[state.range(0)][0], h = kSizes[state.range(0)][1];
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> pixel(-1.0f, 1.0f);
  std::vector<float> input(static_cast<size_t>(w) * h * 3);
  for (float& v : input)
    v = pixel(rng);
  nexa_test::DetectorPair pair;
  // The seeds are fixed, so at a given size the float and fixed cases get the same weights and
  // input.
  if (pair.Build(nexa_test::FillRandom(nexa_test::kDetectorRecipe, 1), w, h,
                 /*headroom=*/3, input) != 0) {
    state.SkipWithError("the network did not build");
    return;
  }
  const bool fixed = state.range(1) == 1;
  for (auto _ : state) {
    // A failed run leaves the loop at once, so no time is reported for a network that did not
    // finish.
    if ((fixed ? pair.RunFixed() : pair.RunFloat()) != 0) {
      state.SkipWithError("the network did not run");
      return;
    }
  }
}

BENCHMARK(BM_NexaFaceNetwork)
    ->ArgNames({"size", "fixed"})
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
