/*
 * Runs a repeating pass on the pusher queue that turns queue counters into decisions. LivePush
 * copies the plugins' counters into statistics_, builds a LooperFigures from them, adjusts the
 * camera rate by the render backlog, publishes the figures and then calls BitrateControl. That
 * asks the bitrate monitor for one result and turns it into an event, a resolution step or a new
 * encoder target. StepResolution goes through SetQualityMode so that the limits follow the new
 * size. The working state belongs to the pusher queue and has no lock; figures_ has one, so that
 * other threads can read it.
 */
#include "pusher/statistics_looper.h"

#include <algorithm>
#include <cstdio>

#include "base/rtc_base/time_utils.h"
#include "core/core_log.h"
#include "core/plugin_interface.h"
#include "core/serial_task_queue.h"
#include "core/task_queue_monitor.h"
#include "output/output_control.h"
#include "pusher/extern_video_packet_info.h"

namespace engine {

namespace {

// The fps figures are plain counts per pass and read as frames per second only because a pass
// takes one second: 25 frames since the last pass is 25 fps. Another period would need a division
// in LivePush.
constexpr int kLooperPeriodMs = 1000;
// Time between low-performance events, and between "still poor" events.
constexpr int64_t kLowPerformanceIntervalMs = 30000;
constexpr int64_t kStillPoorIntervalMs = 30000;
// Idle ticks of the render queue before the frame rate goes up by one.
constexpr int kIdleTicksBeforeRaise = 8;

// Per plugin type id: which per-queue measurements the statistics pass
// takes.
constexpr bool kStatisticsTable[kStatisticsRows][kStatisticsColumns] = {
    {0, 0, 1, 0, 1, 0, 1, 1},  // 0 audio device
    {0, 0, 1, 0, 1, 0, 1, 1},  // 1 audio process
    {0, 0, 0, 0, 0, 0, 1, 1},  // 2 live player
    {1, 0, 1, 0, 1, 0, 1, 1},  // 3 audio encoder
    {0, 0, 0, 0, 0, 1, 1, 1},  // 4 video capture
    {0, 1, 0, 1, 0, 1, 1, 1},  // 5 video encoder
    {0, 1, 0, 1, 0, 1, 1, 1},  // 6 video render
    {0, 0, 0, 0, 0, 0, 1, 1},  // 7 video canvas
    {1, 0, 0, 0, 0, 0, 1, 1},  // 8
    {0, 1, 0, 0, 0, 1, 1, 1},  // 9 custom video
    {0, 0, 0, 0, 0, 0, 0, 0},  // 10
    {1, 1, 0, 1, 1, 1, 1, 1},  // 11 nubo pusher
    {1, 1, 0, 1, 1, 1, 1, 1},  // 12 rtmp pusher
    {0, 0, 0, 1, 0, 1, 1, 1},  // 13 video detect
    {0, 0, 0, 0, 0, 0, 1, 1},  // 14 video sharp
};

// A bitrate target and an event code come back through the same number from the monitor's Check.
// Codes start at kFirstPluginEvent, so a target in kbit/s has to stay below it to be taken as one.
bool IsPluginSignal(int64_t c) {
  return c >= kFirstPluginEvent;
}

// The portrait size classes the automatic steps move between (the bitrate
// monitor's class table): down from 544x960 skips 480x640 to keep 9:16.
constexpr int32_t kClass368x640 = 2;
// StepResolution adds or subtracts one and compares classes with >=, so the numbers must keep
// rising with the size.
constexpr int32_t kClass480x640 = 3;
constexpr int32_t kClass544x960 = 4;

}  // namespace

StatisticsLooper::StatisticsLooper(PartHost& host, PushView& push)
    : host_(host), push_(push) {}

// The task captures this, so Stop has to run before the looper is destroyed. One handle is kept:
// call Stop before starting again, as Stop can remove only the task it holds.
void StatisticsLooper::Start() {
  looper_task_ = host_.task_queue()->StartLooperTask(kLooperPeriodMs,
                                                     [this] { LivePush(); });
}

// Clearing the handle makes a second Stop, or one without a Start, do nothing.
void StatisticsLooper::Stop() {
  if (looper_task_) {
    host_.task_queue()->RemoveLooperTask(looper_task_);
    looper_task_.reset();
  }
}

// An id or column outside the table answers false, so an unknown plugin type is simply not
// measured.
bool StatisticsLooper::Selected(int type_id, int column) {
  if (type_id < 0 || type_id >= kStatisticsRows || column < 0 ||
      column >= kStatisticsColumns)
    return false;
  return kStatisticsTable[type_id][column];
}

// Hands out a copy made under the lock, so a reader gets the numbers of one whole pass and never a
// mix of two.
LooperFigures StatisticsLooper::figures() const {
  std::lock_guard<std::mutex> lock(figures_mutex_);
  return figures_;
}

// Overwrites only the cells the table selects. A plugin that is absent, or has no monitored queue,
// keeps the values of its last sampled pass. LivePush reads columns 0 and 1 as waiting audio and
// video, and 3 and 5 as video frame rates; the other columns are reached through Statistic.
void StatisticsLooper::SampleStatistics() {
  for (int type = 0; type < kStatisticsRows; ++type) {
    const auto p = host_.Plugin(type);
    if (!p)
      continue;
    auto queue = p->GetTaskQueue();
    if (!queue || !queue->monitor())
      continue;
    avcore::TaskQueueMonitor& m = *queue->monitor();
    int64_t* row = statistics_[type];
    for (int column = 0; column < kStatisticsColumns; ++column) {
      if (!Selected(type, column))
        continue;
      switch (column) {
        case 0:
          row[0] = m.GetPending(0);
          break;
        case 1:
          row[1] = m.GetPending(1);
          break;
        case 2:
          row[2] = m.TakeCountDelta(0, 0);
          break;
        case 3:
          row[3] = m.TakeCountDelta(1, 0);
          break;
        case 4:
          row[4] = m.TakeSentDelta(0);
          break;
        case 5:
          row[5] = m.TakeSentDelta(1);
          break;
        case 6:
          row[6] = m.TakeCountDelta(2, 0);
          break;
        case 7:
          row[7] = m.TakeAverageRunTime();
          break;
      }
    }
  }
}

// The order matters: the sample comes first because every decision below rests on it, and the
// figures are published only once the frame-rate part has filled them in.
void StatisticsLooper::LivePush() {
  if (!host_.initialized())
    return;
  if (host_.is_pushing()) {
    // Fires on every second pass while pushing: the first finds 0 and leaves 1, the second finds
    // 1, resets to 0 and raises the event.
    if (media_info_ticks_++ == 1) {
      media_info_ticks_ = 0;
      push_.RaiseEvent(kEventMediaInfoId, 0, 0, 0, 0);
    }
  }
  SampleStatistics();

  // One copy serves the whole frame-rate part, so an edit from elsewhere cannot change the
  // thresholds between two checks.
  const avcore::LivePusherConfig cfg = host_.config();
  auto capture = host_.Plugin(kCaptureVideoPlugin);
  auto render = host_.Plugin(kVideoRenderPlugin);
  const PluginControls controls = host_.Controls();
  // The figures of the output the push actually uses.
  const auto push_output = push_.PushOutputControl();
  // With no push output the comparison fails as well, and the RTMP row is read.
  const int output_type = push_output && push_output == controls.nubo_output
                              ? kNuboPusherPlugin
                              : kRtmpPusherPlugin;
  LooperFigures f;
  {
    // The render cost is measured only when a raise is considered, so the last value is carried
    // over; otherwise the published figure would fall back to 0 on the next pass.
    std::lock_guard<std::mutex> lock(figures_mutex_);
    f.render_ms_per_frame = figures_.render_ms_per_frame;
    f.passes = figures_.passes + 1;
  }
  f.time_ms = rtc::TimeMillis();
  f.render_video_remain = statistics_[kVideoRenderPlugin][1];
  f.encoder_video_remain = statistics_[kVideoEncoderPlugin][1];
  f.output_video_remain = statistics_[output_type][1];
  f.encoder_audio_remain = statistics_[kAudioEncoderPlugin][0];
  f.output_audio_remain = statistics_[output_type][0];
  // Without a capture plugin its row would still hold the last sample, so 0 is reported instead.
  f.capture_fps = capture ? statistics_[kCaptureVideoPlugin][5] : 0;
  f.render_fps = statistics_[kVideoRenderPlugin][3];
  f.encoder_fps = statistics_[kVideoEncoderPlugin][5];
  f.output_fps = statistics_[output_type][3];

  auto capture_control = controls.capture;
  const int64_t rc = f.render_fps;
  // The limit is two seconds' worth of frames at the configured rate: with fps 20, the 41st
  // waiting frame triggers the cut.
  if (f.render_video_remain > 2 * cfg.fps) {
    // Rendering falls behind: drop what waits and ask the camera for no
    // more than the render manages.
    DrainPlugin(render);
    // A pass that rendered nothing gives no rate to copy, so the camera then keeps its rate and no
    // low-performance event is raised.
    if (capture && rc > 0) {
      // With fps 20 and 12 frames rendered, the camera is set to 12 and the event carries its
      // former rate and 12. cfg.fps stays 20, which is the ceiling for the later climb back.
      if (rc < cfg.fps && capture_control) {
        AVCORE_LOG(LS_INFO) << "SetFrameRate " << rc;
        const int32_t previous = capture_control->GetFrameRate();
        capture_control->SetFrameRate(static_cast<int32_t>(rc));
        push_.RaiseEvent(kEventFpsChanged, previous, static_cast<int32_t>(rc),
                         0, 0);
        is_fps_cut_ = true;
      }
      // A paused push is exempt from the low-performance event, though the cut above still applies
      // to it.
      if (rc < cfg.minFps && !push_.is_paused()) {
        AVCORE_LOG(LS_VERBOSE) << "low performance";
        const int64_t now = rtc::TimeMillis();
        // Zero means the event was never raised, so the first poor pass reports at once and later
        // ones wait out the interval.
        if (last_low_performance_ms_ == 0 ||
            now - last_low_performance_ms_ >= kLowPerformanceIntervalMs) {
          push_.RaiseEvent(kEventFpsTooLow, 0, 0, 0, 0);
          last_low_performance_ms_ = now;
        }
      }
    }
    // The idle count must be unbroken: a backlog of even one frame, here or in the next branch,
    // starts it over.
    render_idle_ticks_ = 0;
    AVCORE_LOG(LS_INFO) << "video render remain count[" << f.render_video_remain
                        << "] over " << 2 * cfg.fps << ", capture produce fps["
                        << f.capture_fps << "] render consume fps[" << rc
                        << "] config.minFps[" << cfg.minFps << "].";
  } else if (f.render_video_remain > 0) {
    render_idle_ticks_ = 0;
  } else if (render_idle_ticks_++ > kIdleTicksBeforeRaise && is_fps_cut_ &&
             capture) {
    // The old count is compared, so 0 to 8 fail and 9 gets through: the tenth idle pass in a row
    // lands here. Each raise adds one and restarts the count, so climbing from 12 to 20 fps takes
    // eight raises and at least 80 passes.
    const int32_t current =
        capture_control ? capture_control->GetFrameRate() : 0;
    if (auto render_control = controls.render) {
      f.render_ms_per_frame =
          static_cast<int32_t>(render_control->GetRenderCostMs());
    }
    // A render faster than a millisecond a frame keeps up with any rate.
    const bool render_keeps_up = f.render_ms_per_frame <= 0 ||
                                 current + 1 < 1000 / f.render_ms_per_frame;
    // At 40 ms a frame, 1000 / 40 is 25 and the new rate must stay below it, so 23 may go up to 24
    // and no further. The test for a cost of 0 comes first and keeps the division from being
    // reached.
    if (current < cfg.fps && render_keeps_up && capture_control) {
      AVCORE_LOG(LS_INFO) << "SetFrameRate " << current + 1;
      capture_control->SetFrameRate(current + 1);
    }
    // Restarted even when no raise was made, so the next attempt, with a new cost measurement, is
    // ten idle passes away.
    render_idle_ticks_ = 0;
  }

  char line[256];
  // The casts are needed because most figures are 64-bit while the format uses %d; a line too long
  // for the buffer is cut off.
  snprintf(line, sizeof(line),
           "[LivePush] Video Remain:R[%d]E[%d]R[%d] Audio Remain:E[%d]R[%d] "
           "Video FPS:CP[%d]RC[%d]EP[%d]RC[%d] renderConsumingPerFrame[%d]",
           static_cast<int>(f.render_video_remain),
           static_cast<int>(f.encoder_video_remain),
           static_cast<int>(f.output_video_remain),
           static_cast<int>(f.encoder_audio_remain),
           static_cast<int>(f.output_audio_remain),
           static_cast<int>(f.capture_fps), static_cast<int>(f.render_fps),
           static_cast<int>(f.encoder_fps), static_cast<int>(f.output_fps),
           static_cast<int>(f.render_ms_per_frame));
  AVCORE_LOG(LS_DEBUG) << line;
  {
    // Replaces the whole struct in one step. Only this pass writes it, so the count read above
    // cannot have moved on meanwhile.
    std::lock_guard<std::mutex> lock(figures_mutex_);
    figures_ = f;
  }
  BitrateControl();
}

// Handles one monitor result per pass. The branches are tried in order, and the event,
// poor-network and step branches return, so a result is acted on by one of them alone.
void StatisticsLooper::BitrateControl() {
  auto output = push_.PushOutputControl();
  if (!host_.is_pushing() || !output || !output->Sending())
    return;
  const PluginControls controls = host_.Controls();
  const bool nubo = output == controls.nubo_output;
  // The monitor is asked only after the checks above, so its state does not advance from here
  // while the output is not sending.
  const int64_t c = bitrate_monitor_->Check();
  const avcore::LivePusherConfig cfg = host_.config();
  auto encoder = controls.video_encoder;
  VideoEncodeFigures figures;
  // The application encodes a screen push itself: its statistics count.
  const auto screen =
      cfg.isIosScreenPusher ? push_.extern_video_info() : nullptr;
  if (screen)
    figures = screen->Snapshot();
  else if (encoder)
    figures = encoder->Figures();
  // Both sources are in bit/s, while ApplyBitrate takes kbit/s; hence the divisions by 1000 below,
  // 1500000 becoming 1500.
  const int64_t bandwidth =
      nubo ? output->BandwidthEstimate()
           : output->SendFigures(cfg.bandwidthWindowUs).bandwidth_bps;
  const bool control = cfg.enableBitrateControl;
  auto render = controls.overlays;

  // With bitrate control off, a positive result goes to the application as an event and never
  // reaches the step and target branches below.
  if (c == kBitrateSignalNetworkPoor || c == kBitrateSignalControlFail ||
      c == kBitrateSignalRecovered || (c > 0 && !control)) {
    push_.RaiseEvent(static_cast<uint64_t>(c),
                     static_cast<int32_t>(figures.real_bps),
                     static_cast<int32_t>(bandwidth), 0, 0);
    if (c == kBitrateSignalNetworkPoor) {
      if (render)
        render->DisplayPushImage(false, true);
    } else if (c == kBitrateSignalRecovered) {
      // Back to 0, so the next poor spell is reported at once instead of waiting for the rest of
      // the old interval.
      last_still_poor_ms_ = 0;
      if (render)
        render->DisplayPushImage(false, false);
      if (nubo && control) {
        AVCORE_LOG(LS_INFO)
            << "network recovery, update bitrate to " << bandwidth / 1000;
        ApplyBitrate(bandwidth / 1000);
      }
    }
    return;
  }
  if (c == kBitrateSignalNoEstimate || c == kBitrateSignalStillPoor) {
    // The estimate stays below the application's minimum, which the encoder
    // keeps: the application is told, at most every 30 s while it lasts.
    const int64_t now = rtc::TimeMillis();
    // Only the event is limited in rate; the encoder update below runs on each such pass.
    if (c == kBitrateSignalStillPoor &&
        (last_still_poor_ms_ == 0 ||
         now - last_still_poor_ms_ >= kStillPoorIntervalMs)) {
      push_.RaiseEvent(static_cast<uint64_t>(c),
                       static_cast<int32_t>(figures.real_bps),
                       static_cast<int32_t>(bandwidth), 0, 0);
      last_still_poor_ms_ = now;
    }
    // An estimate under 1000 bit/s divides down to 0, which ApplyBitrate ignores, leaving the
    // encoder's target as it was.
    if (nubo && control) {
      AVCORE_LOG(LS_INFO) << "network reset or still poor, update bitrate to "
                          << bandwidth / 1000 << ",ret=" << c;
      ApplyBitrate(bandwidth / 1000);
    }
    return;
  }
  if ((c == kBitrateSignalStepDown || c == kBitrateSignalStepUp) &&
      cfg.enableAutoResolution) {
    // The step has to come before ApplyBitrate: it stores the minimum for the new size, and
    // ApplyBitrate uses that minimum as its floor.
    StepResolution(static_cast<int>(c));
    if (nubo && control) {
      AVCORE_LOG(LS_INFO) << "change video resolution, update bitrate to "
                          << bandwidth / 1000;
      ApplyBitrate(bandwidth / 1000);
    }
    return;
  }
  // Anything else positive is a target in kbit/s; a stray signal is not.
  if (c > 0 && !IsPluginSignal(c)) {
    AVCORE_LOG(LS_INFO) << "bitrate_control: update bitrate to " << c;
    // The event reports what was set, not what was asked: a target of 300 with a minimum of 400 is
    // sent as 400000 bit/s.
    const int64_t applied = ApplyBitrate(c);
    push_.RaiseEvent(kEventBitrateChangedId,
                     static_cast<int32_t>(figures.real_bps),
                     static_cast<int32_t>(applied * 1000), 0, 0);
  }
}

// Common end of every bitrate change here: raises the value to the configured minimum, then passes
// it to the encoder and, for a screen push, to the application.
int64_t StatisticsLooper::ApplyBitrate(int64_t kbps) {
  if (kbps <= 0)
    return 0;
  // The monitor passes on the estimate below the minimum too (its first
  // sample there, and while the network stays poor); the application's
  // minimum is a floor it chose, so the encoder stays at it.
  const int32_t floor = host_.config().minBitrate;
  // A minimum of 0 or less means no floor.
  if (floor > 0 && kbps < floor) {
    AVCORE_LOG(LS_INFO) << "bitrate " << kbps << " kept at the minimum "
                        << floor;
    kbps = floor;
  }
  if (auto encoder = host_.Controls().video_encoder) {
    // The second value is a tenth above the target: 1000 goes with 1100.
    encoder->UpdateConfigReq(static_cast<int32_t>(kbps),
                             static_cast<int32_t>(kbps * 1.1));
  }
  // A screen push reads its target from here and encodes at it itself.
  if (host_.config().isIosScreenPusher) {
    // The target is both announced by the event and stored, so Snapshot's owner can be told or can
    // look it up.
    if (const auto screen = push_.extern_video_info()) {
      push_.RaiseEvent(kEventScreenBitrateId, static_cast<int32_t>(kbps), 0, 0,
                       0);
      screen->SetTargetBitrate(static_cast<int32_t>(kbps));
    }
  }
  return kbps;
}

// Looks up the row for the mode and the encoding size in the config, so a caller that changes the
// size must store it first, as StepResolution does. If there is no row, the mode is still stored
// but rates, monitor and camera stay as they are.
void StatisticsLooper::SetQualityMode(int mode) {
  std::optional<QualityRow> row;
  avcore::LivePusherConfig cfg;
  // Lookup and writes share one edit, so the limits belong to the size that was read, and cfg is a
  // copy of exactly that state for the monitor.
  host_.EditConfig([&](avcore::LivePusherConfig& c) {
    c.qualityMode = mode;
    row = BitrateMonitor::QualityEntry(mode, c.videoEncodingWidth,
                                       c.videoEncodingHeight);
    if (!row)
      return 0;
    c.fps = row->fps;
    c.maxBitrate = row->max_kbps;
    c.minBitrate = row->min_kbps;
    c.initialBitrate = row->init_kbps;
    cfg = c;
    return 0;
  });
  if (!row)
    return;
  AVCORE_LOG(LS_INFO) << "et quality.mode=" << mode
                      << ", max.bit=" << row->max_kbps
                      << ", min.bit=" << row->min_kbps
                      << ", init.bit=" << row->init_kbps << ", fps=" << row->fps
                      << ", pushing.flag=" << int{host_.is_pushing()};
  // Kept even when not pushing, where the camera is left alone.
  adjusted_fps_ = row->fps;
  bitrate_monitor_->SetConfig(cfg);
  if (host_.is_pushing()) {
    AVCORE_LOG(LS_INFO) << "set  adjust fps=" << row->fps;
    AVCORE_LOG(LS_INFO) << "SetFrameRate " << row->fps;
    if (auto capture = host_.Controls().capture)
      capture->SetFrameRate(row->fps);
  }
}

// Moves the encoding size by one class and brings the config, quality limits, output canvas and
// monitor along, then tells the application.
void StatisticsLooper::StepResolution(int direction) {
  const int32_t current = bitrate_monitor_->CurrentClass();
  int32_t next;
  if (direction == kBitrateSignalStepDown) {
    // From 544x960 (4) this gives 368x640 (2), and from 480x640 (3) also 2.
    next = current == kClass544x960 ? kClass368x640 : current - 1;
  } else if (direction == kBitrateSignalStepUp) {
    // Back up to 544x960 only for a push that started there or above.
    next = current == kClass368x640
               ? (bitrate_monitor_->InitialClass() >= kClass544x960
                      ? kClass544x960
                      : kClass480x640)
               : current + 1;
  } else {
    return;
  }
  int32_t cw, ch, nw, nh;
  // An unlisted size has no class to step from.
  if (!BitrateMonitor::ClassSize(current, &cw, &ch) ||
      !BitrateMonitor::ClassSize(next, &nw, &nh)) {
    return;
  }
  int32_t old_w, old_h, w, h;
  // The old size is read in the same edit that writes the new one, so the event below reports the
  // size actually replaced.
  host_.EditConfig([&](avcore::LivePusherConfig& c) {
    old_w = c.videoEncodingWidth;
    old_h = c.videoEncodingHeight;
    // A landscape encoding keeps its orientation.
    w = old_w == cw ? nw : nh;
    // Stepping down from 544x960, a 960x544 encoding does not match the class width 544, so it
    // takes the sides swapped and becomes 640x368.
    h = old_w == cw ? nh : nw;
    c.videoEncodingWidth = w;
    c.videoEncodingHeight = h;
    return 0;
  });
  AVCORE_LOG(LS_VERBOSE) << "CCG: change resolution to " << w << "x" << h;
  // The new size is already stored, so this picks the limits that belong to it.
  const int32_t mode = host_.config().qualityMode;
  SetQualityMode(mode);
  auto render = host_.Controls().output_canvas;
  if (!render)
    return;
  render->SetOutputResolution(w, h);
  SetQualityMode(mode);
  // SetQualityMode updates the monitor only when the mode has a row for the size. This call gives
  // it the new size in either case, so the next step starts from the right class.
  bitrate_monitor_->SetConfig(host_.config());
  push_.RaiseEvent(kEventResolutionChangedId, old_w, old_h, w, h);
}

}  // namespace engine
