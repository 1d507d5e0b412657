// Watches how smoothly the frames of one received video stream leave the
// frame buffer and how evenly their render times are spaced: logs each
// stall ("kadun") and, every 80 s, a summary of the long gaps ("jerky").
// Not thread-safe: only the bridge's pulling thread calls it.
#ifndef RQSE_VIDEO_CODING_VIDEO_FRAME_RENDER_TOOLS_H_
#define RQSE_VIDEO_CODING_VIDEO_FRAME_RENDER_TOOLS_H_

#include <cstdint>
#include <string>

#include "rqse/video/stats_counter.h"

namespace webrtc_qos {

class VideoFrameRenderTools {
 public:
  // Track kind of a screen-share track: stalls there are longer before
  // anyone notices.
  static constexpr int32_t kScreenShareTrackKind = 4;

  explicit VideoFrameRenderTools(int32_t call_mode);
  virtual ~VideoFrameRenderTools();

  void set_track_name(const std::string& name) { track_name_ = name; }
  void set_remote_ssrc(uint32_t ssrc) { remote_ssrc_ = ssrc; }
  void set_track_kind(int32_t kind) { track_kind_ = kind; }

  // A frame was pulled at `now_ms`, to be rendered at `render_time_ms`.
  void OnFrameOut(int64_t now_ms, int64_t render_time_ms, uint16_t picture_id);

  int32_t call_mode() const { return call_mode_; }
  const HistoryIntervalLog& pull_intervals() const { return pull_intervals_; }
  const HistoryIntervalLog& render_intervals() const {
    return render_intervals_;
  }

 private:
  static void ConfigureLog(HistoryIntervalLog* log);

  std::string track_name_;
  int32_t track_kind_ = 0;
  uint32_t remote_ssrc_ = 0;
  bool started_ = false;
  int64_t last_frame_ms_ = 0;
  int64_t last_render_ms_ = 0;
  int64_t last_summary_ms_ = 0;
  int64_t frames_at_last_summary_ = 0;
  int64_t frame_count_ = 0;
  HistoryIntervalLog pull_intervals_;
  HistoryIntervalLog render_intervals_;
  const int32_t call_mode_;
};

}  // namespace webrtc_qos

#endif  // RQSE_VIDEO_CODING_VIDEO_FRAME_RENDER_TOOLS_H_
