// The crash manager end to end: children of this test program start the
// manager (one through the engine), fault inside the fixture library and
// send their reports to a python3 HTTP server on 127.0.0.1.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "base/rtc_base/logging.h"
#include "core/cloud_config.h"
#include "core/common_params.h"
#include "core/event_msg.h"
#include "core/event_report.h"
#include "core/micro_core.h"
#include "core/plugin_interface.h"
#include "crash/tavo_crash_desc_info.h"
#include "crash/tavo_crash_log.h"
#include "crash/testing/tavo_live_pusher_fixture.h"
#include "crash/testing/upload_server.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/foundation/app_info.h"
#include "platform/foundation/user_defaults.h"
#include "pusher/crash_manager.h"
#include "pusher/native_live_pusher.h"
#include "pusher/testing/fake_plugin.h"
#include "testing/log_recorder.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace avcore {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr char kChildTest[] = "CrashManagerChild.Run";
constexpr char kCloudOn[] =
    R"({"code":0,"msg":"ok","config":{"sdk_config":{"crash_sdk_enabled":true}}})";

// ------------------------------------------------------------- the child

void WriteErr(const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    const ssize_t n = write(STDERR_FILENO, p, left);
    if (n <= 0)
      return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void CrashLogToStderr(void*, int32_t level, const char*, const char* text) {
  WriteErr("crashlog " + std::to_string(level) + " " + text + "\n");
}

void PrintEvent(const std::string& name, const std::string& json) {
  WriteErr("event " + name + " " + json + "\n");
}

int PendingReports(const std::string& dir) {
  int n = 0;
  for (const std::string& name : ::test::ListDir(dir))
    n += name[0] != '.';
  return n;
}

// The engine's log lines, to standard error.
class StderrLog : public rtc::LogSink {
 public:
  StderrLog() : rtc::LogSink(::test::kFrontEndLogChannel) {
    rtc::LogMessage::AddLogToStream(this, rtc::LS_INFO);
  }
  ~StderrLog() override { rtc::LogMessage::RemoveLogToStream(this); }
  void OnLogMessage(const std::string& message) override {
    WriteErr("log " + message +
             (message.empty() || message.back() != '\n' ? "\n" : ""));
  }
};

void OnAppEvent(int id, LivePusherCallbackData& data, void*) {
  if (static_cast<uint32_t>(id) == kEventReport)
    PrintEvent(data.text0, data.text1);
}

// Scenarios: "engine" starts the manager through InitWithConfig and
// faults; "engine_uninit" faults after UnInit; "manager" starts it alone
// and faults; "nobundle" does so with the application's folder elsewhere;
// "start" only starts and waits for the start-up uploads; "noparams" only
// starts, without the common parameters.
TEST(CrashManagerChild, Run) {
  const char* scenario_env = getenv("TAVO_CM_CHILD");
  if (!scenario_env)
    GTEST_SKIP() << "runs only as a child of CrashManagerEndToEndTest";
  const std::string scenario = scenario_env;
  const std::string work = getenv("TAVO_CM_WORK");
  const std::string url = getenv("TAVO_CM_URL");
  const std::string crash_dir = work + "/crash/";
  static StderrLog* log = new StderrLog();  // lives to the crash
  (void)log;

  platform::SetStandardUserDefaultsPath(work + "/defaults/user_defaults");
  avbase::crash::CrashLogger::Instance().SetSink(&CrashLogToStderr, nullptr);
  if (scenario == "nobundle") {
    platform::MainBundle bundle = platform::GetMainBundle();
    bundle.path = "/nonexistent-application-folder";
    platform::SetMainBundle(bundle);
  }
  if (scenario != "noparams") {
    CommonParams::Instance()->SetParams({{"app_id", "com.example.child"},
                                         {"app_v", "2.0"},
                                         {"device_id", "child-uid"}});
  }
  CommonParams::Instance()->SetCacheLogPath(work);
  SDKCommonConfig::Instance()->Set("crash_upload_url", url);

  if (scenario.rfind("engine", 0) == 0) {
    setenv("HOME", work.c_str(), 1);
    std::string cache = work;
    for (const char* part : {"/Library", "/Caches", "/TavoLivePusher_Cache/"}) {
      cache += part;
      mkdir(cache.c_str(), 0700);
    }
    ASSERT_TRUE(
        ::test::WriteStringToFile(cache + kCloudConfigCacheFile, kCloudOn));
    engine::NativeLivePusher pusher(engine::FakePluginSet<engine::FakePlugin>(
        {0, 1, 2, 3, 4, 5, 6, 7, 13}));
    // Events reach an application that gave its user data.
    static int app;
    ASSERT_EQ(0, pusher.InitWithConfig({}, &OnAppEvent, &app));
    if (scenario == "engine_uninit") {
      ASSERT_EQ(0, pusher.UnInit());
    }
    TavoFixtureNullWrite();
    WriteErr("still alive\n");
    return;
  }

  const std::string cache = work + "/cc/";
  mkdir(cache.c_str(), 0700);
  ASSERT_TRUE(
      ::test::WriteStringToFile(cache + kCloudConfigCacheFile, kCloudOn));
  CloudConfigManager::Instance()->Init(0, cache);
  MicroCoreHandler core;
  core.SetNotifyHandler([](std::shared_ptr<PluginMsg> msg) {
    if (auto e = std::dynamic_pointer_cast<ExEventMsg>(msg))
      PrintEvent(e->text0, e->text1);
    return 0;
  });
  SetEventReportCore(&core);
  {
    CrashManager manager;
    manager.Init();
    if (scenario == "noparams") {
      WriteErr(manager.installed() ? "installed\n" : "not installed\n");
    } else if (scenario == "start") {
      for (int i = 0; !url.empty() && i < 500 && PendingReports(crash_dir) > 0;
           ++i) {
        usleep(10 * 1000);
      }
      WriteErr("pending " + std::to_string(PendingReports(crash_dir)) + "\n");
    } else {
      TavoFixtureNullWrite();
      WriteErr("still alive\n");
    }
  }
  ClearEventReportCore(&core);
}

// ------------------------------------------------------------ the parent

struct ChildRun {
  int signal = 0;      // the signal that ended the child, if any
  int exit_code = -1;  // its exit status otherwise
  std::string log;
};

ChildRun RunChild(const std::string& scenario,
                  const std::string& work,
                  const std::string& url) {
  // Everything the child needs is made before fork.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (strncmp(*e, "ASAN_OPTIONS=", 13) != 0 &&
        strncmp(*e, "TAVO_CM_", 8) != 0)
      env.push_back(*e);
  }
  // The fault signals are the capture's, not the sanitizer's.
  env.push_back(
      "ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigfpe=0:"
      "handle_sigill=0:detect_leaks=0");
  env.push_back("TAVO_CM_CHILD=" + scenario);
  env.push_back("TAVO_CM_WORK=" + work);
  env.push_back("TAVO_CM_URL=" + url);
  std::vector<char*> envp;
  for (std::string& e : env)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  char exe[4096];
  const ssize_t length = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  if (length <= 0)
    return {};
  exe[length] = '\0';
  std::string filter = std::string("--gtest_filter=") + kChildTest;
  char* argv[] = {exe, filter.data(), nullptr};
  const std::string log_path = work + "/child.log";

  const pid_t pid = fork();
  if (pid == 0) {
    const int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(log, STDOUT_FILENO);
    dup2(log, STDERR_FILENO);
    execve(exe, argv, envp.data());
    _exit(127);
  }
  int status = 0;
  EXPECT_EQ(pid, waitpid(pid, &status, 0));
  ChildRun run;
  run.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.log = ::test::ReadFileToString(log_path);
  EXPECT_THAT(run.log, Not(HasSubstr("Sanitizer")));
  EXPECT_THAT(run.log, Not(HasSubstr("runtime error:")));
  return run;
}

std::vector<std::string> Reports(const std::string& crash_dir) {
  std::vector<std::string> reports;
  for (const std::string& name : ::test::ListDir(crash_dir)) {
    if (name[0] != '.')
      reports.push_back(name);
  }
  return reports;
}

// The server answers after 1 s, so the crash is handled (and the event
// delivered by the engine's queue) while the upload is out.
TEST(CrashManagerEndToEndTest, EngineCrashIsReportedAndUploaded) {
  avbase::crash::test::UploadServer server(200, 1000);
  ::test::ScopedTempDir work;
  const std::string crash_dir = work.path() + "/crash";
  ChildRun run = RunChild("engine", work.path(), server.Url());
  EXPECT_EQ(SIGSEGV, run.signal) << run.log;
  EXPECT_THAT(run.log, HasSubstr("event sdkCrashInstalled {\"build_info\""));
  EXPECT_THAT(run.log, HasSubstr("event sdkCrashCaptured {\"build_info\""));
  ASSERT_EQ(1, server.Count()) << run.log;
  const std::string report = server.Read(1, ".file");
  EXPECT_THAT(report, HasSubstr("Incident Identifier:"));
  EXPECT_THAT(report, HasSubstr("yq_none_build_id"));
  EXPECT_THAT(report, HasSubstr("yq_none_crash_dir"));
  EXPECT_THAT(Reports(crash_dir), IsEmpty());
  avbase::crash::CrashDescInfo line;
  ASSERT_TRUE(avbase::crash::parseCrashDescContent(
      ::test::ReadFileToString(crash_dir + "/.crash_desc_info"), &line));
  EXPECT_EQ("TavoLivePusher", line.crashModule);
  EXPECT_EQ(server.Read(1, ".name"), line.fileName);
  EXPECT_THAT(run.log, HasSubstr(R"(\"crash_file_name\":\")" + line.fileName));
}

// UnInit drops the manager, which takes the capture down with it.
TEST(CrashManagerEndToEndTest, UnInitUninstallsTheCapture) {
  ::test::ScopedTempDir work;
  ChildRun run = RunChild("engine_uninit", work.path(), "");
  EXPECT_EQ(SIGSEGV, run.signal) << run.log;
  EXPECT_THAT(run.log, HasSubstr("install crash handler success!"));
  EXPECT_THAT(run.log, HasSubstr("uninstall crash handler"));
  EXPECT_THAT(run.log, Not(HasSubstr("signal = 11")));
  EXPECT_THAT(Reports(work.path() + "/crash"), IsEmpty());
}

// Common parameters never set (a fresh process): nothing is installed.
TEST(CrashManagerEndToEndTest, NoCommonParametersInstallsNothing) {
  ::test::ScopedTempDir work;
  ChildRun run = RunChild("noparams", work.path(), "");
  EXPECT_EQ(0, run.exit_code) << run.log;
  EXPECT_THAT(run.log, HasSubstr("common instance not initialized!!!"));
  EXPECT_THAT(run.log, HasSubstr("not installed"));
  EXPECT_THAT(run.log, Not(HasSubstr("event sdkCrashInstalled")));
}

// A server slower than the crash-time wait: the report stays, and the next
// start reports the crash and sends it.
TEST(CrashManagerEndToEndTest, SlowServerLeavesTheCrashForTheNextStart) {
  ::test::ScopedTempDir work;
  const std::string crash_dir = work.path() + "/crash";
  std::string report;
  {
    avbase::crash::test::UploadServer slow(200, 6000);
    ChildRun run = RunChild("manager", work.path(), slow.Url());
    EXPECT_EQ(SIGSEGV, run.signal) << run.log;
    EXPECT_THAT(run.log, HasSubstr("crash upload: 408 Request Timeout"));
    EXPECT_THAT(run.log, HasSubstr("event sdkCrashCaptured "));
    std::vector<std::string> left = Reports(crash_dir);
    ASSERT_EQ(1u, left.size()) << run.log;
    report = left[0];
  }
  avbase::crash::test::UploadServer server;
  ChildRun next = RunChild("start", work.path(), server.Url());
  EXPECT_EQ(0, next.exit_code) << next.log;
  EXPECT_THAT(next.log, HasSubstr("event sdkLastExitWithCrash "));
  EXPECT_THAT(next.log,
              HasSubstr(R"(\"crash_file_name\":\")" + report + R"(\")"));
  EXPECT_THAT(next.log, HasSubstr(R"(\"crash_module\":\"TavoLivePusher\")"));
  EXPECT_THAT(next.log, HasSubstr("exit crash last time! "));
  EXPECT_THAT(next.log, HasSubstr("pending 0"));
  ASSERT_EQ(1, server.Count());
  EXPECT_EQ(report, server.Read(1, ".name"));
  EXPECT_THAT(::test::ListDir(crash_dir), IsEmpty());
}

// No frame inside the application: empty tag and message, still reported
// at the next start. (The stack summary is JSON inside JSON inside the
// event's JSON: its quotes arrive escaped twice.)
TEST(CrashManagerEndToEndTest, CrashOutsideTheApplicationIsReportedNextStart) {
  ::test::ScopedTempDir work;
  ChildRun run = RunChild("nobundle", work.path(), "");
  EXPECT_EQ(SIGSEGV, run.signal) << run.log;
  ChildRun next = RunChild("start", work.path(), "");
  EXPECT_EQ(0, next.exit_code) << next.log;
  EXPECT_THAT(next.log, HasSubstr("event sdkLastExitWithCrash "));
  EXPECT_THAT(
      next.log,
      HasSubstr(R"(\\\"crash_msg\\\":\\\"\\\",\\\"crash_tag\\\":\\\"\\\")"));
  EXPECT_THAT(next.log, Not(HasSubstr("exit normally last time")));
}

}  // namespace
}  // namespace avcore
