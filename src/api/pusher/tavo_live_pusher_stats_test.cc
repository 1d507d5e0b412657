// The pusher's status queries and its statistics object, over null plugins.
#include <stdlib.h>

#include <atomic>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "api/pusher/tavo_live_pusher.h"
#include "api/pusher/tavo_live_pusher_test_peer.h"
#include "core/cloud_config.h"
#include "gtest/gtest.h"
#include "pusher/testing/fake_plugin.h"
#include "testing/log_recorder.h"
#include "testing/temp_dir.h"

namespace tavo_stats::test_pusher_stats {

// Fixes FakePlugin's third argument, so that the plugin can be built from a core and an id alone.
class StatsNullPlugin : public engine::FakePlugin {
 public:
  StatsNullPlugin(avcore::MicroCoreHandler* core, int id)
      : FakePlugin(core, id, "nl") {}
};

// Gives each test its own HOME directory, a fresh cloud configuration and the null plugins, and
// puts an empty plugin set and the previous HOME back afterwards.
class PusherStatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string before setenv, which may invalidate the pointer getenv returned.
    if (const char* home = getenv("HOME"))
      old_home_ = home;
    setenv("HOME", home_.path().c_str(), 1);
    avcore::CloudConfigManager::ResetForTesting();
    TavoLivePusherTestPeer::UseShippedPlugins();
    TavoLivePusherTestPeer::SetPluginSetMaker([] {
      return engine::FakePluginSet<StatsNullPlugin>([](int) { return true; });
    });
  }
  void TearDown() override {
    TavoLivePusherTestPeer::SetPluginSetMaker(
        [] { return engine::PluginSet(); });
    avcore::CloudConfigManager::ResetForTesting();
    if (old_home_)
      setenv("HOME", old_home_->c_str(), 1);
  }
  std::shared_ptr<TavoLivePusher> Previewing() {
    auto p = TavoLivePusher::initWithConfig(nullptr);
    if (!p)
      return nullptr;
    // EXPECT rather than ASSERT, because a fatal gtest assertion cannot be used in a function that
    // returns a value. Callers check the returned pointer themselves.
    EXPECT_EQ(0, p->startPreview(TavoView::initWithFrame({{0, 0}, {96, 160}})));
    TavoLivePusherTestPeer::Drain(*p);
    return p;
  }

  ::test::ScopedTempDir home_;
  std::optional<std::string> old_home_;
};

TEST_F(PusherStatsTest, QueriesWithAndWithoutAnEngine) {
  auto pusher = TavoLivePusher::initWithConfig(nullptr);
  ASSERT_NE(nullptr, pusher);
  // Before the preview the engine fills nothing: the defaults show.
  auto info = pusher->getLivePushStatusInfo();
  ASSERT_NE(nullptr, info);
  EXPECT_EQ(1, info->channel);
  EXPECT_EQ(2, info->videoGop);
  EXPECT_EQ(1, info->audioEncoderMode);
  EXPECT_EQ(2, info->publishType);  // no URL yet
  // rfind returning 0 means the report starts with this text; what follows the prefix is left
  // unchecked.
  EXPECT_EQ(0u, info->reportSlsStr.rfind("lisp:0,lpause:0,lvsr:0,", 0));
  // Compares pointers, not contents: the second refresh must hand out the same object.
  EXPECT_EQ(info, pusher->getLivePushStatusInfo()) << "one object for life";
  EXPECT_FALSE(pusher->isPushing());
  EXPECT_EQ("", pusher->getPushURL());
  EXPECT_EQ("", pusher->getTraceId());
  EXPECT_EQ(pusher->config(), pusher->getLivePusherConfig());
  // With an engine the log calls act process-wide (the engine's own
  // tests cover that); here only their refusal without one.

  const std::string a = pusher->createUUID();
  EXPECT_TRUE(std::regex_match(
      a, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-"
                    "[0-9A-F]{12}")))
      << a;
  // Two calls in a row must differ, which a constant of the right shape would fail.
  EXPECT_NE(a, pusher->createUUID());
  {
    // The recorder lives in its own scope, so the count covers just this version query.
    test::LogRecorder log(rtc::LS_VERBOSE, test::kFrontEndLogChannel);
    EXPECT_EQ("4.4.8", TavoLivePusher::getSDKVersion());
    EXPECT_EQ(1, log.Count("SDK Version:4.4.8"));
  }

  // After this call the status queries answer null or empty, and both log setters refuse with -4,
  // each logging one line; hence the count of 2 below.
  pusher->destory();
  test::LogRecorder log(rtc::LS_VERBOSE, test::kFrontEndLogChannel);
  EXPECT_EQ(nullptr, pusher->getLivePushStatusInfo());
  EXPECT_EQ(std::nullopt, pusher->getLivePushStatusSnapshot());
  EXPECT_FALSE(pusher->isPushing());
  EXPECT_EQ("", pusher->getTraceId());
  EXPECT_EQ(-4, pusher->setLogLevel(3));
  EXPECT_EQ(-4, pusher->setLogPath("/nonexistent", 64));
  EXPECT_EQ(2, log.Count("TavoLivePusher Not Init"));
}

// Once a push has started, the URL's prefix turns publishType from 2 to 1 and the report opens
// with lisp:1 where the idle pusher showed lisp:0.
TEST_F(PusherStatsTest, PushFillsTheObjectAndTheReport) {
  auto pusher = Previewing();
  ASSERT_NE(nullptr, pusher);
  ASSERT_EQ(0, pusher->startPushWithURL("rtmp://127.0.0.1:1/live/s"));
  TavoLivePusherTestPeer::Drain(*pusher);
  EXPECT_TRUE(pusher->isPushing());
  EXPECT_EQ("rtmp://127.0.0.1:1/live/s", pusher->getPushURL());
  auto info = pusher->getLivePushStatusInfo();
  ASSERT_NE(nullptr, info);
  EXPECT_EQ(1, info->publishType);
  EXPECT_EQ(0u, info->reportSlsStr.rfind("lisp:1,lpause:0,", 0))
      << info->reportSlsStr;
  EXPECT_GE(info->memoryHold, 1.0f) << "this process uses memory";
  pusher->stopPush();
  pusher->destory();
}

// Two threads refresh the one object while a third reads copies: the
// refreshes take turns under the pusher's lock (a thread-sanitizer build
// checks that nothing races).
TEST_F(PusherStatsTest, ConcurrentRefreshesAndSnapshotReaders) {
  auto pusher = Previewing();
  ASSERT_NE(nullptr, pusher);
  // Atomic because both refreshing threads and the reading loop add to it. Failures are counted
  // and checked once at the end.
  std::atomic<int> bad{0};
  auto refresh = [&] {
    for (int i = 0; i < 50; ++i)
      if (!pusher->getLivePushStatusInfo())
        ++bad;
  };
  std::thread a(refresh), b(refresh);
  for (int i = 0; i < 50; ++i) {
    auto copy = pusher->getLivePushStatusSnapshot();
    // Checks values that hold after any completed refresh: a channel of at least 1 and a report
    // with its usual beginning.
    if (!copy || copy->channel < 1 || copy->reportSlsStr.rfind("lisp:", 0) != 0)
      ++bad;
  }
  // Both threads use the pusher and the counter by reference, so they must finish before the count
  // is read and the pusher is destroyed.
  a.join();
  b.join();
  EXPECT_EQ(0, bad.load());
  pusher->destory();
}

}  // namespace tavo_stats::test_pusher_stats
