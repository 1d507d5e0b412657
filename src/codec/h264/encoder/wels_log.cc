/*
 * Formats encoder log lines and hands them to a replaceable sink. WelsLog packs its variable
 * arguments and passes them to the trace object, which drops lines above its level, writes prefix
 * and message into one stack buffer and calls the sink under a mutex. A sink must therefore not
 * log through the same trace, since the mutex is not recursive.
 */
#include "codec/h264/encoder/wels_log.h"

#include <cstdio>

namespace WelsCommon {
inline namespace TAVO_WELS_ABI {

namespace {

void StderrSink(void* /*context*/, int /*level*/, const char* message) {
  std::fprintf(stderr, "%s\n", message);
}

const char* LevelWord(int level) {
  switch (level) {
    case WelsEnc::WELS_LOG_ERROR:
      return "Error:";
    case WelsEnc::WELS_LOG_WARNING:
      return "Warning:";
    case WelsEnc::WELS_LOG_INFO:
      return "Info:";
    case WelsEnc::WELS_LOG_DEBUG:
      return "Debug:";
    default:
      return "Detail:";
  }
}

}  // namespace

CWelsTrace::CWelsTrace(const void* owner)
    : owner_(owner), sink_(StderrSink), context_{this} {}

void CWelsTrace::SetTraceCallback(WelsEnc::WelsTraceCallback sink) {
  sink_ = sink ? sink : StderrSink;
}

void CWelsTrace::Trace(int level, const char* format, va_list args) {
  if (level > level_)
    return;
  char line[kMaxLogLine];
  // snprintf and vsnprintf stop at the buffer's end and always terminate,
  // so a long message is cut, never overrun.
  int n = std::snprintf(line, sizeof line, "[OpenH264] this = 0x%p, %s", owner_,
                        LevelWord(level));
  if (n < 0)
    return;
  // n is the length the prefix needs, so once it reaches the buffer size no room is left and the
  // message is skipped.
  if (n < static_cast<int>(sizeof line)) {
    std::vsnprintf(line + n, sizeof line - n, format, args);
  }
  std::lock_guard<std::mutex> l(sink_mu_);
  sink_(sink_context_, level, line);
}

void WelsLog(const SLogContext* context, int level, const char* format, ...) {
  if (!context || !context->pTrace)
    return;
  va_list args;
  va_start(args, format);
  context->pTrace->Trace(level, format, args);
  va_end(args);
}

}  // namespace TAVO_WELS_ABI
}  // namespace WelsCommon
