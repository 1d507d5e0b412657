// Float <-> half conversion of the Metal backend's buffers, one thread: the
// F16C path and the portable loop, beside OpenCV's convertTo to and from
// CV_16F on the same data in the same run (target: within 2x of OpenCV).
#include <stdint.h>

#include <random>
#include <vector>

#include <opencv2/core.hpp>

#include "benchmark/benchmark.h"
#include "platform/metal_soft/metal_soft.h"

namespace {

// Times float-to-half and half-to-float conversion of one shared random array, with the platform
// routines and with OpenCV. The platform benchmarks take an argument, 1 for F16C and 0 for the
// portable loop. Buffers and source halves are set up before each timed loop, except that OpenCV
// allocates its output on the first conversion and then reuses it.
constexpr int kCount = 1 << 16;  // one 256 x 256 plane

// Built on first use and never freed, so the reference stays valid until exit. Values within 100
// are far below the half format's limit of 65504, so none becomes infinity.
const std::vector<float>& HalfBenchInput() {
  static const std::vector<float>* v = [] {
    auto* out = new std::vector<float>(kCount);
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> d(-100.0f, 100.0f);
    for (float& x : *out)
      x = d(rng);
    return out;
  }();
  return *v;
}

void BM_NexaFloatToHalf(benchmark::State& state) {
  const bool f16c = state.range(0) != 0;
  // Without this check, F16C instructions on a CPU that lacks them would end the process.
  if (f16c && !platform::MtlCpuHasF16c()) {
    state.SkipWithError("no F16C on this CPU");
    return;
  }
  const std::vector<float>& in = HalfBenchInput();
  std::vector<uint16_t> out(kCount);
  for (auto _ : state) {
    platform::MtlFloatToHalf(in.data(), out.data(), kCount, f16c);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * kCount);
  state.SetLabel(f16c ? "f16c" : "scalar");
}
BENCHMARK(BM_NexaFloatToHalf)->Arg(1)->Arg(0);

void BM_NexaHalfToFloat(benchmark::State& state) {
  const bool f16c = state.range(0) != 0;
  if (f16c && !platform::MtlCpuHasF16c()) {
    state.SkipWithError("no F16C on this CPU");
    return;
  }
  std::vector<uint16_t> in(kCount);
  // The portable path makes the halves for both cases, so each decodes the same bits.
  platform::MtlFloatToHalf(HalfBenchInput().data(), in.data(), kCount, false);
  std::vector<float> out(kCount);
  for (auto _ : state) {
    platform::MtlHalfToFloat(in.data(), out.data(), kCount, f16c);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * kCount);
  state.SetLabel(f16c ? "f16c" : "scalar");
}
BENCHMARK(BM_NexaHalfToFloat)->Arg(1)->Arg(0);

void BM_OpenCvFloatToHalf(benchmark::State& state) {
  cv::setNumThreads(1);
  // The Mat wraps the shared array without copying; the const_cast is only for its constructor,
  // and convertTo just reads the data.
  const cv::Mat in(1, kCount, CV_32F,
                   const_cast<float*>(HalfBenchInput().data()));
  cv::Mat out;
  for (auto _ : state) {
    in.convertTo(out, CV_16F);
    benchmark::DoNotOptimize(out.data);
  }
  state.SetItemsProcessed(state.iterations() * kCount);
}
BENCHMARK(BM_OpenCvFloatToHalf);

void BM_OpenCvHalfToFloat(benchmark::State& state) {
  cv::setNumThreads(1);
  const cv::Mat src(1, kCount, CV_32F,
                    const_cast<float*>(HalfBenchInput().data()));
  cv::Mat in, out;
  src.convertTo(in, CV_16F);
  for (auto _ : state) {
    in.convertTo(out, CV_32F);
    benchmark::DoNotOptimize(out.data);
  }
  state.SetItemsProcessed(state.iterations() * kCount);
}
BENCHMARK(BM_OpenCvHalfToFloat);

}  // namespace
