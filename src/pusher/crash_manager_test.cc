/*
 * Runs CrashManager inside the test process with a fake capture that counts installs. A test
 * typically puts a cloud answer in a temporary folder, calls Init and compares the handler, files,
 * log lines and events with what it expects. Events travel through the real ReportEvent into a
 * local core, whose notify handler appends them to `reports_`. Cloud configuration, common
 * parameters and settings are process-wide, so the fixture sets them afresh before each test.
 * Crashes are simulated by writing a description file or by calling the installed callback
 * directly.
 */
#include "pusher/crash_manager.h"

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/cloud_config.h"
#include "core/common_params.h"
#include "core/event_msg.h"
#include "core/event_report.h"
#include "core/micro_core.h"
#include "crash/tavo_crash_desc_info.h"
#include "crash/tavo_crash_sdk_impl.h"
#include "crash/tavo_darwin_crash_capture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/log_recorder.h"
#include "testing/temp_dir.h"

namespace avcore {
namespace {

using avbase::crash::CrashDescInfo;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// "crash_sdk_enabled" is the key that Init asks for as the pair "crash" and "sdk_enabled".
constexpr char kCrashCloudOn[] =
    R"({"code":0,"msg":"ok","config":{"sdk_config":{"crash_sdk_enabled":true}}})";

// A capture that installs nothing into the process.
class FakeCapture : public avbase::crash::CrashCapture {
 public:
  // Only ever grows; uninstalling does not lower it, so tests that install repeatedly compare
  // differences.
  int installs = 0;
  // The current state, in contrast to the running count above.
  bool installed = false;

 protected:
  bool InstallCaptures() override {
    ++installs;
    installed = true;
    return true;
  }
  void UninstallCaptures() override { installed = false; }
};

// The engine's log lines (the front end's channel).
struct Log : ::test::LogRecorder {
  // The verbose threshold lets information lines be counted as well as errors.
  Log() : LogRecorder(rtc::LS_VERBOSE, ::test::kFrontEndLogChannel) {}
};

// One delivered event: the message's text0 is the name and text1 the JSON.
struct Report {
  std::string name;
  std::string json;
};

class CrashManagerTest : public ::testing::Test {
 protected:
  // The cloud configuration is reset first so that an answer from an earlier test cannot open or
  // close the gate. The core is attached last, once everything its handler uses is ready.
  void SetUp() override {
    CloudConfigManager::ResetForTesting();
    CommonParams::Instance()->SetParams({{"app_id", "com.example.app"},
                                         {"app_v", "3.1"},
                                         {"device_id", "dev-7"}});
    // Only the base is made here. The "crash" folder below it is left to Init, so tests can check
    // that it was created.
    base_ = dir_.path() + "/base";
    ASSERT_EQ(0, mkdir(base_.c_str(), 0700));
    CommonParams::Instance()->SetCacheLogPath(base_);
    SDKCommonConfig::Instance()->SetAll({});
    reporter_->SetCaptureForTesting(capture_);
    // Tests read `reports_` right after Init or ReportEvent, so they rely on this handler running
    // before those calls return.
    core_.SetNotifyHandler([this](std::shared_ptr<PluginMsg> msg) {
      if (auto e = std::dynamic_pointer_cast<ExEventMsg>(msg)) {
        reports_.push_back({e->text0, e->text1});
        // The hook runs after the event is stored, so an event it triggers would be recorded
        // behind the current one.
        if (on_report_)
          on_report_();
      }
      return 0;
    });
    SetEventReportCore(&core_);
  }
  // The core is detached while it still exists, since it is a member of the fixture that is about
  // to be destroyed.
  void TearDown() override {
    ClearEventReportCore(&core_);
    CloudConfigManager::ResetForTesting();
    reporter_->SetCaptureForTesting(nullptr);
  }

  // Puts `answer` in force as the cached cloud configuration.
  void Cloud(const std::string& answer) {
    // Kept apart from `base_` so that it cannot affect the checks on the crash folder. The mkdir
    // result is ignored because a test may call this several times.
    const std::string cache = dir_.path() + "/cc/";
    mkdir(cache.c_str(), 0700);
    ASSERT_TRUE(
        ::test::WriteStringToFile(cache + kCloudConfigCacheFile, answer));
    // Init comes after the write because the answer is taken from the cache file.
    CloudConfigManager::Instance()->Init(0, cache);
  }
  std::string CrashDir() const { return base_ + "/crash/"; }
  std::unique_ptr<CrashManager> Manager() {
    return std::make_unique<CrashManager>(reporter_);
  }
  // Spelled out as literals, not taken from the header's constants, so that a changed constant
  // makes the tests fail.
  static CrashManager::Params Params(const std::string& crash_dir) {
    return {{"upload_crash", "1"},
            {"crash_dir", crash_dir},
            {"itrace_id", "tavo-livepusher-ios"},
            {"sdk_version", "4.4.8"},
            {"sdk_type", "none"}};
  }

  ::test::ScopedTempDir dir_;
  std::string base_;
  // Each test gets a new fixture and so a new reporter, which keeps one test's last-crash state
  // out of the next.
  std::shared_ptr<avbase::crash::CrashSDK> reporter_ =
      std::make_shared<avbase::crash::CrashSDK>();
  std::shared_ptr<FakeCapture> capture_ = std::make_shared<FakeCapture>();
  MicroCoreHandler core_;
  std::vector<Report> reports_;
  std::function<void()> on_report_;
};

// Without an upload address only a cloud "true" turns capture on; with one
// (the public service-hosts setting) capture is on unless the cloud
// configuration says false. A value of the wrong type counts as unset.
TEST_F(CrashManagerTest, CloudGateAndUploadAddressDecideCapture) {
  constexpr char kUrl[] = "http://127.0.0.1:1/upload";
  const struct {
    const char* answer;
    const char* upload_url;
    bool installs;
  } kCases[] = {
      {"", "", false},  // no configuration at all
      {R"({"code":0,"msg":"ok","config":{"sdk_config":{}}})", "", false},
      {R"({"code":0,"msg":"ok","config":{"sdk_config":{"crash_sdk_enabled":false}}})",
       "", false},
      {R"({"code":0,"msg":"ok","config":{"sdk_config":{"crash_sdk_enabled":1}}})",
       "", false},
      {"", kUrl, true},
      {R"({"code":0,"msg":"ok","config":{"sdk_config":{}}})", kUrl, true},
      {R"({"code":0,"msg":"ok","config":{"sdk_config":{"crash_sdk_enabled":false}}})",
       kUrl, false},
      {R"({"code":0,"msg":"ok","config":{"sdk_config":{"crash_sdk_enabled":1}}})",
       kUrl, true},
      {kCrashCloudOn, "", true},
  };
  // All cases share one fixture, so each round resets the cloud state, sets the address again and
  // removes what the previous round left.
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.answer) + " url=" + c.upload_url);
    CloudConfigManager::ResetForTesting();
    // An empty answer writes no file at all, which leaves the configuration as the reset made it.
    if (*c.answer)
      Cloud(c.answer);
    SDKCommonConfig::Instance()->Set("crash_upload_url", c.upload_url);
    // The capture is shared by all rounds, so only the increase counts: 1 for a case that
    // installs, 0 for one that does not.
    const int installs_before = capture_->installs;
    Log log;
    auto manager = Manager();
    manager->Init();
    EXPECT_EQ(c.installs, manager->installed());
    EXPECT_EQ(c.installs ? 0 : 1,
              log.Count("cloud config set crash sdk disabled!!!"));
    EXPECT_EQ(c.installs ? 1 : 0, capture_->installs - installs_before);
    // Init makes the folder only after the cloud gate, so a refused case must leave none behind.
    EXPECT_EQ(c.installs, access(CrashDir().c_str(), F_OK) == 0);
    if (!c.installs)
      EXPECT_THAT(reports_, IsEmpty());
    // Destroying the manager uninstalls the capture before the next case starts.
    manager.reset();
    EXPECT_FALSE(capture_->installed);
    reports_.clear();
    // The error_code overload does not throw for a file system error, and a folder that was never
    // made is no error either. Without the removal, the folder check of a later refused case would
    // fail.
    std::error_code ignored;
    std::filesystem::remove_all(CrashDir(), ignored);
  }
}

// The upload address is empty here, so the cloud answer alone enables the capture.
TEST_F(CrashManagerTest, InstallsOnceDescribesTheBuildAndUninstalls) {
  Cloud(kCrashCloudOn);
  SDKCommonConfig::Instance()->Set("crash_upload_url", "");
  Log log;
  auto manager = Manager();
  manager->Init();
  ASSERT_TRUE(manager->installed()) << ::testing::PrintToString(log.Lines());
  EXPECT_EQ(1, capture_->installs);

  struct stat st;
  ASSERT_EQ(0, stat(CrashDir().c_str(), &st));
  // Crash reports can hold what the user typed: the folder is private.
  EXPECT_EQ(0700u, st.st_mode & 0777);
  const CrashManager::Params params = Params(CrashDir());
  EXPECT_EQ(params, manager->crash_params());

  // This copy keeps the proxy alive past manager.reset(), so its state can still be checked at the
  // end.
  auto handler = manager->handler();
  EXPECT_THAT(handler->filterModules(), Contains("TavoLivePusher"));
  const auto& business = handler->businessInfo();
  for (const auto& [key, value] : CommonParams::BuildInfo())
    EXPECT_EQ(value, business.at("none_" + key)) << key;
  for (const auto& [key, value] : params)
    EXPECT_EQ(value, business.at("none_" + key)) << key;
  // Five of these come from the parameters, so the build info has to add six keys that differ from
  // them.
  EXPECT_EQ(11u, business.size());

  // The reporter got the host's identity in fields 6 to 8.
  const auto& info = reporter_->GetSDKInfo();
  EXPECT_EQ("com.example.app", info.appPkgName);
  EXPECT_EQ("3.1", info.appVersion);
  EXPECT_EQ("dev-7", info.uid);

  // Only the install event is expected: a normal previous exit is logged but not reported.
  ASSERT_EQ(1u, reports_.size());
  EXPECT_EQ("sdkCrashInstalled", reports_[0].name);
  EXPECT_EQ(
      CommonParams::ToJson(
          {{"build_info", CommonParams::ToJson(CommonParams::BuildInfo())},
           {"crash_info", CommonParams::ToJson(params)}}),
      reports_[0].json);
  EXPECT_EQ(1, log.Count("crash params: " + CommonParams::ToJson(params)));
  EXPECT_EQ(1, log.Count("AddFilterModule: TavoLivePusher"));
  EXPECT_EQ(1, log.Count("build info map: "));
  EXPECT_EQ(1, log.Count("install crash handler success!"));
  EXPECT_EQ(1, log.Count("exit normally last time"));

  // A second engine start installs nothing new.
  manager->Init();
  EXPECT_EQ(1, log.Count("already installed crash handler!!!"));
  // The second Init returned at the handler check, before the capture and the install event.
  EXPECT_EQ(1, capture_->installs);
  EXPECT_EQ(1u, reports_.size());

  manager.reset();
  EXPECT_EQ(1, log.Count("uninstall crash handler"));
  EXPECT_FALSE(capture_->installed);
  EXPECT_FALSE(handler->installed());
}

TEST_F(CrashManagerTest, UnusableCrashFolderInstallsNothing) {
  Cloud(kCrashCloudOn);
  // The base is a file: no folder can be made under it.
  const std::string file = dir_.path() + "/file";
  ASSERT_TRUE(::test::WriteStringToFile(file, "x"));
  CommonParams::Instance()->SetCacheLogPath(file);
  Log log;
  auto manager = Manager();
  // Creating the folder fails in steps: mkdir on the file itself gives EEXIST, which is accepted,
  // then mkdir on "crash" below it fails because its parent is no directory.
  manager->Init();
  EXPECT_FALSE(manager->installed());
  EXPECT_EQ(
      1, log.Count("create crash log directory failed!!! " + file + "/crash/"));
  EXPECT_EQ(0, capture_->installs);
}

TEST_F(CrashManagerTest, PreviousRunsCrashIsReportedAtTheNextStart) {
  CrashDescInfo crash;
  crash.crashModule = "TavoLivePusher";
  crash.crashTime = "1765500000";
  crash.crashType = 0;
  crash.fileName = "a.crash";
  crash.filePath = "/data/crash/a.crash";
  crash.captureResult = 0;
  crash.crashId = "0123456789abcdef0123456789abcdef";
  crash.appFirstIndex = 3;
  crash.moduleFirstIndex = 3;
  crash.stackDeep = 20;
  crash.crashTag = "00000000deadbeef";
  crash.crashMsg = "x";
  crash.stackId = "fedcba9876543210fedcba9876543210";
  // `line` is the content of the description file left by the earlier run; `reported` says whether
  // a second event must follow.
  struct Case {
    std::string line;
    bool reported;
  } cases[] = {
      {avbase::crash::FormatCrashDescLine(crash), true},
      // A line the reporter cannot read: a normal exit.
      {"TavoLivePusher|1765500000|0|\n", false},
  };
  Cloud(kCrashCloudOn);
  for (const Case& c : cases) {
    // Made ahead because the description file must exist before Init. In the second round the
    // folder is already there and the failing mkdir does no harm.
    mkdir(CrashDir().c_str(), 0755);
    ASSERT_TRUE(
        ::test::WriteStringToFile(CrashDir() + ".crash_desc_info", c.line));
    reports_.clear();
    // A fresh reporter reads the line again; the capture holds the old one.
    reporter_->SetCaptureForTesting(nullptr);
    reporter_ = std::make_shared<avbase::crash::CrashSDK>();
    capture_ = std::make_shared<FakeCapture>();
    reporter_->SetCaptureForTesting(capture_);
    Log log;
    auto manager = Manager();
    manager->Init();
    ASSERT_TRUE(manager->installed());
    // The file is gone after Init in both cases, so the same crash is not reported again at a
    // later start.
    EXPECT_NE(0, access((CrashDir() + ".crash_desc_info").c_str(), F_OK));
    if (!c.reported) {
      EXPECT_EQ(1, log.Count("exit normally last time"));
      // The one event is the install itself.
      EXPECT_EQ(1u, reports_.size());
      continue;
    }
    // The install event comes first, so the crash of the previous run is at index 1.
    ASSERT_EQ(2u, reports_.size());
    EXPECT_EQ("sdkLastExitWithCrash", reports_[1].name);
    CrashManager::Params items = CrashManager::CrashReportItems(crash);
    // The keys appear in alphabetical order because the items are a std::map, and numbers are
    // quoted because the values are strings. Both first indexes are 3, hence
    // "module_match_exactly" is "1".
    EXPECT_EQ(
        R"({"app_first_index":"3","crash_msg":"x","crash_tag":"00000000deadbeef",)"
        R"("module_first_index":"3","module_match_exactly":"1","stack_deep":"20",)"
        R"("stack_id":"fedcba9876543210fedcba9876543210"})",
        items["crash_stack_info"]);
    EXPECT_EQ(8u, items.size());
    // Repeats the merge Init does: 8 items plus 5 parameters make 13 entries.
    for (const auto& [key, value] : Params(CrashDir()))
      items.emplace(key, value);
    const std::string crash_json = CommonParams::ToJson(items);
    EXPECT_EQ(
        CommonParams::ToJson(
            {{"build_info", CommonParams::ToJson(CommonParams::BuildInfo())},
             {"crash_info", crash_json}}),
        reports_[1].json);
    EXPECT_EQ(1, log.Count("exit crash last time! " + crash_json));
  }
}

TEST_F(CrashManagerTest, CrashCallbackReportsOrSkipsWithoutWaiting) {
  Cloud(kCrashCloudOn);
  auto manager = Manager();
  manager->Init();
  ASSERT_TRUE(manager->installed());
  // Calling the installed callback directly takes the path of a real crash without raising a
  // signal.
  const auto callback = manager->handler()->callback();
  ASSERT_TRUE(callback);
  // Drops the install event, so the counts below start at zero.
  reports_.clear();

  CrashDescInfo crash;
  crash.crashModule = "TavoLivePusher";
  crash.fileName = "b.crash";
  crash.crashId = "id";
  // Any value but 0 is logged as "failed".
  crash.captureResult = 1;
  crash.appFirstIndex = 2;
  crash.moduleFirstIndex = 4;
  {
    // The inner scope ends this recorder, so the second one below counts only its own lines.
    Log log;
    callback(crash);
    ASSERT_EQ(1u, reports_.size());
    EXPECT_EQ("sdkCrashCaptured", reports_[0].name);
    EXPECT_THAT(reports_[0].json, HasSubstr("module_match_exactly"));
    EXPECT_THAT(reports_[0].json, HasSubstr("crash_file_name"));
    EXPECT_EQ(1, log.Count("find crash failed! "));
  }

  // A crash inside a report's delivery: the report lock is this thread's,
  // so the callback skips at once instead of re-entering the delivery.
  Log log;
  crash.captureResult = 0;
  bool inside = false;
  on_report_ = [&] {
    // If the callback did deliver its event, this hook would be entered again; the flag stops that
    // from recursing without end and leaves the failure to the count below.
    if (inside)
      return;
    inside = true;
    callback(crash);
  };
  // The chain is ReportEvent, the core's handler, the hook, then the callback, whose
  // TryReportEvent has to give up because the outer report is still under way.
  ReportEvent(kReportKindUsage, "other", {});
  // The hook refers to locals of this test, while `on_report_` belongs to the fixture and outlives
  // them.
  on_report_ = nullptr;
  // One event from the direct call and "other" make two; a third would mean the nested crash was
  // delivered as well.
  ASSERT_EQ(2u, reports_.size());
  EXPECT_EQ("other", reports_[1].name);
  EXPECT_EQ(1,
            log.Count("event report busy at the crash, skip sdkCrashCaptured"));
  // The crash is still logged although its event was skipped.
  EXPECT_EQ(1, log.Count("find crash success! "));
}

TEST(SDKCommonConfigTest, GettersReadTheirKeysOrEmpty) {
  SDKCommonConfig* config = SDKCommonConfig::Instance();
  ASSERT_NE(nullptr, config);
  // The instance is shared with the fixture's tests, so the map is emptied before the first check
  // and again at the end.
  config->SetAll({});
  EXPECT_EQ("", config->package_name());
  EXPECT_EQ("", config->sdcard_file_path());
  config->SetAll({{"package_name", "com.example"},
                  {"sdcard_file_path", "/sdcard"},
                  {"crash_upload_url", "http://127.0.0.1:1/upload"}});
  EXPECT_EQ("com.example", config->package_name());
  EXPECT_EQ("/sdcard", config->sdcard_file_path());
  EXPECT_EQ("http://127.0.0.1:1/upload", config->crash_upload_url());
  config->SetAll({});
}

}  // namespace
}  // namespace avcore
