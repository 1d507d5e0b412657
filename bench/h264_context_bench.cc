// The H.264 encoder's set-up and teardown (the wrapper re-initialises on
// every size change, so users wait for it), with the memory the encoder
// reports, and the intake of one source picture (copy and padding) beside
// libyuv's I420Copy of the same planes.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "codec/h264/encoder/encoder_context.h"
#include "codec/h264/encoder/preprocess.h"
#include "codec/h264/encoder/wels_encoder_ext.h"
#include "libyuv/planar_functions.h"

namespace {

using namespace WelsEnc;

SEncParamExt CameraParams(int w, int h) {
  SEncParamExt p;
  FillDefaultParams(&p);
  p.iPicWidth = w;
  p.iPicHeight = h;
  p.iTargetBitrate = 1500000;
  p.iRCMode = RC_BITRATE_MODE;
  p.fMaxFrameRate = 30;
  p.sSpatialLayers[0].iVideoWidth = w;
  p.sSpatialLayers[0].iVideoHeight = h;
  p.sSpatialLayers[0].fFrameRate = 30;
  p.sSpatialLayers[0].iSpatialBitrate = 1500000;
  return p;
}

// Reads the figure of the initialisation's memory line.
void MemorySink(void* context, int, const char* message) {
  const char* at = std::strstr(message, "overall memory usage: ");
  if (at)
    *static_cast<long long*>(context) =
        std::atoll(at + std::strlen("overall memory usage: "));
}

void BM_H264EncoderInitTeardown(benchmark::State& state) {
  const SEncParamExt p = CameraParams(static_cast<int>(state.range(0)),
                                      static_cast<int>(state.range(1)));
  long long memory = 0;
  CWelsH264SVCEncoder encoder;
  int level = WELS_LOG_INFO;
  WelsTraceCallback sink = &MemorySink;
  void* context = &memory;
  encoder.SetOption(ENCODER_OPTION_TRACE_LEVEL, &level);
  encoder.SetOption(ENCODER_OPTION_TRACE_CALLBACK_CONTEXT, &context);
  encoder.SetOption(ENCODER_OPTION_TRACE_CALLBACK, &sink);
  for (auto _ : state) {
    if (encoder.InitializeExt(&p) != 0) {
      state.SkipWithError("InitializeExt failed");
      break;
    }
    encoder.Uninitialize();
  }
  state.counters["memory_bytes"] = static_cast<double>(memory);
}
BENCHMARK(BM_H264EncoderInitTeardown)
    ->Args({352, 288})
    ->Args({1280, 720})
    ->Args({1920, 1080})
    ->Unit(benchmark::kMillisecond);

struct Frame720 {
  Frame720()
      : y(1280 * 720, 90),
        u(640 * 360, 100),
        v(640 * 360, 110),
        dy(1344 * 720),
        du(672 * 360),
        dv(672 * 360) {
    src.iColorFormat = videoFormatI420;
    src.iPicWidth = 1280;
    src.iPicHeight = 720;
    src.iStride[0] = 1280;
    src.iStride[1] = src.iStride[2] = 640;
    src.pData[0] = y.data();
    src.pData[1] = u.data();
    src.pData[2] = v.data();
  }
  std::vector<uint8_t> y, u, v;
  // The reference's destination has the encoder pictures' strides.
  std::vector<uint8_t> dy, du, dv;
  SSourcePicture src = {};
};

// A 720p source into its 720p layer: the checks and the copy (720 rows are
// whole macroblocks, so nothing is padded).
void BM_H264Intake720pOurs(benchmark::State& state) {
  Frame720 f;
  CWelsH264SVCEncoder encoder;
  int quiet = WELS_LOG_QUIET;
  encoder.SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
  const SEncParamExt p = CameraParams(1280, 720);
  if (encoder.InitializeExt(&p) != 0) {
    state.SkipWithError("InitializeExt failed");
    return;
  }
  EncoderContext* ctx = encoder.Context();
  for (auto _ : state) {
    benchmark::DoNotOptimize(ctx->pVpp->BuildSpatialPicList(ctx, &f.src));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * 1280 * 720 * 3 / 2);
}
BENCHMARK(BM_H264Intake720pOurs);

void BM_H264Intake720pLibyuvI420Copy(benchmark::State& state) {
  Frame720 f;
  for (auto _ : state) {
    libyuv::I420Copy(f.y.data(), 1280, f.u.data(), 640, f.v.data(), 640,
                     f.dy.data(), 1344, f.du.data(), 672, f.dv.data(), 672,
                     1280, 720);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * 1280 * 720 * 3 / 2);
}
BENCHMARK(BM_H264Intake720pLibyuvI420Copy);

}  // namespace
