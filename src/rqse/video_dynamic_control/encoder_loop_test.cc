// x264 in the loop of the dynamic control, on the simulated clock: the
// encoder follows every status (bitrate, frame rate, size through libyuv
// scaling, QP range) and every event (drop, key frame), and each encoded
// frame is fed back as the engine does. Bandwidth steps 2 Mbps -> 300 kbps
// -> 2 Mbps, 5 s each by default (about 3 s of test); set
// TAVO_ENCODER_LOOP_SECONDS to lengthen each phase (scripts/soak.sh).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "libyuv/scale.h"
#include "platform/codec/compression_session_backend.h"
#include "rqse/gray_config.h"
#include "rqse/testing/scoped_rqse_state.h"
#include "rqse/video_dynamic_control/video_dynamic_control_impl.h"
#include "testing/simulated_clock.h"

extern "C" {
#include <x264.h>
}

namespace webrtc_qos {
namespace test_encoder_loop {

class LoopObserver : public VideoDynamicObserver {
 public:
  void OnVideoStatusStrategy(uint32_t, const UpdateStatusResult& r) override {
    std::lock_guard<std::mutex> hold(mutex);
    status = r;
    have_status = true;
  }
  void OnVideoEventStrategy(uint32_t, const UpdateEventResult& r) override {
    std::lock_guard<std::mutex> hold(mutex);
    drop_next |= r.first != 0;
    key_next |= r.second != 0;
  }
  void OnTriggerBWStragtegy(uint32_t) override {}
  std::mutex mutex;
  UpdateStatusResult status;
  bool have_status = false;
  bool drop_next = false;
  bool key_next = false;
};

// One x264 encoder at the status's size and QP range; reopened when either
// changes, since x264's reconfiguration keeps the QP range it was opened
// with (a cap of 34 kept from the first status held a 300 kbit/s target at
// three times its rate). It rates per frame at the status's frame rate, as
// the push's own x264 session does (compression_session_x264.cc): a dropped
// frame never reaches it, so its budget is saved. Rated by time stamps
// instead, x264 hands every dropped frame's budget to the frames after it,
// and no drop can lower its rate. New rates go through the session's own
// rate changes, so a step down starts from what the push's encoder holds.
class LoopEncoder {
 public:
  ~LoopEncoder() { Close(); }
  void Configure(int w, int h, int fps, int kbps, int qp_min, int qp_max) {
    if (encoder_ && w == w_ && h == h_ && qp_min == qp_min_ &&
        qp_max == qp_max_) {
      if (kbps == kbps_ && fps == fps_)
        return;
      SetRate(&param_, fps, kbps, qp_min, qp_max);
      rates_.Apply(encoder_, &param_);
      return;
    }
    Close();
    w_ = w;
    h_ = h;
    x264_param_default_preset(&param_, "ultrafast", nullptr);
    param_.i_width = w;
    param_.i_height = h;
    param_.i_csp = X264_CSP_I420;
    param_.i_threads = 1;
    param_.b_vfr_input = 0;
    param_.i_bframe = 0;
    param_.i_keyint_max = 40;
    param_.b_repeat_headers = 1;
    param_.b_annexb = 1;
    param_.rc.i_rc_method = X264_RC_ABR;
    SetRate(&param_, fps, kbps, qp_min, qp_max);
    encoder_ = x264_encoder_open(&param_);
    rates_.Opened(param_);
    x264_picture_alloc(&pic_, X264_CSP_I420, w, h);
    ++opens_;
  }
  // The QP range the encoder really applies.
  void AppliedQpRange(int* qp_min, int* qp_max) {
    x264_param_t now;
    x264_encoder_parameters(encoder_, &now);
    *qp_min = now.rc.i_qp_min;
    *qp_max = now.rc.i_qp_max;
  }
  int opens() const { return opens_; }
  // Bytes of the access unit (0 when the encoder held the frame back).
  size_t Encode(const uint8_t* const planes[3],
                const int strides[3],
                int64_t pts,
                bool key,
                int* qp,
                bool* is_key) {
    for (int p = 0; p < 3; ++p) {
      const int pw = p ? (w_ + 1) / 2 : w_;
      const int ph = p ? (h_ + 1) / 2 : h_;
      for (int y = 0; y < ph; ++y)
        std::memcpy(pic_.img.plane[p] + y * pic_.img.i_stride[p],
                    planes[p] + y * strides[p], pw);
    }
    pic_.i_pts = pts;
    pic_.i_type = key ? X264_TYPE_IDR : X264_TYPE_AUTO;
    x264_nal_t* nals = nullptr;
    int count = 0;
    x264_picture_t out;
    const int bytes = x264_encoder_encode(encoder_, &nals, &count, &pic_, &out);
    if (bytes > 0)
      rates_.PictureOut(encoder_);
    *qp = out.i_qpplus1 - 1;
    *is_key = out.b_keyframe;
    return bytes > 0 ? static_cast<size_t>(bytes) : 0;
  }
  int w() const { return w_; }
  int h() const { return h_; }

 private:
  void SetRate(x264_param_t* p, int fps, int kbps, int qp_min, int qp_max) {
    fps_ = fps;
    kbps_ = kbps;
    qp_min_ = qp_min;
    qp_max_ = qp_max;
    p->i_fps_num = fps;
    p->i_fps_den = 1;
    p->rc.i_bitrate = kbps;
    p->rc.i_vbv_max_bitrate = kbps;
    p->rc.i_vbv_buffer_size = kbps;
    p->rc.i_qp_min = qp_min;
    p->rc.i_qp_max = qp_max;
  }
  void Close() {
    if (encoder_) {
      x264_picture_clean(&pic_);
      x264_encoder_close(encoder_);
      encoder_ = nullptr;
    }
  }
  x264_t* encoder_ = nullptr;
  platform::X264RateChanges rates_;
  x264_param_t param_;
  x264_picture_t pic_;
  int w_ = 0, h_ = 0, fps_ = 0, kbps_ = 0, qp_min_ = 0, qp_max_ = 0;
  int opens_ = 0;
};

// A camera picture with detail that moves: textured, with noise.
class LoopCamera {
 public:
  LoopCamera() : y_(640 * 360), u_(320 * 180), v_(320 * 180) {}
  void Next(int n) {
    std::mt19937 rng(static_cast<uint32_t>(n));
    for (int y = 0; y < 360; ++y)
      for (int x = 0; x < 640; ++x)
        y_[y * 640 + x] = static_cast<uint8_t>(
            ((x + n * 3) / 16 * 37 + (y + n) / 16 * 53) + (rng() & 3));
    for (size_t i = 0; i < u_.size(); ++i) {
      u_[i] = static_cast<uint8_t>(128 + (i + n) % 32);
      v_[i] = static_cast<uint8_t>(128 - (i / 7 + n) % 32);
    }
  }
  std::vector<uint8_t> y_, u_, v_;
};

struct LoopResult {
  std::vector<int64_t> follow_ms;    // per step: the status takes it
  std::vector<int64_t> settle_ms;    // per step: from then on every 1 s
                                     // window is within +-15 % of the
                                     // target (-1: the last one is not)
  std::vector<int> phase_drops;      // drop events taken per phase
  std::vector<double> window_ratio;  // produced / target per 5 s window
  std::vector<double> phase_ratio;   // produced / target per phase
  std::vector<std::string> ladder;   // sizes and frame rates taken
  double sent_over_target = 0;       // whole run
  int drops = 0;
  int encoded = 0;
  int qp_min = 0, qp_max = 0;  // the range the encoder last applied
  int status_qp_min = 0, status_qp_max = 0;
};

std::string Join(const std::vector<double>& v) {
  std::string out;
  char buf[32];
  for (double x : v) {
    std::snprintf(buf, sizeof(buf), "%.2f ", x);
    out += buf;
  }
  return out;
}

LoopResult RunLoop(int phase_s, bool overshoot) {
  testing::ScopedRqseState state;
  rtc::ScopedSimulatedClock clock(1000000);
  VideoDynamicControl::EncoderConfig c;
  c.ssrc = 4242;
  c.stream_label = "halden_video_camera_large";
  c.max_bitrate = 2000000;
  c.min_bitrate = 100000;
  c.max_framerate = 20;
  c.max_width = 640;
  c.max_height = 360;
  c.max_pixel_count = 640 * 360;
  LoopObserver observer;
  VideoDynamicControlImpl control(c, 4, nullptr, /*periodic_checks=*/false);
  control.RegistVideoDynamicObserver(&observer);
  control.SetGopInfo(0, 0);

  const uint32_t steps[3] = {2000000, 300000, 2000000};
  LoopResult result;
  LoopEncoder encoder;
  LoopCamera camera;
  std::vector<uint8_t> sy, su, sv;
  uint64_t window_bits = 0, total_bits = 0, phase_bits = 0, second_bits = 0;
  int64_t window_target_sum = 0, window_frames = 0, total_target_sum = 0;
  int64_t phase_target_sum = 0, second_target_sum = 0;
  int64_t total_ticks = 0;
  int64_t last_encoded_ms = -1000;
  std::string last_rung;
  const int64_t start = clock.TimeMs();
  for (int phase = 0; phase < 3; ++phase) {
    VideoDynamicInfo bw;
    bw.ssrc = c.ssrc;
    bw.has_network = true;
    bw.out_alloc_media = steps[phase];
    control.UpdateVidoDynamicInfo(bw);
    control.FlushForTesting();
    const int64_t step_ms = clock.TimeMs();
    int64_t followed = -1, last_out_ms = 0;
    bool last_in = true;
    int dropped = 0;
    for (int tick = 0; tick < phase_s * 20; ++tick) {  // 20 fps capture
      clock.AdvanceMs(50);
      ++total_ticks;
      const int64_t now = clock.TimeMs();
      if ((now - start) % 1000 == 0)
        control.RunScalerChecksForTesting();  // the scaler's cadence
      UpdateStatusResult s;
      bool drop, key;
      {
        std::lock_guard<std::mutex> hold(observer.mutex);
        s = observer.status;
        drop = observer.drop_next;
        key = observer.key_next;
      }
      if (followed < 0 && s.br == static_cast<int32_t>(steps[phase]))
        followed = now - step_ms;
      const int target = s.br;
      window_target_sum += target;
      total_target_sum += target;
      phase_target_sum += target;
      second_target_sum += target;
      ++window_frames;
      if ((now - start) % 1000 == 0) {
        const double ratio =
            second_target_sum > 0 ? second_bits * 20.0 / second_target_sum : 0;
        last_in = ratio >= 0.85 && ratio <= 1.15;
        if (!last_in)
          last_out_ms = now - step_ms;
        second_bits = 0;
        second_target_sum = 0;
      }
      if ((now - start) % 5000 == 0) {
        const double produced = window_bits / 5.0;
        const double avg_target =
            static_cast<double>(window_target_sum) / window_frames;
        result.window_ratio.push_back(avg_target > 0 ? produced / avg_target
                                                     : 0);
        window_bits = 0;
        window_target_sum = 0;
        window_frames = 0;
      }
      if (s.br <= 0 || s.w == 0 || s.h == 0)
        continue;
      const int fps = std::max<int>(s.fps, 1);
      if (now - last_encoded_ms < 1000 / fps - 25)
        continue;  // the encoder's frame rate below the camera's
      if (drop) {
        ++dropped;
        std::lock_guard<std::mutex> hold(observer.mutex);
        observer.drop_next = false;
        last_encoded_ms = now;
        continue;
      }
      const int w = s.w & ~1, h = s.h & ~1;
      const std::string rung = std::to_string(w) + "x" + std::to_string(h) +
                               "@" + std::to_string(fps);
      if (rung != last_rung) {
        result.ladder.push_back(rung);
        last_rung = rung;
      }
      const int kbps = (overshoot ? 2 : 1) * target / 1000;
      encoder.Configure(w, h, fps, std::max(kbps, 10), s.min_qp,
                        std::max<int>(s.max_qp, s.min_qp));
      camera.Next(static_cast<int>(total_ticks));
      sy.resize(w * h);
      su.resize((w / 2) * (h / 2));
      sv.resize((w / 2) * (h / 2));
      libyuv::I420Scale(camera.y_.data(), 640, camera.u_.data(), 320,
                        camera.v_.data(), 320, 640, 360, sy.data(), w,
                        su.data(), w / 2, sv.data(), w / 2, w, h,
                        libyuv::kFilterBox);
      const uint8_t* planes[3] = {sy.data(), su.data(), sv.data()};
      const int strides[3] = {w, w / 2, w / 2};
      int qp = 0;
      bool is_key = false;
      const size_t bytes =
          encoder.Encode(planes, strides, total_ticks, key, &qp, &is_key);
      {
        std::lock_guard<std::mutex> hold(observer.mutex);
        observer.key_next = false;
      }
      last_encoded_ms = now;
      ++result.encoded;
      window_bits += bytes * 8;
      total_bits += bytes * 8;
      phase_bits += bytes * 8;
      second_bits += bytes * 8;
      result.status_qp_min = s.min_qp;
      result.status_qp_max = s.max_qp;
      encoder.AppliedQpRange(&result.qp_min, &result.qp_max);
      VideoDynamicInfo f;
      f.ssrc = c.ssrc;
      f.has_frame = true;
      f.width = static_cast<uint16_t>(w);
      f.height = static_cast<uint16_t>(h);
      f.frame_byte = static_cast<uint8_t>(std::max(qp, 0));
      f.length = static_cast<uint32_t>(bytes);
      f.key_frame = is_key;
      f.capture_ms = now;
      f.duration = 3;
      control.UpdateVidoDynamicInfo(f);
      control.FlushForTesting();
    }
    result.follow_ms.push_back(followed);
    result.settle_ms.push_back(last_in ? last_out_ms : -1);
    result.phase_drops.push_back(dropped);
    result.phase_ratio.push_back(
        phase_target_sum > 0 ? phase_bits * 20.0 / phase_target_sum : 0);
    phase_bits = 0;
    phase_target_sum = 0;
  }
  result.drops = control.total_drops_for_testing();
  const double seconds = total_ticks / 20.0;
  result.sent_over_target =
      (total_bits / seconds) /
      (static_cast<double>(total_target_sum) / total_ticks);
  return result;
}

int LoopPhaseSeconds() {
  const char* env = std::getenv("TAVO_ENCODER_LOOP_SECONDS");
  const int s = env ? std::atoi(env) : 0;
  return s > 0 ? s : 5;
}

void PrintLoop(const char* name, const LoopResult& r) {
  std::string ladder;
  for (const auto& rung : r.ladder)
    ladder += rung + " ";
  std::printf(
      "%s: status follows (ms) %lld %lld %lld; produced within 15 %% of the "
      "target from (ms) %lld %lld %lld\n"
      "  produced/target per 5 s window: %s\n"
      "  per phase: %s; whole run %.3f; %d encoded, %d dropped (%d %d %d)\n"
      "  ladder: %s\n  QP range: status %d..%d, x264 applies %d..%d\n",
      name, static_cast<long long>(r.follow_ms[0]),
      static_cast<long long>(r.follow_ms[1]),
      static_cast<long long>(r.follow_ms[2]),
      static_cast<long long>(r.settle_ms[0]),
      static_cast<long long>(r.settle_ms[1]),
      static_cast<long long>(r.settle_ms[2]), Join(r.window_ratio).c_str(),
      Join(r.phase_ratio).c_str(), r.sent_over_target, r.encoded, r.drops,
      r.phase_drops[0], r.phase_drops[1], r.phase_drops[2], ladder.c_str(),
      r.status_qp_min, r.status_qp_max, r.qp_min, r.qp_max);
}

// An encoder on its target loses at most 2 % of its frames to the dropper
// (5 of 300 here: 3 at start-up, where x264 opens with two key frames of
// about 310 kbit and runs about a fifth over budget until 2.5 s, and 2 after
// the step down). Before the session cut x264's buffer on a step down, its
// next four frames carried 389 kbit where 105 were due, and 14 frames were
// dropped to pay for them.
TEST(EncoderLoopTest, FollowsBandwidthStepsWithX264) {
  const LoopResult r = RunLoop(LoopPhaseSeconds(), /*overshoot=*/false);
  PrintLoop("x264 at its target", r);
  // The control takes each step at the next frame.
  for (int64_t ms : r.follow_ms) {
    EXPECT_GE(ms, 0);
    EXPECT_LE(ms, 1000);
  }
  EXPECT_FALSE(r.ladder.empty());
  // The encoder runs with the QP range of the last status.
  EXPECT_EQ(r.status_qp_min, r.qp_min);
  EXPECT_EQ(r.status_qp_max, r.qp_max);
  EXPECT_LE(r.drops * 50, r.encoded + r.drops);
}

TEST(EncoderLoopTest, DropperHoldsAnEncoderOvershootingTwice) {
  const LoopResult r = RunLoop(LoopPhaseSeconds(), /*overshoot=*/true);
  PrintLoop("x264 at twice its target", r);
  RecordProperty("sent_over_target_x1000",
                 static_cast<int>(r.sent_over_target * 1000));
  // Each drop event spares one frame, so an encoder twice over its target
  // is met by dropping up to every other frame.
  EXPECT_GT(r.drops, 0);
  EXPECT_LE(r.drops, r.encoded);
  // Every phase is held within 15 % of its target. The 300 kbit/s phase
  // sent 1.56 times its target while x264 spent its 4 Mbit/s buffer after
  // the step and the dropper stopped as soon as a run of drops had pulled
  // the one-second rate under the target, with the bucket still over.
  for (size_t phase = 0; phase < r.phase_ratio.size(); ++phase) {
    SCOPED_TRACE(phase);
    EXPECT_GE(r.phase_ratio[phase], 0.85);
    EXPECT_LE(r.phase_ratio[phase], 1.15);
  }
}

}  // namespace test_encoder_loop
}  // namespace webrtc_qos
