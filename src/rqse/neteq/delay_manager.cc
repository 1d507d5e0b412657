/*
 * Recomputes the jitter buffer's target level as packets arrive. OnPacketArrival() expresses the
 * gap since the previous packet in packet lengths, feeds the lateness sum and then the histogram,
 * and gets a quantile back from ComputeTargetLevel(). Past lateness, recovery lag, the streaming
 * minimum and the auto-adjust floor can raise that in turn, and LimitTargetLevel() bounds it last.
 * New minimum and maximum delays are merely stored and act with the next packet that enters the
 * statistics.
 */
#include "rqse/neteq/delay_manager.h"

#include <algorithm>
#include <limits>

#include "base/rtc_base/logging.h"
#include "base/rtc_base/time_utils.h"
#include "rqse/gray_config.h"
#include "rqse/neteq/delay_peak_detector.h"
#include "rqse/neteq/packet.h"

namespace webrtc_qos {
namespace {

constexpr int kMaxPacketMsForStatistics = 30;
constexpr int kHistogramSumQ30 = 1 << 30;

}  // namespace

DelayManager::WindowedMax::WindowedMax(int64_t window_ms, int64_t now_ms)
    : window_ms_(window_ms) {
  est_.fill(Sample{0, now_ms});
}

// The same ageing scheme as WindowedMaxFilter with one estimate fewer. Two shifts are enough here,
// because est_[2] is known to be inside the window once the first test has passed.
void DelayManager::WindowedMax::Update(int value, int64_t t) {
  const Sample s{value, t};
  if (value >= est_[0].value || est_[0].value == 0 ||
      t - est_[2].time > window_ms_) {
    est_.fill(s);
    return;
  }
  if (value >= est_[1].value)
    est_[1] = est_[2] = s;
  else if (value >= est_[2].value)
    est_[2] = s;
  if (t - est_[0].time > window_ms_) {
    est_[0] = est_[1];
    est_[1] = est_[2];
    est_[2] = s;
    if (t - est_[0].time > window_ms_) {
      est_[0] = est_[1];
      est_[1] = est_[2];
    }
  } else if (est_[1].value == est_[0].value &&
             t - est_[1].time > window_ms_ / 4) {
    est_[1] = est_[2] = s;
  } else if (est_[2].value == est_[1].value &&
             t - est_[2].time > window_ms_ / 2) {
    est_[2] = s;
  }
}

// The detector and the timer are not owned and must outlive this object. stream_min_target_ms_ is
// used as a number of milliseconds, although its switch is named like a flag.
DelayManager::DelayManager(size_t max_packets_in_buffer,
                           DelayPeakDetector* peak_detector,
                           const TickTimer* tick_timer)
    : buffer_capacity_packets_(max_packets_in_buffer),
      tick_timer_(tick_timer),
      arrival_stopwatch_(tick_timer->GetNewStopwatch()),
      peak_detector_(*peak_detector),
      cumu_max_30s_(30000, rtc::TimeMillis()),
      cumu_max_300s_(300000, rtc::TimeMillis()),
      neteq_optimize_(gray_switches.enable_neteq_optimize),
      arq_lag_opt_(gray_switches.enable_audio_arq_lag_opt),
      large_limit_(gray_switches.enable_audio_nack_arq_large_limit_opt),
      stream_min_target_ms_(gray_switches.enable_stream_mode_min_target_level) {
  Reset();
}

DelayManager::~DelayManager() = default;

// The configured minimum and maximum delays and the last sequence numbers survive a reset. The
// packet length does not, so arrivals measure it themselves until SetPacketAudioLength() is
// called.
void DelayManager::Reset() {
  packet_ms_ = 0;
  streaming_ = false;
  peak_detector_.Reset();
  auto_adjust_.Reset();
  // A halving series: 8193, 4096, ..., 1, 0, ... (<< 16) sums to 2^30.
  for (int i = 0; i <= kMaxIat; ++i)
    histogram_[i] = i + 1 < 15 ? (16386 >> (i + 1)) << 16 : 0;
  base_level_ = 4;
  target_level_q8_ = 1024;
  // Zero makes the next UpdateHistogram() wipe the series above and put the whole 2^30 into that
  // packet's bucket.
  forget_factor_ = 0;
  arrival_stopwatch_ = tick_timer_->GetNewStopwatch();
  cumu_iat_ = max_cumu_iat_ = 0;
  last_packet_kind_ = 1;
  arq_lag_ms_ = 0;
}

int DelayManager::OnPacketArrival(uint16_t sequence_number,
                                  uint32_t timestamp,
                                  int sample_rate_hz) {
  if (sample_rate_hz < 1)
    return -1;
  if (!started_) {
    arrival_stopwatch_ = tick_timer_->GetNewStopwatch();
    last_seq_ = highest_seq_ = last_media_seq_ = sequence_number;
    last_ts_ = timestamp;
    started_ = true;
    return 0;
  }

  // Packets from the last one to this one, counted by timestamp (negative
  // for an older packet), when that count can be trusted: padding-only
  // packets take sequence numbers of their own and reach us in any order
  // around the media, so counted by numbers they read as lost or reordered
  // media and shrink the measured packet length (a paced call's estimate
  // grew from 2 to over 30 packets). Timestamps are trusted when they step
  // by whole packets of the known length and no further than the numbers
  // do; a silence the sender skipped (timestamps jump, numbers do not)
  // goes the numbers' way and, its length being too long, stays out.
  int64_t by_timestamp = 0;
  if (packet_ms_ > 0) {
    const int64_t samples =
        static_cast<int64_t>(packet_ms_) * sample_rate_hz / 1000;
    // The signed difference makes older packets negative and survives timestamp wrap-around.
    const int32_t step = static_cast<int32_t>(timestamp - last_ts_);
    if (samples > 0 && step != 0 && step % samples == 0) {
      const int64_t packets = step / samples;
      // Against the last media packet's own number: an empty packet moves
      // `last_seq_` on, wherever its number lies.
      const uint16_t numbers =
          packets > 0
              ? static_cast<uint16_t>(sequence_number - last_media_seq_)
              : static_cast<uint16_t>(last_media_seq_ - sequence_number);
      // Two packets ahead by timestamp and three by number, one of them padding, count as 2. After
      // a skipped silence, 50 ahead by timestamp but one by number is refused.
      if ((packets > 0 ? packets : -packets) <= numbers)
        by_timestamp = packets;
    }
  }

  int64_t length_ms = packet_ms_;
  if (by_timestamp == 0 && IsNewerTimestamp(timestamp, last_ts_) &&
      IsNewerSeq(sequence_number, last_seq_)) {
    const uint64_t ts_step = timestamp - last_ts_;
    const uint64_t seq_step =
        static_cast<uint16_t>(sequence_number - last_seq_);
    const uint64_t ms =
        ts_step / seq_step * 1000 / static_cast<uint64_t>(sample_rate_hz);
    length_ms = ms > static_cast<uint64_t>(std::numeric_limits<int>::max())
                    ? -1
                    : static_cast<int64_t>(ms);
  }

  // An unknown length (0), an overflowing one (-1) or one above 30 ms leaves statistics and target
  // untouched, while the bookkeeping at the end still runs.
  if (length_ms >= 1 && length_ms <= kMaxPacketMsForStatistics) {
    const int len = static_cast<int>(length_ms);
    const uint64_t elapsed = arrival_stopwatch_->ElapsedMs();
    const int elapsed_ms = static_cast<int>(
        std::min<uint64_t>(elapsed, std::numeric_limits<int>::max()));
    int seen = max_gap_ms_.load();
    // If TakeMaxGapMs() clears the value meanwhile, the exchange fails, reloads it and tries
    // again, so this gap is counted in the new period.
    while (elapsed_ms > seen &&
           !max_gap_ms_.compare_exchange_weak(seen, elapsed_ms)) {
    }
    int arrival = elapsed_ms / len;

    if (by_timestamp > 0) {
      // Takes off the packets in between: three ahead after 60 ms of 20 ms packets gives 3 - 2 =
      // 1, on time.
      arrival -= static_cast<int>(by_timestamp - 1);
    } else if (by_timestamp < 0) {
      arrival += static_cast<int>(1 - by_timestamp);
    } else if (IsNewerSeq(sequence_number,
                          static_cast<uint16_t>(last_seq_ + 1))) {
      arrival -= static_cast<uint16_t>(sequence_number - last_seq_ - 1);
    } else if (!IsNewerSeq(sequence_number, last_seq_)) {
      arrival += static_cast<uint16_t>(last_seq_ + 1 - sequence_number);
    }
    // A packet older than the highest seen counts for at most 300 ms, 15 packets of 20 ms, however
    // late it is.
    if (!large_limit_ && IsNewerSeq(highest_seq_, sequence_number))
      arrival = std::min(arrival, 300 / len);

    // Runs before the clamp to 0, since the negative arrivals of bunched packets pay lateness
    // back, and before the target, which uses the maxima updated here.
    UpdateCumulativeIat(len, arrival);

    cur_iat_ = std::max(arrival, 0);
    int index = cur_iat_;
    // In modes 2 and 3 the histogram describes accumulated lateness instead of single gaps.
    if (neteq_optimize_ == 2 || neteq_optimize_ == 3)
      index = cumu_iat_ >> 8;
    index = std::min(index, kMaxIat);
    UpdateHistogram(static_cast<size_t>(index));
    target_level_q8_ = ComputeTargetLevel(index);

    if (!streaming_) {
      const int limit =
          (neteq_optimize_ == 1 || neteq_optimize_ == 3) ? 400 : 200;
      if ((target_level_q8_ >> 8) * len < limit) {
        // Lateness raises the target no further than the limit. At 200 ms with 20 ms packets that
        // is 2560, so a target of 1024 and a maximum of 3000 give 2560.
        target_level_q8_ = std::min(std::max(target_level_q8_, max_cumu_iat_),
                                    (limit << 8) / len);
      }
    }
    if (arq_lag_opt_ > 0) {
      int ms = (target_level_q8_ * len) >> 8;
      const int cap = streaming_ ? 1200 : (large_limit_ ? 600 : 300);
      if (ms < cap)
        ms = std::min(ms + arq_lag_ms_, cap);
      // Rounds down to whole packets: 80 ms plus a lag of 50 ms becomes six packets of 20 ms,
      // 1536.
      target_level_q8_ = (ms / len) << 8;
    }
    if (streaming_ && stream_min_target_ms_ > 0) {
      const int ms =
          std::max((target_level_q8_ * len) >> 8, stream_min_target_ms_);
      target_level_q8_ = (ms / len) << 8;
    }
    // The floor goes in before the limits, so a configured maximum delay still wins over it.
    target_level_q8_ = std::max(target_level_q8_, auto_adjust_.TargetLevel());
    LimitTargetLevel();
  }

  arrival_stopwatch_ = tick_timer_->GetNewStopwatch();
  last_seq_ = last_media_seq_ = sequence_number;
  last_ts_ = timestamp;
  if (IsNewerSeq(sequence_number, highest_seq_))
    highest_seq_ = sequence_number;
  return 0;
}

// Adds the arrival less the one packet expected, then takes off a leak that grows with the sum. A
// sum of 1024 and an arrival of 3 give 1024 + 768 - 256 - 2 = 1534.
void DelayManager::UpdateCumulativeIat(int length_ms, int arrival) {
  int sum = cumu_iat_ + (arrival << 8) - 256;
  if (sum < 2560)
    sum -= 2;
  else if (sum < 5120)
    sum -= 4;
  else if (sum < 10240)
    sum -= 8;
  else
    sum -= 20;
  // Keeps the sum two packets above the current arrival, so a steady stream settles at 256 + 512 =
  // 768. A strongly negative arrival makes this bound negative too, hence the clamp after it.
  sum = std::max(sum, (arrival << 8) + 512);
  sum = std::max(sum, 0);
  auto_adjust_.Update(arrival << 8, sum);
  // Caps the sum at 1000 ms, or 1500 ms when streaming: 256000 / 20 = 12800, 50 packets.
  // Auto-adjust has been given the uncapped sum.
  cumu_iat_ = std::min(sum, (streaming_ ? 384000 : 256000) / length_ms);
  const int64_t now = rtc::TimeMillis();
  cumu_max_30s_.Update(cumu_iat_, now);
  cumu_max_300s_.Update(cumu_iat_, now);
  max_cumu_iat_ = streaming_ ? cumu_max_300s_.Best() : cumu_max_30s_.Best();
}

void DelayManager::UpdateHistogram(size_t index) {
  int64_t sum = 0;
  for (int& bucket : histogram_) {
    bucket =
        static_cast<int>((static_cast<int64_t>(bucket) * forget_factor_) >> 15);
    sum += bucket;
  }
  histogram_[index] += (32768 - forget_factor_) << 15;
  sum += (32768 - forget_factor_) << 15;
  // The truncations above lose a little probability; put it back (or take
  // it away) a sixteenth of a bucket at a time so the sum stays 2^30.
  int64_t error = sum - kHistogramSumQ30;
  const bool positive = error > 0;
  for (size_t i = 0; error != 0 && i < histogram_.size(); ++i) {
    const int64_t correction =
        std::min<int64_t>(error > 0 ? error : -error, histogram_[i] >> 4);
    histogram_[i] += static_cast<int>(positive ? -correction : correction);
    error += positive ? -correction : correction;
  }
  // The lower goal gives each new packet about three times the weight. The factor closes a quarter
  // of the distance per packet (0, 8187, 14327), so the first packets after a reset count heavily.
  const int goal = static_cast<unsigned>(neteq_optimize_) < 2 ? 32748 : 32705;
  forget_factor_ += (goal - forget_factor_) >> 2;
}

// Finds the smallest index from 1 up with at most 5% of the histogram above it, or 0.5% when
// streaming. It overwrites target_level_q8_, so a call from outside OnPacketArrival() discards the
// raises and limits applied there.
int DelayManager::ComputeTargetLevel(int arrival_packets) {
  const int limit = streaming_ ? 5368710 : 53687091;
  int64_t sum = kHistogramSumQ30 - histogram_[0];
  int index = 1;
  sum -= histogram_[1];
  while (sum > limit && index < kMaxIat) {
    ++index;
    sum -= histogram_[index];
  }
  base_level_ = index;
  int level = index;
  if (peak_detector_.Update(arrival_packets, index))
    level = std::max(index, peak_detector_.MaxPeakHeight());
  target_level_q8_ = std::max(level, 1) << 8;
  return target_level_q8_;
}

// required_delay_ms_ is taken before bounding and may exceed the maximum delay. The order settles
// conflicts: maximum over minimum, then three quarters of the buffer (9600 for 50 packets), and
// finally at least one packet.
void DelayManager::LimitTargetLevel() {
  required_delay_ms_ = (packet_ms_ * target_level_q8_) >> 8;
  if (packet_ms_ > 0) {
    if (min_delay_ms_ > 0) {
      target_level_q8_ =
          std::max(target_level_q8_, (min_delay_ms_ << 8) / packet_ms_);
    }
    if (max_delay_ms_ > 0) {
      target_level_q8_ =
          std::min(target_level_q8_, (max_delay_ms_ << 8) / packet_ms_);
    }
  }
  target_level_q8_ = std::min(
      target_level_q8_, static_cast<int>(768 * buffer_capacity_packets_ / 4));
  target_level_q8_ = std::max(target_level_q8_, 256);
}

int DelayManager::SetPacketAudioLength(int length_ms) {
  if (length_ms < 1) {
    RTC_LOG(LS_ERROR) << "SetPacketAudioLength: length_ms = " << length_ms;
    return -1;
  }
  packet_ms_ = length_ms;
  peak_detector_.SetPacketAudioLength(length_ms);
  auto_adjust_.SetPacketAudioLength(length_ms);
  arrival_stopwatch_ = tick_timer_->GetNewStopwatch();
  last_packet_kind_ = 1;
  return 0;
}

double DelayManager::ClockDriftPpm() const {
  double mean = 0;
  for (int i = 0; i <= kMaxIat; ++i)
    mean += static_cast<double>(i) * histogram_[i];
  // A mean of 1.0 is no drift; 1.001 packets reads as 1000 ppm.
  return (mean / kHistogramSumQ30 - 1.0) * 1e6;
}

bool DelayManager::HasPeak() const {
  return peak_detector_.HasPeak();
}

void DelayManager::RestartArrivalTimer() {
  arrival_stopwatch_ = tick_timer_->GetNewStopwatch();
}

void DelayManager::BufferLimits(int* lower_limit, int* higher_limit) const {
  if (!lower_limit || !higher_limit) {
    RTC_LOG(LS_ERROR) << "BufferLimits: NULL pointers supplied as input";
    return;
  }
  const int lower =
      streaming_ ? target_level_q8_ * 7 / 8 : target_level_q8_ * 3 / 4;
  // 5120 is 20 ms in Q8, which keeps the limits at least about that far apart: outside streaming,
  // 20 ms packets and a target of 256 give 192 and 448.
  const int window = packet_ms_ > 0 ? 5120 / packet_ms_ : 32767;
  *lower_limit = lower;
  *higher_limit = std::max(target_level_q8_, lower + window);
}

// A kind of 0 comes from SetLastPacketKind() and outlasts decoded audio, until CNG, DTMF or one of
// the setters replaces it.
void DelayManager::NoteLastDecodedKind(bool was_cng_or_dtmf) {
  if (was_cng_or_dtmf)
    last_packet_kind_ = 1;
  else if (last_packet_kind_ != 0)
    last_packet_kind_ = -1;
}

// Refuses more than the maximum delay or three quarters of the buffer, 3 * 50 * 20 / 4 = 750 ms
// for 50 packets of 20 ms. A maximum or packet length of 0 skips its test.
bool DelayManager::SetMinDelayMs(int delay_ms) {
  if ((max_delay_ms_ > 0 && delay_ms > max_delay_ms_) ||
      (packet_ms_ > 0 &&
       static_cast<int64_t>(delay_ms) >
           static_cast<int64_t>(3 * buffer_capacity_packets_) * packet_ms_ /
               4)) {
    return false;
  }
  min_delay_ms_ = delay_ms;
  return true;
}

bool DelayManager::SetMaxDelayMs(int delay_ms) {
  // 0 removes the maximum, even when a minimum is set.
  if (delay_ms == 0) {
    max_delay_ms_ = 0;
    return true;
  }
  if (delay_ms < min_delay_ms_ || delay_ms < packet_ms_)
    return false;
  max_delay_ms_ = delay_ms;
  return true;
}

// Auto-adjust ignores this while its switch is off, but streaming_ still changes the quantile, the
// caps and the buffer limits.
void DelayManager::SetStreamingMode(bool on) {
  auto_adjust_.EnableStreamMode(on);
  streaming_ = on;
}

}  // namespace webrtc_qos
