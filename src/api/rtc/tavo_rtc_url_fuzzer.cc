// The parser behind TavoRTCEngineProxy::dictionaryFromURL, on any text
// after an interactive URL's prefix: no crash, only the six keys, and every
// value a byte-equal slice of the input (nothing decoded).
#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <string_view>

#include "api/rtc/tavo_rtc_url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = TavoRTCDictionaryFromURL(text);
  if (!parsed)
    return 0;
  static constexpr std::string_view kKeys[] = {
      "channelId", "sdkAppId", "userId", "token", "timestamp", "nonce"};
  for (const auto& [key, value] : *parsed) {
    bool known = false;
    for (std::string_view k : kKeys)
      known = known || key == k;
    if (!known || text.find(value) == std::string_view::npos)
      abort();
  }
  // The channel is exactly what precedes the one "?".
  if (parsed->at("channelId") != text.substr(0, text.find('?')))
    abort();
  return 0;
}
