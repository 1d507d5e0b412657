// What the pusher's microphone records. On this platform the microphone is
// a stand-in fed by the application: without a source it records silence.
// Process-wide; takes effect at once, also while a push runs.
//
//   TavoLiveMicrophoneInput::useWavFile("speech.wav");   // looped
//   TavoLiveMicrophoneInput::useSine(440.0, 6000);
#ifndef API_PUSHER_TAVO_LIVE_MICROPHONE_INPUT_H_
#define API_PUSHER_TAVO_LIVE_MICROPHONE_INPUT_H_

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>

#include "api/tavo_export.h"

class TAVO_EXPORT TavoLiveMicrophoneInput {
 public:
  // Fills `frames` x `channels` interleaved 16-bit samples; called on the
  // audio thread, so it must not block.
  using Reader =
      std::function<void(int16_t* samples, size_t frames, size_t channels)>;

  // A sine tone of `amplitude` (0..32767) at the hardware's rate.
  static void useSine(double frequencyHz, int amplitude);
  // A 16-bit PCM WAV file, looped; false (and the input unchanged) when it
  // cannot be read, or its rate lies outside 8000..192000 Hz or its channel
  // count outside 1..8. A file at another rate than the hardware's is resampled
  // once, when it is chosen, and plays at its own speed.
  static bool useWavFile(const std::string& path);
  // Samples from the application.
  static void useReader(Reader reader);
  // Silence again.
  static void useSilence();

  // Sync marks for checking A/V alignment in a recording: with `on`, the
  // test-pattern camera (TAVO_CAMERA=synthetic) puts a white flash in the
  // first picture of each second and the microphone mixes a 10 ms 12 kHz
  // click into its input at that picture's capture time. Kept across the
  // use... calls above; off by default.
  static void setSyncMarks(bool on);
};

#endif  // API_PUSHER_TAVO_LIVE_MICROPHONE_INPUT_H_
