// Tests only, not exported: sees what reaches the external-frame entry
// points, which do nothing in the interactive mode.
#ifndef API_RTC_TAVO_RTC_EXTERNAL_INPUT_TESTING_H_
#define API_RTC_TAVO_RTC_EXTERNAL_INPUT_TESTING_H_

#include <cstdint>

class TavoRTCExternalFrameObserver {
 public:
  virtual ~TavoRTCExternalFrameObserver() = default;
  virtual void OnVideoData(const uint8_t* data,
                           int width,
                           int height,
                           int size,
                           uint64_t pts,
                           int rotation) {}
  virtual void OnPCMData(const uint8_t* data,
                         int size,
                         int sampleRate,
                         int channel,
                         uint64_t pts) {}
};

// Installs `observer` (null: none) for every input; returns the previous one.
// The caller keeps it alive until it is replaced.
TavoRTCExternalFrameObserver* TavoRTCSetExternalFrameObserverForTesting(
    TavoRTCExternalFrameObserver* observer);

#endif  // API_RTC_TAVO_RTC_EXTERNAL_INPUT_TESTING_H_
