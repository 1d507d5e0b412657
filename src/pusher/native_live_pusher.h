// The live pusher engine: builds the plugin pipeline from a push
// configuration, owns the pusher queue "live_pusher_tid" on which its stream
// operations and the event delivery to the application run, and turns the
// plugins' messages into application events.
//
//   engine::NativeLivePusher pusher;
//   pusher.InitWithConfig(config, &OnEvent, app);  // on the app's thread
//   ...
//   pusher.UnInit();
#ifndef PUSHER_NATIVE_LIVE_PUSHER_H_
#define PUSHER_NATIVE_LIVE_PUSHER_H_

#include <array>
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
#include "core/plugin_interface.h"
#include "core/serial_task_queue.h"
#include "pusher/engine_plugins.h"
#include "pusher/live_custom_filter.h"
#include "pusher/live_pusher_config.h"

namespace avcore {
class DispatcherLooperId;
}

namespace engine {

// Events the engine emits itself.
inline constexpr uint64_t kEventInitialized = 0xf0030201;
inline constexpr uint64_t kEventPushRestarted = 0xf0030206;
inline constexpr uint64_t kEventFpsChanged = 0xf003020a;
inline constexpr uint64_t kEventPreviewStarted = 0xf0030202;
inline constexpr uint64_t kEventPreviewStopped = 0xf0030203;
inline constexpr uint64_t kEventGlContextAttached = 0xf003020c;
inline constexpr uint64_t kEventGlContextDetached = 0xf003020d;
inline constexpr uint64_t kEventPushStarted = 0xf0030901;
inline constexpr uint64_t kEventFpsTooLow = 0x30020303;
inline constexpr uint64_t kEventDownToRtmp = 0x3002090a;
// The id of a message nothing maps to an event.
inline constexpr uint64_t kEventUnmapped = 65534;
inline constexpr int32_t kVideoEncoderError = 0x10003006;
inline constexpr int32_t kVideoEncoderFpsRequest = 0x10003002;

inline constexpr int kReturnSuccess = 0;
inline constexpr int kReturnBadArgument = -2;
inline constexpr int kReturnInvalidState = -4;

inline constexpr int kPluginSlotCount = 13;
inline constexpr int kStatisticsColumns = 8;
inline constexpr int kStatisticsRows = 15;

class NativeLivePusher {
 public:
  enum State : int32_t { kIdle = 1, kInitialized = 2, kPreviewing = 3 };

  NativeLivePusher();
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

  // Public calls, from any thread. The synchronous form runs the body on
  // the pusher queue and waits (inline when already there) and returns its
  // result reduced to 0, -2, -4 or -1; the asynchronous form returns what
  // posting the body returned.
  int StartPreview(void* view, int width, int height, bool sync);
  int StopPreview();

  // The application's hooks. The bridges live as long as the engine, so
  // they can be set again after UnInit; UnInit only forgets the user data.
  int SetCustomFilter(void* user_data,
                      CustomFilterBridge::CreateFn create,
                      CustomFilterBridge::ProcessFn process,
                      CustomFilterBridge::DestroyFn destroy);
  int SetCustomDetector(void* user_data,
                        CustomDetectorBridge::CreateFn create,
                        CustomDetectorBridge::ProcessFn process,
                        CustomDetectorBridge::DestroyFn destroy);
  int SetAudioDataObserver(AudioObserverBridge::DataFn fn, void* user_data);
  const std::shared_ptr<CustomFilterBridge>& custom_filter() const {
    return custom_filter_;
  }
  const std::shared_ptr<CustomDetectorBridge>& custom_detector() const {
    return custom_detector_;
  }

  // Video canvas and snapshots. InitVideoCanvas runs on the pusher queue:
  // 0, -1 (no GL context), -2 (no canvas plugin) or the canvas's error.
  int InitVideoCanvas();
  void Snapshot(int32_t count, int32_t interval_ms);
  int SetSnapshotCallback(SnapshotCallback::Fn fn, void* user_data);
  const std::shared_ptr<SnapshotCallback>& snapshot_callback() const {
    return snapshot_callback_;
  }

  // The thirteen plugin slots, empty ones included, in slot order.
  std::vector<std::shared_ptr<avcore::PluginInterface>> GetPluginList();

  // Event delivery.
  void InitEventNotify(avcore::LivePusherEventCallback callback,
                       void* user_data);
  // On the thread that sent the message: 0, or -2 for a null message and
  // for one no event maps to.
  int PluginMsgProcess(const std::shared_ptr<const avcore::PluginMsg>& msg);
  void NotifyEvent(uint64_t event_id,
                   int32_t value0 = 0,
                   int32_t value1 = 0,
                   int32_t value2 = 0,
                   int32_t value3 = 0,
                   int32_t value4 = 0,
                   int64_t value5 = 0,
                   const std::string& text0 = std::string(),
                   const std::string& text1 = std::string());
  // From now on no new event reaches the application.
  void ClearEventUserData();

  // Holds plugin events back until the push is up again.
  void SetRestarting(bool restarting) { is_restarting_ = restarting; }
  bool is_restarting() const { return is_restarting_; }
  void SetPaused(bool paused) { is_paused_ = paused; }

  int32_t state() const { return state_; }
  bool initialized() const { return initialized_; }
  avcore::LivePusherConfig config() const;
  const std::shared_ptr<avcore::SerialTaskQueue>& task_queue() const {
    return task_queue_;
  }
  avcore::MicroCoreHandler* micro_core() { return &micro_core_; }
  // Which per-queue measurements the statistics pass takes for a plugin
  // type; fixed at construction.
  bool StatisticsSelected(int type_id, int column) const;

 private:
  friend class NativeLivePusherTestPeer;

  // Slot positions, in the order every walk over the plugins visits them.
  enum Slot : int {
    kSlotAudioDevice,
    kSlotAudioProcess,
    kSlotLivePlayer,
    kSlotAudioEncoder,
    kSlotCaptureVideo,
    kSlotVideoEncoder,
    kSlotVideoRender,
    kSlotVideoCanvas,
    kSlotNuboPusher,
    kSlotCustomVideo,
    kSlotRtmpPusher,
    kSlotVideoDetect,
    kSlotVideoSharp,
  };
  static const int kSlotTypeIds[kPluginSlotCount];

  std::shared_ptr<avcore::PluginInterface> plugin(Slot slot);

  // The call pattern.
  int InvokeSync(const rtc::Location& location, std::function<int()> body);
  int PostAsync(const rtc::Location& location, std::function<void()> body);
  static int Normalise(int result);

  // Preview steps, on the pusher queue.
  int StartPreviewBody(void* view, int width, int height);
  int StartPreviewInternal();
  int StopPreviewInternal();
  int InitVideoCapture();
  int UnInitVideoCapture();
  int StartVideoCapture();
  int StopVideoCapture();
  int InitVideoRender(bool preview);
  int InitAudioCapture();
  int UninitAudioCapture();
  int StartAudioCapture(bool start_device, bool start_playout);
  int StopAudioCapture();
  AudioCaptureParams AudioParams() const;
  int UnInitVideoRender();
  // Drops the plugin's queued media.
  static void Drain(const std::shared_ptr<avcore::PluginInterface>& p);
  // Creates, stores and initialises the plugin of `slot`.
  std::shared_ptr<avcore::PluginInterface> CreateAndInit(Slot slot);
  // Takes down everything a failed init built (links, plugins).
  void UndoInit();
  int UnInitBody();
  void UnInitAllPlugins();
  void FetchCloudConfig(const std::string& package_name);

  bool OnEventNotifyReq(const avcore::PluginMsg& msg, uint64_t* event_id);
  bool OnCaptureEventNotifyReq(const avcore::PluginMsg& msg,
                               uint64_t* event_id);
  bool OnVideoEncoderStateRsp(const avcore::PluginMsg& msg,
                              uint64_t* event_id,
                              avcore::LivePusherCallbackData* data);

  std::atomic<bool> initialized_{false};
  std::atomic<bool> plugins_uninited_{false};
  std::atomic<int32_t> state_{0};
  std::atomic<bool> is_pushing_{false};
  // Read and cleared on plugin threads, set by the restart.
  std::atomic<bool> is_restarting_{false};
  std::atomic<bool> is_fps_cut_{false};
  std::atomic<bool> is_paused_{false};

  avcore::MicroCoreHandler micro_core_;
  std::shared_ptr<avcore::SerialTaskQueue> task_queue_;

  // Plugin threads read the slots while the engine fills them.
  mutable std::mutex plugins_mutex_;
  std::array<std::shared_ptr<avcore::PluginInterface>, kPluginSlotCount>
      plugins_;  // guarded by plugins_mutex_

  mutable std::mutex config_mutex_;
  avcore::LivePusherConfig config_;  // guarded by config_mutex_

  std::atomic<avcore::LivePusherEventCallback> event_callback_{nullptr};
  std::atomic<void*> event_user_data_{nullptr};

  // Pusher-queue state.
  void* preview_view_ = nullptr;
  int32_t preview_width_ = 0;
  int32_t preview_height_ = 0;
  int32_t canvas_mode_ = 0;
  std::map<int, int32_t> frame_view_ids_;  // by source plugin id

  const std::shared_ptr<CustomFilterBridge> custom_filter_ =
      std::make_shared<CustomFilterBridge>();
  const std::shared_ptr<CustomDetectorBridge> custom_detector_ =
      std::make_shared<CustomDetectorBridge>();
  const std::shared_ptr<SnapshotCallback> snapshot_callback_ =
      std::make_shared<SnapshotCallback>();
  std::mutex observer_mutex_;
  std::shared_ptr<AudioObserverBridge> audio_observer_;  // observer_mutex_

  bool use_audio_process_ = true;
  bool use_audio_capture_ = true;

  bool statistics_table_[kStatisticsRows][kStatisticsColumns] = {};
  std::shared_ptr<avcore::DispatcherLooperId> looper_task_;
};

}  // namespace engine

#endif  // PUSHER_NATIVE_LIVE_PUSHER_H_
