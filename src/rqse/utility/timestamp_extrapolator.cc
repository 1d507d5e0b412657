/*
 * Fits a line through arrival times and unwrapped RTP ticks, one Update at a time, and inverts it
 * in ExtrapolateLocalTime. packet_count_ selects the answer: -1 at 0, a plain step of 90 ticks per
 * ms from the last update at 1, the fitted line or fast play from 2 on. Both calls pass their
 * timestamp through Unwrap and so move the same wrap state. An extrapolation that yields a time
 * also stores it for the next one to continue from, so the order of calls matters.
 */
#include "rqse/utility/timestamp_extrapolator.h"

#include <algorithm>

#include "rqse/gray_config.h"

namespace webrtc_qos {
namespace {

// One wrap of the 32-bit RTP timestamp.
constexpr int64_t kWrapSpan = int64_t{1} << 32;
constexpr int64_t kResetGapMs = 10000;
constexpr double kTicksPerMs = 90.0;

// Truncation toward zero, kept inside int64 for absurd inputs.
int64_t Trunc(double x) {
  // NaN is the one value unequal to itself. Converting it, or a value outside int64, to an integer
  // is undefined, hence the checks before the cast.
  if (!(x == x))
    return 0;
  if (x >= 9.2e18)
    return INT64_MAX;
  if (x <= -9.2e18)
    return INT64_MIN;
  return static_cast<int64_t>(x);
}

}  // namespace

// Scoped, so the early returns of Update and ExtrapolateLocalTime release the lock too.
class TimestampExtrapolator::ExclusiveLock {
 public:
  explicit ExclusiveLock(webrtc::RWLockWrapper* lock) : lock_(lock) {
    if (lock_)
      lock_->AcquireLockExclusive();
  }
  ~ExclusiveLock() {
    if (lock_)
      lock_->ReleaseLockExclusive();
  }

 private:
  webrtc::RWLockWrapper* lock_;
};

TimestampExtrapolator::TimestampExtrapolator(int64_t start_ms)
    : rw_lock_(webrtc::RWLockWrapper::CreateRWLock()) {
  ResetLocked(start_ms);
}

TimestampExtrapolator::~TimestampExtrapolator() = default;

void TimestampExtrapolator::Reset(int64_t start_ms) {
  ExclusiveLock lock(rw_lock_.get());
  ResetLocked(start_ms);
}

// The caller holds the lock, except in the constructor, where the object is not yet shared.
void TimestampExtrapolator::ResetLocked(int64_t start_ms) {
  start_ms_ = prev_ms_ = start_ms;
  first_timestamp_ = 0;
  w_[0] = kTicksPerMs;
  w_[1] = 0;
  p_[0][0] = 1;
  p_[0][1] = p_[1][0] = 0;
  p_[1][1] = p11_;
  first_after_reset_ = true;
  prev_unwrapped_timestamp_ = prev_wrap_timestamp_ = -1;
  wrap_arounds_ = 0;
  packet_count_ = 0;
  detector_accumulator_pos_ = detector_accumulator_neg_ = 0;
}

int64_t TimestampExtrapolator::Unwrap(uint32_t ts) {
  if (prev_wrap_timestamp_ != -1) {
    const uint32_t prev = static_cast<uint32_t>(prev_wrap_timestamp_);
    // Example: 256 after 4294967040 is smaller, yet 512 ticks ahead modulo 2^32, so it counts as a
    // wrap and comes back as 4294967552. The mirrored test below undoes a wrap when an older
    // timestamp arrives.
    if (ts<prev&& static_cast<int32_t>(ts - prev)> 0)
      ++wrap_arounds_;
    else if (ts > prev && static_cast<int32_t>(prev - ts) > 0)
      --wrap_arounds_;
  }
  prev_wrap_timestamp_ = ts;
  // A wrap is 2^32 ticks; counting 2^32 - 1 would lose a tick per wrap.
  return static_cast<int64_t>(ts) + wrap_arounds_ * kWrapSpan;
}

bool TimestampExtrapolator::DelayChangeDetection(double error) {
  // An update adds at most 7000 - 6600 = 400 to an accumulator's size, so an alarm takes more than
  // 60000 / 400 = 150 updates. Errors smaller than 6600 ticks drain both toward 0.
  error = std::clamp(error, -acc_max_error_, acc_max_error_);
  detector_accumulator_pos_ =
      std::max(detector_accumulator_pos_ + error - acc_drift_, 0.0);
  detector_accumulator_neg_ =
      std::min(detector_accumulator_neg_ + error + acc_drift_, 0.0);
  if (detector_accumulator_pos_ > alarm_threshold_ ||
      detector_accumulator_neg_ < -alarm_threshold_) {
    detector_accumulator_pos_ = detector_accumulator_neg_ = 0;
    return true;
  }
  return false;
}

void TimestampExtrapolator::Update(int64_t now_ms, uint32_t ts90khz) {
  ExclusiveLock lock(rw_lock_.get());
  // The reset has to come before t and u are computed, since it changes start_ms_ and the wrap
  // state.
  if (now_ms - prev_ms_ > kResetGapMs)
    ResetLocked(now_ms);
  else
    prev_ms_ = now_ms;

  const double t = static_cast<double>(now_ms - start_ms_);
  const int64_t u = Unwrap(ts90khz);
  if (first_after_reset_) {
    // Puts the line through the first sample, so its residual is 0.
    w_[1] = -w_[0] * t;
    first_timestamp_ = static_cast<uint32_t>(u);
    first_after_reset_ = false;
  }
  const double residual =
      static_cast<double>(u - first_timestamp_) - w_[0] * t - w_[1];
  // The detector is called first so that it sees every residual; during start-up an alarm clears
  // the accumulators but leaves p_ alone.
  if (DelayChangeDetection(residual) &&
      packet_count_ >= startup_filter_delay_in_packets_) {
    // With lambda_ at 1 old samples do not fade and the gains shrink. Raising the offset variance
    // again lets w_[1] follow a lasting delay change.
    p_[1][1] = p11_;
  }
  // Late, reordered timestamps feed the detectors but not the filter.
  if (prev_unwrapped_timestamp_ >= 0 && u < prev_unwrapped_timestamp_)
    return;

  const double pt0 = p_[0][0] * t + p_[0][1];
  const double pt1 = p_[1][0] * t + p_[1][1];
  const double den = lambda_ + t * pt0 + pt1;
  const double k0 = pt0 / den;
  const double k1 = pt1 / den;
  w_[0] = w_[0] + k0 * residual;
  w_[1] = w_[1] + k1 * residual;
  // tp0 and tp1 need the old matrix, so they are computed before any entry of p_ is written.
  const double tp0 = t * p_[0][0] + p_[1][0];
  const double tp1 = t * p_[0][1] + p_[1][1];
  const double p00 = (p_[0][0] - k0 * tp0) / lambda_;
  const double p01 = (p_[0][1] - k0 * tp1) / lambda_;
  const double p10 = (p_[1][0] - k1 * tp0) / lambda_;
  const double p11 = (p_[1][1] - k1 * tp1) / lambda_;
  p_[0][0] = p00;
  p_[0][1] = p01;
  p_[1][0] = p10;
  p_[1][1] = p11;
  prev_unwrapped_timestamp_ = u;
  if (packet_count_ < startup_filter_delay_in_packets_)
    ++packet_count_;
}

int64_t TimestampExtrapolator::ExtrapolateLocalTime(uint32_t ts90khz,
                                                    int64_t now_ms,
                                                    int32_t buffered_frames) {
  ExclusiveLock lock(rw_lock_.get());
  const bool fast_play_enabled =
      gray_switches.enable_fix_gop_cache_fast_play_bug;
  if (first_call_ms_ == 0)
    first_call_ms_ = now_ms;
  if (fast_play_enabled && buffered_frames >= 6 &&
      now_ms < first_call_ms_ + 120) {
    fast_play_ = true;
  }
  const int64_t unwrapped = Unwrap(ts90khz);
  const double u = static_cast<double>(unwrapped);

  int64_t result;
  if (packet_count_ == 0) {
    // Leaves before the saves at the end, so -1 never becomes the result that fast play continues
    // from.
    return -1;
  } else if (packet_count_ < startup_filter_delay_in_packets_) {
    result =
        prev_ms_ + Trunc((u - static_cast<double>(prev_unwrapped_timestamp_)) /
                             kTicksPerMs +
                         0.5);
  } else if (w_[0] < 1e-3) {
    // Keeps the divisions by w_[0] below away from zero and negative rates.
    result = start_ms_;
  } else {
    // Fast play starts at 6 frames but ends for lack of frames only below 5, so a backlog of 5
    // keeps the current mode.
    if (w_[0] < 1.2 || buffered_frames < 5 || now_ms > first_call_ms_ + 10000)
      fast_play_ = false;
    // Tick differences become milliseconds through w0, as everywhere else
    // in the steady-state filter.
    const double tick_delta_ms =
        static_cast<double>(unwrapped - last_unwrapped_ts_) / w_[0];
    if (fast_play_enabled && fast_play_) {
      float factor = buffered_frames <= 7    ? 0.9f
                     : buffered_frames <= 11 ? 0.8f
                                             : 0.73f;
      // A factor below 0.87 is not used twice running: with 10 frames buffered the factors go
      // 0.87, 0.8, 0.87.
      if (fast_play_factor_ < 0.87f)
        factor = 0.87f;
      fast_play_factor_ = factor;
      result = last_result_ms_ == 0
                   ? first_call_ms_
                   : last_result_ms_ + Trunc(factor * tick_delta_ms);
      smoothing_active_ = true;
    } else {
      // Solves ticks = w0 * ms + w1 for ms. With start 0 and a first update at 1000, w1 is -90000;
      // 360000 ticks later the answer is (360000 + 90000) / 90 = 5000.
      result =
          Trunc((u - static_cast<double>(first_timestamp_) - w_[1]) / w_[0] +
                static_cast<double>(start_ms_) + 0.5);
      if (fast_play_enabled && smoothing_active_ &&
          now_ms < first_call_ms_ + 10000 && last_result_ms_ != 0) {
        const double d = tick_delta_ms;
        const double r = static_cast<double>(result - last_result_ms_);
        // For a tick step of 40 ms, a jump of 60 ms is held to 48 and one of 30 ms is raised to
        // 36.
        if (0.91 * d > r)
          result = last_result_ms_ + Trunc(0.91 * d);
        else if (r > 1.2 * d)
          result = last_result_ms_ + Trunc(1.2 * d);
      }
    }
  }
  last_unwrapped_ts_ = unwrapped;
  last_result_ms_ = result;
  return result;
}

TimestampExtrapolator::State TimestampExtrapolator::GetState() const {
  ExclusiveLock lock(rw_lock_.get());
  return {{w_[0], w_[1]},
          {{p_[0][0], p_[0][1]}, {p_[1][0], p_[1][1]}},
          packet_count_,
          wrap_arounds_,
          start_ms_};
}

}  // namespace webrtc_qos
