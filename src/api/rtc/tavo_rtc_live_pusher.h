// The pusher of the interactive mode. A TavoLivePusher whose configuration
// selects the interactive mode makes one (through the factory this class
// registers) and forwards its public calls to it; this object drives the RTC
// engine through the process-wide TavoRTCEngineProxy and turns the proxy's
// notices into calls of the application's delegates, with the public pusher
// as their first argument.
//
//   auto config = TavoLivePushConfig::init();
//   config->livePushMode = TavoLivePushInteractiveMode;
//   auto pusher = TavoLivePusher::initWithConfig(config);  // makes one
//   pusher->startPreview(view);
//   pusher->startPushWithURL("nubo://<live host>/push/room?...");
//
// Results: 0 success, -1 a fourth watermark, -2 invalid argument, refused
// URL or failed publish, -4 no engine or a call that does not apply to the
// configuration, -5 a push with an audio-only or video-only configuration.
//
// Threads: public calls run to their end on the caller's thread; notices
// arrive on the engine's threads and call the delegates there; the music
// progress runs on the main queue, the reconnect countdown on a worker
// queue. Statuses and flags are atomics, kept values sit under one mutex
// that is never held across an engine, proxy or delegate call. Once
// destory() returns, no delegate call is in progress or follows.
#ifndef API_RTC_TAVO_RTC_LIVE_PUSHER_H_
#define API_RTC_TAVO_RTC_LIVE_PUSHER_H_

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "api/pusher/tavo_live_pusher_interface.h"
#include "api/rtc/tavo_rtc_engine_proxy.h"
#include "api/rtc/zeph_rtc_engine_types.h"
#include "api/tavo_export.h"

class TavoLivePusher;
class TavoLivePushConfig;
class TavoPusherStatusCheck;
class TavoRTCExternalInput;
namespace avcore {
class CrashManager;
}  // namespace avcore
namespace platform {
class Reachability;
struct dispatch_queue_s;
}  // namespace platform

// The error delegate's code and text when a preview or push finds no
// engine (none installed with ZephRtcEngine::setImplementation or
// loadImplementation, or the engine refused to be made).
inline constexpr int kTavoRTCPusherErrorNoEngine = -4;
inline constexpr char kTavoRTCPusherNoEngineText[] = "No RTC engine installed";

class TAVO_EXPORT TavoRTCLivePusher
    : public TavoLivePusherInterface,
      public TavoLivePusherMediaInput,
      public TavoRTCPusherDelegate,
      public std::enable_shared_from_this<TavoRTCLivePusher> {
 public:
  // Null for a refused configuration ("Pusher Init Param Error"), when the
  // status checker refuses a new initialisation, or when set-up throws.
  // Writes videoHardEncoderCodec 1 back as 0.
  static std::shared_ptr<TavoRTCLivePusher> initWithConfig(
      std::shared_ptr<TavoLivePushConfig> config);
  // The same with a status checker the caller already holds (null: a new
  // one); its push status decides whether a new initialisation may start.
  static std::shared_ptr<TavoRTCLivePusher> initWithConfig(
      std::shared_ptr<TavoLivePushConfig> config,
      std::unique_ptr<TavoPusherStatusCheck> statusMonitor);
  // Makes TavoLivePusher create this class for the interactive mode. Done
  // once at load time too; idempotent.
  static void registerInteractiveMode();

  static std::string getSDKVersion();
  std::string createUUID() const;
  std::shared_ptr<TavoLivePushConfig> getLivePusherConfig() const;

  ~TavoRTCLivePusher() override;
  TavoRTCLivePusher(const TavoRTCLivePusher&) = delete;
  TavoRTCLivePusher& operator=(const TavoRTCLivePusher&) = delete;

  void setLivePusherWeakReference(const std::weak_ptr<TavoLivePusher>& owner);
  std::shared_ptr<TavoLivePusher> weakLivePusher() const;

  // TavoLivePusherInterface.
  void destory() override;
  void setErrorDelegate(
      const std::shared_ptr<TavoLivePusherErrorDelegate>& delegate) override;
  void setInfoDelegate(
      const std::shared_ptr<TavoLivePusherInfoDelegate>& delegate) override;
  void setNetworkDelegate(
      const std::shared_ptr<TavoLivePusherNetworkDelegate>& delegate) override;
  void setBGMDelegate(
      const std::shared_ptr<TavoLivePusherBGMDelegate>& delegate) override;
  void setSnapshotDelegate(
      const std::shared_ptr<TavoLivePusherSnapshotDelegate>& delegate) override;
  void setCustomFilterDelegate(
      const std::shared_ptr<TavoLivePusherCustomFilterDelegate>& delegate)
      override;
  void setCustomDetectorDelegate(
      const std::shared_ptr<TavoLivePusherCustomDetectorDelegate>& delegate)
      override;
  void setAudioSampleDelegate(
      const std::shared_ptr<TavoLivePusherAudioSampleDelegate>& delegate)
      override;
  // Stores the music delegate only, without a log line.
  void setBgmDelegate(const std::shared_ptr<TavoLivePusherBGMDelegate>& d);
  std::shared_ptr<TavoLivePusherErrorDelegate> errorDelegate() const;
  std::shared_ptr<TavoLivePusherInfoDelegate> infoDelegate() const;
  std::shared_ptr<TavoLivePusherNetworkDelegate> networkDelegate() const;
  std::shared_ptr<TavoLivePusherBGMDelegate> bgmDelegate() const;
  std::shared_ptr<TavoLivePusherSnapshotDelegate> snapshotDelegate() const;
  std::shared_ptr<TavoLivePusherCustomFilterDelegate> customFilterDelegate()
      const;
  std::shared_ptr<TavoLivePusherCustomDetectorDelegate> customDetectorDelegate()
      const;
  std::shared_ptr<TavoLivePusherAudioSampleDelegate> audioSampleDelegate()
      const;

  int startPreview(const std::shared_ptr<TavoView>& view) override;
  int startPreviewInterval(const std::shared_ptr<TavoView>& view);
  int stopPreview() override;
  int startPushWithURL(const std::optional<std::string>& url) override;
  int startPushWithURL(const std::optional<std::string>& url, bool sync);
  int stopPush() override;
  // Both return the new start's result (a refused start is not a success).
  int reconnectPushAsync() override;
  int reconnectPushAsync(const std::optional<std::string>& url) override;
  int restartPush() override;
  int restartPushAsync() override;
  int restartPushWithSync(bool sync);
  int pause() override;
  int resume() override;
  int resumeAsync() override;
  int resumeWithSync(bool sync);

  int switchCamera() override;
  int setAutoFocus(bool autoFocus) override;
  int focusCameraAtAdjustedPoint(TavoPoint point, bool autoFocus) override;
  int setExposure(float exposure) override;
  float getCurrentExposure() override;
  float getSupportedMinExposure() override;
  float getSupportedMaxExposure() override;
  int setZoom(float zoom) override;
  float getMaxZoom() override;
  float getCurrentZoom() override;
  void setPushMirror(bool mirror) override;
  void setPreviewMirror(bool mirror) override;
  void setMute(bool mute) override;
  int setFlash(bool flash) override;
  int setQualityMode(int mode) override;
  int setTargetVideoBitrate(int bitrate) override;
  int setMinVideoBitrate(int bitrate) override;
  void setpreviewDisplayMode(int mode) override;
  void setResolution(int resolution) override;
  TavoSize getPushResolution(int resolution) const;

  int startBGMWithMusicPathAsync(
      const std::optional<std::string>& path) override;
  int stopBGMAsync() override;
  int pauseBGM() override;
  int resumeBGM() override;
  int setBGMLoop(bool loop) override;
  int setBGMEarsBack(bool on) override;
  int setAudioDenoise(bool on) override;
  // Modes wider than 32 bits or negative are refused (-2) like too-large
  // ones; 64-bit overloads so that wide values are not cut on the way in.
  int setAudioEffectVoiceChangeMode(int mode) override;
  int setAudioEffectReverbMode(int mode) override;
  int setAudioEffectVoiceChangeMode(int64_t mode);
  int setAudioEffectReverbMode(int64_t mode);
  int setBGMVolume(int volume) override;
  int setCaptureVolume(int volume) override;
  int sendMessage(const std::optional<std::string>& msg,
                  int repeatCount,
                  int delayTime,
                  bool keyFrameOnly) override;
  int sendMessageInternal(const std::optional<std::string>& msg,
                          int repeatCount,
                          int delayTime,
                          bool keyFrameOnly,
                          bool isGDelayInfo);
  int setLiveMixTranscodingConfig(
      const TavoLiveTranscodingConfig& config) override;

  // Watermarks are counted and never drawn in this mode.
  int addWatermarkWithPath(const std::optional<std::string>& path,
                           double x,
                           double y,
                           double width) override;
  void addWaterMarkWithPath(const std::string& path,
                            double x,
                            double y,
                            double w,
                            double h);
  void addWaterMarkImageDataWithPath(const std::string& path,
                                     double x,
                                     double y,
                                     double w,
                                     double h);
  // The image's height scaled to `width`; 0 when the image cannot be read
  // or has no width.
  double getWatermarkHeightWithPath(const std::string& path, double width);
  void getAllWatermarks();
  int watermarkCount() const { return watermark_count_.load(); }
  void setWatermarkVisible(bool visible) override;
  int addDynamicWaterMarkImageDataWithPath(const std::string& path,
                                           double x,
                                           double y,
                                           double w,
                                           double h);
  void removeDynamicWaterMark(int id);
  void snapshot(int count, int interval) override;

  // External frames and screen capture. Each pusher owns one input; the
  // input asks this pusher whether a push runs and ends it through
  // stopPush when the broadcast finishes. The engine of this mode takes no
  // external frames, so the frames end at the input's entry points.
  void sendVideoData(const char* data,
                     int width,
                     int height,
                     int size,
                     uint64_t pts,
                     int rotation) override;
  void sendPCMData(const char* data,
                   int size,
                   int sampleRate,
                   int channel,
                   uint64_t pts) override;
  // Sample buffers: nothing happens in this mode.
  void sendVideoSampleBuffer(
      const std::shared_ptr<TavoSampleBuffer>& sample) override;
  void sendAudioSampleBuffer(const std::shared_ptr<TavoSampleBuffer>& sample,
                             int64_t type) override;
  // 0, or -1 for an absent or empty application-group identifier.
  int startScreenCapture(const std::optional<std::string>& group);
  bool isCheckSizeForScreen() const;
  // Null once destory has run.
  std::shared_ptr<TavoRTCExternalInput> externalInput() const;

  // Mixed streams do not exist in this mode: these do nothing.
  int addMixVideo(int format,
                  int width,
                  int height,
                  int rotation,
                  float displayX,
                  float displayY,
                  float displayW,
                  float displayH,
                  bool adjustHeight) override;
  void changeMixVideoPosition(int id,
                              float displayX,
                              float displayY,
                              float displayW,
                              float displayH) override;
  void setMixVideoMirror(int id, bool isMirror) override;
  void inputMixVideoData(int id,
                         int64_t data,
                         int width,
                         int height,
                         int stride,
                         int size,
                         int64_t pts,
                         int rotation) override;
  bool inputMixAudioData(int id, int64_t data, int size, int64_t pts) override;
  int addMixVideo(int format,
                  int width,
                  int height,
                  int rotation,
                  int displayX,
                  int displayY,
                  int displayW,
                  int displayH,
                  bool adjustHeight);
  int addMixAudio(int channels, int format, int audioSample) override;
  bool inputMixAudioData(int handler,
                         const uint8_t* data,
                         int size,
                         int64_t pts);
  void removeMixVideo(int handler) override;
  void removeMixAudio(int handler) override;

  bool isPushing() override;
  int getLiveStatus() const override;
  std::string getPushURL() override;
  std::string getTraceId() const;
  std::shared_ptr<TavoLivePushStatsInfo> getLivePushStatusInfo() override;
  int setLogPath(const std::string& path, int maxPartFileSizeInKB) override;
  int setLogLevel(int level) override;
  int bgmStatus() const;

  void pusherTypeChangedWithStatus(int status);
  void bgmTypeChangedWithStatus(int status);

  // Application state and network; the notification centre calls these.
  void applicationWillResignActive();
  void applicationDidBecomeActive();
  void networkStatusChanged();
  void checkCurrentNetwork();

  // TavoRTCPusherDelegate: the proxy's notices.
  void onPreviewStarted() override;
  void onFirstFramePreviewed() override;
  void onPushStarted() override;
  void onPushStoped() override;
  void onPushFailed(int code, const std::string& message) override;
  void onError(int code, const std::string& message) override;
  void onUpdateLiveMixTranscodingConfig(
      bool success,
      const std::optional<std::string>& message) override;
  void onSnapshotComplete(const std::shared_ptr<TavoImage>& image) override;
  void onPushStatistics(
      const ZephRtcStats& stats,
      const std::optional<ZephRtcLocalAudioStats>& localAudioStats,
      const std::optional<ZephRtcLocalVideoStats>& localVideoStats) override;
  void onNetworkPoor() override;
  void onConnectRecovery() override;
  void onReconnectStart() override;
  void onReconnectSuccess() override;
  void onConnectionLost() override;
  void onPushURLAuthenticationOverdue() override;
  void onBGMStarted() override;
  void onBGMStoped() override;
  void onBGMPaused() override;
  void onBGMResumed() override;
  void onBGMCompleted() override;
  void onBGMOpenFailed() override;
  bool onCapturedAudioFrame(ZephRtcAudioFrame& frame) override;
  bool onCaptureVideoSample(ZephRtcVideoDataSample& sample) override;
  void onCustomFilterCreateContext(void* context);
  int onCustomFilterProcess(int texture, int width, int height, int64_t extra);
  void onCustomFilterDestory();
  int64_t onDetectorProcess(int64_t data,
                            int w,
                            int h,
                            int rotation,
                            int format,
                            int64_t extra);

  // Helpers of the class.
  static int convertFormRtcVideoFormat(int64_t format);
  void sendReconnectInfoDelegate();
  void destoryCountDownTimer();
  bool countDownTimerRunning() const;
  // Ticks before the notice; -1 without a countdown.
  int countDownTicksLeft() const;
  void sendBitrateChangeReportWithBefore(int before, int after);
  void sendStartPushReportAudioDuration(int audioDuration, int videoDuration);
  void sendErrorReport(int code, const std::string& description);
  std::string getResolutionSting(int resolution) const;
  bool hasHeadset();
  bool isUseBlueTooth() const { return is_use_bluetooth_.load(); }

  // The music progress timer: 1.0 s on the main queue, the first tick at
  // once. It holds this object weakly and ends itself once it is gone.
  void startBGMProcessTimer();
  void stopBGMProcessTimer();
  bool bgmProcessTimerRunning() const;
  void onPlayProcess();

  // What tests inspect.
  struct State {
    bool isCallBackPushSuccess = false;
    bool isVideoPaused = false;
    bool videoPausedByResignActive = false;
    int cameraType = 0;
    float currentZoom = 1.0f;
    int currentTargetBitrate = 0;
    int currentMinBitrate = 0;
    int captureVolume = 0;
    int bgmVolume = 0;
    bool isPushMirror = false;
    bool isPreviewMirror = false;
    bool flash = false;
    int loopCycles = 0;
    std::optional<ZephVideoCanvas> localVideoCanvas;
    std::optional<std::string> currentUrl;
    std::string pushId;  // of the last accepted start
  };
  State stateForTesting() const;

  // Where an engine that brings its own device monitors registers them
  // with the system and network monitors; unset hooks do nothing.
  struct InputHooks {
    // onCreated runs once, as the last step of a set-up that succeeds;
    // onDestroyed once, in destory after the last delegate call and before
    // the engine is released.
    std::function<void(TavoRTCLivePusher&)> onCreated;
    std::function<void(TavoRTCLivePusher&)> onDestroyed;
  };
  static void setInputHooks(InputHooks hooks);

 protected:
  TavoRTCLivePusher();

 private:
  class DelegateCall;
  struct TimerState;
  struct CountdownState;
  struct Observers;

  static void ProgressTick(void* context);
  static void CountdownTick(void* context);
  bool Setup(std::shared_ptr<TavoLivePushConfig> config,
             std::unique_ptr<TavoPusherStatusCheck> statusMonitor);
  std::shared_ptr<TavoRTCExternalInput> Input() const;
  void setDefaultValues();
  void addNotifications();
  void startReachableNetwork();
  void stopReachableNetwork();
  std::shared_ptr<ZephRtcEngine> Engine() const;
  // The error delegate hears that no engine is installed.
  void ReportNoEngine();
  std::shared_ptr<TavoLivePushConfig> Config() const;
  bool AudioOnly() const;
  bool VideoOnly() const;
  int StartBGMLocked();
  int CheckedVoiceMode(int64_t mode, int64_t limit, const char* name);
  void Report(int group, const std::string& value);

  // Each delegate call runs inside a DelegateCall; destory waits until
  // those in progress on other threads have ended.
  bool EnterDelegateCall();
  void LeaveDelegateCall();
  // Calls `call(delegate, owner)` when the delegate and the owning public
  // pusher exist and destory has not closed the gate. True when it ran.
  template <typename D, typename F>
  bool CallDelegate(const std::shared_ptr<D>& delegate, F&& call) {
    if (!delegate)
      return false;
    std::shared_ptr<TavoLivePusher> owner = weakLivePusher();
    if (!owner || !EnterDelegateCall())
      return false;
    struct Leave {
      TavoRTCLivePusher* self;
      ~Leave() { self->LeaveDelegateCall(); }
    } leave{this};
    call(*delegate, *owner);
    return true;
  }

  mutable std::mutex mutex_;
  std::shared_ptr<TavoLivePushConfig> config_;  // guarded by mutex_
  std::shared_ptr<TavoLivePushStatsInfo> performance_info_;
  ZephRtcAudioAccompanyConfig audio_bgm_config_;         // guarded by mutex_
  std::optional<std::string> current_url_;               // guarded by mutex_
  std::string push_id_;                                  // guarded by mutex_
  std::optional<ZephVideoCanvas> local_video_canvas_;    // guarded by mutex_
  std::shared_ptr<avcore::CrashManager> crash_manager_;  // guarded by mutex_
  std::shared_ptr<platform::Reachability> network_reachability_;
  std::shared_ptr<Observers> observers_;                   // guarded by mutex_
  std::shared_ptr<TimerState> bgm_process_timer_;          // guarded by mutex_
  std::shared_ptr<CountdownState> count_down_timer_;       // guarded by mutex_
  platform::dispatch_queue_s* countdown_queue_ = nullptr;  // guarded by mutex_
  std::unique_ptr<TavoPusherStatusCheck> status_monitor_;
  std::shared_ptr<TavoRTCExternalInput> external_input_;  // guarded by mutex_

  std::atomic<bool> is_call_back_push_success_{false};
  std::atomic<int> capture_volume_{50};
  std::atomic<int> bgm_volume_{50};
  std::atomic<float> current_zoom_{1.0f};
  std::atomic<bool> is_push_mirror_{false};
  std::atomic<bool> is_preview_mirror_{false};
  std::atomic<int> camera_type_{0};
  std::atomic<int> current_target_bitrate_{0};
  std::atomic<int> current_min_bitrate_{0};
  std::atomic<bool> flash_{false};
  std::atomic<int> watermark_count_{0};
  std::atomic<bool> is_use_bluetooth_{false};
  std::atomic<bool> is_video_paused_{false};
  std::atomic<bool> video_paused_by_resign_active_{false};

  std::weak_ptr<TavoLivePusherErrorDelegate> error_delegate_;
  std::weak_ptr<TavoLivePusherInfoDelegate> info_delegate_;
  std::weak_ptr<TavoLivePusherNetworkDelegate> network_delegate_;
  std::weak_ptr<TavoLivePusherBGMDelegate> bgm_delegate_;
  std::weak_ptr<TavoLivePusherCustomFilterDelegate> custom_filter_delegate_;
  std::weak_ptr<TavoLivePusherCustomDetectorDelegate> custom_detector_delegate_;
  std::weak_ptr<TavoLivePusherSnapshotDelegate> snapshot_delegate_;
  std::weak_ptr<TavoLivePusherAudioSampleDelegate> audio_sample_delegate_;
  std::weak_ptr<TavoLivePusher> weak_live_pusher_;

  // Delegate calls in progress, and whether destory closed the gate.
  mutable std::mutex calls_mutex_;
  std::condition_variable calls_idle_;
  int calls_ = 0;
  bool calls_closed_ = false;
  std::atomic<bool> destroyed_{false};
};

#endif  // API_RTC_TAVO_RTC_LIVE_PUSHER_H_
