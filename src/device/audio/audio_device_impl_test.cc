/*
 * Checks the device module against a fake platform device, so no audio hardware is needed. A test
 * scripts the fake's results through the shared State object, calls the module, and then compares
 * return values, the calls the fake counted, the events the slot received or the log lines. Time
 * comes from a simulated clock that the tests advance by hand, so measured costs are exact. The
 * device factory and the property database are shared by the whole process, so the fixture puts
 * the old factory back and the microphone test sets its own starting value.
 */
#include "device/audio/audio_device_impl.h"

#include <functional>
#include <string>

#include "base/rtc_base/property_database.h"
#include "device/audio/audio_device_monitor.h"
#include "device/audio/testing/event_recorder.h"
#include "device/audio/testing/fake_audio_device.h"
#include "gtest/gtest.h"
#include "testing/log_recorder.h"
#include "testing/simulated_clock.h"

namespace webrtc {
namespace {

using test::EventRecorder;
using test::FakeAudioDevice;
using Event = EventRecorder::Event;

// A module over a fake platform device, created through the factory seam.
class AudioDeviceModuleTest : public ::testing::Test {
 protected:
  // The factory has to be in place before Create, which builds the platform device. The lambda
  // copies the shared pointer, so the state outlives the device and can still be read after the
  // device is gone.
  AudioDeviceModuleTest() : state_(std::make_shared<FakeAudioDevice::State>()) {
    auto state = state_;
    previous_ = AudioDeviceModuleImpl::SetPlatformDeviceFactory(
        [state] { return std::make_unique<FakeAudioDevice>(state); });
    adm_ = AudioDeviceModuleImpl::Create(0, 0, nullptr, false);
    adm_->ConnectAudioDeviceAnomalySlot(&events_);
  }
  // The module goes before the factory is restored. adm_ is null here if the test already released
  // the module, and that test must then have disconnected events_ itself.
  ~AudioDeviceModuleTest() override {
    if (adm_)
      adm_->DisconnectAudioDeviceAnomalySlot(&events_);
    adm_ = nullptr;
    AudioDeviceModuleImpl::SetPlatformDeviceFactory(previous_);
  }

  // Declared first so that it is destroyed last and still drives time while the module is torn
  // down.
  rtc::ScopedSimulatedClock clock_{5000};
  std::shared_ptr<FakeAudioDevice::State> state_;
  AudioDeviceModuleImpl::PlatformDeviceFactory previous_;
  EventRecorder events_;
  rtc::scoped_refptr<AudioDeviceModuleImpl> adm_;
};

TEST_F(AudioDeviceModuleTest, ReferenceCountAndTeardownOrder) {
  EXPECT_EQ(2, adm_->AddRef());
  EXPECT_EQ(1, adm_->Release());
  adm_->DisconnectAudioDeviceAnomalySlot(&events_);
  ::test::LogRecorder log(rtc::LS_INFO);
  // release() hands over the reference without dropping it, so the Release below is the last one
  // and destroys the module.
  AudioDeviceModuleImpl* raw = adm_.release();
  EXPECT_EQ(0, raw->Release());
  EXPECT_TRUE(state_->destroyed);
  // Monitor, then platform device, then buffer.
  int monitor = -1, platform = -1, buffer = -1, i = 0;
  for (const std::string& line : log.Lines()) {
    // Keeps the first match, since closeMonitor logs this line on each call; the two checks below
    // keep the last match.
    if (line.find("closeMonitor, adm:") != std::string::npos && monitor < 0)
      monitor = i;
    if (line.find("FakeAudioDevice::dtor") != std::string::npos)
      platform = i;
    if (line.find("AudioDeviceBuffer::~dtor") != std::string::npos)
      buffer = i;
    ++i;
  }
  // A position above 0 shows that the device line was found with at least one line before it. The
  // buffer line must come later still, so it cannot be absent either.
  EXPECT_LT(0, platform);
  EXPECT_LT(monitor, platform);
  EXPECT_LT(platform, buffer);
}

TEST_F(AudioDeviceModuleTest, GatedOperationsRefuseBeforeInit) {
  uint32_t volume = 99;
  char name[kAdmMaxDeviceNameSize];
  const std::function<int()> kStatusOps[] = {
      [&] { return adm_->InitPlayout(); },
      [&] { return adm_->InitRecording(); },
      [&] { return adm_->StartPlayout(); },
      [&] { return adm_->StartRecording(); },
      [&] { return adm_->StopPlayout(); },
      [&] { return adm_->StopRecording(); },
      [&] { return static_cast<int>(adm_->PlayoutDevices()); },
      [&] { return adm_->PlayoutDeviceName(0, name, nullptr); },
      [&] { return adm_->SetSpeakerVolume(3); },
      [&] { return adm_->SpeakerVolume(&volume); },
      [&] {
        return adm_->SetPlayoutBuffer(AudioDeviceModule::kFixedBufferSize, 20);
      },
  };
  for (const auto& op : kStatusOps)
    EXPECT_EQ(-1, op());
  EXPECT_FALSE(adm_->Playing());
  EXPECT_FALSE(adm_->Recording());
  EXPECT_FALSE(adm_->PlayoutIsInitialized());
  EXPECT_FALSE(adm_->SpeakerIsInitialized());
  EXPECT_EQ(99u, volume);
  EXPECT_TRUE(state_->calls.empty());
  EXPECT_TRUE(events_.events().empty());
}

TEST_F(AudioDeviceModuleTest, InitOnceTerminateAndRetryAfterFailure) {
  EXPECT_EQ(0, adm_->Terminate());  // never initialised
  state_->init_status = AudioDeviceGeneric::OTHER_ERROR;
  EXPECT_EQ(-1, adm_->Init());
  EXPECT_FALSE(adm_->Initialized());
  state_->init_status = AudioDeviceGeneric::OK;
  EXPECT_EQ(0, adm_->Init());
  EXPECT_EQ(0, adm_->Init());
  // Two, not three: the failed Init and the first good one reach the device, while the repeat
  // returns 0 on its own.
  EXPECT_EQ(2, state_->Count("Init"));
  EXPECT_TRUE(adm_->Initialized());
  // The module has more than one base class, so the cast picks the address of its listener part
  // for the comparison.
  EXPECT_EQ(static_cast<IAudioDeviceEventListener*>(adm_.get()),
            state_->listener);

  state_->terminate_result = -1;
  EXPECT_EQ(-1, adm_->Terminate());
  EXPECT_TRUE(adm_->Initialized());
  state_->terminate_result = 0;
  EXPECT_EQ(0, adm_->Terminate());
  EXPECT_FALSE(adm_->Initialized());
}

TEST_F(AudioDeviceModuleTest, MicOpenFollowsSuccessfulStartAndStop) {
  auto* db = rtc::PropertyDatabase::Instance();
  // Earlier tests may have left a value behind, so start from a known one. The defaults passed to
  // GetBool below are the opposite of what is expected, so an absent key fails the check as well.
  db->SetBool(true, "mic.bOpen", false);
  ASSERT_EQ(0, adm_->Init());
  ASSERT_EQ(0, adm_->InitRecording());
  state_->start_recording_result = -1;
  EXPECT_EQ(-1, adm_->StartRecording());
  EXPECT_FALSE(db->GetBool(true, "mic.bOpen", true));

  state_->start_recording_result = 0;
  ::test::LogRecorder log(rtc::LS_INFO);
  EXPECT_EQ(0, adm_->StartRecording());
  EXPECT_TRUE(db->GetBool(true, "mic.bOpen", false));
  EXPECT_EQ(1, log.Count("[Tag:adm_time_cost] AudioDeviceModuleImpl::"
                         "StartRecording result: 0 Cost: Time(ms): 0"));
  EXPECT_EQ(0, adm_->StartRecording());  // already recording
  // The platform count is 2, from the failed start and the good one; the call made while already
  // recording adds none.
  EXPECT_EQ(1, state_->Count("StartRecording") - 1);

  EXPECT_EQ(0, adm_->StopRecording());
  EXPECT_FALSE(db->GetBool(true, "mic.bOpen", true));
}

TEST_F(AudioDeviceModuleTest, FirstEventCarriesTheInitCostOnce) {
  // Moves the clock inside the platform Init, so the module measures a cost of 7 ms.
  state_->on_init = [this] { clock_.AdvanceMs(7); };
  ASSERT_EQ(0, adm_->Init());
  state_->init_recording_result = -3;
  EXPECT_EQ(-3, adm_->InitRecording());
  ASSERT_EQ(0, adm_->Terminate());
  ASSERT_EQ(0, adm_->Init());
  state_->init_playout_result = 0;
  EXPECT_EQ(0, adm_->InitPlayout());
  // The first event brings the stored init cost out behind it. The second Init adds no such event,
  // although the hook advances the clock by 7 ms again.
  const std::vector<Event> expected = {{kPeriodInitRecording, -3, 0},
                                       {kPeriodModuleInit, 0, 7},
                                       {kPeriodInitPlayout, 0, 0}};
  EXPECT_EQ(expected, events_.events());
}

TEST_F(AudioDeviceModuleTest, ResetsReportPerDirection) {
  // Before Init nothing records: -1, event 5, then the init cost of 0.
  EXPECT_EQ(-1, adm_->ResetRecording());
  // Not playing: 0, no event, no time-cost line.
  ::test::LogRecorder log(rtc::LS_INFO);
  EXPECT_EQ(0, adm_->ResetPlayout());
  EXPECT_EQ(0, log.Count("ResetPlayout result"));
  EXPECT_EQ((std::vector<Event>{{kPeriodResetRecording, -1, 0},
                                {kPeriodModuleInit, 0, 0}}),
            events_.events());

  events_.Clear();
  ASSERT_EQ(0, adm_->Init());
  // Set the fake's state directly; the resets go by what the platform device says, so no Start
  // call is needed.
  state_->playing = true;
  state_->recording = true;
  state_->reset_playout_result = -1;
  EXPECT_EQ(-1, adm_->ResetPlayout());
  EXPECT_EQ(0, adm_->ResetRecording());
  EXPECT_EQ((std::vector<Event>{{kPeriodResetPlayout, -1, 0},
                                {kPeriodResetRecording, 0, 0}}),
            events_.events());
}

TEST_F(AudioDeviceModuleTest, DeviceCountsReportMissingDevices) {
  ASSERT_EQ(0, adm_->Init());
  struct Case {
    bool playout;
    int16_t count;
    std::vector<Event> events;
  };
  // The order matters. The first row produces the module's first event and so also carries the
  // init cost; later rows do not. A count of -1 is reported for recording but not for playout.
  const Case kCases[] = {
      {false,
       -1,
       {{kPeriodNoRecordingDevice, -1, 0}, {kPeriodModuleInit, 0, 0}}},
      {false, 0, {{kPeriodNoRecordingDevice, -1, 0}}},
      {false, 2, {}},
      {true, -1, {}},
      {true, 0, {{kPeriodNoPlayoutDevice, -1, 0}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.playout) + "/" + std::to_string(c.count));
    events_.Clear();
    if (c.playout) {
      state_->playout_devices = c.count;
      EXPECT_EQ(c.count, adm_->PlayoutDevices());
    } else {
      state_->recording_devices = c.count;
      EXPECT_EQ(c.count, adm_->RecordingDevices());
    }
    EXPECT_EQ(c.events, events_.events());
  }
}

// Pins the default values, the field order and the exact text, including the comma before the
// first field. Changing a default or adding a logged field means updating the string.
TEST_F(AudioDeviceModuleTest, ConfigTextListsTheLoggedFieldsInOrder) {
  const std::string text = AudioDeviceConfig().ToString();
  EXPECT_EQ(
      "[AudioDeviceConfig]::[ , enable_voip_mode: 1, is_interactive_mode: 0, "
      "is_specified_device: 0, audio_mode: 3, audio_source: 7, stream_type: 0, "
      "manual_config_sample_rate: 0, audio_sample_rate: 16000, "
      "manual_config_audio_api_type: 0, audio_api_type: 0, "
      "enable_stereo_capture: 0, enable_stereo_render: 0, "
      "use_external_audio_recorder: 0, external_audio_record_samplerate: "
      "16000, external_audio_record_channels: 1, use_external_audio_player: "
      "0, external_audio_play_samplerate: 16000, external_audio_play_channels: "
      "1, enable_media_player_mode: 0, enable_hardware_earback: 0, "
      "enable_high_quality_with_wired_headset: 0, enable_volume_calibration: "
      "0, min_volume_threshold: 0, enable_abnormal_reset: 0 ]",
      text);
}

TEST_F(AudioDeviceModuleTest, ArgumentChecks) {
  ASSERT_EQ(0, adm_->Init());
  struct Case {
    AudioDeviceModule::BufferType type;
    uint16_t size;
    int expected;
    bool reaches_platform;
  };
  // Covers both sides of each limit: 9 and 251 are refused, 10 and 250 pass. The last row shows
  // that an adaptive size is not range checked.
  const Case kCases[] = {
      {AudioDeviceModule::kFixedBufferSize, 9, -1, false},
      {AudioDeviceModule::kFixedBufferSize, 10, 0, true},
      {AudioDeviceModule::kFixedBufferSize, 250, 0, true},
      {AudioDeviceModule::kFixedBufferSize, 251, -1, false},
      {AudioDeviceModule::kAdaptiveBufferSize, 900, 0, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.size);
    ::test::LogRecorder log(rtc::LS_ERROR);
    // Calls pile up over the rows, so each row compares against its own starting count.
    const int before = state_->Count("SetPlayoutBuffer");
    EXPECT_EQ(c.expected, adm_->SetPlayoutBuffer(c.type, c.size));
    EXPECT_EQ(c.reaches_platform ? 1 : 0,
              state_->Count("SetPlayoutBuffer") - before);
    EXPECT_EQ(c.reaches_platform ? 0 : 1,
              log.Count("size parameter is out of range"));
  }
  EXPECT_EQ(0, adm_->LastError());
  EXPECT_EQ(-1, adm_->PlayoutDeviceName(0, nullptr, nullptr));
  EXPECT_EQ(1, adm_->LastError());
  // Unsupported, but never fatal.
  EXPECT_EQ(-1, adm_->ResetAudioDevice());
}

// Puts both callbacks into one list with an E or W prefix, so a test can check the order between
// errors and warnings.
class RecordingObserver : public AudioDeviceEventObserver {
 public:
  void OnErrorIsReported(int32_t e) override {
    seen.push_back("E" + std::to_string(e));
  }
  void OnWarningIsReported(int32_t w) override {
    seen.push_back("W" + std::to_string(w));
  }
  std::vector<std::string> seen;
};

TEST_F(AudioDeviceModuleTest, ProcessReportsAndClearsPlatformFlags) {
  clock_.AdvanceMs(1500);
  EXPECT_EQ(-500, adm_->TimeToNextProcess());
  for (bool& f : state_->flags)
    f = true;
  adm_->Process();  // no observer: the flags are still cleared
  EXPECT_EQ(1000, adm_->TimeToNextProcess());
  for (bool f : state_->flags)
    EXPECT_FALSE(f);

  RecordingObserver observer;
  adm_->RegisterEventObserver(&observer);
  for (bool& f : state_->flags)
    f = true;
  adm_->Process();
  // Code 1 goes out before code 0, and for each code the warning comes before the error.
  EXPECT_EQ((std::vector<std::string>{"W1", "E1", "W0", "E0"}), observer.seen);
  // The observer is a local that dies before the module, so it has to be unregistered first.
  adm_->RegisterEventObserver(nullptr);
}

class ListenerProbe : public AudioDeviceListenerInterface {
 public:
  void OnAudioDeviceChangedEvent(int32_t t) override { changed.push_back(t); }
  void OnIOSAudioRouteChangeEvent(int32_t t) override { routes.push_back(t); }
  void OnAudioDeviceInterruptedEvent(bool i) override {
    interrupted.push_back(i);
  }
  std::vector<int> changed, routes;
  std::vector<bool> interrupted;
};

TEST_F(AudioDeviceModuleTest, PlatformNotificationsReachTheListener) {
  ::test::LogRecorder log(rtc::LS_INFO);
  adm_->OnAudioDeviceChanged(3);  // no listener yet: log lines only
  adm_->IOSAudioRouteChangeCallback(3);
  EXPECT_EQ(2, log.Count("deviceType: 3"));
  ListenerProbe listener;
  adm_->SetAudioDeviceEventListener(&listener);
  adm_->OnAudioDeviceChanged(5);
  adm_->IOSAudioRouteChangeCallback(5);
  adm_->OnAudioDeviceInterrupted(true);
  EXPECT_EQ(std::vector<int>{5}, listener.changed);
  EXPECT_EQ(std::vector<int>{5}, listener.routes);
  EXPECT_EQ(std::vector<bool>{true}, listener.interrupted);
  adm_->SetAudioDeviceEventListener(nullptr);
}

}  // namespace
}  // namespace webrtc
