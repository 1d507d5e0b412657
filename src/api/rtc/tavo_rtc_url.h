// The parser of interactive push and play URLs, after their prefix
// ("nubo://<live host>/push/" or "/play/"): "<channel>?k=v&k=v...".
#ifndef API_RTC_TAVO_RTC_URL_H_
#define API_RTC_TAVO_RTC_URL_H_

#include <map>
#include <optional>
#include <string>
#include <string_view>

// Keys of a parsed URL: "channelId", "sdkAppId", "userId", "token",
// "timestamp", "nonce", each only when found.
using TavoRTCURLDictionary = std::map<std::string, std::string>;

// Null unless the text holds exactly one "?". The channel is everything
// before it (maybe empty or holding "/"); items need exactly one "=";
// "sdkappid" and "userid" count as "sdkAppId" and "userId", other keys than
// the five are ignored, a later item replaces an earlier one, and values are
// kept as written (no percent-decoding).
std::optional<TavoRTCURLDictionary> TavoRTCDictionaryFromURL(
    std::string_view text);

#endif  // API_RTC_TAVO_RTC_URL_H_
