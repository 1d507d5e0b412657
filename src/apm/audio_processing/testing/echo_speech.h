// Test support, header only: espeak-ng speech for the echo tests, two
// voices (far talker and near talker), at 16 kHz, scaled to a given RMS
// over the active parts and looped to a given length.
#ifndef APM_AUDIO_PROCESSING_TESTING_ECHO_SPEECH_H_
#define APM_AUDIO_PROCESSING_TESTING_ECHO_SPEECH_H_

#include <math.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "apm/audio_processing/testing/noisy_speech.h"
#include "testing/temp_dir.h"

namespace apm_test {

inline const char* kFarText =
    "Good morning everyone, and welcome to the weekly update. The numbers "
    "for this quarter look better than we expected, mostly thanks to the "
    "new subscribers in the northern region. Please keep your questions "
    "for the end of the call.";
inline const char* kNearText =
    "Sorry to interrupt, but could you repeat the last figure? I think the "
    "line dropped for a second on my side.";

// `seconds` of speech in `voice` (an espeak-ng voice name), float samples
// at `rate`, active RMS at `rms_dbfs`; empty when a tool is missing.
inline std::vector<float> SpokenText(const char* text,
                                     const char* voice,
                                     int rate,
                                     float seconds,
                                     float rms_dbfs) {
  if (system("command -v espeak-ng >/dev/null 2>&1 && "
             "command -v sox >/dev/null 2>&1") != 0)
    return {};
  test::ScopedTempDir dir;
  const std::string wav = dir.path() + "/s.wav", raw = dir.path() + "/s.raw";
  const std::string cmd =
      std::string("espeak-ng -v ") + voice + " -w " + wav + " '" + text +
      "' >/dev/null 2>&1 && sox -q " + wav + " -r " + std::to_string(rate) +
      " -c 1 -b 16 -e signed-integer " + raw + " >/dev/null 2>&1";
  if (system(cmd.c_str()) != 0)
    return {};
  const std::vector<int16_t> once = ReadRaw(raw);
  if (once.empty())
    return {};
  double e = 0;
  size_t active = 0;
  for (int16_t v : once)
    if (abs(v) > 300)
      e += double(v) * v, ++active;
  const double gain = 32768.0 * pow(10.0, rms_dbfs / 20.0) /
                      sqrt(e / (active > 0 ? active : 1));
  std::vector<float> out(static_cast<size_t>(seconds * rate));
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<float>(once[i % once.size()] * gain);
  return out;
}

}  // namespace apm_test

#endif  // APM_AUDIO_PROCESSING_TESTING_ECHO_SPEECH_H_
