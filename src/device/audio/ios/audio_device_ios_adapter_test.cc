/*
 * Runs the adapter on simulated audio hardware and a simulated session, checking first where calls
 * are routed and then that speech from a wav file arrives at the transport sample for sample. The
 * fixture resets the shared hardware and session around each test, since their state would
 * otherwise carry over. Collector gathers what the recording path delivers while the test thread
 * polls its size, so the two share data under one mutex.
 */
#include "device/audio/ios/audio_device_ios_adapter.h"

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "base/rtc_base/property_database.h"
#include "base/rtc_base/thread.h"
#include "device/audio/audio_device_buffer.h"
#include "device/audio/audio_device_impl.h"
#include "device/audio/ios/rtc_audio_session.h"
#include "device/audio/ios/rtc_audio_session_configuration.h"
#include "gtest/gtest.h"
#include "testing/log_recorder.h"
#include "testing/peer_check.h"
#include "testing/temp_dir.h"

namespace webrtc {
namespace {

using platform::AudioHardware;
using platform::AudioSession;

// Keeps each recorded block's size and its samples in order of arrival, and answers playout
// requests with silence. NeedMorePlayData takes no lock because it touches no member.
class Collector : public AudioTransport {
 public:
  int32_t RecordedDataIsAvailable(const void* samples,
                                  size_t samples_per_channel,
                                  size_t,
                                  size_t channels,
                                  uint32_t,
                                  uint32_t,
                                  int32_t,
                                  uint32_t,
                                  bool,
                                  uint32_t&) override {
    std::lock_guard<std::mutex> lock(mu);
    const auto* s = static_cast<const int16_t*>(samples);
    blocks.push_back(samples_per_channel * channels);
    recorded.insert(recorded.end(), s, s + samples_per_channel * channels);
    return 0;
  }
  int32_t NeedMorePlayData(size_t samples_per_channel,
                           size_t,
                           size_t channels,
                           uint32_t,
                           void* audio,
                           size_t& samples_out,
                           int64_t*,
                           int64_t*) override {
    // The factor 2 is the bytes in a 16-bit sample: 480 mono samples clear 960 bytes.
    memset(audio, 0, samples_per_channel * channels * 2);
    samples_out = samples_per_channel;
    return 0;
  }
  size_t size() {
    // mu is not recursive, so code that already holds it must read recorded directly, as the
    // speech test does.
    std::lock_guard<std::mutex> lock(mu);
    return recorded.size();
  }
  std::mutex mu;
  std::vector<size_t> blocks;
  std::vector<int16_t> recorded;
};

class AdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AudioHardware::Reset();
    AudioSession::SharedInstance()->Reset();
    RTCAudioSessionConfiguration::SetHostForTesting(8, "iPhone10,3");
    RTCAudioSessionConfiguration::setWebRTCConfiguration(nullptr);
    // With this property true, a reset would post an interruption end instead of restarting the
    // device, so it starts out false.
    rtc::PropertyDatabase::Instance()->SetBool(true, "mic.bInterrupt", false);
    buffer_.SetStatsTimerEnabledForTesting(false);
  }
  void TearDown() override {
    RTCAudioSession::freeInstance();
    RTCAudioSessionConfiguration::setWebRTCConfiguration(nullptr);
    RTCAudioSessionConfiguration::SetHostForTesting(-1, "");
    AudioSession::SharedInstance()->Reset();
    AudioHardware::Reset();
  }
  // The adapters keep a raw pointer to this buffer. They are locals of the test bodies and so are
  // gone before the fixture destroys it.
  AudioDeviceBuffer buffer_;
};

TEST_F(AdapterTest, RoutesEachDirectionByConfiguration) {
  AudioHardware::SetManualClock(true);
  {
    // Recorder only: playout stays on an audio unit without input.
    AudioDeviceIOSAdapter adapter;
    AudioDeviceConfig config;
    config.use_external_audio_recorder = true;
    // These values come back from GetRecordAudioParameters below, which shows that they pass from
    // the configuration through the recorder.
    config.external_audio_record_samplerate = 16000;
    config.external_audio_record_channels = 2;
    adapter.SetConfig(config);
    adapter.AttachAudioBuffer(&buffer_);
    ASSERT_EQ(AudioDeviceGeneric::OK, adapter.Init());
    EXPECT_TRUE(adapter.has_virtual_recorder());
    EXPECT_FALSE(adapter.has_virtual_player());
    ASSERT_EQ(0, adapter.InitPlayout());
    ASSERT_EQ(0, adapter.StartPlayout());
    EXPECT_TRUE(adapter.Playing());
    ASSERT_NE(nullptr, adapter.audio_unit_for_testing());
    // RemoteIO is the platform's I/O unit without built-in voice processing.
    EXPECT_EQ(platform::kAudioUnitSubType_RemoteIO,
              AudioHardware::SubType(
                  adapter.audio_unit_for_testing()->unit_for_testing()));
    // A marker value: the virtual recorder branch succeeds without writing to it.
    uint16_t delay = 77;
    EXPECT_EQ(0, adapter.RecordingDelay(&delay));
    EXPECT_EQ(77, delay);
    AudioParameters p;
    EXPECT_EQ(0, adapter.GetRecordAudioParameters(&p));
    EXPECT_EQ(16000, p.sample_rate);
    EXPECT_EQ(2u, p.channels);
    ::test::LogRecorder log;
    EXPECT_EQ(0, adapter.ResetRecording());
    EXPECT_EQ(1, log.Count("ResetRecording virtual device, no need to reset."));
    EXPECT_TRUE(adapter.Playing());
  }
  {
    // Player only: the speaker calls do not reach the session.
    AudioDeviceIOSAdapter adapter;
    AudioDeviceConfig config;
    config.use_external_audio_player = true;
    adapter.SetConfig(config);
    adapter.AttachAudioBuffer(&buffer_);
    ASSERT_EQ(AudioDeviceGeneric::OK, adapter.Init());
    // Starts true so that the false below proves a write.
    bool enabled = true;
    EXPECT_EQ(0, adapter.GetLoudspeakerStatus(&enabled));
    EXPECT_FALSE(enabled);
    EXPECT_EQ(0, adapter.SetLoudspeakerStatus(true));
    // The call above reported success, yet the session saw no override.
    EXPECT_EQ(0u, AudioSession::SharedInstance()->portOverride());
  }
  {
    // Both virtual: the audio unit side is never initialised.
    AudioDeviceIOSAdapter adapter;
    AudioDeviceConfig config;
    config.use_external_audio_recorder = true;
    config.use_external_audio_player = true;
    adapter.SetConfig(config);
    adapter.AttachAudioBuffer(&buffer_);
    ASSERT_EQ(AudioDeviceGeneric::OK, adapter.Init());
    // The qualified name skips the adapter's override and asks the base itself;
    // adapter.Initialized() would answer from the virtual devices.
    EXPECT_FALSE(adapter.AudioDeviceIOS::Initialized());
    EXPECT_EQ(0, adapter.SetDeviceVolumeType(2));
    EXPECT_EQ(0, adapter.SetAudioSessionOperationRestriction(4));
    // Still 0 and not 4, so the restriction stopped at the adapter.
    EXPECT_EQ(0, RTCAudioSession::sharedInstance()->audioSessionRestriction());
  }
}

// espeak-ng speech as the microphone, through the module with the adapter
// as its platform device and the unit's real I/O thread.
TEST_F(AdapterTest, SpeechReachesTheTransportSampleExact) {
  if (system("command -v espeak-ng >/dev/null 2>&1 && command -v sox "
             ">/dev/null 2>&1") != 0)
    TAVO_REQUIRE_PEERS("espeak-ng or sox missing");
  ::test::ScopedTempDir dir;
  const std::string wav = dir.path() + "/speech.wav";
  // Converts the speech to 48 kHz mono 16-bit, the format in which the blocks and samples are
  // compared below.
  const std::string cmd = "espeak-ng -w " + dir.path() +
                          "/raw.wav 'one two three four' >/dev/null 2>&1 && "
                          "sox -q -R " +
                          dir.path() + "/raw.wav -r 48000 -c 1 -b 16 " +
                          "-e signed-integer " + wav;
  ASSERT_EQ(0, system(cmd.c_str()));
  auto source = platform::MakeWavLoopSource(wav);
  ASSERT_TRUE(source);
  // The expected stream: the same file read the same way.
  auto reference = platform::MakeWavLoopSource(wav);
  // One second of mono audio. The test compares 40000 samples, which leaves 8000 for a late start.
  std::vector<int16_t> speech(48000);
  reference->Read(speech.data(), speech.size(), 1);
  AudioHardware::SetInputSource(std::move(source));

  auto previous = AudioDeviceModuleImpl::SetPlatformDeviceFactory(
      [] { return std::make_unique<AudioDeviceIOSAdapter>(); });
  {
    auto adm = AudioDeviceModuleImpl::Create(0, 0, nullptr, false);
    Collector transport;
    ASSERT_EQ(0, adm->RegisterAudioCallback(&transport));
    ASSERT_EQ(0, adm->Init());
    ASSERT_EQ(0, adm->InitRecording());
    ASSERT_EQ(0, adm->StartRecording());
    // 40000 samples at 48 kHz take about 0.83 s, so three seconds leave room for a slow start; on
    // a timeout the size check below fails.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (transport.size() < 40000 &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(0, adm->StopRecording());
    adm->Terminate();
    std::lock_guard<std::mutex> lock(transport.mu);
    ASSERT_GE(transport.recorded.size(), 40000u);
    // 10 ms at 48 kHz mono is 480 samples.
    for (size_t b : transport.blocks)
      EXPECT_EQ(480u, b);
    // Cycles before the recording flag was up are dropped whole, so the
    // transport's stream starts on an I/O buffer boundary of the file.
    const size_t frames = AudioHardware::FramesPerIO();
    // Looks for the first recorded block in the reference, one I/O buffer at a time. Offsets above
    // 8000 would leave fewer than 40000 samples to compare; running past that ends the loop and
    // trips the ASSERT_LE.
    size_t offset = 0;
    while (offset + 40000 <= speech.size() &&
           !std::equal(transport.recorded.begin(),
                       transport.recorded.begin() + 480,
                       speech.begin() + offset))
      offset += frames;
    ASSERT_LE(offset + 40000, speech.size()) << "speech not found";
    EXPECT_TRUE(std::equal(transport.recorded.begin(),
                           transport.recorded.begin() + 40000,
                           speech.begin() + offset));
  }
  // The earlier factory goes back once the module created through this one is gone.
  AudioDeviceModuleImpl::SetPlatformDeviceFactory(previous);
}

}  // namespace
}  // namespace webrtc
