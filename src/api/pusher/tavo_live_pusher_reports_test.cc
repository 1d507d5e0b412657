#include "api/pusher/tavo_live_pusher_reports.h"

#include <stdlib.h>

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/pusher/network_clock.h"
#include "api/pusher/tavo_live_push_config.h"
#include "api/pusher/tavo_live_push_stats_info.h"
#include "api/pusher/tavo_live_pusher.h"
#include "api/pusher/tavo_live_pusher_test_peer.h"
#include "api/pusher/tavo_live_url_tools.h"
#include "api/pusher/zeph_live_event_report_util.h"
#include "base/rtc_base/logging.h"
#include "base/rtc_base/time_utils.h"
#include "core/cloud_config.h"
#include "gtest/gtest.h"
#include "pusher/native_live_pusher.h"
#include "pusher/testing/fake_plugin.h"
#include "testing/http_request_recorder.h"
#include "testing/log_recorder.h"
#include "testing/temp_dir.h"

namespace tavo::report45::test_pusher_reports {

// Every field of a report as its query text.
std::map<std::string, std::string> Texts(const ZephReportParams& params) {
  return ::test::DecodeQueryFields(
      ZephLiveEventReportUtil::queryStringFromParams(params));
}

TEST(PusherReportFieldsTest, BitrateChangeInKbitPerSecondTruncated) {
  TavoLivePushStatsInfo stats;
  stats.videoEncodedBitrate = 900;
  stats.videoUploadBitrate = 850;
  auto f = Texts(TavoBitrateChangeReportFields(1500000, 999999, stats));
  EXPECT_EQ("adjustBitrate", f["value"]);
  EXPECT_EQ("1500", f["oldEncodeBitrate"]);
  EXPECT_EQ("999", f["newEncodeBitrate"]);
  EXPECT_EQ("900", f["currentEncodeBitrate"]);
  EXPECT_EQ("850", f["currentUploadBitrate"]);
}

TEST(PusherReportFieldsTest, PushConfigurationUsesThePresetsOfModesZeroAndOne) {
  struct Case {
    int mode;
    const char* init;
    const char* max;
    const char* min;
  };
  const Case kCases[] = {{0, "1000", "1200", "600"},
                         {1, "800", "1000", "300"},
                         {2, "900", "1500", "400"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.mode);
    auto config = TavoLivePushConfig::init();
    config->qualityMode = c.mode;
    config->setTargetVideoBitrate(1500);
    config->setMinVideoBitrate(400);
    config->setInitialVideoBitrate(900);
    config->connectRetryCount = 5;
    config->connectRetryInterval = 1000;
    config->audioChannel = 2;
    TavoPushReportSettings s;
    s.resolution = "544P";
    s.flash = true;
    s.watermarkCount = 2;
    auto f = Texts(TavoPushConfigReportFields(*config, 120, 340, s));
    EXPECT_EQ("pushConfigInfo", f["value"]);
    EXPECT_EQ(c.init, f["initVideoBitrate"]);
    EXPECT_EQ(c.max, f["maxVideoBitrate"]);
    EXPECT_EQ(c.min, f["minVideoBitrate"]);
    EXPECT_EQ("5", f["uploadTimeout"]);
    EXPECT_EQ("1000", f["connectRetryInterval"]);
    EXPECT_EQ("120", f["audioUploadTime"]);
    EXPECT_EQ("340", f["videoUploadTime"]);
    EXPECT_EQ("dual", f["audioChannel"]);
    EXPECT_EQ("1", f["videoEncoderMode"]);  // hardware
    EXPECT_EQ("true", f["flash"]);
    EXPECT_EQ("false", f["previewMirror"]);
    EXPECT_EQ("0", f["pushMirror"]);
    EXPECT_EQ("544P", f["resolution"]);
    EXPECT_EQ("2", f["watermark"]);
  }
}

TEST(PusherReportFieldsTest, ActionWordsBecomeTypedFields) {
  auto f = TavoActionReportFields(
      "resume", "sync=YES totalUploadSize=12 totalTime=0 isOpen=true x=1.5");
  EXPECT_EQ(std::string("resume"), std::get<std::string>(f["value"]));
  EXPECT_TRUE(std::get<bool>(f["sync"]));
  EXPECT_EQ(12, std::get<int64_t>(f["totalUploadSize"]));
  EXPECT_EQ(0, std::get<int64_t>(f["totalTime"]));
  EXPECT_EQ("true", std::get<std::string>(f["isOpen"]));
  EXPECT_EQ("1.5", std::get<std::string>(f["x"]));
  EXPECT_EQ("0", Texts(TavoActionReportFields("v", "sync=NO"))["sync"]);
}

// A plugin that does nothing; every call of the engine on it succeeds.
class ReportNullPlugin : public engine::FakePlugin {
 public:
  ReportNullPlugin(avcore::MicroCoreHandler* core, int id)
      : FakePlugin(core, id, "nl") {}
};

// The pusher over null plugins, its reports going to a local server.
class PusherReportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* home = getenv("HOME"))
      old_home_ = home;
    setenv("HOME", home_.path().c_str(), 1);
    avcore::CloudConfigManager::ResetForTesting();
    TavoLivePusherTestPeer::UseShippedPlugins();
    TavoLivePusherTestPeer::SetPluginSetMaker([] {
      return engine::FakePluginSet<ReportNullPlugin>([](int) { return true; });
    });
    util().resetForTesting();
    ZephLiveEventReportUtil::setReportEndpoint(server_.Url());
  }
  void TearDown() override {
    EXPECT_TRUE(util().waitIdleForTesting(20000));
    ZephLiveEventReportUtil::setReportEndpoint("");
    util().resetForTesting();
    TavoLivePusherTestPeer::SetPluginSetMaker(
        [] { return engine::PluginSet(); });
    avcore::CloudConfigManager::ResetForTesting();
    if (old_home_)
      setenv("HOME", old_home_->c_str(), 1);
  }
  static ZephLiveEventReportUtil& util() {
    return ZephLiveEventReportUtil::sharedInstance();
  }
  // The reports received so far, decoded, in connection order.
  std::vector<std::map<std::string, std::string>> Reports() {
    EXPECT_TRUE(util().waitIdleForTesting(20000));
    std::vector<std::map<std::string, std::string>> out;
    for (const auto& t : server_.Targets()) {
      const std::string mark = "APIVersion=0.6.0&";
      out.push_back(
          ::test::DecodeQueryFields(t.substr(t.find(mark) + mark.size())));
    }
    return out;
  }
  std::vector<std::string> Values() {
    std::vector<std::string> out;
    for (auto& r : Reports())
      out.push_back(r["topic"] + ":" + r["value"]);
    return out;
  }

  ::test::ScopedTempDir home_;
  std::optional<std::string> old_home_;
  ::test::HttpRequestRecorder server_;
};

TEST_F(PusherReportsTest, EngineEventsReportTheCatalogueErrorReportFirst) {
  auto pusher = TavoLivePusher::initWithConfig(nullptr);
  ASSERT_NE(nullptr, pusher);
  auto* engine = TavoLivePusherTestPeer::Engine(*pusher);
  // One event at a time: each report is answered before the next starts.
  auto send = [&](uint32_t code, int32_t v0 = 0, int32_t v1 = 0, int64_t v5 = 0,
                  const std::string& t0 = "", const std::string& t1 = "") {
    engine->events().NotifyEvent(code, v0, v1, 0, 0, 0, v5, t0, t1);
    TavoLivePusherTestPeer::Drain(*pusher);
    ASSERT_TRUE(util().waitIdleForTesting(20000));
  };
  send(0x30020906);          // reconnect failed
  send(0x3002ffff);          // an unhandled SDK error
  send(0xf003020a, 15, 20);  // frame rate changed
  send(0xf003090d, 0, 0, 1, "custom", R"({"a":1,"b":"x","value":"no"})");
  send(0xf003090d, 0, 0, 2, "badjson", "{not json");
  send(0xf003090d, 0, 0, 3, "array", "[1,2]");
  send(0xf003090d, 0, 0, 1, "", R"({"a":1})");  // no name: nothing
  send(0x30020301);                             // network poor: still reported
  send(0xf0030209, 1500000, 999999);            // bitrate adjusted

  const std::vector<std::string> kExpected = {
      "error:sdkError",     "error:reconnectFailed",
      "error:sdkError",     "error:sdkError",
      "event:adjustFps",    "event:custom",
      "error:badjson",      "biz:array",
      "error:sdkError",     "event:networkPoor",
      "event:adjustBitrate"};
  EXPECT_EQ(kExpected, Values());
  auto r = Reports();
  ASSERT_EQ(kExpected.size(), r.size());
  // The error report carries the upload totals, the specific one does not.
  EXPECT_EQ(1u, r[0].count("totalUploadSize"));
  EXPECT_EQ(0u, r[1].count("totalUploadSize"));
  EXPECT_EQ(r[0]["errCode"], r[1]["errCode"]);
  EXPECT_FALSE(r[1]["errMsg"].empty());
  EXPECT_EQ("15", r[4]["oldFps"]);
  EXPECT_EQ("20", r[4]["newFps"]);
  EXPECT_EQ("1", r[5]["a"]);
  EXPECT_EQ("x", r[5]["b"]);
  EXPECT_EQ(0u, r[6].count("a"));
  EXPECT_EQ("1500", r[10]["oldEncodeBitrate"]);
  EXPECT_EQ("999", r[10]["newEncodeBitrate"]);
  for (auto& report : r) {
    EXPECT_EQ("basic", report["liveMode"]);
    EXPECT_EQ("false", report["isPush"]);
  }
  pusher->destory();
}

TEST_F(PusherReportsTest, MonitorLevelOneSilencesOnlyBitrateReports) {
  auto config = TavoLivePushConfig::init();
  config->monitorLevel = 1;
  auto pusher = TavoLivePusher::initWithConfig(config);
  ASSERT_NE(nullptr, pusher);
  auto* engine = TavoLivePusherTestPeer::Engine(*pusher);
  engine->events().NotifyEvent(0xf0030209, 1500000, 999999);
  engine->events().NotifyEvent(0xf003020a, 15, 20);
  TavoLivePusherTestPeer::Drain(*pusher);
  EXPECT_EQ(std::vector<std::string>{"event:adjustFps"}, Values());
  pusher->destory();
}

TEST_F(PusherReportsTest, EachPushStartMakesAPushIdEveryReportCarries) {
  auto pusher = TavoLivePusher::initWithConfig(nullptr);
  ASSERT_NE(nullptr, pusher);
  ::test::LogRecorder log(rtc::LS_VERBOSE, ::test::kFrontEndLogChannel);
  ASSERT_EQ(0, pusher->startPushWithURL("rtmp://127.0.0.1:1/live/a"));
  TavoLivePusherTestPeer::Drain(*pusher);
  ASSERT_TRUE(util().waitIdleForTesting(20000));
  auto first = Reports();
  ASSERT_FALSE(first.empty());
  const std::string id = first.back()["pushid"];
  EXPECT_EQ(36u, id.size());
  EXPECT_EQ(1, log.Count("StartPush with pushId :" + id + " "));
  EXPECT_EQ("action:startPush",
            first.back()["topic"] + ":" + first.back()["value"]);
  EXPECT_EQ("rtmp://127.0.0.1:1/live/a", first.back()["pushurl"]);
  EXPECT_EQ("rtmp", first.back()["pushprotocol"]);

  pusher->destory();
  // A push of another pusher: a new id, and the reports follow that pusher.
  pusher = TavoLivePusher::initWithConfig(nullptr);
  ASSERT_NE(nullptr, pusher);
  ASSERT_EQ(0, pusher->startPushWithURL("rtmp://127.0.0.1:1/live/b"));
  TavoLivePusherTestPeer::Drain(*pusher);
  auto all = Reports();
  const std::string second = all.back()["pushid"];
  EXPECT_EQ(36u, second.size());
  EXPECT_NE(id, second);
  EXPECT_EQ("rtmp://127.0.0.1:1/live/b", all.back()["pushurl"]);
  pusher->destory();
}

// The network clock's answer: network time 120 s ahead of local time.
class AheadOffsets : public NtpOffsetSource {
 public:
  double networkOffset() override { return -120.0; }
  double networkMaxDiff() override { return 0.01; }
  void finishAssociations() override {}
};

class OverdueCounter : public TavoLivePusherNetworkDelegate {
 public:
  std::optional<std::string> onPushURLAuthenticationOverdue(
      TavoLivePusher&) override {
    ++calls;
    return std::nullopt;
  }
  std::atomic<int> calls{0};
};

// An auth_key 170 s ahead of local time has about 50 s left by network
// time: the application is asked for a fresh URL at the push's first check.
TEST_F(PusherReportsTest, NetworkTimeMakesTheUrlOverdueAtTheFirstCheck) {
  auto clock =
      std::make_shared<NtpNetWorkTime>(std::make_shared<AheadOffsets>());
  TavoLiveURLTools::setNetworkTimeSource(
      {[clock] { return clock->getNetWorkTime(); }, [] {}});
  const int64_t local_s = rtc::TimeUTCMicros() / 1000000;
  const std::string url =
      "rtmp://127.0.0.1:1/live/a?auth_key=" + std::to_string(local_s + 170) +
      "-0-0-x";
  const int64_t left = TavoLiveURLTools::getPushURLValidTime(url);
  EXPECT_GE(left, 48);
  EXPECT_LE(left, 50);

  auto pusher = TavoLivePusher::initWithConfig(nullptr);
  ASSERT_NE(nullptr, pusher);
  auto delegate = std::make_shared<OverdueCounter>();
  pusher->setNetworkDelegate(delegate);
  ASSERT_EQ(0, pusher->startPushWithURL(url));
  TavoLivePusherTestPeer::Drain(*pusher);
  EXPECT_EQ(1, delegate->calls.load());
  pusher->destory();
  TavoLiveURLTools::setNetworkTimeSource({});
}

TEST_F(PusherReportsTest, EveryFifthStatisticsEventSendsTheMediaReport) {
  auto pusher = TavoLivePusher::initWithConfig(nullptr);
  ASSERT_NE(nullptr, pusher);
  auto* engine = TavoLivePusherTestPeer::Engine(*pusher);
  for (int i = 0; i < 10; ++i)
    engine->events().NotifyEvent(kTavoEventMediaInfo, 0, 0);
  TavoLivePusherTestPeer::Drain(*pusher);
  auto r = Reports();
  ASSERT_EQ(2u, r.size());
  for (auto& report : r) {
    EXPECT_EQ("event", report["topic"]);
    EXPECT_EQ("mediaInfo", report["value"]);
    const std::string& text = report["mediaInfo"];
    EXPECT_EQ(0u, text.rfind("lisp:", 0)) << text;
    EXPECT_NE(std::string::npos, text.find(",cpu:")) << text;
    EXPECT_NE(std::string::npos, text.find(",mem:")) << text;
  }
  pusher->destory();
}

}  // namespace tavo::report45::test_pusher_reports
