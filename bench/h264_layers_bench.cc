// Our encoder with spatial layers under bitrate control, on the camera-like
// clip of the software-encoder benchmarks at 640x360 and 30 fps: the top
// layer alone (the reference: one stream), then two and three layers
// (320x180 and 160x90 below it) as one scalable stream and as simulcast
// streams, CABAC Main, one thread. Each layer has its own target (1000,
// 400 and 150 kbit/s, lowest last).
//
// Counters: cpu_ms_per_frame (encode calls, process CPU time), kbps_l<d>
// and target_l<d> per layer, psnr_top (the top layer's luma PSNR against
// its source, from the encoder's reconstruction, which the layer tests
// show a decoder reproduces). TAVO_H264_LAYERS_FRAMES sets the clip length
// (default 60).
#include <stdint.h>
#include <stdlib.h>

#include <cmath>
#include <string>
#include <vector>

#include "bench/h264_bench_util.h"
#include "bench/sw_clip.h"
#include "benchmark/benchmark.h"
#include "codec/h264/encoder/encoder_api.h"

namespace {

constexpr int kLayersW = 640, kLayersH = 360, kLayersFps = 30;
// Lowest first; a stream of n layers takes the top n.
constexpr int kLayerSizes[3][2] = {{160, 90}, {320, 180}, {640, 360}};
constexpr int kLayerKbps[3] = {150, 400, 1000};

int LayersFrames() {
  const char* v = getenv("TAVO_H264_LAYERS_FRAMES");
  const int n = v ? atoi(v) : 0;
  return n > 0 ? n : 60;
}

const std::vector<std::vector<uint8_t>>& LayersClip() {
  static const std::vector<std::vector<uint8_t>> clip =
      bench_sw_clip::MakeClip(kLayersW, kLayersH, kLayersFps, LayersFrames());
  return clip;
}

// range(0): layers (1..3); range(1): 1 simulcast, 0 one scalable stream.
void BM_H264Layers(benchmark::State& state) {
  using namespace WelsEnc;
  const int layers = static_cast<int>(state.range(0));
  const bool simulcast = state.range(1) != 0;
  const auto& clip = LayersClip();
  if (clip.empty()) {
    state.SkipWithError("ffmpeg could not make the clip");
    return;
  }
  const int frames = static_cast<int>(clip.size());
  double cpu = 0, sse_top = 0;
  double bits[3] = {};
  for (auto _ : state) {
    SEncParamExt p = bench_h264::OurParams(kLayersW, kLayersH, kLayersFps);
    p.iRCMode = RC_BITRATE_MODE;
    p.iEntropyCodingModeFlag = 1;
    p.iSpatialLayerNum = layers;
    p.bSimulcastAVC = simulcast;
    p.bEnableFrameSkip = false;
    p.bCalcPSNR = true;
    p.iTargetBitrate = 0;
    for (int d = 0; d < layers; ++d) {
      const int k = 3 - layers + d;
      SSpatialLayerConfig& l = p.sSpatialLayers[d];
      l.iVideoWidth = kLayerSizes[k][0];
      l.iVideoHeight = kLayerSizes[k][1];
      l.fFrameRate = kLayersFps;
      l.iSpatialBitrate = kLayerKbps[k] * 1000;
      l.iMaxSpatialBitrate = 0;
      l.uiProfileIdc = d > 0 && !simulcast ? PRO_SCALABLE_HIGH : PRO_MAIN;
      p.iTargetBitrate += l.iSpatialBitrate;
    }
    p.iMaxBitrate = 0;
    sse_top = 0;
    for (double& b : bits)
      b = 0;
    const bench_h264::Encoded run =
        bench_h264::EncodeOurs(p, clip, -1, [&](const SFrameBSInfo& info) {
          for (int i = 0; i < info.iLayerNum; ++i) {
            const SLayerBSInfo& r = info.sLayerInfo[i];
            if (r.uiLayerType != 1 || r.uiSpatialId >= layers)
              continue;
            for (int n = 0; n < r.iNalCount; ++n)
              bits[r.uiSpatialId] += 8.0 * r.pNalLengthInByte[n];
          }
          // The PSNR of the last coded layer, the top one.
          sse_top += 255.0 * 255.0 / std::pow(10.0, info.fPsnrY / 10.0);
        });
    if (!run.error.empty()) {
      state.SkipWithError(run.error.c_str());
      return;
    }
    cpu = run.cpu_seconds;
  }
  state.counters["cpu_ms_per_frame"] = 1000.0 * cpu / frames;
  for (int d = 0; d < layers; ++d) {
    const int k = 3 - layers + d;
    state.counters["kbps_l" + std::to_string(d)] =
        bits[d] * kLayersFps / frames / 1000.0;
    state.counters["target_l" + std::to_string(d)] = kLayerKbps[k];
  }
  state.counters["psnr_top"] =
      10.0 * std::log10(255.0 * 255.0 / (sse_top / frames));
}
BENCHMARK(BM_H264Layers)
    ->Args({1, 0})
    ->Args({2, 0})
    ->Args({2, 1})
    ->Args({3, 0})
    ->Args({3, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
