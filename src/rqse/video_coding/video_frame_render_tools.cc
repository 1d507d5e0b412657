/*
 * Measures two intervals per pulled frame: the time since the previous pull and the distance
 * between their render times. The first OnFrameOut sets up both logs and the baselines; each later
 * call compares with the previous frame, logs a stall if the pull gap is too long, and adds both
 * intervals to their logs. Once a summary period has passed, the same call prints the long-gap
 * counts and starts them again. No timer is involved, so nothing is logged while no frames come
 * out.
 */
#include "rqse/video_coding/video_frame_render_tools.h"

#include <limits>
#include <string>

#include "base/rtc_base/logging.h"

namespace webrtc_qos {
namespace render_tools_internal {

constexpr int64_t kLowMarkMs = 30;
constexpr uint32_t kHighMarkMs = 100;
// The summary counts gaps of at least 200, 400 and 1000 ms.
constexpr int64_t kGapThresholdsMs[] = {200, 400, 1000};
constexpr int64_t kCameraStallMs = 300;
constexpr int64_t kScreenStallMs = 800;
constexpr int64_t kSummaryPeriodMs = 80000;

}  // namespace render_tools_internal

VideoFrameRenderTools::VideoFrameRenderTools(int32_t call_mode)
    : call_mode_(call_mode) {}

VideoFrameRenderTools::~VideoFrameRenderTools() = default;

void VideoFrameRenderTools::ConfigureLog(HistoryIntervalLog* log) {
  log->low_threshold = render_tools_internal::kLowMarkMs;
  log->high_threshold = render_tools_internal::kHighMarkMs;
  // The extremes start at opposite ends, the usual seeds for a running minimum and maximum.
  log->min = std::numeric_limits<int64_t>::max();
  log->max = 0;
  for (int64_t threshold : render_tools_internal::kGapThresholdsMs) {
    // Thresholds are appended and the count is not cleared first, so a log should be configured
    // once; started_ sees to that.
    if (log->num_extra_thresholds >= HistoryIntervalLog::kMaxExtraThresholds)
      break;
    log->extra_thresholds[log->num_extra_thresholds] = threshold;
    log->extra_counts[log->num_extra_thresholds] = 0;
    ++log->num_extra_thresholds;
  }
}

void VideoFrameRenderTools::OnFrameOut(int64_t now_ms,
                                       int64_t render_time_ms,
                                       uint16_t picture_id) {
  // The first frame has no predecessor, so it adds no interval and is not counted in frame_count_.
  if (!started_) {
    ConfigureLog(&pull_intervals_);
    ConfigureLog(&render_intervals_);
    last_frame_ms_ = now_ms;
    last_render_ms_ = render_time_ms;
    last_summary_ms_ = now_ms;
    frame_count_ = 0;
    frames_at_last_summary_ = 0;
    started_ = true;
    return;
  }
  ++frame_count_;
  const int64_t gap_ms = now_ms - last_frame_ms_;
  const int64_t stall_ms = track_kind_ == kScreenShareTrackKind
                               ? render_tools_internal::kScreenStallMs
                               : render_tools_internal::kCameraStallMs;
  // The limit itself is not a stall: a camera gap of 300 ms passes silently, 301 ms is logged.
  if (gap_ms > stall_ms) {
    RTC_LOG(LS_VERBOSE) << "<RQSE> kadun ssrc=" << remote_ssrc_
                        << ", track_id=" << track_name_
                        << ", picture_id=" << picture_id
                        << ", elapsed=" << gap_ms;
  }
  pull_intervals_.Add(gap_ms);
  render_intervals_.Add(render_time_ms - last_render_ms_);

  if (now_ms - last_summary_ms_ >= render_tools_internal::kSummaryPeriodMs) {
    std::string out_counts;
    std::string render_counts;
    // Indexes 0 to 2 follow the order of kGapThresholdsMs; this loop, the clearing loop below and
    // the log labels have to change along with that list.
    for (int i = 0; i < 3; ++i) {
      out_counts += std::to_string(pull_intervals_.extra_counts[i]) + " ";
      render_counts += std::to_string(render_intervals_.extra_counts[i]) + " ";
    }
    // avg_f is an integer division by 80 seconds: 1600 frames since the last summary print as 20,
    // and so do 1679.
    RTC_LOG(LS_INFO) << "<RQSE> jerky timec ssrc=" << remote_ssrc_
                     << ", out_2_4_10_h.ms[ " << out_counts
                     << "], render_2_4_10_h.ms[ " << render_counts
                     << "], avg_f="
                     << (frame_count_ - frames_at_last_summary_) /
                            (render_tools_internal::kSummaryPeriodMs / 1000);
    last_summary_ms_ = now_ms;
    // Only the long-gap counts start again here; the rest of both logs is not cleared.
    for (int i = 0; i < 3; ++i) {
      pull_intervals_.extra_counts[i] = 0;
      render_intervals_.extra_counts[i] = 0;
    }
    frames_at_last_summary_ = frame_count_;
  }
  last_frame_ms_ = now_ms;
  last_render_ms_ = render_time_ms;
}

}  // namespace webrtc_qos
