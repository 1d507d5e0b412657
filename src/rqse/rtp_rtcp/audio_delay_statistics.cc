/*
 * Times audio in two independent halves, each under its own lock; the two locks are never held
 * together. On the uplink a capture time waits in a map until the first packet with its RTP
 * timestamp turns it into a delay; on the downlink ready-made delays are summed per SSRC. No timer
 * runs: an arriving packet or delay closes a period once 1000 ms have passed, and the getters
 * return the last closed one. A frame must be recorded, then moved by any timestamp offset, before
 * its packet is reported sent.
 */
#include "rqse/rtp_rtcp/audio_delay_statistics.h"

#include <algorithm>
#include <numeric>

#include "base/system_wrappers/clock.h"

namespace webrtc_qos {
namespace {

constexpr int64_t kSummaryIntervalMs = 999;
constexpr int64_t kPurgeIntervalMs = 4999;

}  // namespace

// The instance is created on first use and never deleted, so the reference stays valid until the
// process ends.
AudioDelayStatistics& AudioDelayStatistics::Instance() {
  static AudioDelayStatistics* const instance = new AudioDelayStatistics();
  return *instance;
}

AudioDelayStatistics::AudioDelayStatistics()
    : clock_(webrtc::Clock::GetRealTimeClock()) {
  Reset();
}

AudioDelayStatistics::~AudioDelayStatistics() {
  Reset();
}

void AudioDelayStatistics::RecordCaptureTime(uint32_t rtp_timestamp,
                                             int64_t capture_time_ms) {
  rtc::CritScope lock(&uplink_lock_);
  capture_times_[rtp_timestamp] = capture_time_ms;
  // Frames that were never sent (dropped, or sent under another key) would
  // otherwise stay forever. Aged against the newest capture, so the caller's
  // time base does not matter.
  std::erase_if(capture_times_, [&](const auto& entry) {
    // An entry exactly 5000 ms old stays, so captures every 20 ms leave at most 251 entries.
    return capture_time_ms - entry.second > kCaptureEntryMaxAgeMs;
  });
}

void AudioDelayStatistics::ApplyTimestampOffset(uint32_t offset,
                                                uint32_t rtp_timestamp) {
  rtc::CritScope lock(&uplink_lock_);
  auto it = capture_times_.find(rtp_timestamp);
  if (it == capture_times_.end() || offset == 0)
    return;
  const int64_t capture_time_ms = it->second;
  capture_times_.erase(it);
  // Unsigned addition wraps as RTP timestamps do: 4294967290 plus 10 is stored under 4.
  capture_times_[rtp_timestamp + offset] = capture_time_ms;
}

void AudioDelayStatistics::OnPacketSent(uint32_t rtp_timestamp,
                                        int64_t send_time_ms,
                                        uint32_t ssrc) {
  const int64_t now = clock_->TimeInMilliseconds();
  rtc::CritScope lock(&uplink_lock_);
  auto it = capture_times_.find(rtp_timestamp);
  // Later packets of the same frame end here, since the first one removed the entry.
  if (it == capture_times_.end())
    return;
  uplink_delays_.push_back(static_cast<int32_t>(send_time_ms - it->second));
  capture_times_.erase(it);
  if (now - last_uplink_compute_ms_ <= kSummaryIntervalMs)
    return;
  // Zero means that no period is running, so this call only starts the timer; its delay stays in
  // the list and counts in the first summary.
  if (last_uplink_compute_ms_ != 0) {
    // The list holds at least the delay just added, so both iterators can be dereferenced and the
    // average has a nonzero divisor.
    const auto [min_it, max_it] =
        std::minmax_element(uplink_delays_.begin(), uplink_delays_.end());
    const int64_t sum = std::accumulate(uplink_delays_.begin(),
                                        uplink_delays_.end(), int64_t{0});
    uplink_stats_.ssrc = ssrc;
    uplink_stats_.max_delay_ms = std::max(*max_it, 0);
    uplink_stats_.avg_delay_ms =
        static_cast<int32_t>(sum / static_cast<int64_t>(uplink_delays_.size()));
    uplink_stats_.min_delay_ms = *min_it;
    if (now - last_capture_purge_ms_ > kPurgeIntervalMs) {
      last_capture_purge_ms_ = now;
      if (capture_times_.size() >= 3)
        capture_times_.clear();
    }
    uplink_delays_.clear();
  }
  last_uplink_compute_ms_ = now;
}

void AudioDelayStatistics::GetUplinkDelay(int32_t* max_ms,
                                          int32_t* min_ms,
                                          int32_t* avg_ms,
                                          uint32_t* ssrc) const {
  rtc::CritScope lock(&uplink_lock_);
  *max_ms = uplink_stats_.max_delay_ms;
  *min_ms = uplink_stats_.min_delay_ms;
  *avg_ms = uplink_stats_.avg_delay_ms;
  *ssrc = uplink_stats_.ssrc;
}

void AudioDelayStatistics::ResetUplink() {
  rtc::CritScope lock(&uplink_lock_);
  ResetUplinkLocked();
}

void AudioDelayStatistics::CountEmptyFrame() {
  rtc::CritScope lock(&uplink_lock_);
  ++empty_frames_;
}

int64_t AudioDelayStatistics::empty_frame_count() const {
  rtc::CritScope lock(&uplink_lock_);
  return empty_frames_;
}

// Expects uplink_lock_ to be held. The empty frame count is left alone, so it survives a reset.
void AudioDelayStatistics::ResetUplinkLocked() {
  uplink_stats_ = UplinkDelayStats();
  last_uplink_compute_ms_ = 0;
  last_capture_purge_ms_ = 0;
  capture_times_.clear();
  uplink_delays_.clear();
}

// One timer serves all SSRCs, so a delay for one stream closes the period for the others too.
// Delays of 100 and, a second later, 80 are reported as max 100, min 80 and average 90.
void AudioDelayStatistics::AddDownlinkDelay(int32_t delay_ms, uint32_t ssrc) {
  const int64_t now = clock_->TimeInMilliseconds();
  rtc::CritScope lock(&downlink_lock_);
  DownlinkDelayStats& stats = downlink_stats_[ssrc];
  stats.sum_ms += delay_ms;
  stats.count += 1;
  if (stats.min_ms == -1 || stats.min_ms > delay_ms)
    stats.min_ms = delay_ms;
  if (stats.max_ms < delay_ms)
    stats.max_ms = delay_ms;
  if (now - last_downlink_rollover_ms_ <= kSummaryIntervalMs)
    return;
  if (last_downlink_rollover_ms_ != 0) {
    for (auto& [unused, entry] : downlink_stats_) {
      // A stream that was silent in the period keeps its old average, and the check avoids a
      // division by zero; its reported max and min become 0 and -1.
      if (entry.count > 0)
        entry.reported_avg_ms = entry.sum_ms / entry.count;
      entry.reported_max_ms = entry.max_ms;
      entry.reported_min_ms = entry.min_ms;
      entry.sum_ms = 0;
      entry.count = 0;
      entry.max_ms = 0;
      entry.min_ms = -1;
    }
  }
  last_downlink_rollover_ms_ = now;
}

void AudioDelayStatistics::GetDownlinkDelay(uint32_t ssrc,
                                            int32_t* max_ms,
                                            int32_t* min_ms,
                                            int32_t* avg_ms) const {
  rtc::CritScope lock(&downlink_lock_);
  auto it = downlink_stats_.find(ssrc);
  if (it == downlink_stats_.end())
    return;
  *max_ms = it->second.reported_max_ms;
  *min_ms = it->second.reported_min_ms;
  *avg_ms = it->second.reported_avg_ms;
}

void AudioDelayStatistics::RemoveStream(uint32_t ssrc) {
  rtc::CritScope lock(&downlink_lock_);
  downlink_stats_.erase(ssrc);
  // With no stream left the timer goes back to 0, so the next delay starts a full period instead
  // of closing a stale one.
  if (downlink_stats_.empty())
    last_downlink_rollover_ms_ = 0;
}

void AudioDelayStatistics::Reset() {
  ResetUplink();
  rtc::CritScope lock(&downlink_lock_);
  last_downlink_rollover_ms_ = 0;
  downlink_stats_.clear();
}

size_t AudioDelayStatistics::PendingCaptureCountForTesting() const {
  rtc::CritScope lock(&uplink_lock_);
  return capture_times_.size();
}

}  // namespace webrtc_qos
