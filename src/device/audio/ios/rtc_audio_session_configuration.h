// The seven settings of the platform audio session as one record, with its
// defaults (lower ones on low-performance hardware) and the two process-wide
// instances: the configuration the audio device wants and the one the
// application had before the device started.
#ifndef DEVICE_AUDIO_IOS_RTC_AUDIO_SESSION_CONFIGURATION_H_
#define DEVICE_AUDIO_IOS_RTC_AUDIO_SESSION_CONFIGURATION_H_

#include <stdint.h>

#include <memory>
#include <string>

namespace webrtc {

class RTCAudioSessionConfiguration {
 public:
  RTCAudioSessionConfiguration();

  std::string category;
  uint64_t categoryOptions;
  std::string mode;
  double sampleRate;
  double ioBufferDuration;
  int64_t inputNumberOfChannels;
  int64_t outputNumberOfChannels;

  static bool IsLowPerformanceDevice();
  static int GetPreferredSampleRate();
  // The platform session's present values.
  static std::shared_ptr<RTCAudioSessionConfiguration> currentConfiguration();
  // A default is made, stored and returned when none is set.
  static std::shared_ptr<RTCAudioSessionConfiguration> webRTCConfiguration();
  static void setWebRTCConfiguration(
      std::shared_ptr<RTCAudioSessionConfiguration> configuration);
  static std::shared_ptr<RTCAudioSessionConfiguration> userConfiguration();
  static void setUserConfiguration(
      std::shared_ptr<RTCAudioSessionConfiguration> configuration);

  // Tests: the processor count and hardware model the defaults look at
  // (-1 / empty: the real ones).
  static void SetHostForTesting(int processors, const std::string& model);
};

}  // namespace webrtc

#endif  // DEVICE_AUDIO_IOS_RTC_AUDIO_SESSION_CONFIGURATION_H_
