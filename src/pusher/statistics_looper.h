// The engine's once-a-second pass on the pusher queue: it samples the queue
// statistics of every plugin, cuts and restores the camera's frame rate when
// rendering falls behind, raises the low-performance and media-information
// events, and takes one step of bitrate control. It also owns the quality
// mode and resolution steps that bitrate control drives.
#ifndef PUSHER_STATISTICS_LOOPER_H_
#define PUSHER_STATISTICS_LOOPER_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "pusher/bitrate_monitor.h"
#include "pusher/part_host.h"

namespace avcore {
class DispatcherLooperId;
}

namespace engine {

inline constexpr int kStatisticsColumns = 8;
inline constexpr int kStatisticsRows = 15;

// What the last statistics pass sampled.
struct LooperFigures {
  int64_t render_video_remain = 0;
  int64_t encoder_video_remain = 0;
  int64_t output_video_remain = 0;
  int64_t encoder_audio_remain = 0;
  int64_t output_audio_remain = 0;
  int64_t capture_fps = 0;  // produced
  int64_t render_fps = 0;   // consumed
  int64_t encoder_fps = 0;  // produced
  int64_t output_fps = 0;   // consumed
  int32_t render_ms_per_frame = 0;
  // When the pass sampled (rtc::TimeMillis) and how many passes ran: the
  // counts above cover the time since the pass before.
  int64_t time_ms = 0;
  int64_t passes = 0;
};

class StatisticsLooper {
 public:
  // `host` and `push` outlive the looper.
  StatisticsLooper(PartHost& host, PushView& push);
  StatisticsLooper(const StatisticsLooper&) = delete;
  StatisticsLooper& operator=(const StatisticsLooper&) = delete;

  // Starts and stops the pass on the engine's queue (pusher queue).
  void Start();
  void Stop();

  // One pass (pusher queue).
  void LivePush();
  // Bitrate range and frame rate of the quality mode for the encoding size
  // (pusher queue).
  void SetQualityMode(int mode);
  // One step down (1) or up (2) of the encoding size class (pusher queue).
  void StepResolution(int direction);

  // Which per-queue measurements the pass takes for a plugin type; fixed.
  static bool Selected(int type_id, int column);
  // The last sampled measurement (pusher queue).
  int64_t Statistic(int type_id, int column) const {
    return statistics_[type_id][column];
  }
  LooperFigures figures() const;
  // The frame rate the quality mode set last; 0 before any.
  int32_t adjusted_fps() const { return adjusted_fps_; }
  const std::shared_ptr<BitrateMonitor>& bitrate_monitor() const {
    return bitrate_monitor_;
  }

 private:
  friend class PushControlTestPeer;

  void SampleStatistics();
  void BitrateControl();
  // Sets the encoder's target, never below the application's minimum.
  // Returns the target set (kbit/s), 0 when none.
  int64_t ApplyBitrate(int64_t kbps);

  PartHost& host_;
  PushView& push_;
  std::shared_ptr<avcore::DispatcherLooperId> looper_task_;
  // Pusher-queue state.
  int32_t adjusted_fps_ = 0;
  int32_t media_info_ticks_ = 0;
  int32_t render_idle_ticks_ = 0;
  int64_t last_low_performance_ms_ = 0;
  // When the application last heard "network still poor"; 0 after a
  // recovery.
  int64_t last_still_poor_ms_ = 0;
  std::atomic<bool> is_fps_cut_{false};
  int64_t statistics_[kStatisticsRows][kStatisticsColumns] = {};
  mutable std::mutex figures_mutex_;
  LooperFigures figures_;  // guarded by figures_mutex_
  const std::shared_ptr<BitrateMonitor> bitrate_monitor_ =
      std::make_shared<BitrateMonitor>();
};

}  // namespace engine

#endif  // PUSHER_STATISTICS_LOOPER_H_
