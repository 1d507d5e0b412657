#include "pusher/push_url.h"

#include <strings.h>

#include "output/rtmp/rtmp_pusher.h"

namespace engine {

namespace {

bool HasPrefixIgnoringCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() &&
         strncasecmp(s.data(), prefix.data(), prefix.size()) == 0;
}

}  // namespace

PushScheme PushSchemeOf(std::string_view url) {
  // The RTMP output takes "rtmp:" exactly; it refuses the tunnelled,
  // encrypted and TLS variants and any other spelling.
  if (url.substr(0, kRtmpUrlPrefix.size()) == kRtmpUrlPrefix)
    return PushScheme::kRtmp;
  if (HasPrefixIgnoringCase(url, kNuboUrlPrefix))
    return PushScheme::kNubo;
  return PushScheme::kNone;
}

std::string_view SchemeNameOf(std::string_view url) {
  const size_t colon = url.find(':');
  return colon == std::string_view::npos ? url : url.substr(0, colon);
}

bool StartsWithPushSchemeName(std::string_view url) {
  return url.substr(0, kNuboSchemeName.size()) == kNuboSchemeName ||
         url.substr(0, kRtmpSchemeName.size()) == kRtmpSchemeName;
}

std::string PushUrlProblem(std::string_view url) {
  if (PushSchemeOf(url) == PushScheme::kRtmp)
    return avcore::RtmpUrlProblem(url);
  if (url.find('\0') != std::string_view::npos)
    return "the URL holds a NUL byte";
  return std::string();
}

}  // namespace engine
