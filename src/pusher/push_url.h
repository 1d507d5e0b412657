// The URL schemes a push goes out over, and the one rule that decides
// whether a push URL is taken: the public API's check, its start call and
// tavo-push all ask PushUrlProblem.
#ifndef PUSHER_PUSH_URL_H_
#define PUSHER_PUSH_URL_H_

#include <string>
#include <string_view>

namespace engine {

enum class PushScheme { kNone, kRtmp, kNubo };

// The scheme names, as the API's fallback from Nubo to RTMP (same address)
// uses them.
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
// when it has none.
std::string_view SchemeNameOf(std::string_view url);

// The URL with its scheme in lower case when it is "rtmp://" or "nubo://"
// in any case (a scheme's case carries no meaning); otherwise unchanged.
std::string CanonicalPushUrl(std::string_view url);

// Why a push to `url` is refused before anything starts, or "" when it is
// taken. Refused: an empty URL, a NUL byte or another control character
// (none is printable in a message or log line), a scheme other than
// "rtmp://" or "nubo://" (any case), and what the scheme's output would
// refuse or send somewhere else: no host, a port that is not a number from
// 1 to 65535, user information ("user:password@host", never sent), an
// encoded NUL, a '#' fragment, an empty stream name, and for "nubo://" a
// bad "sfu_ip"/"sfu_port" or a space. A reason never repeats a part of the URL
// it could not place (it may be a password).
std::string PushUrlProblem(std::string_view url);

// The RTMP URL a Nubo push falls back to: the same address over "rtmp://"
// without the parameters only the Nubo transport reads (the server named
// after '@', the load-balancer "slb_ip" and "slb_i_multi"), which would
// otherwise become part of the published stream's name.
std::string NuboFallbackRtmpUrl(std::string_view nubo_url);

}  // namespace engine

#endif  // PUSHER_PUSH_URL_H_
