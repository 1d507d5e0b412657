// The reporter with a capture of its own (the process-wide one is left to
// the crashing children) against a python3 HTTP server on 127.0.0.1.
#include "crash/tavo_crash_sdk_impl.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "crash/tavo_darwin_crash_capture.h"
#include "crash/tavo_darwin_crash_file_descriptor.h"
#include "crash/testing/crash_test_util.h"
#include "crash/testing/upload_server.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/temp_dir.h"

namespace avbase {
namespace crash {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Stands in for the real capture by overriding its two hooks, so no handler is installed in the
// test process. The counters show how often the reporter really switched the capture on or off, as
// opposed to how often a proxy asked.
class FakeCapture : public CrashCapture {
 public:
  // The next so many installations fail, each using up one; `installs` counts successes only.
  int failures_left = 0;
  int installs = 0;
  int uninstalls = 0;
  bool installed = false;

 protected:
  bool InstallCaptures() override {
    if (failures_left > 0) {
      --failures_left;
      return false;
    }
    ++installs;
    installed = true;
    return true;
  }
  void UninstallCaptures() override {
    ++uninstalls;
    installed = false;
  }
};

// Builds a report name from the identity that CreateCrashSDKProxy sets and the uid from SetUp.
// Only the time differs between names, so it alone decides the order in which reports are sent or
// removed.
std::string ReportName(const std::string& time) {
  return "vantelqora-ios_1.6.0-Lumora_221202105939_uid-1_" + time +
         "_0_live_pusher,marlo,rtc.crash";
}

// Gives a test its own reporter, fake capture and crash folder, while the upload server is shared.
// Nothing is initialised until the test calls Proxy(), so it can first change config_ and info_ or
// put files into the folder.
class CrashSDKTest : public ::testing::Test {
 protected:
  // One server for the suite: starting python3 is the slow part.
  static void SetUpTestSuite() {
    if (!shared_server_)
      shared_server_ = new test::UploadServer();
  }
  static void TearDownTestSuite() {
    // A derived fixture inherits these two functions and the pointer. Resetting the pointer to
    // null makes the next suite start a new server instead of using the deleted one.
    delete shared_server_;
    shared_server_ = nullptr;
  }

  void SetUp() override {
    // The server outlives a single test, so what it recorded earlier is cleared; the tests count
    // requests from zero.
    server_.Reset();
    crash_dir_ = dir_.path() + "/crash";
    ASSERT_EQ(0, mkdir(crash_dir_.c_str(), 0755));
    // Has to come before Proxy(): InitSDK adopts a capture that is already set and otherwise
    // creates the process-wide one.
    sdk_->SetCaptureForTesting(capture_);
    config_.crashDir = crash_dir_;
    config_.uploadUrl = server_.Url();
    info_.uid = "uid-1";
    info_.appPkgName = "com.example";
  }
  // The reporter also holds the capture, so the two own each other. Dropping the capture here lets
  // both be freed.
  void TearDown() override {
    // The capture holds the reporter as its provider.
    sdk_->SetCaptureForTesting(nullptr);
  }
  void Put(const std::string& name, const std::string& text = "report") {
    ASSERT_TRUE(::test::WriteStringToFile(crash_dir_ + "/" + name, text));
  }
  std::vector<std::string> Files() const { return ::test::ListDir(crash_dir_); }
  std::shared_ptr<CrashSDKProxy> Proxy() {
    return CreateCrashSDKProxy(sdk_, config_, info_);
  }
  // Waits until the folder holds `n` entries.
  bool WaitForFiles(size_t n) const {
    // Polls for up to 500 times 10 ms, about five seconds, because a file is deleted only after
    // the server's answer has been handled on another thread.
    for (int i = 0; i < 500; ++i) {
      if (Files().size() == n)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  static test::UploadServer* shared_server_;
  // Bound when the fixture object is constructed, which works because SetUpTestSuite runs before
  // the first fixture of the suite is made.
  test::UploadServer& server_ = *shared_server_;
  ::test::ScopedTempDir dir_;
  std::string crash_dir_;
  std::shared_ptr<CrashSDK> sdk_ = std::make_shared<CrashSDK>();
  std::shared_ptr<FakeCapture> capture_ = std::make_shared<FakeCapture>();
  CrashSDKConfig config_;
  CrashSDKInfo info_;
};

test::UploadServer* CrashSDKTest::shared_server_ = nullptr;

TEST_F(CrashSDKTest, FirstInitWinsAndIdentityIsTheFrameworks) {
  info_.appId = "someone-else";
  auto proxy = Proxy();
  CrashSDKConfig other = config_;
  other.crashDir = dir_.path();
  // The reporter is already initialised, so this call returns at once, and neither the other
  // folder nor the empty identity may show up below.
  sdk_->InitSDK(other, CrashSDKInfo());
  EXPECT_EQ(crash_dir_, sdk_->GetCrashDir());
  const CrashSDKInfo& info = sdk_->GetSDKInfo();
  EXPECT_EQ("vantelqora-ios", info.appId);
  EXPECT_EQ("1.6.0", info.sdkVersion);
  EXPECT_EQ("live_pusher,marlo,rtc", info.sdkSubVer);
  EXPECT_EQ("27322523", info.sdkBuildId);
  EXPECT_EQ("221202105939", info.sdkBuildTime);
  EXPECT_EQ("Lumora", info.sdkBuildType);
  EXPECT_EQ("com.example", info.appPkgName);
  EXPECT_EQ("uid-1", info.uid);
  EXPECT_EQ(14u, sdk_->GetLaunchTime().size());
  EXPECT_TRUE(sdk_->GetLastCrashDescInfo()->empty());
  EXPECT_THAT(proxy->filterModules(), ElementsAre("TavoSDK_Lumora"));
}

TEST_F(CrashSDKTest, ProxiesInstallAndUninstallTheCapture) {
  // One failure is planned. The first Install is refused and the proxy is not stored, so the
  // second call reaches the capture again and succeeds.
  capture_->failures_left = 1;
  auto proxy = Proxy();
  EXPECT_FALSE(proxy->Install());  // the capture failed: try again later
  EXPECT_FALSE(proxy->installed());
  EXPECT_TRUE(proxy->Install());
  EXPECT_TRUE(proxy->Install());
  auto second = Proxy();
  EXPECT_TRUE(second->Install());
  // Three calls succeeded, but just one reached the capture: the repeat stopped at the proxy's own
  // flag, and the second proxy found the set not empty.
  EXPECT_EQ(1, capture_->installs);
  proxy->Uninstall();
  proxy->Uninstall();
  // The repeated Uninstall must not count against the other proxy, which still needs the capture.
  EXPECT_TRUE(capture_->installed);
  second->UninstallForTeardown();
  EXPECT_FALSE(capture_->installed);
  EXPECT_EQ(1, capture_->uninstalls);

  // A reporter not initialised, or none, refuses.
  auto early = std::make_shared<CrashSDKProxy>(std::make_shared<CrashSDK>());
  EXPECT_FALSE(early->Install());
  auto stray = std::make_shared<CrashSDKProxy>(nullptr);
  EXPECT_FALSE(stray->Install());
  EXPECT_FALSE(sdk_->AddProxy(nullptr));
}

TEST_F(CrashSDKTest, FilterUnionAndFirstBusinessValueWin) {
  auto a = Proxy();
  auto b = Proxy();
  a->AddFilterModule("TavoLivePusher")
      ->AddFilterModule("")
      ->AddFilterModule("TavoLivePusher");
  b->AddFilterModule("TavoLivePusher");
  EXPECT_TRUE(a->AddBusinessInfo("build_id", "a1"));
  EXPECT_FALSE(a->AddBusinessInfo("build_id", "a2"));
  EXPECT_FALSE(a->AddBusinessInfo("", "v"));
  EXPECT_FALSE(a->AddBusinessInfo("k", ""));
  EXPECT_TRUE(b->AddBusinessInfo("build_id", "b1"));
  EXPECT_TRUE(b->AddBusinessInfo("only_b", "b"));
  ASSERT_TRUE(a->Install());
  ASSERT_TRUE(b->Install());

  // Declared before the containers that draw on it, so it is destroyed after them. The module
  // names are copied into ordinary strings for the comparison.
  std::pmr::monotonic_buffer_resource memory;
  std::vector<std::string> modules;
  for (const auto& m : sdk_->GetFilterModules(&memory))
    modules.emplace_back(m);
  // This code is linked into the test program, so no file of its own.
  EXPECT_EQ("", CrashSDK::SelfModuleName());
  // Both proxies carry both names, yet each name comes back once.
  EXPECT_THAT(modules,
              UnorderedElementsAre("TavoLivePusher", "TavoSDK_Lumora"));

  auto business = sdk_->GetBusinessInfo(&memory);
  ASSERT_EQ(2u, business.size());
  const bool a_first = a < b;  // set order is by address
  EXPECT_EQ(a_first ? "a1" : "b1", business.at("build_id"));
  EXPECT_EQ("b", business.at("only_b"));
  EXPECT_EQ("a1", a->businessInfo().at("build_id"));
  // An installed proxy and the reporter hold shared pointers to each other; uninstalling breaks
  // that ring so that they can be freed.
  a->Uninstall();
  b->Uninstall();
}

TEST_F(CrashSDKTest, StartUploadsNewestAllowedReportsAndDeletesOn200) {
  // Deliberately out of order, so that the result depends on sorting by crash time and not on the
  // order in which the files were created.
  const char* times[] = {"20260101000001", "20260101000005", "20260101000003",
                         "20260101000002", "20260101000004"};
  for (const char* t : times)
    Put(ReportName(t));
  Put(".crash_desc_info", "");  // hidden: never sent
  Put(".hidden_20260101000009", "x");
  Put("not_a_report.crash");
  config_.maxUploadCount = 3;
  Proxy();
  ASSERT_TRUE(server_.WaitForCount(3));
  // Eight files were put there and three reports go, which leaves five. The two unsent reports
  // stay because five reports are below the ten that may wait.
  ASSERT_TRUE(WaitForFiles(5));
  EXPECT_THAT(Files(), UnorderedElementsAre(
                           ".crash_desc_info", ".hidden_20260101000009",
                           "not_a_report.crash", ReportName("20260101000001"),
                           ReportName("20260101000002")));
  // Gives a surplus fourth upload time to show up before the count is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(3, server_.Count());
  std::vector<std::string> sent;
  for (int i = 1; i <= 3; ++i)
    sent.push_back(server_.Read(i, ".name"));
  // The uploads run concurrently, so the server may see them in any order.
  EXPECT_THAT(sent, UnorderedElementsAre(ReportName("20260101000005"),
                                         ReportName("20260101000004"),
                                         ReportName("20260101000003")));
}

TEST_F(CrashSDKTest, UploadCountLimits) {
  struct Case {
    int32_t max;
    int sent;
  };
  int before = 0;
  // Four reports each time: -1 means no limit, so all four go; 0 sends none; -5 is turned into 0
  // by InitSDK and also sends none. `before` carries the server's running count from one case to
  // the next.
  for (const Case& c : {Case{-1, 4}, Case{0, 0}, Case{-5, 0}}) {
    ::test::ScopedTempDir dir;
    for (const char* t : {"20260101000001", "20260101000002", "20260101000003",
                          "20260101000004"}) {
      ASSERT_TRUE(::test::WriteStringToFile(dir.path() + "/" + ReportName(t),
                                            "report"));
    }
    // A new reporter for each case, since a reporter takes its settings only once.
    auto sdk = std::make_shared<CrashSDK>();
    sdk->SetCaptureForTesting(std::make_shared<FakeCapture>());
    CrashSDKConfig config = config_;
    config.crashDir = dir.path();
    config.maxUploadCount = c.max;
    CreateCrashSDKProxy(sdk, config, info_);
    if (c.sent > 0) {
      EXPECT_TRUE(server_.WaitForCount(before + c.sent)) << c.max;
    }
    // Let the worker finish whatever it was given.
    sdk->SetCaptureForTesting(nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(before + c.sent, server_.Count()) << c.max;
    before = server_.Count();
  }
}

TEST_F(CrashSDKTest, NoUrlSendsNothingAndKeepsReports) {
  Put(ReportName("20260101000001"));
  config_.uploadUrl = "";
  Proxy();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(0, server_.Count());
  EXPECT_EQ(1u, Files().size());
}

// Reports that cannot be sent wait for a later run, but only the newest
// ten: older ones are removed at start, with or without an address. What
// is not a report (another name, a link with a report's name) is neither
// counted, removed nor sent.
TEST_F(CrashSDKTest, AtMostTheTenNewestReportsWait) {
  const std::string secret = dir_.path() + "/secret";
  ASSERT_TRUE(::test::WriteStringToFile(secret, "not for the server"));
  for (const char* url : {"", "with address"}) {
    SCOPED_TRACE(url);
    ::test::ScopedTempDir dir;
    std::vector<std::string> kept = {"notes.txt", ReportName("20260101000059")};
    ASSERT_TRUE(::test::WriteStringToFile(dir.path() + "/notes.txt", "x"));
    // The link carries the latest time of all. If it were taken for a report, it would be the
    // first to be sent and would push a real one out of the newest ten.
    ASSERT_EQ(
        0, symlink(secret.c_str(),
                   (dir.path() + "/" + ReportName("20260101000059")).c_str()));
    for (int i = 1; i <= 12; ++i) {
      char stamp[16];
      // Twelve digits plus two from the counter, so 3 gives 20260101000003. That is 14 characters
      // and a terminator, which fits the 16 bytes.
      snprintf(stamp, sizeof(stamp), "202601010000%02d", i);
      ASSERT_TRUE(::test::WriteStringToFile(
          dir.path() + "/" + ReportName(stamp), "report"));
      // Without an address, reports 3 to 12 must remain, as 1 and 2 are the oldest beyond ten.
      // With an address, the ten are sent and deleted, so none is expected to stay.
      if (i > 2 && *url == 0)
        kept.push_back(ReportName(stamp));
    }
    auto sdk = std::make_shared<CrashSDK>();
    sdk->SetCaptureForTesting(std::make_shared<FakeCapture>());
    CrashSDKConfig config = config_;
    config.crashDir = dir.path();
    config.uploadUrl = *url ? server_.Url() : "";
    const int before = server_.Count();
    CreateCrashSDKProxy(sdk, config, info_);
    if (*url) {
      // The ten newest are sent (and removed once the server has them);
      // the two oldest would never be: they go at once.
      EXPECT_TRUE(server_.WaitForCount(before + 10));
      // Two entries are left at the end, the note and the link. The deletions follow the answers,
      // so the folder is polled until they are done.
      for (int i = 0; i < 500 && ::test::ListDir(dir.path()).size() > 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    sdk->SetCaptureForTesting(nullptr);
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, ::test::ListDir(dir.path()));
    EXPECT_EQ("not for the server", ::test::ReadFileToString(secret));
    for (int i = before + 1; i <= server_.Count(); ++i)
      EXPECT_NE(ReportName("20260101000059"), server_.Read(i, ".name"));
  }
}

TEST_F(CrashSDKTest, InitNeverWaitsOnTheNetwork) {
  Put(ReportName("20260101000001"));
  config_.uploadUrl = server_.Url("/hold/upload");
  const auto start = std::chrono::steady_clock::now();
  Proxy();
  // The server holds back its answer until Release, further down. If InitSDK waited for the
  // upload, Proxy() above could not have returned and the test would never get here.
  EXPECT_TRUE(server_.WaitForCount(1));  // the request is in, unanswered
  // A request that has merely arrived does not delete the report; that takes the 200 sent after
  // Release.
  EXPECT_EQ(1u, Files().size());
  server_.Release();
  EXPECT_TRUE(WaitForFiles(0));
  (void)start;
}

TEST_F(CrashSDKTest, ReadsAndDeletesThePreviousRunsLine) {
  // The digest is taken over the two indexes, the depth and the empty text fields, joined by
  // commas in the same way as the stack id checked in the callback tests.
  const std::string line = "TavoLivePusher|1700000000|0|a.crash|" + crash_dir_ +
                           "/a.crash|0|id|-1|-1|7|||" + Md5Hex("-1,-1,7,,,") +
                           "|\n";
  Put(".crash_desc_info", line);
  Proxy();
  const CrashDescInfo* last = sdk_->GetLastCrashDescInfo();
  EXPECT_EQ("TavoLivePusher", last->crashModule);
  EXPECT_EQ(7, last->stackDeep);
  EXPECT_EQ("", last->crashTag);
  // Reading the line also removes it, so the same crash is not reported again at the start after
  // this one.
  EXPECT_TRUE(Files().empty());
}

// A link at the line's name is neither read nor removed.
TEST_F(CrashSDKTest, ALinkAtTheLinesNameIsLeftAlone) {
  const std::string target = dir_.path() + "/line";
  const std::string line = "TavoLivePusher|1700000000|0|a.crash|" + crash_dir_ +
                           "/a.crash|0|id|-1|-1|7|||" + Md5Hex("-1,-1,7,,,") +
                           "|\n";
  ASSERT_TRUE(::test::WriteStringToFile(target, line));
  ASSERT_EQ(
      0, symlink(target.c_str(), (crash_dir_ + "/.crash_desc_info").c_str()));
  Proxy();
  EXPECT_EQ("", sdk_->GetLastCrashDescInfo()->crashModule);
  // The link itself is still in the folder, and the file it points to, which lies outside that
  // folder, keeps its content.
  EXPECT_EQ(std::vector<std::string>{".crash_desc_info"}, Files());
  EXPECT_EQ(line, ::test::ReadFileToString(target));
}

class CrashCallbackTest : public CrashSDKTest {
 protected:
  // A report as the capture leaves it, and its descriptor.
  std::shared_ptr<CrashFileDescriptor> Report() {
    auto descriptor = std::make_shared<CrashFileDescriptor>(crash_dir_);
    // The name is made with the reporter as the source of information, so the tests call Proxy(),
    // which initialises it, before Report().
    descriptor->MakeName(1700000000, *sdk_);
    EXPECT_TRUE(
        ::test::WriteStringToFile(descriptor->GetFullPath(), "the report"));
    return descriptor;
  }
  // Calls OnCrash directly on the test's thread. When it returns, the callbacks have run and an
  // upload has ended, so results can be checked without waiting. The module is passed by value
  // because OnCrash takes a modifiable reference.
  void Crash(std::string module,
             CaptureResult result,
             std::shared_ptr<CrashFileDescriptor> descriptor) {
    // stackId is left empty so that OnCrash has to work it out from the fields set here.
    CrashStackInfo stack;
    stack.appFirstIndex = 3;
    stack.moduleFirstIndex = 5;
    stack.stackDeep = 20;
    stack.crashTag = "abc";
    stack.crashMsg = "x";
    sdk_->OnCrash(module, kCrashTypeSignal, result, stack, descriptor);
  }
};

TEST_F(CrashCallbackTest, OnlyProxiesOfTheModuleAreToldAndReportSentOnce) {
  auto pusher = Proxy();
  auto other = Proxy();
  pusher->AddFilterModule("TavoLivePusher");
  std::vector<CrashDescInfo> pusher_seen, other_seen;
  pusher->SetCallback(
      [&](const CrashDescInfo& r) { pusher_seen.push_back(r); });
  other->SetCallback([&](const CrashDescInfo& r) { other_seen.push_back(r); });
  ASSERT_TRUE(pusher->Install());
  ASSERT_TRUE(other->Install());
  auto descriptor = Report();
  Crash("TavoLivePusher", kCaptureResultWritten, descriptor);
  ASSERT_EQ(1u, pusher_seen.size());
  EXPECT_TRUE(other_seen.empty());
  // The stack id is the digest of the indexes 3 and 5, the depth 20, the tag and the message,
  // joined by commas; the crash id is the digest of the uid followed directly by the report's
  // path.
  EXPECT_EQ(Md5Hex("3,5,20,abc,x,"), pusher_seen[0].stackId);
  EXPECT_EQ(Md5Hex("uid-1" + descriptor->GetFullPath()),
            pusher_seen[0].crashId);
  // No wait is needed: at a crash the upload is synchronous, unlike the one at start.
  EXPECT_EQ(1, server_.Count());
  EXPECT_EQ("the report", server_.Read(1, ".file"));
  // Deleted after the 200; the line stays for the next start.
  EXPECT_THAT(Files(), ElementsAre(".crash_desc_info"));
  pusher->Uninstall();
  other->Uninstall();
}

TEST_F(CrashCallbackTest, UnwrittenOrFailedReportIsKept) {
  auto proxy = Proxy();
  proxy->AddFilterModule("TavoLivePusher");
  int told = 0;
  proxy->SetCallback([&](const CrashDescInfo&) { ++told; });
  ASSERT_TRUE(proxy->Install());
  // Result 1: recorded and told, nothing sent.
  Crash("TavoLivePusher", kCaptureResultNotWritten, Report());
  EXPECT_EQ(1, told);
  EXPECT_EQ(0, server_.Count());
  // The report and the description line. The report was not marked as written, so it is neither
  // uploaded nor deleted.
  EXPECT_EQ(2u, Files().size());
  // An empty module: no line, no one told.
  Crash("", kCaptureResultWritten, Report());
  EXPECT_EQ(1, told);
  // sdk_ outlives the test body, and an installed proxy would stay in it with a callback that
  // refers to the local `told`.
  proxy->Uninstall();
}

TEST_F(CrashCallbackTest, GivesUpAtTheTimeOutAndKeepsTheReport) {
  config_.uploadUrl = server_.Url("/d6000/upload");
  auto proxy = Proxy();
  ASSERT_TRUE(proxy->Install());
  const auto start = std::chrono::steady_clock::now();
  Crash("TavoSDK_Lumora", kCaptureResultWritten, Report());
  const auto waited = std::chrono::steady_clock::now() - start;
  // The limits surround the 5000 ms of kCrashUploadTimeoutMs. Returning earlier would mean that
  // the upload was not given its full time, and returning later that the call went on waiting.
  EXPECT_GE(waited, std::chrono::milliseconds(4900));
  EXPECT_LT(waited, std::chrono::milliseconds(5900));
  // The description line and the report, which is kept because no 200 arrived in time.
  EXPECT_EQ(2u, Files().size());
  proxy->Uninstall();
}

// Calls `hook` once, from inside the logging of the line holding `text`.
struct LogHook {
  std::string text;
  std::function<void()> hook;
  std::vector<std::string> lines;
  bool fired = false;

  static void Sink(void* self, int32_t, const char*, const char* message) {
    auto* h = static_cast<LogHook*>(self);
    h->lines.push_back(message);
    if (!h->fired && std::string(message).find(h->text) != std::string::npos) {
      // Set before the hook runs, because the hook logs too and comes back into this function; a
      // matching line would otherwise start it again.
      h->fired = true;
      h->hook();
    }
  }
};

TEST_F(CrashCallbackTest, CrashWhileHoldingTheProxyLockDoesNotDeadlock) {
  auto proxy = Proxy();
  proxy->AddFilterModule("TavoLivePusher");
  ASSERT_TRUE(proxy->AddBusinessInfo("k", "v"));
  int told = 0;
  proxy->SetCallback([&](const CrashDescInfo&) { ++told; });
  ASSERT_TRUE(proxy->Install());
  auto descriptor = Report();
  // A value the call cannot plausibly give, so a hook that never ran is not mistaken for the
  // expected 0.
  size_t nested_modules = 99;
  // A crash raised while this thread reads the proxies under their lock.
  LogHook hook;
  // GetBusinessInfo logs this text inside its loop over the proxies, so the hook runs on the same
  // thread with the proxy lock held.
  hook.text = "add proxy's businessinfo";
  hook.hook = [&] {
    std::pmr::monotonic_buffer_resource memory;
    nested_modules = sdk_->GetFilterModules(&memory).size();
    Crash("TavoLivePusher", kCaptureResultNotWritten, descriptor);
  };
  CrashLogger::Instance().SetSink(&LogHook::Sink, &hook);
  std::pmr::monotonic_buffer_resource memory;
  // The interrupted read goes on after the nested crash and still returns its one entry.
  EXPECT_EQ(1u, sdk_->GetBusinessInfo(&memory).size());
  // Detached before the later crash is raised, and before the local hook object is destroyed.
  CrashLogger::Instance().SetSink(nullptr, nullptr);
  ASSERT_TRUE(hook.fired);
  // The nested call finds its own thread holding the lock and gives up at once. That leaves only
  // the reporter's own module name, which is empty in a test program, so the list has no entries.
  EXPECT_EQ(0u, nested_modules);
  EXPECT_EQ(0, told);
  EXPECT_THAT(hook.lines,
              ::testing::Contains(::testing::HasSubstr(
                  "proxies busy at the crash, skip the notification")));
  // The line is written all the same.
  EXPECT_THAT(Files(), ::testing::Contains(".crash_desc_info"));
  // Outside the lock the proxy is told.
  Crash("TavoLivePusher", kCaptureResultNotWritten, descriptor);
  EXPECT_EQ(1, told);
  proxy->Uninstall();
}

}  // namespace
}  // namespace crash
}  // namespace avbase
