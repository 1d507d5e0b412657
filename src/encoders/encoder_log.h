// The log lines of the encoder classes, through the stream log core:
//   <Video:encoder> [<class>:<address>] [Tag:<tag>] <text>
// Tags: "api" for calls from the owner, "info" for the rest, "event" for
// milestones such as the first encoded frame.
#ifndef ENCODERS_ENCODER_LOG_H_
#define ENCODERS_ENCODER_LOG_H_

#include "base/rtc_base/logging.h"

#define ENCODER_LOG_AT(sev, cls, address, tag) \
  RTC_LOG(sev) << "<Video:"                    \
               << "encoder"                    \
               << "> [" << cls << ":" << address << "] [Tag:" << tag << "] "

// Inside a member function: the object's address follows the class name.
#define ENCODER_LOG(sev, cls, tag) \
  ENCODER_LOG_AT(sev, cls, static_cast<const void*>(this), tag)

// Helpers that belong to no object write nothing after the ":".
#define ENCODER_LOG_NO_ADDRESS(sev, cls, tag) ENCODER_LOG_AT(sev, cls, "", tag)

#endif  // ENCODERS_ENCODER_LOG_H_
