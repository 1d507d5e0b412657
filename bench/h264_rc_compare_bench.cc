// Rate control against libx264 and the stock encoder at 720p: one
// synthetic camera-like clip (a textured pan with sensor noise; no camera
// clip is installed) coded at 500, 1000, 2000 and 4000 kbit/s by our
// encoder in the bitrate mode (presets -1 and 2), by libx264 veryfast with
// ABR and a one-second VBV buffer at the same rate, and by the stock
// encoder in its bitrate mode (frame skipping on, as ours; the maximum at
// the target) through its tool. Each stream is decoded by libavcodec and
// compared with the source: achieved bitrate, luma PSNR and SSIM, encode
// fps. BD-rate from the four points of each:
//
//   tavo_bench --benchmark_filter=H264RcCompare --benchmark_format=json \
//       > rc.json && scripts/h264_compare.py --bd-from-bench rc.json
#include <benchmark/benchmark.h>
#include <stdint.h>
#include <x264.h>

#include <string>
#include <vector>

#include "bench/h264_bench_util.h"
#include "bench/oh264_tool_runner.h"
#include "codec/h264/encoder/encoder_api.h"

namespace {

constexpr int kRcCmpW = 1280, kRcCmpH = 720, kRcCmpFrames = 60, kRcCmpFps = 30;

const bench_h264::Clip& RcCmpClip() {
  static const bench_h264::Clip clip =
      bench_h264::MakePanClip(kRcCmpW, kRcCmpH, kRcCmpFrames, 720);
  return clip;
}

// A skipped input is compared with the picture shown for it: the last.
void RcCmpReport(benchmark::State& state,
                 const std::string& stream,
                 const std::vector<bool>& coded_inputs,
                 double seconds) {
  const bench_h264::Quality q =
      bench_h264::Measure(stream, RcCmpClip(), kRcCmpW, kRcCmpH, &coded_inputs);
  int coded = 0;
  for (bool c : coded_inputs)
    coded += c;
  state.counters["kbps"] =
      stream.size() * 8.0 * kRcCmpFps / kRcCmpFrames / 1000.0;
  state.counters["psnr"] = q.psnr;
  state.counters["ssim"] = q.ssim;
  state.counters["decoded"] = q.decoded;
  state.counters["coded"] = coded;
  state.counters["enc_fps"] = seconds > 0 ? kRcCmpFrames / seconds : 0;
}

void RcCmpReport(benchmark::State& state, const bench_h264::Encoded& run) {
  if (!run.error.empty()) {
    state.SkipWithError(run.error.c_str());
    return;
  }
  RcCmpReport(state, run.stream, run.coded, run.seconds);
}

// range(0): kbit/s; range(1): our preset (-1 or 2).
void BM_H264RcCompareOurs(benchmark::State& state) {
  const int kbps = static_cast<int>(state.range(0));
  bench_h264::Encoded run;
  for (auto _ : state) {
    WelsEnc::SEncParamExt p =
        bench_h264::OurParams(kRcCmpW, kRcCmpH, kRcCmpFps);
    p.iRCMode = WelsEnc::RC_BITRATE_MODE;
    p.iTargetBitrate = p.iMaxBitrate = kbps * 1000;
    WelsEnc::SSpatialLayerConfig& l = p.sSpatialLayers[0];
    l.iSpatialBitrate = l.iMaxSpatialBitrate = kbps * 1000;
    l.uiLevelIdc = WelsEnc::LEVEL_5_1;
    run = bench_h264::EncodeOurs(p, RcCmpClip(),
                                 static_cast<int>(state.range(1)));
  }
  RcCmpReport(state, run);
}
BENCHMARK(BM_H264RcCompareOurs)
    ->ArgsProduct({{500, 1000, 2000, 4000}, {-1, 2}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_H264RcCompareX264(benchmark::State& state) {
  const int kbps = static_cast<int>(state.range(0));
  bench_h264::Encoded run;
  for (auto _ : state) {
    x264_param_t p = bench_h264::X264Params(kRcCmpW, kRcCmpH, kRcCmpFps);
    p.rc.i_rc_method = X264_RC_ABR;
    p.rc.i_bitrate = kbps;
    p.rc.i_vbv_max_bitrate = kbps;
    p.rc.i_vbv_buffer_size = kbps;  // one second, as our window
    x264_param_apply_profile(&p, "high");
    run = bench_h264::EncodeX264(&p, RcCmpClip());
  }
  RcCmpReport(state, run);
}
BENCHMARK(BM_H264RcCompareX264)
    ->Arg(500)
    ->Arg(1000)
    ->Arg(2000)
    ->Arg(4000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_H264RcCompareStock(benchmark::State& state) {
  const int kbps = static_cast<int>(state.range(0));
  bench_oh264::ToolRun run;
  for (auto _ : state) {
    const std::string bps = std::to_string(kbps * 1000);
    run = bench_oh264::RunTool(
        RcCmpClip(), kRcCmpW, kRcCmpH,
        {"--fps", std::to_string(kRcCmpFps), "--bitrate", bps, "--max-bitrate",
         bps, "--intra-period", "0", "--threads", "1", "--skip"});
  }
  if (!run.error.empty()) {
    state.SkipWithError(run.error.c_str());
    return;
  }
  RcCmpReport(state, run.stream, run.coded, run.seconds);
}
BENCHMARK(BM_H264RcCompareStock)
    ->Arg(500)
    ->Arg(1000)
    ->Arg(2000)
    ->Arg(4000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
