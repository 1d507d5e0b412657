// Maps 90 kHz RTP timestamps to local milliseconds with a two-state Kalman
// filter (w0: ticks per ms, w1: offset in ticks), with a delay-change
// detector and a fast-play mode that plays a backlog of buffered frames out
// faster at the start of a stream. Thread-safe: every call takes the lock
// exclusively.
//
//   TimestampExtrapolator ex(rtc::TimeMillis());
//   ex.Update(arrival_ms, rtp_timestamp);
//   int64_t render_ms = ex.ExtrapolateLocalTime(ts, now_ms, buffered_frames);
#ifndef RQSE_UTILITY_TIMESTAMP_EXTRAPOLATOR_H_
#define RQSE_UTILITY_TIMESTAMP_EXTRAPOLATOR_H_

#include <cstdint>
#include <memory>

#include "base/system_wrappers/rw_lock_wrapper.h"

namespace webrtc_qos {

class TimestampExtrapolator {
 public:
  explicit TimestampExtrapolator(int64_t start_ms);
  ~TimestampExtrapolator();
  TimestampExtrapolator(const TimestampExtrapolator&) = delete;
  TimestampExtrapolator& operator=(const TimestampExtrapolator&) = delete;

  void Reset(int64_t start_ms);
  // One observed pair (arrival time, RTP timestamp).
  void Update(int64_t now_ms, uint32_t ts90khz);
  // Local ms of `ts90khz`, or -1 while no update was accepted since the
  // last reset. `buffered_frames` drives fast play (0 from callers without
  // a frame buffer).
  int64_t ExtrapolateLocalTime(uint32_t ts90khz,
                               int64_t now_ms,
                               int32_t buffered_frames);

  // The filter's state, for tests.
  struct State {
    double w[2];
    double p[2][2];
    uint32_t packet_count;
    int32_t wrap_arounds;
    int64_t start_ms;
  };
  State GetState() const;

 private:
  class ExclusiveLock;

  void ResetLocked(int64_t start_ms);
  // Follows wrap-arounds of `ts` and returns it unwrapped.
  int64_t Unwrap(uint32_t ts);
  bool DelayChangeDetection(double error);

  std::unique_ptr<webrtc::RWLockWrapper> rw_lock_;
  double w_[2];
  double p_[2][2];
  int64_t start_ms_ = 0;
  int64_t prev_ms_ = 0;
  uint32_t first_timestamp_ = 0;
  int64_t first_call_ms_ = 0;
  bool fast_play_ = false;
  int64_t last_result_ms_ = 0;
  float fast_play_factor_ = 0;
  int64_t last_unwrapped_ts_ = 0;
  bool smoothing_active_ = false;
  int32_t wrap_arounds_ = 0;
  int64_t prev_unwrapped_timestamp_ = -1;
  int64_t prev_wrap_timestamp_ = -1;
  const double lambda_ = 1.0;
  bool first_after_reset_ = true;
  uint32_t packet_count_ = 0;
  const uint32_t startup_filter_delay_in_packets_ = 2;
  double detector_accumulator_pos_ = 0;
  double detector_accumulator_neg_ = 0;
  const double alarm_threshold_ = 60000.0;
  const double acc_drift_ = 6600.0;
  const double acc_max_error_ = 7000.0;
  const double p11_ = 1e10;
};

}  // namespace webrtc_qos

#endif  // RQSE_UTILITY_TIMESTAMP_EXTRAPOLATOR_H_
