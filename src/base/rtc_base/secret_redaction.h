// Keeps stream keys, tokens and passwords out of everything the SDK writes
// or sends about itself: log lines, event reports, crash reports. It lives
// beside the log core because every log line of every layer passes there.
//
//   RedactSecrets("rtmp://u:p@h/live/s?auth_key=1-0-0-abc&x=1#t")
//     == "rtmp://***@h/live/s?auth_key=***&x=***#***"
//
// In a URL (any "scheme://") the user-info and the value of every query and
// fragment parameter become "***"; scheme, host, port and path stay, so a
// report still names the server, the application and the stream. Outside
// URLs, "Authorization:" header values, "Bearer" tokens and the values of
// parameters named like secrets ("auth_key=", "txSecret=", "token=", ...,
// also percent-encoded) are replaced the same way.
#ifndef BASE_RTC_BASE_SECRET_REDACTION_H_
#define BASE_RTC_BASE_SECRET_REDACTION_H_

#include <string>
#include <string_view>

namespace rtc {

// The text with every secret it holds replaced by "***". Any byte sequence
// is accepted (NUL bytes and malformed URLs included).
std::string RedactSecrets(std::string_view text);

// False when `text` surely holds nothing RedactSecrets would change: a cheap
// scan that lets the log core skip most lines.
bool MayHoldSecret(std::string_view text);

}  // namespace rtc

#endif  // BASE_RTC_BASE_SECRET_REDACTION_H_
