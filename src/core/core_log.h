// The one place where the core runtime's log lines enter the log system.
// They are log-core lines of channel 0, so they reach the console and every
// sink, the log files included, with the file named as the front end names it.
#ifndef CORE_CORE_LOG_H_
#define CORE_CORE_LOG_H_

#include "core/duv_log.h"

// AVCORE_LOG(LS_INFO) << "text " << value;
#define AVCORE_LOG(sev) DUV_LOG_STREAM(::rtc::sev)

#endif  // CORE_CORE_LOG_H_
