#include "api/pusher/tavo_live_microphone_input.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>

#include "gtest/gtest.h"
#include "testing/temp_dir.h"

namespace tavo_api::test_microphone_input {

// A 16-bit PCM WAV of `samples` frames.
void WriteWav(const std::string& path,
              uint32_t samples,
              uint32_t rate = 48000,
              uint16_t channels = 1) {
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<char*>(&v), 2); };
  out.write("RIFF", 4);
  u32(36 + samples * 2 * channels);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);  // PCM
  u16(channels);
  u32(rate);
  u32(rate * 2 * channels);
  u16(2 * channels);
  u16(16);
  out.write("data", 4);
  u32(samples * 2 * channels);
  for (uint32_t i = 0; i < samples * channels; ++i)
    u16(static_cast<uint16_t>(i * 100));
}

TEST(TavoLiveMicrophoneInputTest, WavFilesThatCannotBeReadLeaveTheInput) {
  ::test::ScopedTempDir dir;
  EXPECT_FALSE(TavoLiveMicrophoneInput::useWavFile(dir.path() + "/none.wav"));
  std::ofstream(dir.path() + "/text.wav") << "not a wav";
  EXPECT_FALSE(TavoLiveMicrophoneInput::useWavFile(dir.path() + "/text.wav"));
  // Neither a FIFO (never written: reading it would wait for ever) nor a
  // device.
  ASSERT_EQ(0, mkfifo((dir.path() + "/fifo.wav").c_str(), 0600));
  EXPECT_FALSE(TavoLiveMicrophoneInput::useWavFile(dir.path() + "/fifo.wav"));
  EXPECT_FALSE(TavoLiveMicrophoneInput::useWavFile("/dev/zero"));
  WriteWav(dir.path() + "/tone.wav", 480);
  EXPECT_TRUE(TavoLiveMicrophoneInput::useWavFile(dir.path() + "/tone.wav"));
  TavoLiveMicrophoneInput::useSilence();
}

// The header's rate sizes the resampling: a rate no recording has is
// refused at once, never a loop of gigabytes or seconds of work; so is a
// channel count outside 1..8.
TEST(TavoLiveMicrophoneInputTest, WavRatesAndChannelsOutsideTheirRangeRefused) {
  ::test::ScopedTempDir dir;
  struct Case {
    uint32_t rate;
    uint16_t channels;
    bool accepted;
  };
  for (const Case& c :
       {Case{0, 1, false}, Case{1, 1, false}, Case{7999, 1, false},
        Case{8000, 1, true}, Case{48000, 2, true}, Case{192000, 1, true},
        Case{192001, 1, false}, Case{4294967295u, 1, false},
        Case{48000, 0, false}, Case{48000, 8, true}, Case{48000, 9, false}}) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.channels);
    const std::string path = dir.path() + "/in.wav";
    // 100 frames: at rate 1 the unchecked resampler made 4.8 million.
    WriteWav(path, 100, c.rate, c.channels);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(c.accepted, TavoLiveMicrophoneInput::useWavFile(path));
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::seconds(1));
  }
  TavoLiveMicrophoneInput::useSilence();
}

}  // namespace tavo_api::test_microphone_input
