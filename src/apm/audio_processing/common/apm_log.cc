#include "apm/audio_processing/common/apm_log.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <atomic>

using webrtc::ApmLogSink;
using webrtc::kApmLogBufferSize;

namespace {

void PrintToStdout(const char* text, int /*length*/) {
  printf("%s", text);
}

// Set once by the application before processing starts; atomic so that a
// late change is still well defined.
std::atomic<ApmLogSink> g_sink{&PrintToStdout};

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
  g_sink.store(sink ? sink : &PrintToStdout, std::memory_order_release);
  return 0;
}

int apm_simd_enabled() {
  return 1;
}
