// Test support, header only: espeak-ng speech for the echo tests, two
// voices (far talker and near talker), scaled to a given RMS over the
// active parts and looped to a given length, and the spoken echo scene the
// end-to-end echo tests run on.
#ifndef APM_AUDIO_PROCESSING_TESTING_ECHO_SPEECH_H_
#define APM_AUDIO_PROCESSING_TESTING_ECHO_SPEECH_H_

#include <math.h>
#include <stdint.h>
#include <stdlib.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "apm/audio_processing/testing/echo_fixture.h"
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

// espeak-ng's rendering of `text` in `voice`, converted by sox to 16-bit
// mono at `rate`; empty when a tool is missing. sox runs in repeatable mode:
// its rate conversion dithers the 16-bit output with a fresh seed
// otherwise, and the figures would move from run to run.
inline std::vector<int16_t> SpeakOnceUncached(const char* text,
                                              const char* voice,
                                              int rate) {
  if (system("command -v espeak-ng >/dev/null 2>&1 && "
             "command -v sox >/dev/null 2>&1") != 0)
    return {};
  test::ScopedTempDir dir;
  const std::string wav = dir.path() + "/s.wav", raw = dir.path() + "/s.raw";
  const std::string cmd =
      std::string("espeak-ng -v ") + voice + " -w " + wav + " '" + text +
      "' >/dev/null 2>&1 && sox -q -R " + wav + " -r " + std::to_string(rate) +
      " -c 1 -b 16 -e signed-integer " + raw + " >/dev/null 2>&1";
  if (system(cmd.c_str()) != 0)
    return {};
  return ReadRaw(raw);
}

// SpeakOnceUncached, made once per process and kept: the echo tests build
// their scenes from the same few phrases many times over.
inline const std::vector<int16_t>& SpeakOnce(const char* text,
                                             const char* voice,
                                             int rate) {
  static std::mutex mu;
  static std::map<std::tuple<std::string, std::string, int>,
                  std::vector<int16_t>>
      cache;
  std::lock_guard<std::mutex> lock(mu);
  const auto key = std::make_tuple(std::string(text), std::string(voice), rate);
  auto it = cache.find(key);
  if (it == cache.end())
    it = cache.emplace(key, SpeakOnceUncached(text, voice, rate)).first;
  return it->second;
}

// `seconds` of speech in `voice` (an espeak-ng voice name), float samples
// at `rate`, active RMS at `rms_dbfs`; empty when a tool is missing.
inline std::vector<float> SpokenText(const char* text,
                                     const char* voice,
                                     int rate,
                                     float seconds,
                                     float rms_dbfs) {
  const std::vector<int16_t>& once = SpeakOnce(text, voice, rate);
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

// The echo tests' spoken scene: the far talker (en-us) at -20 dBFS through
// the synthetic room (40 ms bulk delay, 150 ms tail, -6 dB), near noise at
// -70 dBFS; `single_s` of single talk, `double_s` with the near talker
// (en-gb+f3, -26 dBFS), then `after_s` of single talk after the room
// response changes, `hold_s` after the double talk ends. Empty vectors when
// espeak-ng or sox is missing.
struct SpeechEchoScene {
  int rate = 0;
  size_t single = 0, dbl = 0, after = 0;  // samples of each phase
  size_t change = 0;  // first sample through the second room response
  std::vector<int16_t> far, mic;
  std::vector<float> clean;  // near talker alone
  bool empty() const { return far.empty(); }
};

inline SpeechEchoScene MakeSpeechEchoSceneUncached(int rate,
                                                   float single_s,
                                                   float double_s,
                                                   float after_s,
                                                   float bulk_ms,
                                                   float hold_s) {
  SpeechEchoScene s;
  s.rate = rate;
  s.single = size_t(single_s * rate);
  s.dbl = size_t(double_s * rate);
  s.after = size_t(after_s * rate);
  const size_t total = s.single + s.dbl + s.after;
  s.change = std::min(total, s.single + s.dbl + size_t(hold_s * rate));
  const auto farf =
      SpokenText(kFarText, "en-us", rate, float(total) / rate, -20.0f);
  const auto talker = SpokenText(kNearText, "en-gb+f3", rate,
                                 std::max(double_s, 0.01f), -26.0f);
  if (farf.empty() || talker.empty())
    return s;
  const auto e1 = Convolve(farf, RoomResponse(rate, bulk_ms, 150, -6, 21));
  const auto e2 = s.change < total
                      ? Convolve(farf, RoomResponse(rate, bulk_ms, 150, -6, 22))
                      : e1;
  const auto noise = WhiteNoise(total, -70.0f, 31);
  s.far.resize(total);
  s.mic.resize(total);
  s.clean.assign(total, 0.0f);
  for (size_t i = 0; i < total; ++i) {
    const float echo = i < s.change ? e1[i] : e2[i];
    if (i >= s.single && i < s.single + s.dbl)
      s.clean[i] = talker[i - s.single];
    s.mic[i] = ToS16(echo + noise[i] + s.clean[i]);
    s.far[i] = ToS16(farf[i]);
  }
  return s;
}

// The scene for these settings, made once per process: several tests of an
// executable (and the reference runs inside them) share a scene.
inline const SpeechEchoScene& MakeSpeechEchoScene(int rate,
                                                  float single_s,
                                                  float double_s,
                                                  float after_s,
                                                  float bulk_ms = 40,
                                                  float hold_s = 0) {
  static std::mutex mu;
  static std::map<std::tuple<int, float, float, float, float, float>,
                  SpeechEchoScene>
      cache;
  std::lock_guard<std::mutex> lock(mu);
  const auto key =
      std::make_tuple(rate, single_s, double_s, after_s, bulk_ms, hold_s);
  auto it = cache.find(key);
  if (it == cache.end())
    it =
        cache
            .emplace(key, MakeSpeechEchoSceneUncached(rate, single_s, double_s,
                                                      after_s, bulk_ms, hold_s))
            .first;
  return it->second;
}

}  // namespace apm_test

#endif  // APM_AUDIO_PROCESSING_TESTING_ECHO_SPEECH_H_
