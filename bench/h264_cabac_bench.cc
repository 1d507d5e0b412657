// The CABAC side of the project's own H.264 encoder:
//
// - BM_H264CabacResidualBins: the macroblock writer on inter macroblocks of
//   random sparse residuals, in bins per second (bins counted by the test
//   tracer once, outside the timed loop).
// - BM_H264CabacVsCavlcBits: a CIF pan (IDR then P) coded with CAVLC (0)
//   and with CABAC (1) at QP 22/27/32/37. The decisions are the same, so
//   the reconstructions are identical and the bits alone compare the two
//   at equal quality; the "bits" counter is per frame.
// - BM_H264SliceThreads: a 1280x720 pan (IDR then P) with 4 fixed slices,
//   CABAC Main (0) or High with the 8x8 transform (1), on 1, 2 and 4
//   threads: frames per second and bits per frame.
// - BM_H264DynamicSlicing: 1280x720 noise fading from the top to the
//   bottom, 4 fixed slices on 4 threads, CABAC Main, slices fixed (0) or
//   re-balanced by their coding times (1): frames per second.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "bench/h264_bench_util.h"
#include "codec/h264/encoder/cabac_engine.h"
#include "codec/h264/encoder/cabac_mb_writer.h"
#include "codec/h264/encoder/encoder_api.h"

namespace cabac_bench {

using namespace WelsEnc;

std::vector<CabacMbSyntax> RandomMacroblocks(int n) {
  std::mt19937 rng(71);
  std::vector<CabacMbSyntax> mbs(static_cast<size_t>(n));
  for (CabacMbSyntax& s : mbs) {
    s.eType = kCabacMbP16x16;
    s.iQp = 27;
    s.iCbp = 15 | (2 << 4);
    s.iPieces = 1;
    s.sPiece[0].iMvd[0] = static_cast<int32_t>(rng() % 17) - 8;
    s.sPiece[0].iMvd[1] = static_cast<int32_t>(rng() % 17) - 8;
    const auto level = [&rng] {
      const uint32_t r = rng() % 100;
      return r < 70   ? 0
             : r < 90 ? 1 - 2 * static_cast<int32_t>(rng() & 1)
                      : static_cast<int32_t>(rng() % 41) - 20;
    };
    for (auto& blk : s.iLuma)
      for (int32_t& v : blk)
        v = level();
    for (auto& dc : s.iChromaDc)
      for (int32_t& v : dc)
        v = level();
    for (auto& plane : s.iChromaAc)
      for (auto& blk : plane)
        for (int32_t& v : blk)
          v = level();
  }
  return mbs;
}

// One slice of `mbs` macroblocks, 22 wide; returns the bins when traced.
size_t CodeSlice(const std::vector<CabacMbSyntax>& mbs,
                 std::vector<uint8_t>* buf,
                 std::vector<CabacTracedBin>* trace) {
  CabacEngine engine;
  InitCabacEngine(&engine, buf->data(), buf->data() + buf->size());
  InitSliceCabacContexts(&engine, SharedCabacContextTable(), false, 0, 27);
  CabacMbWriter writer;
  writer.BeginPicture(22, static_cast<int32_t>(mbs.size()));
  writer.BeginSlice(&engine, true, 1, false);
  writer.SetTrace(trace);
  int32_t qp = 27;
  for (size_t i = 0; i < mbs.size(); ++i) {
    const int32_t mb = static_cast<int32_t>(i);
    writer.WelsSpatialWriteMbSynCabac(mb, mb % 22 > 0, mb >= 22, mbs[i], &qp);
  }
  CabacFinish(&engine);
  return trace ? trace->size() : 0;
}

void BM_H264CabacResidualBins(benchmark::State& state) {
  const std::vector<CabacMbSyntax> mbs = RandomMacroblocks(396);
  std::vector<uint8_t> buf(1 << 20);
  std::vector<CabacTracedBin> trace;
  const size_t bins = CodeSlice(mbs, &buf, &trace);
  for (auto _ : state) {
    CodeSlice(mbs, &buf, nullptr);
    benchmark::DoNotOptimize(buf.data());
  }
  state.counters["bins/s"] = benchmark::Counter(
      static_cast<double>(bins) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
  state.counters["MB/s"] = benchmark::Counter(
      static_cast<double>(mbs.size()) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_H264CabacResidualBins)->Unit(benchmark::kMillisecond);

void BM_H264CabacVsCavlcBits(benchmark::State& state) {
  const bool cabac = state.range(0) != 0;
  const int qp = static_cast<int>(state.range(1));
  constexpr int kW = 352, kH = 288, kFrames = 10;
  std::vector<std::vector<uint8_t>> frames(kFrames);
  for (int f = 0; f < kFrames; ++f) {
    frames[f].resize(kW * kH * 3 / 2);
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x)
        frames[f][y * kW + x] = static_cast<uint8_t>(
            128 + 60 * std::sin((x + 2 * f) * 0.09) * std::cos(y * 0.07) +
            ((x / 24 + y / 20) & 1) * 20);
    for (int i = kW * kH; i < kW * kH * 3 / 2; ++i)
      frames[f][i] = static_cast<uint8_t>(100 + (i + 3 * f) % 50);
  }
  double bits = 0;
  for (auto _ : state) {
    SEncParamExt p = bench_h264::OurParams(kW, kH, 30);
    p.iEntropyCodingModeFlag = cabac;
    p.sSpatialLayers[0].iDLayerQp = qp;
    const bench_h264::Encoded run = bench_h264::EncodeOurs(p, frames);
    if (!run.error.empty()) {
      state.SkipWithError(run.error.c_str());
      return;
    }
    bits = 8.0 * run.stream.size();
  }
  state.counters["bits"] = bits / kFrames;
  state.SetLabel(cabac ? "CABAC" : "CAVLC");
}
BENCHMARK(BM_H264CabacVsCavlcBits)
    ->ArgsProduct({{0, 1}, {22, 27, 32, 37}})
    ->Unit(benchmark::kMillisecond);

void BM_H264SliceThreads(benchmark::State& state) {
  const bool high = state.range(0) != 0;
  const int threads = static_cast<int>(state.range(1));
  constexpr int kW = 1280, kH = 720, kFrames = 8;
  std::vector<std::vector<uint8_t>> frames(kFrames);
  for (int f = 0; f < kFrames; ++f) {
    frames[f].resize(kW * kH * 3 / 2);
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x)
        frames[f][y * kW + x] = static_cast<uint8_t>(
            128 + 60 * std::sin((x + 3 * f) * 0.05) * std::cos(y * 0.04) +
            ((x / 40 + y / 36) & 1) * 20);
    for (int i = kW * kH; i < kW * kH * 3 / 2; ++i)
      frames[f][i] = static_cast<uint8_t>(100 + (i + 3 * f) % 50);
  }
  double bits = 0;
  int64_t coded = 0;
  for (auto _ : state) {
    SEncParamExt p = bench_h264::OurParams(kW, kH, 30);
    p.iEntropyCodingModeFlag = 1;
    p.bEnable8x8Transform = high;
    p.iMultipleThreadIdc = threads;
    SSpatialLayerConfig& l = p.sSpatialLayers[0];
    l.iDLayerQp = 27;
    l.sSliceArgument.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
    l.sSliceArgument.uiSliceNum = 4;
    const bench_h264::Encoded run = bench_h264::EncodeOurs(p, frames);
    if (!run.error.empty()) {
      state.SkipWithError(run.error.c_str());
      return;
    }
    bits = 8.0 * run.stream.size();
    coded += kFrames;
  }
  state.counters["fps"] = benchmark::Counter(static_cast<double>(coded),
                                             benchmark::Counter::kIsRate);
  state.counters["bits"] = bits / kFrames;
  state.SetLabel(high ? "High" : "Main");
}
BENCHMARK(BM_H264SliceThreads)
    ->ArgsProduct({{0, 1}, {1, 2, 4}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_H264DynamicSlicing(benchmark::State& state) {
  const bool balance = state.range(0) != 0;
  constexpr int kW = 1280, kH = 720, kFrames = 16;
  std::mt19937 rng(7);
  std::vector<std::vector<uint8_t>> frames(kFrames);
  for (int f = 0; f < kFrames; ++f) {
    frames[f].assign(kW * kH * 3 / 2, 128);
    // Noise fading from full at the top to none at the bottom: the upper
    // slices cost more a macroblock.
    for (int y = 0; y < kH; ++y) {
      const int amp = 255 * (kH - y) / kH;
      for (int x = 0; x < kW; ++x)
        frames[f][y * kW + x] = static_cast<uint8_t>(
            128 - amp / 2 + static_cast<int>(rng() % (amp + 1)));
    }
  }
  int64_t coded = 0;
  for (auto _ : state) {
    SEncParamExt p = bench_h264::OurParams(kW, kH, 30);
    p.iEntropyCodingModeFlag = 1;
    p.iMultipleThreadIdc = 4;
    p.bUseLoadBalancing = balance;
    SSpatialLayerConfig& l = p.sSpatialLayers[0];
    l.iDLayerQp = 27;
    l.sSliceArgument.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
    l.sSliceArgument.uiSliceNum = 4;
    const bench_h264::Encoded run = bench_h264::EncodeOurs(p, frames);
    if (!run.error.empty()) {
      state.SkipWithError(run.error.c_str());
      return;
    }
    coded += kFrames;
  }
  state.counters["fps"] = benchmark::Counter(static_cast<double>(coded),
                                             benchmark::Counter::kIsRate);
  state.SetLabel(balance ? "balanced" : "fixed");
}
BENCHMARK(BM_H264DynamicSlicing)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace cabac_bench
