// Crash capture reached through the public API alone: a child built like
// an application (public headers, libtavo.so) sets a crash upload address,
// makes a pusher and faults; the next start sends the report to a python3
// HTTP server on 127.0.0.1.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "crash/testing/upload_server.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/peer_check.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;

struct Child {
  pid_t pid = -1;
  int stdin_fd = -1;  // the child's standard input, for "start"
  std::string log_path;
};

// Starts the child with its folders in `work`. The fault signals are left
// to the capture, not the sanitizer.
Child StartChild(const std::string& work,
                 const std::string& url,
                 const char* mode) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (strncmp(*e, "ASAN_OPTIONS=", 13) != 0 && strncmp(*e, "HOME=", 5) != 0 &&
        strncmp(*e, "XDG_", 4) != 0)
      env.push_back(*e);
  }
  env.push_back(
      "ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigfpe=0:"
      "handle_sigill=0:intercept_tls_get_addr=0:detect_leaks=0");
  env.push_back("HOME=" + work);
  env.push_back("XDG_CACHE_HOME=" + work + "/cache");
  env.push_back("XDG_DATA_HOME=" + work + "/data");
  std::vector<char*> envp;
  for (std::string& e : env)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = TAVO_CRASH_PUBLIC_CHILD;
  std::string url_arg = url;
  std::string mode_arg = mode;
  char* argv[] = {exe.data(), url_arg.data(), mode_arg.data(), nullptr};

  Child child;
  child.log_path = work + "/child-" + mode + ".log";
  int in[2];
  if (pipe2(in, O_CLOEXEC) != 0)
    return child;
  child.pid = fork();
  if (child.pid == 0) {
    const int log =
        open(child.log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(in[0], STDIN_FILENO);
    dup2(log, STDOUT_FILENO);
    dup2(log, STDERR_FILENO);
    execve(exe.c_str(), argv, envp.data());
    _exit(127);
  }
  close(in[0]);
  child.stdin_fd = in[1];
  return child;
}

struct Ended {
  int signal = 0;
  int exit_code = -1;
  std::string log;
};

Ended WaitChild(Child& child) {
  if (child.stdin_fd >= 0)
    close(child.stdin_fd);  // lets a waiting "start" child finish
  child.stdin_fd = -1;
  Ended end;
  int status = 0;
  EXPECT_EQ(child.pid, waitpid(child.pid, &status, 0));
  end.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  end.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  end.log = ::test::ReadFileToString(child.log_path);
  EXPECT_THAT(end.log, Not(HasSubstr("Sanitizer")));
  EXPECT_THAT(end.log, Not(HasSubstr("runtime error:")));
  return end;
}

std::vector<std::string> Reports(const std::string& dir) {
  std::vector<std::string> reports;
  for (const std::string& name : ::test::ListDir(dir)) {
    if (name[0] != '.')
      reports.push_back(name);
  }
  return reports;
}

// A 127.0.0.1 port that refuses connections while this object lives: bound,
// never listening, so no other process can take it meanwhile.
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(a);
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), length) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length) == 0)
      port_ = ntohs(a.sin_port);
  }
  ~RefusingPort() {
    if (fd_ >= 0)
      close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The crash run's upload fails at once (the port refuses), so the report
// stays; the next start, the server up, sends it once and removes it.
TEST(CrashPublicApiTest, HostsSettingCapturesAndNextStartUploadsOnce) {
  TAVO_REQUIRE_PEERS(::test::MissingProgramsReason({"python3"}));
  ::test::ScopedTempDir work;
  const std::string crash_dir =
      work.path() + "/cache/TavoLivePusher_Crash/crash";
  {
    RefusingPort refusing;
    ASSERT_NE(0, refusing.port());
    Child child = StartChild(
        work.path(),
        "http://127.0.0.1:" + std::to_string(refusing.port()) + "/upload",
        "crash");
    Ended crashed = WaitChild(child);
    EXPECT_EQ(SIGSEGV, crashed.signal) << crashed.log;
    EXPECT_THAT(crashed.log, Not(HasSubstr("still alive")));
  }
  const std::vector<std::string> left = Reports(crash_dir);
  ASSERT_THAT(left, SizeIs(1)) << "no report kept from the crash";

  avbase::crash::test::UploadServer server;
  ASSERT_NE(0, server.port());
  Child next = StartChild(work.path(), server.Url(), "start");
  const bool uploaded = server.WaitForCount(1, 20000);
  Ended started = WaitChild(next);
  EXPECT_EQ(0, started.exit_code) << started.log;
  ASSERT_TRUE(uploaded) << started.log;
  EXPECT_EQ(1, server.Count());
  EXPECT_EQ(left[0], server.Read(1, ".name"));
  EXPECT_THAT(server.Read(1, ".file"), HasSubstr("Incident Identifier:"));
  EXPECT_THAT(Reports(crash_dir), IsEmpty());
}

}  // namespace
