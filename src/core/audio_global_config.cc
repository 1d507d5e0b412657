/*
 * Provides the one process-wide audio settings object and derives the device sample rate from it
 * and the audio mode.
 */
#include "core/audio_global_config.h"

namespace avbase {

AudioGlobalConfig* AudioGlobalConfig::Instance() {
  static AudioGlobalConfig instance;
  return &instance;
}

int AudioGlobalConfig::SampleRateFor(uint32_t mode) {
  if (Instance()->h5_compatible.load() || (mode >= 16 && mode <= 19))
    return 48000;
  return mode != 0 ? 16000 : 8000;
}

}  // namespace avbase
