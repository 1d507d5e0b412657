// Annex B encapsulation of the H.264 encoder (start code, header, emulation
// prevention) against a plain copy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "codec/h264/encoder/nal_unit.h"

namespace {

// Slice-like payload: entropy-coded bytes, with one byte in `zero_one_in`
// forced to zero (256: as random bytes; 8: dense zeros, many escapes).
std::vector<uint8_t> Payload(size_t size, int zero_one_in) {
  std::mt19937 rng(23);
  std::vector<uint8_t> p(size);
  for (size_t i = 0; i < size; ++i) {
    p[i] = (rng() % zero_one_in == 0) ? 0 : static_cast<uint8_t>(rng());
  }
  return p;
}

void BM_H264AnnexBEncapsulation(benchmark::State& state) {
  std::vector<uint8_t> payload = Payload(static_cast<size_t>(state.range(0)),
                                         static_cast<int>(state.range(1)));
  WelsEnc::NalUnitRecord nal{payload.data(),
                             static_cast<int32_t>(payload.size()),
                             0,
                             3,
                             WelsEnc::NAL_UNIT_CODED_SLICE_IDR,
                             0};
  std::vector<uint8_t> out(payload.size() * 2 + 64);
  int32_t len = 0;
  for (auto _ : state) {
    WelsEnc::WelsEncodeNal(&nal, nullptr, static_cast<int32_t>(out.size()),
                           out.data(), &len);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_H264AnnexBEncapsulation)
    ->ArgsProduct({{1500, 64 << 10, 1 << 20}, {256, 8}});

void BM_H264AnnexBMemcpyReference(benchmark::State& state) {
  std::vector<uint8_t> payload =
      Payload(static_cast<size_t>(state.range(0)), 256);
  std::vector<uint8_t> out(payload.size() + 64);
  for (auto _ : state) {
    std::memcpy(out.data(), payload.data(), payload.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_H264AnnexBMemcpyReference)->Arg(1500)->Arg(64 << 10)->Arg(1 << 20);

}  // namespace
