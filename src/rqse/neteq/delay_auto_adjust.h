// A floor under the jitter buffer's target level: the worst inter-arrival
// behaviour over long windows mapped onto a ladder of fixed delay levels
// (100-600 ms for calls, 400-1200 ms for one-way streaming). Off unless its
// switch is set; each level off unless its window is configured.
#ifndef RQSE_NETEQ_DELAY_AUTO_ADJUST_H_
#define RQSE_NETEQ_DELAY_AUTO_ADJUST_H_

#include <stdint.h>

#include <array>

namespace webrtc_qos {

// The maximum of a value over a sliding window, kept as four estimates that
// age out in turn (no sample history).
class WindowedMaxFilter {
 public:
  explicit WindowedMaxFilter(int64_t window_ms) : window_ms_(window_ms) {}
  void Update(int value, int64_t time_ms);
  void Reset(int64_t now_ms);
  int Best() const { return est_[0].value; }
  int64_t window_ms() const { return window_ms_; }

 private:
  struct Sample {
    int value = 0;
    int64_t time = 0;
  };
  std::array<Sample, 4> est_;
  const int64_t window_ms_;
};

class DelayAutoAdjust {
 public:
  // Reads the switches once, here.
  DelayAutoAdjust();
  virtual ~DelayAutoAdjust();

  virtual void Reset();
  virtual void SetPacketAudioLength(int length_ms);
  virtual void EnableStreamMode(bool on);
  // Inter-arrival time and lateness sum of one packet, both Q8 packets.
  virtual bool Update(int iat_q8, int cumu_iat_q8);
  // The floor in Q8 packets; 0 for none.
  virtual int TargetLevel();
  virtual int TargetDelayMs() const { return (packet_ms_ * target_q8_) >> 8; }
  virtual int LevelId() const { return level_id_; }
  // True for 10 s after stream mode ends (with the fast-accelerate switch).
  virtual bool AllowFastAccelerate() const;

  bool enabled() const { return enable_delay_adjust_; }

 private:
  void Report(int level_id, int best_ms);

  int level_id_ = 0;
  int max_iat_ms_in_second_ = 0;
  int packet_ms_ = 0;
  int target_q8_ = 0;
  int best_delay_ = 0;
  int logged_target_q8_ = 0;
  const bool enable_delay_adjust_;
  bool enable_stream_mode_ = false;
  int64_t last_second_time_ms_ = 0;
  int64_t disable_stream_mode_time_ = 0;
  // Communicate 100, 200, 400, 600 ms, then stream 400, 600, 800, 1200 ms.
  std::array<WindowedMaxFilter, 8> filters_;
};

}  // namespace webrtc_qos

#endif  // RQSE_NETEQ_DELAY_AUTO_ADJUST_H_
