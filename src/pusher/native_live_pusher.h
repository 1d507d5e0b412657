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
#include "pusher/audio_settings.h"
#include "pusher/bitrate_monitor.h"
#include "pusher/camera_settings.h"
#include "pusher/live_custom_filter.h"
#include "pusher/live_pusher_config.h"
#include "pusher/overlays.h"
#include "pusher/part_host.h"
#include "pusher/plugin_set.h"
#include "pusher/plugin_slots.h"
#include "pusher/preview.h"
#include "pusher/push_session.h"

namespace platform {
class CVPixelBuffer;
using CVPixelBufferRef = CVPixelBuffer*;
}  // namespace platform
#include "pusher/statistics_looper.h"
#include "pusher/stream_input.h"
#include "pusher/video_canvas.h"
#include "pusher/video_settings.h"

namespace avcore {
class CrashManager;
class ExternVideoPacketInfo;
struct LivePushStatusInfo;
}  // namespace avcore

class TavoLivePusherTestPeer;

namespace engine {

// Events the engine emits itself.
inline constexpr uint64_t kEventInitialized = 0xf0030201;
inline constexpr uint64_t kEventPushRestarted = 0xf0030206;
inline constexpr uint64_t kEventPreviewStarted = kEventPreviewStartedId;
inline constexpr uint64_t kEventPreviewStopped = kEventPreviewStoppedId;
inline constexpr uint64_t kEventGlContextAttached = kEventGlContextAttachedId;
inline constexpr uint64_t kEventGlContextDetached = kEventGlContextDetachedId;
inline constexpr uint64_t kEventPushStarted = 0xf0030901;
inline constexpr uint64_t kEventDownToRtmp = 0x3002090a;
// The id of a message nothing maps to an event.
inline constexpr uint64_t kEventUnmapped = 65534;
inline constexpr int32_t kVideoEncoderError = 0x10003006;
inline constexpr int32_t kVideoEncoderFpsRequest = 0x10003002;

// Its parts reach it through PartHost alone.
class NativeLivePusher : private PartHost,
                         private PushView,
                         private SessionHost {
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

  // The application's own media in place of camera and microphone. On the
  // application's thread: 0; -2 without a callback; -4 when already
  // initialised; or the failing audio step's code.
  int InitStream(const avcore::LivePusherConfig& config,
                 avcore::LivePusherEventCallback callback,
                 void* user_data);
  // Unlinks the stream's chains and tears the canvas down (pusher queue,
  // waits); the plugins stay until the engine goes.
  void DestroyStream();
  // Pusher queue, waits. See PushSession::StartPushStreamInternal.
  int StartPushStream(const char* url);
  // Pusher queue, waits: 0, -4 (not initialised or not in state 2), or the
  // preview step's result.
  int StartPreviewStream(void* view, int width, int height, bool full);
  // Pusher queue, waits: 0, -1, -2 or -4 (not previewing).
  int StopPreviewStream();
  // Pusher queue, waits: 0, -4 (not pushing) or -1.
  int StopPushStream();
  // Media of the stream. Each takes ownership of what it is given (a
  // malloc'd block, one pixel buffer reference) and releases it on every
  // refusal. Raw frames go through the pusher queue; the others are handed
  // on from the caller's thread.
  void InputStreamVideoData(void* data,
                            int size,
                            int64_t pts,
                            int width,
                            int height,
                            int stride,
                            int rotation);
  void InputStreamPixelBuffer(platform::CVPixelBufferRef buffer,
                              int width,
                              int height,
                              const int32_t strides[4],
                              int64_t pts,
                              int rotation);
  // The application's own encoded video (`data` is copied, then freed),
  // to the current push's output.
  void InputEncodedVideoData(void* data,
                             int size,
                             int64_t pts,
                             int64_t dts,
                             int frame_type,
                             int width,
                             int height);
  // The application's PCM (malloc'd, `size` bytes, 16-bit samples), owned
  // from here; true when the audio process plugin took it.
  bool InputStreamAudioData(int16_t* pcm,
                            int size,
                            int sample_rate,
                            int channels,
                            int64_t pts);
  int32_t external_audio_source_id() const {
    return stream_.external_audio_source_id();
  }

  // Mixed audio streams: extra sources of the audio process plugin's mixer.
  // From any thread. The ssrc, or -4 (state, no audio process plugin,
  // video only, or a format other than 1).
  int AddMixAudioStream(int format, int sample_rate, int channels);
  // Takes ownership of `pcm` (malloc'd); true when the mixer took it.
  bool InputMixAudioStreamData(int ssrc, int16_t* pcm, int size, int64_t pts);
  void RemoveMixAudioStream(int ssrc);
  // Mixed video streams: pictures of the application that the render
  // plugin draws as small views into the pushed picture. From any thread.
  // The stream's id (the render's view id), or -4 (state, no render plugin,
  // audio only), the code of a failed link or view request, or -1 when the
  // render made no view (any texture made for it is destroyed again).
  int AddMixVideoStream(const avcore::CustomVideoConfig& config);
  // Takes ownership of `data` (malloc'd, `size` bytes) and releases it on
  // every refusal.
  void InputMixVideoStreamData(int video_id,
                               void* data,
                               int size,
                               int64_t pts,
                               int width,
                               int height,
                               int stride,
                               int rotation);
  // The render's result, or -4 (state, no render plugin, audio only).
  int MixVideoChangePosition(int video_id, float x, float y, float w, float h);
  // Brings the stream's mirror to `mirror` (nothing changes when it is
  // there): the render's result, -1 without a render plugin, -4 (state,
  // audio only).
  int MixVideoMirror(int video_id, bool mirror);
  // In any state once the plugins exist: the stream's texture, view and
  // source go.
  void RemoveMixVideoStream(int video_id);

  // Raw frames dropped for a size other than the encoding size while no
  // render plugin scales them.
  int64_t stream_size_drops() const { return stream_.stream_size_drops(); }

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
                      CustomFilterBridge::DestroyFn destroy,
                      CustomFilterBridge::ActiveFn active = nullptr);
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
  int InitVideoCanvas() override { return canvas_.Init(); }
  // Undoes InitVideoCanvas (pusher queue); 0, also when there is nothing
  // to undo.
  int UninitVideoCanvas() { return canvas_.Uninit(); }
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
  // Returns once the events raised before the call (also those a body
  // queued before it raises when it runs) have reached the event callback.
  // Does nothing on the pusher queue, where they run after the current
  // task.
  void DeliverPendingEvents();

  // Holds plugin events back until the push is up again.
  void SetRestarting(bool restarting) override { is_restarting_ = restarting; }
  bool is_restarting() const { return is_restarting_; }
  void SetPaused(bool paused) { session_.SetPaused(paused); }

  int32_t state() const override { return state_; }
  bool initialized() const override { return initialized_; }
  avcore::LivePusherConfig config() const override;
  const std::shared_ptr<avcore::SerialTaskQueue>& task_queue() const override {
    return task_queue_;
  }
  avcore::MicroCoreHandler* micro_core() override { return &micro_core_; }
  // Which per-queue measurements the statistics pass takes for a plugin
  // type; fixed at construction.
  bool StatisticsSelected(int type_id, int column) const;

  // Push control and the once-a-second statistics pass.
  static constexpr uint64_t kEventPushPaused = kEventPushPausedId;
  static constexpr uint64_t kEventPushResumed = kEventPushResumedId;
  static constexpr uint64_t kEventVideoEncoderReady = kEventVideoEncoderReadyId;
  static constexpr uint64_t kEventBitrateChanged = kEventBitrateChangedId;
  static constexpr uint64_t kEventResolutionChanged = kEventResolutionChangedId;
  static constexpr uint64_t kEventScreenBitrate = kEventScreenBitrateId;
  static constexpr uint64_t kEventMediaInfo = kEventMediaInfoId;
  static constexpr uint64_t kEventPushSetupUrl = kEventPushSetupUrlId;
  // What an output raises when its connect fails; the engine raises it too
  // for a URL no output serves.
  static constexpr uint64_t kEventPushConnectError = kEventPushConnectErrorId;
  // A pause the capture or the render refused ("capture invalid state"),
  // its cause in the first text.
  static constexpr uint64_t kEventCaptureInvalidState =
      kEventCaptureInvalidStateId;
  static constexpr int kReturnAlreadyPushing = engine::kReturnAlreadyPushing;
  // The synchronous forms run the body on the pusher queue and wait.
  // StartPush returns the body's result as it is: 0, -2 (no URL, or not an
  // rtmp or nubo one), -4 (not previewing), -5 (already pushing) or the
  // failing step's code.
  int StartPush(const char* url, bool sync);
  // Always 0; the body runs on the pusher queue.
  int StopPush();
  // Stops and starts preview and push again, after `delay_ms` when pushing.
  int Restart(bool sync, int delay_ms);
  // -2 also for a URL of the other scheme than the running push.
  int ReconnectPush(const char* url, bool sync);
  // Runs the body: 0, -4 (not previewing) or the code of the step that
  // refused, which also raises kEventCaptureInvalidState.
  int Pause();
  int Resume(bool sync);
  // Bitrate range and frame rate of the quality mode for the encoding
  // size; runs on the pusher queue.
  void SetQualityMode(int mode);
  bool is_pushing() const override { return session_.is_pushing(); }
  bool is_paused() const override { return session_.is_paused(); }
  // What the last statistics pass sampled.
  using LooperFigures = engine::LooperFigures;
  LooperFigures looper_figures() const;
  const std::shared_ptr<BitrateMonitor>& bitrate_monitor() const {
    return looper_.bitrate_monitor();
  }

  // Camera, video and status settings.
  // Synchronous: each body runs on the pusher queue and waits. The camera
  // calls return the capture plugin's result (-1 without a capture plugin),
  // or -4 when not previewing (SetCameraZoom: not initialised) or when the
  // push is audio-only.
  int SwitchCamera();
  int SetCameraAutoFocus(bool auto_focus);
  int SetCameraFocusOnPoint(bool auto_focus, float x, float y);
  int SetCameraZoom(float zoom);
  int SetCameraExposure(float exposure);
  int SetFlash(bool flash);
  // The capture plugin's value; 0.0 when refused or without the plugin.
  float GetCameraMaxZoom();
  float GetCameraExposure();
  float GetCameraMinExposure();
  float GetCameraMaxExposure();
  // The settings below return 0 or the plugin's result, -4 (state, push
  // of the other medium only), -2 (bad size) or -1 (logged) when the
  // plugin they drive is absent. The render toggles its mirrors: only a
  // change is passed on.
  int SetPushMirror(bool mirror);
  int SetPreviewMirror(bool mirror);
  int SetDisplayMode(int mode);
  // While pushing only; kbit/s.
  int SetMaxVideoBitrate(int max_bitrate_kbps);
  int SetMinVideoBitrate(int min_bitrate_kbps);
  // Sizes of 0 or less are refused.
  int ChangeResolution(int width, int height);
  int ChangeCustomVideoResolution(int width, int height);
  // Marks the push as application-encoded (screen push): status and
  // bitrate control read the statistics of that input from now on.
  void SetIosScreenPusherFlag();
  // The statistics of application-encoded video; null until the flag is
  // set. With the flag, a bitrate the control applies is also stored here
  // (SetTargetBitrate) for the application to read.
  std::shared_ptr<avcore::ExternVideoPacketInfo> extern_video_info()
      const override;

  // Audio settings and background music. The setters run on the pusher
  // queue and wait and return as the video settings do; the music calls
  // post their task there.
  int SetMute(bool mute);
  int SetHeadSet(bool on);
  int SetCaptureAudioVolume(int volume);
  int SetBackgroundMusicVolume(int volume);
  int setEarsBack(bool on);
  int setDenoise(bool on);
  int SetVoiceChangerPreMode(int mode);
  int SetVoiceReverbPreMode(int mode);
  void startBGMAsync(const char* path);
  void stopBGM();
  void pauseBGM();
  void resumeBGM();
  void setBGMLoop(bool loop);
  bool bgm_playing() const { return audio_.bgm_playing(); }

  // Overlays, still images and SEI. Each checks that the engine is
  // initialised and previewing (and not audio-only) and runs on the
  // caller's thread unless noted. Pixel blocks and their ownership pass in
  // with the call: a refusal frees them, the render frees them after use.
  void SetWaterMarkVisible(bool visible);
  void AddWaterMark(const char* path,
                    float width,
                    float height,
                    float x,
                    float y);
  // `stride` is the row length in pixels.
  void AddWaterMarkBuffer(avcore::PixelBlock buffer,
                          int width,
                          int height,
                          int stride,
                          float x,
                          float y,
                          float w,
                          float h);
  // The add-on id, or -1. Waits for the render queue.
  int AddAnimatedImages(const char* path,
                        int64_t start_time,
                        int64_t duration,
                        int rotation,
                        bool flip,
                        float x,
                        float y,
                        float w,
                        float h);
  void RemoveAnimatedImages(int id);
  // Posted to the pusher queue: the pictures shown while paused and while
  // the network is poor (either may be null).
  void AddPushImage(avcore::PixelBlock pause_image,
                    int width,
                    int height,
                    int stride,
                    avcore::PixelBlock network_image,
                    int width1,
                    int height1,
                    int stride1);
  // A copy of `size` bytes goes to the output of the current push only.
  void AddSeiInfo(const char* info,
                  int size,
                  int repeat,
                  int delay,
                  bool key_frame_only,
                  bool gdelay);
  // The longest SEI payload an output takes.
  static constexpr int kMaxSeiBytes = Overlays::kMaxSeiBytes;

  // 0; -4 when not previewing (the record is left alone); -2 for null.
  int GetLiveInfo(avcore::LivePushStatusInfo* info);
  // The Nubo output's trace id; empty without one.
  std::string GetTraceId();
  // Process-wide.
  static void SetLogLevel(int level);
  static void SetConsoleEnabled(bool enabled);
  // True when file logging runs.
  static bool SetLogPath(const std::string& folder, int max_part_size_kb);
  static void SetCommonParamsCachePath(const std::string& folder);
  static void SetCommonParams(const std::map<std::string, std::string>& params);

 private:
  friend class NativeLivePusherTestPeer;
  friend class PushControlTestPeer;
  friend class ::TavoLivePusherTestPeer;

  using enum PluginSlot;
  using Slot = PluginSlot;
  static constexpr const int* kSlotTypeIds = PluginSlots::kTypeIds;

  std::shared_ptr<avcore::PluginInterface> plugin(Slot slot) {
    return slots_.plugin(slot);
  }
  // The control of a slot's plugin, null when the plugin is absent.
  template <class C>
  std::shared_ptr<C> control(std::shared_ptr<C> PluginControls::*member) const {
    return slots_.control(member);
  }
  // PartHost.
  int EditConfig(
      const std::function<int(avcore::LivePusherConfig&)>& edit) override;
  PluginControls Controls() const override { return slots_.Controls(); }
  std::shared_ptr<avcore::PluginInterface> Plugin(int type_id) override {
    return slots_.Plugin(type_id);
  }
  std::shared_ptr<avcore::PluginInterface> MakePlugin(int type_id) override {
    return slots_.MakePlugin(type_id);
  }
  int Post(const rtc::Location& location,
           const char* name,
           std::function<void()> body) override;
  // What the encoder takes (and the render or canvas draws for it):
  // kEncoderInputMemory or kEncoderInputPixelBuffer.
  int32_t EncoderInputFormat(const avcore::LivePusherConfig& cfg) override;
  int StopPreviewForRestart() override { return preview_.StopInternal(); }
  void SetPreviewing() override { state_ = kPreviewing; }
  int StartPreviewForRestart() override { return preview_.StartInternal(); }
  void RaiseTextEvent(uint64_t event_id,
                      int32_t value0,
                      const std::string& text) override {
    NotifyEvent(event_id, value0, 0, 0, 0, 0, 0, text);
  }

  // The output of the current push URL's scheme (null when none).
  std::shared_ptr<avcore::PluginInterface> PushOutput() override;
  std::shared_ptr<avcore::OutputControl> PushOutputControl() override;
  void RaiseEvent(uint64_t event_id,
                  int32_t value0,
                  int32_t value1,
                  int32_t value2,
                  int32_t value3) override;
  // Status, on the pusher queue.
  int GetLiveInfoBody(avcore::LivePushStatusInfo* info);
  std::string StatusText();

  // The call pattern.
  int InvokeSync(const rtc::Location& location,
                 std::function<int()> body) override;
  int PostAsync(const rtc::Location& location, std::function<void()> body);
  static int Normalise(int result);

  // Audio capture steps, on the pusher queue.
  int InitAudioCapture();
  int UninitAudioCapture();
  int StartAudioCapture(bool start_device, bool start_playout);
  int StopAudioCapture();
  AudioDeviceConfig AudioParams() const;
  static void Drain(const std::shared_ptr<avcore::PluginInterface>& p) {
    DrainPlugin(p);
  }
  std::shared_ptr<avcore::PluginInterface> CreateAndInit(Slot slot) {
    return slots_.CreateAndInit(slot);
  }
  // Takes down everything a failed init built (links, plugins).
  void UndoInit();
  // The set-up InitWithConfig and InitStream share, in this order: event
  // callback and configuration, quality mode and bitrate monitor, cloud
  // configuration, crash manager.
  void InitCommon(const avcore::LivePusherConfig& config,
                  avcore::LivePusherEventCallback callback,
                  void* user_data);
  // InitStream's audio device steps (when the microphone is used); 0 or
  // the failing step's code.
  int InitStreamAudioDevice();
  void DestroyStreamBody();
  // The stream's video chain: custom video -> [render ->] [sharp ->]
  // encoder, and the canvas in front of sharp or encoder when present.
  void UnlinkStreamVideo();
  int UnInitBody();
  void UnInitAllPlugins() { slots_.UnInitAll(); }
  void FetchCloudConfig(const std::string& package_name);
  // Made by the first InitWithConfig, dropped (uninstalled) by UnInit.
  std::shared_ptr<avcore::CrashManager> crash_manager_;

  bool OnEventNotifyReq(const avcore::PluginMsg& msg, uint64_t* event_id);
  bool OnCaptureEventNotifyReq(const avcore::PluginMsg& msg,
                               uint64_t* event_id);
  bool OnVideoEncoderStateRsp(const avcore::PluginMsg& msg,
                              uint64_t* event_id,
                              avcore::LivePusherCallbackData* data);

  std::atomic<bool> initialized_{false};
  std::atomic<int32_t> state_{0};
  // Read and cleared on plugin threads, set by the restart.
  std::atomic<bool> is_restarting_{false};

  avcore::MicroCoreHandler micro_core_;
  std::shared_ptr<avcore::SerialTaskQueue> task_queue_;

  PluginSlots slots_;

  mutable std::mutex config_mutex_;
  avcore::LivePusherConfig config_;  // guarded by config_mutex_

  std::atomic<avcore::LivePusherEventCallback> event_callback_{nullptr};
  std::atomic<void*> event_user_data_{nullptr};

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

  // The parts the engine is made of; they reach the state above through
  // their reference to the engine.
  PushSession session_{static_cast<PartHost&>(*this),
                       static_cast<PushView&>(*this),
                       static_cast<SessionHost&>(*this), looper_};
  StatisticsLooper looper_{static_cast<PartHost&>(*this),
                           static_cast<PushView&>(*this)};
  CameraSettings camera_{static_cast<PartHost&>(*this)};
  VideoSettings video_{static_cast<PartHost&>(*this),
                       looper_.bitrate_monitor()};
  AudioSettings audio_{static_cast<PartHost&>(*this)};
  Overlays overlays_{static_cast<PartHost&>(*this),
                     static_cast<PushView&>(*this)};
  VideoCanvas canvas_{static_cast<PartHost&>(*this),
                      [this](uint64_t event_id, int64_t context) {
                        NotifyEvent(event_id, 0, 0, 0, 0, 0, context);
                      },
                      [this](const avcore::LivePusherConfig& cfg) {
                        return EncoderInputFormat(cfg);
                      }};
  Preview preview_{
      static_cast<PartHost&>(*this), canvas_,
      Preview::Hooks{[this](uint64_t event_id, int64_t context) {
                       NotifyEvent(event_id, 0, 0, 0, 0, 0, context);
                     },
                     [this](const avcore::LivePusherConfig& cfg) {
                       return EncoderInputFormat(cfg);
                     },
                     [this](int32_t state) { state_ = state; },
                     [this] {
                       if (session_.is_pushing())
                         session_.StopPushInternal();
                     },
                     custom_filter_, custom_detector_, snapshot_callback_}};
  StreamInput stream_{static_cast<PartHost&>(*this),
                      static_cast<PushView&>(*this)};
};

}  // namespace engine

#endif  // PUSHER_NATIVE_LIVE_PUSHER_H_
