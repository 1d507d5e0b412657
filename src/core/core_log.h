// The one place where the core runtime's log lines enter the log system, so
// that moving them onto another front end is a single edit.
#ifndef CORE_CORE_LOG_H_
#define CORE_CORE_LOG_H_

#include "base/rtc_base/logging.h"

// AVCORE_LOG(LS_INFO) << "text " << value;
#define AVCORE_LOG(sev) RTC_LOG(sev)

#endif  // CORE_CORE_LOG_H_
