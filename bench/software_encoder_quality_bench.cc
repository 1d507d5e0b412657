// Our software H.264 encoder at the settings the pusher gives it (the
// wrapper, init mode 1, the pusher's default bitrate for the size) beside
// libx264 (veryfast, zero latency, ABR with the same maximum) and the stock
// encoder through its tool (bitrate mode, CABAC, the same GOP, no frame
// skipping, as the wrapper asks), one thread each, on the same camera-like
// clip: 544x960 at 20 fps and 800 kbit/s, 1280x720 at 30 fps and
// 1200 kbit/s. Each stream is decoded by libavcodec and every input
// compared with what a receiver shows for it.
//
// Ours keeps the wrapper's QP ceiling (40) and codes no frame skipped, so
// on this clip it overshoots the asked rate several times over; the
// references also run at 2000 and 3400 kbit/s, near the rates ours reaches,
// for a comparison at the same bitrate.
//
// Counters: ms_per_frame (encode calls only, wall time; the tool's own
// figure for the stock encoder), cpu_ms_per_frame (the same in process CPU
// time, ours and libx264; for the stock encoder the tool process's whole
// CPU time), kbps, psnr_y (from the summed
// squared luma error), ssim_y (mean of 8x8 windows), coded (inputs coded).
// TAVO_SW_QUALITY_FRAMES sets the clip length (default 120).
#include <stdint.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <x264.h>
}

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench/oh264_tool_runner.h"
#include "bench/sw_clip.h"
#include "benchmark/benchmark.h"
#include "core/video_frame.h"
#include "encoders/openh264_encoder_impl.h"

namespace {

// The process's CPU time: on a busy machine the wall time of an encode
// call also counts the time spent waiting for a core.
double SwQualityProcessCpu() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

// The CPU time of the child processes waited for (the tool's whole run,
// reading its input included).
double SwQualityChildrenCpu() {
  rusage u;
  getrusage(RUSAGE_CHILDREN, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec +
         (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

using SwQualityClip = std::vector<std::vector<uint8_t>>;

const SwQualityClip& SwQualityClipFor(int w, int h, int fps) {
  static std::map<std::pair<int, int>, SwQualityClip> clips;
  SwQualityClip& clip = clips[{w, h}];
  if (clip.empty()) {
    const char* v = getenv("TAVO_SW_QUALITY_FRAMES");
    const int frames = v && atoi(v) > 0 ? atoi(v) : 120;
    clip = bench_sw_clip::MakeClip(w, h, fps, frames);
  }
  return clip;
}

// Decodes `stream` and compares each input with its own picture when coded,
// the last decoded one when not.
void SwQualityReport(benchmark::State& state,
                     const SwQualityClip& clip,
                     int w,
                     int h,
                     int fps,
                     const std::string& stream,
                     const std::vector<bool>& coded,
                     double seconds,
                     double cpu_seconds) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_H264);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  std::vector<std::vector<uint8_t>> lumas;
  auto take = [&]() {
    while (avcodec_receive_frame(ctx, frame) == 0) {
      std::vector<uint8_t> y(static_cast<size_t>(w) * h);
      for (int r = 0; r < h; ++r)
        std::copy_n(frame->data[0] + r * frame->linesize[0], w,
                    y.data() + r * w);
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

  double sse = 0, ssim = 0;
  int64_t windows = 0;
  int shown = -1, n_coded = 0;
  const int n = static_cast<int>(clip.size());
  for (int f = 0; f < n; ++f) {
    if (f < static_cast<int>(coded.size()) && coded[f]) {
      ++shown;
      ++n_coded;
    }
    if (shown < 0 || shown >= static_cast<int>(lumas.size())) {
      state.SkipWithError("the stream does not decode to its inputs");
      return;
    }
    sse += bench_sw_clip::SquaredError(clip[f].data(), lumas[shown].data(),
                                       static_cast<size_t>(w) * h);
    ssim += bench_sw_clip::Ssim8x8(clip[f].data(), lumas[shown].data(), w, h, 0,
                                   &windows);
  }
  const double mse = sse / (static_cast<double>(w) * h * n);
  state.counters["psnr_y"] =
      mse > 0 ? 10 * std::log10(255.0 * 255.0 / mse) : 99;
  state.counters["ssim_y"] = windows ? ssim / windows : 0;
  state.counters["kbps"] = stream.size() * 8.0 * fps / n / 1000.0;
  state.counters["ms_per_frame"] = seconds * 1000 / n;
  if (cpu_seconds >= 0)
    state.counters["cpu_ms_per_frame"] = cpu_seconds * 1000 / n;
  state.counters["coded"] = n_coded;
  state.counters["decoded"] = static_cast<double>(lumas.size());
}

class SwQualitySink : public avbase::VideoEncoderCallback {
 public:
  int OnEncodedImage(
      const std::shared_ptr<avbase::EncodedVideoFrame>& f) override {
    stream.append(reinterpret_cast<const char*>(f->data()), f->size);
    ++frames;
    return 0;
  }
  int OnEncoderEvent(
      const std::shared_ptr<avbase::VideoEncoderEventBase>&) override {
    return 0;
  }
  std::string stream;
  int frames = 0;
};

// Arguments of each: width, height, frames a second, kbit/s.
void BM_SoftwareEncoderQuality_Ours(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0));
  const int h = static_cast<int>(state.range(1));
  const int fps = static_cast<int>(state.range(2));
  const int kbps = static_cast<int>(state.range(3));
  const SwQualityClip& clip = SwQualityClipFor(w, h, fps);
  if (clip.empty()) {
    state.SkipWithError("ffmpeg could not make the clip");
    return;
  }
  const int cw = (w + 1) / 2, ch = (h + 1) / 2;
  SwQualitySink sink;
  std::vector<bool> coded;
  double seconds = 0, cpu_seconds = 0;
  int preset = -9;
  for (auto _ : state) {
    sink = SwQualitySink();
    coded.clear();
    seconds = cpu_seconds = 0;
    avbase::OpenH264EncoderImpl enc{avbase::VideoEncoderFormat{}};
    enc.RegisterEncodeCompleteCallback(&sink);
    avbase::VideoEncoderSettings s;
    s.width = static_cast<uint16_t>(w);
    s.height = static_cast<uint16_t>(h);
    s.start_bitrate_kbps = kbps;
    s.max_bitrate_kbps = kbps * 3 / 2;
    s.frame_rate = static_cast<uint16_t>(fps);
    s.key_frame_interval_s = 2;
    s.threads = 1;
    s.codec.profile = 5;
    s.codec.force_standard = 0;
    if (enc.InitEncode(s, 1) != 0) {
      state.SkipWithError("init failed");
      return;
    }
    for (size_t i = 0; i < clip.size(); ++i) {
      const std::vector<uint8_t>& src = clip[i];
      auto* data = static_cast<uint8_t*>(malloc(src.size()));
      memcpy(data, src.data(), src.size());
      const int32_t strides[4] = {w, cw, cw, 0};
      const int64_t ms = static_cast<int64_t>(i) * 1000 / fps;
      auto frame = avbase::VideoFrame::VideoFrameWithInfo(
          data, data, data + w * h, data + w * h + cw * ch,
          static_cast<int>(src.size()), strides, w, h, 0, ms, ms * 1000, "",
          avbase::VideoFrame::kI420, 0);
      const int before = sink.frames;
      const auto t0 = std::chrono::steady_clock::now();
      const double c0 = SwQualityProcessCpu();
      enc.Encode(frame, i == 0 ? 1 : 2);
      cpu_seconds += SwQualityProcessCpu() - c0;
      seconds +=
          std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
              .count();
      coded.push_back(sink.frames > before);
    }
    preset = enc.preset();
  }
  SwQualityReport(state, clip, w, h, fps, sink.stream, coded, seconds,
                  cpu_seconds);
  state.counters["preset"] = preset;
}

void BM_SoftwareEncoderQuality_X264(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0));
  const int h = static_cast<int>(state.range(1));
  const int fps = static_cast<int>(state.range(2));
  const int kbps = static_cast<int>(state.range(3));
  const SwQualityClip& clip = SwQualityClipFor(w, h, fps);
  if (clip.empty()) {
    state.SkipWithError("ffmpeg could not make the clip");
    return;
  }
  const int cw = (w + 1) / 2, ch = (h + 1) / 2;
  std::string stream;
  std::vector<bool> coded;
  double seconds = 0, cpu_seconds = 0;
  for (auto _ : state) {
    stream.clear();
    coded.clear();
    seconds = cpu_seconds = 0;
    x264_param_t p;
    x264_param_default_preset(&p, "veryfast", "zerolatency");
    p.i_threads = 1;
    p.i_width = w;
    p.i_height = h;
    p.i_csp = X264_CSP_I420;
    p.i_fps_num = fps;
    p.i_fps_den = 1;
    p.i_keyint_max = fps * 2;
    p.b_repeat_headers = 1;
    p.b_annexb = 1;
    p.rc.i_rc_method = X264_RC_ABR;
    p.rc.i_bitrate = kbps;
    p.rc.i_vbv_max_bitrate = kbps * 3 / 2;
    p.rc.i_vbv_buffer_size = kbps;
    x264_param_apply_profile(&p, "high");
    x264_t* enc = x264_encoder_open(&p);
    if (!enc) {
      state.SkipWithError("x264 open failed");
      return;
    }
    x264_picture_t in, out;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_I420;
    in.img.i_plane = 3;
    in.img.i_stride[0] = w;
    in.img.i_stride[1] = in.img.i_stride[2] = cw;
    for (size_t i = 0; i < clip.size(); ++i) {
      // The same copy of the picture the wrapper's frame makes.
      std::vector<uint8_t> copy = clip[i];
      in.img.plane[0] = copy.data();
      in.img.plane[1] = copy.data() + w * h;
      in.img.plane[2] = copy.data() + w * h + cw * ch;
      in.i_pts = static_cast<int64_t>(i);
      x264_nal_t* nals = nullptr;
      int n = 0;
      const auto t0 = std::chrono::steady_clock::now();
      const double c0 = SwQualityProcessCpu();
      const int bytes = x264_encoder_encode(enc, &nals, &n, &in, &out);
      cpu_seconds += SwQualityProcessCpu() - c0;
      seconds +=
          std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
              .count();
      // Zero latency: each picture comes out of its own call.
      if (bytes > 0)
        stream.append(reinterpret_cast<const char*>(nals[0].p_payload), bytes);
      coded.push_back(bytes > 0);
    }
    x264_encoder_close(enc);
  }
  SwQualityReport(state, clip, w, h, fps, stream, coded, seconds, cpu_seconds);
}

void BM_SoftwareEncoderQuality_Stock(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0));
  const int h = static_cast<int>(state.range(1));
  const int fps = static_cast<int>(state.range(2));
  const int kbps = static_cast<int>(state.range(3));
  const SwQualityClip& clip = SwQualityClipFor(w, h, fps);
  if (clip.empty()) {
    state.SkipWithError("ffmpeg could not make the clip");
    return;
  }
  bench_oh264::ToolRun run;
  double cpu_seconds = 0;
  for (auto _ : state) {
    const double c0 = SwQualityChildrenCpu();
    run = bench_oh264::RunTool(
        clip, w, h,
        {"--fps", std::to_string(fps), "--bitrate", std::to_string(kbps * 1000),
         "--max-bitrate", std::to_string(kbps * 1500), "--cabac",
         "--intra-period", std::to_string(fps * 2), "--threads", "1"});
    cpu_seconds = SwQualityChildrenCpu() - c0;
  }
  if (!run.error.empty()) {
    state.SkipWithError(run.error.c_str());
    return;
  }
  SwQualityReport(state, clip, w, h, fps, run.stream, run.coded, run.seconds,
                  cpu_seconds);
}

}  // namespace

BENCHMARK(BM_SoftwareEncoderQuality_Ours)
    ->Args({544, 960, 20, 800})
    ->Args({1280, 720, 30, 1200})
    ->Unit(benchmark::kSecond)
    ->Iterations(1);
BENCHMARK(BM_SoftwareEncoderQuality_X264)
    ->Args({544, 960, 20, 800})
    ->Args({1280, 720, 30, 1200})
    ->Args({544, 960, 20, 2000})
    ->Args({1280, 720, 30, 3400})
    ->Unit(benchmark::kSecond)
    ->Iterations(1);
BENCHMARK(BM_SoftwareEncoderQuality_Stock)
    ->Args({544, 960, 20, 800})
    ->Args({1280, 720, 30, 1200})
    ->Args({544, 960, 20, 2000})
    ->Args({1280, 720, 30, 3400})
    ->Unit(benchmark::kSecond)
    ->Iterations(1);
