/*
 * Runs the session settings and the delegate adapter against a fake platform session whose
 * hardware, failures and routes can be set by hand. The fixture tests start from a reset platform
 * and a locked session, make a call, and compare the platform's state with what was asked. They
 * share process-wide objects, so set-up and tear-down must bring these back to a known state. The
 * adapter tests need no fixture: they pass in hand-made routes and compare the resulting type or
 * the recorded callbacks.
 */
#include "device/audio/ios/rtc_audio_session_configuration.h"

#include <string>
#include <vector>

#include "device/audio/ios/rtc_audio_session.h"
#include "device/audio/ios/rtc_audio_session_delegate_adapter.h"
#include "gtest/gtest.h"
#include "testing/log_recorder.h"

namespace webrtc {
namespace {

using platform::AudioSession;
using platform::AudioSessionCall;
using platform::AudioSessionPort;
using platform::AudioSessionRoute;

// Holds the configuration lock for the length of a test, since the apply and configure calls fail
// without it. A test that unlocks must lock again before it ends.
class SessionConfigurationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform()->Reset();
    // Eight processors and an unlisted model select the normal defaults of 48000 and 0.02,
    // whatever machine runs the test.
    RTCAudioSessionConfiguration::SetHostForTesting(8, "iPhone10,3");
    // Dropping the shared instance after the host is set makes the first use build it with this
    // host's defaults.
    RTCAudioSessionConfiguration::setWebRTCConfiguration(nullptr);
    session_ = RTCAudioSession::sharedInstance();
    session_->lockForConfiguration();
  }
  // Undoes the set-up in order: the lock is released and the fixture's own reference dropped
  // before the shared session is freed. The host override goes back to the real values.
  void TearDown() override {
    session_->unlockForConfiguration();
    session_.reset();
    RTCAudioSession::freeInstance();
    RTCAudioSessionConfiguration::setWebRTCConfiguration(nullptr);
    RTCAudioSessionConfiguration::SetHostForTesting(-1, "");
    platform()->Reset();
  }
  AudioSession* platform() { return AudioSession::SharedInstance(); }
  std::shared_ptr<RTCAudioSession> session_;
};

// Covers each way to the low settings: a single processor with an unlisted model, and each listed
// model with several processors. The last row has neither and gets the high ones.
TEST_F(SessionConfigurationTest, DefaultsFollowTheHardware) {
  struct Case {
    int processors;
    const char* model;
    double rate;
    double duration;
  } cases[] = {{1, "iPhone10,3", 16000, 0.06},
               {2, "iPhone4,1", 16000, 0.06},
               {6, "iPhone8,2", 16000, 0.06},
               {2, "iPhone10,3", 48000, 0.02}};
  for (const Case& c : cases) {
    // Must come before the configuration is constructed, because the constructor reads the host.
    RTCAudioSessionConfiguration::SetHostForTesting(c.processors, c.model);
    RTCAudioSessionConfiguration config;
    EXPECT_EQ(c.rate, config.sampleRate) << c.model;
    EXPECT_EQ(c.duration, config.ioBufferDuration) << c.model;
    EXPECT_EQ(int(c.rate),
              RTCAudioSessionConfiguration::GetPreferredSampleRate());
    EXPECT_EQ(platform::kAudioSessionCategoryPlayAndRecord, config.category);
    // Mixing with others and Bluetooth together give 5; default-to-speaker would add 8.
    EXPECT_EQ(5u, config.categoryOptions);
    EXPECT_EQ(platform::kAudioSessionModeDefault, config.mode);
    EXPECT_EQ(1, config.inputNumberOfChannels);
    EXPECT_EQ(1, config.outputNumberOfChannels);
  }
}

// Uses one configuration object throughout, changing a few fields between calls so that just the
// steps under test have something to do.
TEST_F(SessionConfigurationTest, ApplyTriesEverySettingAndKeepsTheLastFailure) {
  RTCAudioSessionConfiguration config;
  config.mode = platform::kAudioSessionModeVoiceChat;
  config.inputNumberOfChannels = 2;
  config.outputNumberOfChannels = 2;
  platform()->SetMaximumChannels(0, 2);  // a maximum of 0 counts as 1
  SessionError error;
  // Activation is part of this call, which is what lets the channel counts be applied at once.
  ASSERT_TRUE(session_->setConfiguration(config, true, &error));
  EXPECT_EQ(config.category, platform()->category());
  EXPECT_EQ(config.mode, platform()->mode());
  EXPECT_EQ(48000, platform()->preferredSampleRate());
  // Two channels were asked for, but the limit of 1 wins. The output count has no such limit and
  // becomes 2.
  EXPECT_EQ(1, platform()->inputNumberOfChannels());
  EXPECT_EQ(2, platform()->outputNumberOfChannels());

  // A failed input channel setting alone leaves the result true; a failed
  // output one makes it false. Everything is still tried.
  config.inputNumberOfChannels = 1;
  config.outputNumberOfChannels = 1;
  platform()->SetMaximumChannels(2, 2);
  // Puts the input count at 2 so that the request for 1 differs; with equal counts the failing
  // call would not be made.
  platform()->setPreferredInputNumberOfChannels(2, nullptr);
  platform()->InjectFailure(AudioSessionCall::kSetPreferredInputChannels, -50);
  EXPECT_TRUE(session_->setConfiguration(config, &error));
  EXPECT_EQ(1, platform()->outputNumberOfChannels());
  platform()->InjectFailure(AudioSessionCall::kSetPreferredOutputChannels, -50);
  platform()->InjectFailure(AudioSessionCall::kSetMode, 561017449);
  config.mode = platform::kAudioSessionModeDefault;
  // The output is at 1 from the call before, so 2 is a real change and reaches the injected
  // failure. The mode differs as well, which gives two failures in one call.
  config.outputNumberOfChannels = 2;
  EXPECT_FALSE(session_->setConfiguration(config, &error));
  EXPECT_EQ(-50, error.code);  // the output failure came last
  // The failed mode call left the earlier mode in place.
  EXPECT_EQ(platform::kAudioSessionModeVoiceChat, platform()->mode());

  // Inactive: channels are left alone.
  ASSERT_TRUE(session_->setActive(false, &error));
  // The mode is still to be changed and now succeeds, so the earlier injected failure no longer
  // acts.
  EXPECT_TRUE(session_->setConfiguration(config, &error));
  // The configuration asks for 2 outputs, yet the count stays at 1 on the inactive session.
  EXPECT_EQ(1, platform()->outputNumberOfChannels());
}

// Shows that restricted requests succeed with altered content, whereas resetSpeaker refuses.
TEST_F(SessionConfigurationTest, RestrictionBendsTheRequest) {
  SessionError error;
  RTCAudioSessionConfiguration config;
  session_->setAudioSessionRestriction(kRestrictCategory);
  config.mode = platform::kAudioSessionModeVoiceChat;
  // 13 is the default 5 plus 8 for default-to-speaker, so it can be told apart from both the
  // default and the session's own options.
  config.categoryOptions = 13;
  EXPECT_TRUE(session_->setConfiguration(config, &error));
  // The category the session had at the start survives, while options and mode follow the request.
  EXPECT_EQ(platform::kAudioSessionCategorySoloAmbient, platform()->category());
  EXPECT_EQ(13u, platform()->categoryOptions());
  EXPECT_EQ(platform::kAudioSessionModeVoiceChat, platform()->mode());

  // The new request differs in mode and options from what was just applied, so unchanged values
  // prove that the restriction held.
  session_->setAudioSessionRestriction(kRestrictAll);
  config.mode = platform::kAudioSessionModeDefault;
  config.categoryOptions = 5;
  EXPECT_TRUE(session_->setConfiguration(config, &error));
  EXPECT_EQ(13u, platform()->categoryOptions());
  EXPECT_EQ(platform::kAudioSessionModeVoiceChat, platform()->mode());
  // The preferred values follow the session's present ones.
  EXPECT_EQ(platform()->sampleRate(), platform()->preferredSampleRate());
  EXPECT_FALSE(session_->resetSpeaker(true));
}

TEST_F(SessionConfigurationTest, ConfigureForAudio) {
  ::test::LogRecorder log;
  SessionError error;
  // Only 44100 is on offer, so the default wish for 48000 cannot be met and the rate adjustment
  // runs.
  platform()->SetHardwareSampleRates({44100});
  ASSERT_TRUE(session_->configureWebRTCSession(&error));
  EXPECT_EQ(1, log.Count("Current sample rate (44100.00) is not the preferred "
                         "rate (48000.00)"));
  // The preferred rate has followed the hardware, not the configuration.
  EXPECT_EQ(44100, platform()->preferredSampleRate());
  EXPECT_TRUE(platform()->isActive());
  EXPECT_EQ(1, session_->activationCount());
  ASSERT_TRUE(session_->unconfigureWebRTCSession(&error));
  EXPECT_FALSE(platform()->isActive());

  // The input is checked after activation, so this failure also has to undo the activation. The
  // inactive platform and the count of 0 below confirm it.
  platform()->SetInputAvailable(false);
  EXPECT_FALSE(session_->configureWebRTCSession(&error));
  EXPECT_EQ("org.webrtc.RTCAudioSession", error.domain);
  EXPECT_EQ(-2, error.code);
  EXPECT_EQ("No input path.", error.description);
  EXPECT_FALSE(platform()->isActive());
  EXPECT_EQ(0, session_->activationCount());

  // Without the lock: the lock error.
  session_->unlockForConfiguration();
  // The error still holds -2 from the previous failure; reading -1 shows that it was replaced.
  EXPECT_FALSE(session_->configureWebRTCSession(&error));
  EXPECT_EQ(-1, error.code);
  // TearDown unlocks once more and needs a matching lock.
  session_->lockForConfiguration();
}

// The order of the rows matters. Unknown scene 7 comes after 2 and must keep its playback values,
// and scene 1 comes last to leave the default category and mode for the second half.
TEST_F(SessionConfigurationTest, ScenesAndRestoringCategoryAndMode) {
  struct Case {
    int scene;
    const char* category;
    const char* mode;
  } cases[] = {{0, platform::kAudioSessionCategoryPlayAndRecord,
                platform::kAudioSessionModeVoiceChat},
               {2, platform::kAudioSessionCategoryPlayback,
                platform::kAudioSessionModeDefault},
               {7, platform::kAudioSessionCategoryPlayback,
                platform::kAudioSessionModeDefault},
               {1, platform::kAudioSessionCategoryPlayAndRecord,
                platform::kAudioSessionModeDefault}};
  SessionError error;
  for (const Case& c : cases) {
    EXPECT_TRUE(session_->configureAudioSessionWithScene(c.scene, &error));
    EXPECT_EQ(c.category, platform()->category()) << c.scene;
    EXPECT_EQ(c.mode, platform()->mode()) << c.scene;
  }
  // Options alone do not count when restoring.
  RTCAudioSessionConfiguration user;
  // Category and mode of this object equal those left by scene 1, so the options, 1 against the
  // session's 5, are the only difference.
  user.categoryOptions = 1;
  ::test::LogRecorder log;
  EXPECT_TRUE(session_->resetConfigurationCategory(user, false, &error));
  EXPECT_EQ(5u, platform()->categoryOptions());
  // No category call was logged, which shows that the options stayed at 5 because nothing was
  // sent.
  EXPECT_EQ(0, log.Count("Set category to"));
}

// Follows the options through both ways of choosing the speaker: enableSpeaker removes the bit
// worth 8 and overrides the port, resetSpeaker sets or clears that bit.
TEST_F(SessionConfigurationTest, SpeakerOperations) {
  SessionError error;
  ASSERT_TRUE(session_->setCategory(
      platform::kAudioSessionCategoryPlayAndRecord, 13, &error));
  // The options go from 13 to 5 although the speaker is being enabled; the port override does the
  // routing.
  EXPECT_TRUE(session_->enableSpeaker(true));
  EXPECT_EQ(5u, platform()->categoryOptions());
  EXPECT_EQ(platform::kAudioSessionPortOverrideSpeaker,
            platform()->portOverride());
  EXPECT_TRUE(session_->isSpeakerEnabled());
  // The options are already 5, so only the port override changes.
  EXPECT_TRUE(session_->enableSpeaker(false));
  EXPECT_EQ(5u, platform()->categoryOptions());
  EXPECT_EQ(platform::kAudioSessionPortOverrideNone,
            platform()->portOverride());
  EXPECT_FALSE(session_->isSpeakerEnabled());  // the receiver

  // 5 with the bit added is 13, both on the platform and in the shared configuration.
  EXPECT_TRUE(session_->resetSpeaker(true));
  EXPECT_EQ(13u, platform()->categoryOptions());
  EXPECT_EQ(
      13u,
      RTCAudioSessionConfiguration::webRTCConfiguration()->categoryOptions);
  ::test::LogRecorder log;
  // Nothing differs the second time, so it succeeds through the early return and its log line.
  EXPECT_TRUE(session_->resetSpeaker(true));
  EXPECT_EQ(1, log.Count("No need enableSpeaker set category to"));

  platform()->SetAccessory(platform::AudioSessionAccessory::kHeadphones);
  EXPECT_TRUE(session_->resetSpeaker(false));
  EXPECT_TRUE(session_->isSpeakerEnabled());  // headphones only
}

// Writes each callback as text into one list, so a single comparison checks the kinds, the
// arguments and the order across different callbacks.
class ConfigRecordingObserver : public AudioSessionObserver {
 public:
  void OnInterruptionBegin() override { calls.push_back("begin"); }
  void OnInterruptionEnd() override { calls.push_back("end"); }
  void OnValidRouteChange(int32_t t) override {
    calls.push_back("valid " + std::to_string(t));
  }
  void OnDeviceChange(int32_t t) override {
    calls.push_back("device " + std::to_string(t));
  }
  void OnCanPlayOrRecordChange(bool c) override {
    calls.push_back(c ? "can 1" : "can 0");
  }
  void OnChangedOutputVolume() override { calls.push_back("volume"); }
  void OnRouteConfigurationChange(int32_t t) override {
    calls.push_back("config " + std::to_string(t));
  }
  void OnMediaServerReset() override { calls.push_back("reset"); }
  std::vector<std::string> calls;
};

// Checks how ports map to a route type. Inputs matter as well: headphones give 3 with a headset
// microphone but 6 with the built-in one. Line-out alone and an empty route give 0.
TEST(SessionDelegateAdapterTest, RouteTypes) {
  using namespace platform;  // NOLINT
  // Builds a route from port types; the second member of each port is a filler that the expected
  // types do not depend on.
  auto route = [](std::vector<const char*> in, std::vector<const char*> out) {
    AudioSessionRoute r;
    for (auto t : in)
      r.inputs.push_back({t, "x"});
    for (auto t : out)
      r.outputs.push_back({t, "x"});
    return r;
  };
  struct Case {
    AudioSessionRoute route;
    int32_t type;
  } cases[] = {
      {route({kAudioSessionPortBuiltInMic}, {kAudioSessionPortBuiltInReceiver}),
       4},
      {route({kAudioSessionPortBuiltInMic}, {kAudioSessionPortBuiltInSpeaker}),
       5},
      {route({kAudioSessionPortHeadsetMic}, {kAudioSessionPortHeadphones}), 3},
      {route({kAudioSessionPortBuiltInMic}, {kAudioSessionPortHeadphones}), 6},
      {route({kAudioSessionPortBluetoothHFP}, {kAudioSessionPortBluetoothHFP}),
       1},
      {route({kAudioSessionPortBuiltInMic}, {kAudioSessionPortBluetoothA2DP}),
       7},
      {route({kAudioSessionPortHeadsetMic}, {kAudioSessionPortLineOut}), 0},
      {route({}, {}), 0},
      // The last recognised port decides.
      {route({kAudioSessionPortBuiltInMic},
             {kAudioSessionPortHeadphones, kAudioSessionPortBuiltInSpeaker,
              kAudioSessionPortLineOut}),
       5},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.type,
              RTCAudioSessionDelegateAdapter::GetRouteTypeFromRouteDescription(
                  c.route))
        << c.route.Description();
}

// The speaker route has type 5, which is the number carried by the route entries below.
TEST(SessionDelegateAdapterTest, ForwardsByReason) {
  ConfigRecordingObserver observer;
  RTCAudioSessionDelegateAdapter adapter(&observer);
  AudioSessionRoute speaker;
  speaker.outputs.push_back({platform::kAudioSessionPortBuiltInSpeaker, "s"});
  // Ten reasons produce eight route entries in the expected list, so two of them pass without a
  // callback.
  for (uint32_t reason : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u})
    adapter.audioSessionDidChangeRoute(nullptr, reason, speaker);
  adapter.audioSessionDidBeginInterruption(nullptr);
  // The end is forwarded even with false as its argument.
  adapter.audioSessionDidEndInterruption(nullptr, false);
  adapter.audioSessionDidChangeCanPlayOrRecord(nullptr, false);
  adapter.audioSessionDidChangeOutputVolume(nullptr, 0.3f);
  // This call and the next add one "reset" entry between them.
  adapter.audioSessionMediaServerTerminated(nullptr);
  adapter.audioSessionMediaServerReset(nullptr);
  const std::vector<std::string> want = {
      "valid 5", "device 5", "device 5", "valid 5", "valid 5",
      "valid 5", "valid 5",  "config 5", "begin",   "end",
      "can 0",   "volume",   "reset"};
  EXPECT_EQ(want, observer.calls);
}

}  // namespace
}  // namespace webrtc
