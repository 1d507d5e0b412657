/*
 * Checks the virtual player and recorder alone, the device that combines them, and the whole audio
 * module. The catch-up test drives the pacer with a simulated clock, while the device thread
 * itself still wakes in real time, so results are polled with WaitFor. The other threaded tests
 * run on the real clock and look at what reaches a test transport. Each test keeps its buffer or
 * transport alive until the device thread has been stopped.
 */
#include "device/audio/virtual_audio_device.h"

#include <atomic>
#include <thread>

#include "base/rtc_base/time_utils.h"
#include "device/audio/audio_device_buffer.h"
#include "device/audio/audio_device_impl.h"
#include "device/audio/testing/sine_transport.h"
#include "device/audio/virtual_audio_player.h"
#include "device/audio/virtual_audio_recorder.h"
#include "gtest/gtest.h"
#include "testing/simulated_clock.h"

namespace webrtc {
namespace {

// Counts the player's pulls.
class CountingBuffer : public AudioDeviceBuffer {
 public:
  CountingBuffer() { SetStatsTimerEnabledForTesting(false); }
  // Runs on the device thread while the test thread reads the counters, hence the atomics. The
  // size is stored before the pull is counted, so a test that has seen the pull also sees its
  // size.
  int32_t RequestPlayoutData(size_t samples_per_channel) override {
    last_request = samples_per_channel;
    ++pulls;
    return static_cast<int32_t>(samples_per_channel);
  }
  std::atomic<int> pulls{0};
  std::atomic<size_t> last_request{0};
};

// Waits in real time until `pred` holds (the device thread runs on its own).
template <typename Pred>
bool WaitFor(Pred pred) {
  // Gives up after about 500 * 5 ms = 2.5 s, with one last check in case the condition came true
  // during the final sleep.
  for (int i = 0; i < 500; ++i) {
    if (pred())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

TEST(VirtualAudioPlayerTest, CatchesUpAtMostThreeBlocksPerPass) {
  // The start must not be zero, because the pacer reads a last block time of 0 as "no block moved
  // yet" and would find a block due on each pass.
  rtc::ScopedSimulatedClock clock(100000);
  CountingBuffer buffer;
  VirtualAudioPlayer player(16000, 1);
  player.AttachAudioBuffer(&buffer);
  ASSERT_EQ(0, player.Init());
  ASSERT_EQ(0, player.InitPlayout());
  ASSERT_EQ(0, player.StartPlayout());
  EXPECT_EQ(0, player.StartPlayout());  // already playing: nothing changes
  EXPECT_EQ(-1, player.InitPlayout());
  ASSERT_TRUE(WaitFor([&] { return buffer.pulls == 1; }));
  EXPECT_EQ(160u, buffer.last_request);

  // The next block was due at +10; a pass 35 ms late moves 1 + 3 blocks.
  clock.AdvanceMs(45);
  // One block is counted so far, so the lag is 45 - 10 = 35 ms: the due block plus 3 makes 5 pulls
  // in total.
  ASSERT_TRUE(WaitFor([&] { return buffer.pulls >= 5; }));
  // Real time for a few more passes while the simulated clock stands still; a block moved without
  // being due would show up as a sixth pull.
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  EXPECT_EQ(5, buffer.pulls);
  // Due at +50; 25 ms late moves 1 + 2.
  clock.AdvanceMs(30);
  // The clock is now at +75 with 5 blocks counted, so the lag is 75 - 50 = 25 ms, and 5 + 1 + 2 =
  // 8.
  ASSERT_TRUE(WaitFor([&] { return buffer.pulls >= 8; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  EXPECT_EQ(8, buffer.pulls);

  // Terminate without a prior StopPlayout must stop the stream by itself.
  EXPECT_EQ(0, player.Terminate());
  EXPECT_FALSE(player.Playing());
  EXPECT_FALSE(player.PlayoutIsInitialized());
}

TEST(VirtualAudioRecorderTest, StereoRecorderDeliversSilentBlocks) {
  AudioDeviceBuffer buffer;
  buffer.SetStatsTimerEnabledForTesting(false);
  test::SineTransport transport;
  buffer.RegisterAudioCallback(&transport);
  VirtualAudioRecorder recorder(16000, 2);
  recorder.AttachAudioBuffer(&buffer);
  ASSERT_EQ(0, recorder.Init());
  ASSERT_EQ(0, recorder.InitRecording());
  ASSERT_EQ(0, recorder.StartRecording());
  EXPECT_EQ(0, recorder.StartRecording());
  EXPECT_EQ(-1, recorder.InitRecording());
  ASSERT_TRUE(WaitFor([&] { return transport.recorded >= 3; }));
  EXPECT_EQ(0, recorder.Terminate());
  EXPECT_FALSE(recorder.Recording());
  // Checked after Terminate has joined the device thread. The count is per channel: 16000 / 100 =
  // 160, although each stereo block holds 320 samples.
  EXPECT_EQ(160u, transport.last_samples_per_channel);
  EXPECT_EQ(2u, transport.last_channels);
  EXPECT_TRUE(transport.all_zero);
}

TEST(VirtualAudioDevicesTest, NoThreadWithoutAnAttachedBuffer) {
  VirtualAudioPlayer player(48000, 1);
  VirtualAudioRecorder recorder(48000, 1);
  // The start fails before the running flag is set, so the streams also report themselves as
  // stopped.
  EXPECT_EQ(-1, player.StartPlayout());
  EXPECT_EQ(-1, recorder.StartRecording());
  EXPECT_FALSE(player.Playing());
  EXPECT_FALSE(recorder.Recording());
}

// Queries that hand the caller's own variable to the device get defined
// answers instead of leaving it untouched.
TEST(VirtualAudioDeviceTest, QueriesWriteDefinedValues) {
  AudioDeviceBuffer buffer;
  buffer.SetStatsTimerEnabledForTesting(false);
  VirtualAudioDevice device;
  AudioDeviceConfig config;
  config.external_audio_play_samplerate = 44100;
  config.external_audio_play_channels = 2;
  device.SetConfig(config);
  device.AttachAudioBuffer(&buffer);
  ASSERT_EQ(AudioDeviceGeneric::OK, device.Init());
  bool loudspeaker = true;
  EXPECT_EQ(0, device.GetLoudspeakerStatus(&loudspeaker));
  EXPECT_FALSE(loudspeaker);
  AudioParameters play, record;
  // A value no query would return, so a field left untouched fails the checks below.
  play.sample_rate = record.sample_rate = -7;
  EXPECT_EQ(0, device.GetPlayoutAudioParameters(&play));
  EXPECT_EQ(0, device.GetRecordAudioParameters(&record));
  EXPECT_EQ(44100, play.sample_rate);
  EXPECT_EQ(2u, play.channels);
  EXPECT_EQ(441u, play.frames_per_10ms_buffer);
  // The config sets no recording format, so the defaults are expected here.
  EXPECT_EQ(16000, record.sample_rate);
  EXPECT_EQ(1u, record.channels);
  EXPECT_EQ(0, device.Terminate());
}

// The module on its default platform device: the virtual recorder and player
// keep real-time pace, 100 blocks per second, over 10 s.
TEST(VirtualAudioDeviceModuleTest, TransportSeesOneBlockPer10Ms) {
  auto adm = AudioDeviceModuleImpl::Create(0, 0, nullptr, false);
  test::SineTransport transport;
  AudioDeviceConfig config;
  config.external_audio_record_samplerate = 48000;
  config.external_audio_play_samplerate = 48000;
  config.external_audio_play_channels = 2;
  adm->RegisterAudioCallback(&transport);
  ASSERT_EQ(0, adm->SetConfig(config));
  ASSERT_EQ(0, adm->Init());
  ASSERT_EQ(0, adm->InitRecording());
  ASSERT_EQ(0, adm->InitPlayout());
  const int64_t start = rtc::TimeMillis();
  ASSERT_EQ(0, adm->StartRecording());
  ASSERT_EQ(0, adm->StartPlayout());
  std::this_thread::sleep_for(std::chrono::seconds(10));
  const int recorded = transport.recorded;
  const int pulled = transport.pulled;
  // Measured after the counts are read, so an overlong sleep is divided out of the rates instead
  // of failing the test.
  const int64_t elapsed = rtc::TimeMillis() - start;
  EXPECT_EQ(0, adm->StopRecording());
  EXPECT_EQ(0, adm->StopPlayout());
  adm->UnRegisterAudioCallback(&transport);
  EXPECT_EQ(0, adm->Terminate());

  const double per_second_rec = recorded * 1000.0 / elapsed;
  const double per_second_play = pulled * 1000.0 / elapsed;
  // The tolerance accepts 98 to 102 blocks per second.
  EXPECT_NEAR(100.0, per_second_rec, 2.0);
  EXPECT_NEAR(100.0, per_second_play, 2.0);
  EXPECT_EQ(480u, transport.last_samples_per_channel);
  EXPECT_EQ(1u, transport.last_channels);
  EXPECT_EQ(48000u, transport.last_rate);
  // The player's encoder side follows its own format: 16 kHz stereo pulls.
  EXPECT_EQ(2u, transport.pull_channels);
  EXPECT_EQ(16000u, transport.pull_rate);
}

}  // namespace
}  // namespace webrtc
