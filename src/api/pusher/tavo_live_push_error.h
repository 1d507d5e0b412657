// The error and event record handed to the pusher's delegates, and the fixed
// English text of every engine event code.
#ifndef API_PUSHER_TAVO_LIVE_PUSH_ERROR_H_
#define API_PUSHER_TAVO_LIVE_PUSH_ERROR_H_

#include <stdint.h>

#include <string>

#include "api/tavo_export.h"

struct TAVO_EXPORT TavoLivePushError {
  // The 32-bit event code read as a signed number and widened, so codes from
  // 0x80000000 up (the 0xf003xxxx notifications) come out negative.
  int64_t errorCode = 0;
  // The code's fixed text.
  std::string errorDescription;

  // The record of an engine event code.
  static TavoLivePushError fromCode(uint32_t code);
};

// The fixed text of `code`; "unknown system error" for a code without one
// (the 0xf0030201..0xf003090e notifications among them).
TAVO_EXPORT const char* TavoLivePushErrorText(uint32_t code);

// True for the network and performance warnings 0x30020301..0x30020305 and
// the fall-back from the real-time transport to RTMP (0x3002090a): the push
// goes on, so they are reported without moving the push state to Error.
TAVO_EXPORT bool TavoLivePushIsNonFatalWarning(uint32_t code);

#endif  // API_PUSHER_TAVO_LIVE_PUSH_ERROR_H_
