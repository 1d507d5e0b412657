#include "pusher/push_url.h"

#include <strings.h>

namespace engine {

namespace {

bool HasPrefixIgnoringCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() &&
         strncasecmp(s.data(), prefix.data(), prefix.size()) == 0;
}

}  // namespace

PushScheme PushSchemeOf(std::string_view url) {
  for (std::string_view p : {"rtmp://", "rtmpt://", "rtmps://", "rtmpe://",
                             "rtmpte://", "rtmpts://"}) {
    if (HasPrefixIgnoringCase(url, p))
      return PushScheme::kRtmp;
  }
  if (HasPrefixIgnoringCase(url, kNuboUrlPrefix))
    return PushScheme::kNubo;
  return PushScheme::kNone;
}

bool StartsWithPushSchemeName(std::string_view url) {
  return url.substr(0, kNuboSchemeName.size()) == kNuboSchemeName ||
         url.substr(0, kRtmpSchemeName.size()) == kRtmpSchemeName;
}

}  // namespace engine
