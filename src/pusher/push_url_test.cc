#include "pusher/push_url.h"

#include "gtest/gtest.h"

namespace engine {
namespace {

struct UrlCase {
  const char* url;
  PushScheme engine;  // PushSchemeOf
  bool api_gate;      // StartsWithPushSchemeName
};

TEST(PushUrlTest, EngineRuleAndApiGate) {
  const UrlCase kCases[] = {
      {"rtmp://h/live/s", PushScheme::kRtmp, true},
      // The RTMP output refuses its variants and other spellings.
      {"RTMP://h/live/s", PushScheme::kNone, false},
      {"RTMPS://h/live/s", PushScheme::kNone, false},
      {"rtmps://h/live/s", PushScheme::kNone, true},
      {"rtmpts://h/live/s", PushScheme::kNone, true},
      {"rtmpe://h/live/s", PushScheme::kNone, true},
      {"rtmpte://h/live/s", PushScheme::kNone, true},
      {"nubo://h/live/s", PushScheme::kNubo, true},
      {"NUBO://h/live/s", PushScheme::kNubo, false},
      {"rtmpx://h/live/s", PushScheme::kNone, true},
      {"nubofoo", PushScheme::kNone, true},
      {"http://h/live/s", PushScheme::kNone, false},
      {"rtm", PushScheme::kNone, false},
      {"", PushScheme::kNone, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(c.engine, PushSchemeOf(c.url));
    EXPECT_EQ(c.api_gate, StartsWithPushSchemeName(c.url));
  }
}

}  // namespace
}  // namespace engine
