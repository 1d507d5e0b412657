// The trellis on and off at fixed QPs, our encoder beside libx264's
// trellis 0 and 1 on the same clip (640x360, an IDR then P pictures, one
// thread, one reference, no B pictures; Main, or High with the 8x8
// transform). Each stream is decoded by libavcodec and compared with the
// source: kbit/s at 30 fps, luma PSNR, encode fps. The figures to read are
// the differences between the trellis rows of one encoder at one QP (and
// the BD-rate of each encoder's trellis curve against its plain one).
// Release, load about 15: at QP 22/27/32/37 ours (Main) +5.7/+7.8/+10.5/
// +9.4 % bits for +0.55/+0.45/+0.41/+0.26 dB, BD-rate -11.1 % (High
// -13.9 %); libx264 -17.0/+0.8/+6.8/+2.1 % bits for -0.36/+0.23/+0.29/
// +0.10 dB, BD-rate -3.1 % (High -9.0 %). Our trellis also drops the
// pruning of isolated levels, part of its gain.
#include <benchmark/benchmark.h>
#include <stdint.h>
#include <x264.h>

#include <vector>

#include "bench/h264_bench_util.h"
#include "bench/sw_clip.h"
#include "codec/h264/encoder/encoder_api.h"

namespace trellis_bench {

constexpr int kW = 640, kH = 360, kFps = 30, kFrames = 30;

const bench_h264::Clip& Clip() {
  static const auto clip = bench_sw_clip::MakeClip(kW, kH, kFps, kFrames);
  return clip;
}

void Report(benchmark::State& state, const bench_h264::Encoded& run) {
  if (!run.error.empty()) {
    state.SkipWithError(run.error.c_str());
    return;
  }
  const bench_h264::Quality q = bench_h264::Measure(run.stream, Clip(), kW, kH);
  if (!q.ok) {
    state.SkipWithError("the stream did not decode whole");
    return;
  }
  state.counters["psnr"] = q.psnr;
  state.counters["kbps"] = run.stream.size() * 8.0 * kFps / kFrames / 1000.0;
  state.counters["enc_fps"] = run.seconds > 0 ? kFrames / run.seconds : 0;
}

// Arguments: profile (0 Main, 1 High), trellis (0, 1), qp.
void BM_H264TrellisOurs(benchmark::State& state) {
  if (Clip().size() != kFrames) {
    state.SkipWithError("no clip (ffmpeg)");
    return;
  }
  bench_h264::Encoded run;
  for (auto _ : state) {
    WelsEnc::SEncParamExt p = bench_h264::OurParams(kW, kH, kFps);
    p.iEntropyCodingModeFlag = 1;
    p.bEnable8x8Transform = state.range(0) != 0;
    p.bTrellis = state.range(1) != 0;
    p.sSpatialLayers[0].iDLayerQp = static_cast<int>(state.range(2));
    run = bench_h264::EncodeOurs(p, Clip());
  }
  Report(state, run);
}

void BM_H264TrellisX264(benchmark::State& state) {
  if (Clip().size() != kFrames) {
    state.SkipWithError("no clip (ffmpeg)");
    return;
  }
  bench_h264::Encoded run;
  for (auto _ : state) {
    x264_param_t p = bench_h264::X264CqpParams(
        kW, kH, kFps, static_cast<int>(state.range(2)));
    x264_param_apply_profile(&p, state.range(0) ? "high" : "main");
    p.analyse.i_trellis = static_cast<int>(state.range(1));
    run = bench_h264::EncodeX264(&p, Clip());
  }
  Report(state, run);
}

BENCHMARK(BM_H264TrellisOurs)
    ->ArgsProduct({{0, 1}, {0, 1}, {22, 27, 32, 37}})
    ->ArgNames({"profile", "trellis", "qp"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_H264TrellisX264)
    ->ArgsProduct({{0, 1}, {0, 1}, {22, 27, 32, 37}})
    ->ArgNames({"profile", "trellis", "qp"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace trellis_bench
