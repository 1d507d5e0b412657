// Log functions of the RTMP client: one process-wide level and one callback
// that receives every message; the callback decides what to keep. The
// default callback prints to standard error; the RTMP pusher installs its
// bridge to the push side's log front end.
#ifndef OUTPUT_RTMP_RTMP_LOG_H_
#define OUTPUT_RTMP_RTMP_LOG_H_

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

namespace avcore {

enum RTMP_LogLevel {
  RTMP_LOGCRIT = 0,
  RTMP_LOGERROR,
  RTMP_LOGWARNING,
  RTMP_LOGINFO,
  RTMP_LOGDEBUG,
  RTMP_LOGDEBUG2,
  RTMP_LOGALL
};

using RTMP_LogCallback = void(int level, const char* format, va_list args);

// Null restores the default callback.
void RTMP_SetLogCallback(RTMP_LogCallback* callback);
void RTMP_SetLogLevel(int level);
int RTMP_GetLogLevel();

void RTMP_Log(int level, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
// One 78-column line per 16 bytes: offset, hex bytes and their characters.
void RTMP_LogHex(int level, const uint8_t* data, size_t count);

// The text of one hex-dump line, for the 16 (or fewer) bytes at `offset`.
// Exposed for tests; `line` must hold 79 bytes.
void RTMP_FormatHexLine(const uint8_t* data,
                        size_t count,
                        size_t offset,
                        char* line);

}  // namespace avcore

#endif  // OUTPUT_RTMP_RTMP_LOG_H_
