// Ulmo foundation benchmarks, each beside its reference in the same run:
// - model verification plus the sanity pass over a 10 MB model (many ops,
//   large constants) beside the bare generated verifier on the same bytes;
// - NCHW <-> NC4HW4 packing of 1x64x128x128 floats beside memcpy of the
//   same bytes (GB/s);
// - ParallelFor's overhead for n empty iterations beside a serial loop and
//   an OpenMP parallel for of the same body.
#include <omp.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "platform/parallel_for.h"
#include "ulmo/backend/cpu/core_functions.h"
#include "ulmo/core/model.h"
#include "ulmo/core/tensor.h"
#include "ulmo/testing/model_builder.h"

namespace {

// About 10 MB: 10 constants of 64K floats and 3000 small convolutions,
// each with 8x8x3x3 weights.
std::string Numbered(const char* prefix, int i) {
  char name[32];
  std::snprintf(name, sizeof(name), "%s%d", prefix, i);
  return name;
}

// Built on the first call and kept for the life of the process, so both verification benchmarks
// read the very same bytes. They call this before their timed loops, so the build is never part of
// a measurement.
const std::vector<uint8_t>& TenMegabyteModel() {
  static const std::vector<uint8_t> bytes = [] {
    Ulmo::testkit::ModelBuilder b;
    int x = b.addInput("x", {1, 8, 64, 64});
    // One constant is 65536 floats, 262144 bytes, so ten of them give about 2.6 MB. The 3000
    // weight blocks of 576 floats add about 6.9 MB, which together makes the size quoted above.
    std::vector<float> values(64 * 1024, 0.5f);
    for (int i = 0; i < 10; ++i)
      b.addConst(Numbered("w", i), {64, 1024}, values);
    for (int i = 0; i < 3000; ++i) {
      const int y = b.addTensor(Numbered("t", i));
      auto param = Ulmo::testkit::convolutionParam(3, 1, 8);
      param.AsConvolution2D()->weight.assign(8 * 8 * 9, 0.25f);
      b.addOp(Ulmo::OpType::Convolution, Numbered("conv", i), {x}, {y},
              std::move(param));
      // Chains the graph: the next convolution reads the tensor this one wrote. Without this step
      // all 3000 would read the input directly.
      x = y;
    }
    return b.finish();
  }();
  return bytes;
}

void BM_UlmoVerifyAndSanity(benchmark::State& state) {
  const auto& model = TenMegabyteModel();
  for (auto _ : state) {
    // The order matters. GetNet only reinterprets the bytes, so the sanity pass may follow offsets
    // only after the verifier has accepted them, and && skips it otherwise.
    bool ok = Ulmo::verifyNetBuffer(model.data(), model.size()) &&
              Ulmo::checkNetSanity(Ulmo::GetNet(model.data()));
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(state.iterations() * model.size());
  state.counters["model_MB"] = model.size() / 1e6;
}
BENCHMARK(BM_UlmoVerifyAndSanity)->Unit(benchmark::kMillisecond);

void BM_UlmoVerifyBareGenerated(benchmark::State& state) {
  const auto& model = TenMegabyteModel();
  for (auto _ : state) {
    // A fresh verifier is needed each time because it counts the tables it visits. A reused one
    // would carry the count on towards the 1000000 limit and in the end reject a valid model. The
    // 64 bounds the nesting depth and the last argument turns alignment checks on.
    flatbuffers::Verifier verifier(model.data(), model.size(), 64, 1000000,
                                   true);
    bool ok = Ulmo::VerifyNetBuffer(verifier);
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(state.iterations() * model.size());
}
BENCHMARK(BM_UlmoVerifyBareGenerated)->Unit(benchmark::kMillisecond);

constexpr size_t kChannels = 64;
constexpr size_t kArea = 128 * 128;

// Each side holds 64 * 16384 = 1048576 floats, 4 MiB. The sides can be equal because 64 channels
// divide evenly into groups of four; a count such as 62 would need packed room for 64. Filling
// them also touches the pages before timing starts.
struct PackBuffers {
  std::vector<float> planes = std::vector<float>(kChannels * kArea, 1.0f);
  std::vector<float> packed = std::vector<float>(kChannels * kArea, 2.0f);
};

// The table is initialised before it is fetched, so a benchmark can run alone under a filter and
// still find it ready.
const Ulmo::CoreFunctionTable* Core() {
  Ulmo::initCoreFunctionTable();
  return Ulmo::getCoreFunctionTable();
}

void BM_UlmoPackC4(benchmark::State& state) {
  PackBuffers b;
  // Both entries equal the plane size, so the planes lie back to back. The braces accept the
  // size_t constant as int32_t because 16384 fits.
  const int32_t offsets[2] = {kArea, kArea};
  const auto* core = Core();
  for (auto _ : state) {
    core->packC4(b.packed.data(), b.planes.data(), kArea, kChannels, offsets);
    // Nothing reads the packed buffer afterwards, so this makes the compiler treat the writes as
    // observed.
    benchmark::ClobberMemory();
  }
  // Counts the 4194304 bytes of one side once, as the memcpy reference does, so the GB/s figures
  // compare directly.
  state.SetBytesProcessed(state.iterations() * kChannels * kArea * 4);
  state.SetLabel(Ulmo::simdLevelName(Ulmo::configuredSimdLevel()));
}
BENCHMARK(BM_UlmoPackC4);

void BM_UlmoUnpackC4(benchmark::State& state) {
  PackBuffers b;
  const int32_t offsets[2] = {kArea, kArea};
  const auto* core = Core();
  for (auto _ : state) {
    core->unpackC4(b.planes.data(), b.packed.data(), kArea, kChannels, offsets);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kChannels * kArea * 4);
  state.SetLabel(Ulmo::simdLevelName(Ulmo::configuredSimdLevel()));
}
BENCHMARK(BM_UlmoUnpackC4);

void BM_UlmoPackMemcpyReference(benchmark::State& state) {
  PackBuffers b;
  for (auto _ : state) {
    std::memcpy(b.packed.data(), b.planes.data(), kChannels * kArea * 4);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kChannels * kArea * 4);
}
BENCHMARK(BM_UlmoPackMemcpyReference);

// The loop body: one relaxed increment per iteration.
std::atomic<int64_t> g_sink{0};

void BM_UlmoParallelFor(benchmark::State& state) {
  const size_t n = state.range(0);
  platform::ParallelFor(1, [](size_t) {});  // starts the pool
  for (auto _ : state) {
    platform::ParallelFor(n, [](size_t i) {
      // Every iteration adds to one shared atomic, so with several workers the time includes
      // contention for its cache line. Relaxed order is enough, as no other data is published
      // through it.
      g_sink.fetch_add(static_cast<int64_t>(i), std::memory_order_relaxed);
    });
  }
  state.counters["workers"] = platform::ParallelForWorkerCount();
}
BENCHMARK(BM_UlmoParallelFor)->Arg(1)->Arg(4)->Arg(8)->Arg(32);

// The same atomic body on the calling thread alone: the cost without dispatch or contention, to be
// subtracted in thought from the parallel rows.
void BM_UlmoParallelForSerialReference(benchmark::State& state) {
  const size_t n = state.range(0);
  for (auto _ : state) {
    for (size_t i = 0; i < n; ++i)
      g_sink.fetch_add(static_cast<int64_t>(i), std::memory_order_relaxed);
  }
}
BENCHMARK(BM_UlmoParallelForSerialReference)->Arg(1)->Arg(4)->Arg(8)->Arg(32);

void BM_UlmoParallelForOpenMpReference(benchmark::State& state) {
  const int64_t n = state.range(0);
  for (auto _ : state) {
#pragma omp parallel for
    // The loop ends in an implicit barrier, so each timed pass covers handing out the work and
    // waiting for the whole team.
    for (int64_t i = 0; i < n; ++i)
      g_sink.fetch_add(i, std::memory_order_relaxed);
  }
  // This is the upper limit for a team, not the number of threads that received an iteration: with
  // n = 1 only one of them does.
  state.counters["threads"] = omp_get_max_threads();
}
BENCHMARK(BM_UlmoParallelForOpenMpReference)->Arg(1)->Arg(4)->Arg(8)->Arg(32);

}  // namespace
