// An RTC engine built the way an application's own would be: against the
// installed headers of libtavo.so only. Its notices run on one thread of
// its own, as a real engine's do. After a join the users it was given come
// online; a subscription to one of them is answered with audio and video
// subscribed and a first frame drawn into the view the SDK handed over. A
// subscription to anyone else is never answered. A garbage engine answers
// with states and frames that mean nothing (unknown states, a frame of
// -1 x 0).
#ifndef TEST_RTC_APP_APP_RTC_ENGINE_H_
#define TEST_RTC_APP_APP_RTC_ENGINE_H_

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/pusher/tavo_view.h"
#include "api/rtc/zeph_rtc_engine.h"

namespace app_rtc {

class AppRtcEngine : public ZephRtcEngine {
 public:
  AppRtcEngine(std::weak_ptr<ZephRtcEngineDelegate> delegate,
               std::vector<std::string> online_users,
               bool garbage);
  ~AppRtcEngine() override;

  // Runs what is queued, then ends the thread.
  void Stop();
  // The play requests the engine received ("subscribe u2"), in order.
  std::vector<std::string> Requests() const;
  // The view the SDK asked the engine to draw `uid` into (null: none).
  std::shared_ptr<TavoView> RemoteView(const std::string& uid) const;

  int joinChannel(const ZephRtcAuthInfo& authInfo,
                  const std::string& name,
                  ZephRtcJoinResultHandler onResult) override;
  int leaveChannel() override;
  bool isInCall() override;
  int subscribeRemoteMediaStream(const OptString& uid,
                                 int64_t videoTrack,
                                 bool subVideo,
                                 bool subAudio) override;
  int subscribeRemoteDestChannelStream(const OptString& channelId,
                                       const OptString& uid,
                                       int64_t track,
                                       bool subAudio,
                                       bool sub) override;
  int setRemoteViewConfig(const std::optional<ZephVideoCanvas>& canvas,
                          const OptString& uid,
                          int64_t track) override;
  // The rest accept everything.
  int setChannelProfile(int64_t profile) override { return 0; }
  int setClientRole(int64_t role) override { return 0; }
  int setDefaultSubscribeAllRemoteAudioStreams(bool sub) override { return 0; }
  int setDefaultSubscribeAllRemoteVideoStreams(bool sub) override { return 0; }
  int setAudioProfile(int64_t profile, int64_t audio_scene) override {
    return 0;
  }
  int setAudioSessionOperationRestriction(int64_t restriction) override {
    return 0;
  }
  int setAudioOnlyMode(bool audioOnly) override { return 0; }
  int registerAudioFrameObserver(
      std::weak_ptr<ZephRtcAudioFrameDelegate> observer) override {
    return 0;
  }
  int enableAudioFrameObserver(
      bool enable,
      int64_t audioSource,
      const std::optional<ZephRtcAudioFrameObserverConfig>& config) override {
    return 0;
  }
  int registerVideoSampleObserver() override { return 0; }
  int unregisterVideoSampleObserver() override { return 0; }
  int setCameraCapturerConfiguration(
      const ZephRtcCameraCapturerConfiguration& config) override {
    return 0;
  }
  int setVideoEncoderConfiguration(
      const ZephRtcVideoEncoderConfiguration& config) override {
    return 0;
  }
  int setDeviceOrientationMode(int64_t mode) override { return 0; }
  int setParameter(const std::string& json) override { return 0; }
  int publishLocalVideoStream(bool enable) override { return 0; }
  int publishLocalAudioStream(bool enable) override { return 0; }
  int muteRemoteAudioPlaying(const OptString& uid, bool mute) override {
    return 0;
  }
  int setPlayoutVolume(int64_t volume) override { return 0; }
  int updatePublishLiveStreamWithTaskId(
      const std::string& taskId,
      const ZephRtcLiveTranscodingParam& liveTranscoding) override {
    return 0;
  }
  int startPreview() override { return 0; }
  int stopPreview() override { return 0; }
  int setLocalViewConfig(const std::optional<ZephVideoCanvas>& canvas,
                         int64_t track) override {
    return 0;
  }
  int enableLocalVideo(bool enable) override { return 0; }
  int setExternalVideoSource(bool enable,
                             int64_t sourceType,
                             int64_t renderMode) override {
    return 0;
  }
  int setExternalImageData(const ZephRtcVideoDataSample& sample,
                           int64_t sourceType) override {
    return 0;
  }
  int snapshotVideo(const OptString& userId, int64_t type) override {
    return 0;
  }
  int switchCamera() override { return 0; }
  int setCameraFlash(bool flash) override { return 0; }
  int setCameraZoom(float zoom) override { return 0; }
  int setCameraFocusPoint(const TavoPoint& point) override { return 0; }
  int setCameraAutoFocusFaceModeEnabled(bool enable) override { return 0; }
  int SetExposure(float exposure) override { return 0; }
  float GetCameraMaxZoomFactor() override { return 0.0f; }
  float GetCurrentZoom() override { return 0.0f; }
  float GetCurrentExposure() override { return 0.0f; }
  float GetMinExposure() override { return 0.0f; }
  float GetMaxExposure() override { return 0.0f; }
  int muteLocalMic(bool mute, int64_t mode) override { return 0; }
  int startAudioAccompanyWithFile(
      const std::string& file,
      const ZephRtcAudioAccompanyConfig& config) override {
    return 0;
  }
  int stopAudioAccompany() override { return 0; }
  int pauseAudioAccompany() override { return 0; }
  int resumeAudioAccompany() override { return 0; }
  int setAudioAccompanyVolume(int64_t volume) override { return 0; }
  int64_t getAudioAccompanyDuration() override { return 0; }
  int64_t getAudioAccompanyCurrentPosition() override { return 0; }
  int setRecordingVolume(int64_t volume) override { return 0; }
  int enableEarBack(bool enable) override { return 0; }
  int startIntelligentDenoise() override { return 0; }
  int stopIntelligentDenoise() override { return 0; }
  int setAudioEffectVoiceChangerMode(int64_t mode) override { return 0; }
  int setAudioEffectReverbMode(int64_t mode) override { return 0; }
  int sendMediaExtensionMsg(const std::vector<uint8_t>& message,
                            int64_t repeatCount) override {
    return 0;
  }

 private:
  void Post(std::function<void(ZephRtcEngineDelegate&)> notice);
  void Run();

  const std::weak_ptr<ZephRtcEngineDelegate> delegate_;
  const std::vector<std::string> online_users_;
  const bool garbage_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void(ZephRtcEngineDelegate&)>> queue_;
  bool stopping_ = false;
  bool in_call_ = false;
  std::string channel_;
  std::vector<std::string> requests_;
  std::vector<std::pair<std::string, std::shared_ptr<TavoView>>> views_;
  std::thread thread_;
};

// The implementation object the SDK's class operations forward to: makes
// the engine on the first sharedInstance and ends it on destroy.
class AppRtcEngineImpl : public ZephRtcEngineImplementation {
 public:
  explicit AppRtcEngineImpl(std::vector<std::string> online_users = {"u2"},
                            bool garbage = false);
  ~AppRtcEngineImpl() override;

  // The engine made last (null before the first sharedInstance).
  std::shared_ptr<AppRtcEngine> engine() const;

  std::shared_ptr<ZephRtcEngine> sharedInstance(
      std::weak_ptr<ZephRtcEngineDelegate> delegate,
      const std::optional<std::string>& extras) override;
  void destroy() override;
  std::string getSdkVersion() override { return "app-engine-1"; }
  int setLogDirPath(const std::string& path) override { return 0; }
  std::string getErrorDescription(int code) override { return "app error"; }

 private:
  const std::vector<std::string> online_users_;
  const bool garbage_;
  mutable std::mutex mutex_;
  std::shared_ptr<AppRtcEngine> engine_;
  std::shared_ptr<AppRtcEngine> last_;
};

}  // namespace app_rtc

#endif  // TEST_RTC_APP_APP_RTC_ENGINE_H_
