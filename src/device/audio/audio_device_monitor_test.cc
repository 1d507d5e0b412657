/*
 * Exercises the monitor inside a complete AudioDeviceModuleImpl whose platform device is a fake,
 * so reports travel the real route from anomaly to reset to listener message. The tests call the
 * monitor or the device buffer directly and then read two records: the calls the fake wrote into
 * its shared state and the messages ListenerLog kept. Resets run on the module's thread, so a test
 * waits for that thread, through the reset event or an empty blocking task, before it judges a
 * reset. Property keys steer the monitor's decisions and are put back to neutral values before and
 * after each test.
 */
#include "device/audio/audio_device_monitor.h"

#include <mutex>
#include <vector>

#include "base/rtc_base/event.h"
#include "base/rtc_base/property_database.h"
#include "base/rtc_base/thread.h"
#include "device/audio/audio_device_impl.h"
#include "device/audio/testing/fake_audio_device.h"
#include "gtest/gtest.h"
#include "testing/log_recorder.h"
#include "testing/simulated_clock.h"

namespace webrtc {
namespace {

using test::FakeAudioDevice;

// Callbacks can come from the test's own thread or from the module's thread, so the vectors are
// locked and the getters return copies that assertions can walk without the lock.
class ListenerLog : public AudioDeviceListenerInterface {
 public:
  void OnCollectAudioDeviceEvent(const AudioDeviceEventMessage& m) override {
    std::lock_guard<std::mutex> l(lock_);
    messages_.push_back(m);
  }
  void OnAudioDeviceInterruptedEvent(bool interrupted) override {
    std::lock_guard<std::mutex> l(lock_);
    interruptions_.push_back(interrupted);
  }
  void OnAudioDeviceResetEvent() override { reset_.Set(); }

  std::vector<AudioDeviceEventMessage> messages() {
    std::lock_guard<std::mutex> l(lock_);
    return messages_;
  }
  std::vector<bool> interruptions() {
    std::lock_guard<std::mutex> l(lock_);
    return interruptions_;
  }
  // Failure messages (type 6) as (result, error code) pairs.
  std::vector<std::pair<int, int>> failures() {
    std::vector<std::pair<int, int>> out;
    // messages() returns a copy with the lock already released, and the range-for keeps that
    // temporary alive for the whole loop.
    for (const auto& m : messages())
      if (m.type == 6)
        out.emplace_back(m.result, m.error_code);
    return out;
  }
  // Leaves `reset_` alone: a reset signalled earlier and not yet waited for would still satisfy
  // the next Wait.
  void Clear() {
    std::lock_guard<std::mutex> l(lock_);
    messages_.clear();
    interruptions_.clear();
  }
  // Auto-reset and initially unset, so one successful Wait consumes the signal.
  rtc::Event reset_{false, false};

 private:
  std::mutex lock_;
  std::vector<AudioDeviceEventMessage> messages_;
  std::vector<bool> interruptions_;
};

class AudioDeviceMonitorTest : public ::testing::Test {
 protected:
  // The keys and the device factory must be in place before the module exists, and the thread must
  // already run, because Init is a blocking call onto it.
  AudioDeviceMonitorTest()
      : state_(std::make_shared<FakeAudioDevice::State>()) {
    ResetKeys();
    thread_.SetName("AudioDeviceModule", nullptr);
    thread_.Start();
    // The factory captures this local copy of the shared pointer instead of the fixture, so it
    // holds the state by itself for as long as it is installed.
    auto state = state_;
    previous_ = AudioDeviceModuleImpl::SetPlatformDeviceFactory(
        [state] { return std::make_unique<FakeAudioDevice>(state); });
    adm_ = AudioDeviceModuleImpl::Create(0, 0, &thread_, false);
    adm_->SetAudioDeviceEventListener(&listener_);
    EXPECT_EQ(0, OnThread([this] { return adm_->Init(); }));
    // Drops whatever Init reported, so a test sees only the messages it causes.
    listener_.Clear();
  }
  // Teardown runs in reverse: the module is terminated and released on its own thread while that
  // thread still runs, and only then are the thread stopped and the earlier factory restored.
  ~AudioDeviceMonitorTest() override {
    OnThread([this] { return adm_->Terminate(); });
    thread_.Invoke<void>(RTC_FROM_HERE, [this] { adm_ = nullptr; });
    thread_.Stop();
    AudioDeviceModuleImpl::SetPlatformDeviceFactory(previous_);
    ResetKeys();
  }
  // The database is one instance for the process, so a key left set by one test would change the
  // monitor's decisions in the next.
  static void ResetKeys() {
    auto* db = rtc::PropertyDatabase::Instance();
    db->SetBool(true, "mic.bInterrupt", false);
    db->SetBool(true, "app.bBackground", false);
    db->SetInt(true, "mic.iErrorCode", 0);
    db->SetInt(true, "speaker.iErrorCode", 0);
  }
  // Blocks until `f` has returned on the module's thread. Called with an empty lambda it serves as
  // a barrier for work posted earlier.
  template <typename F>
  int OnThread(F f) {
    return thread_.Invoke<int>(RTC_FROM_HERE, f);
  }
  AudioDeviceMonitor* monitor() { return adm_->monitor(); }

  std::shared_ptr<FakeAudioDevice::State> state_;
  rtc::Thread thread_;
  ListenerLog listener_;
  AudioDeviceModuleImpl::PlatformDeviceFactory previous_;
  rtc::scoped_refptr<AudioDeviceModuleImpl> adm_;
};

// The monitor allows one reset per direction: the first no-data report spends it, and the second
// has to come out as a failure message.
TEST_F(AudioDeviceMonitorTest, NoDataResetsOnceThenReportsFailure) {
  OnThread([this] {
    adm_->InitRecording();
    return adm_->StartRecording();
  });
  listener_.Clear();
  monitor()->onRecordErrorReported(kRecordNoData);
  // The reset is asynchronous, so the test waits for its event, at most 5 s, before it counts
  // calls.
  ASSERT_TRUE(listener_.reset_.Wait(5000));
  OnThread([] { return 0; });  // the reset's messages are delivered
  EXPECT_EQ(1, state_->Count("ResetRecording"));
  const auto messages = listener_.messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(4, messages.back().type);  // reset, recording side
  EXPECT_EQ(1, messages.back().device);

  listener_.Clear();
  monitor()->onRecordErrorReported(kRecordNoData);
  // With the budget spent, the same report yields one failure with result 3 and error code 0, seen
  // as soon as the call returns.
  EXPECT_EQ((std::vector<std::pair<int, int>>{{3, 0}}), listener_.failures());
  EXPECT_EQ(1, state_->Count("ResetRecording"));
}

// Anomalies other than no-data become failures during the call itself, so no barrier is needed.
// The anomaly code is passed on as the error code, with result 3 for recording and 6 for playout.
TEST_F(AudioDeviceMonitorTest, OtherAnomaliesBecomeFailureMessages) {
  monitor()->onRecordErrorReported(kRecordSilence);
  monitor()->onPlayoutErrorReported(kPlayoutRateOff);
  EXPECT_EQ((std::vector<std::pair<int, int>>{{3, kRecordSilence},
                                              {6, kPlayoutRateOff}}),
            listener_.failures());
}

TEST_F(AudioDeviceMonitorTest, NoDataInBackgroundInterruptionIsIgnored) {
  auto* db = rtc::PropertyDatabase::Instance();
  db->SetBool(true, "mic.bInterrupt", true);
  db->SetBool(true, "app.bBackground", true);
  monitor()->onRecordErrorReported(kRecordNoData);
  monitor()->onPlayoutErrorReported(kPlayoutNoData);
  // A reset posted by mistake would run before this returns and show up in the counts below.
  OnThread([] { return 0; });
  EXPECT_TRUE(listener_.messages().empty());
  EXPECT_EQ(0, state_->Count("ResetRecording") + state_->Count("ResetPlayout"));
}

TEST_F(AudioDeviceMonitorTest, BackgroundStartSuppressesTheReset) {
  rtc::PropertyDatabase::Instance()->SetInt(true, "mic.iErrorCode",
                                            kAdmErrBackgroundStart);
  ::test::LogRecorder log(rtc::LS_INFO);
  monitor()->onRecordErrorReported(kRecordNoData);
  OnThread([] { return 0; });
  // An empty message list alone could also mean that nothing ran; the log line proves that the
  // background-start branch was taken.
  EXPECT_EQ(1, log.Count("No Need Reset Record, BackgroundStart"));
  EXPECT_TRUE(listener_.messages().empty());
}

TEST_F(AudioDeviceMonitorTest, FailedStartInAnOccupiedDevice) {
  // The key is set before the start, because the messages sent for a failed start take their error
  // code from it.
  rtc::PropertyDatabase::Instance()->SetInt(true, "speaker.iErrorCode",
                                            kAdmErrDeviceOccupied);
  state_->start_playout_result = -1;
  OnThread([this] {
    adm_->InitPlayout();
    return adm_->StartPlayout();
  });
  EXPECT_EQ(std::vector<bool>{true}, listener_.interruptions());
  // Without this flag the test would pass even if no start message (type 2) had arrived, since the
  // checks in the loop would never run.
  bool started = false;
  for (const auto& m : listener_.messages()) {
    if (m.type == 2) {
      started = true;
      EXPECT_EQ(2, m.device);
      EXPECT_EQ(-1, m.result);
      EXPECT_EQ(kAdmErrDeviceOccupied, m.error_code);
      EXPECT_EQ(48000u, m.playout_sample_rate);
    }
  }
  EXPECT_TRUE(started);
  EXPECT_EQ((std::vector<std::pair<int, int>>{{5, kAdmErrDeviceOccupied}}),
            listener_.failures());
}

TEST_F(AudioDeviceMonitorTest, RestartsRecordingWhenAnInterruptionEnds) {
  AudioDeviceBuffer* buffer = adm_->audio_device_buffer();
  OnThread([&] {
    buffer->EmitDeviceEvent(kPeriodInterruptionBegan, 0, 0);
    return 0;
  });
  // A failed init during the interruption marks recording as not started, and that mark is what
  // makes the monitor restart it once the interruption ends.
  state_->init_recording_result = -1;
  EXPECT_EQ(-1, OnThread([this] { return adm_->InitRecording(); }));
  state_->init_recording_result = 0;
  // Only the calls made by the restart should be compared below.
  state_->calls.clear();
  OnThread([&] {
    buffer->EmitDeviceEvent(kPeriodInterruptionEnded, 0, 0);
    return 0;
  });
  // Other calls to the fake may lie between these three, so the list is filtered before the order
  // is checked.
  std::vector<std::string> directions;
  for (const auto& c : state_->calls)
    if (c == "StopRecording" || c == "InitRecording" || c == "StartRecording")
      directions.push_back(c);
  EXPECT_EQ((std::vector<std::string>{"StopRecording", "InitRecording",
                                      "StartRecording"}),
            directions);
  EXPECT_EQ((std::vector<bool>{true, false}), listener_.interruptions());
  EXPECT_EQ(0, state_->Count("InitPlayout"));  // playout never failed
  OnThread([this] { return adm_->StopRecording(); });
}

// The whole chain on a simulated clock: statistics runs of a recording that
// delivers nothing raise the no-data anomaly at the third run (~15 s), and
// the monitor resets recording on the module's thread.
TEST_F(AudioDeviceMonitorTest, SilentDeviceIsResetFromTheStatistics) {
  rtc::ScopedSimulatedClock clock(50000);
  AudioDeviceBuffer* buffer = adm_->audio_device_buffer();
  // With the timer off, statistics run only where the test asks for them, in step with the
  // simulated clock.
  buffer->SetStatsTimerEnabledForTesting(false);
  OnThread([this] {
    adm_->InitRecording();
    return adm_->StartRecording();
  });
  // This run falls at the start time; the following ones come 5, 10 and 15 s later, and only the
  // last may trigger the reset.
  buffer->RunLogStatsForTesting(AudioDeviceBuffer::LOG_ACTIVE);
  for (int run = 1; run <= 2; ++run) {
    clock.AdvanceMs(5000);
    buffer->RunLogStatsForTesting(AudioDeviceBuffer::LOG_ACTIVE);
  }
  OnThread([] { return 0; });  // anything posted has run by now
  EXPECT_EQ(0, state_->Count("ResetRecording"));
  clock.AdvanceMs(5000);
  buffer->RunLogStatsForTesting(AudioDeviceBuffer::LOG_ACTIVE);
  ASSERT_TRUE(listener_.reset_.Wait(5000));
  OnThread([] { return 0; });
  EXPECT_EQ(1, state_->Count("ResetRecording"));
  OnThread([this] { return adm_->StopRecording(); });
  // The stop's statistics run reads the clock: let it finish first.
  buffer->RunLogStatsForTesting(AudioDeviceBuffer::LOG_STOP);
}

}  // namespace
}  // namespace webrtc
