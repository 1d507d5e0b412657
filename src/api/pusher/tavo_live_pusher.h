// The object an application pushes with. Made from a TavoLivePushConfig, it
// owns the live pusher engine, judges each public call against its push
// state, turns it into one engine call, and turns the engine's events into
// delegate calls (on the pusher queue, never on the caller's thread).
//
//   auto pusher = TavoLivePusher::initWithConfig(TavoLivePushConfig::init());
//   pusher->setInfoDelegate(info);            // held weakly
//   pusher->startPreview(view);               // view: the host TavoView
//   pusher->startPushWithURL("rtmp://host/app/stream");
//   ...
//   pusher->stopPush();
//   pusher->destory();                        // any thread; final
//
// Public calls return 0 on success, -2 for an invalid argument, -4 when the
// push state (or a missing engine) refuses them and -5 for an audio-only or
// video-only configuration with a "nubo" URL or an engine that already
// pushes; asynchronous forms return the result of posting their task.
#ifndef API_PUSHER_TAVO_LIVE_PUSHER_H_
#define API_PUSHER_TAVO_LIVE_PUSHER_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "api/pusher/tavo_geometry.h"
#include "api/pusher/tavo_live_data_types.h"
#include "api/pusher/tavo_live_gl_display_view.h"
#include "api/pusher/tavo_live_push_config.h"
#include "api/pusher/tavo_live_push_stats_info.h"
#include "api/pusher/tavo_live_pusher_delegate.h"
#include "api/pusher/tavo_live_pusher_interface.h"
#include "api/pusher/tavo_live_url_tools.h"
#include "api/pusher/tavo_sample_buffer.h"
#include "api/pusher/tavo_view.h"
#include "api/pusher/zeph_live_event_report_util.h"
#include "api/tavo_export.h"

namespace engine {
class NativeLivePusher;
struct PluginSet;
}  // namespace engine
namespace duv {
class VideoFrame;
}  // namespace duv
namespace avcore {
struct LivePusherCallbackData;
}  // namespace avcore

class TavoPusherStatusCheck;
struct ZephVideoFrameFile;
struct TavoPushDebugInfo;
struct TavoLivePushEventAction;

class TAVO_EXPORT TavoLivePusher
    : public TavoLivePusherInterface,
      public TavoLivePusherMediaInput,
      public std::enable_shared_from_this<TavoLivePusher> {
 public:
  // Makes the interactive-mode pusher for a configuration; `owner` is the
  // basic pusher that forwards to it. Null when it cannot be made.
  using InteractivePusherFactory =
      std::function<std::shared_ptr<TavoLivePusherInterface>(
          const std::shared_ptr<TavoLivePushConfig>& config,
          const std::weak_ptr<TavoLivePusher>& owner)>;

  // Null (with a log line) for an invalid configuration, a configuration
  // the build cannot serve, or an engine that fails to initialise. A null
  // config means every default. The pusher keeps `config` and reads it
  // again later; it may change videoHardEncoderCodec in it.
  static std::shared_ptr<TavoLivePusher> initWithConfig(
      std::shared_ptr<TavoLivePushConfig> config);

  // Where the interactive mode comes from; without a factory an interactive
  // configuration fails creation. Process-wide.
  static void setInteractivePusherFactory(InteractivePusherFactory factory);
  // Push URLs that start with this prefix belong to the interactive mode
  // and are refused by the basic pusher; empty (the default) refuses none.
  static void setInteractivePushURLPrefix(const std::string& prefix);

  // Whether the device's hardware encoder can make H.265.
  static bool checkIsDeviceSupportH265();

  ~TavoLivePusher() override;
  TavoLivePusher(const TavoLivePusher&) = delete;
  TavoLivePusher& operator=(const TavoLivePusher&) = delete;

  // Releases the engine and everything else; from any thread, also from a
  // delegate call. Once it returns no delegate is called any more. Idempotent;
  // the destructor runs it.
  void destory() override;

  bool checkLiveInteractiveMode() const;

  // Delegates, held weakly.
  void setErrorDelegate(
      const std::shared_ptr<TavoLivePusherErrorDelegate>& delegate) override;
  void setInfoDelegate(
      const std::shared_ptr<TavoLivePusherInfoDelegate>& delegate) override;
  void setNetworkDelegate(
      const std::shared_ptr<TavoLivePusherNetworkDelegate>& delegate) override;
  void setBGMDelegate(
      const std::shared_ptr<TavoLivePusherBGMDelegate>& delegate) override;
  // Stores the music delegate only: no log line, no forwarding.
  void setBgmDelegate(const std::shared_ptr<TavoLivePusherBGMDelegate>& d);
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

  // "%dP" with the short side of the push picture; the argument is unused.
  std::string getResolutionSting(int unused) const;
  // Write the state monitor's push and music states.
  void pusherTypeChangedWithStatus(int status);
  void bgmTypeChangedWithStatus(int status);
  // The push state (0..11); the interactive pusher's in that mode.
  int getLiveStatus() const override;
  // The statistics snapshot, refreshed now: the same object at every call;
  // null without an engine. Another refresh may write it at any time: a
  // reader on another thread takes getLivePushStatusSnapshot instead.
  std::shared_ptr<TavoLivePushStatsInfo> getLivePushStatusInfo() override;
  // Refreshes like getLivePushStatusInfo and returns a copy taken under the
  // refresh lock; nullopt without an engine.
  std::optional<TavoLivePushStatsInfo> getLivePushStatusSnapshot();
  // The engine's pushing flag; false without an engine.
  bool isPushing() override;
  // The URL of the last push start ("" before one).
  std::string getPushURL() override;
  // The real-time transport's trace id; "" without one.
  std::string getTraceId();
  // The configuration the pusher was made with.
  std::shared_ptr<TavoLivePushConfig> getLivePusherConfig() const;
  // Process-wide log files and level; -4 without an engine.
  int setLogPath(const std::string& path, int maxPartFileSizeInKB) override;
  int setLogLevel(int level) override;
  // "4.4.8".
  static std::string getSDKVersion();
  // A new random UUID, upper-case canonical text.
  std::string createUUID() const;

  // Preview into `view` (a host view; the pusher adds its own drawing view
  // on top of it). The synchronous form waits for the engine.
  int startPreview(const std::shared_ptr<TavoView>& view) override;
  int startPreviewAsync(const std::shared_ptr<TavoView>& view);
  int stopPreview() override;
  // "rtmp..." or "nubo..." URLs. From the initialised state a preview
  // without a view is started first; stopPush stops it again.
  int startPushWithURL(const std::optional<std::string>& url) override;
  int startPushWithURLAsync(const std::optional<std::string>& url);
  int stopPush() override;
  int reconnectPushAsync() override;
  int reconnectPushAsync(const std::optional<std::string>& url) override;
  int restartPush() override;
  int restartPushAsync() override;
  int pause() override;
  int resume() override;
  int resumeAsync() override;

  // ---- Camera and video settings ----
  // The camera calls need a running preview (-4 before it) and a
  // configuration with video; float getters answer -4.0 on refusal.
  int switchCamera() override;
  int setAutoFocus(bool autoFocus) override;
  // Negative or NaN coordinates are refused (-2); their meaning is the
  // camera's.
  int focusCameraAtAdjustedPoint(TavoPoint point, bool autoFocus) override;
  // NaN and infinities are refused (-2).
  int setExposure(float exposure) override;
  float getCurrentExposure() override;
  float getSupportedMinExposure() override;
  float getSupportedMaxExposure() override;
  // `zoom` is an increment of the zoom factor; the factor stays within
  // 1.0 .. getMaxZoom() (-2 otherwise) and the camera gets the new factor.
  int setZoom(float zoom) override;
  float getMaxZoom() override;
  // The factor the last accepted setZoom left (1.0 at first).
  float getCurrentZoom() override;
  void setPushMirror(bool mirror) override;
  void setPreviewMirror(bool mirror) override;
  void setMute(bool mute) override;
  int setFlash(bool flash) override;
  // Modes 0 and 1; 2 (custom) is refused here (-2), it is chosen at
  // creation only, as is any other number.
  int setQualityMode(int mode) override;
  // kbit/s, 100..5000 and target >= minimum; custom quality mode only.
  int setTargetVideoBitrate(int bitrate) override;
  int setMinVideoBitrate(int bitrate) override;
  void setpreviewDisplayMode(int mode) override;
  // A TavoLivePushResolution value; the push picture changes from the next
  // key frame.
  void setResolution(int resolution) override;
  // The output size of a TavoLivePushResolution value (192x320 outside
  // 1..7), swapped in landscape.
  TavoSize getPushResolution(int resolution) const;
  // The pictures pushed while paused and while the network is poor; either
  // may be null. Always 0.
  int setPushImage(const std::shared_ptr<TavoImage>& pauseImage,
                   const std::shared_ptr<TavoImage>& networkImage);

  // ---- Background music, audio settings and messages ----
  int startBGMWithMusicPathAsync(
      const std::optional<std::string>& path) override;
  int stopBGMAsync() override;
  int pauseBGM() override;
  int resumeBGM() override;
  int setBGMLoop(bool loop) override;
  int setBGMEarsBack(bool on) override;
  int setAudioDenoise(bool on) override;
  // Presets 0..7 and 0..8; the engine's result.
  int setAudioEffectVoiceChangeMode(int mode) override;
  int setAudioEffectReverbMode(int mode) override;
  // 0..100; the engine hears only changes of the level (volume / 10).
  int setBGMVolume(int volume) override;
  int setCaptureVolume(int volume) override;
  // An SEI message in the pushed video: at most 4000 UTF-8 bytes, a repeat
  // count and delay (ms) not below 0 (-2), while pushing (-4).
  int sendMessage(const std::optional<std::string>& msg,
                  int repeatCount,
                  int delayTime,
                  bool keyFrameOnly) override;
  // Interactive mode only; -1 here.
  int setLiveMixTranscodingConfig(
      const TavoLiveTranscodingConfig& config) override;

  // ---- The application's own media and mixed streams ----
  // Each call copies the caller's bytes once (the caller's memory is never
  // kept) and hands the copy to the engine, which drops what its state
  // refuses. Encoded video goes to the current push's output.
  // `pts` of sendVideoData and sendPCMData: microseconds on the
  // application's own steady clock, one clock for both, with any origin (0
  // at its first frame is fine). The SDK moves each stream's times onto its
  // own clock from the stream's first frame on, so pictures and sound fed
  // as they are made keep their timing.
  void sendEncodedVideoDate(const char* data,
                            int width,
                            int height,
                            int size,
                            uint64_t pts,
                            uint64_t dts,
                            int packageType);
  // A raw frame in the configuration's externVideoFormat, rows `width`
  // bytes apart (per plane); `size` must cover the frame, else it is
  // refused with a log line and never copied. The first frame and every
  // change of rotation set the output size (not in screen-push mode).
  void sendVideoData(const char* data,
                     int width,
                     int height,
                     int size,
                     uint64_t pts,
                     int rotation) override;
  // 16-bit interleaved PCM.
  void sendPCMData(const char* data,
                   int size,
                   int sampleRate,
                   int channel,
                   uint64_t pts) override;
  // A mixed video stream: its id, or a negative code (-4 before the
  // preview); 0 without an engine.
  int addMixVideo(int format,
                  int width,
                  int height,
                  int rotation,
                  float displayX,
                  float displayY,
                  float displayW,
                  float displayH,
                  bool adjustHeight) override;
  // Moves a stream addMixVideo returned; other ids move nothing.
  void changeMixVideoPosition(int id,
                              float displayX,
                              float displayY,
                              float displayW,
                              float displayH) override;
  // Mirrors the stream or not; the engine is asked only when that differs
  // from the stream's state.
  void setMixVideoMirror(int id, bool isMirror) override;
  // `data` is the frame's address; `size` must cover stride x height of
  // the format given at addMixVideo (texture formats 14 and 15 carry no
  // bytes). Frames of ids addMixVideo did not return are refused uncopied.
  void inputMixVideoData(int id,
                         int64_t data,
                         int width,
                         int height,
                         int stride,
                         int size,
                         int64_t pts,
                         int rotation) override;
  void removeMixVideo(int id) override;
  // Sample format 1 (16-bit) only: the id, or -4; 0 without an engine.
  int addMixAudio(int channels, int format, int audioSample) override;
  // True when the mixer took the block; false for an unknown id.
  bool inputMixAudioData(int id, int64_t data, int size, int64_t pts) override;
  void removeMixAudio(int id) override;

  // ---- Streaming mode (a configuration with externMainStream) ----
  // A picture of the application's: the pusher keeps a reference, it does
  // not copy. The first picture of a push sets the output size; while the
  // push runs the last picture is sent again every 100 ms when no new one
  // comes, so that a still screen keeps the stream alive.
  void sendVideoSampleBuffer(
      const std::shared_ptr<TavoSampleBuffer>& sample) override;
  // The same picture at `pts` (ms); leaves the output size and the last
  // picture alone.
  void sendVideoSampleBuffer(const std::shared_ptr<TavoSampleBuffer>& sample,
                             int64_t pts);
  // TavoSampleBuffer::kTypeAudioApp or kTypeAudioMic; 16-bit PCM (big-endian
  // samples are swapped). Microphone audio is mixed in as a stream of its
  // own.
  void sendAudioSampleBuffer(const std::shared_ptr<TavoSampleBuffer>& sample,
                             int64_t type) override;
  // Bytes the picture's planes span (bytes per row x rows, per plane); 0
  // without a picture.
  static int getVideoSampleBufferSize(
      const std::shared_ptr<TavoSampleBuffer>& sample);
  // Copies the picture's planes one after the other, each row as wide as
  // the plane's picture (not its padding); never more than
  // getVideoSampleBufferSize bytes. -1 without a picture or destination or
  // for a pixel format other than NV12, I420 or BGRA.
  static int convertVideoSampleBuffer(
      const std::shared_ptr<TavoSampleBuffer>& sample,
      uint8_t* nativeBuffer);

  // ---- Screen push (streaming mode) ----
  // Takes the frames a broadcast extension of the application group
  // `groupIdentifier` writes: encoded video and PCM in the group's frame
  // files, announced on the group's notify bus ("VideoFrameChange",
  // "AudioFrameChange"), or video as the shared defaults' "VideoPackage";
  // "FinishBroadcast" (a notification, or a change of that shared-defaults
  // key) stops the push. Publishes the
  // encoding parameters ("VideoFrameInfo") at each push start and the
  // encoder bitrate ("EncoderBitrateInfo") to the extension. Lasts until
  // the push stops. 0, or -1 in the interactive mode, outside the
  // streaming mode, or for a missing identifier.
  int startScreenCapture(const std::optional<std::string>& groupIdentifier);
  // Asks the extension to stop its encoder.
  void stopScreenEncoder();
  // In screen push only: stores {"bitrate": bitrate} as
  // "EncoderBitrateInfo" and posts that notification.
  void updateScreenEncoderBitrate(int bitrate);
  // Read the group's newest frame file and push it while pushing.
  void handlerAudioFrameChangeNotification();
  void handlerVideoFrameChangeNotification();
  // A change of an observed shared-defaults key: "VideoPackage" holds a
  // video frame as its file would (a property list), pushed the same way;
  // any change of "FinishBroadcast" stops the push; other keys are ignored.
  void observeValueForKeyPath(const std::string& keyPath,
                              const std::optional<std::string>& newValue);
  // Fits the output's long side to the screen's proportions, once per push;
  // a size of 0 or less is skipped.
  void checkScreenSize(int width, int height);

  // ---- Watermarks and snapshots ----
  // The height (in the units of `width`) that keeps the image's aspect
  // ratio; 0 for an unreadable image.
  double getWatermarkHeightWithPath(const std::string& path, double width);
  // Applies the configuration's watermarks (each preview start does).
  void getAllWatermarks();
  // Normalised placement of the top-left corner and width; -1 once three
  // are counted, -2 for a place outside [0, 1] (or NaN, or a width of 0)
  // or a picture that is not a readable PNG file of at most 2048 pixels a
  // side, -4 without an engine (after destory) or for audio only.
  int addWatermarkWithPath(const std::optional<std::string>& path,
                           double x,
                           double y,
                           double width) override;
  void setWatermarkVisible(bool visible) override;
  // In the preview view's points; h <= 0 keeps the aspect ratio.
  void addWaterMarkWithPath(const std::optional<std::string>& path,
                            double x,
                            double y,
                            double w,
                            double h);
  // Normalised; h <= 0 keeps the aspect ratio in the output's proportions.
  void addWaterMarkImageDataWithPath(const std::optional<std::string>& path,
                                     double x,
                                     double y,
                                     double w,
                                     double h);
  // An animated add-on folder; its id, or -1 (three at most).
  int addDynamicWaterMarkImageDataWithPath(
      const std::optional<std::string>& path,
      float x,
      float y,
      float w,
      float h);
  void removeDynamicWaterMark(int id);
  // `count` pictures `interval` ms apart, to the snapshot delegate.
  void snapshot(int count, int interval) override;

  // ---- Application state, audio route and reachability ----
  // Background pauses the engine (with a "pause" report) and foreground
  // resumes it, unless the application paused the push itself; a route
  // change with a device plugged in or out tells the engine about the
  // headset. The pusher registers for these notifications once, at
  // creation; the platform or the application may also call the handlers.
  void addNotifications();
  void applicationWillResignActive();
  void applicationDidBecomeActive();
  void networkStatusChanged();
  // `reason` as the audio session numbers route changes.
  void audioRouteChange(uint32_t reason);
  // Whether the current route plays through headphones or Bluetooth.
  bool hasHeadset();
  void updateCurrentHeadSetType();
  // Logs the network the reachability monitor sees.
  void checkCurrentNetwork();

  // ---- Debug overlay ----
  // Show or hide the process's debug overlay. Hiding drops the data source
  // a pusher installed; showing again does not bring it back.
  static void showDebugView();
  static void hideDebugView();
  // While the overlay is shown: make this pusher the overlay's data source
  // (it stays alive while installed), or remove whichever is installed.
  // Initialisation and destory call these.
  void startUpdateDebugInfo();
  void stopUpdateDebugInfo();
  // One overlay snapshot of this pusher; null without statistics.
  std::shared_ptr<TavoPushDebugInfo> debugInfo();

  // The configuration given at creation (or the default one).
  const std::shared_ptr<TavoLivePushConfig>& config() const { return config_; }
  // The view the preview is drawn into; null in the interactive mode.
  std::shared_ptr<TavoLiveGLDisplayView> displayView() const;

 protected:
  TavoLivePusher();

 private:
  friend class TavoLivePusherTestPeer;
  // What the engine calls back with; lives until the engine is gone, so
  // that a callback already on its way finds it.
  struct EngineSink;

  // Each new engine gets the plugins `maker` makes; null puts the shipped
  // set back (the default).
  static void useShippedPlugins();
  static void setPluginSetMaker(std::function<engine::PluginSet()> maker);
  static engine::PluginSet makePluginSet();
  // "TavoLivePusher_Crash" under the user's cache folder, created when
  // missing; empty when there is no cache folder.
  static std::string defaultCrashDir();
  void setupLiveCommomParams();
  // Steps of initWithConfig; false refuses the pusher.
  bool Init(std::shared_ptr<TavoLivePushConfig> config);
  bool InitInteractive();
  bool InitBasic();
  // The streaming mode: the engine's external stream in place of camera
  // and microphone.
  bool initWithStreamingConfig();
  bool InitEngineCallbacks();
  void FinishInit();
  bool Streaming() const { return config_ && config_->externMainStream; }
  // The interactive pusher's media input; null (with a log line) when it
  // has none.
  TavoLivePusherMediaInput* InteractiveMediaInput(const char* call) const;
  // Push start and stop of the streaming mode.
  void startStreaming(const std::string& url);
  void stopStreaming();
  void destoryStreaming();
  // The repeat timer's one step: resends the last picture once the timer's
  // clock is 100 ms past it.
  void StreamingTimerTick();
  struct StreamingTimer;
  void CancelStreamingTimer();
  // The screen push's group, its observers and its frame files.
  struct ScreenCapture;
  // Ends the screen push: tells the extension, resets the configuration's
  // sample-buffer size and removes every observer.
  void EndScreenPush();
  // Publishes the encoding parameters to the extension at a push start.
  void PublishVideoFrameInfo();
  // stopPush for the notify bus, which wants no result.
  void stopPushVoid();
  // Checks the screen size once per push and pushes the frame while
  // pushing; nothing for a missing or empty frame.
  void PushScreenVideoFrame(const std::optional<ZephVideoFrameFile>& frame);
  // The short side of the push picture for the screen-size check.
  static int ScreenShortSide(int resolution, const std::string& device_model);
  // Waits until the repeat timer's queue has run what it holds; false
  // without a timer.
  bool SyncStreamingTimer();
  // The engine's rotation of an application picture: its orientation
  // attachment, else the configuration's orientation.
  int SampleRotation(const TavoSampleBuffer& sample) const;
  // Refuses a raw frame whose size does not cover its layout (logged with
  // a running count).
  bool CheckFrameSize(const char* call,
                      int format,
                      int width,
                      int height,
                      int stride,
                      int size);
  void setDefaultValues();

  int startPreview(const std::shared_ptr<TavoView>& view, bool sync);
  int startPushWithURL(const std::optional<std::string>& url, bool sync);
  int restartPushWithSync(bool sync);
  int resumeWithSync(bool sync);
  // Puts back the status a call found when the engine refused it, unless
  // an event has moved it on from `requested`. True when put back.
  bool RestoreStatusOfRefusedCall(int requested, int before);
  bool checkValidatePushUrl(const std::string& url) const;
  bool checkCouldPushAudioOrVideoOnly(const std::string& url) const;
  void duvDownToRTMP();
  void checkPushURLAuthentication();
  // The application's replacement for a URL within a minute of expiry
  // (asked through the network delegate); nullopt when none is needed or
  // given.
  std::optional<std::string> RenewedUrl();
  // Sets the URL, its RTMP fallback and its expiry.
  void SetCurrentUrl(const std::string& url);

  // Event delivery, on the pusher queue.
  static void OnEngineEvent(int code,
                            avcore::LivePusherCallbackData& data,
                            void* user_data);
  void HandleEngineEvent(uint32_t code,
                         const avcore::LivePusherCallbackData& data);
  void CallDelegate(const TavoLivePushEventAction& action);
  // Whether delegates may still be called.
  bool Live() const { return !destroyed_.load(std::memory_order_acquire); }

  // ReconnectCountdown: onReconnectSuccess about five seconds after a
  // reconnection, unless cancelled first.
  void sendReconnectInfoDelegate();
  void destoryCountDownTimer();
  struct Countdown;
  static void CountdownLoop(const std::shared_ptr<Countdown>& countdown,
                            const std::weak_ptr<TavoLivePusher>& weak);

  // The SEI sender of the public call and of the delay-information event.
  int sendMessageInternal(const std::optional<std::string>& msg,
                          int repeatCount,
                          int delayTime,
                          bool keyFrameOnly,
                          bool isGDelayInfo);
  // The camera pattern: state, engine and audio-only checks, then `call`.
  template <class T>
  T CameraCall(const char* sequence_line,
               const char* name,
               T refused,
               const std::function<T()>& call);
  // The background-music pattern; `engine_first` checks the engine before
  // the video-only rule.
  int BgmCall(bool allowed,
              const char* sequence_line,
              const char* name,
              const char* video_only_line,
              bool engine_first,
              const std::function<void()>& call);
  int SetVolume(bool bgm, int volume);
  // The delay-information event's message.
  void SendDelayInfo(const std::string& json);
  // Hands one watermark picture to the engine: 0, or the code of the
  // public call when nothing reached it.
  int AddWatermarkImage(const std::optional<std::string>& path,
                        double x,
                        double y,
                        double w,
                        double h);
  void installPushImages();
  bool AudioOnly() const;
  bool VideoOnly() const;
  // The live pusher behind an engine user-data pointer, or null.
  static std::shared_ptr<TavoLivePusher> PusherOf(void* user_data);
  static void OnSnapshotFrame(std::shared_ptr<duv::VideoFrame> frame,
                              void* user_data,
                              int64_t extra);

  // Upload totals for the reports (bytes / 1000, ms).
  std::pair<uint64_t, uint64_t> UploadTotals();
  void CommitMonitor(int group_type,
                     const std::string& value,
                     const std::string& extra = std::string()) const;
  // The event reports (tavo_live_pusher_report_calls.cc).
  void InstallReportSource();
  void MakePushId();
  void CommitReport(int group_type, const ZephReportParams& params) const;
  // Every fifth statistics event: the statistics text with CPU and memory.
  void sendMediaInfoReport();
  void sendBitrateChangeReport(int32_t before, int32_t after);
  void sendStartPushReport(int32_t audio, int32_t video);
  void sendErrorReport(int64_t code, const std::string& text);

  // The statistics refresh of getLivePushStatusInfo on a given engine.
  std::shared_ptr<TavoLivePushStatsInfo> RefreshStatusInfo(
      engine::NativeLivePusher* engine);
  // Notification handlers run between these two, which keep the engine
  // alive for them: destory waits for the calls in flight. Null (and no
  // call to leave) when the pusher is destroyed or has no engine.
  engine::NativeLivePusher* EnterAppStateCall();
  void LeaveAppStateCall();
  // No notification handler starts once this returns. Part of destory.
  void removeNotifications();
  void startReachableNetwork();
  // The notification observers, the reachability monitor and the count
  // of handlers in flight.
  struct AppStateObservers;
  // Ends the route observer and the reachability monitor, and returns once
  // no handler is in flight. Off the pusher queue: a handler may wait for
  // it.
  static void WaitForAppStateCalls(
      const std::shared_ptr<AppStateObservers>& app_state);

  std::shared_ptr<TavoLivePushConfig> config_;
  std::unique_ptr<engine::NativeLivePusher> native_pusher_;
  std::shared_ptr<EngineSink> sink_;
  std::shared_ptr<TavoLivePusherInterface> rtc_pusher_;
  std::unique_ptr<TavoPusherStatusCheck> status_monitor_;
  std::shared_ptr<TavoLiveGLDisplayView> display_view_;
  std::mutex stats_mutex_;  // serialises refreshes of performance_info_
  const std::shared_ptr<TavoLivePushStatsInfo> performance_info_ =
      std::make_shared<TavoLivePushStatsInfo>();
  std::atomic<bool> destroyed_{false};
  std::atomic<bool> interactive_{false};

  // Fields of the public calls and the event delivery.
  mutable std::mutex mutex_;
  std::string current_url_;                  // guarded by mutex_
  std::optional<std::string> duv_down_url_;  // guarded by mutex_
  // Why the real-time push fell back to RTMP: the fallback's own failure
  // names it too. Guarded by mutex_.
  std::string duv_down_cause_;
  TavoPushURLAuthCountdown auth_countdown_;    // guarded by mutex_
  bool is_set_null_preview_ = false;           // guarded by mutex_
  bool start_push_report_result_ = false;      // guarded by mutex_
  bool is_restart_ = false;                    // guarded by mutex_
  bool is_background_with_stop_push_ = false;  // guarded by mutex_
  uint64_t current_pause_time_ = 0;            // guarded by mutex_
  int media_info_count_ = 0;                   // guarded by mutex_
  bool need_send_reconnect_start_ = true;      // guarded by mutex_
  // A renewal asked for inside a renewal (the reconnect checks again) is
  // not asked again.
  bool in_auth_check_ = false;  // guarded by mutex_

  // Values of the settings calls. Held only around reads and writes, never
  // across an engine call: the pusher queue takes it while delivering
  // events.
  mutable std::mutex settings_mutex_;
  float current_zoom_ = 1.0f;              // guarded by settings_mutex_
  bool is_push_mirror_ = false;            // guarded by settings_mutex_
  bool is_preview_mirror_ = false;         // guarded by settings_mutex_
  int camera_type_ = 1;                    // guarded by settings_mutex_
  int current_target_bitrate_ = 0;         // guarded by settings_mutex_
  int current_min_bitrate_ = 0;            // guarded by settings_mutex_
  bool flash_ = false;                     // guarded by settings_mutex_
  int capture_volume_ = 50;                // guarded by settings_mutex_
  int bgm_volume_ = 50;                    // guarded by settings_mutex_
  int watermark_count_ = 0;                // guarded by settings_mutex_
  std::set<int> dynamic_watermark_ids_;    // guarded by settings_mutex_
  size_t dynamic_watermarks_pending_ = 0;  // guarded by settings_mutex_
  // Serialises the zoom calls, so the camera ends at the stored factor.
  std::mutex zoom_call_mutex_;

  mutable std::mutex delegate_mutex_;
  std::weak_ptr<TavoLivePusherErrorDelegate> error_delegate_;
  std::weak_ptr<TavoLivePusherInfoDelegate> info_delegate_;
  std::weak_ptr<TavoLivePusherNetworkDelegate> network_delegate_;
  std::weak_ptr<TavoLivePusherBGMDelegate> bgm_delegate_;
  std::weak_ptr<TavoLivePusherSnapshotDelegate> snapshot_delegate_;
  std::weak_ptr<TavoLivePusherCustomFilterDelegate> custom_filter_delegate_;
  std::weak_ptr<TavoLivePusherCustomDetectorDelegate> custom_detector_delegate_;
  std::weak_ptr<TavoLivePusherAudioSampleDelegate> audio_sample_delegate_;

  // ReconnectCountdown's worker; destory joins it, so a delegate call it
  // makes has finished when destory returns (unless destory is called from
  // that call). The worker shares the state, not the pusher: a delegate may
  // end the pusher, on the worker's own thread too.
  const std::shared_ptr<Countdown> countdown_;
  std::thread countdown_thread_;  // guarded by countdown_->mutex
  // Stops the engine after a destory from a delegate; the pusher's
  // destructor joins it before the engine goes.
  std::thread teardown_thread_;

  // The notification observers, the reachability monitor and the handlers
  // in flight. Made with the engine, never replaced; shared with the
  // engine's teardown, which waits for the handlers.
  std::shared_ptr<AppStateObservers> app_state_;
  // Written by hasHeadset on the application's and the main thread.
  std::atomic<bool> is_use_bluetooth_{false};
  // The streaming mode's screen push: no background pause or resume.
  std::atomic<bool> is_screen_push_{false};

  // The application's media and the streaming mode's state.
  mutable std::mutex stream_mutex_;
  int last_video_rotation_ = -1;  // guarded by stream_mutex_
  int64_t refused_frames_ = 0;    // guarded by stream_mutex_
  // Mixed video streams by the id addMixVideo returned: the format their
  // frames are checked against and the mirror state last set, so that the
  // engine is asked only for a change.
  struct MixVideoStream {
    int format = 0;
    bool mirrored = false;
  };
  std::map<int, MixVideoStream> mix_video_;        // guarded by stream_mutex_
  std::shared_ptr<TavoSampleBuffer> last_sample_;  // guarded by stream_mutex_
  int64_t last_sample_pts_ = 0;                    // guarded by stream_mutex_
  int last_sample_rotation_ = 0;                   // guarded by stream_mutex_
  int64_t current_pts_ = 0;                        // guarded by stream_mutex_
  int mic_audio_handle_ = -1;                      // guarded by stream_mutex_
  bool extern_stream_has_preview_ = false;         // guarded by stream_mutex_
  std::shared_ptr<ScreenCapture> screen_;          // guarded by stream_mutex_
  bool is_check_size_for_screen_ = false;          // guarded by stream_mutex_
  // Owned by its own queue, which ends when the timer is cancelled.
  StreamingTimer* streaming_timer_ = nullptr;  // guarded by stream_mutex_
  // The repeat timer's period; tests lengthen it to step the timer by hand.
  static std::atomic<int64_t> streaming_timer_period_ms_;
  // ReconnectCountdown's wait; tests shorten it.
  static std::atomic<int64_t> reconnect_countdown_ms_;
};

#endif  // API_PUSHER_TAVO_LIVE_PUSHER_H_
