/*
 * Exercises the shared AudioSession through its public calls and checks what reaches
 * AudioHardware, the current route and registered observers. The fixture resets both the session
 * and the hardware before and after each test, because their state is process-wide and would leak
 * from one test into the next. Observers are registered by raw pointer, so a test has to get them
 * removed before they go out of scope.
 */
#include "platform/audio/audio_session.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace platform {
namespace {

class RouteRecorder : public AudioSessionNotificationObserver {
 public:
  void OnRouteChange(uint32_t reason, const AudioSessionRoute&) override {
    reasons.push_back(reason);
  }
  std::vector<uint32_t> reasons;
};

class AudioSessionStandInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AudioHardware::Reset();
    session()->Reset();
  }
  void TearDown() override {
    session()->Reset();
    AudioHardware::Reset();
  }
  AudioSession* session() { return AudioSession::SharedInstance(); }
};

TEST_F(AudioSessionStandInTest, ActivationAppliesPreferredValuesToTheHardware) {
  SessionError error;
  ASSERT_TRUE(session()->setPreferredSampleRate(16000, &error));
  ASSERT_TRUE(session()->setPreferredIOBufferDuration(0.5, &error));
  EXPECT_EQ(48000, session()->sampleRate());  // preferred only until active
  ASSERT_TRUE(session()->setActive(true, 0, &error));
  EXPECT_EQ(16000, session()->sampleRate());
  EXPECT_EQ(0.093, session()->IOBufferDuration());  // the hardware's limit
  EXPECT_EQ(16000, AudioHardware::SampleRate());
  // 0.093 s at 16000 Hz is 1488 frames; the requested 0.5 s would have given 8000, so this shows
  // the limit reached the hardware too.
  EXPECT_EQ(1488u, AudioHardware::FramesPerIO());

  // Channel preferences need an active session and stay within the maximum.
  EXPECT_FALSE(session()->setPreferredInputNumberOfChannels(2, &error));
  EXPECT_EQ(-50, error.code);
  // The armed failure has to leave the session as it was, which the isActive check at the end
  // confirms.
  session()->InjectFailure(AudioSessionCall::kSetActive,
                           kAudioSessionErrorCodeSiri);
  EXPECT_FALSE(session()->setActive(false, 1, &error));
  EXPECT_EQ(kAudioSessionErrorCodeSiri, error.code);
  EXPECT_EQ("siri", FourCCString(error.code));
  EXPECT_TRUE(session()->isActive());
}

TEST_F(AudioSessionStandInTest, RoutesFollowCategoryOverrideAndAccessories) {
  RouteRecorder recorder;
  session()->AddObserver(&recorder);
  SessionError error;
  ASSERT_TRUE(
      session()->setCategory(kAudioSessionCategoryPlayAndRecord, 5, &error));
  auto route = session()->currentRoute();
  ASSERT_EQ(1u, route.outputs.size());
  EXPECT_EQ(kAudioSessionPortBuiltInReceiver, route.outputs[0].type);
  EXPECT_EQ(kAudioSessionPortBuiltInMic, route.inputs[0].type);
  ASSERT_TRUE(session()->overrideOutputAudioPort(
      kAudioSessionPortOverrideSpeaker, &error));
  EXPECT_EQ(kAudioSessionPortBuiltInSpeaker,
            session()->currentRoute().outputs[0].type);
  // Plugging a headset in ends the override.
  session()->SetAccessory(AudioSessionAccessory::kWiredHeadset);
  route = session()->currentRoute();
  EXPECT_EQ(kAudioSessionPortHeadphones, route.outputs[0].type);
  EXPECT_EQ(kAudioSessionPortHeadsetMic, route.inputs[0].type);
  EXPECT_EQ(kAudioSessionPortOverrideNone, session()->portOverride());
  // HFP only with the Bluetooth option.
  session()->SetAccessory(AudioSessionAccessory::kBluetoothHFP);
  EXPECT_EQ(kAudioSessionPortBluetoothHFP,
            session()->currentRoute().outputs[0].type);
  // Going from options 5 to 1 drops the bit of value 4. The accessory stays attached, yet the
  // route falls back to the receiver.
  ASSERT_TRUE(
      session()->setCategory(kAudioSessionCategoryPlayAndRecord, 1, &error));
  EXPECT_EQ(kAudioSessionPortBuiltInReceiver,
            session()->currentRoute().outputs[0].type);
  // One entry per step in order: category, override, headset, Bluetooth, category. The override
  // that ends when the headset goes in adds no entry of its own.
  EXPECT_EQ((std::vector<uint32_t>{3, 4, 1, 1, 3}), recorder.reasons);
  session()->RemoveObserver(&recorder);
}

// An observer inside a call on the notifying thread while another thread
// removes it: removal returns only after the call, so the observer can be
// destroyed right after (ASan would see the call run on freed memory).
// Observers may also remove themselves, or a later one, from their calls.
class SlowInterruptionObserver : public AudioSessionNotificationObserver {
 public:
  void OnInterruption(uint64_t, uint64_t) override {
    entered = true;
    // Holds the call open long enough for the test thread to reach RemoveObserver while it is
    // still running.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    finished = true;
  }
  std::atomic<bool> entered{false};
  std::atomic<bool> finished{false};
};

class RemovingObserver : public AudioSessionNotificationObserver {
 public:
  void OnApplicationDidBecomeActive() override {
    ++calls;
    // Removal from inside the observer's own call must not wait for that call to end, or this
    // would deadlock.
    AudioSession::SharedInstance()->RemoveObserver(this);
    if (also)
      AudioSession::SharedInstance()->RemoveObserver(also);
  }
  AudioSessionNotificationObserver* also = nullptr;
  int calls = 0;
};

TEST_F(AudioSessionStandInTest, RemovalWaitsForCallsInFlightOnOtherThreads) {
  auto slow = std::make_unique<SlowInterruptionObserver>();
  session()->AddObserver(slow.get());
  std::thread poster([&] { session()->PostInterruption(0, 0); });
  // Without this wait the removal could come before the call starts, and finished would stay
  // false.
  while (!slow->entered)
    std::this_thread::yield();
  session()->RemoveObserver(slow.get());
  EXPECT_TRUE(slow->finished);
  // Destroyed before the join on purpose: the poster thread may still be inside PostInterruption,
  // which must not touch the observer again.
  slow.reset();
  poster.join();

  // The first observer's call removes both, so the second is skipped within the same round and the
  // second post reaches neither: one call against none.
  RemovingObserver first, second;
  first.also = &second;
  session()->AddObserver(&first);
  session()->AddObserver(&second);
  session()->PostApplicationDidBecomeActive();
  session()->PostApplicationDidBecomeActive();
  EXPECT_EQ(1, first.calls);
  EXPECT_EQ(0, second.calls);
}

}  // namespace
}  // namespace platform
