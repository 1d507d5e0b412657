// Ulmo CPU backend benchmarks, each beside its reference in the same run:
// - the buffer allocator serving the alloc/free pairs of a 200-op
//   synthetic session plan beside malloc/free of the same sizes;
// - layout conversion NCHW <-> NHWC and NCHW <-> NC4HW4 of 1x64x128x128
//   and 2x64x128x128 floats at 1 and 4 workers beside memcpy of the same
//   bytes;
// - divideWork plus a ParallelFor of an empty body at 4 and 8 threads: the
//   fixed cost every operator pays per parallel loop.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "benchmark/benchmark.h"
#include "platform/parallel_for.h"
#include "ulmo/backend/cpu/core_functions.h"
#include "ulmo/backend/cpu/cpu_backend.h"
#include "ulmo/backend/cpu/cpu_tensor_converter.h"
#include "ulmo/core/buffer_allocator.h"
#include "ulmo/core/tensor.h"

namespace {

// One step of the plan: acquire the output (and a scratch buffer on some
// ops), release the scratch, release the input once its last reader ran.
struct PlanStep {
  bool alloc;
  int slot;
  int32_t size;
};

const std::vector<PlanStep>& SessionPlan() {
  static const std::vector<PlanStep> plan = [] {
    std::vector<PlanStep> steps;
    uint32_t seed = 76;
    auto rnd = [&seed] {
      seed = seed * 1664525u + 1013904223u;
      return seed >> 8;
    };
    // Activations of 1x{16..128}x{16..64}^2 floats; scratch of 4-64 KB.
    int previous = -1;
    for (int op = 0; op < 200; ++op) {
      const int out = op * 2;
      const int c = 16 << (rnd() % 4);
      const int hw = 16 << (rnd() % 3);
      steps.push_back({true, out, c * hw * hw * 4});
      if (op % 3 == 0) {
        steps.push_back(
            {true, out + 1, static_cast<int32_t>(4096 << (rnd() % 5))});
        steps.push_back({false, out + 1, 0});
      }
      if (previous >= 0)
        steps.push_back({false, previous, 0});
      previous = out;
    }
    steps.push_back({false, previous, 0});
    return steps;
  }();
  return plan;
}

void BM_UlmoAllocatorSessionPlan(benchmark::State& state) {
  const auto& plan = SessionPlan();
  Ulmo::BufferAllocator allocator(
      Ulmo::BufferAllocator::MemorySource::createHeapSource(), 64);
  std::vector<Ulmo::BufferChunk> slots(401);
  for (auto _ : state) {
    for (const PlanStep& s : plan) {
      if (s.alloc)
        slots[s.slot] = allocator.alloc(s.size, false);
      else
        allocator.free(slots[s.slot]);
    }
    benchmark::DoNotOptimize(slots.data());
  }
  state.counters["ops"] = 200;
  state.counters["held_MB"] =
      static_cast<double>(allocator.totalSize()) / (1024 * 1024);
}
BENCHMARK(BM_UlmoAllocatorSessionPlan);

void BM_UlmoMallocSessionPlan(benchmark::State& state) {
  const auto& plan = SessionPlan();
  std::vector<void*> slots(401);
  for (auto _ : state) {
    for (const PlanStep& s : plan) {
      if (s.alloc)
        slots[s.slot] = std::malloc(s.size);
      else
        std::free(slots[s.slot]);
    }
    benchmark::DoNotOptimize(slots.data());
  }
  state.counters["ops"] = 200;
}
BENCHMARK(BM_UlmoMallocSessionPlan);

// Args: batch, workers, pair (0 NCHW->NHWC, 1 NHWC->NCHW, 2 NCHW->NC4HW4,
// 3 NC4HW4->NCHW, 4 memcpy).
void BM_UlmoLayoutConvert(benchmark::State& state) {
  Ulmo::initCoreFunctionTable();
  const int batch = static_cast<int>(state.range(0));
  const int workers = static_cast<int>(state.range(1));
  const int pair = static_cast<int>(state.range(2));
  const std::vector<int> nchw = {batch, 64, 128, 128};
  const std::vector<int> nhwc = {batch, 128, 128, 64};
  using Ulmo::Tensor;
  auto make = [&](Ulmo::DataFormat layout) {
    const bool last = layout == Ulmo::DataFormat::NHWC;
    const int dimType = layout == Ulmo::DataFormat::NC4HW4 ? Tensor::CAFFE_C4
                        : last                             ? Tensor::TENSORFLOW
                                                           : Tensor::CAFFE;
    std::unique_ptr<Tensor> t(
        Tensor::create(last ? nhwc : nchw, Ulmo::kFloat32, nullptr, dimType));
    std::memset(t->buffer(), 1, t->size());
    return t;
  };
  static const Ulmo::DataFormat kFrom[] = {
      Ulmo::DataFormat::NCHW, Ulmo::DataFormat::NHWC, Ulmo::DataFormat::NCHW,
      Ulmo::DataFormat::NC4HW4, Ulmo::DataFormat::NCHW};
  static const Ulmo::DataFormat kTo[] = {
      Ulmo::DataFormat::NHWC, Ulmo::DataFormat::NCHW, Ulmo::DataFormat::NC4HW4,
      Ulmo::DataFormat::NCHW, Ulmo::DataFormat::NCHW};
  auto src = make(kFrom[pair]);
  auto dst = make(kTo[pair]);
  const size_t bytes = static_cast<size_t>(batch) * 64 * 128 * 128 * 4;
  for (auto _ : state) {
    if (pair == 4) {
      std::memcpy(dst->buffer(), src->buffer(), bytes);
    } else if (workers == 1) {
      Ulmo::CPUTensorConverter::convert(src.get(), dst.get());
    } else {
      // The executions' form: convertLayout once per worker.
      auto [b, area, c] =
          Ulmo::CPUTensorConverter::splitDimensions(src.get(), kFrom[pair]);
      platform::ParallelFor(workers, [&, b = b, area = area, c = c](size_t t) {
        Ulmo::CPUTensorConverter::convertLayout(
            src->buffer(), dst->buffer(), kFrom[pair], kTo[pair], b, area, c, 4,
            nullptr, static_cast<int>(t), workers);
      });
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_UlmoLayoutConvert)
    ->ArgNames({"batch", "workers", "pair"})
    ->ArgsProduct({{1, 2}, {1, 4}, {0, 1, 2, 3, 4}})
    ->Unit(benchmark::kMicrosecond);

void BM_UlmoDivideWorkDispatch(benchmark::State& state) {
  Ulmo::registerEngineOnce();
  Ulmo::BackendInfo info;
  info.numThread = static_cast<int>(state.range(0));
  std::unique_ptr<Ulmo::Runtime> runtime(Ulmo::RuntimeFactory::create(info));
  std::unique_ptr<Ulmo::CPUBackend> backend(
      static_cast<Ulmo::CPUBackend*>(runtime->onCreate(nullptr)));
  const int total = 64 * 128 * 128;
  for (auto _ : state) {
    auto [chunk, count] = backend->divideWork(total);
    platform::ParallelFor(count, [chunk = chunk, total](size_t t) {
      const int begin = static_cast<int>(t) * chunk;
      benchmark::DoNotOptimize(std::min(begin + chunk, total));
    });
  }
}
BENCHMARK(BM_UlmoDivideWorkDispatch)
    ->Arg(4)
    ->Arg(8)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
