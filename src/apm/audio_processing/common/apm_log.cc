#include "apm/audio_processing/common/apm_log.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <string_view>

#include "base/rtc_base/logging.h"

using webrtc::ApmLogSink;
using webrtc::kApmLogBufferSize;

namespace {

// The SDK's log, not the application's stdout, unless the application
// sets its own sink. The log core ends the line itself.
void PrintToSdkLog(const char* text, int length) {
  std::string_view line(text, static_cast<size_t>(length));
  while (!line.empty() && line.back() == '\n')
    line.remove_suffix(1);
  if (!line.empty())
    RTC_LOG(LS_INFO) << line;
}

// Set once by the application before processing starts; atomic so that a
// late change is still well defined.
std::atomic<ApmLogSink> g_sink{&PrintToSdkLog};

}  // namespace

void ApmLog_Print(const char* prefix, const char* format, ...) {
  char line[kApmLogBufferSize];
  size_t used = prefix ? strnlen(prefix, kApmLogBufferSize - 1) : 0;
  if (used > 0)
    memcpy(line, prefix, used);
  line[used] = '\0';
  va_list args;
  va_start(args, format);
  vsnprintf(line + used, kApmLogBufferSize - used, format, args);
  va_end(args);
  ApmLogSink sink = g_sink.load(std::memory_order_acquire);
  if (sink)
    sink(line, static_cast<int>(strlen(line)));
}

int ApmLog_SetCallback(ApmLogSink sink) {
  g_sink.store(sink ? sink : &PrintToSdkLog, std::memory_order_release);
  return 0;
}

int apm_simd_enabled() {
  return 1;
}
