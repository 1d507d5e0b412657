/*
 * Starts nginx as a direct child process and follows it until it is reaped. Launch spawns it and
 * records its pid and a pidfd; Signal, WaitForExit and Kill then work on those two fields, and a
 * successful WaitForExit resets them. A failed Launch can leave a child behind, so the caller has
 * to end it before launching again. FreeLoopbackPort and MakeNginxFolder supply the port and
 * folder that a server passes to Launch.
 */
#include "testing/nginx_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace test {

const char kNginxBinary[] = "/usr/sbin/nginx";

namespace {

// The loopback address of `family`, `port` set.
sockaddr_storage Loopback(int family, int port, socklen_t* len) {
  sockaddr_storage storage{};
  if (family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    a->sin6_port = htons(port);
    *len = sizeof(*a);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a->sin_port = htons(port);
    *len = sizeof(*a);
  }
  return storage;
}

bool CanConnect(int family, int port) {
  socklen_t len = 0;
  sockaddr_storage addr = Loopback(family, port, &len);
  int fd = socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return false;
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0;
  close(fd);
  return ok;
}

}  // namespace

// Binding to port 0 makes the kernel pick a free port, which getsockname then reads back. The
// socket is closed before returning, so another process may take the port first; callers need to
// be ready to retry.
int FreeLoopbackPort(int family) {
  socklen_t len = 0;
  sockaddr_storage addr = Loopback(family, 0, &len);
  int fd = socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return 0;
  int port = 0;
  sockaddr* sa = reinterpret_cast<sockaddr*>(&addr);
  if (bind(fd, sa, len) == 0 && getsockname(fd, sa, &len) == 0) {
    port = addr.ss_family == AF_INET6
               ? ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port)
               : ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  }
  close(fd);
  return port;
}

std::string MakeNginxFolder(const std::string& prefix) {
  const char* tmp = getenv("TMPDIR");
  std::string pattern =
      std::string(tmp && tmp[0] ? tmp : "/tmp") + "/" + prefix + "XXXXXX";
  // mkdtemp replaces the six X characters inside pattern itself, so on success pattern is the
  // folder's real name.
  return mkdtemp(pattern.data()) ? pattern : std::string();
}

NginxProcess::~NginxProcess() {
  Kill();
}

bool NginxProcess::Launch(const std::string& folder, int family, int port) {
  const std::string prefix = folder + "/";
  const std::string conf_path = folder + "/nginx.conf";
  const std::string err_path = folder + "/error.log";
  const char* argv[] = {kNginxBinary,      "-p", prefix.c_str(),   "-c",
                        conf_path.c_str(), "-e", err_path.c_str(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string out_path = folder + "/stdout.log";
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // A stray inherited pipe would outlive a test that dies.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, kNginxBinary, &actions, nullptr,
                       const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0)
    return false;
  pid_ = pid;
  // The pidfd turns readable when the child exits, yet the child stays unreaped, so its pid can't
  // be reused before waitpid.
  pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));

  // nginx is another process: poll its port until it listens or exits.
  for (int i = 0; i < 500; ++i) {
    if (CanConnect(family, port))
      return true;
    pollfd p{pidfd_, POLLIN, 0};
    if (pidfd_ >= 0 && poll(&p, 1, 10) > 0)
      break;  // it exited (for example the port was taken)
  }
  return false;
}

void NginxProcess::Signal(int signal) {
  // With pid_ at -1, kill would signal every process that the user may signal.
  if (pid_ > 0)
    kill(pid_, signal);
}

bool NginxProcess::WaitForExit(int timeout_ms) {
  if (pid_ <= 0)
    return true;
  if (pidfd_ >= 0) {
    pollfd p{pidfd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0)
      return false;
  }
  int status = 0;
  waitpid(pid_, &status, 0);
  // Forgetting the pid ends running() and keeps a later Signal from hitting an unrelated process
  // that got the same number.
  pid_ = -1;
  if (pidfd_ >= 0) {
    close(pidfd_);
    pidfd_ = -1;
  }
  return true;
}

void NginxProcess::Kill() {
  if (pid_ <= 0)
    return;
  kill(pid_, SIGKILL);
  WaitForExit(-1);
}

}  // namespace test
