// The tests' way into the pusher's engine and fields.
#ifndef API_PUSHER_TAVO_LIVE_PUSHER_TEST_PEER_H_
#define API_PUSHER_TAVO_LIVE_PUSHER_TEST_PEER_H_

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "api/pusher/tavo_live_pusher.h"
#include "core/duv_video_frame.h"
#include "core/serial_task_queue.h"
#include "pusher/native_live_pusher.h"
#include "pusher/plugin_set.h"
#include "render/video_render_plugin.h"

class TavoLivePusherTestPeer {
 public:
  static engine::NativeLivePusher* Engine(TavoLivePusher& p) {
    return p.native_pusher_.get();
  }
  static std::string CurrentUrl(TavoLivePusher& p) {
    std::lock_guard<std::mutex> lock(p.mutex_);
    return p.current_url_;
  }
  static std::optional<std::string> FallbackUrl(TavoLivePusher& p) {
    std::lock_guard<std::mutex> lock(p.mutex_);
    return p.duv_down_url_;
  }
  static void UseShippedPlugins() { TavoLivePusher::useShippedPlugins(); }
  static void SetPluginSetMaker(std::function<engine::PluginSet()> maker) {
    TavoLivePusher::setPluginSetMaker(std::move(maker));
  }
  static bool Flash(TavoLivePusher& p) {
    std::lock_guard<std::mutex> lock(p.settings_mutex_);
    return p.flash_;
  }
  static int WatermarkCount(TavoLivePusher& p) {
    std::lock_guard<std::mutex> lock(p.settings_mutex_);
    return p.watermark_count_;
  }
  static size_t DynamicWatermarkCount(TavoLivePusher& p) {
    std::lock_guard<std::mutex> lock(p.settings_mutex_);
    return p.dynamic_watermark_ids_.size();
  }
  // What the engine's snapshot callback does with one frame.
  static void DeliverSnapshot(TavoLivePusher& p,
                              std::shared_ptr<duv::VideoFrame> frame) {
    TavoLivePusher::OnSnapshotFrame(std::move(frame), p.sink_.get(), 0);
  }
  static void SetScreenPush(TavoLivePusher& p, bool on) {
    p.is_screen_push_ = on;
  }
  static bool UseBluetooth(TavoLivePusher& p) { return p.is_use_bluetooth_; }
  static bool BackgroundWhileStopped(TavoLivePusher& p) {
    std::lock_guard<std::mutex> lock(p.mutex_);
    return p.is_background_with_stop_push_;
  }
  // The streaming mode's repeat timer.
  static void SetStreamingTimerPeriodMs(int64_t ms) {
    TavoLivePusher::streaming_timer_period_ms_ = ms;
  }
  static void SetReconnectCountdownMs(int64_t ms) {
    TavoLivePusher::reconnect_countdown_ms_ = ms;
  }
  static bool HasStreamingTimer(TavoLivePusher& p) {
    std::lock_guard<std::mutex> lock(p.stream_mutex_);
    return p.streaming_timer_ != nullptr;
  }
  static bool SyncStreamingTimer(TavoLivePusher& p) {
    return p.SyncStreamingTimer();
  }
  static void StreamingTimerTick(TavoLivePusher& p) { p.StreamingTimerTick(); }
  // An engine event, delivered as the engine delivers it.
  static void RaiseEvent(TavoLivePusher& p,
                         uint32_t code,
                         avcore::LivePusherCallbackData data) {
    TavoLivePusher::OnEngineEvent(static_cast<int>(code), data, p.sink_.get());
  }
  static bool ScreenSizeChecked(TavoLivePusher& p) {
    std::lock_guard<std::mutex> lock(p.stream_mutex_);
    return p.is_check_size_for_screen_;
  }
  // The screen push writes the config's sample-buffer size from the
  // extension's threads under the stream lock; the test reads it the same
  // way.
  static TavoSize SampleBufferSize(TavoLivePusher& p) {
    std::lock_guard<std::mutex> lock(p.stream_mutex_);
    return p.config_->sampleBufferSize;
  }
  static bool ExternSampleBufferSize(TavoLivePusher& p) {
    std::lock_guard<std::mutex> lock(p.stream_mutex_);
    return p.config_->enableExternSampleBufferSize;
  }
  static int ScreenShortSide(int resolution, const std::string& model) {
    return TavoLivePusher::ScreenShortSide(resolution, model);
  }
  // Returns once every picture handed to the pusher before the call has
  // left the render, composed or dropped (with `output`, also the encoder
  // and the RTMP output): each stage runs what it holds, in the order the
  // pictures travel. A state change made after it (a mixed view mirrored
  // or removed) cannot reach those pictures, which a render that lags
  // behind its input would otherwise let it do.
  static void WaitForFedPictures(TavoLivePusher& p, bool output = false) {
    auto* e = p.native_pusher_.get();
    using N = engine::NativeLivePusher;
    for (auto slot : {N::kSlotCustomVideo, N::kSlotVideoRender,
                      N::kSlotVideoEncoder, N::kSlotRtmpPusher}) {
      if (!output && slot == N::kSlotVideoEncoder)
        break;
      if (auto plugin = e->slots_.plugin(slot))
        plugin->GetTaskQueue()->Flush(false, true);
    }
  }
  // Pictures the render has composed into the output so far.
  static int64_t ComposedPictures(TavoLivePusher& p) {
    auto render = std::dynamic_pointer_cast<avcore::VideoRenderPlugin>(
        p.native_pusher_->slots_.plugin(
            engine::NativeLivePusher::kSlotVideoRender));
    return render ? render->context().output_frames.load() : 0;
  }
  // Runs what the pusher queue holds now (and what that posts).
  static void Drain(TavoLivePusher& p) {
    for (int i = 0; i < 3; ++i)
      p.native_pusher_->task_queue()->Flush(true, false);
  }
};

#endif  // API_PUSHER_TAVO_LIVE_PUSHER_TEST_PEER_H_
