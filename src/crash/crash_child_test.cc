// Real crashes in child processes: each test runs tavo_crash_child (built
// without sanitizers) with a scenario, then checks how it died and the
// report it left in its crash folder.
#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/peer_check.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct ChildRun {
  bool signaled = false;
  int signal = 0;
  int exit_code = -1;
  std::string log;                   // standard error
  std::vector<std::string> reports;  // the crash folder's files
  bool traced = false;               // the child stopped for its tracer
};

// Runs the child to its end. With `kill_with` the parent waits until the
// child says it is ready, then sends that signal. With `traced` the parent
// traces the child as a debugger would, passing every signal on.
ChildRun RunChild(const std::string& scenario,
                  int kill_with = 0,
                  bool traced = false) {
  test::ScopedTempDir work;
  const std::string err_path = work.path() + "/stderr";
  int ready[2];
  EXPECT_EQ(0, pipe(ready));
  const pid_t pid = fork();
  if (pid == 0) {
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(err, STDERR_FILENO);
    dup2(ready[1], STDOUT_FILENO);
    close(ready[0]);
    if (traced)
      ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    execl(TAVO_CRASH_CHILD, TAVO_CRASH_CHILD, scenario.c_str(),
          work.path().c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(ready[1]);
  if (kill_with) {
    char byte = 0;
    EXPECT_EQ(1, read(ready[0], &byte, 1)) << "child never got ready";
    kill(pid, kill_with);
  }
  int status = 0;
  bool exec_stop = traced;
  bool traced_stops = false;
  for (;;) {
    EXPECT_EQ(pid, waitpid(pid, &status, 0));
    if (!WIFSTOPPED(status))
      break;
    traced_stops = true;
    // The stop at exec is the tracer's own; every other stop is a signal
    // on its way to the child.
    const int pass = exec_stop ? 0 : WSTOPSIG(status);
    exec_stop = false;
    ptrace(PTRACE_CONT, pid, nullptr,
           reinterpret_cast<void*>(static_cast<intptr_t>(pass)));
  }
  close(ready[0]);
  ChildRun run;
  run.traced = traced_stops;
  run.signaled = WIFSIGNALED(status);
  run.signal = run.signaled ? WTERMSIG(status) : 0;
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.log = test::ReadFileToString(err_path);
  for (const std::string& name : test::ListDir(work.path() + "/crash"))
    run.reports.push_back(
        test::ReadFileToString(work.path() + "/crash/" + name));
  return run;
}

// The value of a "key:   value" header line ("" when absent).
std::string Field(const std::string& report, const std::string& key) {
  std::istringstream in(report);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) {
      size_t value = line.find_first_not_of(' ', key.size() + 1);
      return value == std::string::npos ? "" : line.substr(value);
    }
  }
  return "";
}

// The lines after `header` up to the next empty line.
std::vector<std::string> Block(const std::string& report,
                               const std::string& header) {
  std::vector<std::string> lines;
  size_t at = report.find(header + "\n");
  if (at == std::string::npos)
    return lines;
  std::istringstream in(report.substr(at + header.size() + 1));
  std::string line;
  while (std::getline(in, line) && !line.empty())
    lines.push_back(line);
  return lines;
}

struct Scenario {
  const char* name;
  int signal;             // how the child must die
  const char* exception;  // "Exception Type"
  const char* codes;      // "Exception Codes", or "" to skip
};

TEST(CrashChildTest, SignalsInTheSdkAreReported) {
  const Scenario kScenarios[] = {
      {"null_write", SIGSEGV, "EXC_BAD_ACCESS (SIGSEGV)",
       "0x000000000000000b, 0x0000000000000001"},
      {"sigbus", SIGBUS, "EXC_BAD_ACCESS (SIGBUS)",
       "0x0000000000000007, 0x0000000000000002"},
      {"divide", SIGFPE, "EXC_ARITHMETIC (SIGFPE)",
       "0x0000000000000008, 0x0000000000000001"},
      {"trap", SIGILL, "EXC_BAD_INSTRUCTION (SIGILL)", ""},
      {"int3", SIGTRAP, "EXC_BREAKPOINT (SIGTRAP)", ""},
      {"abort", SIGABRT, "EXC_CRASH (SIGABRT)",
       "0x0000000000000006, 0xfffffffffffffffa"},
      {"overflow_main", SIGSEGV, "EXC_BAD_ACCESS (SIGSEGV)", ""},
      {"overflow_thread", SIGSEGV, "EXC_BAD_ACCESS (SIGSEGV)", ""},
  };
  for (const Scenario& s : kScenarios) {
    SCOPED_TRACE(s.name);
    ChildRun run = RunChild(s.name);
    EXPECT_TRUE(run.signaled);
    EXPECT_EQ(s.signal, run.signal);
    ASSERT_EQ(1u, run.reports.size()) << run.log;
    const std::string& report = run.reports[0];
    EXPECT_EQ(s.exception, Field(report, "Exception Type"));
    if (s.codes[0]) {
      EXPECT_EQ(s.codes, Field(report, "Exception Codes"));
    }
    const std::vector<std::string> stack =
        Block(report, "Last Exception Backtrace:");
    ASSERT_FALSE(stack.empty());
    EXPECT_THAT(report, HasSubstr("libTavoLivePusherFixture.so"));
    EXPECT_THAT(run.log,
                HasSubstr("callback type=0 result=0 module=TavoLivePusher"));
    EXPECT_THAT(run.log, Not(HasSubstr("still alive")));
  }
}

TEST(CrashChildTest, UncaughtExceptionThenAbortOfTheSameCrash) {
  ChildRun run = RunChild("throw");
  EXPECT_EQ(SIGABRT, run.signal);
  ASSERT_EQ(1u, run.reports.size()) << run.log;
  const std::string& report = run.reports[0];
  EXPECT_EQ("EXC_CRASH (SIGABRT)", Field(report, "Exception Type"));
  EXPECT_EQ("0x0000000000000006, 0x0000000000000000",
            Field(report, "Exception Codes"));
  EXPECT_THAT(report, HasSubstr("\n\nApplication Specific Information:\n*** "
                                "Terminating app due to uncaught exception "
                                "'std::runtime_error', reason: 'boom'\n\nLast "
                                "Exception Backtrace:\n"));
  EXPECT_THAT(run.log, HasSubstr("callback type=2 result=0"));
  EXPECT_THAT(run.log, HasSubstr("TavoSignalHandler::already had crash "
                                 "happend, signal: 6"));
}

TEST(CrashChildTest, FailedAllocationUnderAddressSpaceLimit) {
  ChildRun run = RunChild("new_fail");
  EXPECT_EQ(SIGABRT, run.signal);
  ASSERT_EQ(1u, run.reports.size()) << run.log;
  EXPECT_EQ("EXC_CRASH (SIGABRT)", Field(run.reports[0], "Exception Type"));
  EXPECT_EQ("0x0000000000000006, 0x0000000000000000",
            Field(run.reports[0], "Exception Codes"));
  EXPECT_THAT(run.log, HasSubstr("callback type=1 result=0"));
  EXPECT_THAT(run.log,
              HasSubstr("TavoNSExceptionHandler::already had crash happend"));
}

TEST(CrashChildTest, CrashesOutsideTheSdkOrIgnoredWriteNothing) {
  ChildRun fault = RunChild("main_fault");
  EXPECT_EQ(SIGSEGV, fault.signal);
  EXPECT_TRUE(fault.reports.empty());
  EXPECT_THAT(fault.log, Not(HasSubstr("callback")));

  // A host that ignores SIGPIPE keeps ignoring it.
  ChildRun pipe = RunChild("sigpipe_ignored");
  EXPECT_FALSE(pipe.signaled);
  EXPECT_EQ(0, pipe.exit_code);
  EXPECT_TRUE(pipe.reports.empty());
  EXPECT_THAT(pipe.log, HasSubstr("write failed with EPIPE"));
}

TEST(CrashChildTest, SignalSentByAnotherProcess) {
  ChildRun run = RunChild("wait", SIGSEGV);
  EXPECT_EQ(SIGSEGV, run.signal);
  ASSERT_EQ(1u, run.reports.size()) << run.log;
  // Sent, not raised by a fault: no exception type stands for it.
  EXPECT_EQ("EXC_CRASH (SIGSEGV)", Field(run.reports[0], "Exception Type"));
  EXPECT_EQ("0x000000000000000b, 0x0000000000000000",
            Field(run.reports[0], "Exception Codes"));
}

TEST(CrashChildTest, TwoThreadsFaultingTogetherGiveOneReport) {
  // The child keeps its report open until the second thread met the claim:
  // that thread logs once and waits instead of faulting again and again.
  ChildRun run = RunChild("two_threads");
  EXPECT_EQ(SIGSEGV, run.signal);
  EXPECT_EQ(1u, run.reports.size()) << run.log;
  size_t refusals = 0;
  for (size_t at = 0; (at = run.log.find("TavoSignalHandler::already had "
                                         "crash happend, signal: 11",
                                         at)) != std::string::npos;
       ++at) {
    ++refusals;
  }
  EXPECT_EQ(1u, refusals) << run.log;
}

TEST(CrashChildTest, WatchdogEndsAStalledHandler) {
  // The callback never returns; the child's watchdog is cut to 1 s. The
  // report was finished before the callback ran.
  ChildRun run = RunChild("stall");
  EXPECT_EQ(SIGALRM, run.signal);
  ASSERT_EQ(1u, run.reports.size()) << run.log;
  EXPECT_THAT(run.reports[0], HasSubstr("\nUser Info:\n{\n"));
}

TEST(CrashChildTest, UnderADebuggerFaultsAreReportedAsCrashes) {
  // A traced process records no exception type: a kernel fault keeps
  // EXC_CRASH beside its real signal and codes.
  ChildRun run = RunChild("null_write", 0, /*traced=*/true);
  if (!run.traced)
    GTEST_SKIP() << "tracing not permitted here";
  EXPECT_THAT(run.log, HasSubstr("Debug running, skip mach exception"));
  EXPECT_EQ(SIGSEGV, run.signal);
  ASSERT_EQ(1u, run.reports.size()) << run.log;
  EXPECT_EQ("EXC_CRASH (SIGSEGV)", Field(run.reports[0], "Exception Type"));
  EXPECT_EQ("0x000000000000000b, 0x0000000000000001",
            Field(run.reports[0], "Exception Codes"));
}

TEST(CrashChildTest, PreviousPlainHandlerRunsAndTheProcessStillEnds) {
  ChildRun run = RunChild("abort_previous_handler");
  EXPECT_EQ(SIGABRT, run.signal);
  EXPECT_EQ(1u, run.reports.size());
  EXPECT_THAT(run.log, HasSubstr("previous SIGABRT handler"));
}

// Address of the code segment in the file, as readelf shows it.
uint64_t ExecutableSegmentAddress(const std::string& path) {
  int code = 0;
  std::istringstream in(test::RunProgram({"readelf", "-lW", path}, &code));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string type, offset, vaddr;
    fields >> type >> offset >> vaddr;
    if (type == "LOAD" && line.find(" R E ") != std::string::npos)
      return std::strtoull(vaddr.c_str(), nullptr, 16);
  }
  return 0;
}

std::string FunctionAt(const std::string& path, uint64_t address) {
  int code = 0;
  std::ostringstream hex;
  hex << std::hex << "0x" << address;
  std::string out =
      test::RunProgram({"addr2line", "-f", "-e", path, hex.str()}, &code);
  return out.substr(0, out.find('\n'));
}

TEST(CrashChildTest, FramesAndImagesMatchTheBinaryTools) {
  if (!test::ProgramAvailable("addr2line") ||
      !test::ProgramAvailable("readelf")) {
    TAVO_REQUIRE_PEERS("binutils missing");
  }
  ChildRun run = RunChild("null_write");
  ASSERT_EQ(1u, run.reports.size());
  const std::string& report = run.reports[0];
  const std::string fixture = TAVO_CRASH_FIXTURE;
  const uint64_t segment = ExecutableSegmentAddress(fixture);

  // The crashing frame (a program counter) and, in the named idle thread, a
  // return address (looked up one byte earlier).
  const std::vector<std::string> crashed =
      Block(report, "Last Exception Backtrace:");
  ASSERT_FALSE(crashed.empty());
  ASSERT_THAT(crashed[0], HasSubstr("libTavoLivePusherFixture.so"));
  const uint64_t crash_offset =
      std::strtoull(crashed[0].substr(59).c_str(), nullptr, 10);
  EXPECT_EQ("TavoFixtureNullWrite",
            FunctionAt(fixture, segment + crash_offset));

  size_t idle = report.find("name:  TavoIdleWorker\n");
  ASSERT_NE(std::string::npos, idle);
  const std::string idle_header =
      report.substr(report.rfind('\n', idle) + 1,
                    report.find('\n', idle) - report.rfind('\n', idle) - 1);
  const std::string thread_line =
      idle_header.substr(0, idle_header.find(" name:")) + ":";
  bool found = false;
  for (const std::string& line : Block(report, thread_line)) {
    if (line.find("libTavoLivePusherFixture.so") == std::string::npos)
      continue;
    const uint64_t offset = std::strtoull(line.substr(59).c_str(), nullptr, 10);
    EXPECT_EQ("TavoFixtureIdle", FunctionAt(fixture, segment + offset - 1));
    found = true;
  }
  EXPECT_TRUE(found) << report;

  // The image line carries the whole build-id, upper-case.
  int code = 0;
  std::string notes = test::RunProgram({"readelf", "-n", fixture}, &code);
  size_t id_at = notes.find("Build ID: ");
  ASSERT_NE(std::string::npos, id_at);
  std::string build_id = notes.substr(id_at + 10, 40);
  for (char& c : build_id)
    c = static_cast<char>(toupper(c));
  EXPECT_THAT(report, HasSubstr("libTavoLivePusherFixture.so x86_64  <" +
                                build_id + "> " + fixture));
}

}  // namespace
