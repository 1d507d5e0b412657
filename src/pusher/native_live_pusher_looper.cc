// The engine's once-a-second pass on the pusher queue: queue statistics of
// every plugin, frame-rate cut and restore when rendering falls behind, the
// low-performance and media-information events, and one step of bitrate
// control.
#include <algorithm>
#include <cstdio>

#include "base/rtc_base/time_utils.h"
#include "core/core_log.h"
#include "core/task_queue_monitor.h"
#include "pusher/extern_video_packet_info.h"
#include "pusher/native_live_pusher.h"

namespace engine {

namespace {

// Time between low-performance events.
constexpr int64_t kLowPerformanceIntervalMs = 30000;
// Idle ticks of the render queue before the frame rate goes up by one.
constexpr int kIdleTicksBeforeRaise = 8;

// Values from 0x30000000 up are signal codes and not bitrates. BitrateControl asks this last, so
// that a code none of its branches handled is not applied as a target in kbit/s.
bool IsPluginSignal(int64_t c) {
  return c >= 0x30000000;
}

}  // namespace

// Returns a copy made under the mutex. LivePush stores its figures in one assignment under the
// same mutex, so a caller gets those of one whole pass and not a mix of two.
NativeLivePusher::LooperFigures NativeLivePusher::looper_figures() const {
  std::lock_guard<std::mutex> lock(looper_figures_mutex_);
  return looper_figures_;
}

// Fills the rows of statistics_, indexed by plugin type and not by slot. A row or column skipped
// here keeps the value of an earlier pass, because nothing is cleared first.
void NativeLivePusher::SampleStatistics() {
  const auto plugins = GetPluginList();
  for (int slot = 0; slot < kPluginSlotCount; ++slot) {
    const auto& p = plugins[slot];
    if (!p)
      continue;
    const int type = kSlotTypeIds[slot];
    auto queue = p->GetTaskQueue();
    if (!queue || !queue->monitor())
      continue;
    avcore::TaskQueueMonitor& m = *queue->monitor();
    int64_t* row = statistics_[type];
    for (int column = 0; column < kStatisticsColumns; ++column) {
      if (!StatisticsSelected(type, column))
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

void NativeLivePusher::LivePush() {
  if (!initialized_)
    return;
  if (is_pushing_) {
    // The counter is compared before it goes up: the first pass sees 0, the second sees 1 and
    // resets it. The event therefore goes out on every second pass while pushing.
    if (media_info_ticks_++ == 1) {
      media_info_ticks_ = 0;
      NotifyEvent(kEventMediaInfo);
    }
  }
  // The figures below are read from statistics_, so the sampling has to come first. It also runs
  // while only previewing, since the frame-rate control further down does not depend on a push.
  SampleStatistics();

  // One copy of the configuration serves the whole pass, so the thresholds and the log agree even
  // if a setting changes meanwhile.
  const avcore::LivePusherConfig cfg = config();
  auto capture = plugin(kSlotCaptureVideo);
  auto render = plugin(kSlotVideoRender);
  // The figures of the output the push actually uses.
  const int output_type =
      PushOutput() == plugin(kSlotNuboPusher) && plugin(kSlotNuboPusher)
          ? kNuboPusherPlugin
          : kRtmpPusherPlugin;
  LooperFigures f;
  {
    std::lock_guard<std::mutex> lock(looper_figures_mutex_);
    // The render cost is measured only when a raise is considered, so the last known value is
    // carried over from the previous pass.
    f.render_ms_per_frame = looper_figures_.render_ms_per_frame;
    f.passes = looper_figures_.passes + 1;
  }
  f.time_ms = rtc::TimeMillis();
  // Column 1 holds the waiting video items and column 0 the waiting audio items. The frame rates
  // come from column 3 or 5, depending on the plugin.
  f.render_video_remain = statistics_[kVideoRenderPlugin][1];
  f.encoder_video_remain = statistics_[kVideoEncoderPlugin][1];
  f.output_video_remain = statistics_[output_type][1];
  f.encoder_audio_remain = statistics_[kAudioEncoderPlugin][0];
  f.output_audio_remain = statistics_[output_type][0];
  // Without a capture plugin its row is no longer sampled, so 0 is reported instead of an old
  // value.
  f.capture_fps = capture ? statistics_[kCaptureVideoPlugin][5] : 0;
  f.render_fps = statistics_[kVideoRenderPlugin][3];
  f.encoder_fps = statistics_[kVideoEncoderPlugin][5];
  f.output_fps = statistics_[output_type][3];

  auto capture_control = control(&PluginControls::capture);
  const int64_t rc = f.render_fps;
  // At 20 fps the limit is 40 waiting frames: 41 lead to a cut, while 40 only restart the idle
  // count in the next branch.
  if (f.render_video_remain > 2 * cfg.fps) {
    // Rendering falls behind: drop what waits and ask the camera for no
    // more than the render manages.
    Drain(render);
    // A pass in which nothing was rendered gives 0, which must not become the camera's frame rate.
    if (capture && rc > 0) {
      if (rc < cfg.fps && capture_control) {
        AVCORE_LOG(LS_INFO) << "SetFrameRate " << rc;
        // Read before the new rate is set, because the event reports both the old and the new one.
        const int32_t previous = capture_control->GetFrameRate();
        capture_control->SetFrameRate(static_cast<int32_t>(rc));
        NotifyEvent(kEventFpsChanged, previous, static_cast<int32_t>(rc));
        is_fps_cut_ = true;
      }
      if (rc < cfg.minFps && !is_paused_) {
        AVCORE_LOG(LS_VERBOSE) << "low performance";
        const int64_t now = rtc::TimeMillis();
        // Zero means that no event has been sent yet, so the first one goes out at once and later
        // ones at least 30 seconds apart.
        if (last_low_performance_ms_ == 0 ||
            now - last_low_performance_ms_ >= kLowPerformanceIntervalMs) {
          NotifyEvent(kEventFpsTooLow);
          last_low_performance_ms_ = now;
        }
      }
    }
    render_idle_ticks_ = 0;
    AVCORE_LOG(LS_INFO) << "video render remain count[" << f.render_video_remain
                        << "] over " << 2 * cfg.fps << ", capture produce fps["
                        << f.capture_fps << "] render consume fps[" << rc
                        << "] config.minFps[" << cfg.minFps << "].";
  } else if (f.render_video_remain > 0) {
    render_idle_ticks_ = 0;
  } else if (render_idle_ticks_++ > kIdleTicksBeforeRaise && is_fps_cut_ &&
             capture) {
    // The counter is compared before it goes up, so after a reset the tenth pass in a row with an
    // empty queue gets here (9 > 8). Nothing in this pass clears is_fps_cut_, so the rate can
    // climb by one each time until it reaches cfg.fps.
    const int32_t current =
        capture_control ? capture_control->GetFrameRate() : 0;
    if (auto render_control = control(&PluginControls::render)) {
      f.render_ms_per_frame =
          static_cast<int32_t>(render_control->GetRenderCostMs());
    }
    // A render faster than a millisecond a frame keeps up with any rate.
    const bool render_keeps_up = f.render_ms_per_frame <= 0 ||
                                 current + 1 < 1000 / f.render_ms_per_frame;
    // At 30 ms a frame the limit is 1000 / 30 = 33, and the new rate must stay below it: 31 goes
    // up to 32, but 32 stays. The test for zero above also keeps the division from failing.
    if (current < cfg.fps && render_keeps_up && capture_control) {
      AVCORE_LOG(LS_INFO) << "SetFrameRate " << current + 1;
      capture_control->SetFrameRate(current + 1);
    }
    render_idle_ticks_ = 0;
  }

  char line[256];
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
    std::lock_guard<std::mutex> lock(looper_figures_mutex_);
    looper_figures_ = f;
  }
  BitrateControl();
}

// Check() answers with either a signal code or a target in kbit/s. The signals are sorted out
// first, each branch returning, and only what is left is taken as a target.
void NativeLivePusher::BitrateControl() {
  auto output = PushOutputControl();
  if (!is_pushing_ || !output || !output->Sending())
    return;
  const bool nubo = output == control(&PluginControls::nubo_output);
  const int64_t c = bitrate_monitor_->Check();
  const avcore::LivePusherConfig cfg = config();
  auto encoder = control(&PluginControls::video_encoder);
  VideoEncodeFigures figures;
  // The application encodes a screen push itself: its statistics count.
  const auto screen = cfg.isIosScreenPusher ? extern_video_info() : nullptr;
  // If neither source is there, the figures keep their initial values and the events carry those.
  if (screen)
    figures = screen->Snapshot();
  else if (encoder)
    figures = encoder->Figures();
  // Both sources are treated as bit/s, hence the division by 1000 wherever the value goes to
  // ApplyBitrate.
  const int64_t bandwidth =
      nubo ? output->BandwidthEstimate()
           : output->SendFigures(cfg.bandwidthWindowUs).bandwidth_bps;
  const bool control = cfg.enableBitrateControl;
  // The local flag hides the member function of the same name, so the call needs this->.
  auto render = this->control(&PluginControls::render);

  if (c == kBitrateSignalNetworkPoor || c == kBitrateSignalControlFail ||
      c == kBitrateSignalRecovered || (c > 0 && !control)) {
    // With bitrate control switched off, each positive value ends here as an event, so none
    // reaches the resolution or target branches below.
    NotifyEvent(static_cast<uint64_t>(c),
                static_cast<int32_t>(figures.real_bps),
                static_cast<int32_t>(bandwidth));
    if (c == kBitrateSignalNetworkPoor) {
      if (render)
        render->DisplayPushImage(false, true);
    } else if (c == kBitrateSignalRecovered) {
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
    if (nubo && control) {
      AVCORE_LOG(LS_INFO) << "network reset or still poor, update bitrate to "
                          << bandwidth / 1000 << ",ret=" << c;
      // An estimate under 1000 bit/s divides down to 0, which ApplyBitrate ignores, so the encoder
      // keeps its bitrate.
      ApplyBitrate(bandwidth / 1000);
    }
    return;
  }
  if ((c == kBitrateSignalStepDown || c == kBitrateSignalStepUp) &&
      cfg.enableAutoResolution) {
    // The step comes before the bitrate, because it loads the limits of the new size into the
    // monitor.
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
    // The event carries bit/s on both sides: a target of 800 is reported as 800000.
    NotifyEvent(kEventBitrateChanged, static_cast<int32_t>(figures.real_bps),
                static_cast<int32_t>(c * 1000));
    AVCORE_LOG(LS_INFO) << "bitrate_control: update bitrate to " << c;
    ApplyBitrate(c);
  }
}

void NativeLivePusher::ApplyBitrate(int64_t kbps) {
  if (kbps <= 0)
    return;
  if (auto encoder = control(&PluginControls::video_encoder)) {
    // The second figure is a tenth above the target: 800 goes with 880.
    encoder->UpdateConfigReq(static_cast<int32_t>(kbps),
                             static_cast<int32_t>(kbps * 1.1));
  }
  // A screen push reads its target from here and encodes at it itself.
  if (config().isIosScreenPusher) {
    if (const auto screen = extern_video_info()) {
      NotifyEvent(kEventScreenBitrate, static_cast<int32_t>(kbps));
      screen->SetTargetBitrate(static_cast<int32_t>(kbps));
    }
  }
}

void NativeLivePusher::SetQualityMode(int mode) {
  // StepResolution calls the body directly, without this synchronous hop.
  InvokeSync(RTC_FROM_HERE, [this, mode] {
    SetQualityModeBody(mode);
    return 0;
  });
}

void NativeLivePusher::SetQualityModeBody(int mode) {
  std::optional<QualityRow> row;
  avcore::LivePusherConfig cfg;
  {
    std::lock_guard<std::mutex> lock(config_mutex_);
    // The mode is stored even when the table has no row for it at the current size; frame rate and
    // bitrates then stay as they were.
    config_.qualityMode = mode;
    row = BitrateMonitor::QualityEntry(mode, config_.videoEncodingWidth,
                                       config_.videoEncodingHeight);
    if (!row)
      return;
    config_.fps = row->fps;
    config_.maxBitrate = row->max_kbps;
    config_.minBitrate = row->min_kbps;
    config_.initialBitrate = row->init_kbps;
    // The copy lets the monitor and the camera be called after the lock is released.
    cfg = config_;
  }
  AVCORE_LOG(LS_INFO) << "et quality.mode=" << mode
                      << ", max.bit=" << row->max_kbps
                      << ", min.bit=" << row->min_kbps
                      << ", init.bit=" << row->init_kbps << ", fps=" << row->fps
                      << ", pushing.flag=" << int{is_pushing_.load()};
  adjusted_fps_ = row->fps;
  bitrate_monitor_->SetConfig(cfg);
  if (is_pushing_) {
    AVCORE_LOG(LS_INFO) << "set  adjust fps=" << row->fps;
    AVCORE_LOG(LS_INFO) << "SetFrameRate " << row->fps;
    if (auto capture = control(&PluginControls::capture))
      capture->SetFrameRate(row->fps);
  }
}

// Direction 1 goes down a class and 2 goes up. Class 4 drops straight to 2, and 2 returns to 4
// only if the push began at class 4 or above, otherwise to 3. Other classes move by one.
void NativeLivePusher::StepResolution(int direction) {
  const int32_t current = bitrate_monitor_->CurrentClass();
  int32_t next;
  if (direction == 1) {
    next = current == 4 ? 2 : current - 1;
  } else if (direction == 2) {
    next = current == 2 ? (bitrate_monitor_->InitialClass() >= 4 ? 4 : 3)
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
  {
    std::lock_guard<std::mutex> lock(config_mutex_);
    old_w = config_.videoEncodingWidth;
    old_h = config_.videoEncodingHeight;
    // A landscape encoding keeps its orientation.
    w = old_w == cw ? nw : nh;
    h = old_w == cw ? nh : nw;
    config_.videoEncodingWidth = w;
    config_.videoEncodingHeight = h;
  }
  AVCORE_LOG(LS_VERBOSE) << "CCG: change resolution to " << w << "x" << h;
  const int32_t mode = config().qualityMode;
  // The quality row is looked up by encoding size, so the new size must already be in config_.
  SetQualityModeBody(mode);
  auto render = control(&PluginControls::render);
  if (!render)
    return;
  render->SetOutputResolution(w, h);
  SetQualityModeBody(mode);
  bitrate_monitor_->SetConfig(config());
  NotifyEvent(kEventResolutionChanged, old_w, old_h, w, h);
}

}  // namespace engine
