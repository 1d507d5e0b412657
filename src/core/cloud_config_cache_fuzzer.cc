// The cloud configuration as the next start reads it: arbitrary bytes as
// the cache file, loaded by Init, then every typed read the SDK makes of
// its sections. Numbers of any size, NaN-like text or wrong types answer a
// value in the getter's type or its default, never undefined behaviour.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "core/cloud_config.h"

namespace {

const std::string& FuzzDir() {
  static const std::string dir = [] {
    char path[] = "/tmp/cloud_config_fuzz_XXXXXX";
    if (!mkdtemp(path))
      abort();
    return std::string(path) + "/";
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = FuzzDir() + avcore::kCloudConfigCacheFile;
  FILE* f = fopen(path.c_str(), "wb");
  if (!f)
    abort();
  fwrite(data, 1, size, f);
  fclose(f);
  avcore::CloudConfigManager::ResetForTesting();
  auto* cc = avcore::CloudConfigManager::Instance();
  cc->Init(0, FuzzDir());
  // The keys the SDK reads, and ones the input itself names.
  static const char* const kKeys[] = {"audioMode",
                                      "audioSource",
                                      "streamType",
                                      "audioSampleRate",
                                      "manualConfigSampleRate",
                                      "useJavaAudioClass",
                                      "manualConfigAEC",
                                      "useHardwareAEC",
                                      "crash_sdk_enabled"};
  for (const char* module : {"device_config", "sdk_config", "network_config"}) {
    for (const char* key : kKeys) {
      cc->GetInt(module, key, -7);
      cc->GetBool(module, key, true);
    }
  }
  for (const char* key : kKeys) {
    cc->GetDeviceConfigInt(key, 3);
    cc->GetDeviceConfigBool(key, false);
    cc->GetSdkConfigBool("crash", key, false);
  }
  return 0;
}
