// The send stream's Annex B scan on 1080p x264 key and delta frames, beside
// glibc's memmem finding every 00 00 01 in the same buffers; and the video
// dynamic control's work per frame (queue hop included) beside x264
// (ultrafast) encoding one 640x360 frame.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "base/testing/h264_fixtures.h"
#include "rqse/video/nalu_fragmentation.h"
#include "rqse/video_dynamic_control/video_dynamic_control_impl.h"

extern "C" {
#include <x264.h>
}

namespace {

// Measures two separate costs of sending video, each beside a reference. One 1080p key frame and
// one delta frame are encoded on first use and shared by the two start code scans, which report
// bytes per second. The control benchmark feeds a bandwidth update once, then one frame report per
// iteration, and waits for the queue each time. The x264 benchmark encodes one synthetic picture
// over and over at the same size, frame rate and bitrate as the control's limits.
struct BenchFrames1080 {
  std::vector<uint8_t> key;
  std::vector<uint8_t> delta;
};

// With no B-frames the first encoded frame is the key frame and the second the delta. The stream
// headers are put before the key frame, so its buffer holds their start codes too.
const BenchFrames1080& Frames1080() {
  static const BenchFrames1080 frames = [] {
    tavo_test::X264Settings s;
    s.width = 1920;
    s.height = 1080;
    s.frames = 2;
    s.bframes = 0;
    s.preset = "ultrafast";
    s.qp = 26;
    const tavo_test::X264Stream x = tavo_test::EncodeX264(s);
    BenchFrames1080 f;
    for (const auto& n : x.headers)
      f.key.insert(f.key.end(), n.bytes.begin(), n.bytes.end());
    for (const auto& n : x.frames[0].nals)
      f.key.insert(f.key.end(), n.bytes.begin(), n.bytes.end());
    for (const auto& n : x.frames[1].nals)
      f.delta.insert(f.delta.end(), n.bytes.begin(), n.bytes.end());
    return f;
  }();
  return frames;
}

// 0 picks the key frame and any other value the delta frame, as in the labels below.
const std::vector<uint8_t>& BenchFrame(int which) {
  return which == 0 ? Frames1080().key : Frames1080().delta;
}

void BM_AnnexBScan_Ours(benchmark::State& state) {
  const std::vector<uint8_t>& frame = BenchFrame(state.range(0));
  webrtc_qos::NaluFragmentation frag;
  for (auto _ : state) {
    webrtc_qos::ScanAnnexB(frame.data(), frame.size(), &frag);
    benchmark::DoNotOptimize(frag.count);
  }
  state.SetBytesProcessed(state.iterations() * frame.size());
  state.SetLabel(state.range(0) == 0 ? "1080p key" : "1080p delta");
}

void BM_AnnexBScan_Memmem(benchmark::State& state) {
  const std::vector<uint8_t>& frame = BenchFrame(state.range(0));
  static const uint8_t kCode[3] = {0, 0, 1};
  for (auto _ : state) {
    size_t found = 0;
    const uint8_t* p = frame.data();
    const uint8_t* end = p + frame.size();
    // Each search resumes just past the last hit. A four-byte start code ends in the same three
    // bytes, so it is found once, not twice.
    while (p < end) {
      const void* hit = memmem(p, end - p, kCode, 3);
      if (!hit)
        break;
      ++found;
      p = static_cast<const uint8_t*>(hit) + 3;
    }
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(state.iterations() * frame.size());
  state.SetLabel(state.range(0) == 0 ? "1080p key" : "1080p delta");
}

BENCHMARK(BM_AnnexBScan_Ours)->Arg(0)->Arg(1);
BENCHMARK(BM_AnnexBScan_Memmem)->Arg(0)->Arg(1);

class BenchVdcObserver : public webrtc_qos::VideoDynamicObserver {
 public:
  void OnVideoStatusStrategy(uint32_t,
                             const webrtc_qos::UpdateStatusResult&) override {}
  void OnVideoEventStrategy(uint32_t,
                            const webrtc_qos::UpdateEventResult&) override {}
  void OnTriggerBWStragtegy(uint32_t) override {}
};

void BM_DynamicControlPerFrame(benchmark::State& state) {
  webrtc_qos::VideoDynamicControl::EncoderConfig c;
  c.ssrc = 1;
  c.stream_label = "halden_video_camera_large";
  c.max_bitrate = 800000;
  c.min_bitrate = 100000;
  c.max_framerate = 20;
  c.max_width = 640;
  c.max_height = 360;
  c.max_pixel_count = 640 * 360;
  // Declared before the control, so it is destroyed after it and the registered pointer stays
  // valid for the control's whole life.
  BenchVdcObserver observer;
  webrtc_qos::VideoDynamicControlImpl control(c, 4, nullptr);
  control.RegistVideoDynamicObserver(&observer);
  webrtc_qos::VideoDynamicInfo bw;
  bw.ssrc = 1;
  bw.has_network = true;
  bw.out_alloc_media = 800000;
  // Bandwidth is reported once, ahead of the loop, so the timed part covers frame reports only.
  control.UpdateVidoDynamicInfo(bw);
  webrtc_qos::VideoDynamicInfo frame;
  frame.ssrc = 1;
  frame.has_frame = true;
  frame.width = 640;
  frame.height = 360;
  frame.frame_byte = 30;
  frame.length = 5000;
  frame.duration = 4;
  int64_t ts = 0;
  for (auto _ : state) {
    // Capture time moves on 50 ms per iteration, the spacing of 20 fps, whatever the real speed of
    // the loop. The first frame is at 50.
    frame.capture_ms = ts += 50;
    control.UpdateVidoDynamicInfo(frame);
    control.FlushForTesting();  // the frame's work has run on the queue
  }
}
BENCHMARK(BM_DynamicControlPerFrame);

void BM_X264Ultrafast640x360(benchmark::State& state) {
  x264_param_t param;
  x264_param_default_preset(&param, "ultrafast", nullptr);
  param.i_width = 640;
  param.i_height = 360;
  param.i_csp = X264_CSP_I420;
  param.i_fps_num = 20;
  param.i_fps_den = 1;
  param.i_threads = 1;
  param.rc.i_rc_method = X264_RC_ABR;
  // In kbit/s, so it equals the 800000 of max_bitrate above.
  param.rc.i_bitrate = 800;
  param.i_bframe = 0;
  x264_t* encoder = x264_encoder_open(&param);
  x264_picture_t pic;
  x264_picture_alloc(&pic, X264_CSP_I420, 640, 360);
  // Fills the luma plane by stride with a gradient that wraps at 256: x = 100, y = 0 gives 300,
  // stored as 44.
  for (int y = 0; y < 360; ++y)
    for (int x = 0; x < 640; ++x)
      pic.img.plane[0][y * pic.img.i_stride[0] + x] =
          static_cast<uint8_t>(x * 3 + y * 7);
  // 128 is neutral chroma. I420 halves both dimensions, so each chroma plane is 320 × 180 bytes.
  std::memset(pic.img.plane[1], 128, 320 * 180);
  std::memset(pic.img.plane[2], 128, 320 * 180);
  x264_picture_t out;
  x264_nal_t* nals = nullptr;
  int count = 0;
  int64_t pts = 0;
  for (auto _ : state) {
    // Timestamps must keep rising for x264. The picture itself does not change, so after the first
    // frame the encoder sees a still scene.
    pic.i_pts = pts++;
    benchmark::DoNotOptimize(
        x264_encoder_encode(encoder, &nals, &count, &pic, &out));
  }
  x264_picture_clean(&pic);
  x264_encoder_close(encoder);
}
BENCHMARK(BM_X264Ultrafast640x360);

}  // namespace
