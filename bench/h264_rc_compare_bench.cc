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

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "bench/oh264_tool_runner.h"
#include "codec/h264/encoder/encoder_api.h"
#include "codec/h264/encoder/encoder_params.h"
#include "codec/h264/encoder/wels_encoder_ext.h"

namespace {

constexpr int kRcCmpW = 1280, kRcCmpH = 720, kRcCmpFrames = 60, kRcCmpFps = 30;

const std::vector<std::vector<uint8_t>>& RcCmpClip() {
  static const std::vector<std::vector<uint8_t>> clip = [] {
    std::vector<std::vector<uint8_t>> frames(kRcCmpFrames);
    std::mt19937 rng(720);
    for (int f = 0; f < kRcCmpFrames; ++f) {
      std::vector<uint8_t>& y = frames[f];
      y.resize(kRcCmpW * kRcCmpH * 3 / 2);
      for (int r = 0; r < kRcCmpH; ++r) {
        for (int c = 0; c < kRcCmpW; ++c) {
          const int x = c + 3 * f, z = r + f;
          const double v = 110 + 50 * std::sin(x * 0.03) * std::cos(z * 0.02) +
                           ((x / 64 + z / 48) & 1) * 30 +
                           (r > kRcCmpH / 2 ? 0 : 15 * std::sin(x * 0.4)) +
                           static_cast<int>(rng() % 7) - 3;
          y[r * kRcCmpW + c] =
              static_cast<uint8_t>(std::min(255.0, std::max(0.0, v)));
        }
      }
      for (size_t i = kRcCmpW * kRcCmpH; i < y.size(); ++i)
        y[i] = static_cast<uint8_t>(110 + (i / 640 + f) % 40);
    }
    return frames;
  }();
  return clip;
}

struct RcCmpQuality {
  double psnr = 0, ssim = 0;
  int frames = 0;
};

double RcCmpSsim8x8(const uint8_t* a, const uint8_t* b, int64_t* windows) {
  double ssim = 0;
  for (int r = 0; r + 8 <= kRcCmpH; r += 8) {
    for (int c = 0; c + 8 <= kRcCmpW; c += 8) {
      double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
      for (int j = 0; j < 8; ++j)
        for (int i = 0; i < 8; ++i) {
          const double va = a[(r + j) * kRcCmpW + c + i];
          const double vb = b[(r + j) * kRcCmpW + c + i];
          sa += va;
          sb += vb;
          saa += va * va;
          sbb += vb * vb;
          sab += va * vb;
        }
      const double ma = sa / 64, mb = sb / 64;
      const double cov = sab / 64 - ma * mb;
      const double var_a = saa / 64 - ma * ma, var_b = sbb / 64 - mb * mb;
      ssim += ((2 * ma * mb + 6.5025) * (2 * cov + 58.5225)) /
              ((ma * ma + mb * mb + 6.5025) * (var_a + var_b + 58.5225));
      ++*windows;
    }
  }
  return ssim;
}

// Decodes `stream` and compares every input with what a receiver shows for
// it: its own picture when coded, the last decoded one when skipped.
RcCmpQuality RcCmpMeasure(const std::string& stream,
                          const std::vector<bool>& coded) {
  RcCmpQuality q;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_H264);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  std::vector<std::vector<uint8_t>> lumas;
  auto take = [&]() {
    while (avcodec_receive_frame(ctx, frame) == 0) {
      std::vector<uint8_t> y(static_cast<size_t>(kRcCmpW) * kRcCmpH);
      for (int r = 0; r < kRcCmpH; ++r)
        std::copy_n(frame->data[0] + r * frame->linesize[0], kRcCmpW,
                    y.data() + r * kRcCmpW);
      lumas.push_back(std::move(y));
    }
  };
  if (ctx && parser && pkt && frame &&
      avcodec_open2(ctx, codec, nullptr) >= 0) {
    const uint8_t* data = reinterpret_cast<const uint8_t*>(stream.data());
    size_t left = stream.size();
    while (left > 0) {
      const int used = av_parser_parse2(parser, ctx, &pkt->data, &pkt->size,
                                        data, static_cast<int>(left),
                                        AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
      if (used < 0)
        break;
      data += used;
      left -= static_cast<size_t>(used);
      if (pkt->size > 0 && avcodec_send_packet(ctx, pkt) == 0)
        take();
    }
    av_parser_parse2(parser, ctx, &pkt->data, &pkt->size, nullptr, 0,
                     AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    if (pkt->size > 0 && avcodec_send_packet(ctx, pkt) == 0)
      take();
    avcodec_send_packet(ctx, nullptr);
    take();
  }
  av_frame_free(&frame);
  av_packet_free(&pkt);
  av_parser_close(parser);
  avcodec_free_context(&ctx);
  q.frames = static_cast<int>(lumas.size());
  const auto& clip = RcCmpClip();
  double sse = 0, ssim = 0;
  int64_t windows = 0;
  int shown = -1;
  for (int f = 0; f < kRcCmpFrames; ++f) {
    if (f < static_cast<int>(coded.size()) && coded[f])
      ++shown;
    if (shown < 0 || shown >= q.frames)
      return RcCmpQuality{};
    const uint8_t* a = clip[f].data();
    const uint8_t* b = lumas[shown].data();
    for (int i = 0; i < kRcCmpW * kRcCmpH; ++i)
      sse += (a[i] - b[i]) * (a[i] - b[i]);
    ssim += RcCmpSsim8x8(a, b, &windows);
  }
  const double mse =
      sse / (static_cast<double>(kRcCmpW) * kRcCmpH * kRcCmpFrames);
  q.psnr = mse > 0 ? 10 * std::log10(255.0 * 255.0 / mse) : 99;
  q.ssim = windows ? ssim / windows : 0;
  return q;
}

void RcCmpReport(benchmark::State& state,
                 const std::string& stream,
                 const std::vector<bool>& coded_inputs,
                 double seconds) {
  const RcCmpQuality q = RcCmpMeasure(stream, coded_inputs);
  int coded = 0;
  for (bool c : coded_inputs)
    coded += c;
  state.counters["kbps"] =
      stream.size() * 8.0 * kRcCmpFps / kRcCmpFrames / 1000.0;
  state.counters["psnr"] = q.psnr;
  state.counters["ssim"] = q.ssim;
  state.counters["decoded"] = q.frames;
  state.counters["coded"] = coded;
  state.counters["enc_fps"] = seconds > 0 ? kRcCmpFrames / seconds : 0;
}

// range(0): kbit/s; range(1): our preset (-1 or 2).
void BM_H264RcCompareOurs(benchmark::State& state) {
  using namespace WelsEnc;
  const int kbps = static_cast<int>(state.range(0));
  int preset = static_cast<int>(state.range(1));
  const auto& clip = RcCmpClip();
  std::string stream;
  std::vector<bool> coded;
  double seconds = 0;
  for (auto _ : state) {
    CWelsH264SVCEncoder enc;
    int quiet = WELS_LOG_QUIET;
    enc.SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
    SEncParamExt p;
    FillDefaultParams(&p);
    p.iPicWidth = kRcCmpW;
    p.iPicHeight = kRcCmpH;
    p.iRCMode = RC_BITRATE_MODE;
    p.iTargetBitrate = p.iMaxBitrate = kbps * 1000;
    p.fMaxFrameRate = kRcCmpFps;
    p.uiIntraPeriod = 0;
    p.iMultipleThreadIdc = 1;
    SSpatialLayerConfig& l = p.sSpatialLayers[0];
    l.iVideoWidth = kRcCmpW;
    l.iVideoHeight = kRcCmpH;
    l.fFrameRate = kRcCmpFps;
    l.iSpatialBitrate = l.iMaxSpatialBitrate = kbps * 1000;
    l.uiLevelIdc = LEVEL_5_1;
    if (enc.InitializeExt(&p) != 0 ||
        (preset >= 0 && enc.SetOption(ENCODER_OPTION_PRESET, &preset) != 0)) {
      state.SkipWithError("init failed");
      return;
    }
    stream.clear();
    coded.clear();
    const auto t0 = std::chrono::steady_clock::now();
    for (int f = 0; f < kRcCmpFrames; ++f) {
      SSourcePicture src{};
      src.iColorFormat = videoFormatI420;
      src.iPicWidth = kRcCmpW;
      src.iPicHeight = kRcCmpH;
      src.iStride[0] = kRcCmpW;
      src.iStride[1] = src.iStride[2] = kRcCmpW / 2;
      src.pData[0] = const_cast<uint8_t*>(clip[f].data());
      src.pData[1] = src.pData[0] + kRcCmpW * kRcCmpH;
      src.pData[2] = src.pData[1] + kRcCmpW * kRcCmpH / 4;
      src.uiTimeStamp = f * 1000 / kRcCmpFps;
      SFrameBSInfo info{};
      enc.EncodeFrame(&src, &info);
      coded.push_back(info.eFrameType != videoFrameTypeSkip);
      for (int i = 0; i < info.iLayerNum; ++i) {
        int size = 0;
        for (int n = 0; n < info.sLayerInfo[i].iNalCount; ++n)
          size += info.sLayerInfo[i].pNalLengthInByte[n];
        stream.append(reinterpret_cast<const char*>(info.sLayerInfo[i].pBsBuf),
                      size);
      }
    }
    seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
            .count();
  }
  // A skipped input is compared with the picture shown for it: the last.
  RcCmpReport(state, stream, coded, seconds);
}
BENCHMARK(BM_H264RcCompareOurs)
    ->ArgsProduct({{500, 1000, 2000, 4000}, {-1, 2}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_H264RcCompareX264(benchmark::State& state) {
  const int kbps = static_cast<int>(state.range(0));
  const auto& clip = RcCmpClip();
  std::string stream;
  double seconds = 0;
  std::vector<bool> coded;
  for (auto _ : state) {
    x264_param_t p;
    x264_param_default_preset(&p, "veryfast", "zerolatency");
    p.i_width = kRcCmpW;
    p.i_height = kRcCmpH;
    p.i_csp = X264_CSP_I420;
    p.i_fps_num = kRcCmpFps;
    p.i_fps_den = 1;
    p.i_threads = 1;
    p.i_bframe = 0;
    p.b_annexb = 1;
    p.b_repeat_headers = 1;
    p.i_keyint_max = X264_KEYINT_MAX_INFINITE;
    p.rc.i_rc_method = X264_RC_ABR;
    p.rc.i_bitrate = kbps;
    p.rc.i_vbv_max_bitrate = kbps;
    p.rc.i_vbv_buffer_size = kbps;  // one second, as our window
    x264_param_apply_profile(&p, "high");
    x264_t* encoder = x264_encoder_open(&p);
    if (!encoder) {
      state.SkipWithError("x264_encoder_open failed");
      return;
    }
    stream.clear();
    coded.clear();
    x264_picture_t pic, out;
    x264_nal_t* nals = nullptr;
    int count = 0;
    const auto t0 = std::chrono::steady_clock::now();
    auto keep = [&](int size) {
      if (size > 0) {
        stream.append(reinterpret_cast<const char*>(nals[0].p_payload), size);
        coded.push_back(true);  // x264 drops no input
      }
    };
    for (int f = 0; f < kRcCmpFrames; ++f) {
      x264_picture_init(&pic);
      pic.img.i_csp = X264_CSP_I420;
      pic.img.i_plane = 3;
      pic.img.plane[0] = const_cast<uint8_t*>(clip[f].data());
      pic.img.plane[1] = pic.img.plane[0] + kRcCmpW * kRcCmpH;
      pic.img.plane[2] = pic.img.plane[1] + kRcCmpW * kRcCmpH / 4;
      pic.img.i_stride[0] = kRcCmpW;
      pic.img.i_stride[1] = pic.img.i_stride[2] = kRcCmpW / 2;
      pic.i_pts = f;
      keep(x264_encoder_encode(encoder, &nals, &count, &pic, &out));
    }
    while (x264_encoder_delayed_frames(encoder) > 0)
      keep(x264_encoder_encode(encoder, &nals, &count, nullptr, &out));
    seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
            .count();
    x264_encoder_close(encoder);
  }
  RcCmpReport(state, stream, coded, seconds);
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
