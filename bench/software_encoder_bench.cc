// The software H.264 encoder at the settings the pusher gives it (init
// mode 1, the wrapper's size-dependent preset and QP range) beside libx264
// called directly at the same size, rate and GOP (veryfast, zero latency,
// one thread each), on the same moving I420 pictures: milliseconds per
// frame at 544x960/20 fps and 1280x720/30 fps. Real time needs the figure
// below 1000 / fps.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

extern "C" {
#include <x264.h>
}

#include "benchmark/benchmark.h"
#include "core/video_frame.h"
#include "encoders/openh264_encoder_impl.h"

namespace {

// Times two H.264 encoders, one picture per iteration, on pictures drawn before the timed loop
// starts. Both benchmarks index the same kind of picture set by a running counter that wraps
// around, and both allocate and copy the picture inside the timed loop, so that cost falls on each
// side. Output is only counted, in bytes: by a callback sink for the wrapper and from the return
// value for libx264. Those totals become the kbps counter, which shows whether the two were timed
// at comparable rates.
constexpr int kSwBenchPictures = 30;

struct SwBenchPictures {
  SwBenchPictures(int w, int h) : w(w), h(h) {
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    for (int i = 0; i < kSwBenchPictures; ++i) {
      // One I420 picture: full-size luma, then two chroma planes with halved sides rounded up. For
      // 544x960 that is 522240 + 2 * 130560 = 783360 bytes.
      std::vector<uint8_t> p(static_cast<size_t>(w) * h + 2 * cw * ch);
      for (int r = 0; r < h; ++r) {
        for (int c = 0; c < w; ++c) {
          // A 128x128 square that moves 24 pixels right per picture. At width 544 it has left the
          // picture from i = 23 on (23 * 24 = 552); at 1280 it stays fully inside.
          const bool square =
              c >= i * 24 && c < i * 24 + 128 && r >= 200 && r < 328;
          // The diagonal ramp stays within 40 to 167, so the square at 230 always stands out. It
          // shifts by 5 levels per picture, which changes the background as well.
          p[r * w + c] =
              square ? 230
                     : static_cast<uint8_t>(((c + r) / 3 + i * 5) & 0x7f) + 40;
        }
      }
      for (size_t k = static_cast<size_t>(w) * h; k < p.size(); ++k)
        p[k] = static_cast<uint8_t>(128 + ((k + i) & 15));
      planes.push_back(std::move(p));
    }
  }
  // Builds a frame around a fresh copy, leaving the stored picture untouched for later passes. The
  // plane pointers follow the packed layout: for 544x960, U starts at 522240 and V at 652800.
  std::shared_ptr<avbase::VideoFrame> Frame(int i, int64_t ms) const {
    const std::vector<uint8_t>& src = planes[i % kSwBenchPictures];
    auto* data = static_cast<uint8_t*>(malloc(src.size()));
    memcpy(data, src.data(), src.size());
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    const int32_t strides[4] = {w, cw, cw, 0};
    return avbase::VideoFrame::VideoFrameWithInfo(
        data, data, data + w * h, data + w * h + cw * ch,
        static_cast<int>(src.size()), strides, w, h, 0, ms, ms * 1000, "",
        avbase::VideoFrame::kI420, 0);
  }
  int w, h;
  std::vector<std::vector<uint8_t>> planes;
};

class SwBenchSink : public avbase::VideoEncoderCallback {
 public:
  int OnEncodedImage(
      const std::shared_ptr<avbase::EncodedVideoFrame>& f) override {
    bytes += f->size;
    return 0;
  }
  int OnEncoderEvent(
      const std::shared_ptr<avbase::VideoEncoderEventBase>&) override {
    return 0;
  }
  int64_t bytes = 0;
};

void BM_SoftwareEncoder_Ours(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0));
  const int h = static_cast<int>(state.range(1));
  const int fps = static_cast<int>(state.range(2));
  const int kbps = static_cast<int>(state.range(3));
  SwBenchPictures pics(w, h);
  // Declared before the encoder so that it is destroyed after it, as the encoder is given its
  // address.
  SwBenchSink sink;
  avbase::OpenH264EncoderImpl enc{avbase::VideoEncoderFormat{}};
  enc.RegisterEncodeCompleteCallback(&sink);
  avbase::VideoEncoderSettings s;
  s.width = static_cast<uint16_t>(w);
  s.height = static_cast<uint16_t>(h);
  s.start_bitrate_kbps = kbps;
  // One and a half times the start rate, for example 1800 for 1200, matching the VBV maximum on
  // the libx264 side.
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
  int i = 0;
  for (auto _ : state) {
    // Integer milliseconds: steps of 50 at 20 fps, and 0, 33, 66, 100 at 30 fps. Only the first
    // picture is passed with type 1.
    enc.Encode(pics.Frame(i, i * 1000 / fps), i == 0 ? 1 : 2);
    ++i;
  }
  // Average bytes per picture times the frame rate: 900000 bytes over 120 pictures at 20 fps gives
  // 1200. The max avoids dividing by zero.
  state.counters["kbps"] = benchmark::Counter(
      static_cast<double>(sink.bytes) * 8 * fps / 1000.0 / std::max(i, 1));
  state.counters["preset"] = enc.preset();
}

void BM_SoftwareEncoder_X264(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0));
  const int h = static_cast<int>(state.range(1));
  const int fps = static_cast<int>(state.range(2));
  const int kbps = static_cast<int>(state.range(3));
  SwBenchPictures pics(w, h);
  x264_param_t p;
  // Fills in the whole struct, so it has to run before the individual settings below, which would
  // otherwise be overwritten.
  x264_param_default_preset(&p, "veryfast", "zerolatency");
  p.i_threads = 1;
  p.i_width = w;
  p.i_height = h;
  p.i_csp = X264_CSP_I420;
  p.i_fps_num = fps;
  p.i_fps_den = 1;
  p.i_keyint_max = fps * 2;
  p.rc.i_rc_method = X264_RC_ABR;
  p.rc.i_bitrate = kbps;
  p.rc.i_vbv_max_bitrate = kbps * 3 / 2;
  // Counted in kbit, so the buffer holds one second of video at the target rate.
  p.rc.i_vbv_buffer_size = kbps;
  x264_param_apply_profile(&p, "high");
  x264_t* enc = x264_encoder_open(&p);
  if (!enc) {
    state.SkipWithError("x264 open failed");
    return;
  }
  x264_picture_t in, out;
  // The planes are pointed at our own memory rather than allocated by x264, so there is no
  // x264_picture_clean to call.
  x264_picture_init(&in);
  in.img.i_csp = X264_CSP_I420;
  in.img.i_plane = 3;
  const int cw = (w + 1) / 2, ch = (h + 1) / 2;
  in.img.i_stride[0] = w;
  in.img.i_stride[1] = in.img.i_stride[2] = cw;
  int64_t bytes = 0;
  int i = 0;
  for (auto _ : state) {
    // The same copy of the picture the other side makes for its frame.
    std::vector<uint8_t> copy = pics.planes[i % kSwBenchPictures];
    in.img.plane[0] = copy.data();
    in.img.plane[1] = copy.data() + w * h;
    in.img.plane[2] = copy.data() + w * h + cw * ch;
    in.i_pts = i;
    x264_nal_t* nals = nullptr;
    int n = 0;
    // Returns the total size of the NAL units produced, which is 0 when no picture comes out.
    bytes += x264_encoder_encode(enc, &nals, &n, &in, &out);
    ++i;
  }
  x264_encoder_close(enc);
  state.counters["kbps"] = benchmark::Counter(static_cast<double>(bytes) * 8 *
                                              fps / 1000.0 / std::max(i, 1));
}

}  // namespace

// Arguments are width, height, frames a second and kbit/s. The fixed 120 iterations go through the
// 30 pictures four times and span three key frame intervals at 20 fps, two at 30 fps.
BENCHMARK(BM_SoftwareEncoder_Ours)
    ->Args({544, 960, 20, 1200})
    ->Args({1280, 720, 30, 1800})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(120);
BENCHMARK(BM_SoftwareEncoder_X264)
    ->Args({544, 960, 20, 1200})
    ->Args({1280, 720, 30, 1800})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(120);
