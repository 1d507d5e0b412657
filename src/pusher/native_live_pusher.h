// The live pusher engine: builds the plugin pipeline from a push
// configuration, owns the pusher queue "live_pusher_tid" on which its stream
// operations and the event delivery to the application run, and composes
// the parts that do the work. The life cycle and push calls are its own;
// the settings, overlays, stream media, hooks and events are reached
// through the part that owns them.
//
//   engine::NativeLivePusher pusher;
//   pusher.InitWithConfig(config, &OnEvent, app);  // on the app's thread
//   pusher.camera().SwitchCamera();
//   ...
//   pusher.UnInit();
#ifndef PUSHER_NATIVE_LIVE_PUSHER_H_
#define PUSHER_NATIVE_LIVE_PUSHER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/rtc_base/location.h"
#include "core/micro_core.h"
#include "core/serial_task_queue.h"
#include "pusher/app_hooks.h"
#include "pusher/audio_capture.h"
#include "pusher/audio_settings.h"
#include "pusher/camera_settings.h"
#include "pusher/event_delivery.h"
#include "pusher/live_pusher_config.h"
#include "pusher/live_status.h"
#include "pusher/overlays.h"
#include "pusher/part_host.h"
#include "pusher/plugin_slots.h"
#include "pusher/preview.h"
#include "pusher/push_session.h"
#include "pusher/statistics_looper.h"
#include "pusher/stream_input.h"
#include "pusher/stream_mode.h"
#include "pusher/video_canvas.h"
#include "pusher/video_settings.h"

namespace avcore {
class CrashManager;
struct LivePushStatusInfo;
}  // namespace avcore

class TavoLivePusherTestPeer;

namespace engine {

// The parts reach the engine only through the interfaces of part_host.h.
class NativeLivePusher : private PartHost,
                         private PushView,
                         private SessionHost,
                         private PreviewHost {
 public:
  enum State : int32_t {
    kIdle = kStateIdle,
    kInitialized = kStateInitialized,
    kPreviewing = kStatePreviewing
  };

  // The plugins come from `plugins`; a factory left empty leaves its slot
  // empty.
  explicit NativeLivePusher(PluginSet plugins);
  virtual ~NativeLivePusher();
  NativeLivePusher(const NativeLivePusher&) = delete;
  NativeLivePusher& operator=(const NativeLivePusher&) = delete;

  static std::string GetSdkVersion();
  // HOME + "/Library/Caches/TavoLivePusher_Cache/", created (0700) when it
  // is not writable; empty without HOME.
  static std::string GetCacheDir();

  // On the application's thread. 0; -2 without a callback; -4 when already
  // initialised; or the failing step's code, with everything built so far
  // taken down again.
  int InitWithConfig(const avcore::LivePusherConfig& config,
                     avcore::LivePusherEventCallback callback,
                     void* user_data);
  // 0, or -4 when not initialised. Runs on the pusher queue and waits.
  int UnInit();

  // The application's own media in place of camera and microphone (see
  // StreamMode). InitStream, on the application's thread: as
  // InitWithConfig, failing only in the audio steps. The others run on the
  // pusher queue and wait; DestroyStream leaves the plugins until the
  // engine goes.
  int InitStream(const avcore::LivePusherConfig& config,
                 avcore::LivePusherEventCallback callback,
                 void* user_data);
  void DestroyStream();
  int StartPushStream(const char* url);
  int StartPreviewStream(void* view, int width, int height, bool full);
  int StopPreviewStream();
  int StopPushStream();

  // From any thread. The synchronous form runs the body on the pusher
  // queue and waits (inline when already there) and returns its result
  // reduced to 0, -2, -4 or -1; the asynchronous form returns what posting
  // the body returned.
  int StartPreview(void* view, int width, int height, bool sync);
  int StopPreview();

  // Push control (see PushSession). StartPush returns the body's result as
  // it is: 0, -2 (no URL, or not an rtmp or nubo one), -4 (not previewing),
  // -5 (already pushing) or the failing step's code. StopPush is always 0.
  // Restart waits `delay_ms` when pushing; ReconnectPush refuses (-2) a URL
  // of the other scheme than the running push; Pause returns the refusing
  // step's code, also raised as a capture-invalid-state event.
  int StartPush(const char* url, bool sync);
  int StopPush();
  // Any thread, before StopPush: ends a connect or reconnection in progress
  // at once (a stream that is up is left to StopPush).
  void AbortConnect();
  int Restart(bool sync, int delay_ms);
  int ReconnectPush(const char* url, bool sync);
  int Pause();
  int Resume(bool sync);
  bool is_pushing() const override { return session_.is_pushing(); }
  bool is_paused() const override { return session_.is_paused(); }

  // The parts that own the other calls.
  CameraSettings& camera() { return camera_; }
  VideoSettings& video() { return video_; }
  AudioSettings& audio() { return audio_; }
  Overlays& overlays() { return overlays_; }
  StreamInput& stream() { return stream_; }
  AppHooks& hooks() { return hooks_; }
  EventDelivery& events() { return events_; }
  const StatisticsLooper& looper() const { return looper_; }
  // The statistics pass's quality mode (bitrate range and frame rate for
  // the encoding size); runs on the pusher queue and waits.
  void SetQualityMode(int mode);

  // Pusher queue; see VideoCanvas::Init.
  int InitVideoCanvas() override { return canvas_.Init(); }

  // The thirteen plugin slots, empty ones included, in slot order.
  std::vector<std::shared_ptr<avcore::PluginInterface>> GetPluginList();

  int32_t state() const override { return state_; }
  bool initialized() const override { return initialized_; }
  avcore::LivePusherConfig config() const override;
  const std::shared_ptr<avcore::SerialTaskQueue>& task_queue() const override {
    return task_queue_;
  }
  avcore::MicroCoreHandler* micro_core() override { return &micro_core_; }

  // See LiveStatus.
  int GetLiveInfo(avcore::LivePushStatusInfo* info) {
    return status_.GetLiveInfo(info);
  }
  std::string GetTraceId() { return status_.GetTraceId(); }
  // Process-wide. SetLogPath is true when file logging runs.
  static void SetLogLevel(int level);
  static void SetConsoleEnabled(bool enabled);
  static bool SetLogPath(const std::string& folder, int max_part_size_kb);
  static void SetCommonParamsCachePath(const std::string& folder);
  static void SetCommonParams(const std::map<std::string, std::string>& params);

 private:
  friend class NativeLivePusherTestPeer;
  friend class PushControlTestPeer;
  friend class ::TavoLivePusherTestPeer;

  using enum PluginSlot;
  // PartHost, PushView, SessionHost and PreviewHost.
  std::shared_ptr<avcore::ExternVideoPacketInfo> extern_video_info()
      const override;
  int EditConfig(
      const std::function<int(avcore::LivePusherConfig&)>& edit) override;
  PluginControls Controls() const override { return slots_.Controls(); }
  std::shared_ptr<avcore::PluginInterface> Plugin(int type_id) override {
    return slots_.Plugin(type_id);
  }
  std::shared_ptr<avcore::PluginInterface> MakePlugin(int type_id) override {
    return slots_.MakePlugin(type_id);
  }
  int InvokeSync(const rtc::Location& location,
                 std::function<int()> body) override;
  int Post(const rtc::Location& location,
           const char* name,
           std::function<void()> body) override;
  std::shared_ptr<avcore::PluginInterface> PushOutput() override;
  std::shared_ptr<avcore::OutputControl> PushOutputControl() override;
  void RaiseEvent(uint64_t, int32_t, int32_t, int32_t, int32_t) override;
  void RaiseTextEvent(uint64_t, int32_t, const std::string&) override;
  // kEncoderInputMemory or kEncoderInputPixelBuffer.
  int32_t EncoderInputFormat(const avcore::LivePusherConfig& cfg) override;
  int StopPreviewForRestart() override { return preview_.StopInternal(); }
  int StartPreviewForRestart() override { return preview_.StartInternal(); }
  void SetRestarting(bool on) override { events_.SetRestarting(on); }
  void SetPreviewing() override { state_ = kPreviewing; }
  void RaiseContextEvent(uint64_t event_id, int64_t context) override;
  void SetState(int32_t state) override { state_ = state; }
  void StopPushForPreview() override;

  // The set-up InitWithConfig and InitStream share, in this order: event
  // callback and configuration, quality mode and bitrate monitor, cloud
  // configuration, crash manager.
  void InitCommon(const avcore::LivePusherConfig& config,
                  avcore::LivePusherEventCallback callback,
                  void* user_data);
  // The end of a successful init: the engine is initialised.
  void FinishInit();
  int UnInitBody();

  std::atomic<bool> initialized_{false};
  std::atomic<int32_t> state_{kIdle};
  avcore::MicroCoreHandler micro_core_;
  std::shared_ptr<avcore::SerialTaskQueue> task_queue_;
  PluginSlots slots_;
  mutable std::mutex config_mutex_;
  avcore::LivePusherConfig config_;  // guarded by config_mutex_
  // Made by the first init, dropped (uninstalled) by UnInit.
  std::shared_ptr<avcore::CrashManager> crash_manager_;

  // The parts. `*this` is passed as the host interfaces each one takes
  // (PartHost, PushView, SessionHost, PreviewHost), never as the engine.
  AudioCapture audio_capture_{*this};
  AudioSettings audio_{*this, audio_capture_};
  EventDelivery events_{*this, *this, audio_};
  AppHooks hooks_{*this};
  StatisticsLooper looper_{*this, *this};
  PushSession session_{*this, *this, *this, looper_};
  CameraSettings camera_{*this};
  VideoSettings video_{*this, looper_.bitrate_monitor()};
  Overlays overlays_{*this, *this};
  VideoCanvas canvas_{*this, *this};
  Preview preview_{*this, *this, canvas_, hooks_};
  StreamInput stream_{*this, *this};
  StreamMode stream_mode_{
      *this, *this, *this,
      StreamMode::Parts{preview_, canvas_, session_, audio_capture_}};
  LiveStatus status_{*this, *this, looper_};
};

}  // namespace engine

#endif  // PUSHER_NATIVE_LIVE_PUSHER_H_
