/*
 * Exercises RTCAudioSession against the in-process platform::AudioSession, which counts activation
 * calls, injects failures and posts notifications on demand. The fixture resets that platform
 * object and the "mic.bInterrupt" property, then takes the shared session, so each test starts
 * from a known state. Events reach RecordingDelegate objects, which append text to a vector the
 * test compares as a whole, making order and absence of events part of the check. LogRecorder
 * covers behaviour that shows up only as log lines.
 */
#include "device/audio/ios/rtc_audio_session.h"

#include <string>
#include <thread>
#include <vector>

#include "base/rtc_base/property_database.h"
#include "gtest/gtest.h"
#include "testing/log_recorder.h"

namespace webrtc {
namespace {

using platform::AudioSession;
using platform::AudioSessionCall;

// Writes callbacks as "name:event" strings into a vector owned by the test. Several delegates can
// share one vector, which is how the order between delegates becomes visible. The vector must
// outlive the delegate, since only a pointer is kept.
class RecordingDelegate : public RTCAudioSessionDelegate {
 public:
  RecordingDelegate(std::string name, std::vector<std::string>* events)
      : name_(std::move(name)), events_(events) {}
  void audioSessionDidBeginInterruption(RTCAudioSession*) override {
    Add("begin");
  }
  void audioSessionDidEndInterruption(RTCAudioSession*, bool resume) override {
    Add(std::string("end resume=") + (resume ? "1" : "0"));
  }
  void audioSessionDidChangeRoute(RTCAudioSession*,
                                  uint32_t reason,
                                  const platform::AudioSessionRoute&) override {
    Add("route " + std::to_string(reason));
  }
  void audioSessionMediaServerTerminated(RTCAudioSession*) override {
    Add("lost");
  }
  void audioSessionMediaServerReset(RTCAudioSession*) override { Add("reset"); }
  void audioSessionDidChangeCanPlayOrRecord(RTCAudioSession*,
                                            bool can) override {
    Add(std::string("can=") + (can ? "1" : "0"));
  }
  void audioSessionDidStartPlayOrRecord(RTCAudioSession*) override {
    Add("start");
  }
  void audioSessionDidStopPlayOrRecord(RTCAudioSession*) override {
    Add("stop");
  }
  void audioSessionDidChangeOutputVolume(RTCAudioSession*, float v) override {
    // The volume is scaled to whole percent so the text is stable: 0.25 becomes "volume 25".
    Add("volume " + std::to_string(int(v * 100)));
  }
  // Optional hook run after the event is stored, so a test can act on the session from inside a
  // callback.
  std::function<void()> on_event;

 private:
  void Add(const std::string& e) {
    events_->push_back(name_ + ":" + e);
    if (on_event)
      on_event();
  }
  std::string name_;
  std::vector<std::string>* events_;
};

class RTCAudioSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The platform object is a process-wide singleton, so counters and injected failures from an
    // earlier test would otherwise carry over. It is reset before the session is obtained.
    AudioSession::SharedInstance()->Reset();
    rtc::PropertyDatabase::Instance()->SetBool(true, "mic.bInterrupt", false);
    session_ = RTCAudioSession::sharedInstance();
  }
  void TearDown() override {
    // The fixture's own reference is dropped before freeInstance(), so it doesn't keep the old
    // session alive into the next test.
    session_.reset();
    RTCAudioSession::freeInstance();
    AudioSession::SharedInstance()->Reset();
  }
  AudioSession* platform() { return AudioSession::SharedInstance(); }
  std::shared_ptr<RTCAudioSession> session_;
};

// Covers lock ownership: setters fail with a described error unless the calling thread holds the
// lock, and the lock counts nested acquisitions.
TEST_F(RTCAudioSessionTest, SettersNeedTheLockHeldByTheCallingThread) {
  SessionError error;
  EXPECT_FALSE(session_->setMode(platform::kAudioSessionModeVoiceChat, &error));
  EXPECT_EQ("org.webrtc.RTCAudioSession", error.domain);
  EXPECT_EQ(-1, error.code);
  EXPECT_EQ("Must call lockForConfiguration before calling this method.",
            error.description);
  EXPECT_FALSE(session_->setActive(true, &error));
  // The refused setActive() must be stopped before it reaches the platform, not just report
  // failure.
  EXPECT_EQ(0, platform()->ActivationCalls(true));

  session_->lockForConfiguration();
  session_->lockForConfiguration();  // re-entrant for the holder
  // Both flags start with the value that fails the expectations, so the test can't pass unless the
  // thread really sets them.
  bool other_passed = true, other_unlocked_changed = true;
  std::thread other([&] {
    SessionError e;
    other_passed = session_->setMode(platform::kAudioSessionModeVoiceChat, &e);
    // A release by a thread that holds nothing changes nothing.
    session_->unlockForConfiguration();
    other_unlocked_changed = !session_->isLocked();
  });
  // The join also makes the flags written by the other thread visible here before they are read.
  other.join();
  EXPECT_FALSE(other_passed);
  EXPECT_FALSE(other_unlocked_changed);
  EXPECT_TRUE(session_->setMode(platform::kAudioSessionModeVoiceChat, &error));
  EXPECT_EQ(platform::kAudioSessionModeVoiceChat, platform()->mode());
  // Two acquisitions need two releases: after the first the lock is still held, after the second
  // it is free.
  session_->unlockForConfiguration();
  EXPECT_TRUE(session_->isLocked());
  session_->unlockForConfiguration();
  EXPECT_FALSE(session_->isLocked());
  // Unlocking a free lock is harmless, and another thread can now take it.
  session_->unlockForConfiguration();
  std::thread taker([&] {
    session_->lockForConfiguration();
    session_->unlockForConfiguration();
  });
  taker.join();
  EXPECT_FALSE(session_->isLocked());
}

// Activations are counted, and only the steps 0 to 1 and 1 to 0 reach the platform. With two
// activations and two deactivations the count runs 1, 2, 1, 0, while the platform sees one call of
// each kind.
TEST_F(RTCAudioSessionTest, ActivationsShareOnePlatformActivation) {
  test::LogRecorder log;
  session_->lockForConfiguration();
  SessionError error;
  EXPECT_TRUE(session_->setActive(true, &error));
  EXPECT_TRUE(session_->setActive(true, &error));
  EXPECT_EQ(2, session_->activationCount());
  EXPECT_EQ(1, platform()->ActivationCalls(true));
  EXPECT_TRUE(session_->setActive(false, &error));
  EXPECT_EQ(1, session_->activationCount());
  EXPECT_EQ(0, platform()->ActivationCalls(false));
  EXPECT_TRUE(session_->setActive(false, &error));
  EXPECT_EQ(0, session_->activationCount());
  EXPECT_EQ(1, platform()->ActivationCalls(false));
  EXPECT_EQ(1u, platform()->LastSetActiveOptions());  // notify others
  EXPECT_FALSE(session_->isActive());

  // An unbalanced deactivation warns and keeps the count at zero, so the
  // next cycle's last deactivation still reaches the platform.
  EXPECT_TRUE(session_->setActive(false, &error));
  EXPECT_EQ(1, log.Count("Attempting to deactivate without prior activation."));
  EXPECT_EQ(0, session_->activationCount());
  EXPECT_TRUE(session_->setActive(true, &error));
  EXPECT_TRUE(session_->setActive(false, &error));
  // One call comes from the first cycle and one from this cycle; the unbalanced deactivation in
  // between adds none.
  EXPECT_EQ(2, platform()->ActivationCalls(false));
  session_->unlockForConfiguration();
}

// While one of these restriction values is set, the last deactivation is refused: the call still
// returns true, but the count stays at 1 and the platform stays active. The value 4 | 1 shows that
// an extra bit beside 4 doesn't lift the restriction.
TEST_F(RTCAudioSessionTest, RestrictionKeepsTheLastActivation) {
  for (int32_t restriction : {4, 128, 4 | 1}) {
    test::LogRecorder log;
    session_->lockForConfiguration();
    session_->setAudioSessionRestriction(restriction);
    SessionError error;
    ASSERT_TRUE(session_->setActive(true, &error));
    EXPECT_TRUE(session_->setActive(false, &error));
    EXPECT_EQ(1, log.Count("Attempting to deactivate without auth"));
    EXPECT_EQ(1, session_->activationCount());
    EXPECT_TRUE(session_->isActive());
    EXPECT_TRUE(platform()->isActive());
    // Clearing the restriction lets the same outstanding activation be released, which also leaves
    // the session inactive for the next loop round.
    session_->setAudioSessionRestriction(0);
    EXPECT_TRUE(session_->setActive(false, &error));
    EXPECT_FALSE(platform()->isActive());
    session_->unlockForConfiguration();
  }
}

// Checks how activation failures are reported and counted, and which of them set "mic.bInterrupt".
// An injected failure is expected to affect one call only, as the later setActive(true) must
// succeed without any cleanup.
TEST_F(RTCAudioSessionTest, PlatformFailuresAndOccupiedMicrophone) {
  test::LogRecorder log;
  session_->lockForConfiguration();
  SessionError error;
  for (int64_t code : {platform::kAudioSessionErrorCodeSiri,
                       platform::kAudioSessionErrorInsufficientPriority}) {
    // Cleared in each round, so the second error code has to set the property itself instead of
    // passing on the value left by the first.
    rtc::PropertyDatabase::Instance()->SetBool(true, "mic.bInterrupt", false);
    platform()->InjectFailure(AudioSessionCall::kSetActive, code);
    EXPECT_FALSE(session_->setActive(true, &error));
    EXPECT_EQ(code, error.code);
    EXPECT_EQ(
        0, session_->activationCount());  // a failed activation counts nothing
    EXPECT_TRUE(rtc::PropertyDatabase::Instance()->GetBool(
        true, "mic.bInterrupt", false));
  }
  EXPECT_EQ(2, log.Count("Failed to setActive: Audio Occupied"));
  // Other failures do not mark the microphone.
  rtc::PropertyDatabase::Instance()->SetBool(true, "mic.bInterrupt", false);
  platform()->InjectFailure(AudioSessionCall::kSetActive, -50);
  EXPECT_FALSE(session_->setActive(true, &error));
  EXPECT_FALSE(rtc::PropertyDatabase::Instance()->GetBool(
      true, "mic.bInterrupt", false));
  // Two failures from the loop plus the -50 one: the general error line is logged for occupied and
  // other failures alike.
  EXPECT_EQ(3, log.Count("Failed to setActive:1. Error: "));

  // A failed last deactivation still lowers the count.
  ASSERT_TRUE(session_->setActive(true, &error));
  platform()->InjectFailure(AudioSessionCall::kSetActive, -50);
  EXPECT_FALSE(session_->setActive(false, &error));
  EXPECT_EQ(0, session_->activationCount());
  session_->unlockForConfiguration();
}

// Covers the delegate list: order, duplicates, changes during a notification, and entries whose
// delegate is gone.
TEST_F(RTCAudioSessionTest, DelegateListOrderAndWeakness) {
  std::vector<std::string> events;
  auto a = std::make_shared<RecordingDelegate>("a", &events);
  auto b = std::make_shared<RecordingDelegate>("b", &events);
  auto c = std::make_shared<RecordingDelegate>("c", &events);
  session_->addDelegate(a);
  session_->addDelegate(b);
  session_->addDelegate(b);
  // addDelegate() doesn't filter duplicates, so the list is a, b, b. The push below removes both
  // entries for b before inserting it in front, giving b, a; adding c makes three again.
  EXPECT_EQ(3u, session_->delegates().size());
  session_->pushDelegate(b);  // one entry for b, in front
  session_->addDelegate(c);
  ASSERT_EQ(3u, session_->delegates().size());
  EXPECT_EQ(b, session_->delegates()[0].lock());
  session_->notifyDidStartPlayOrRecord();
  EXPECT_EQ((std::vector<std::string>{"b:start", "a:start", "c:start"}),
            events);

  // A delegate may change the list while it is called.
  events.clear();
  b->on_event = [&] { session_->removeDelegate(a); };
  session_->notifyDidStopPlayOrRecord();
  // b runs first and removes a, yet a still gets this event, so the notification must work on a
  // copy of the list. The removal shows only in the size afterwards.
  EXPECT_EQ((std::vector<std::string>{"b:stop", "a:stop", "c:stop"}), events);
  EXPECT_EQ(2u, session_->delegates().size());
  b->on_event = nullptr;

  // Gone delegates are skipped and pruned.
  events.clear();
  // This was the only strong reference to c. The list holds weak ones, so the entry stays but can
  // no longer be locked until it is pruned.
  c.reset();
  session_->notifyMediaServicesWereReset();
  EXPECT_EQ((std::vector<std::string>{"b:reset"}), events);
  session_->removeZeroedDelegates();
  EXPECT_EQ(1u, session_->delegates().size());

  session_->addDelegate(b);
  // b is in the list twice at this point, and one removal must take out both entries.
  session_->removeDelegate(b);
  EXPECT_TRUE(session_->delegates().empty());
}

// Posts platform notifications and compares the complete event list at the end, so a value that
// should be ignored would show up as an extra entry.
TEST_F(RTCAudioSessionTest, PlatformNotificationsReachDelegates) {
  std::vector<std::string> events;
  auto d = std::make_shared<RecordingDelegate>("d", &events);
  session_->addDelegate(d);
  test::LogRecorder log;

  platform()->PostInterruption(1, 0);
  EXPECT_TRUE(session_->isInterrupted());
  EXPECT_TRUE(rtc::PropertyDatabase::Instance()->GetBool(true, "mic.bInterrupt",
                                                         false));
  platform()->PostInterruption(7, 0);  // unknown type: nothing
  platform()->PostInterruption(0, 1);
  EXPECT_FALSE(session_->isInterrupted());
  // The third argument is the opposite of the expected result, so merely getting it back would
  // fail the check.
  EXPECT_FALSE(
      rtc::PropertyDatabase::Instance()->GetBool(true, "mic.bInterrupt", true));
  // Hint 1 is delivered like the start of an interruption and hint 0 like its end; 3 matches
  // neither and produces no event.
  platform()->PostSilenceSecondaryAudioHint(1);
  platform()->PostSilenceSecondaryAudioHint(3);
  platform()->PostSilenceSecondaryAudioHint(0);

  // Becoming active without an interruption still resumes and does not
  // touch the platform.
  const int activations =
      platform()->ActivationCalls(true) + platform()->ActivationCalls(false);
  platform()->PostApplicationDidBecomeActive();
  EXPECT_EQ(activations, platform()->ActivationCalls(true) +
                             platform()->ActivationCalls(false));

  platform()->PostRouteChange(5);
  EXPECT_EQ(1, log.Count("] Audio route changed:\n"));
  EXPECT_EQ(1, log.Count("Previous route: "));
  // Reason 4 gets a log line of its own, while reason 5 above also logged the previous route.
  platform()->PostRouteChange(4);
  EXPECT_EQ(1, log.Count("Audio route changed: Override"));
  platform()->SetOutputVolume(0.25f);
  platform()->PostMediaServicesWereLost();

  // The first begin/end pair comes from the interruption, the second from the hints, and the third
  // end from the application becoming active.
  const std::vector<std::string> want = {
      "d:begin",        "d:end resume=1", "d:begin",
      "d:end resume=1", "d:end resume=1", "d:route 5",
      "d:route 4",      "d:volume 25",    "d:lost"};
  EXPECT_EQ(want, events);
}

// Checks that manual mode makes canPlayOrRecord() depend on the audio-enabled flag, and that a
// freed instance passes no settings on to its successor.
TEST_F(RTCAudioSessionTest, ManualAudioAndFreshInstance) {
  std::vector<std::string> events;
  auto d = std::make_shared<RecordingDelegate>("d", &events);
  session_->addDelegate(d);
  EXPECT_TRUE(session_->canPlayOrRecord());
  session_->setUseManualAudio(true);
  EXPECT_FALSE(session_->canPlayOrRecord());
  session_->setIsAudioEnabled(true);
  EXPECT_TRUE(session_->canPlayOrRecord());
  session_->setUseManualAudio(true);  // unchanged: no event
  // Only enabling audio reports an event; the earlier switch to manual mode turned the value false
  // without one.
  EXPECT_EQ((std::vector<std::string>{"d:can=1"}), events);

  session_->setAudioSessionOperationRestriction(4);
  RTCAudioSession* old = session_.get();
  // The local reference goes first, then the shared one, so the next sharedInstance() call has to
  // build a new session.
  session_.reset();
  RTCAudioSession::freeInstance();
  session_ = RTCAudioSession::sharedInstance();
  EXPECT_NE(nullptr, session_.get());
  (void)old;
  EXPECT_EQ(0, session_->audioSessionRestriction());
  EXPECT_TRUE(session_->delegates().empty());
  EXPECT_EQ(0, session_->activationCount());
}

}  // namespace
}  // namespace webrtc
