// The Nubo output's per-frame work on video: the copy of the encoded frame
// (behind its SEI prefix) into the network SDK's counted packet and the
// rewrite of its length prefixes to start codes, beside a plain memcpy of
// the same bytes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "netsdk/common/rtp.h"
#include "output/nubo/network_proxy.h"

namespace {

// An access unit of length-prefixed NAL units of about 1400 bytes each.
std::vector<uint8_t> NuboBenchFrame(size_t size) {
  std::vector<uint8_t> frame(size, 0x5a);
  size_t offset = 0;
  while (offset + 4 < size) {
    const size_t unit = std::min<size_t>(1400, size - offset - 4);
    frame[offset] = static_cast<uint8_t>(unit >> 24);
    frame[offset + 1] = static_cast<uint8_t>(unit >> 16);
    frame[offset + 2] = static_cast<uint8_t>(unit >> 8);
    frame[offset + 3] = static_cast<uint8_t>(unit);
    offset += unit + 4;
  }
  return frame;
}

void BM_NuboVideoCopyAndRewrite(benchmark::State& state) {
  const std::vector<uint8_t> frame =
      NuboBenchFrame(static_cast<size_t>(state.range(0)));
  const std::vector<uint8_t> sei(124, 0x06);
  const int32_t n = static_cast<int32_t>(frame.size() + sei.size());
  for (auto _ : state) {
    auto packet = zephnet::VideoPacket::Create(n);
    uint8_t* out = packet->buffer->data();
    memcpy(out, sei.data(), sei.size());
    memcpy(out + sei.size(), frame.data(), frame.size());
    benchmark::DoNotOptimize(
        avcore::NetworkProxy::RewriteLengthPrefixes(out, n));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * n);
}
BENCHMARK(BM_NuboVideoCopyAndRewrite)->Arg(20 << 10)->Arg(1 << 20);

void BM_NuboVideoMemcpyOnly(benchmark::State& state) {
  const std::vector<uint8_t> frame =
      NuboBenchFrame(static_cast<size_t>(state.range(0)));
  std::vector<uint8_t> out(frame.size() + 124);
  for (auto _ : state) {
    memcpy(out.data() + 124, frame.data(), frame.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(out.size()));
}
BENCHMARK(BM_NuboVideoMemcpyOnly)->Arg(20 << 10)->Arg(1 << 20);

}  // namespace
