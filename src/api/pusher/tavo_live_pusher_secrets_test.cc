// A push URL holding a stream key: after a push with file logging and event
// reports, the key is in no report request, no log file and no file written
// under HOME (crash folder and caches included), nor in the debug overlay's
// pages, while the reports still name the server and the stream. URLs that
// would publish somewhere else or show a credential as the host are refused
// at the call with the public check's reason, and leave no secret either.
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/pusher/debug/tavo_push_floating_window.h"
#include "api/pusher/tavo_live_microphone_input.h"
#include "api/pusher/tavo_live_pusher.h"
#include "api/pusher/tavo_live_pusher_test_peer.h"
#include "api/pusher/tavo_live_url_tools.h"
#include "api/pusher/tavo_pusher_status_check.h"
#include "api/pusher/zeph_live_event_report_util.h"
#include "base/rtc_base/time_utils.h"
#include "core/cloud_config.h"
#include "core/duv_log_adapter.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "pusher/native_live_pusher.h"
#include "testing/http_request_recorder.h"
#include "testing/nginx_rtmp.h"
#include "testing/peer_check.h"
#include "testing/temp_dir.h"

namespace tavo_api::test_secrets {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kSecretQuery[] = "?auth_key=SECRET123&txSecret=S2";
// Options after the URL that carry credentials.
constexpr char kSecretOptions[] = " conn=S:SECRET123 pubPasswd=S2";
const char* const kSecrets[] = {"SECRET123", "S2"};

class StartStop : public TavoLivePusherInfoDelegate {
 public:
  void onPushStarted(TavoLivePusher&) override { started = true; }
  void onPushStoped(TavoLivePusher&) override { stopped = true; }
  std::atomic<bool> started{false};
  std::atomic<bool> stopped{false};
};

// Waits for `done` with a generous bound: a loaded machine only slows it.
bool WaitUntil(const std::function<bool()>& done, int64_t ms = 20000) {
  const int64_t deadline = rtc::TimeMillis() + ms;
  while (!done()) {
    if (rtc::TimeMillis() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class PushSecretsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* home = getenv("HOME"))
      old_home_ = home;
    setenv("HOME", home_.path().c_str(), 1);
    setenv("EGL_PLATFORM", "surfaceless", 0);
    setenv("TAVO_CAMERA", "synthetic", 1);
    avcore::CloudConfigManager::ResetForTesting();
    TavoLivePusherTestPeer::UseShippedPlugins();
    TavoLiveMicrophoneInput::useSine(440.0, 6000);
    util().resetForTesting();
    ZephLiveEventReportUtil::setReportEndpoint(reports_.Url());
    // File logging is process-wide: this test's setLogPath starts it anew.
    DuvLogAdapter::Release(LogAdapter::LogAdapterImpl::Instance());
  }
  void TearDown() override {
    EXPECT_TRUE(util().waitIdleForTesting(20000));
    ZephLiveEventReportUtil::setReportEndpoint("");
    util().resetForTesting();
    TavoLiveMicrophoneInput::useSilence();
    engine::NativeLivePusher::SetLogLevel(3);
    avcore::CloudConfigManager::ResetForTesting();
    if (old_home_)
      setenv("HOME", old_home_->c_str(), 1);
  }
  static ZephLiveEventReportUtil& util() {
    return ZephLiveEventReportUtil::sharedInstance();
  }
  std::string LogDir() const { return home_.path() + "/app/logs"; }

  // Pushes `url` for `ms` with file logging in LogDir().
  // Nothing the libraries say reaches the application's stdout or stderr:
  // it all goes to the SDK's log, and the streams hold only the
  // application's own lines.
  void Push(const std::string& url, int64_t ms, bool expect_start) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    std::printf("application: pushing\n");
    std::fflush(stdout);
    PushCaptured(url, ms, expect_start);
    std::fprintf(stderr, "application: done\n");
    EXPECT_EQ("application: pushing\n", testing::internal::GetCapturedStdout());
    EXPECT_EQ("application: done\n", testing::internal::GetCapturedStderr());
  }
  void PushCaptured(const std::string& url, int64_t ms, bool expect_start) {
    // The debug overlay is shown and refreshed by hand before the stop.
    TavoPushFloatingWindow::setScheduler([](int64_t, std::function<void()>) {});
    TavoLivePusher::showDebugView();
    auto pusher = TavoLivePusher::initWithConfig(nullptr);
    ASSERT_NE(nullptr, pusher);
    auto events = std::make_shared<StartStop>();
    pusher->setInfoDelegate(events);
    // Verbose: every line that might name the URL is written.
    ASSERT_EQ(0, pusher->setLogLevel(1));
    ASSERT_EQ(0, pusher->setLogPath(LogDir(), 1024));
    ASSERT_EQ(
        0, pusher->startPreview(TavoView::initWithFrame({{0, 0}, {368, 640}})));
    pusher->startPushWithURL(url);
    if (expect_start)
      ASSERT_TRUE(WaitUntil([&] { return events->started.load(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    auto* window = TavoPushFloatingWindow::sharedInstance();
    window->updateTimerAction();
    overlay_pages_ = window->dataListText() + "\n" + window->logText();
    pusher->stopPush();
    pusher->stopPreview();
    pusher->destory();
    TavoLivePusher::hideDebugView();
    TavoPushFloatingWindow::setScheduler(nullptr);
  }

  // Everything the push left: report targets and every file under HOME
  // (the log folder and the crash folder are there), with their modes.
  void ExpectNoSecretLeft() {
    ASSERT_TRUE(util().waitIdleForTesting(20000));
    // Ends file logging, so that every line is in the files.
    DuvLogAdapter::Release(LogAdapter::LogAdapterImpl::Instance());
    const std::vector<std::string> targets = reports_.Targets();
    EXPECT_FALSE(targets.empty());
    for (const std::string& target : targets) {
      for (const char* secret : kSecrets)
        EXPECT_THAT(target, Not(HasSubstr(secret))) << "report " << target;
    }
    size_t logs = 0;
    bool url_logged = false;  // so a key would have been there to find
    namespace fs = std::filesystem;
    for (const auto& entry : fs::recursive_directory_iterator(home_.path())) {
      const std::string path = entry.path().string();
      if (entry.is_directory()) {
        // Folders the SDK made for its logs and reports are private.
        if (path.find("Zeph_DUV_Log") != std::string::npos ||
            path.find("TavoLivePusher_") != std::string::npos) {
          EXPECT_EQ(fs::perms::owner_all,
                    entry.status().permissions() & fs::perms::all)
              << path;
        }
        continue;
      }
      if (!entry.is_regular_file())
        continue;
      const std::string text = ::test::ReadFileToString(path);
      for (const char* secret : kSecrets)
        EXPECT_THAT(text, Not(HasSubstr(secret))) << path;
      if (path.size() > 4 && path.substr(path.size() - 4) == ".log") {
        ++logs;
        url_logged |=
            text.find("auth_key=***&txSecret=***") != std::string::npos;
        EXPECT_EQ(fs::perms::owner_read | fs::perms::owner_write,
                  entry.status().permissions() & fs::perms::all)
            << path;
      }
    }
    EXPECT_GT(logs, 0u);
    EXPECT_TRUE(url_logged);
    EXPECT_THAT(overlay_pages_, HasSubstr("StartPush"));
    for (const char* secret : kSecrets)
      EXPECT_THAT(overlay_pages_, Not(HasSubstr(secret)));
  }

  std::string overlay_pages_;
  ::test::ScopedTempDir home_;
  std::optional<std::string> old_home_;
  ::test::HttpRequestRecorder reports_;
};

TEST_F(PushSecretsTest, RtmpKeyStaysOutOfReportsLogsAndFiles) {
  TAVO_REQUIRE_PEERS(test::NginxRtmp::MissingReason());
  auto server = test::NginxRtmp::Start();
  ASSERT_TRUE(server) << "nginx did not start";
  const std::string url = server->Url("sec") + kSecretQuery + kSecretOptions;
  Push(url, 10000, /*expect_start=*/true);
  server->Stop();
  ExpectNoSecretLeft();

  // The reports still name the server, the application and the stream.
  bool named = false;
  for (const std::string& target : reports_.Targets()) {
    const auto fields = ::test::DecodeQueryFields(target.substr(
        target.find('?') == std::string::npos ? target.size()
                                              : target.find('?') + 1));
    auto it = fields.find("pushurl");
    if (it != fields.end() &&
        it->second == server->Url("sec") +
                          "?auth_key=***&txSecret=*** conn=*** pubPasswd=***") {
      named = true;
    }
  }
  EXPECT_TRUE(named);
}

// Nothing listens: the attempts and their failures are logged and reported.
TEST_F(PushSecretsTest, NuboKeyStaysOutOfReportsLogsAndFiles) {
  Push(std::string("nubo://127.0.0.1:1/live/sec") + kSecretQuery, 2000,
       /*expect_start=*/false);
  ExpectNoSecretLeft();
}

// Refused at the call with -2, for the reason the public check gives, and
// before anything is logged with the secret or reported.
TEST_F(PushSecretsTest, UrlsThatWouldLeakOrMisdirectAreRefusedAtTheCall) {
  const std::string kRefused[] = {
      "rtmp://SECRET123@127.0.0.1:1935/live/s",
      "rtmp://u:S2@127.0.0.1:1935/live/s",
      "rtmp://u:SECRET123/b@127.0.0.1:1935/live/s",
      "rtmp://127.0.0.1/live/s\t?stream=SECRET123",
      "rtmp://127.0.0.1/live/s\n[  5s] state=Push SECRET123",
      "rtmp://127.0.0.1/live/s%00tail",
      "rtmp://127.0.0.1/live/s#SECRET123",
      "rtmp://127.0.0.1:1935/live",
      "rtmps://127.0.0.1/live/s",
      "http://127.0.0.1/live/s",
      "",
      "nubo://",
      "nubo:///live/s",
      "nubo://u:SECRET123@127.0.0.1:9000/live/s",
      "nubo://127.0.0.1/live/s@sfu_ip=127.0.0.1&sfu_port=99999",
  };
  auto pusher = TavoLivePusher::initWithConfig(nullptr);
  ASSERT_NE(nullptr, pusher);
  ASSERT_EQ(0, pusher->setLogLevel(1));
  ASSERT_EQ(0, pusher->setLogPath(LogDir(), 1024));
  ASSERT_EQ(
      0, pusher->startPreview(TavoView::initWithFrame({{0, 0}, {368, 640}})));
  for (const std::string& url : kRefused) {
    SCOPED_TRACE(TavoLiveURLTools::printableURL(url));
    const std::string problem = TavoLiveURLTools::pushURLProblem(url);
    EXPECT_NE("", problem);
    for (const char* secret : kSecrets)
      EXPECT_THAT(problem, Not(HasSubstr(secret)));
    EXPECT_EQ(-2, pusher->startPushWithURL(url));
    EXPECT_EQ(-2, pusher->startPushWithURLAsync(url));
    EXPECT_NE(TavoLivePushStatusPushRequested, pusher->getLiveStatus());
  }
  EXPECT_EQ(-2, pusher->startPushWithURL(std::nullopt));
  pusher->stopPreview();
  pusher->destory();
  DuvLogAdapter::Release(LogAdapter::LogAdapterImpl::Instance());
  for (const std::string& target : reports_.Targets()) {
    for (const char* secret : kSecrets)
      EXPECT_THAT(target, Not(HasSubstr(secret))) << "report " << target;
  }
  namespace fs = std::filesystem;
  bool refusal_logged = false;
  for (const auto& entry : fs::recursive_directory_iterator(home_.path())) {
    if (!entry.is_regular_file())
      continue;
    const std::string text = ::test::ReadFileToString(entry.path().string());
    for (const char* secret : kSecrets)
      EXPECT_THAT(text, Not(HasSubstr(secret))) << entry.path();
    refusal_logged |=
        text.find("PushURL Illegality: the URL holds user information") !=
        std::string::npos;
  }
  EXPECT_TRUE(refusal_logged);
}

}  // namespace tavo_api::test_secrets
