#include "api/pusher/tavo_live_url_tools.h"

#include <atomic>
#include <string>

#include "gtest/gtest.h"
#include "testing/log_recorder.h"
#include "testing/simulated_clock.h"

namespace {

// 2026-12-12 08:00:00 UTC.
constexpr int64_t kNowSeconds = 1796976000;

class TavoLiveURLToolsTest : public testing::Test {
 protected:
  TavoLiveURLToolsTest() : clock_(kNowSeconds * 1000) {}
  ~TavoLiveURLToolsTest() override {
    TavoLiveURLTools::setNetworkTimeSource({});
  }
  rtc::ScopedSimulatedClock clock_;
};

TEST_F(TavoLiveURLToolsTest, AuthKeyTimestamps) {
  struct Case {
    const char* url;
    int64_t timestamp;
  };
  const Case kCases[] = {
      {"rtmp://h/app/s", -1},
      {"rtmp://h/app/s?auth_key=1796976100-0-0-9f8e7d", 1796976100},
      // Digits only, no further fields.
      {"rtmp://h/app/s?auth_key=1796976100", 1796976100},
      {"rtmp://h/app/s?auth_key=abc123-0-0-x", -1},
      {"rtmp://h/app/s?auth_key=-0-0-x", -1},
      {"rtmp://h/app/s?auth_key=0-0-0-x", 0},
      // The last "auth_key=" counts.
      {"rtmp://h/a?auth_key=1-0&x=1&auth_key=1796976200-1", 1796976200},
      // "auth_key" without "=": the text before the first "-" of the whole
      // URL decides.
      {"rtmp://h/app/s?auth_key", -1},
      {"12-auth_key", 12},
      // Text after the time stamp without a dash spoils it.
      {"rtmp://h/app/s?auth_key=1796976100&vhost=x", -1},
      {"rtmp://h/app/s?auth_key=", -1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(c.timestamp, TavoLiveURLTools::getPushURLTimestamp(c.url));
  }
}

TEST_F(TavoLiveURLToolsTest, ValidTimeAgainstTheClock) {
  struct Case {
    const char* url;
    int64_t valid;
  };
  const Case kCases[] = {
      {"rtmp://h/app/s", -1},
      {"rtmp://h/app/s?auth_key=1796976100-0-0-x", 100},
      {"rtmp://h/app/s?auth_key=1796975990-0-0-x", -10},
      {"rtmp://h/app/s?auth_key=0-0-0-x", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(c.valid, TavoLiveURLTools::getPushURLValidTime(c.url));
  }
  clock_.AdvanceMs(30500);
  EXPECT_EQ(70, TavoLiveURLTools::getPushURLValidTime(
                    "rtmp://h/app/s?auth_key=1796976100-0-0-x"));
}

TEST_F(TavoLiveURLToolsTest, NetworkTimeWinsOverDeviceTime) {
  EXPECT_EQ(kNowSeconds, TavoLiveURLTools::getCurrentTimeStamp());

  // Three tries for a positive answer, then device time.
  std::atomic<int> calls{0};
  TavoLiveURLTools::setNetworkTimeSource(
      {[&] { return ++calls == 3 ? int64_t{1796976050999} : int64_t{0}; },
       nullptr});
  EXPECT_EQ(1796976050, TavoLiveURLTools::getCurrentTimeStamp());
  calls = 10;
  EXPECT_EQ(kNowSeconds, TavoLiveURLTools::getCurrentTimeStamp());
  EXPECT_EQ(13, calls.load());

  bool destroyed = false;
  TavoLiveURLTools::setNetworkTimeSource(
      {[] { return int64_t{-5}; }, [&] { destroyed = true; }});
  TavoLiveURLTools::destory();
  EXPECT_TRUE(destroyed);
}

TEST_F(TavoLiveURLToolsTest, PureNumbers) {
  struct Case {
    const char* text;
    bool integer;
    bool floating;
  };
  const Case kCases[] = {
      {"", false, false},     {"12", true, true},
      {"-12", true, true},    {"  +7", true, true},
      {"7 ", true, true},     {"12a", false, false},
      {"1.5", false, true},   {"-.5", false, true},
      {"1e3", false, true},   {"1e", false, false},
      {".", false, false},    {"-", false, false},
      {"0x10", false, false}, {"inf", false, false},
      {"nan", false, false},  {"99999999999999999999999", true, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.integer, TavoLiveURLTools::isPureInteger(c.text));
    EXPECT_EQ(c.floating, TavoLiveURLTools::isPureFloat(c.text));
  }
}

// The countdown follows the clock, whatever the cadence of the checks.
TEST_F(TavoLiveURLToolsTest, AuthCountdownReadsTheClock) {
  TavoPushURLAuthCountdown countdown;
  EXPECT_FALSE(countdown.hasExpiry());
  EXPECT_FALSE(countdown.needsRenewal());

  countdown.reset("rtmp://h/app/s?auth_key=1796976070-0-0-x");
  EXPECT_TRUE(countdown.hasExpiry());
  EXPECT_EQ(70, countdown.remainingSeconds());
  EXPECT_FALSE(countdown.needsRenewal());
  clock_.AdvanceMs(4999);
  EXPECT_FALSE(countdown.needsRenewal());
  clock_.AdvanceMs(1);
  EXPECT_EQ(65, countdown.remainingSeconds());
  EXPECT_TRUE(countdown.needsRenewal());
  clock_.AdvanceMs(3600 * 1000);
  EXPECT_TRUE(countdown.needsRenewal());
  EXPECT_EQ(65 - 3600, countdown.remainingSeconds());

  // A fresh URL an hour ahead is fine until 65 s before its end.
  countdown.reset("rtmp://h/app/s?auth_key=1796983205-0-0-x");
  EXPECT_EQ(3600, countdown.remainingSeconds());
  EXPECT_FALSE(countdown.needsRenewal());

  countdown.reset("rtmp://h/app/s");
  EXPECT_FALSE(countdown.needsRenewal());
  EXPECT_EQ(-1, countdown.remainingSeconds());
  // A zero time stamp is due at once.
  countdown.reset("rtmp://h/app/s?auth_key=0-0");
  EXPECT_TRUE(countdown.needsRenewal());
}

TEST_F(TavoLiveURLToolsTest, InternetDateIsTheLocalDate) {
  // No host by default: nothing is sent.
  ::test::LogRecorder log(rtc::LS_VERBOSE, ::test::kFrontEndLogChannel);
  testing::internal::CaptureStdout();
  EXPECT_EQ(kNowSeconds * 1000, TavoLiveURLTools::getInternetDate());
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  EXPECT_EQ(1, log.Count("获取时间完成"));
  // A host that refuses: the wait ends with the failed request.
  TavoLiveURLTools::setInternetDateHost("http://127.0.0.1:1/");
  EXPECT_EQ(kNowSeconds * 1000, TavoLiveURLTools::getInternetDate());
  TavoLiveURLTools::setInternetDateHost("");
}

// What a message shows of a URL: nothing that starts a line of its own,
// no secret in the query, the user information or the options.
TEST(TavoLiveURLToolsPrintTest, PrintableUrlHidesSecretsAndLineBreaks) {
  const std::pair<std::string, std::string> kCases[] = {
      {"rtmp://h/live/s", "rtmp://h/live/s"},
      {"K1", "***"},
      {"", ""},
      {"rtmp://h/live/s?auth_key=K1", "rtmp://h/live/s?auth_key=***"},
      {"rtmp://u:K1@h/live/s", "rtmp://***@h/live/s"},
      {"rtmp://h/live/s\t?stream=K1", "rtmp://h/live/s\\x09?stream=***"},
      {"rtmp://h/live/s\n[  5s] state=Push K1",
       "rtmp://h/live/s\\x0a[ *** state=*** ***"},
      {"rtmp://h/live/s conn=S:K1  pubPasswd=K1 K1",
       "rtmp://h/live/s conn=*** pubPasswd=*** ***"},
      {std::string("nubo://h/live/s\0K1", 18), "nubo://h/live/s\\x00K1"},
      // A password holding '?', '#' or a space is never shown.
      {"rtmp://alice:K1?x@h/live/s", "rtmp://***@h/live/s"},
      {"rtmp://alice:K1#x@h/live/s", "rtmp://***@h/live/s"},
      {"rtmp://alice:K1 x@h/live/s conn=S:K1", "rtmp://***@h/live/s conn=***"},
      {"nubo://alice:K1?x@h/live/s", "nubo://***@h/live/s"},
      // Bytes outside printable ASCII, a right-to-left override among them.
      {"rtmp://h/live/s\xe2\x80\xaeK1", "rtmp://h/live/s\\xe2\\x80\\xaeK1"},
      {"rtmp://h/live/s \xc3\xa9=K1", "rtmp://h/live/s ??=***"},
  };
  for (const auto& [url, shown] : kCases) {
    SCOPED_TRACE(shown);
    EXPECT_EQ(shown, TavoLiveURLTools::printableURL(url));
  }
}

}  // namespace
