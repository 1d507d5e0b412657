#include "pusher/push_url.h"

#include <string>

#include "gtest/gtest.h"

namespace engine {
namespace {

TEST(PushUrlTest, EngineRule) {
  const std::pair<const char*, PushScheme> kCases[] = {
      {"rtmp://h/live/s", PushScheme::kRtmp},
      // The RTMP output refuses its variants and other spellings.
      {"RTMP://h/live/s", PushScheme::kNone},
      {"rtmps://h/live/s", PushScheme::kNone},
      {"rtmpte://h/live/s", PushScheme::kNone},
      {"nubo://h/live/s", PushScheme::kNubo},
      {"NUBO://h/live/s", PushScheme::kNubo},
      {"nubofoo", PushScheme::kNone},
      {"http://h/live/s", PushScheme::kNone},
      {"", PushScheme::kNone},
  };
  for (const auto& [url, scheme] : kCases) {
    SCOPED_TRACE(url);
    EXPECT_EQ(scheme, PushSchemeOf(url));
  }
  EXPECT_EQ("rtmp://H/live/S", CanonicalPushUrl("RtMp://H/live/S"));
  EXPECT_EQ("nubo://H/live/S", CanonicalPushUrl("NUBO://H/live/S"));
  EXPECT_EQ("rtmps://h/l/s", CanonicalPushUrl("rtmps://h/l/s"));
}

// Every URL the public check, the start call and tavo-push see: the
// reason (a part of it), or "" for a URL that is taken. No reason repeats
// the secret.
TEST(PushUrlTest, OneRuleWithReasonsThatHoldNoSecret) {
  const std::pair<std::string, const char*> kCases[] = {
      {"rtmp://127.0.0.1:1935/live/s", ""},
      {"RTMP://127.0.0.1/live/s", ""},
      {"rtmp://h/live/s?auth_key=1-0-0-k", ""},
      {"rtmp://h/live/s conn=S:x pubPasswd=y", ""},
      {"nubo://127.0.0.1:9000/live/s", ""},
      {"NUBO://127.0.0.1/live/s", ""},
      {"nubo://h/live/s@sfu_ip=127.0.0.1&sfu_port=8000", ""},
      {"nubo://h/live/s@sfu_ip=::1&sfu_port=8000?auth_key=1", ""},
      {"nubo://[::1]:9000/live/s?slb_ip=127.0.0.1:80", ""},
      {"", "the URL is empty"},
      {"http://h/live/s", "the scheme \"http\" is not rtmp:// or nubo://"},
      {"rtmps://h/live/s", "the scheme \"rtmps\" is not rtmp:// or nubo://"},
      {"SECRET", "does not start with rtmp:// or nubo://"},
      {"SECRET@h/live/s", "does not start with rtmp:// or nubo://"},
      {"rtmp://SECRET@127.0.0.1:1935/live/s", "user information"},
      {"rtmp://u:SECRET@127.0.0.1/live/s", "user information"},
      {"rtmp://u:SECRET/b@127.0.0.1/live/s", "is not a port from 1 to 65535"},
      {"nubo://u:SECRET@127.0.0.1:9000/live/s", "user information"},
      {"nubo://u:SECRET/b@127.0.0.1/live/s", "is not a port from 1 to 65535"},
      {"rtmp://127.0.0.1:99999/live/s", "the port 99999 is not a number"},
      {"rtmp://h/live/s\t?stream=SECRET", "control character"},
      {"rtmp://h/live/s\n[  5s] state=Push", "control character"},
      {std::string("rtmp://h/live/s\0SECRET", 22), "NUL byte"},
      {std::string("nubo://h/live/s\0SECRET", 22), "NUL byte"},
      {"rtmp://h/live/s%00SECRET", "encoded NUL"},
      {"nubo://h/live/s%00SECRET", "encoded NUL"},
      {"rtmp://h/live/s#SECRET", "'#'"},
      {"nubo://h/live/s#SECRET", "'#'"},
      {"nubo://h/live/s conn=S:SECRET", "a space"},
      {"rtmp://127.0.0.1:1935/live", "no stream name"},
      {"rtmp://127.0.0.1/live/", "no stream name"},
      {"rtmp://127.0.0.1/live/?auth_key=SECRET", "no stream name"},
      {"nubo://127.0.0.1/live", "no stream name"},
      {"nubo://127.0.0.1/live/@sfu_ip=127.0.0.1&sfu_port=1", "no stream name"},
      {"nubo://", "no host"},
      {"nubo:///live/s", "no host"},
      {"nubo://h:SECRET/live/s", "is not a port from 1 to 65535"},
      {"nubo://h:0/live/s", "the port 0 is not a number"},
      {"nubo://h/live/s@sfu_ip=127.0.0.1&sfu_port=99999",
       "\"sfu_port\" 99999 is not a number"},
      {"nubo://h/live/s@sfu_ip=127.0.0.1&sfu_port=SECRET",
       "\"sfu_port\" is not a number"},
      {"nubo://h/live/s@sfu_ip=127.0.0.1", "go together"},
      {"nubo://h/live/s@sfu_port=80", "go together"},
      {"nubo://h/live/s@sfu_ip=SECRET&sfu_port=80", "not an IPv4 or IPv6"},
      // A proxy asked for is used or refused, never skipped.
      {"rtmp://127.0.0.1/live/s socks=127.0.0.1:1080", ""},
      {"rtmp://127.0.0.1/live/s socks=127.0.0.1", ""},
      {"rtmp://h/live/s socks=127.0.0.1:65536", "socks option's port"},
      {"rtmp://h/live/s socks=127.0.0.1:0", "socks option's port"},
      {"rtmp://h/live/s socks=127.0.0.1:abc", "socks option's port"},
      {"rtmp://h/live/s socks=127.0.0.1:110536", "socks option's port"},
      {"rtmp://h/live/s socks=127.0.0.1:-1", "socks option's port"},
      {"rtmp://h/live/s socks=u:SECRET@127.0.0.1:1080", "user information"},
      {"rtmp://h/live/s socks=", "no host in the socks option"},
      {"rtmp://h/live/s socks=:1080", "no host in the socks option"},
      // User information cut by a character its password holds.
      {"rtmp://alice:SECRET?x@127.0.0.1/live/s", "not a port"},
      {"rtmp://alice:SECRET#x@127.0.0.1/live/s", "'#'"},
      {"rtmp://alice:SECRET x@127.0.0.1/live/s", "not a port"},
      {"nubo://alice:SECRET?x@127.0.0.1/live/s", "not a port"},
      {"nubo://alice:SECRET#x@127.0.0.1/live/s", "user information"},
      // Judged as decoded: encoded control characters anywhere, option
      // values after their unescaping.
      {"rtmp://h/live/s%0aINJECTED", "encoded control character"},
      {"rtmp://h/li%0Dve/s", "encoded control character"},
      {"rtmp://h/live/s?k=%7f", "encoded control character"},
      {"nubo://h/live/s%0aINJECTED", "encoded control character"},
      {"nubo://h/li%0dve/s", "encoded control character"},
      {"rtmp://h/live/s%20x%41", ""},
      {"rtmp://h/live/s pubUser=a\\0aX", "control character once unescaped"},
      {"rtmp://h/live/s socks=a\\0aINJECTED:1080",
       "control character once unescaped"},
      // Names and hosts the client would take as something else.
      {"rtmp://h/live/.mp4", "no stream name"},
      {"rtmp://h/live/mp4:", "no stream name"},
      {"rtmp://h/live/.flv", "no stream name"},
      {"rtmp://h/live/s.mp4", ""},
      {"rtmp://h/live/s app=", "no application"},
      {"rtmp://h//s", "no application"},
      {"rtmp://[zzz]/live/s", "not an IPv6 address"},
      {"rtmp://[127.0.0.1]/live/s", "not an IPv6 address"},
      {"nubo://[zzz]/live/s", "not an IPv6 address"},
      {"rtmp://[::1]:1935/live/s", ""},
  };
  for (const auto& [url, reason] : kCases) {
    SCOPED_TRACE(url);
    const std::string problem = PushUrlProblem(url);
    if (*reason == '\0') {
      EXPECT_EQ("", problem);
    } else {
      EXPECT_NE(std::string::npos, problem.find(reason)) << problem;
    }
    EXPECT_EQ(std::string::npos, problem.find("SECRET")) << problem;
  }
}

TEST(PushUrlTest, FallbackUrlLeavesTheNuboParametersOut) {
  const std::pair<const char*, const char*> kCases[] = {
      {"nubo://h/live/s", "rtmp://h/live/s"},
      {"NUBO://h:9000/live/s", "rtmp://h:9000/live/s"},
      {"nubo://h/live/s@sfu_ip=127.0.0.1&sfu_port=99", "rtmp://h/live/s"},
      {"nubo://h/live/s@sfu_ip=1.2.3.4&sfu_port=9?auth_key=K&slb_ip=1:2",
       "rtmp://h/live/s?auth_key=K"},
      {"nubo://h/live/s?slb_i_multi=1:2|3:4&slb_ip=5:6", "rtmp://h/live/s"},
      {"nubo://h/live/s?a=1&slb_ip=5:6&b=2", "rtmp://h/live/s?a=1&b=2"},
  };
  for (const auto& [nubo, rtmp] : kCases) {
    SCOPED_TRACE(nubo);
    EXPECT_EQ(rtmp, NuboFallbackRtmpUrl(nubo));
    EXPECT_EQ("", PushUrlProblem(NuboFallbackRtmpUrl(nubo)));
  }
  EXPECT_EQ("", NuboFallbackRtmpUrl("rtmp://h/live/s"));
}

}  // namespace
}  // namespace engine
