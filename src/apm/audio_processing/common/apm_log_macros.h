// Writes one line through the APM log sink, prefixed with the source file's
// base name and line.
#ifndef APM_AUDIO_PROCESSING_COMMON_APM_LOG_MACROS_H_
#define APM_AUDIO_PROCESSING_COMMON_APM_LOG_MACROS_H_

#include <stdio.h>

#include "apm/audio_processing/common/apm_log.h"

#define APM_LOGF(...)                                            \
  do {                                                           \
    char apm_log_prefix_[160];                                   \
    snprintf(apm_log_prefix_, sizeof(apm_log_prefix_),           \
             "[VantelApm]: (%s: %d) ", __FILE_NAME__, __LINE__); \
    ApmLog_Print(apm_log_prefix_, __VA_ARGS__);                  \
  } while (0)

#endif  // APM_AUDIO_PROCESSING_COMMON_APM_LOG_MACROS_H_
