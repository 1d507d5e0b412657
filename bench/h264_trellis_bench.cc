// The trellis on and off at fixed QPs, our encoder beside libx264's
// trellis 0 and 1 on the same clip (640x360, an IDR then P pictures, one
// thread, one reference, no B pictures; Main, or High with the 8x8
// transform). Each stream is decoded by ffmpeg and compared with the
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
#include <stdio.h>
#include <x264.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "bench/sw_clip.h"
#include "codec/h264/encoder/encoder_api.h"
#include "codec/h264/encoder/encoder_params.h"
#include "codec/h264/encoder/wels_encoder_ext.h"

namespace trellis_bench {

constexpr int kW = 640, kH = 360, kFps = 30, kFrames = 30;

const std::vector<std::vector<uint8_t>>& Clip() {
  static const auto clip = bench_sw_clip::MakeClip(kW, kH, kFps, kFrames);
  return clip;
}

void Report(benchmark::State& state,
            const std::string& stream,
            double seconds) {
  const std::string path = "/tmp/tavo_trellis_bench.h264";
  FILE* f = fopen(path.c_str(), "wb");
  if (!f || fwrite(stream.data(), 1, stream.size(), f) != stream.size()) {
    if (f)
      fclose(f);
    state.SkipWithError("cannot write the stream");
    return;
  }
  fclose(f);
  FILE* p = popen(("ffmpeg -nostdin -v error -i " + path +
                   " -f rawvideo -pix_fmt yuv420p pipe:1")
                      .c_str(),
                  "r");
  std::vector<uint8_t> picture(static_cast<size_t>(kW) * kH * 3 / 2);
  double sse = 0;
  int n = 0;
  while (p && n < kFrames && bench_sw_clip::ReadPicture(p, &picture)) {
    sse += bench_sw_clip::SquaredError(Clip()[n].data(), picture.data(),
                                       static_cast<size_t>(kW) * kH);
    ++n;
  }
  if (p)
    pclose(p);
  remove(path.c_str());
  if (n != kFrames) {
    state.SkipWithError("the stream did not decode whole");
    return;
  }
  const double mse = sse / (static_cast<double>(kW) * kH * kFrames);
  state.counters["psnr"] = mse > 0 ? 10 * std::log10(255.0 * 255.0 / mse) : 99;
  state.counters["kbps"] = stream.size() * 8.0 * kFps / kFrames / 1000.0;
  state.counters["enc_fps"] = seconds > 0 ? kFrames / seconds : 0;
}

// Arguments: profile (0 Main, 1 High), trellis (0, 1), qp.
void BM_H264TrellisOurs(benchmark::State& state) {
  using namespace WelsEnc;
  if (Clip().size() != kFrames) {
    state.SkipWithError("no clip (ffmpeg)");
    return;
  }
  std::string stream;
  double seconds = 0;
  for (auto _ : state) {
    CWelsH264SVCEncoder enc;
    int quiet = WELS_LOG_QUIET;
    enc.SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
    SEncParamExt p;
    FillDefaultParams(&p);
    p.iPicWidth = kW;
    p.iPicHeight = kH;
    p.iRCMode = RC_OFF_MODE;
    p.fMaxFrameRate = kFps;
    p.uiIntraPeriod = 0;
    p.iEntropyCodingModeFlag = 1;
    p.bEnable8x8Transform = state.range(0) != 0;
    p.bTrellis = state.range(1) != 0;
    p.iMultipleThreadIdc = 1;
    SSpatialLayerConfig& l = p.sSpatialLayers[0];
    l.iVideoWidth = kW;
    l.iVideoHeight = kH;
    l.fFrameRate = kFps;
    l.iDLayerQp = static_cast<int>(state.range(2));
    if (enc.InitializeExt(&p) != 0) {
      state.SkipWithError("init failed");
      return;
    }
    stream.clear();
    seconds = 0;
    for (int f = 0; f < kFrames; ++f) {
      SSourcePicture src{};
      src.iColorFormat = videoFormatI420;
      src.iPicWidth = kW;
      src.iPicHeight = kH;
      src.iStride[0] = kW;
      src.iStride[1] = src.iStride[2] = kW / 2;
      src.pData[0] = const_cast<uint8_t*>(Clip()[f].data());
      src.pData[1] = src.pData[0] + kW * kH;
      src.pData[2] = src.pData[1] + kW * kH / 4;
      src.uiTimeStamp = f * 1000 / kFps;
      SFrameBSInfo info{};
      const auto t0 = std::chrono::steady_clock::now();
      const int rc = enc.EncodeFrame(&src, &info);
      seconds +=
          std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
              .count();
      if (rc != 0) {
        state.SkipWithError("encode failed");
        return;
      }
      for (int i = 0; i < info.iLayerNum; ++i) {
        int size = 0;
        for (int k = 0; k < info.sLayerInfo[i].iNalCount; ++k)
          size += info.sLayerInfo[i].pNalLengthInByte[k];
        stream.append(reinterpret_cast<const char*>(info.sLayerInfo[i].pBsBuf),
                      size);
      }
    }
  }
  Report(state, stream, seconds);
}

void BM_H264TrellisX264(benchmark::State& state) {
  if (Clip().size() != kFrames) {
    state.SkipWithError("no clip (ffmpeg)");
    return;
  }
  std::string stream;
  double seconds = 0;
  for (auto _ : state) {
    x264_param_t p;
    x264_param_default_preset(&p, "veryfast", "zerolatency");
    p.i_width = kW;
    p.i_height = kH;
    p.i_csp = X264_CSP_I420;
    p.i_fps_num = kFps;
    p.i_fps_den = 1;
    p.i_threads = 1;
    p.i_frame_reference = 1;
    p.i_bframe = 0;
    p.b_cabac = 1;
    p.b_annexb = 1;
    p.b_repeat_headers = 1;
    p.i_keyint_max = X264_KEYINT_MAX_INFINITE;
    p.i_scenecut_threshold = 0;
    p.rc.i_rc_method = X264_RC_CQP;
    p.rc.i_qp_constant = static_cast<int>(state.range(2));
    x264_param_apply_profile(&p, state.range(0) ? "high" : "main");
    p.analyse.i_trellis = static_cast<int>(state.range(1));
    x264_t* enc = x264_encoder_open(&p);
    if (!enc) {
      state.SkipWithError("x264_encoder_open failed");
      return;
    }
    stream.clear();
    seconds = 0;
    x264_picture_t in, out;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_I420;
    in.img.i_plane = 3;
    x264_nal_t* nals = nullptr;
    int count = 0;
    const auto code = [&](x264_picture_t* pic) {
      const auto t0 = std::chrono::steady_clock::now();
      const int size = x264_encoder_encode(enc, &nals, &count, pic, &out);
      seconds +=
          std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
              .count();
      if (size > 0)
        stream.append(reinterpret_cast<const char*>(nals[0].p_payload),
                      static_cast<size_t>(size));
    };
    for (int f = 0; f < kFrames; ++f) {
      in.img.plane[0] = const_cast<uint8_t*>(Clip()[f].data());
      in.img.plane[1] = in.img.plane[0] + kW * kH;
      in.img.plane[2] = in.img.plane[1] + kW * kH / 4;
      in.img.i_stride[0] = kW;
      in.img.i_stride[1] = in.img.i_stride[2] = kW / 2;
      in.i_pts = f;
      code(&in);
    }
    while (x264_encoder_delayed_frames(enc) > 0)
      code(nullptr);
    x264_encoder_close(enc);
  }
  Report(state, stream, seconds);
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
