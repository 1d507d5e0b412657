/*
 * Works out how far video lags audio and turns that into playout delay targets for both streams.
 * The relative delay from one pair of measurements goes into ComputeDelays together with the
 * delays the streams have now. There it is averaged over calls, and once the average is large
 * enough one bounded step is taken: extra delay on the lagging stream is reduced first, and only
 * when there is none is the other stream delayed. The extra delays, last targets and average
 * persist between calls, so each pair of streams needs its own object.
 */
#include "rqse/video/stream_synchronization.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "base/rtc_base/logging.h"
#include "rqse/gray_config.h"

namespace webrtc_qos {
namespace stream_sync_internal {

// Averaging keeps one outlier from moving the delays.
constexpr int kFilterLength = 4;
// Below this the streams count as in sync.
constexpr int kMinDeltaMs = 30;
// A large offset is corrected over several steps, never at once.
constexpr int kMaxChangeMs = 80;
// Caps the targets of both streams; audio can get the tighter limit below.
constexpr int kMaxDelayAboveBaseMs = 10000;
// Audio that waits longer than this is worse than a visible offset.
constexpr int kMaxAudioDelayAboveBaseMs = 500;

}  // namespace stream_sync_internal

StreamSynchronization::StreamSynchronization(int video_stream_id,
                                             int audio_stream_id)
    : video_stream_id_(video_stream_id), audio_stream_id_(audio_stream_id) {}

// Subtracts audio's receive-minus-capture time from video's. A constant offset between the
// sender's and the local clock is in both differences and cancels out. With both captured at 1000,
// video received at 1150 and audio at 1050, the result is 100.
bool StreamSynchronization::ComputeRelativeDelay(
    const Measurements& audio_measurement,
    const Measurements& video_measurement,
    int* relative_delay_ms) {
  int64_t audio_last_capture_time_ms;
  if (!audio_measurement.rtp_to_ntp.Estimate(audio_measurement.latest_timestamp,
                                             &audio_last_capture_time_ms)) {
    return false;
  }
  int64_t video_last_capture_time_ms;
  if (!video_measurement.rtp_to_ntp.Estimate(video_measurement.latest_timestamp,
                                             &video_last_capture_time_ms)) {
    return false;
  }
  if (video_last_capture_time_ms < 0)
    return false;
  // In 64 bits: sender reports far apart must not wrap into the accepted
  // range. The value written is saturated to the int range.
  const int64_t relative =
      video_measurement.latest_receive_time_ms - video_last_capture_time_ms -
      audio_measurement.latest_receive_time_ms + audio_last_capture_time_ms;
  *relative_delay_ms = static_cast<int>(
      std::clamp<int64_t>(relative, std::numeric_limits<int>::min(),
                          std::numeric_limits<int>::max()));
  // Tests the unsaturated value; both limits are accepted.
  return relative >= -kMaxDeltaDelayMs && relative <= kMaxDeltaDelayMs;
}

bool StreamSynchronization::ComputeDelays(int relative_delay_ms,
                                          int current_audio_delay_ms,
                                          int* total_audio_delay_target_ms,
                                          int* total_video_delay_target_ms) {
  using namespace stream_sync_internal;
  // Read up front, because the same pointer receives the new target at the end.
  const int current_video_delay_ms = *total_video_delay_target_ms;
  RTC_LOG(LS_VERBOSE) << "<RQSE> Audio delay: " << current_audio_delay_ms
                      << " current diff: " << relative_delay_ms
                      << " for stream " << audio_stream_id_;
  const int current_diff_ms =
      current_video_delay_ms - current_audio_delay_ms + relative_delay_ms;
  // The old average weighs three parts and the new difference one. From zero, a steady difference
  // of 60 gives averages of 15, 26 and 34, so the third call is the first to act; a single
  // difference must reach 120 to act at once.
  const int sum = avg_diff_ms_ * (kFilterLength - 1) + current_diff_ms;
  avg_diff_ms_ = sum / kFilterLength;
  if (std::abs(avg_diff_ms_) < kMinDeltaMs)
    return false;

  // The step is the full average with the switch on and about half of it otherwise: a sum of 200
  // gives 50 or 25. As the sum is at least 120 in size here, the step is never zero and its sign
  // names the lagging stream.
  int diff_ms = gray_switches.enable_audio_video_latency_opti
                    ? avg_diff_ms_
                    : sum / (2 * kFilterLength);
  diff_ms = std::clamp(diff_ms, -kMaxChangeMs, kMaxChangeMs);
  // Starts the average afresh, so differences measured before this step do not trigger another
  // one.
  avg_diff_ms_ = 0;

  if (diff_ms > 0) {
    // Video lags: take back extra video delay first, then delay audio.
    if (extra_video_delay_ms_ > base_target_delay_ms_) {
      // May overshoot the base, for example 50 - 80 = -30; the clamp after the branches brings it
      // back.
      extra_video_delay_ms_ -= diff_ms;
      extra_audio_delay_ms_ = base_target_delay_ms_;
    } else {
      extra_audio_delay_ms_ += diff_ms;
      extra_video_delay_ms_ = base_target_delay_ms_;
    }
  } else {
    // Audio lags: take back extra audio delay first, then delay video.
    if (extra_audio_delay_ms_ > base_target_delay_ms_) {
      extra_audio_delay_ms_ += diff_ms;
      extra_video_delay_ms_ = base_target_delay_ms_;
    } else {
      extra_video_delay_ms_ -= diff_ms;
      extra_audio_delay_ms_ = base_target_delay_ms_;
    }
  }
  extra_video_delay_ms_ =
      std::max(extra_video_delay_ms_, base_target_delay_ms_);

  // A stream without extra delay keeps its last target, so it holds still while the other moves.
  int new_video_delay_ms = extra_video_delay_ms_ > base_target_delay_ms_
                               ? extra_video_delay_ms_
                               : last_video_delay_ms_;
  new_video_delay_ms = std::max(new_video_delay_ms, extra_video_delay_ms_);
  new_video_delay_ms = std::min(new_video_delay_ms,
                                base_target_delay_ms_ + kMaxDelayAboveBaseMs);

  int new_audio_delay_ms = extra_audio_delay_ms_ > base_target_delay_ms_
                               ? extra_audio_delay_ms_
                               : last_audio_delay_ms_;
  new_audio_delay_ms = std::max(new_audio_delay_ms, extra_audio_delay_ms_);
  new_audio_delay_ms = std::min(new_audio_delay_ms,
                                base_target_delay_ms_ + kMaxDelayAboveBaseMs);

  if (gray_switches.enable_avsync_opt) {
    // Limits the stored extra as well as the target. Otherwise steps beyond the limit would pile
    // up unseen and have to be worked off before audio delay could fall again.
    extra_audio_delay_ms_ =
        std::min(extra_audio_delay_ms_,
                 base_target_delay_ms_ + kMaxAudioDelayAboveBaseMs);
    new_audio_delay_ms = std::min(
        new_audio_delay_ms, base_target_delay_ms_ + kMaxAudioDelayAboveBaseMs);
  }

  // Kept for the next call, which falls back to these when a stream has no extra delay.
  last_video_delay_ms_ = new_video_delay_ms;
  last_audio_delay_ms_ = new_audio_delay_ms;
  RTC_LOG(LS_VERBOSE) << "<RQSE> Sync video delay " << new_video_delay_ms
                      << " for video stream " << video_stream_id_
                      << " and audio delay " << extra_audio_delay_ms_
                      << " for audio stream " << audio_stream_id_;
  *total_video_delay_target_ms = new_video_delay_ms;
  *total_audio_delay_target_ms = new_audio_delay_ms;
  return true;
}

}  // namespace webrtc_qos
