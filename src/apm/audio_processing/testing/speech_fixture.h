// Test support, header only: a short spoken phrase with noise underneath,
// made with espeak-ng and sox at the requested rate (16-bit mono).
#ifndef APM_AUDIO_PROCESSING_TESTING_SPEECH_FIXTURE_H_
#define APM_AUDIO_PROCESSING_TESTING_SPEECH_FIXTURE_H_

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace apm_test {

inline bool HaveTool(const char* tool) {
  std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
  return system(cmd.c_str()) == 0;
}

// Empty when espeak-ng or sox is missing (the caller skips). sox runs in
// repeatable mode: its rate conversion dithers with a fresh seed otherwise.
inline std::vector<int16_t> SpeechWithNoise(int rate) {
  if (!HaveTool("espeak-ng") || !HaveTool("sox"))
    return {};
  test::ScopedTempDir dir;
  const std::string wav = dir.path() + "/speech.wav";
  const std::string raw = dir.path() + "/speech.raw";
  std::string cmd = "espeak-ng -w " + wav +
                    " 'Testing the gain, one two three.' >/dev/null 2>&1 && "
                    "sox -q -R " +
                    wav + " -r " + std::to_string(rate) +
                    " -c 1 -b 16 -e signed-integer " + raw + " >/dev/null 2>&1";
  if (system(cmd.c_str()) != 0)
    return {};
  std::string bytes = test::ReadFileToString(raw);
  std::vector<int16_t> samples(bytes.size() / 2);
  uint32_t seed = 12345;
  for (size_t i = 0; i < samples.size(); ++i) {
    int32_t v =
        static_cast<int16_t>(static_cast<uint8_t>(bytes[2 * i]) |
                             (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
    // Uniform noise about 40 dB below full scale, so pauses are not silent.
    seed = seed * 1103515245u + 12345u;
    v += static_cast<int32_t>((seed >> 16) % 601) - 300;
    samples[i] =
        static_cast<int16_t>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
  }
  return samples;
}

}  // namespace apm_test

#endif  // APM_AUDIO_PROCESSING_TESTING_SPEECH_FIXTURE_H_
