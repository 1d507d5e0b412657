/*
 * Drives an iOS audio device against simulated hardware and a simulated audio session, and checks
 * what comes out at the edges: recorded blocks, played samples, listener calls, stored properties,
 * log lines and return codes. Captured samples travel from a queue source through the device and
 * the audio buffer to a test transport that stores them; playout takes the opposite path into a
 * memory sink or a plain array. Hardware cycles and posted messages are run by hand, so a test
 * triggers an event, pumps the thread's messages and only then looks at the result. The hardware,
 * session and property database are process-wide, which is why the fixture resets them around each
 * test.
 */
#include "device/audio/ios/audio_device_ios.h"

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/rtc_base/property_database.h"
#include "base/rtc_base/thread.h"
#include "device/audio/audio_device_buffer.h"
#include "device/audio/ios/rtc_audio_session.h"
#include "device/audio/ios/rtc_audio_session_configuration.h"
#include "gtest/gtest.h"
#include "testing/log_recorder.h"
#include "testing/simulated_clock.h"

namespace webrtc {
namespace {

using platform::AudioHardware;
using platform::AudioSession;
using platform::AudioUnitCall;

// Keeps every recorded block; plays a constant.
class CaptureTransport : public AudioTransport {
 public:
  int32_t RecordedDataIsAvailable(const void* samples,
                                  size_t samples_per_channel,
                                  size_t,
                                  size_t channels,
                                  uint32_t rate,
                                  uint32_t,
                                  int32_t,
                                  uint32_t,
                                  bool,
                                  uint32_t&) override {
    // The lock covers blocks arriving while a recording runs. The tests read the containers
    // without it, but only after StopRecording.
    std::lock_guard<std::mutex> lock(mu);
    // Counts samples over all channels, so a 10 ms mono block at 48000 Hz is stored as 480.
    block_sizes.push_back(samples_per_channel * channels);
    last_rate = rate;
    const auto* s = static_cast<const int16_t*>(samples);
    recorded.insert(recorded.end(), s, s + samples_per_channel * channels);
    return 0;
  }
  int32_t RecordedDataIsAvailableAt(
      const void* samples,
      size_t samples_per_channel,
      size_t bytes_per_frame,
      size_t channels,
      uint32_t rate,
      uint32_t delay_ms,
      int32_t drift,
      uint32_t level,
      bool key,
      uint32_t& new_level,
      std::optional<int64_t> capture_ns) override {
    {
      // The inner scope must end before the delegating call below: RecordedDataIsAvailable locks
      // the same std::mutex, which is not recursive, so still holding it there would deadlock.
      std::lock_guard<std::mutex> lock(mu);
      capture_times.push_back(capture_ns);
    }
    return RecordedDataIsAvailable(samples, samples_per_channel,
                                   bytes_per_frame, channels, rate, delay_ms,
                                   drift, level, key, new_level);
  }
  int32_t NeedMorePlayData(size_t samples_per_channel,
                           size_t,
                           size_t channels,
                           uint32_t,
                           void* audio,
                           size_t& samples_out,
                           int64_t*,
                           int64_t*) override {
    auto* out = static_cast<int16_t*>(audio);
    for (size_t i = 0; i < samples_per_channel * channels; ++i)
      out[i] = 1000;
    // Reported per channel, while the loop above fills samples_per_channel * channels values.
    samples_out = samples_per_channel;
    return 0;
  }
  std::mutex mu;
  std::vector<size_t> block_sizes;
  std::vector<int16_t> recorded;
  std::vector<std::optional<int64_t>> capture_times;
  uint32_t last_rate = 0;
};

// Stores the types from two separate callbacks in call order, so a test can prove that one route
// change reaches both of them and reaches each just once.
class RouteListener : public IAudioDeviceEventListener {
 public:
  void OnAudioDeviceChanged(int32_t type) override { changed.push_back(type); }
  void OnAudioDeviceInterrupted(bool) override {}
  void OnAudioSourceChanged() override {}
  void OnAudioDeviceNotice(int32_t, int32_t) override {}
  void OnAudioDeviceWarning(int32_t) override {}
  void IOSAudioRouteChangeCallback(int32_t type) override {
    routes.push_back(type);
  }
  std::vector<int32_t> changed;
  std::vector<int32_t> routes;
};

class AudioDeviceIOSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The simulated hardware is reset before the manual clock is switched on, and all of this
    // precedes the device's construction, so that the device starts from known host, session and
    // property values.
    AudioHardware::Reset();
    AudioHardware::SetManualClock(true);
    AudioSession::SharedInstance()->Reset();
    RTCAudioSessionConfiguration::SetHostForTesting(8, "iPhone10,3");
    RTCAudioSessionConfiguration::setWebRTCConfiguration(nullptr);
    // The database is a process-wide singleton, so values set by an earlier test would still be
    // there. StartFailuresAreClassified shows that these two flags change the error code of a
    // failed start.
    for (const char* key : {"mic.bInterrupt", "app.bBackground"})
      rtc::PropertyDatabase::Instance()->SetBool(true, key, false);
    buffer_.SetStatsTimerEnabledForTesting(false);
    buffer_.RegisterAudioCallback(&transport_);
    source_ = std::make_shared<platform::AudioQueueSource>();
    AudioHardware::SetInputSource(source_);
    device_ = std::make_unique<AudioDeviceIOS>();
    device_->AttachAudioBuffer(&buffer_);
    device_->SetAudioDeviceEventListener(&listener_);
  }
  void TearDown() override {
    // The device goes first, while the session, buffer and listener it uses still exist. Messages
    // still queued are then run, and only after that is the shared session instance freed.
    device_.reset();
    ProcessMessages();
    RTCAudioSession::freeInstance();
    RTCAudioSessionConfiguration::setWebRTCConfiguration(nullptr);
    RTCAudioSessionConfiguration::SetHostForTesting(-1, "");
    AudioSession::SharedInstance()->Reset();
    AudioHardware::Reset();
  }
  // Handlers may post further messages (a speaker switch is a route change).
  void ProcessMessages() {
    // A single pass could leave behind messages posted by the handlers it ran. The fixed count
    // also guarantees an end if handlers keep posting.
    for (int i = 0; i < 5; ++i)
      rtc::Thread::Current()->ProcessMessages(0);
  }
  // With no unit this yields kInitRequired instead of dereferencing null; tests that must know
  // whether the unit is gone compare audio_unit_for_testing() with nullptr.
  VoiceProcessingAudioUnit::State UnitState() {
    auto* unit = device_->audio_unit_for_testing();
    return unit ? unit->GetState() : VoiceProcessingAudioUnit::kInitRequired;
  }
  uint32_t UnitSubType() {
    auto* unit = device_->audio_unit_for_testing();
    return unit ? AudioHardware::SubType(unit->unit_for_testing()) : 0;
  }
  // Queues pseudo-random samples as microphone input and appends the same values to expected_ for
  // later comparison. The seed is fixed, so runs are repeatable, and two calls with the same
  // length produce identical samples.
  void Record(size_t samples) {
    std::vector<int16_t> in(samples);
    uint32_t seed = 7;
    for (auto& v : in) {
      // Unsigned arithmetic wraps modulo 2^32 by definition. The sample is taken from the upper 16
      // bits because the low bits of such a generator repeat after short periods.
      seed = seed * 1664525u + 1013904223u;
      v = static_cast<int16_t>(seed >> 16);
    }
    source_->Push(in.data(), in.size());
    expected_.insert(expected_.end(), in.begin(), in.end());
  }

  CaptureTransport transport_;
  RouteListener listener_;
  // The device is handed raw pointers to this buffer and to listener_. Both are declared before
  // device_, so they are destroyed after it.
  AudioDeviceBuffer buffer_;
  std::shared_ptr<platform::AudioQueueSource> source_;
  std::unique_ptr<AudioDeviceIOS> device_;
  std::vector<int16_t> expected_;
};

TEST_F(AudioDeviceIOSTest, MicrophoneSamplesReachTheTransportBitExact) {
  // 960 frames split evenly into two blocks of 480, while 1024 leave 64 over in the first cycle,
  // so the second pass only succeeds if remainders are carried into the next block without loss.
  for (int frames : {960, 1024}) {
    SCOPED_TRACE(frames);
    transport_.recorded.clear();
    transport_.block_sizes.clear();
    expected_.clear();
    ASSERT_EQ(AudioDeviceGeneric::OK, device_->Init());
    ASSERT_EQ(0, device_->InitRecording());
    EXPECT_EQ(platform::kAudioUnitSubType_VoiceProcessingIO, UnitSubType());
    // The hardware picks its own I/O size; the device must cope with any.
    AudioHardware::SetIO(48000, frames / 48000.0);
    buffer_.StartRecording();
    ASSERT_EQ(0, device_->StartRecording());
    EXPECT_TRUE(device_->Recording());
    Record(48000);  // one second
    // Integer division rounds down, hence the extra cycle: 48000 / 1024 is 46, and 47 cycles ask
    // for 48128 samples, enough to cover the whole second. With 960 frames it is 51 cycles and
    // 48960 samples.
    AudioHardware::RunCycles(48000 / frames + 1);
    ASSERT_EQ(0, device_->StopRecording());
    buffer_.StopRecording();
    // Once neither recording nor playout needs the unit, it is destroyed and not merely stopped.
    EXPECT_EQ(nullptr, device_->audio_unit_for_testing());

    // Has to be an ASSERT: the comparison below reads the first 46 * 480 = 22080 samples and would
    // run past the end of a shorter vector. That prefix lies well inside the 48000 samples pushed,
    // so it never touches what the extra cycle delivers.
    ASSERT_GE(transport_.recorded.size(), 46u * 480);
    for (size_t size : transport_.block_sizes)
      EXPECT_EQ(480u, size);
    EXPECT_EQ(48000u, transport_.last_rate);
    EXPECT_TRUE(std::equal(transport_.recorded.begin(),
                           transport_.recorded.begin() + 46 * 480,
                           expected_.begin()));
    // The same device is initialised again in the next pass. The new source makes sure that no
    // sample of this pass is still queued, which would shift the next comparison against the
    // freshly cleared expected_.
    device_->Terminate();
    source_ = std::make_shared<platform::AudioQueueSource>();
    AudioHardware::SetInputSource(source_);
  }
}

// A block's time is when its first sample was captured, on the process's
// clock (here a simulated one that stands still): a 20 ms I/O buffer hands
// over samples captured 20 and 10 ms before it is delivered.
TEST_F(AudioDeviceIOSTest, RecordedBlocksCarryTheirCaptureTime) {
  rtc::ScopedSimulatedClock clock(100000);
  const int64_t now_ns = clock.TimeUs() * 1000;
  ASSERT_EQ(AudioDeviceGeneric::OK, device_->Init());
  ASSERT_EQ(0, device_->InitRecording());
  AudioHardware::SetIO(48000, 0.02);
  buffer_.StartRecording();
  ASSERT_EQ(0, device_->StartRecording());
  Record(3 * 960);
  AudioHardware::RunCycles(3);
  ASSERT_EQ(0, device_->StopRecording());
  buffer_.StopRecording();

  // Three cycles of 960 samples make 2880, which is six blocks of 480. Even indices are the first
  // half of an I/O buffer and odd ones the second.
  ASSERT_EQ(6u, transport_.capture_times.size());
  for (size_t n = 0; n < 6; ++n) {
    ASSERT_TRUE(transport_.capture_times[n]) << n;
    // The host clock moves on between the cycle and the conversion; a
    // second is far more than that takes.
    const int64_t at = now_ns - (n % 2 ? 10000000 : 20000000);
    // The expected time is an upper bound: block 0 may be at most now - 20 ms and block 1 at most
    // now - 10 ms. Time passing before the conversion can only make the result earlier.
    EXPECT_LE(*transport_.capture_times[n], at) << n;
    EXPECT_GT(*transport_.capture_times[n], at - 1000000000) << n;
    // Both halves come from the same I/O buffer, so their distance is exactly 10 ms. Blocks from
    // different cycles are not compared, because each cycle's times may be off by a different
    // amount.
    if (n % 2) {
      EXPECT_EQ(*transport_.capture_times[n - 1] + 10000000,
                *transport_.capture_times[n]);
    }
  }
}

TEST_F(AudioDeviceIOSTest, InitTwiceKeepsTheFirstParameters) {
  ASSERT_EQ(AudioDeviceGeneric::OK, device_->Init());
  // Changing the host between the two calls gives the second Init a reason to choose differently;
  // the parameters read afterwards must still be 48000 Hz, 480 frames and mono.
  RTCAudioSessionConfiguration::SetHostForTesting(1, "iPhone10,3");
  ASSERT_EQ(AudioDeviceGeneric::OK, device_->Init());
  AudioParameters p;
  device_->GetPlayoutAudioParameters(&p);
  EXPECT_EQ(48000, p.sample_rate);
  EXPECT_EQ(480u, p.frames_per_10ms_buffer);
  EXPECT_EQ(1u, p.channels);
}

TEST_F(AudioDeviceIOSTest, UnitFollowsCanPlayOrRecord) {
  ASSERT_EQ(AudioDeviceGeneric::OK, device_->Init());
  auto session = RTCAudioSession::sharedInstance();
  session->setUseManualAudio(true);  // cannot play until enabled
  // The call fails, yet the request is remembered. That is what later lets the unit start from the
  // session's message alone, without another InitPlayout or a StartPlayout.
  EXPECT_EQ(-1, device_->InitPlayout());
  EXPECT_EQ(VoiceProcessingAudioUnit::kUninitialized, UnitState());
  EXPECT_TRUE(device_->playout_requested());
  EXPECT_FALSE(device_->PlayoutIsInitialized());

  // The session's change reaches the device as a message on its thread.
  session->setIsAudioEnabled(true);
  EXPECT_EQ(VoiceProcessingAudioUnit::kUninitialized, UnitState());
  ProcessMessages();
  EXPECT_EQ(VoiceProcessingAudioUnit::kStarted, UnitState());
  EXPECT_TRUE(device_->Playing());
  EXPECT_TRUE(device_->PlayoutIsInitialized());
  // Without the microphone the unit has no input.
  EXPECT_EQ(platform::kAudioUnitSubType_RemoteIO, UnitSubType());

  // Disabled again: stopped and uninitialised; the flags stay.
  session->setIsAudioEnabled(false);
  ProcessMessages();
  EXPECT_EQ(VoiceProcessingAudioUnit::kUninitialized, UnitState());
  session->setIsAudioEnabled(true);
  ProcessMessages();
  EXPECT_EQ(VoiceProcessingAudioUnit::kStarted, UnitState());

  // An interruption stops the unit and holds updates until it ends.
  AudioSession::SharedInstance()->PostInterruption(1, 0);
  ProcessMessages();
  EXPECT_TRUE(device_->interrupted());
  EXPECT_EQ(VoiceProcessingAudioUnit::kInitialized, UnitState());
  // Even an explicit update must not restart the unit during an interruption. It stays
  // kInitialized until the end of the interruption has been processed.
  device_->OnCanPlayOrRecordChange(true);
  ProcessMessages();
  EXPECT_EQ(VoiceProcessingAudioUnit::kInitialized, UnitState());
  AudioSession::SharedInstance()->PostInterruption(0, 1);
  ProcessMessages();
  EXPECT_FALSE(device_->interrupted());
  EXPECT_EQ(VoiceProcessingAudioUnit::kStarted, UnitState());

  ::test::LogRecorder log;
  EXPECT_EQ(0, device_->StopPlayout());
  EXPECT_EQ(
      1, log.Count(
             "Average number of playout callbacks between glitches: 100000"));
  EXPECT_EQ(nullptr, device_->audio_unit_for_testing());
}

TEST_F(AudioDeviceIOSTest, RecordingJoinsAndLeavesRunningPlayout) {
  ASSERT_EQ(AudioDeviceGeneric::OK, device_->Init());
  ASSERT_EQ(0, device_->InitPlayout());
  ASSERT_EQ(0, device_->StartPlayout());
  EXPECT_EQ(platform::kAudioUnitSubType_RemoteIO, UnitSubType());

  ::test::LogRecorder log;
  // Recording is started without InitRecording. The running output-only unit cannot take input, so
  // it is replaced and the replacement must already be started when the call returns.
  ASSERT_EQ(0, device_->StartRecording());
  EXPECT_EQ(1, log.Count("StartRecording, but not pub!"));
  // Re-created with input (voice processing in scene 0), still started.
  EXPECT_EQ(platform::kAudioUnitSubType_VoiceProcessingIO, UnitSubType());
  EXPECT_EQ(VoiceProcessingAudioUnit::kStarted, UnitState());
  EXPECT_EQ(platform::kAudioSessionModeVoiceChat,
            AudioSession::SharedInstance()->mode());

  // Playout still needs the unit, so stopping only the recording side leaves it running.
  ASSERT_EQ(0, device_->StopRecording());
  EXPECT_EQ(VoiceProcessingAudioUnit::kStarted, UnitState());
  EXPECT_TRUE(device_->Playing());
  EXPECT_FALSE(device_->Recording());
  EXPECT_FALSE(device_->publishing());

  // Playout data flows from the transport at the device's format.
  auto sink = std::make_shared<platform::AudioMemorySink>();
  AudioHardware::SetOutputSink(sink);
  // Playout is restarted so that buffer_.StartPlayout() comes before the device's start; the first
  // start in this test did without it.
  ASSERT_EQ(0, device_->StopPlayout());
  ASSERT_EQ(0, device_->InitPlayout());
  buffer_.StartPlayout();
  ASSERT_EQ(0, device_->StartPlayout());
  AudioHardware::RunCycles(3);
  auto out = sink->samples();
  // Each cycle asks for 960 mono samples. Only the last one is compared, with a tolerance of 2,
  // since resampling a constant need not give exactly 1000 everywhere.
  ASSERT_EQ(3u * 960, out.size());
  EXPECT_NEAR(1000, out.back(), 2);  // resampled from the transport's rate
}

TEST_F(AudioDeviceIOSTest, StartFailuresAreClassified) {
  // The expected code depends on the status and on both flags. A cannot-start status gives 6 in
  // the background, even if also interrupted, 5 if only interrupted and 0 otherwise. Another
  // status, such as -1, gives 0 even in the background.
  struct Case {
    bool background;
    bool interrupted;
    int32_t status;
    int code;
  } cases[] = {
      {true, false, AudioDeviceIOS::kCannotStartPlaying, 6},
      {true, true, AudioDeviceIOS::kCannotStartRecording, 6},
      {false, true, AudioDeviceIOS::kCannotStartPlaying, 5},
      {false, false, AudioDeviceIOS::kCannotStartPlaying, 0},
      {true, false, -1, 0},
  };
  auto* db = rtc::PropertyDatabase::Instance();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    ASSERT_EQ(AudioDeviceGeneric::OK, device_->Init());
    ASSERT_EQ(0, device_->InitRecording());
    db->SetBool(true, "app.bBackground", c.background);
    db->SetBool(true, "mic.bInterrupt", c.interrupted);
    AudioHardware::InjectFailure(AudioUnitCall::kStart, c.status);
    EXPECT_EQ(-1, device_->StartRecording());
    // A failed recording start stores its code for the speaker as well as the microphone. The
    // default of -9 matches no expected code, so a value that was never written fails the check.
    EXPECT_EQ(c.code, db->GetInt(true, "mic.iErrorCode", -9));
    EXPECT_EQ(c.code, db->GetInt(true, "speaker.iErrorCode", -9));
    // Injected afresh so that the playout start fails too.
    AudioHardware::InjectFailure(AudioUnitCall::kStart, c.status);
    EXPECT_EQ(-1, device_->StartPlayout());
    EXPECT_EQ(c.code, db->GetInt(true, "speaker.iErrorCode", -9));
    db->SetBool(true, "app.bBackground", false);
    db->SetBool(true, "mic.bInterrupt", false);
    // Each case gets a new device and session instance, released in the same order as in TearDown,
    // so that no state from a failed start carries over.
    device_.reset();
    RTCAudioSession::freeInstance();
    device_ = std::make_unique<AudioDeviceIOS>();
    device_->AttachAudioBuffer(&buffer_);
  }
}

TEST_F(AudioDeviceIOSTest, MissingOrFailingUnitIsReported) {
  ASSERT_EQ(AudioDeviceGeneric::OK, device_->Init());
  AudioHardware::InjectFailure(AudioUnitCall::kInstanceNew, -1);
  EXPECT_EQ(-1, device_->InitPlayout());
  EXPECT_EQ(nullptr, device_->audio_unit_for_testing());
  EXPECT_EQ(-1, device_->StartPlayout());
  EXPECT_FALSE(device_->Playing());

  // A unit that never initialises is not reported as ready.
  AudioHardware::InjectFailure(AudioUnitCall::kInitialize, -66635, 5);
  // The no-op keeps the failing initialisation from waiting in real time. The hook is static and
  // would outlive this test, hence the nullptr afterwards.
  VoiceProcessingAudioUnit::SetSleepForTesting([](int) {});
  EXPECT_EQ(-1, device_->InitRecording());
  VoiceProcessingAudioUnit::SetSleepForTesting(nullptr);
  EXPECT_FALSE(device_->RecordingIsInitialized());
  // A failed initialisation does not withdraw the request, just as with InitPlayout on a session
  // that cannot play yet.
  EXPECT_TRUE(device_->record_requested());
}

TEST_F(AudioDeviceIOSTest, ResetReportsAFailedReinitialisation) {
  ASSERT_EQ(AudioDeviceGeneric::OK, device_->Init());
  ASSERT_EQ(0, device_->InitPlayout());
  ASSERT_EQ(0, device_->StartPlayout());
  // Only playing: recording is initialised, only playout restarts.
  EXPECT_EQ(0, device_->ResetRecording());
  EXPECT_TRUE(device_->Playing());
  EXPECT_FALSE(device_->Recording());
  EXPECT_EQ(platform::kAudioUnitSubType_VoiceProcessingIO, UnitSubType());

  AudioHardware::InjectFailure(AudioUnitCall::kInstanceNew, -1);
  // The reset has to build a new unit, so a failing creation makes it return -1, and the playout
  // that was running before does not survive.
  EXPECT_EQ(-1, device_->ResetRecording());
  EXPECT_FALSE(device_->Playing());

  // Same volume type: nothing; restriction below zero: refused.
  EXPECT_EQ(0, device_->SetDeviceVolumeType(0));
  EXPECT_EQ(-1, device_->SetAudioSessionOperationRestriction(
                    static_cast<uint32_t>(-1)));
}

TEST_F(AudioDeviceIOSTest, PlayoutPathGlitchesSilenceAndReentry) {
  rtc::ScopedSimulatedClock clock(100000);
  ASSERT_EQ(AudioDeviceGeneric::OK, device_->Init());
  ASSERT_EQ(0, device_->InitPlayout());
  std::vector<int16_t> out(960, 7);
  // One buffer with one channel and 1920 bytes, which is 960 samples of 16 bits. It points into
  // out, so out must not be reallocated while the list is in use.
  platform::AudioBufferList list{1, {{1, 1920, out.data()}}};
  platform::AudioTimeStamp ts{};
  platform::AudioUnitRenderActionFlags flags = 0;

  // Not playing: silence, flagged.
  ts.mSampleTime = 1920;
  EXPECT_EQ(0, device_->OnGetPlayoutData(&flags, &ts, 0, 960, &list));
  EXPECT_TRUE(flags & platform::kAudioUnitRenderAction_OutputIsSilence);
  EXPECT_EQ(0, out[5]);

  buffer_.StartPlayout();
  ASSERT_EQ(0, device_->StartPlayout());
  AudioHardware::SetManualClock(true);  // the test drives the callbacks
  ::test::LogRecorder log;
  ts.mSampleTime =
      0;  // the first callback (sample time == frames) is not timed
  // Simulates one I/O cycle: time passes, the sample time moves on by one buffer of 960 frames (20
  // ms at 48000 Hz), and messages are pumped before the glitch count is read. The first call
  // reaches sample time 960 and is therefore the untimed one.
  auto call = [&](int64_t advance_ms) {
    clock.AdvanceMs(advance_ms);
    ts.mSampleTime += 960;
    flags = 0;
    device_->OnGetPlayoutData(&flags, &ts, 0, 960, &list);
    ProcessMessages();
  };
  call(20);
  call(20);
  EXPECT_EQ(0, device_->playout_glitch_count());
  // The limit is 1.6 * 20 = 32 ms, so a gap of 40 ms counts while the 20 ms before it did not.
  call(40);  // above 1.6 x 20 ms
  EXPECT_EQ(1, device_->playout_glitch_count());
  call(150);  // a device switch, not a glitch
  EXPECT_EQ(1, device_->playout_glitch_count());
  EXPECT_EQ(
      1, log.Count(
             "Glitch warning is ignored. Probably caused by device switch."));
  // Both the 40 ms and the 150 ms gap log this line; only the first also raised the counter.
  EXPECT_EQ(2, log.Count("Possible playout audio glitch detected."));
  // A glitch right after a volume change does not count.
  AudioSession::SharedInstance()->SetOutputVolume(0.4f);
  ProcessMessages();
  call(40);
  EXPECT_EQ(1, device_->playout_glitch_count());

  // A busy word: three waits, then silence without touching the word.
  device_->SetReentryWordsForTesting(1, 1);
  // Refilled with a non-zero value so that a zero afterwards must come from this callback.
  out.assign(960, 7);
  flags = 0;
  log.Clear();
  device_->OnGetPlayoutData(&flags, &ts, 0, 960, &list);
  EXPECT_EQ(3, log.Count("!!!ReentryChecker reentry error!!!..."));
  EXPECT_TRUE(flags & platform::kAudioUnitRenderAction_OutputIsSilence);
  EXPECT_EQ(0, out[0]);
  // Frees the words again before the fixture tears the device down.
  device_->SetReentryWordsForTesting(0, 0);
}

TEST_F(AudioDeviceIOSTest, RouteChangesReachTheListenerOnce) {
  ASSERT_EQ(AudioDeviceGeneric::OK, device_->Init());
  ASSERT_EQ(0, device_->InitRecording());
  ASSERT_EQ(0, device_->StartRecording());
  ProcessMessages();
  // Starting the recording may itself have caused route callbacks, so these are dropped before
  // counting.
  listener_.changed.clear();
  listener_.routes.clear();
  auto* session = AudioSession::SharedInstance();
  session->SetAccessory(platform::AudioSessionAccessory::kWiredHeadset);
  ProcessMessages();
  // The extra parentheses keep the macro from splitting a braced list at its commas, as would
  // happen with {3, 4, 5} further down.
  EXPECT_EQ((std::vector<int32_t>{3}), listener_.changed);
  EXPECT_EQ((std::vector<int32_t>{3}), listener_.routes);
  auto* db = rtc::PropertyDatabase::Instance();
  EXPECT_EQ(3, db->GetInt(true, "mic.iPortType", -1));
  EXPECT_EQ("Headphones", db->GetString(true, "speaker.sPortName", ""));
  // Same route type again: no listener call.
  session->PostRouteChange(platform::kRouteChangeWakeFromSleep);
  ProcessMessages();
  EXPECT_EQ(1u, listener_.changed.size());
  session->SetAccessory(platform::AudioSessionAccessory::kNone);
  ProcessMessages();
  // The receiver first; the loudspeaker target then brings the speaker back.
  EXPECT_EQ((std::vector<int32_t>{3, 4, 5}), listener_.changed);
  EXPECT_TRUE(device_->Recording());
}

TEST_F(AudioDeviceIOSTest, SceneRules) {
  // Taken together, the cases give scene 2 for the media player while not recording. Otherwise
  // volume type 1, VoIP mode switched off, or interactive mode without recording each lead to
  // scene 1, and what remains is scene 0.
  struct Case {
    bool media_player;
    bool voip;
    bool interactive;
    int32_t volume_type;
    bool recording;
    int32_t scene;
  } cases[] = {
      {true, true, false, 2, false, 2},  // media player wins without recording
      {true, true, false, 0, true, 0},  {false, true, false, 2, false, 0},
      {false, true, false, 1, true, 1}, {false, false, false, 0, true, 1},
      {false, true, true, 0, false, 1}, {false, true, true, 0, true, 0},
  };
  for (const Case& c : cases) {
    // A device of its own for each case, because the volume type is stored in it and would leak
    // into the next one.
    AudioDeviceIOS device;
    AudioDeviceConfig config;
    config.enable_media_player_mode = c.media_player;
    config.enable_voip_mode = c.voip;
    config.is_interactive_mode = c.interactive;
    device.SetConfig(config);
    // Not running: a new volume type is stored and the reset is a no-op.
    EXPECT_EQ(0, device.SetDeviceVolumeType(c.volume_type));
    EXPECT_EQ(c.scene, device.GetAudioSessionScene(c.recording))
        << c.media_player << c.voip << c.interactive << c.volume_type;
  }
}

TEST_F(AudioDeviceIOSTest, MediaServerResetAndRouteEventsOnTheDeviceThread) {
  ASSERT_EQ(AudioDeviceGeneric::OK, device_->Init());
  ASSERT_EQ(0, device_->InitRecording());
  ASSERT_EQ(0, device_->StartRecording());
  ProcessMessages();
  listener_.changed.clear();

  ::test::LogRecorder log;
  // Same rate and buffer size: the unit is left alone.
  AudioSession::SharedInstance()->PostRouteChange(
      platform::kRouteChangeCategoryChange);
  ProcessMessages();
  EXPECT_EQ(
      1, log.Count(
             "Ignoring sample rate change since audio parameters are intact."));
  // A route-configuration change reaches the listener with its type.
  AudioSession::SharedInstance()->SetAccessory(
      platform::AudioSessionAccessory::kUSBAudio);
  AudioSession::SharedInstance()->PostRouteChange(
      platform::kRouteChangeRouteConfigurationChange);
  ProcessMessages();
  // Calling back() on an empty vector is undefined, so this must stop the test. Only the last
  // entry is checked, as the accessory change and the posted event may each notify.
  ASSERT_FALSE(listener_.changed.empty());
  EXPECT_EQ(0, listener_.changed.back());  // USB is no known route type
  EXPECT_EQ(2, rtc::PropertyDatabase::Instance()->GetInt(
                   true, "speaker.iPortType", -1));

  // A media-server reset while recording resets recording and keeps it on.
  AudioSession::SharedInstance()->PostMediaServicesWereReset();
  ProcessMessages();
  EXPECT_EQ(1, log.Count("Media Server reset detected."));
  EXPECT_EQ(
      1,
      log.Count("AudioDeviceIOS::ResetRecording end...record_rc:0 play_rc:0"));
  EXPECT_TRUE(device_->Recording());
  EXPECT_EQ(VoiceProcessingAudioUnit::kStarted, UnitState());
}

// Two different reasons for doing nothing: first neither direction was requested, then playout was
// requested but its unit could not be created. Both updates must leave the device without a unit.
TEST_F(AudioDeviceIOSTest, UpdatesWithoutWorkAreIgnored) {
  ASSERT_EQ(AudioDeviceGeneric::OK, device_->Init());
  ::test::LogRecorder log;
  device_->OnCanPlayOrRecordChange(true);
  ProcessMessages();
  EXPECT_EQ(
      1,
      log.Count("Ignoring audio unit update due to audio is not initialized."));
  // Requested, but the unit could not be created.
  AudioHardware::InjectFailure(AudioUnitCall::kInstanceNew, -1);
  EXPECT_EQ(-1, device_->InitPlayout());
  device_->OnCanPlayOrRecordChange(true);
  ProcessMessages();
  EXPECT_EQ(
      1, log.Count("Ignoring audio unit update due to instance not created."));
  EXPECT_EQ(nullptr, device_->audio_unit_for_testing());
}

TEST_F(AudioDeviceIOSTest, MediaVolumeAdjustment) {
  // The slider is set to -1 before each case, so reading -1 afterwards proves it was not moved. A
  // threshold of 5 corresponds to 0.5: a volume of 0.3 lies below and is raised to 0.5, while 0.6
  // lies above and stays.
  struct Case {
    bool calibration;
    int threshold;
    float volume;
    float slider;  // -1: untouched
  } cases[] = {
      {true, 0, 0.05f, 0.1f},  // calibration lifts a near-silent volume
      {false, 5, 0.3f, 0.5f},  // first start below the threshold
      {false, 5, 0.6f, -1},    // loud enough
      {false, 0, 0.05f, -1},   // neither rule
  };
  for (const Case& c : cases) {
    device_.reset();
    RTCAudioSession::freeInstance();
    AudioSession::SharedInstance()->SetMediaVolumeSlider(-1);
    // Set before the device exists, so that its first playout start already meets this volume.
    AudioSession::SharedInstance()->SetOutputVolume(c.volume);
    device_ = std::make_unique<AudioDeviceIOS>();
    device_->AttachAudioBuffer(&buffer_);
    AudioDeviceConfig config;
    config.enable_volume_calibration = c.calibration;
    config.min_volume_threshold = c.threshold;
    config.enable_voip_mode = false;  // scene 1: not voice chat
    device_->SetConfig(config);
    ASSERT_EQ(AudioDeviceGeneric::OK, device_->Init());
    ASSERT_EQ(0, device_->InitPlayout());
    ASSERT_EQ(0, device_->StartPlayout());
    EXPECT_FLOAT_EQ(c.slider,
                    AudioSession::SharedInstance()->mediaVolumeSlider())
        << c.calibration << " " << c.threshold << " " << c.volume;
  }
}

}  // namespace
}  // namespace webrtc
