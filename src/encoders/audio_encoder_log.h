// The log lines of the G.711 and Opus encoders, through the stream log core:
//   <A> [<address>] [Func:<function>] <text>
// Lines about the first frames carry "[Tag:first_frame] [Tag:encode] "
// before the text.
#ifndef ENCODERS_AUDIO_ENCODER_LOG_H_
#define ENCODERS_AUDIO_ENCODER_LOG_H_

#include "base/rtc_base/logging.h"

// Inside a member function.
#define AUDIO_ENCODER_LOG(sev)                              \
  RTC_LOG(sev) << "<A> [" << static_cast<const void*>(this) \
               << "] [Func:" << __func__ << "] "

#define AUDIO_ENCODER_FIRST_FRAME_TAGS "[Tag:first_frame] [Tag:encode] "

#endif  // ENCODERS_AUDIO_ENCODER_LOG_H_
