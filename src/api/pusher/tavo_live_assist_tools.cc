#include "api/pusher/tavo_live_assist_tools.h"

#include <stdio.h>

#include "base/rtc_base/time_utils.h"
#include "core/md5.h"

namespace {

// Decodes one UTF-8 sequence at `*p`, moving past it; U+FFFD for bytes
// that do not form a well-formed sequence.
uint32_t NextCodePoint(const unsigned char** p, const unsigned char* end) {
  const unsigned char* s = *p;
  const unsigned char c = s[0];
  int length = 0;
  uint32_t cp = 0;
  uint32_t min = 0;
  if (c < 0x80) {
    *p = s + 1;
    return c;
  } else if ((c & 0xe0) == 0xc0) {
    length = 2, cp = c & 0x1f, min = 0x80;
  } else if ((c & 0xf0) == 0xe0) {
    length = 3, cp = c & 0x0f, min = 0x800;
  } else if ((c & 0xf8) == 0xf0) {
    length = 4, cp = c & 0x07, min = 0x10000;
  } else {
    *p = s + 1;
    return 0xfffd;
  }
  if (end - s < length) {
    *p = s + 1;
    return 0xfffd;
  }
  for (int i = 1; i < length; ++i) {
    if ((s[i] & 0xc0) != 0x80) {
      *p = s + 1;
      return 0xfffd;
    }
    cp = (cp << 6) | (s[i] & 0x3f);
  }
  *p = s + length;
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
    return 0xfffd;
  return cp;
}

int NonZeroBytes(uint16_t unit) {
  return ((unit & 0xff) != 0) + ((unit >> 8) != 0);
}

}  // namespace

uint64_t TavoLiveAssistTools::getCurrentTime() {
  return static_cast<uint64_t>(rtc::TimeUTCMicros() / 1000);
}

int64_t TavoLiveAssistTools::getCurrentTimeUs() {
  return rtc::TimeUTCMicros();
}

int32_t TavoLiveAssistTools::getStringlength(const std::string& text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  int32_t count = 0;
  while (p < end) {
    const uint32_t cp = NextCodePoint(&p, end);
    if (cp >= 0x10000) {
      const uint32_t v = cp - 0x10000;
      count += NonZeroBytes(static_cast<uint16_t>(0xd800 + (v >> 10)));
      count += NonZeroBytes(static_cast<uint16_t>(0xdc00 + (v & 0x3ff)));
    } else {
      count += NonZeroBytes(static_cast<uint16_t>(cp));
    }
  }
  return count;
}

std::string TavoLiveAssistTools::stringMD5(const std::string& text) {
  const std::string digest = avbase::Md5Digest(text.data(), text.size());
  std::string hex;
  char byte[3];
  for (unsigned char c : digest) {
    snprintf(byte, sizeof(byte), "%02x", c);
    hex += byte;
  }
  return hex;
}
