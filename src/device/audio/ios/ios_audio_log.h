// Log prefix of the platform audio device, its audio unit and the session
// classes: "<Audio> [IOS] [Func:<operation>] ".
#ifndef DEVICE_AUDIO_IOS_IOS_AUDIO_LOG_H_
#define DEVICE_AUDIO_IOS_IOS_AUDIO_LOG_H_

#include "base/rtc_base/logging.h"

#define IOS_AUDIO_LOG(sev, func) \
  RTC_LOG(sev) << "<Audio> [IOS] [Func:" << func << "] "

#endif  // DEVICE_AUDIO_IOS_IOS_AUDIO_LOG_H_
