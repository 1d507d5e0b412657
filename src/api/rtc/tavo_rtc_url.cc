/*
 * Splits a URL at its only "?" into the channel id, which is all the text before it, scheme
 * included, and a few known query fields. Values are stored as written, without percent-decoding.
 */
#include "api/rtc/tavo_rtc_url.h"

std::optional<TavoRTCURLDictionary> TavoRTCDictionaryFromURL(
    std::string_view text) {
  const size_t q = text.find('?');
  if (q == std::string_view::npos ||
      text.find('?', q + 1) != std::string_view::npos)
    return std::nullopt;
  TavoRTCURLDictionary out;
  out["channelId"] = std::string(text.substr(0, q));
  std::string_view query = text.substr(q + 1);
  for (;;) {
    const size_t amp = query.find('&');
    // For the last item amp is npos, so substr takes the rest.
    std::string_view item = query.substr(0, amp);
    const size_t eq = item.find('=');
    // Exactly one "=": an item without one, or a value holding another, is
    // skipped.
    if (eq != std::string_view::npos &&
        item.find('=', eq + 1) == std::string_view::npos) {
      std::string_view key = item.substr(0, eq);
      std::string value(item.substr(eq + 1));
      // Both spellings share one key and a later duplicate wins: "a?userid=1&userId=2" gives
      // channelId "a" and userId "2". Unknown keys are dropped.
      if (key == "sdkAppId" || key == "sdkappid")
        out["sdkAppId"] = std::move(value);
      else if (key == "userId" || key == "userid")
        out["userId"] = std::move(value);
      else if (key == "token" || key == "timestamp" || key == "nonce")
        out[std::string(key)] = std::move(value);
    }
    if (amp == std::string_view::npos)
      break;
    query = query.substr(amp + 1);
  }
  return out;
}
