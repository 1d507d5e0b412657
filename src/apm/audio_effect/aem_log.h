// The voice effects' log line: "[VantelAem]: (file: line) " and the message,
// cut to one 2048-byte line, through the audio processing log sink (standard
// output unless a host installs its own).
#ifndef APM_AUDIO_EFFECT_AEM_LOG_H_
#define APM_AUDIO_EFFECT_AEM_LOG_H_

#include <stdio.h>

#include "apm/audio_processing/common/apm_log.h"

#define AEM_LOGF(...)                                            \
  do {                                                           \
    char aem_log_prefix_[160];                                   \
    snprintf(aem_log_prefix_, sizeof(aem_log_prefix_),           \
             "[VantelAem]: (%s: %d) ", __FILE_NAME__, __LINE__); \
    ApmLog_Print(aem_log_prefix_, __VA_ARGS__);                  \
  } while (0)

#endif  // APM_AUDIO_EFFECT_AEM_LOG_H_
