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
#include <time.h>

#include <cmath>
#include <string>
#include <vector>

#include "bench/sw_clip.h"
#include "benchmark/benchmark.h"
#include "codec/h264/encoder/encoder_api.h"
#include "codec/h264/encoder/encoder_params.h"
#include "codec/h264/encoder/wels_encoder_ext.h"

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

double LayersCpuSeconds() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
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
    CWelsH264SVCEncoder enc;
    int quiet = WELS_LOG_QUIET;
    enc.SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
    SEncParamExt p;
    FillDefaultParams(&p);
    p.iPicWidth = kLayersW;
    p.iPicHeight = kLayersH;
    p.iRCMode = RC_BITRATE_MODE;
    p.fMaxFrameRate = kLayersFps;
    p.uiIntraPeriod = 0;
    p.iMultipleThreadIdc = 1;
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
    if (enc.InitializeExt(&p) != 0) {
      state.SkipWithError("init failed");
      return;
    }
    cpu = sse_top = 0;
    for (double& b : bits)
      b = 0;
    for (int f = 0; f < frames; ++f) {
      SSourcePicture src{};
      src.iColorFormat = videoFormatI420;
      src.iPicWidth = kLayersW;
      src.iPicHeight = kLayersH;
      src.iStride[0] = kLayersW;
      src.iStride[1] = src.iStride[2] = kLayersW / 2;
      src.pData[0] = const_cast<uint8_t*>(clip[f].data());
      src.pData[1] = src.pData[0] + kLayersW * kLayersH;
      src.pData[2] = src.pData[1] + kLayersW * kLayersH / 4;
      src.uiTimeStamp = f * 1000 / kLayersFps;
      SFrameBSInfo info{};
      const double t0 = LayersCpuSeconds();
      if (enc.EncodeFrame(&src, &info) != 0) {
        state.SkipWithError("encode failed");
        return;
      }
      cpu += LayersCpuSeconds() - t0;
      for (int i = 0; i < info.iLayerNum; ++i) {
        const SLayerBSInfo& r = info.sLayerInfo[i];
        if (r.uiLayerType != 1 || r.uiSpatialId >= layers)
          continue;
        for (int n = 0; n < r.iNalCount; ++n)
          bits[r.uiSpatialId] += 8.0 * r.pNalLengthInByte[n];
      }
      // The PSNR of the last coded layer, the top one.
      const double mse = 255.0 * 255.0 / std::pow(10.0, info.fPsnrY / 10.0);
      sse_top += mse;
    }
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
