// The process-wide audio configuration record and its sample-rate rule.
#ifndef CORE_AUDIO_GLOBAL_CONFIG_H_
#define CORE_AUDIO_GLOBAL_CONFIG_H_

#include <atomic>
#include <cstdint>
#include <string>

namespace avbase {

class AudioGlobalConfig {
 public:
  // Created on first use, destroyed at exit.
  static AudioGlobalConfig* Instance();

  // Device sample rate for an audio mode: 48000 for H5-compatible audio or
  // modes 16 to 19, else 16000 for any non-zero mode and 8000 for mode 0.
  static int SampleRateFor(uint32_t mode);

  std::atomic<int64_t> audio_mode{1};
  // The audio device chooses its I/O buffer duration by this.
  std::atomic<bool> short_io_buffer{false};
  // Set when the media configuration asks for H5-compatible audio.
  std::atomic<bool> h5_compatible{false};
  const std::string codec_name = "opus";

 private:
  AudioGlobalConfig() = default;
};

}  // namespace avbase

#endif  // CORE_AUDIO_GLOBAL_CONFIG_H_
