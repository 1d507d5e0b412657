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

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bench/oh264_tool_runner.h"
#include "codec/h264/encoder/encoder_api.h"
#include "codec/h264/encoder/encoder_params.h"
#include "codec/h264/encoder/wels_encoder_ext.h"

namespace slices_cmp {

constexpr int kSlicesCmpFrames = 24;
constexpr int kSlicesCmpFps = 30;

struct SlicesCmpSize {
  int w, h;
};

SlicesCmpSize SizeOf(int rows) {
  return rows == 1080 ? SlicesCmpSize{1920, 1080} : SlicesCmpSize{1280, 720};
}

const std::vector<std::vector<uint8_t>>& Clip(int rows) {
  static std::map<int, std::vector<std::vector<uint8_t>>> clips;
  auto& frames = clips[rows];
  if (!frames.empty())
    return frames;
  const SlicesCmpSize s = SizeOf(rows);
  std::mt19937 rng(static_cast<uint32_t>(rows));
  frames.resize(kSlicesCmpFrames);
  for (int f = 0; f < kSlicesCmpFrames; ++f) {
    std::vector<uint8_t>& y = frames[f];
    y.resize(static_cast<size_t>(s.w) * s.h * 3 / 2);
    for (int r = 0; r < s.h; ++r) {
      for (int c = 0; c < s.w; ++c) {
        const int x = c + 3 * f, z = r + f;
        const double v = 110 + 50 * std::sin(x * 0.03) * std::cos(z * 0.02) +
                         ((x / 64 + z / 48) & 1) * 30 +
                         (r > s.h / 2 ? 0 : 15 * std::sin(x * 0.4)) +
                         static_cast<int>(rng() % 7) - 3;
        y[static_cast<size_t>(r) * s.w + c] =
            static_cast<uint8_t>(std::min(255.0, std::max(0.0, v)));
      }
    }
    for (size_t i = static_cast<size_t>(s.w) * s.h; i < y.size(); ++i)
      y[i] = static_cast<uint8_t>(110 + (i / 640 + f) % 40);
  }
  return frames;
}

// Luma planes of every picture in an Annex B stream.
std::vector<std::vector<uint8_t>> DecodeLumas(const std::string& stream,
                                              int w,
                                              int h) {
  std::vector<std::vector<uint8_t>> lumas;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
  AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_H264);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  const auto take = [&] {
    while (avcodec_receive_frame(ctx, frame) == 0) {
      if (frame->width != w || frame->height != h)
        continue;
      std::vector<uint8_t> y(static_cast<size_t>(w) * h);
      for (int r = 0; r < h; ++r)
        std::memcpy(&y[static_cast<size_t>(r) * w],
                    frame->data[0] + r * frame->linesize[0], w);
      lumas.push_back(std::move(y));
    }
  };
  if (ctx && parser && pkt && frame &&
      avcodec_open2(ctx, codec, nullptr) >= 0) {
    std::vector<uint8_t> data(stream.begin(), stream.end());
    data.resize(data.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    const uint8_t* at = data.data();
    int left = static_cast<int>(stream.size());
    for (bool flushing = false;;) {
      uint8_t* out = nullptr;
      int out_size = 0;
      const int used = av_parser_parse2(
          parser, ctx, &out, &out_size, flushing ? nullptr : at,
          flushing ? 0 : left, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
      if (used < 0)
        break;
      at += used;
      left -= used;
      if (out_size > 0) {
        pkt->data = out;
        pkt->size = out_size;
        if (avcodec_send_packet(ctx, pkt) == 0)
          take();
      }
      if (flushing && out_size == 0)
        break;
      flushing = left <= 0;
    }
    avcodec_send_packet(ctx, nullptr);
    take();
  }
  av_frame_free(&frame);
  av_packet_free(&pkt);
  av_parser_close(parser);
  avcodec_free_context(&ctx);
  return lumas;
}

double Ssim8x8(const uint8_t* a, const uint8_t* b, int w, int h, int64_t* n) {
  double sum = 0;
  for (int r = 0; r + 8 <= h; r += 8) {
    for (int c = 0; c + 8 <= w; c += 8) {
      double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
      for (int j = 0; j < 8; ++j)
        for (int i = 0; i < 8; ++i) {
          const double va = a[(r + j) * w + c + i];
          const double vb = b[(r + j) * w + c + i];
          sa += va;
          sb += vb;
          saa += va * va;
          sbb += vb * vb;
          sab += va * vb;
        }
      const double ma = sa / 64, mb = sb / 64;
      const double cov = sab / 64 - ma * mb;
      const double var_a = saa / 64 - ma * ma, var_b = sbb / 64 - mb * mb;
      sum += ((2 * ma * mb + 6.5025) * (2 * cov + 58.5225)) /
             ((ma * ma + mb * mb + 6.5025) * (var_a + var_b + 58.5225));
      ++*n;
    }
  }
  return sum;
}

void Report(benchmark::State& state,
            int rows,
            const std::string& stream,
            double seconds) {
  const SlicesCmpSize s = SizeOf(rows);
  const auto lumas = DecodeLumas(stream, s.w, s.h);
  if (static_cast<int>(lumas.size()) != kSlicesCmpFrames) {
    state.SkipWithError(("decoded " + std::to_string(lumas.size()) +
                         " pictures of " + std::to_string(kSlicesCmpFrames))
                            .c_str());
    return;
  }
  const auto& clip = Clip(rows);
  double sse = 0, ssim = 0;
  int64_t windows = 0;
  const size_t n = static_cast<size_t>(s.w) * s.h;
  for (int f = 0; f < kSlicesCmpFrames; ++f) {
    for (size_t i = 0; i < n; ++i) {
      const int d = clip[f][i] - lumas[f][i];
      sse += d * d;
    }
    ssim += Ssim8x8(clip[f].data(), lumas[f].data(), s.w, s.h, &windows);
  }
  const double mse = sse / (static_cast<double>(n) * kSlicesCmpFrames);
  state.counters["psnr"] = mse > 0 ? 10 * std::log10(255.0 * 255.0 / mse) : 99;
  state.counters["ssim"] = windows ? ssim / windows : 0;
  state.counters["kbps"] =
      stream.size() * 8.0 * kSlicesCmpFps / kSlicesCmpFrames / 1000.0;
  state.counters["enc_fps"] = seconds > 0 ? kSlicesCmpFrames / seconds : 0;
}

// Arguments: size (720 or 1080), profile (0 Main, 1 High), threads, qp.
void BM_H264SlicesCmpOurs(benchmark::State& state) {
  using namespace WelsEnc;
  const int rows = static_cast<int>(state.range(0));
  const bool high = state.range(1) != 0;
  const int threads = static_cast<int>(state.range(2));
  const int qp = static_cast<int>(state.range(3));
  const SlicesCmpSize s = SizeOf(rows);
  const auto& clip = Clip(rows);
  std::string stream;
  double seconds = 0;
  for (auto _ : state) {
    CWelsH264SVCEncoder enc;
    int quiet = WELS_LOG_QUIET;
    enc.SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
    SEncParamExt p;
    FillDefaultParams(&p);
    p.iPicWidth = s.w;
    p.iPicHeight = s.h;
    p.iRCMode = RC_OFF_MODE;
    p.fMaxFrameRate = kSlicesCmpFps;
    p.uiIntraPeriod = 0;
    p.iEntropyCodingModeFlag = 1;
    p.bEnable8x8Transform = high;
    p.iMultipleThreadIdc = static_cast<uint16_t>(threads);
    SSpatialLayerConfig& l = p.sSpatialLayers[0];
    l.iVideoWidth = s.w;
    l.iVideoHeight = s.h;
    l.fFrameRate = kSlicesCmpFps;
    l.iDLayerQp = qp;
    l.uiLevelIdc = LEVEL_5_1;
    l.sSliceArgument.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
    l.sSliceArgument.uiSliceNum = 4;
    if (enc.InitializeExt(&p) != 0) {
      state.SkipWithError("init failed");
      return;
    }
    stream.clear();
    seconds = 0;
    for (int f = 0; f < kSlicesCmpFrames; ++f) {
      SSourcePicture src{};
      src.iColorFormat = videoFormatI420;
      src.iPicWidth = s.w;
      src.iPicHeight = s.h;
      src.iStride[0] = s.w;
      src.iStride[1] = src.iStride[2] = s.w / 2;
      src.pData[0] = const_cast<uint8_t*>(clip[f].data());
      src.pData[1] = src.pData[0] + s.w * s.h;
      src.pData[2] = src.pData[1] + s.w * s.h / 4;
      src.uiTimeStamp = f * 1000 / kSlicesCmpFps;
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
  Report(state, rows, stream, seconds);
}

void BM_H264SlicesCmpX264(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  const bool high = state.range(1) != 0;
  const int threads = static_cast<int>(state.range(2));
  const int qp = static_cast<int>(state.range(3));
  const SlicesCmpSize s = SizeOf(rows);
  const auto& clip = Clip(rows);
  std::string stream;
  double seconds = 0;
  for (auto _ : state) {
    x264_param_t p;
    x264_param_default_preset(&p, "veryfast", "zerolatency");
    p.i_width = s.w;
    p.i_height = s.h;
    p.i_csp = X264_CSP_I420;
    p.i_fps_num = kSlicesCmpFps;
    p.i_fps_den = 1;
    p.i_threads = threads;
    p.b_sliced_threads = 1;
    p.i_slice_count = 4;
    p.i_frame_reference = 1;
    p.i_bframe = 0;
    p.b_cabac = 1;
    p.b_annexb = 1;
    p.b_repeat_headers = 1;
    p.i_keyint_max = X264_KEYINT_MAX_INFINITE;
    p.i_scenecut_threshold = 0;
    p.rc.i_rc_method = X264_RC_CQP;
    p.rc.i_qp_constant = qp;
    x264_param_apply_profile(&p, high ? "high" : "main");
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
    for (int f = 0; f < kSlicesCmpFrames; ++f) {
      in.img.plane[0] = const_cast<uint8_t*>(clip[f].data());
      in.img.plane[1] = in.img.plane[0] + s.w * s.h;
      in.img.plane[2] = in.img.plane[1] + s.w * s.h / 4;
      in.img.i_stride[0] = s.w;
      in.img.i_stride[1] = in.img.i_stride[2] = s.w / 2;
      in.i_pts = f;
      code(&in);
    }
    while (x264_encoder_delayed_frames(enc) > 0)
      code(nullptr);
    x264_encoder_close(enc);
  }
  Report(state, rows, stream, seconds);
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
