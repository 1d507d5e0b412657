// The real-time engine under the interactive pusher and the RTC player, and
// the protocols through which it calls back. The SDK ships no engine: the
// class operations forward to one process-wide implementation object, by
// default a placeholder whose factory returns null, so every interactive
// call finds no engine. An application installs its engine before it makes
// the interactive pusher or a player, either as an object:
//
//   ZephRtcEngine::setImplementation(std::make_shared<MyEngineImpl>());
//
// or from a shared object that exports the factory named by
// kZephRtcEngineFactorySymbol:
//
//   // my_engine.cc, built into libmy_engine.so
//   extern "C" ZephRtcEngineImplementation* ZephRtcEngineCreateImplementation()
//   {
//     return new MyEngineImpl;
//   }
//   // the application
//   std::string error;
//   if (ZephRtcEngine::loadImplementation("libmy_engine.so", &error) != 0)
//     fprintf(stderr, "%s\n", error.c_str());
//
// Threading: an engine calls its delegate and observers on threads of its
// own. It holds the delegate weakly (locked for each call) and returns from
// destroy() only when none of its callbacks is running.
#ifndef API_RTC_ZEPH_RTC_ENGINE_H_
#define API_RTC_ZEPH_RTC_ENGINE_H_

#include <stdint.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "api/rtc/zeph_rtc_engine_types.h"
#include "api/tavo_export.h"

struct TavoImage;
class ZephRtcEngineImplementation;

// The engine's notices. Every method is optional: the defaults do what an
// object that does not implement it means to the engine.
class TAVO_EXPORT ZephRtcEngineDelegate {
 public:
  virtual ~ZephRtcEngineDelegate();

  virtual void onJoinChannelResult(int result,
                                   const std::string& channel,
                                   const std::string& userId,
                                   int elapsed) {}
  virtual void onLeaveChannelResult(int result, const ZephRtcStats& stats) {}
  virtual void onRemoteUserOnLineNotify(const std::string& uid, int elapsed) {}
  virtual void onRemoteUserOffLineNotify(const std::string& uid,
                                         int64_t offlineReason) {}
  virtual void onRemoteTrackAvailableNotify(const std::string& uid,
                                            int64_t audioTrack,
                                            int64_t videoTrack) {}
  virtual void onAudioSubscribeStateChanged(const std::string& uid,
                                            int64_t oldState,
                                            int64_t newState,
                                            int64_t elapseSinceLastState,
                                            const std::string& channel) {}
  virtual void onVideoSubscribeStateChanged(const std::string& uid,
                                            int64_t oldState,
                                            int64_t newState,
                                            int64_t elapseSinceLastState,
                                            const std::string& channel) {}
  virtual void onSubscribeStreamTypeChanged(const std::string& uid,
                                            int64_t oldStreamType,
                                            int64_t newStreamType,
                                            int64_t elapseSinceLastState,
                                            const std::string& channel) {}
  virtual void onNetworkQualityChanged(const std::string& uid,
                                       int64_t upNetworkQuality,
                                       int64_t downNetworkQuality) {}
  virtual void onConnectionLost() {}
  virtual void onTryToReconnect() {}
  virtual void onConnectionRecovery() {}
  virtual void onConnectionStatusChange(int64_t status, int64_t reason) {}
  virtual void onOccurError(int error,
                            const std::optional<std::string>& message) {}
  virtual void onOccurWarning(int warning,
                              const std::optional<std::string>& message) {}
  virtual void onPerformanceLow() {}
  virtual void onPerformanceRecovery() {}
  virtual void onFirstRemoteVideoFrameDrawn(const std::string& uid,
                                            int64_t videoTrack,
                                            int width,
                                            int height,
                                            int elapsed) {}
  virtual void onFirstLocalVideoFrameDrawn(int width, int height, int elapsed) {
  }
  virtual void onAudioAccompanyStateChanged(int64_t state, int64_t errorCode) {}
  virtual void onAudioVolumeCallback(
      const std::vector<ZephRtcUserVolumeInfo>& speakers,
      int totalVolume) {}
  virtual void onAuthInfoWillExpire() {}
  virtual void onAuthInfoExpired() {}
  virtual void onRtcStats(const ZephRtcStats& stats) {}
  virtual void onRtcLocalVideoStats(const ZephRtcLocalVideoStats& stats) {}
  virtual void onRtcLocalAudioStats(const ZephRtcLocalAudioStats& stats) {}
  virtual void onRtcRemoteVideoStats(const ZephRtcRemoteVideoStats& stats) {}
  virtual void onPublishLiveStreamStateChangedWithTaskId(
      const std::string& taskId,
      int64_t state,
      int64_t errCode) {}
  virtual void onPublishTaskStateChangedWithTaskId(const std::string& taskId,
                                                   int64_t state) {}
  virtual void onSnapshotComplete(const std::optional<std::string>& userId,
                                  int64_t videoTrack,
                                  const std::shared_ptr<TavoImage>& image,
                                  bool success) {}
};

// Captured audio handed to an observer before it is sent.
class TAVO_EXPORT ZephRtcAudioFrameDelegate {
 public:
  virtual ~ZephRtcAudioFrameDelegate();
  // The answer tells the engine whether the frame was consumed; an observer
  // that does not implement it answers NO.
  virtual bool onCapturedAudioFrame(ZephRtcAudioFrame& frame) { return false; }
};

// Captured video handed to an observer.
class TAVO_EXPORT ZephRtcVideoSampleDelegate {
 public:
  virtual ~ZephRtcVideoSampleDelegate();
  // Where in the pipeline frames are observed; 0 when not implemented.
  virtual int onGetVideoObservedFramePosition() { return 0; }
  virtual bool onCaptureVideoSample(const std::string& uid,
                                    ZephRtcVideoDataSample& sample) {
    return false;
  }
};

// The factory an engine library exports under kZephRtcEngineFactorySymbol
// (with C linkage). It returns an object made with `new`; the SDK owns it
// from then on and deletes it when another implementation replaces it.
extern "C" {
typedef ZephRtcEngineImplementation* (*ZephRtcEngineFactoryFunction)();
}
inline constexpr char kZephRtcEngineFactorySymbol[] =
    "ZephRtcEngineCreateImplementation";

// Results of ZephRtcEngine::loadImplementation.
enum ZephRtcEngineLoadResult {
  kZephRtcEngineLoaded = 0,
  kZephRtcEngineLibraryNotFound = -1,  // dlopen failed
  kZephRtcEngineSymbolNotFound = -2,   // no factory symbol in the library
  kZephRtcEngineFactoryFailed = -3,    // the factory returned null
};

// Called once with the join's result: error code (0 joined), channel, user
// id, elapsed milliseconds.
using ZephRtcJoinResultHandler = std::function<
    void(int code, const std::string&, const std::string&, int64_t)>;

// The engine. Results: 0 success; other values reach the application as
// they are. Optional strings stand for values that may be nil.
class TAVO_EXPORT ZephRtcEngine {
 public:
  using OptString = std::optional<std::string>;

  virtual ~ZephRtcEngine();

  // Class operations, forwarded to the process-wide implementation object.
  static std::shared_ptr<ZephRtcEngine> sharedInstance(
      std::weak_ptr<ZephRtcEngineDelegate> delegate,
      const OptString& extras);
  static void destroy();
  static std::string getSdkVersion();
  static int setLogDirPath(const std::string& path);
  static std::string getErrorDescription(int code);

  // Installs the engine implementation the class operations forward to;
  // null puts the placeholder back. Install before making the interactive
  // pusher or a player: an engine already set up stays with the
  // implementation that made it until the pusher is destroyed.
  static void setImplementation(
      std::shared_ptr<ZephRtcEngineImplementation> impl);
  // Whether an implementation other than the placeholder is installed.
  static bool hasImplementation();
  // Opens the shared object `path` (as dlopen finds it), calls its
  // kZephRtcEngineFactorySymbol and installs what it makes. On failure
  // nothing changes, the result says why and `error` (when given) holds a
  // readable text. A library once loaded stays loaded: objects it made may
  // outlive their replacement.
  static int loadImplementation(const std::string& path,
                                std::string* error = nullptr);

  // Set-up.
  virtual int setChannelProfile(int64_t profile) = 0;
  virtual int setClientRole(int64_t role) = 0;
  virtual int setDefaultSubscribeAllRemoteAudioStreams(bool sub) = 0;
  virtual int setDefaultSubscribeAllRemoteVideoStreams(bool sub) = 0;
  virtual int setAudioProfile(int64_t profile, int64_t audio_scene) = 0;
  virtual int setAudioSessionOperationRestriction(int64_t restriction) = 0;
  virtual int setAudioOnlyMode(bool audioOnly) = 0;
  virtual int registerAudioFrameObserver(
      std::weak_ptr<ZephRtcAudioFrameDelegate> observer) = 0;
  virtual int enableAudioFrameObserver(
      bool enable,
      int64_t audioSource,
      const std::optional<ZephRtcAudioFrameObserverConfig>& config) = 0;
  virtual int registerVideoSampleObserver() = 0;
  virtual int unregisterVideoSampleObserver() = 0;
  virtual int setCameraCapturerConfiguration(
      const ZephRtcCameraCapturerConfiguration& config) = 0;
  virtual int setVideoEncoderConfiguration(
      const ZephRtcVideoEncoderConfiguration& config) = 0;
  virtual int setDeviceOrientationMode(int64_t mode) = 0;
  virtual int setParameter(const std::string& json) = 0;

  // Channel.
  virtual int joinChannel(const ZephRtcAuthInfo& authInfo,
                          const std::string& name,
                          ZephRtcJoinResultHandler onResult) = 0;
  virtual int leaveChannel() = 0;
  virtual bool isInCall() = 0;
  virtual int publishLocalVideoStream(bool enable) = 0;
  virtual int publishLocalAudioStream(bool enable) = 0;

  // Remote users. Track 1 = camera, 0 = none.
  virtual int subscribeRemoteMediaStream(const OptString& uid,
                                         int64_t videoTrack,
                                         bool subVideo,
                                         bool subAudio) = 0;
  virtual int subscribeRemoteDestChannelStream(const OptString& channelId,
                                               const OptString& uid,
                                               int64_t track,
                                               bool subAudio,
                                               bool sub) = 0;
  // A null canvas detaches the view.
  virtual int setRemoteViewConfig(const std::optional<ZephVideoCanvas>& canvas,
                                  const OptString& uid,
                                  int64_t track) = 0;
  virtual int muteRemoteAudioPlaying(const OptString& uid, bool mute) = 0;
  virtual int setPlayoutVolume(int64_t volume) = 0;

  // Mixing.
  virtual int updatePublishLiveStreamWithTaskId(
      const std::string& taskId,
      const ZephRtcLiveTranscodingParam& liveTranscoding) = 0;

  // Local video.
  virtual int startPreview() = 0;
  virtual int stopPreview() = 0;
  virtual int setLocalViewConfig(const std::optional<ZephVideoCanvas>& canvas,
                                 int64_t track) = 0;
  virtual int enableLocalVideo(bool enable) = 0;
  virtual int setExternalVideoSource(bool enable,
                                     int64_t sourceType,
                                     int64_t renderMode) = 0;
  virtual int setExternalImageData(const ZephRtcVideoDataSample& sample,
                                   int64_t sourceType) = 0;
  // The image arrives through onSnapshotComplete.
  virtual int snapshotVideo(const OptString& userId, int64_t type) = 0;

  // Camera.
  virtual int switchCamera() = 0;
  virtual int setCameraFlash(bool flash) = 0;
  virtual int setCameraZoom(float zoom) = 0;
  virtual int setCameraFocusPoint(const TavoPoint& point) = 0;
  virtual int setCameraAutoFocusFaceModeEnabled(bool enable) = 0;
  virtual int SetExposure(float exposure) = 0;
  virtual float GetCameraMaxZoomFactor() = 0;
  virtual float GetCurrentZoom() = 0;
  virtual float GetCurrentExposure() = 0;
  virtual float GetMinExposure() = 0;
  virtual float GetMaxExposure() = 0;

  // Audio.
  virtual int muteLocalMic(bool mute, int64_t mode) = 0;
  virtual int startAudioAccompanyWithFile(
      const std::string& file,
      const ZephRtcAudioAccompanyConfig& config) = 0;
  virtual int stopAudioAccompany() = 0;
  virtual int pauseAudioAccompany() = 0;
  virtual int resumeAudioAccompany() = 0;
  virtual int setAudioAccompanyVolume(int64_t volume) = 0;
  virtual int64_t getAudioAccompanyDuration() = 0;         // ms
  virtual int64_t getAudioAccompanyCurrentPosition() = 0;  // ms
  virtual int setRecordingVolume(int64_t volume) = 0;
  virtual int enableEarBack(bool enable) = 0;
  virtual int startIntelligentDenoise() = 0;
  virtual int stopIntelligentDenoise() = 0;
  virtual int setAudioEffectVoiceChangerMode(int64_t mode) = 0;
  virtual int setAudioEffectReverbMode(int64_t mode) = 0;
  virtual int sendMediaExtensionMsg(const std::vector<uint8_t>& message,
                                    int64_t repeatCount) = 0;
};

// What the class operations of ZephRtcEngine forward to.
class TAVO_EXPORT ZephRtcEngineImplementation {
 public:
  virtual ~ZephRtcEngineImplementation();
  virtual std::shared_ptr<ZephRtcEngine> sharedInstance(
      std::weak_ptr<ZephRtcEngineDelegate> delegate,
      const std::optional<std::string>& extras) = 0;
  virtual void destroy() = 0;
  virtual std::string getSdkVersion() = 0;
  virtual int setLogDirPath(const std::string& path) = 0;
  virtual std::string getErrorDescription(int code) = 0;
};

// The placeholder the SDK ships: no engine, empty texts, setLogDirPath -1.
class TAVO_EXPORT ZephRtcEngineImplSimu : public ZephRtcEngineImplementation {
 public:
  std::shared_ptr<ZephRtcEngine> sharedInstance(
      std::weak_ptr<ZephRtcEngineDelegate> delegate,
      const std::optional<std::string>& extras) override;
  void destroy() override {}
  std::string getSdkVersion() override { return ""; }
  int setLogDirPath(const std::string& path) override { return -1; }
  std::string getErrorDescription(int code) override { return ""; }
  bool getH5CompatibleMode() { return false; }
  void setH5CompatibleMode(bool enable) {}
  void uploadLog() {}
};

#endif  // API_RTC_ZEPH_RTC_ENGINE_H_
