/*
 * Turns each packet's inter-arrival time and running lateness into a lower bound for the jitter
 * buffer's target, in Q8 packets. Update() feeds eight windowed maxima, four with each value,
 * whatever the mode. TargetLevel() walks the current mode's four levels from the largest down and
 * returns the first match. The maxima are held in packets and the levels in milliseconds, so no
 * floor comes out until SetPacketAudioLength() has given a length. Reset() drops that length along
 * with the maxima.
 */
#include "rqse/neteq/delay_auto_adjust.h"

#include <algorithm>

#include "base/rtc_base/logging.h"
#include "base/rtc_base/time_utils.h"
#include "rqse/gray_config.h"

namespace webrtc_qos {
namespace {

// The switches hold an index into these tables, not a duration. Index 0, or one out of range,
// gives a window of 0, and TargetLevel() skips such a level.
constexpr int64_t kCommunicateWindowsMs[8] = {0,     10000, 20000,  30000,
                                              40000, 60000, 300000, 1800000};
constexpr int64_t kStreamWindowsMs[8] = {0,      10000,  30000,   60000,
                                         120000, 600000, 1800000, 3600000};
constexpr int64_t kFastAccelerateWindowMs = 10000;

int64_t Window(const int64_t (&table)[8], int index) {
  return index >= 0 && index < 8 ? table[index] : 0;
}

// One rung, compared with a delay in Q8 ms. The 1 ms between a limit and the next lower bound
// belongs to the smaller rung: 400.5 ms is below 401 and gets the fixed 400 ms.
struct Level {
  int limit_ms;
  int lower_ms;  // the next smaller level's limit + 1, 0 for the smallest
  int filter;
  int fixed_id;  // chosen at or above the limit
  int range_id;  // chosen in [lower, limit)
};

// Largest first, as the search goes.
constexpr Level kCommunicateLevels[] = {
    {600, 401, 3, 9, 8},
    {400, 201, 2, 6, 5},
    {200, 101, 1, 4, 3},
    {100, 0, 0, 2, 1},
};
// The ids index LevelName() and 6, 8 and 9 are shared with the communicate table. The filter
// numbers start at 4, after the communicate filters.
constexpr Level kStreamLevels[] = {
    {1200, 801, 7, 13, 12},
    {800, 601, 6, 11, 10},
    {600, 401, 5, 9, 8},
    {400, 0, 4, 6, 7},
};

const char* LevelName(int id) {
  static const char* const kNames[] = {
      "",
      "DelayLevel0_100MS",
      "DelayLevel100MS",
      "DelayLevel100_200MS",
      "DelayLevel200MS",
      "DelayLevel200_400MS",
      "DelayLevel400MS",
      "DelayLevel0_400MS",
      "DelayLevel400_600MS",
      "DelayLevel600MS",
      "DelayLevel600_800MS",
      "DelayLevel800MS",
      "DelayLevel800_1200MS",
      "DelayLevel1200MS",
  };
  return id >= 0 && id <= 13 ? kNames[id] : "";
}

}  // namespace

// From est_[0] to est_[3] values never rise and times never fall, as long as the caller's time
// does not run backwards.
void WindowedMaxFilter::Update(int value, int64_t t) {
  Sample s{value, t};
  // est_[3] is the newest, so once it has expired the others have too. A best of 0, as after
  // Reset(), gives way to whatever comes, even a negative value.
  if (value >= est_[0].value || est_[0].value == 0 ||
      t - est_[3].time > window_ms_) {
    est_.fill(s);
    return;
  }
  if (value >= est_[1].value)
    est_[1] = est_[2] = est_[3] = s;
  else if (value >= est_[2].value)
    est_[2] = est_[3] = s;
  else if (value >= est_[3].value)
    est_[3] = s;

  if (t - est_[0].time > window_ms_) {
    est_[0] = est_[1];
    est_[1] = est_[2];
    est_[2] = est_[3];
    est_[3] = s;
    // The promoted estimate may have expired as well. Three shifts are enough: the last brings up
    // the former est_[3], which passed the age test at the top.
    if (t - est_[0].time > window_ms_) {
      est_[0] = est_[1];
      est_[1] = est_[2];
      est_[2] = est_[3];
      if (t - est_[0].time > window_ms_) {
        est_[0] = est_[1];
        est_[1] = est_[2];
      }
    }
    return;
  }
  // Refresh the lower estimates a quarter window at a time, so the maximum
  // can fall back once the window passes.
  const int64_t q = window_ms_ / 4;
  // Take a 10000 ms window, a peak of 1000 at time 0 and samples of 300 after it. The first sample
  // past 2500 ms puts 300 in est_[1], so Best() drops to 300 once the peak is over 10000 ms old.
  if (est_[1].value == est_[0].value && t - est_[1].time > q) {
    est_[1] = est_[2] = est_[3] = s;
  } else if (est_[2].value == est_[1].value && t - est_[2].time > q) {
    est_[2] = est_[3] = s;
  } else if (est_[3].value == est_[2].value && t - est_[3].time > q) {
    est_[3] = s;
  }
}

void WindowedMaxFilter::Reset(int64_t now_ms) {
  est_.fill(Sample{0, now_ms});
}

// Level::filter refers to positions in this list, so its order and the two level tables have to
// change together.
DelayAutoAdjust::DelayAutoAdjust()
    : enable_delay_adjust_(gray_switches.enable_audio_delay_auto_adjust_opt),
      filters_{
          WindowedMaxFilter(
              Window(kCommunicateWindowsMs,
                     gray_switches.audio_delay_commun_mode_auto_adjust_100ms)),
          WindowedMaxFilter(
              Window(kCommunicateWindowsMs,
                     gray_switches.audio_delay_commun_mode_auto_adjust_200ms)),
          WindowedMaxFilter(
              Window(kCommunicateWindowsMs,
                     gray_switches.audio_delay_commun_mode_auto_adjust_400ms)),
          WindowedMaxFilter(
              Window(kCommunicateWindowsMs,
                     gray_switches.audio_delay_commun_mode_auto_adjust_600ms)),
          WindowedMaxFilter(
              Window(kStreamWindowsMs,
                     gray_switches.audio_delay_stream_mode_auto_adjust_400ms)),
          WindowedMaxFilter(
              Window(kStreamWindowsMs,
                     gray_switches.audio_delay_stream_mode_auto_adjust_600ms)),
          WindowedMaxFilter(
              Window(kStreamWindowsMs,
                     gray_switches.audio_delay_stream_mode_auto_adjust_800ms)),
          WindowedMaxFilter(
              Window(kStreamWindowsMs,
                     gray_switches.audio_delay_stream_mode_auto_adjust_1200ms)),
      } {
  RTC_LOG(LS_INFO)
      << "DelayAutoAdjust: DelayAutoAdjust enable_delay_adjust:"
      << enable_delay_adjust_ << "   enable_stream_mode:" << enable_stream_mode_
      << "   communicate_mode_period_time_100ms:" << filters_[0].window_ms()
      << "   communicate_mode_period_time_200ms:" << filters_[1].window_ms()
      << "   communicate_mode_period_time_400ms:" << filters_[2].window_ms()
      << "   communicate_mode_period_time_600ms:" << filters_[3].window_ms()
      << "   stream_mode_period_time_400ms:" << filters_[4].window_ms()
      << "   stream_mode_period_time_600ms:" << filters_[5].window_ms()
      << "   stream_mode_period_time_800ms:" << filters_[6].window_ms()
      << "   stream_mode_period_time_1200ms:" << filters_[7].window_ms();
  Reset();
}

DelayAutoAdjust::~DelayAutoAdjust() = default;

void DelayAutoAdjust::Reset() {
  enable_stream_mode_ = false;
  disable_stream_mode_time_ = 0;
  level_id_ = 0;
  packet_ms_ = target_q8_ = best_delay_ = logged_target_q8_ = 0;
  const int64_t now = rtc::TimeMillis();
  for (auto& f : filters_)
    f.Reset(now);
  RTC_LOG(LS_INFO) << "Reset: DelayAutoAdjust reset";
}

// Maxima already collected are kept. They count packets, so TargetLevel() converts them with the
// new length from here on.
void DelayAutoAdjust::SetPacketAudioLength(int length_ms) {
  if (length_ms == packet_ms_)
    return;
  packet_ms_ = length_ms;
  RTC_LOG(LS_INFO)
      << "SetPacketAudioLength: DelayAutoAdjust packet audio length_ms:"
      << length_ms;
}

void DelayAutoAdjust::EnableStreamMode(bool on) {
  if (!enable_delay_adjust_ || on == enable_stream_mode_)
    return;
  // A repeated call with the same mode has returned above, so a second "off" does not restart the
  // period AllowFastAccelerate() measures from this time.
  if (!on)
    disable_stream_mode_time_ = rtc::TimeMillis();
  enable_stream_mode_ = on;
  RTC_LOG(LS_INFO) << "EnableStreamMode: DelayAutoAdjust stream mode enable:"
                   << on << "  disable_stream_mode_time:"
                   << disable_stream_mode_time_;
}

bool DelayAutoAdjust::Update(int iat_q8, int cumu_iat_q8) {
  if (!enable_delay_adjust_)
    return false;
  const int64_t now = rtc::TimeMillis();
  const int value = enable_stream_mode_ ? cumu_iat_q8 : iat_q8;
  // With 20 ms packets a value of 768, three packets, makes 60 ms. This feeds the logged peak; the
  // filters take the Q8 values.
  const int value_ms =
      static_cast<int>((static_cast<int64_t>(packet_ms_) * value) >> 8);
  max_iat_ms_in_second_ = std::max(max_iat_ms_in_second_, value_ms);
  if (now - last_second_time_ms_ > 1000) {
    if (max_iat_ms_in_second_ >= 100) {
      RTC_LOG(LS_VERBOSE) << "Update: DelayAutoAdjust Update packet_iat_ms:"
                          << max_iat_ms_in_second_
                          << "  delta:" << now - last_second_time_ms_;
    }
    last_second_time_ms_ = now;
    max_iat_ms_in_second_ = 0;
  }
  for (int i = 0; i < 4; ++i)
    filters_[i].Update(iat_q8, now);
  for (int i = 4; i < 8; ++i)
    filters_[i].Update(cumu_iat_q8, now);
  return true;
}

int DelayAutoAdjust::TargetLevel() {
  if (!enable_delay_adjust_)
    return 0;
  target_q8_ = 0;
  // No packet length yet: every level would read 0 ms and the smallest
  // would hand back the filter's raw maximum as a floor; none is meant.
  if (packet_ms_ <= 0)
    return 0;
  const Level* levels =
      enable_stream_mode_ ? kStreamLevels : kCommunicateLevels;
  // Each level reads a filter with its own window, so a smaller level may still hold a maximum
  // that a larger one has let go. A delay in the range of a level that is off can still match a
  // smaller one, which holds it to its own limit.
  for (int i = 0; i < 4; ++i) {
    const Level& level = levels[i];
    const WindowedMaxFilter& filter = filters_[level.filter];
    if (filter.window_ms() == 0)
      continue;
    const int64_t m = static_cast<int64_t>(packet_ms_) * filter.Best();
    int id = 0;
    // For calls with 20 ms packets, a best of 8960 is 700 ms and is held to 600 * 256 / 20 = 7680.
    // A best of 3072 is 240 ms, between 201 and 400, and is returned as it is.
    if (m >= static_cast<int64_t>(level.limit_ms) * 256) {
      target_q8_ = level.limit_ms * 256 / packet_ms_;
      id = level.fixed_id;
    } else if (m >= static_cast<int64_t>(level.lower_ms) * 256) {
      target_q8_ = filter.Best();
      id = level.range_id;
    }
    // A best of 0 meets the smallest level's lower bound but leaves the target at 0, which counts
    // as no match.
    if (target_q8_ > 0) {
      Report(id, static_cast<int>(m >> 8));
      return target_q8_;
    }
  }
  return 0;
}

// Besides logging changes, this stores the id LevelId() returns. It runs when a level has matched,
// so that id stays at the last match while TargetLevel() returns 0.
void DelayAutoAdjust::Report(int level_id, int best_ms) {
  if (level_id != level_id_ || best_ms != best_delay_) {
    RTC_LOG(LS_VERBOSE) << "DebugTraceInfo: "
                        << (enable_stream_mode_
                                ? "DelayAutoAdjust stream mode: "
                                : "DelayAutoAdjust communicate mode: ")
                        << LevelName(level_id) << "   best_delay:" << best_ms
                        << "   target_delay_ms:" << TargetDelayMs();
    best_delay_ = best_ms;
    level_id_ = level_id;
  }
  if (target_q8_ != logged_target_q8_) {
    RTC_LOG(LS_VERBOSE) << "DebugTraceInfo: DelayAutoAdjust  mode:"
                        << enable_stream_mode_
                        << "   target_delay_ms:" << TargetDelayMs();
    logged_target_q8_ = target_q8_;
  }
}

bool DelayAutoAdjust::AllowFastAccelerate() const {
  if (!enable_delay_adjust_ || !gray_switches.enable_audio_play_fast_accelerate)
    return false;
  // Only after stream mode has ended: a clock that started less than 10 s
  // ago would otherwise open the window without it.
  const int64_t now = rtc::TimeMillis();
  // The end is exclusive: if stream mode ended at 50000, 59999 is still inside and 60000 is not.
  if (disable_stream_mode_time_ == 0 ||
      now >= disable_stream_mode_time_ + kFastAccelerateWindowMs)
    return false;
  RTC_LOG(LS_VERBOSE) << "DelayAutoAdjust AllowFastAccelerate now=" << now
                      << " disable_stream_mode_time="
                      << disable_stream_mode_time_
                      << "  gap=" << now - disable_stream_mode_time_;
  return true;
}

}  // namespace webrtc_qos
