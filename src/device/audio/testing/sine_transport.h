// Test transport: counts recorded blocks and answers playout requests with a
// sine (the same sample on every channel), or with a scripted failure.
#ifndef DEVICE_AUDIO_TESTING_SINE_TRANSPORT_H_
#define DEVICE_AUDIO_TESTING_SINE_TRANSPORT_H_

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#include "device/audio/audio_device_defines.h"

namespace webrtc {
namespace test {

// Serves as both ends of the audio path: recorded blocks are reduced to counters and last-seen
// values, and playout requests are filled according to mode. The atomic members can be polled
// while audio threads run. The plain members have no such protection, so set or read them while no
// callback is running.
class SineTransport : public AudioTransport {
 public:
  enum class Pull { kSine, kConstantPair, kFail, kOverCount };

  int32_t RecordedDataIsAvailable(const void* samples,
                                  size_t samples_per_channel,
                                  size_t bytes_per_frame,
                                  size_t channels,
                                  uint32_t rate,
                                  uint32_t total_delay_ms,
                                  int32_t,
                                  uint32_t,
                                  bool,
                                  uint32_t&) override {
    last_samples_per_channel = samples_per_channel;
    last_channels = channels;
    last_rate = rate;
    last_delay_ms = total_delay_ms;
    const auto* s = static_cast<const int16_t*>(samples);
    // An empty block records 0 instead of reading a sample that is not there.
    last_first_sample = samples_per_channel ? s[0] : 0;
    // Sticky: one non-zero sample makes it false for good, after which the scan is skipped. An
    // empty block leaves it unchanged.
    all_zero = all_zero && std::all_of(s, s + samples_per_channel * channels,
                                       [](int16_t v) { return v == 0; });
    // Counted after the fields above are stored, so a thread that sees the new count also sees
    // values at least as recent as this block.
    ++recorded;
    return 0;
  }

  int32_t RecordedDataIsAvailableAt(
      const void* samples,
      size_t samples_per_channel,
      size_t bytes_per_frame,
      size_t channels,
      uint32_t rate,
      uint32_t total_delay_ms,
      int32_t clock_drift,
      uint32_t mic_level,
      bool key_pressed,
      uint32_t& new_mic_level,
      std::optional<int64_t> capture_time_ns) override {
    if (keep_capture_times)
      capture_times.push_back(capture_time_ns);
    // Forwards to the plain variant, so a block is counted once whichever entry point is used.
    return RecordedDataIsAvailable(
        samples, samples_per_channel, bytes_per_frame, channels, rate,
        total_delay_ms, clock_drift, mic_level, key_pressed, new_mic_level);
  }

  int32_t NeedMorePlayData(size_t samples_per_channel,
                           size_t bytes_per_frame,
                           size_t channels,
                           uint32_t rate,
                           void* audio,
                           size_t& samples_out,
                           int64_t*,
                           int64_t*) override {
    ++pulled;
    pull_samples_per_channel = samples_per_channel;
    pull_channels = channels;
    pull_rate = rate;
    auto* out = static_cast<int16_t*>(audio);
    // The full count is the default answer; kOverCount replaces it below.
    samples_out = samples_per_channel;
    switch (mode) {
      case Pull::kSine:
        // The phase carries on across calls, so consecutive blocks join without a jump. At 1000 Hz
        // and a rate of 48000 a period is 48 frames, and frame 12 is the peak, 16384.
        for (size_t i = 0; i < samples_per_channel; ++i, ++phase) {
          const auto v = static_cast<int16_t>(std::lround(
              amplitude * std::sin(2 * M_PI * frequency * phase / rate)));
          for (size_t c = 0; c < channels; ++c)
            out[i * channels + c] = v;
        }
        return 0;
      case Pull::kConstantPair:
        for (size_t i = 0; i < samples_per_channel; ++i) {
          out[i * channels] = pair[0];
          // Mono has no second slot in the frame; writing it would spill into the next frame and,
          // at the end, past the buffer.
          if (channels > 1)
            out[i * channels + 1] = pair[1];
        }
        return 0;
      case Pull::kFail:
        // The samples are written and samples_out still claims a full block, so the return value
        // alone tells the caller to discard them.
        for (size_t i = 0; i < samples_per_channel * channels; ++i)
          out[i] = 1234;  // stale-looking data that must not be played
        return -1;
      case Pull::kOverCount:
        for (size_t i = 0; i < samples_per_channel * channels; ++i)
          out[i] = 1234;
        // Claims fifty times what was asked, 24000 for a request of 480, although only the
        // requested samples were written. A caller has to bound the count before using it.
        samples_out = samples_per_channel * 50;
        return 0;
    }
    return 0;
  }

  Pull mode = Pull::kSine;
  double frequency = 1000.0;
  double amplitude = 16384.0;
  int16_t pair[2] = {0, 0};
  // Counts frames, not samples, and advances only in kSine mode.
  long phase = 0;
  std::atomic<int> recorded{0};
  std::atomic<int> pulled{0};
  std::atomic<size_t> last_samples_per_channel{0};
  size_t last_channels = 0;
  uint32_t last_rate = 0;
  uint32_t last_delay_ms = 0;
  int16_t last_first_sample = 0;
  bool all_zero = true;
  // Of every recorded block, in order, when asked for (keeping them
  // allocates on the block path). The recording thread's own.
  bool keep_capture_times = false;
  std::vector<std::optional<int64_t>> capture_times;
  std::atomic<size_t> pull_samples_per_channel{0};
  std::atomic<size_t> pull_channels{0};
  std::atomic<uint32_t> pull_rate{0};
};

}  // namespace test
}  // namespace webrtc

#endif  // DEVICE_AUDIO_TESTING_SINE_TRANSPORT_H_
