#include "pusher/push_url.h"

#include <arpa/inet.h>
#include <strings.h>

#include <map>

#include "output/rtmp/rtmp_pusher.h"

namespace engine {

namespace {

constexpr size_t kNone = std::string_view::npos;

bool HasPrefixIgnoringCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() &&
         strncasecmp(s.data(), prefix.data(), prefix.size()) == 0;
}

bool IsSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// A decimal number from 1 to 65535 and nothing else.
bool IsPort(std::string_view text) {
  if (text.empty() || text.size() > 5)
    return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9')
      return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

// Digits with an optional sign: safe to repeat in a message.
bool IsNumberText(std::string_view text) {
  if (!text.empty() && (text[0] == '-' || text[0] == '+'))
    text.remove_prefix(1);
  return !text.empty() && text.size() <= 12 &&
         text.find_first_not_of("0123456789") == kNone;
}

bool IsIpv6Address(const std::string& text) {
  unsigned char buffer[16];
  return inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

bool IsIpAddress(const std::string& text) {
  unsigned char buffer[16];
  return inet_pton(AF_INET, text.c_str(), buffer) == 1 ||
         inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

// The key=value pairs after the first `separator` up to the end, joined by
// '&', the first of a key winning: as the Nubo transport reads them.
std::map<std::string, std::string> PrivateParams(std::string_view url,
                                                 char separator) {
  std::map<std::string, std::string> params;
  const size_t sep = url.find(separator);
  if (sep == kNone)
    return params;
  std::string_view rest = url.substr(sep + 1);
  while (true) {
    const size_t amp = rest.find('&');
    const std::string_view part = rest.substr(0, amp);
    const size_t eq = part.find('=');
    if (eq != kNone && eq > 0)
      params.emplace(std::string(part.substr(0, eq)),
                     std::string(part.substr(eq + 1)));
    if (amp == kNone)
      break;
    rest.remove_prefix(amp + 1);
  }
  return params;
}

// "nubo://HOST[:PORT]/APP/STREAM[@sfu_ip=IP&sfu_port=PORT][?PARAMS]", the
// scheme already in lower case.
std::string NuboUrlProblem(std::string_view url) {
  const size_t host = kNuboUrlPrefix.size();
  // The authority runs to the path or the query; an '@' after the path
  // starts the server parameters.
  const size_t authority_end = url.find_first_of("/?", host);
  std::string_view authority =
      url.substr(host, authority_end == kNone ? kNone : authority_end - host);
  // User information is refused whole: it may be a password.
  if (authority.find('@') != kNone) {
    return "the URL holds user information (\"...@\" before the host), "
           "which is never sent; it is refused";
  }
  std::string_view port;
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == kNone)
      return "unterminated '[' in the host";
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after[0] != ':')
      return "text after the IPv6 address's ']' that is not a port";
    if (!after.empty())
      port = after.substr(1);
    authority = authority.substr(1, close - 1);
    if (authority.empty())
      return "no host in the URL";
    if (!IsIpv6Address(std::string(authority)))
      return "the host in '[' ']' is not an IPv6 address";
  } else {
    const size_t colon = authority.find(':');
    if (colon != kNone) {
      port = authority.substr(colon + 1);
      authority = authority.substr(0, colon);
    }
    if (authority.empty())
      return "no host in the URL";
    if (colon != kNone && port.empty())
      return "no port after ':'";
  }
  if (authority.size() >= 256)
    return "the host is longer than 255 characters";
  if (!port.empty() && !IsPort(port)) {
    return IsNumberText(port) ? "the port " + std::string(port) +
                                    " is not a number from 1 to 65535"
                              : std::string(
                                    "the text after the host's ':' is not a "
                                    "port from 1 to 65535");
  }
  if (url.find('#') != kNone) {
    return "the URL holds a '#' (a fragment, which no server receives); a "
           "'#' in a stream name is written %23";
  }
  if (url.find("%00") != kNone)
    return "the URL holds an encoded NUL (%00)";
  // Decoded by the server and carried on into the fallback's RTMP URL.
  if (avcore::HasEncodedControl(url)) {
    return "the URL holds an encoded control character (%01 to %1f or "
           "%7f); none is taken";
  }
  // Its fallback would read what follows a space as RTMP options.
  if (url.find(' ') != kNone)
    return "the URL holds a space (a nubo URL takes no options)";
  // The stream: the path's last part, before the server parameters.
  const size_t path = url.find('/', host);
  const size_t path_end = url.find_first_of("@?", host);
  if (path == kNone || (path_end != kNone && path_end < path))
    return "no stream name in the URL (nubo://HOST/APP/STREAM)";
  std::string_view path_text =
      url.substr(path, path_end == kNone ? kNone : path_end - path);
  const size_t last = path_text.rfind('/');
  if (last == 0 || last + 1 >= path_text.size())
    return "no stream name in the URL (nubo://HOST/APP/STREAM)";
  // The server named after '@': both parts, each usable, or neither.
  const auto params = PrivateParams(url, '@');
  const auto ip = params.find("sfu_ip");
  auto sfu_port = params.find("sfu_port");
  if ((ip == params.end()) != (sfu_port == params.end()))
    return "\"sfu_ip\" and \"sfu_port\" go together";
  if (ip != params.end()) {
    if (!IsIpAddress(ip->second))
      return "\"sfu_ip\" is not an IPv4 or IPv6 address";
    // The transport reads the port up to a '?' that may follow it.
    const std::string value =
        sfu_port->second.substr(0, sfu_port->second.find('?'));
    if (!IsPort(value)) {
      return IsNumberText(value)
                 ? "\"sfu_port\" " + value + " is not a number from 1 to 65535"
                 : std::string(
                       "\"sfu_port\" is not a number from 1 "
                       "to 65535");
    }
  }
  return std::string();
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

std::string CanonicalPushUrl(std::string_view url) {
  std::string out(url);
  if (HasPrefixIgnoringCase(url, kRtmpUrlPrefix))
    out.replace(0, kRtmpUrlPrefix.size(), kRtmpUrlPrefix);
  else if (HasPrefixIgnoringCase(url, kNuboUrlPrefix))
    out.replace(0, kNuboUrlPrefix.size(), kNuboUrlPrefix);
  return out;
}

std::string PushUrlProblem(std::string_view url) {
  if (url.empty())
    return "the URL is empty";
  if (url.find('\0') != kNone)
    return "the URL holds a NUL byte";
  for (char c : url) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f)
      return "the URL holds a control character (a tab, a line break or "
             "another); none is taken";
  }
  const std::string canonical = CanonicalPushUrl(url);
  switch (PushSchemeOf(canonical)) {
    case PushScheme::kRtmp:
      return avcore::RtmpUrlProblem(canonical);
    case PushScheme::kNubo:
      return NuboUrlProblem(canonical);
    case PushScheme::kNone:
      break;
  }
  // The scheme is named only when it reads as one: a URL without one may
  // be a bare key.
  const size_t sep = url.find("://");
  const std::string_view scheme =
      sep == kNone ? std::string_view() : url.substr(0, sep);
  bool named = !scheme.empty() && scheme.size() <= 16;
  for (char c : scheme)
    named = named && IsSchemeChar(c);
  if (!named)
    return "the URL does not start with rtmp:// or nubo://";
  return "the scheme \"" + std::string(scheme) + "\" is not rtmp:// or nubo://";
}

std::string NuboFallbackRtmpUrl(std::string_view nubo_url) {
  std::string url = CanonicalPushUrl(nubo_url);
  if (PushSchemeOf(url) != PushScheme::kNubo)
    return std::string();
  url.replace(0, kNuboSchemeName.size(), kRtmpSchemeName);
  // The server named after '@' runs to the query or the end.
  const size_t host = kRtmpUrlPrefix.size();
  const size_t path = url.find('/', host);
  if (path != std::string::npos) {
    const size_t at = url.find('@', path);
    if (at != std::string::npos) {
      const size_t query = url.find('?', at);
      url.erase(at,
                query == std::string::npos ? std::string::npos : query - at);
    }
  }
  // The load balancer's parameters leave the query; the others stay (an
  // authentication key holds for both transports).
  const size_t query = url.find('?');
  if (query == std::string::npos)
    return url;
  std::string kept;
  std::string_view rest = std::string_view(url).substr(query + 1);
  while (true) {
    const size_t amp = rest.find('&');
    const std::string_view part = rest.substr(0, amp);
    const std::string_view name = part.substr(0, part.find('='));
    if (!part.empty() && name != "slb_ip" && name != "slb_i_multi") {
      if (!kept.empty())
        kept += '&';
      kept += part;
    }
    if (amp == std::string_view::npos)
      break;
    rest.remove_prefix(amp + 1);
  }
  url.resize(query);
  if (!kept.empty())
    url += "?" + kept;
  return url;
}

}  // namespace engine
