// CABAC with four fixed slices on 1, 2 and 4 threads at 720p and 1080p, one
// run per row: our encoder (Main, or High with the 8x8 transform) against
// libx264 (the same profile, veryfast, threads N with sliced threads and
// four slices, one reference, no B pictures) and the stock encoder through
// its tool (four slices, threads N, CABAC; it codes Main only, so both
// profiles meet the same stock rows). A synthetic camera-like pan with
// sensor noise (no camera clip is installed), an IDR and then P pictures,
// at fixed QPs 22/27/32/37 so that each encoder draws a rate-quality curve.
// Each stream is decoded by libavcodec and compared with the source: fps
// (encode calls only), kbit/s at 30 fps, luma PSNR and SSIM. BD-rate:
//
//   tavo_bench --benchmark_filter=H264SlicesCmp --benchmark_format=json \
//       > slices.json
//   scripts/h264_compare.py --bd-from-bench slices.json --bd-point qp \
//       --bd-ref X264 --bd-match size,profile,threads
#include <benchmark/benchmark.h>
#include <stdint.h>
#include <x264.h>

#include <map>
#include <string>
#include <vector>

#include "bench/h264_bench_util.h"
#include "bench/oh264_tool_runner.h"
#include "codec/h264/encoder/encoder_api.h"

namespace slices_cmp {

constexpr int kSlicesCmpFrames = 24;
constexpr int kSlicesCmpFps = 30;

struct SlicesCmpSize {
  int w, h;
};

SlicesCmpSize SizeOf(int rows) {
  return rows == 1080 ? SlicesCmpSize{1920, 1080} : SlicesCmpSize{1280, 720};
}

const bench_h264::Clip& Clip(int rows) {
  static std::map<int, bench_h264::Clip> clips;
  auto& frames = clips[rows];
  if (frames.empty()) {
    const SlicesCmpSize s = SizeOf(rows);
    frames = bench_h264::MakePanClip(s.w, s.h, kSlicesCmpFrames,
                                     static_cast<uint32_t>(rows));
  }
  return frames;
}

void Report(benchmark::State& state,
            int rows,
            const std::string& stream,
            double seconds) {
  const SlicesCmpSize s = SizeOf(rows);
  const bench_h264::Quality q =
      bench_h264::Measure(stream, Clip(rows), s.w, s.h);
  if (q.decoded != kSlicesCmpFrames) {
    state.SkipWithError(("decoded " + std::to_string(q.decoded) +
                         " pictures of " + std::to_string(kSlicesCmpFrames))
                            .c_str());
    return;
  }
  state.counters["psnr"] = q.psnr;
  state.counters["ssim"] = q.ssim;
  state.counters["kbps"] =
      stream.size() * 8.0 * kSlicesCmpFps / kSlicesCmpFrames / 1000.0;
  state.counters["enc_fps"] = seconds > 0 ? kSlicesCmpFrames / seconds : 0;
}

void Report(benchmark::State& state, int rows, const bench_h264::Encoded& run) {
  if (!run.error.empty()) {
    state.SkipWithError(run.error.c_str());
    return;
  }
  Report(state, rows, run.stream, run.seconds);
}

// Arguments: size (720 or 1080), profile (0 Main, 1 High), threads, qp.
void BM_H264SlicesCmpOurs(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  const SlicesCmpSize s = SizeOf(rows);
  bench_h264::Encoded run;
  for (auto _ : state) {
    WelsEnc::SEncParamExt p = bench_h264::OurParams(s.w, s.h, kSlicesCmpFps);
    p.iEntropyCodingModeFlag = 1;
    p.bEnable8x8Transform = state.range(1) != 0;
    p.iMultipleThreadIdc = static_cast<uint16_t>(state.range(2));
    WelsEnc::SSpatialLayerConfig& l = p.sSpatialLayers[0];
    l.iDLayerQp = static_cast<int>(state.range(3));
    l.uiLevelIdc = WelsEnc::LEVEL_5_1;
    l.sSliceArgument.uiSliceMode = WelsEnc::SM_FIXEDSLCNUM_SLICE;
    l.sSliceArgument.uiSliceNum = 4;
    run = bench_h264::EncodeOurs(p, Clip(rows));
  }
  Report(state, rows, run);
}

void BM_H264SlicesCmpX264(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  const SlicesCmpSize s = SizeOf(rows);
  bench_h264::Encoded run;
  for (auto _ : state) {
    x264_param_t p = bench_h264::X264CqpParams(
        s.w, s.h, kSlicesCmpFps, static_cast<int>(state.range(3)));
    p.i_threads = static_cast<int>(state.range(2));
    p.b_sliced_threads = 1;
    p.i_slice_count = 4;
    x264_param_apply_profile(&p, state.range(1) ? "high" : "main");
    run = bench_h264::EncodeX264(&p, Clip(rows));
  }
  Report(state, rows, run);
}

// Arguments: size, threads, qp (the stock encoder codes Main).
void BM_H264SlicesCmpStock(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  const int qp = static_cast<int>(state.range(2));
  const SlicesCmpSize s = SizeOf(rows);
  bench_oh264::ToolRun run;
  for (auto _ : state) {
    run = bench_oh264::RunTool(
        Clip(rows), s.w, s.h,
        {"--fps", std::to_string(kSlicesCmpFps), "--qp", std::to_string(qp),
         "--cabac", "--slices", "4", "--threads", std::to_string(threads),
         "--ref", "1", "--intra-period", "0"});
  }
  if (!run.error.empty()) {
    state.SkipWithError(run.error.c_str());
    return;
  }
  Report(state, rows, run.stream, run.seconds);
}

BENCHMARK(BM_H264SlicesCmpOurs)
    ->ArgsProduct({{720, 1080}, {0, 1}, {1, 2, 4}, {22, 27, 32, 37}})
    ->ArgNames({"size", "profile", "threads", "qp"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_H264SlicesCmpX264)
    ->ArgsProduct({{720, 1080}, {0, 1}, {1, 2, 4}, {22, 27, 32, 37}})
    ->ArgNames({"size", "profile", "threads", "qp"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_H264SlicesCmpStock)
    ->ArgsProduct({{720, 1080}, {1, 2, 4}, {22, 27, 32, 37}})
    ->ArgNames({"size", "threads", "qp"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace slices_cmp
