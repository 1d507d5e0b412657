// The audio processing modules' log formatter with a replaceable sink, and
// the process-wide switch of the echo canceller's vectorised path.
#ifndef APM_AUDIO_PROCESSING_COMMON_APM_LOG_H_
#define APM_AUDIO_PROCESSING_COMMON_APM_LOG_H_

namespace webrtc {

// Receives each formatted line (terminated) and its length in bytes.
using ApmLogSink = void (*)(const char* text, int length);

constexpr int kApmLogBufferSize = 2048;

}  // namespace webrtc

// Writes `prefix` and the formatted message behind it into one 2048-byte
// line, cut to 2047 characters, and hands it to the sink. A prefix of 2047
// characters or more leaves no room for the message and is cut itself.
void ApmLog_Print(const char* prefix, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Stores the sink; null restores the default, the SDK's log (info lines
// of the log core). Returns 0.
int ApmLog_SetCallback(webrtc::ApmLogSink sink);

// 1: the vectorised echo canceller path is on; nothing changes it.
int apm_simd_enabled();

#endif  // APM_AUDIO_PROCESSING_COMMON_APM_LOG_H_
