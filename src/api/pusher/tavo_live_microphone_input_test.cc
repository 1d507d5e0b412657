#include "api/pusher/tavo_live_microphone_input.h"

#include <cstdint>
#include <fstream>
#include <string>

#include "gtest/gtest.h"
#include "testing/temp_dir.h"

namespace tavo_api::test_microphone_input {

// A mono 16-bit PCM WAV of `samples` samples.
void WriteWav(const std::string& path, uint32_t samples) {
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<char*>(&v), 2); };
  out.write("RIFF", 4);
  u32(36 + samples * 2);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);  // PCM
  u16(1);
  u32(48000);
  u32(96000);
  u16(2);
  u16(16);
  out.write("data", 4);
  u32(samples * 2);
  for (uint32_t i = 0; i < samples; ++i)
    u16(static_cast<uint16_t>(i * 100));
}

TEST(TavoLiveMicrophoneInputTest, WavFilesThatCannotBeReadLeaveTheInput) {
  ::test::ScopedTempDir dir;
  EXPECT_FALSE(TavoLiveMicrophoneInput::useWavFile(dir.path() + "/none.wav"));
  std::ofstream(dir.path() + "/text.wav") << "not a wav";
  EXPECT_FALSE(TavoLiveMicrophoneInput::useWavFile(dir.path() + "/text.wav"));
  WriteWav(dir.path() + "/tone.wav", 480);
  EXPECT_TRUE(TavoLiveMicrophoneInput::useWavFile(dir.path() + "/tone.wav"));
  TavoLiveMicrophoneInput::useSilence();
}

}  // namespace tavo_api::test_microphone_input
