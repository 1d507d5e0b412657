// The reporter end to end: children fault with the reporter installed and
// send their reports to a python3 HTTP server on 127.0.0.1.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "crash/tavo_crash_desc_info.h"
#include "crash/testing/upload_server.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/temp_dir.h"

namespace avbase {
namespace crash {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

struct ChildRun {
  int signal = 0;      // the signal that ended the child, if any
  int exit_code = -1;  // its exit status otherwise
  std::string log;
};

ChildRun RunReporterChild(const std::string& scenario,
                          const std::string& work,
                          const std::string& url) {
  const std::string err_path = work + "/stderr";
  const pid_t pid = fork();
  if (pid == 0) {
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(err, STDERR_FILENO);
    execl(TAVO_CRASH_CHILD, TAVO_CRASH_CHILD, scenario.c_str(), work.c_str(),
          url.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  EXPECT_EQ(pid, waitpid(pid, &status, 0));
  ChildRun run;
  run.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.log = ::test::ReadFileToString(err_path);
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

// Answers after 1 s, so the crash is handled while the request is out.
TEST(CrashReporterChildTest, UploadsAtTheCrashAndDeletesOn200) {
  test::UploadServer server(200, 1000);
  ::test::ScopedTempDir work;
  const std::string crash_dir = work.path() + "/crash";
  ChildRun run = RunReporterChild("reporter", work.path(), server.Url());
  EXPECT_EQ(SIGSEGV, run.signal) << run.log;
  EXPECT_THAT(run.log, HasSubstr("told module=TavoLivePusher"));
  ASSERT_EQ(1, server.Count()) << run.log;
  EXPECT_THAT(server.Read(1, ".file"), HasSubstr("Incident Identifier:"));
  EXPECT_THAT(Reports(crash_dir), IsEmpty());
  CrashDescInfo line;
  ASSERT_TRUE(parseCrashDescContent(
      ::test::ReadFileToString(crash_dir + "/.crash_desc_info"), &line));
  EXPECT_EQ("TavoLivePusher", line.crashModule);
  EXPECT_EQ(server.Read(1, ".name"), line.fileName);
  EXPECT_EQ(0, line.captureResult);
  EXPECT_FALSE(line.crashTag.empty());
}

// A server slower than the crash-time wait: the report stays and goes out
// at the next start, with the previous crash read back.
TEST(CrashReporterChildTest, SlowServerKeepsTheReportForTheNextStart) {
  ::test::ScopedTempDir work;
  const std::string crash_dir = work.path() + "/crash";
  std::string report;
  {
    test::UploadServer slow(200, 6000);
    ChildRun run = RunReporterChild("reporter", work.path(), slow.Url());
    EXPECT_EQ(SIGSEGV, run.signal) << run.log;
    EXPECT_THAT(run.log, HasSubstr("crash upload: 408 Request Timeout"));
    std::vector<std::string> left = Reports(crash_dir);
    ASSERT_EQ(1u, left.size()) << run.log;
    report = left[0];
  }
  test::UploadServer server;
  ChildRun next = RunReporterChild("reporter_start", work.path(), server.Url());
  EXPECT_EQ(0, next.exit_code) << next.log;
  EXPECT_THAT(next.log,
              HasSubstr("last module=TavoLivePusher type=0 result=0"));
  EXPECT_THAT(next.log, HasSubstr("file=" + report));
  EXPECT_THAT(next.log, HasSubstr("pending 0"));
  ASSERT_EQ(1, server.Count());
  EXPECT_EQ(report, server.Read(1, ".name"));
  EXPECT_THAT(::test::ListDir(crash_dir), IsEmpty());
}

// No frame inside the application: empty tag and message, still read back
// at the next start.
TEST(CrashReporterChildTest, CrashOutsideTheApplicationIsReadBack) {
  ::test::ScopedTempDir work;
  ChildRun run = RunReporterChild("reporter_nobundle", work.path(), "");
  EXPECT_EQ(SIGSEGV, run.signal) << run.log;
  // No address: the report stays.
  EXPECT_EQ(1u, Reports(work.path() + "/crash").size());
  ChildRun next = RunReporterChild("reporter_start", work.path(), "");
  EXPECT_THAT(
      next.log,
      HasSubstr("last module=TavoLivePusher type=0 result=0 tag= msg= "));
  EXPECT_THAT(next.log, Not(HasSubstr("last module= ")));
}

}  // namespace
}  // namespace crash
}  // namespace avbase
