// Test support, header only: spoken phrases separated by pauses, mixed with
// sox-made pink noise at a given SNR (16-bit mono). The mask tells speech
// samples from noise-only ones.
#ifndef APM_AUDIO_PROCESSING_TESTING_NOISY_SPEECH_H_
#define APM_AUDIO_PROCESSING_TESTING_NOISY_SPEECH_H_

#include <math.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace apm_test {

struct NoisySpeech {
  std::vector<int16_t> mix;
  std::vector<int16_t> clean;
  std::vector<uint8_t> speech;  // 1 where the clean signal is speech
};

inline std::vector<int16_t> ReadRaw(const std::string& path) {
  const std::string bytes = test::ReadFileToString(path);
  std::vector<int16_t> v(bytes.size() / 2);
  for (size_t i = 0; i < v.size(); ++i)
    v[i] = static_cast<int16_t>(static_cast<uint8_t>(bytes[2 * i]) |
                                (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
  return v;
}

// Empty when espeak-ng or sox is missing (the caller skips). Layout: 2 s of
// noise, then `phrases` times (phrase, 1.5 s of noise).
inline NoisySpeech MakeNoisySpeech(int rate,
                                   double snr_db,
                                   int phrases,
                                   double speech_dbfs = -30) {
  NoisySpeech out;
  if (system("command -v espeak-ng >/dev/null 2>&1 && "
             "command -v sox >/dev/null 2>&1") != 0)
    return out;
  test::ScopedTempDir dir;
  const std::string wav = dir.path() + "/s.wav", raw = dir.path() + "/s.raw";
  const std::string noise = dir.path() + "/n.raw";
  const std::string r = std::to_string(rate);
  std::string cmd =
      "espeak-ng -w " + wav +
      " 'The quick brown fox jumps over the lazy dog near the river bank.'"
      " >/dev/null 2>&1 && sox -q -R " +
      wav + " -r " + r + " -c 1 -b 16 -e signed-integer " + raw +
      " >/dev/null 2>&1";
  if (system(cmd.c_str()) != 0)
    return out;
  std::vector<int16_t> phrase = ReadRaw(raw);
  const int pause = rate * 3 / 2, lead = 2 * rate;
  const size_t total = lead + phrases * (phrase.size() + pause);
  cmd = "sox -q -R -n -r " + r + " -c 1 -b 16 -e signed-integer " + noise +
        " synth " + std::to_string(double(total) / rate + 0.1) +
        " pinknoise vol 0.3 >/dev/null 2>&1";
  if (system(cmd.c_str()) != 0)
    return out;
  std::vector<int16_t> n = ReadRaw(noise);
  if (n.size() < total)
    return out;

  // Speech scaled so its active RMS sits at speech_dbfs; noise scaled to
  // the SNR below that.
  double se = 0;
  size_t active = 0;
  for (int16_t v : phrase)
    if (abs(v) > 300)
      se += double(v) * v, ++active;
  const double speech_rms = sqrt(se / std::max<size_t>(active, 1));
  const double want_speech = 32768 * pow(10, speech_dbfs / 20);
  const double sg = want_speech / speech_rms;
  double ne = 0;
  for (size_t i = 0; i < total; ++i)
    ne += double(n[i]) * n[i];
  const double noise_rms = sqrt(ne / total);
  const double ng = want_speech * pow(10, -snr_db / 20) / noise_rms;

  out.clean.assign(total, 0);
  out.speech.assign(total, 0);
  size_t pos = lead;
  for (int p = 0; p < phrases; ++p) {
    for (size_t i = 0; i < phrase.size(); ++i) {
      out.clean[pos + i] = static_cast<int16_t>(phrase[i] * sg);
      out.speech[pos + i] = 1;
    }
    pos += phrase.size() + pause;
  }
  out.mix.resize(total);
  for (size_t i = 0; i < total; ++i) {
    const double v = out.clean[i] + n[i] * ng;
    out.mix[i] = static_cast<int16_t>(std::max(-32768.0, std::min(32767.0, v)));
  }
  return out;
}

}  // namespace apm_test

#endif  // APM_AUDIO_PROCESSING_TESTING_NOISY_SPEECH_H_
