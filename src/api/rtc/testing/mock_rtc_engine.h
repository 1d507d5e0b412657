// A GoogleMock engine for strict order checks (StrictMock with InSequence);
// the scripted engine serves every other test.
#ifndef API_RTC_TESTING_MOCK_RTC_ENGINE_H_
#define API_RTC_TESTING_MOCK_RTC_ENGINE_H_

#include <memory>
#include <optional>
#include <string>

#include "api/rtc/zeph_rtc_engine.h"
#include "gmock/gmock.h"

namespace tavo::rtc_testing {

// Lets a test state which engine calls it expects, with which arguments and in which order,
// without a real engine. MockRtcEngineImplementation below stands where the engine's class
// operations are called and hands the same mock to each caller. A method without a set action
// returns GoogleMock's default, 0 or false, and changes nothing, so no call here affects what a
// later one answers. Under StrictMock a call without an expectation fails the test. Expectations
// must be set before the code under test makes the calls. The override marks make a signature that
// differs from the interface a compile error.
class MockRtcEngine : public ZephRtcEngine {
 public:
  MOCK_METHOD(int, setChannelProfile, (int64_t), (override));
  MOCK_METHOD(int, setClientRole, (int64_t), (override));
  MOCK_METHOD(int,
              setDefaultSubscribeAllRemoteAudioStreams,
              (bool),
              (override));
  MOCK_METHOD(int,
              setDefaultSubscribeAllRemoteVideoStreams,
              (bool),
              (override));
  MOCK_METHOD(int, setAudioProfile, (int64_t, int64_t), (override));
  MOCK_METHOD(int, setAudioSessionOperationRestriction, (int64_t), (override));
  MOCK_METHOD(int, setAudioOnlyMode, (bool), (override));
  // The observer arrives as a weak pointer, so an action that saves it does not keep it alive. A
  // test that later feeds frames through it must lock it and handle null.
  MOCK_METHOD(int,
              registerAudioFrameObserver,
              (std::weak_ptr<ZephRtcAudioFrameDelegate>),
              (override));
  MOCK_METHOD(int,
              enableAudioFrameObserver,
              (bool,
               int64_t,
               const std::optional<ZephRtcAudioFrameObserverConfig>&),
              (override));
  MOCK_METHOD(int, registerVideoSampleObserver, (), (override));
  MOCK_METHOD(int, unregisterVideoSampleObserver, (), (override));
  MOCK_METHOD(int,
              setCameraCapturerConfiguration,
              (const ZephRtcCameraCapturerConfiguration&),
              (override));
  MOCK_METHOD(int,
              setVideoEncoderConfiguration,
              (const ZephRtcVideoEncoderConfiguration&),
              (override));
  MOCK_METHOD(int, setDeviceOrientationMode, (int64_t), (override));
  MOCK_METHOD(int, setParameter, (const std::string&), (override));
  // The default action returns 0 and drops the handler, so the join never completes by itself. A
  // test that needs the result must add an action that calls the third argument, or saves it to
  // call later.
  MOCK_METHOD(int,
              joinChannel,
              (const ZephRtcAuthInfo&,
               const std::string&,
               ZephRtcJoinResultHandler),
              (override));
  MOCK_METHOD(int, leaveChannel, (), (override));
  // Answers false until a test sets another result; an earlier joinChannel or leaveChannel on the
  // mock does not change it.
  MOCK_METHOD(bool, isInCall, (), (override));
  MOCK_METHOD(int, publishLocalVideoStream, (bool), (override));
  MOCK_METHOD(int, publishLocalAudioStream, (bool), (override));
  MOCK_METHOD(int,
              subscribeRemoteMediaStream,
              (const OptString&, int64_t, bool, bool),
              (override));
  // Takes one more OptString than subscribeRemoteMediaStream. The two neighbouring strings and the
  // two bools share their types, so matchers given in the wrong order still compile.
  MOCK_METHOD(int,
              subscribeRemoteDestChannelStream,
              (const OptString&, const OptString&, int64_t, bool, bool),
              (override));
  MOCK_METHOD(int,
              setRemoteViewConfig,
              (const std::optional<ZephVideoCanvas>&,
               const OptString&,
               int64_t),
              (override));
  MOCK_METHOD(int,
              muteRemoteAudioPlaying,
              (const OptString&, bool),
              (override));
  MOCK_METHOD(int, setPlayoutVolume, (int64_t), (override));
  MOCK_METHOD(int,
              updatePublishLiveStreamWithTaskId,
              (const std::string&, const ZephRtcLiveTranscodingParam&),
              (override));
  MOCK_METHOD(int, startPreview, (), (override));
  MOCK_METHOD(int, stopPreview, (), (override));
  MOCK_METHOD(int,
              setLocalViewConfig,
              (const std::optional<ZephVideoCanvas>&, int64_t),
              (override));
  MOCK_METHOD(int, enableLocalVideo, (bool), (override));
  MOCK_METHOD(int,
              setExternalVideoSource,
              (bool, int64_t, int64_t),
              (override));
  // The sample comes by reference, so an action that needs it after the call must copy it.
  MOCK_METHOD(int,
              setExternalImageData,
              (const ZephRtcVideoDataSample&, int64_t),
              (override));
  MOCK_METHOD(int, snapshotVideo, (const OptString&, int64_t), (override));
  MOCK_METHOD(int, switchCamera, (), (override));
  MOCK_METHOD(int, setCameraFlash, (bool), (override));
  MOCK_METHOD(int, setCameraZoom, (float), (override));
  MOCK_METHOD(int, setCameraFocusPoint, (const TavoPoint&), (override));
  MOCK_METHOD(int, setCameraAutoFocusFaceModeEnabled, (bool), (override));
  MOCK_METHOD(int, SetExposure, (float), (override));
  MOCK_METHOD(float, GetCameraMaxZoomFactor, (), (override));
  MOCK_METHOD(float, GetCurrentZoom, (), (override));
  MOCK_METHOD(float, GetCurrentExposure, (), (override));
  // Both exposure limits default to 0, which makes the range 0 to 0. A test of scaling or clamping
  // must set an action for each.
  MOCK_METHOD(float, GetMinExposure, (), (override));
  MOCK_METHOD(float, GetMaxExposure, (), (override));
  MOCK_METHOD(int, muteLocalMic, (bool, int64_t), (override));
  MOCK_METHOD(int,
              startAudioAccompanyWithFile,
              (const std::string&, const ZephRtcAudioAccompanyConfig&),
              (override));
  MOCK_METHOD(int, stopAudioAccompany, (), (override));
  MOCK_METHOD(int, pauseAudioAccompany, (), (override));
  MOCK_METHOD(int, resumeAudioAccompany, (), (override));
  MOCK_METHOD(int, setAudioAccompanyVolume, (int64_t), (override));
  MOCK_METHOD(int64_t, getAudioAccompanyDuration, (), (override));
  MOCK_METHOD(int64_t, getAudioAccompanyCurrentPosition, (), (override));
  MOCK_METHOD(int, setRecordingVolume, (int64_t), (override));
  MOCK_METHOD(int, enableEarBack, (bool), (override));
  MOCK_METHOD(int, startIntelligentDenoise, (), (override));
  MOCK_METHOD(int, stopIntelligentDenoise, (), (override));
  MOCK_METHOD(int, setAudioEffectVoiceChangerMode, (int64_t), (override));
  MOCK_METHOD(int, setAudioEffectReverbMode, (int64_t), (override));
  // The bytes are matched by content, not by address, so an expectation can name the whole
  // expected vector.
  MOCK_METHOD(int,
              sendMediaExtensionMsg,
              (const std::vector<uint8_t>&, int64_t),
              (override));
};

// Hands out one engine (the mock) to the class operations.
class MockRtcEngineImplementation : public ZephRtcEngineImplementation {
 public:
  explicit MockRtcEngineImplementation(std::shared_ptr<ZephRtcEngine> engine)
      : engine_(std::move(engine)) {}
  // Both arguments are dropped. The delegate is not kept, so engine events reach it only if the
  // test calls it directly, and repeated calls return the same engine.
  std::shared_ptr<ZephRtcEngine> sharedInstance(
      std::weak_ptr<ZephRtcEngineDelegate>,
      const std::optional<std::string>&) override {
    return engine_;
  }
  // Leaves the engine in place: a later sharedInstance returns the same mock with its
  // expectations, not a fresh one.
  void destroy() override {}
  std::string getSdkVersion() override { return "mock"; }
  int setLogDirPath(const std::string&) override { return 0; }
  std::string getErrorDescription(int) override { return ""; }

 private:
  // A shared reference that keeps the mock alive. GoogleMock checks unmet expectations when the
  // mock is destroyed, so this object must be released too before that check runs, unless the test
  // verifies explicitly.
  std::shared_ptr<ZephRtcEngine> engine_;
};

}  // namespace tavo::rtc_testing

#endif  // API_RTC_TESTING_MOCK_RTC_ENGINE_H_
