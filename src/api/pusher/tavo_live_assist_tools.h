// Small stateless helpers of the pusher: wall-clock readings and text
// measures. Clocks go through the base clock functions, so a simulated clock
// installed by a test moves them too.
#ifndef API_PUSHER_TAVO_LIVE_ASSIST_TOOLS_H_
#define API_PUSHER_TAVO_LIVE_ASSIST_TOOLS_H_

#include <stdint.h>

#include <string>

#include "api/tavo_export.h"

class TAVO_EXPORT TavoLiveAssistTools {
 public:
  // Unix time in milliseconds.
  static uint64_t getCurrentTime();
  // Unix time in microseconds.
  static int64_t getCurrentTimeUs();
  // The number of non-zero bytes among the text's UTF-16 code units: an
  // ASCII character counts 1, U+4E2D counts 2 and U+4E00 counts 1. `text` is
  // UTF-8; ill-formed bytes count as U+FFFD.
  static int32_t getStringlength(const std::string& text);
  // The MD5 digest of the UTF-8 bytes as 32 lower-case hex digits.
  static std::string stringMD5(const std::string& text);
};

#endif  // API_PUSHER_TAVO_LIVE_ASSIST_TOOLS_H_
