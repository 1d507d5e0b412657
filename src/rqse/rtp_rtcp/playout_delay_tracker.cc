/*
 * Tracks whether a changed playout delay still has to be sent. UpdateRequest unwraps the frame's
 * sequence number, remembers it when a limit changes and raises a pending flag; OnReportBlocks
 * clears the flag once a report for the same SSRC goes beyond that number. One lock covers both
 * sides, and Unwrap expects it held.
 */
#include "rqse/rtp_rtcp/playout_delay_tracker.h"

namespace webrtc_qos {

PlayoutDelayTracker::PlayoutDelayTracker() = default;

int64_t PlayoutDelayTracker::Unwrap(uint16_t sequence_number) {
  if (!has_last_) {
    has_last_ = true;
    last_unwrapped_ = sequence_number;
    return last_unwrapped_;
  }
  const uint16_t last = static_cast<uint16_t>(last_unwrapped_);
  const uint16_t forward = static_cast<uint16_t>(sequence_number - last);
  int64_t step;
  // Differences under half the range go forward: 65535 to 2 is a step of 3, and 2 back to 65535 a
  // step of -3. At exactly half, the larger number counts as ahead.
  if (forward < 0x8000 || (forward == 0x8000 && sequence_number > last))
    step = forward;
  else
    step = static_cast<int64_t>(forward) - 0x10000;
  last_unwrapped_ += step;
  // A first number of 0 followed by 65535 would give -1; the result is held at 0.
  if (last_unwrapped_ < 0)
    last_unwrapped_ = 0;
  return last_unwrapped_;
}

void PlayoutDelayTracker::UpdateRequest(uint32_t ssrc,
                                        int32_t min_ms,
                                        int32_t max_ms,
                                        uint16_t sequence_number) {
  rtc::CritScope cs(&lock_);
  const int64_t unwrapped = Unwrap(sequence_number);
  if (min_ms >= 0 && min_ms != min_ms_) {
    min_ms_ = min_ms;
    pending_ = true;
    unwrapped_at_change_ = unwrapped;
  }
  if (max_ms >= 0 && max_ms != max_ms_) {
    max_ms_ = max_ms;
    pending_ = true;
    unwrapped_at_change_ = unwrapped;
  }
  ssrc_ = ssrc;
}

void PlayoutDelayTracker::OnReportBlocks(
    const std::vector<ReportBlockSummary>& blocks) {
  rtc::CritScope cs(&lock_);
  for (const ReportBlockSummary& block : blocks) {
    // Strictly greater: a change at 100 is confirmed by a report of 101, not of 100.
    if (block.source_ssrc == ssrc_ &&
        block.extended_highest_sequence_number > unwrapped_at_change_) {
      pending_ = false;
      break;
    }
  }
}

bool PlayoutDelayTracker::send_playout_delay() const {
  rtc::CritScope cs(&lock_);
  return pending_;
}

int32_t PlayoutDelayTracker::min_ms() const {
  rtc::CritScope cs(&lock_);
  return min_ms_;
}

int32_t PlayoutDelayTracker::max_ms() const {
  rtc::CritScope cs(&lock_);
  return max_ms_;
}

}  // namespace webrtc_qos
