// Log prefixes of the audio device layer, so that every line of one object
// can be found by its address and operation.
#ifndef DEVICE_AUDIO_AUDIO_DEVICE_LOG_H_
#define DEVICE_AUDIO_AUDIO_DEVICE_LOG_H_

#include "base/rtc_base/logging.h"

// "<A><DM> [<address>] [Func:<func>] " for the module, buffers and detector.
#define ADM_LOG_OBJ(sev, obj, func)                                            \
  RTC_LOG(sev) << "<A><"                                                       \
               << "DM"                                                         \
               << "> [" << static_cast<const void*>(obj) << "] [Func:" << func \
               << "] "
#define ADM_LOG(sev, func) ADM_LOG_OBJ(sev, this, func)
// "<A> [<address>] [Func:<func>] " for the monitor and the virtual devices.
#define ADM_A_LOG(sev, func)                                \
  RTC_LOG(sev) << "<A> [" << static_cast<const void*>(this) \
               << "] [Func:" << func << "] "
#define ADM_TAG(tag) "[Tag:" << tag << "] "

#endif  // DEVICE_AUDIO_AUDIO_DEVICE_LOG_H_
