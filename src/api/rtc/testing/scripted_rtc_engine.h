// A scripted RTC engine for the bridge's tests. It is also the
// implementation object behind ZephRtcEngine's class operations (install
// it with Install()). Every call, class operations included, is written
// with its arguments to one ordered journal that reads as text, one call a
// line ("subscribeRemoteMediaStream(u2, 1, YES, YES)"); each operation
// answers a programmed result (0 by default).
//
// Notices are raised on two threads of the engine's own after a delay on
// the base clock (rtc::TimeMillis, so a simulated clock drives them); a
// callback may call the engine again. destroy() returns only when no
// callback is running (other than the caller's own).
//
//   auto engine = ScriptedRtcEngine::Install();
//   engine->Raise(0, 200, [](ZephRtcEngineDelegate& d) {
//     d.onRemoteUserOnLineNotify("u2", 0);
//   });
//   clock.AdvanceMs(200);
//   engine->Drain();   // everything due has run
#ifndef API_RTC_TESTING_SCRIPTED_RTC_ENGINE_H_
#define API_RTC_TESTING_SCRIPTED_RTC_ENGINE_H_

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/rtc/zeph_rtc_engine.h"

namespace tavo::rtc_testing {

class ScriptedRtcEngine
    : public ZephRtcEngine,
      public ZephRtcEngineImplementation,
      public std::enable_shared_from_this<ScriptedRtcEngine> {
 public:
  using Callback = std::function<void(ZephRtcEngineDelegate&)>;

  // Makes an engine and installs it as the implementation object; the
  // placeholder comes back when the returned object is Uninstall()ed (the
  // destructor does not, since a test may outlive the install).
  static std::shared_ptr<ScriptedRtcEngine> Install();
  void Uninstall();

  ScriptedRtcEngine();
  ~ScriptedRtcEngine() override;

  // The journal, one call a line, each ending in "\n".
  std::string Journal() const;
  std::vector<std::string> JournalLines() const;
  void ClearJournal();
  // The result `operation` answers from now on.
  void SetResult(const std::string& operation, int result);
  // sharedInstance answers null.
  void SetCreateFails(bool fails);
  // joinChannel raises the join handler and onJoinChannelResult with `code`
  // after `delay_ms` on thread 0; unset: the test raises them.
  void SetAutoJoin(std::optional<int> code, int64_t delay_ms = 0);
  void SetErrorDescription(int code, const std::string& text);

  // Raises `callback` on the delegate on thread `thread` (0 or 1) once the
  // base clock reaches now + delay_ms.
  void Raise(int thread, int64_t delay_ms, Callback callback);
  // Calls the last join handler with (code, channel, user, 0).
  void RaiseJoinResult(int thread, int64_t delay_ms, int code);
  // Audio and video subscription states of `uid` in `channel` step through
  // `states` (each step `step_ms` after the last, starting after step_ms),
  // audio and video alternating, beginning with the old state 0.
  void ScriptSubscribeStates(int thread,
                             const std::string& uid,
                             const std::string& channel,
                             const std::vector<int64_t>& states,
                             int64_t step_ms);
  // Raises an audio frame to the registered audio observer / a video sample
  // to the delegate's video-sample observer; the answer goes to `answer`.
  void RaiseAudioFrame(int thread, std::function<void(bool)> answer);
  void RaiseVideoSample(int thread, std::function<void(bool)> answer);
  // Waits (up to 20 s) until no notice that is due by now is pending or
  // running. Returns false on time-out.
  bool Drain();
  // The last sample setExternalImageData was given, with a copy of its
  // bytes taken during the call (dataLength of them from dataPtr).
  struct ImageCall {
    ZephRtcVideoDataSample sample;
    std::vector<uint8_t> bytes;
  };
  std::optional<ImageCall> LastExternalImage() const;
  // The delegate the engine was made with (null when gone).
  std::shared_ptr<ZephRtcEngineDelegate> delegate() const;

  // ZephRtcEngineImplementation.
  std::shared_ptr<ZephRtcEngine> sharedInstance(
      std::weak_ptr<ZephRtcEngineDelegate> delegate,
      const std::optional<std::string>& extras) override;
  void destroy() override;
  std::string getSdkVersion() override;
  int setLogDirPath(const std::string& path) override;
  std::string getErrorDescription(int code) override;

  // ZephRtcEngine.
  int setChannelProfile(int64_t profile) override;
  int setClientRole(int64_t role) override;
  int setDefaultSubscribeAllRemoteAudioStreams(bool sub) override;
  int setDefaultSubscribeAllRemoteVideoStreams(bool sub) override;
  int setAudioProfile(int64_t profile, int64_t audio_scene) override;
  int setAudioSessionOperationRestriction(int64_t restriction) override;
  int setAudioOnlyMode(bool audioOnly) override;
  int registerAudioFrameObserver(
      std::weak_ptr<ZephRtcAudioFrameDelegate> observer) override;
  int enableAudioFrameObserver(
      bool enable,
      int64_t audioSource,
      const std::optional<ZephRtcAudioFrameObserverConfig>& config) override;
  int registerVideoSampleObserver() override;
  int unregisterVideoSampleObserver() override;
  int setCameraCapturerConfiguration(
      const ZephRtcCameraCapturerConfiguration& config) override;
  int setVideoEncoderConfiguration(
      const ZephRtcVideoEncoderConfiguration& config) override;
  int setDeviceOrientationMode(int64_t mode) override;
  int setParameter(const std::string& json) override;
  int joinChannel(const ZephRtcAuthInfo& authInfo,
                  const std::string& name,
                  ZephRtcJoinResultHandler onResult) override;
  int leaveChannel() override;
  bool isInCall() override;
  int publishLocalVideoStream(bool enable) override;
  int publishLocalAudioStream(bool enable) override;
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
  int muteRemoteAudioPlaying(const OptString& uid, bool mute) override;
  int setPlayoutVolume(int64_t volume) override;
  int updatePublishLiveStreamWithTaskId(
      const std::string& taskId,
      const ZephRtcLiveTranscodingParam& liveTranscoding) override;
  int startPreview() override;
  int stopPreview() override;
  int setLocalViewConfig(const std::optional<ZephVideoCanvas>& canvas,
                         int64_t track) override;
  int enableLocalVideo(bool enable) override;
  int setExternalVideoSource(bool enable,
                             int64_t sourceType,
                             int64_t renderMode) override;
  int setExternalImageData(const ZephRtcVideoDataSample& sample,
                           int64_t sourceType) override;
  int snapshotVideo(const OptString& userId, int64_t type) override;
  int switchCamera() override;
  int setCameraFlash(bool flash) override;
  int setCameraZoom(float zoom) override;
  int setCameraFocusPoint(const TavoPoint& point) override;
  int setCameraAutoFocusFaceModeEnabled(bool enable) override;
  int SetExposure(float exposure) override;
  float GetCameraMaxZoomFactor() override;
  float GetCurrentZoom() override;
  float GetCurrentExposure() override;
  float GetMinExposure() override;
  float GetMaxExposure() override;
  int muteLocalMic(bool mute, int64_t mode) override;
  int startAudioAccompanyWithFile(
      const std::string& file,
      const ZephRtcAudioAccompanyConfig& config) override;
  int stopAudioAccompany() override;
  int pauseAudioAccompany() override;
  int resumeAudioAccompany() override;
  int setAudioAccompanyVolume(int64_t volume) override;
  int64_t getAudioAccompanyDuration() override;
  int64_t getAudioAccompanyCurrentPosition() override;
  int setRecordingVolume(int64_t volume) override;
  int enableEarBack(bool enable) override;
  int startIntelligentDenoise() override;
  int stopIntelligentDenoise() override;
  int setAudioEffectVoiceChangerMode(int64_t mode) override;
  int setAudioEffectReverbMode(int64_t mode) override;
  int sendMediaExtensionMsg(const std::vector<uint8_t>& message,
                            int64_t repeatCount) override;

  // Journal spellings of the value objects.
  static std::string Text(const OptString& s);
  static std::string Text(const std::optional<ZephVideoCanvas>& canvas);
  static std::string Text(const ZephRtcVideoEncoderConfiguration& config);
  static std::string Text(const ZephRtcAuthInfo& auth);
  static std::string Text(const ZephRtcLiveTranscodingParam& param);

 private:
  struct Pending {
    int64_t due_ms;
    uint64_t seq;
    std::function<void()> run;
  };
  struct Worker {
    std::thread thread;
    std::vector<Pending> pending;
    int running = 0;
    std::thread::id id;
  };

  int Record(const std::string& operation, const std::string& args);
  void Post(int thread, int64_t delay_ms, std::function<void()> run);
  void WorkerLoop(int index);
  bool OnWorkerThread() const;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> journal_;
  std::map<std::string, int> results_;
  std::optional<ImageCall> last_image_;
  std::map<int, std::string> error_texts_;
  bool create_fails_ = false;
  bool in_call_ = false;
  std::optional<int> auto_join_;
  int64_t auto_join_delay_ms_ = 0;
  std::weak_ptr<ZephRtcEngineDelegate> delegate_;
  std::weak_ptr<ZephRtcAudioFrameDelegate> audio_observer_;
  ZephRtcJoinResultHandler join_handler_;
  std::string join_channel_, join_user_;
  Worker workers_[2];
  uint64_t next_seq_ = 0;
  bool stopping_ = false;
  std::shared_ptr<ZephRtcEngineImplementation> previous_impl_;
};

}  // namespace tavo::rtc_testing

#endif  // API_RTC_TESTING_SCRIPTED_RTC_ENGINE_H_
