// The usage-statistics upload's compression of a 64 KB log group beside
// liblz4's LZ4_compress_default called directly on the same bytes.
#include <lz4.h>

#include <random>
#include <string>

#include "api/effects/biz_stat_helper_apple_class.h"
#include "benchmark/benchmark.h"

namespace {

// A log group of about 64 KB as the uploader builds it: many small events
// with numeric arguments.
const std::string& Group() {
  static const std::string* group = [] {
    auto* g = new std::string(
        "{\"__topic__\":\"topic\",\"__source__\":\"source\",\"__logs__\":[");
    std::mt19937 rng(4);
    for (int i = 0; g->size() < 65400; ++i) {
      if (i)
        g->push_back(',');
      *g += "{\"event\":\"" + std::to_string(2001 + rng() % 40) +
            "\",\"args\":\"fps=" + std::to_string(rng() % 60) +
            "&cost=" + std::to_string(rng() % 5000) +
            "&w=720&h=1280\",\"stm\":\"" +
            std::to_string(1765700000000ull + rng() % 100000) + "\"}";
    }
    *g += "],\"__tags__\":{\"logv\":\"v1.0\"}}";
    return g;
  }();
  return *group;
}

void BM_StatGroup64K_Ours(benchmark::State& state) {
  const std::string& group = Group();
  for (auto _ : state) {
    std::string packed =
        BizStatHelperAppleClass::getLz4CompressDataWithSrcData(group);
    benchmark::DoNotOptimize(packed);
  }
  state.SetBytesProcessed(state.iterations() * group.size());
}

void BM_StatGroup64K_Lz4Direct(benchmark::State& state) {
  const std::string& group = Group();
  const int n = static_cast<int>(group.size());
  std::string out(static_cast<size_t>(LZ4_compressBound(n)), '\0');
  for (auto _ : state) {
    const int made = LZ4_compress_default(group.data(), out.data(), n,
                                          static_cast<int>(out.size()));
    benchmark::DoNotOptimize(made);
  }
  state.SetBytesProcessed(state.iterations() * group.size());
}

BENCHMARK(BM_StatGroup64K_Ours);
BENCHMARK(BM_StatGroup64K_Lz4Direct);

}  // namespace
