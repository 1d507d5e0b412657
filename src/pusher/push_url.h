// The URL schemes a push goes out over, in one place for the engine and the
// public API. The two check differently on purpose: the API's gate only
// looks at the scheme's name, the engine takes what an output can serve.
#ifndef PUSHER_PUSH_URL_H_
#define PUSHER_PUSH_URL_H_

#include <string>
#include <string_view>

namespace engine {

enum class PushScheme { kNone, kRtmp, kNubo };

// The scheme names, as the API's gate and its fallback from Nubo to RTMP
// (same address) use them.
inline constexpr std::string_view kRtmpSchemeName = "rtmp";
inline constexpr std::string_view kNuboSchemeName = "nubo";
inline constexpr std::string_view kRtmpUrlPrefix = "rtmp://";
inline constexpr std::string_view kNuboUrlPrefix = "nubo://";

// The engine's rule: "rtmp://" as the RTMP output takes it (lower case; not
// "rtmps", "rtmpt", "rtmpe" or the other variants, which it refuses) or
// "nubo://" in any case. StartPush refuses anything else: the output would
// take it and fail with nothing sent.
PushScheme PushSchemeOf(std::string_view url);

// The URL's scheme name (what comes before the first ':'), or the whole URL
// when it has none; for messages about a refused URL.
std::string_view SchemeNameOf(std::string_view url);

// The API's gate: the URL starts with either scheme's name, exactly.
bool StartsWithPushSchemeName(std::string_view url);

// Why the output for the URL's scheme would refuse it (for "rtmp://": no
// host, a port that is not a number from 1 to 65535, too long), or "" when
// it takes it. Any URL holding a NUL byte is refused: the outputs read C
// strings, which would cut it short.
std::string PushUrlProblem(std::string_view url);

}  // namespace engine

#endif  // PUSHER_PUSH_URL_H_
