/*
 * Drives the audio unit wrapper against the simulated AudioHardware, whose state is global: it
 * logs unit calls as text, fails chosen calls with a chosen status, and runs I/O cycles when a
 * test asks. Tests take a unit through Init, Initialize and Start, then compare the call log,
 * returned statuses, messages and resulting state. A failure is injected before the call that is
 * to meet it. EnableInput ahead of Init is what selects the kind of unit.
 */
#include "device/audio/ios/voice_processing_audio_unit.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testing/log_recorder.h"

namespace webrtc {
namespace {

using platform::AudioHardware;
using platform::AudioUnitCall;

// Counts callbacks in each direction and leaves the audio buffers untouched; returning 0 reports
// success to the unit.
class CountingObserver : public VoiceProcessingAudioUnitObserver {
 public:
  platform::OSStatus OnDeliverRecordedData(
      platform::AudioUnitRenderActionFlags*,
      const platform::AudioTimeStamp*,
      uint32_t bus,
      uint32_t frames,
      platform::AudioBufferList*) override {
    ++recorded;
    last_frames = frames;
    last_bus = bus;
    return 0;
  }
  platform::OSStatus OnGetPlayoutData(platform::AudioUnitRenderActionFlags*,
                                      const platform::AudioTimeStamp*,
                                      uint32_t,
                                      uint32_t,
                                      platform::AudioBufferList*) override {
    ++played;
    return 0;
  }
  int recorded = 0;
  int played = 0;
  uint32_t last_frames = 0;
  // Starts at a bus number the unit does not use, so the check for bus 1 cannot pass unless a
  // record callback has run.
  uint32_t last_bus = 99;
};

// SleepFn is a plain function pointer, so this is a free function. It removes the pauses between
// attempts, 400 ms when all five attempts fail.
void NoSleep(int) {}

class VoiceProcessingAudioUnitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AudioHardware::Reset();
    AudioHardware::SetManualClock(true);
    // The sleep hook is static and shared by all units in the process, so the previous one is kept
    // for TearDown to put back.
    old_sleep_ = VoiceProcessingAudioUnit::SetSleepForTesting(NoSleep);
  }
  void TearDown() override {
    VoiceProcessingAudioUnit::SetSleepForTesting(old_sleep_);
    AudioHardware::Reset();
  }
  // Call-log lines that start with one of the given prefixes.
  static std::vector<std::string> Calls(std::vector<std::string> prefixes) {
    std::vector<std::string> out;
    // With position 0, rfind can match only at the start of a line, which makes it a prefix test.
    // Log order is kept, and a line that matches two prefixes is listed twice.
    for (const auto& line : AudioHardware::CallLog())
      for (const auto& p : prefixes)
        if (line.rfind(p, 0) == 0)
          out.push_back(line);
    return out;
  }
  CountingObserver observer_;
  VoiceProcessingAudioUnit::SleepFn old_sleep_ = nullptr;
};

TEST_F(VoiceProcessingAudioUnitTest,
       InitWritesPropertiesInOrderThenFormatsAndAgc) {
  // With AGC off at the start, Initialize reads 0 and has to write the property; otherwise the
  // last two log lines would not appear.
  AudioHardware::SetDefaultAgc(0);
  VoiceProcessingAudioUnit unit(&observer_);
  unit.EnableInput(true, true, true);
  ASSERT_TRUE(unit.Init());
  EXPECT_EQ(VoiceProcessingAudioUnit::kUninitialized, unit.GetState());
  ASSERT_TRUE(unit.Initialize(48000, 1, 48000, 2));
  EXPECT_EQ(VoiceProcessingAudioUnit::kInitialized, unit.GetState());
  // The log is compared whole, so an extra, missing or reordered call fails the test as well as a
  // wrong value.
  const std::vector<std::string> want = {
      "New vpio",
      "SetProperty 2003 1 1 =1",  // input element on
      "SetProperty 2003 2 0 =1",  // output element on
      "SetProperty 23 1 0",       // render callback
      "SetProperty 51 2 1 =0",    // no buffer allocation
      "SetProperty 2005 1 1",     // input callback
      "SetProperty 8 2 1",        // record format
      "SetProperty 8 1 0",        // playout format
      "Initialize",
      "GetProperty 2101 0 1",     // AGC read 0 ...
      "SetProperty 2101 0 1 =1",  // ... so it is switched on
      "GetProperty 2101 0 1",     // and read again
  };
  EXPECT_EQ(want, AudioHardware::CallLog());

  // The size goes in as the capacity of f. The playout format is read on the input scope of bus 0,
  // the side on which the application feeds the output element.
  platform::AudioStreamBasicDescription f{};
  uint32_t size = sizeof(f);
  ASSERT_EQ(
      0, platform::AudioUnitGetProperty(
             unit.unit_for_testing(), platform::kAudioUnitProperty_StreamFormat,
             platform::kAudioUnitScope_Input, 0, &f, &size));
  // 0xC is the signed integer flag 4 plus the packed flag 8. Two interleaved channels of 2 bytes
  // each make the 4 bytes per frame.
  EXPECT_EQ(0xCu, f.mFormatFlags);
  EXPECT_EQ(4u, f.mBytesPerFrame);
  EXPECT_EQ(16u, f.mBitsPerChannel);

  // The callbacks reach the observer from the unit's I/O cycles.
  ASSERT_EQ(0, unit.Start());
  // Each cycle makes one callback per direction, so two cycles give 2 and 2. The 960 frames are 20
  // ms at 48000 Hz, and recorded data arrives on bus 1, the input element.
  AudioHardware::RunCycles(2);
  EXPECT_EQ(2, observer_.recorded);
  EXPECT_EQ(2, observer_.played);
  EXPECT_EQ(960u, observer_.last_frames);
  EXPECT_EQ(1u, observer_.last_bus);
}

TEST_F(VoiceProcessingAudioUnitTest,
       BypassOnlyForVoiceProcessingUnitWithProcessingOff) {
  // All four combinations are listed; only a voice-processing unit with processing off expects the
  // bypass property to be written.
  struct Case {
    bool vp_unit;
    bool processing;
    int bypass_writes;
  } cases[] = {
      {true, false, 1}, {true, true, 0}, {false, false, 0}, {false, true, 0}};
  for (const Case& c : cases) {
    // The log outlives each unit, so the lines of the previous case, including those of its
    // destruction, are dropped before counting.
    AudioHardware::ClearCallLog();
    VoiceProcessingAudioUnit unit(&observer_);
    unit.EnableInput(true, c.vp_unit, c.processing);
    ASSERT_TRUE(unit.Init());
    ASSERT_TRUE(unit.Initialize(16000, 1, 16000, 1));
    // The space after the property number keeps a longer number with the same leading digits from
    // matching.
    EXPECT_EQ(size_t(c.bypass_writes), Calls({"SetProperty 2100 "}).size())
        << c.vp_unit << c.processing;
    // The AGC already on is not written.
    EXPECT_EQ(0u, Calls({"SetProperty 2101 "}).size());
  }
}

TEST_F(VoiceProcessingAudioUnitTest,
       InitializeRefusesZeroRateAndRetriesFiveTimes) {
  VoiceProcessingAudioUnit unit(&observer_);
  ASSERT_TRUE(unit.Init());
  AudioHardware::ClearCallLog();
  // A zero rate in either direction is refused before the unit is touched, hence the empty log.
  EXPECT_FALSE(unit.Initialize(0, 1, 48000, 1));
  EXPECT_FALSE(unit.Initialize(48000, 1, 0, 1));
  EXPECT_TRUE(AudioHardware::CallLog().empty());

  test::LogRecorder log;
  // Five failures use up every attempt. They give five error messages but four pauses, because no
  // pause follows the last attempt.
  AudioHardware::InjectFailure(AudioUnitCall::kInitialize, -66635, 5);
  EXPECT_FALSE(unit.Initialize(48000, 1, 48000, 1));
  EXPECT_EQ(
      5,
      log.Count(
          "Failed to initialize the Voice Processing I/O unit. Error=-66635."));
  EXPECT_EQ(
      4, log.Count("Pause 100ms and try audio unit initialization again..."));
  EXPECT_EQ(
      1,
      log.Count(
          "<Audio> [IOS] [Func:Initialize] Too many initialization attempts."));
  EXPECT_EQ(VoiceProcessingAudioUnit::kUninitialized, unit.GetState());

  // Four failures and then success.
  AudioHardware::InjectFailure(AudioUnitCall::kInitialize, -66635, 4);
  // The failed round left the unit kUninitialized, so the same instance can be tried again, and
  // the fifth attempt succeeds. The recorder spans both rounds, so a count of 1 also shows that
  // the first round never claimed success.
  EXPECT_TRUE(unit.Initialize(48000, 1, 48000, 1));
  EXPECT_EQ(1, log.Count("Voice Processing I/O unit is now initialized."));
}

TEST_F(VoiceProcessingAudioUnitTest, InitFailuresLeaveNoInstance) {
  test::LogRecorder log;
  VoiceProcessingAudioUnit unit(&observer_);
  // The last argument limits the failure to the render callback property, so the SetProperty calls
  // that come before it in Init still succeed.
  AudioHardware::InjectFailure(AudioUnitCall::kSetProperty, -10, 1,
                               platform::kAudioUnitProperty_SetRenderCallback);
  EXPECT_FALSE(unit.Init());
  EXPECT_EQ(nullptr, unit.unit_for_testing());
  // Init had already created an instance when the callback failed; zero live units shows that it
  // was disposed of, not just forgotten.
  EXPECT_EQ(0, AudioHardware::LiveUnits());
  EXPECT_EQ(1, log.Count("[Func:Set_mixer_inputcallback] Failed to specify the "
                         "render callback on the output bus. Error=-10."));
  EXPECT_EQ(
      1, log.Count(
             "[Func:Init] Failed to Initialize processingGraph. Error=-10."));
  EXPECT_EQ(VoiceProcessingAudioUnit::kInitRequired, unit.GetState());
}

TEST_F(VoiceProcessingAudioUnitTest, EnableInputRecreatesAndRestoresState) {
  VoiceProcessingAudioUnit unit(&observer_);
  // Same flag: nothing stored, not even the unit kind.
  EXPECT_EQ(0, unit.EnableInput(false, true, true));
  ASSERT_TRUE(unit.Init());
  // The input flag was already false, so the call above returned before storing its other
  // arguments, and Init makes the remote I/O kind from the defaults.
  EXPECT_EQ(platform::kAudioUnitSubType_RemoteIO,
            AudioHardware::SubType(unit.unit_for_testing()));
  ASSERT_TRUE(unit.Initialize(48000, 1, 48000, 1));
  ASSERT_EQ(0, unit.Start());

  AudioHardware::ClearCallLog();
  // The failure hits the restart of the re-created unit. EnableInput passes the status on and
  // leaves the new unit initialized but not started.
  AudioHardware::InjectFailure(AudioUnitCall::kStart, 561145187);
  EXPECT_EQ(561145187, unit.EnableInput(true, true, true));
  // Dispose walks the started unit down in order before the new one.
  const std::vector<std::string> head = {"Stop", "Uninitialize", "Dispose",
                                         "New vpio"};
  auto log = AudioHardware::CallLog();
  ASSERT_GE(log.size(), head.size());
  EXPECT_EQ(head, std::vector<std::string>(log.begin(), log.begin() + 4));
  EXPECT_EQ(VoiceProcessingAudioUnit::kInitialized, unit.GetState());
  // From kInitialized, a re-creation goes back only as far as kInitialized. Start is not called,
  // so both switches return 0.
  EXPECT_EQ(0, unit.EnableInput(false, true, true));
  EXPECT_EQ(0, unit.EnableInput(true, true, true));
  EXPECT_EQ(VoiceProcessingAudioUnit::kInitialized, unit.GetState());
  ASSERT_EQ(0, unit.Start());

  // A re-creation that fails says so instead of reporting a working unit.
  AudioHardware::InjectFailure(AudioUnitCall::kInstanceNew, -1);
  // The old unit is disposed of before the new one is requested, so a failure here leaves no unit
  // at all and the state falls back to kInitRequired.
  EXPECT_NE(0, unit.EnableInput(false, true, true));
  EXPECT_EQ(nullptr, unit.unit_for_testing());
  EXPECT_EQ(VoiceProcessingAudioUnit::kInitRequired, unit.GetState());
  EXPECT_EQ(0, AudioHardware::LiveUnits());
}

TEST_F(VoiceProcessingAudioUnitTest, EnableInputBeforeInitOnlyRecordsFlags) {
  test::LogRecorder log;
  VoiceProcessingAudioUnit unit(&observer_);
  EXPECT_EQ(0, unit.EnableInput(true, true, false));
  EXPECT_EQ(
      1, log.Count(
             "Voice Processing current state is kInitRequired, ignore reset."));
  EXPECT_EQ(0, AudioHardware::LiveUnits());
  ASSERT_TRUE(unit.Init());
  EXPECT_EQ(platform::kAudioUnitSubType_VoiceProcessingIO,
            AudioHardware::SubType(unit.unit_for_testing()));
}

}  // namespace
}  // namespace webrtc
