// Test support, header only: a phrase spoken by espeak-ng, as 16-bit mono
// PCM at any rate, for tests that want a real voice rather than a tone.
// Sits in base so that every area's tests may use it.
//
//   TAVO_REQUIRE_PEERS(test::MissingProgramsReason({"espeak-ng", "sox"}));
//   std::vector<int16_t> pcm = tavo_test::EspeakSpeech("Hello.", "en-us",
//                                                      48000);
#ifndef BASE_TESTING_ESPEAK_SPEECH_H_
#define BASE_TESTING_ESPEAK_SPEECH_H_

#include <stdint.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "testing/subprocess.h"
#include "testing/temp_dir.h"

namespace tavo_test {

// `text` in `voice` (an espeak-ng voice name), converted by sox to `rate`;
// empty when either program is missing or fails. sox runs in repeatable
// mode (-R): its rate conversion dithers with a fresh seed otherwise.
inline std::vector<int16_t> EspeakSpeech(const std::string& text,
                                         const std::string& voice,
                                         int rate) {
  test::ScopedTempDir dir;
  const std::string wav = dir.path() + "/s.wav", raw = dir.path() + "/s.raw";
  int code = -1;
  test::RunProgram({"espeak-ng", "-v", voice, "-w", wav, text}, &code);
  if (code != 0)
    return {};
  test::RunProgram({"sox", "-q", "-R", wav, "-r", std::to_string(rate), "-c",
                    "1", "-b", "16", "-e", "signed-integer", raw},
                   &code);
  if (code != 0)
    return {};
  std::ifstream in(raw, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in),
                          std::istreambuf_iterator<char>()};
  std::vector<int16_t> pcm(bytes.size() / 2);
  for (size_t i = 0; i < pcm.size(); ++i)
    pcm[i] =
        static_cast<int16_t>(static_cast<uint8_t>(bytes[2 * i]) |
                             (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
  return pcm;
}

}  // namespace tavo_test

#endif  // BASE_TESTING_ESPEAK_SPEECH_H_
