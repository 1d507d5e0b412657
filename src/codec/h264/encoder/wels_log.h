// The encoder's log: a trace object per encoder with a level gate and a
// message sink, and the printf-style function every encoder line goes
// through. Lines carry the encoder's address and a level word:
//   [OpenH264] this = 0x%p, Warning:<message>
// and are cut at 1024 bytes. The texts are checked against their arguments
// at compile time.
#ifndef CODEC_H264_ENCODER_WELS_LOG_H_
#define CODEC_H264_ENCODER_WELS_LOG_H_

#include <cstdarg>
#include <mutex>

#include "codec/h264/encoder/encoder_api.h"
#include "codec/h264/encoder/wels_namespace.h"

namespace WelsCommon {
inline namespace TAVO_WELS_ABI {

class CWelsTrace;

// What every encoder operation logs through.
struct SLogContext {
  CWelsTrace* pTrace;
};

// Longest line handed to a sink, its terminating zero included.
constexpr int kMaxLogLine = 1024;

class CWelsTrace {
 public:
  // `owner` is the address the lines name (the encoder object).
  explicit CWelsTrace(const void* owner);
  CWelsTrace(const CWelsTrace&) = delete;
  CWelsTrace& operator=(const CWelsTrace&) = delete;

  void SetTraceLevel(int level) { level_ = level; }
  int TraceLevel() const { return level_; }
  // Null restores the default sink (the line and a newline on stderr).
  void SetTraceCallback(WelsEnc::WelsTraceCallback sink);
  void SetTraceCallbackContext(void* context) { sink_context_ = context; }

  SLogContext* LogContext() { return &context_; }

  void Trace(int level, const char* format, va_list args);

 private:
  const void* owner_;
  int level_ = WelsEnc::WELS_LOG_DEFAULT;
  WelsEnc::WelsTraceCallback sink_;
  void* sink_context_ = nullptr;
  SLogContext context_;
  // Slice tasks log from the pool's threads; a sink sees one line at a time.
  std::mutex sink_mu_;
};

// A null context or trace drops the line.
void WelsLog(const SLogContext* context, int level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace TAVO_WELS_ABI
}  // namespace WelsCommon

#endif  // CODEC_H264_ENCODER_WELS_LOG_H_
