/*
 * Starts a program with its output going to a temporary file, and later interrupts it, waits for
 * it or polls it. A positive pid_ means a child that has not been reaped; Reap and Finished set it
 * to -1 once they have collected the child, and exit_code_ then answers later calls. Two helpers
 * find a free UDP port and wait until a receiver has bound one.
 */
#include "testing/gstreamer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace test {

namespace {

std::vector<std::string> WithPrefix(std::vector<std::string> prefix,
                                    const std::vector<std::string>& rest) {
  prefix.insert(prefix.end(), rest.begin(), rest.end());
  return prefix;
}

}  // namespace

// `argv` must name at least the program. When the log file or the process cannot be made, pid_
// stays -1: started() is false, Finished() is true and Wait() returns -1 at once.
InterruptibleProgram::InterruptibleProgram(
    const std::vector<std::string>& argv) {
  char path[] = "/tmp/tavo_program_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0)
    return;
  close(fd);
  log_path_ = path;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log_path_.c_str(),
                                   O_WRONLY | O_TRUNC, 0);
  // Both streams share one open file and its offset, so they append after each other instead of
  // overwriting.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // A stray inherited pipe would outlive a test that dies.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::vector<char*> args;
  for (const std::string& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  // The result is an error number, not -1 with errno, so 0 is the one value that means success.
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) ==
      0) {
    pid_ = pid;
  }
  posix_spawn_file_actions_destroy(&actions);
}

InterruptibleProgram::~InterruptibleProgram() {
  if (pid_ > 0)
    Interrupt();
  if (!log_path_.empty())
    unlink(log_path_.c_str());
}

// Needs a positive pid_. Polls, because waitpid has no time-out of its own. A program ended by a
// signal counts as -1, like one killed here.
int InterruptibleProgram::Reap(int timeout_ms) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int status = 0;
  while (true) {
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      pid_ = -1;
      return exit_code_;
    }
    if (done < 0 || std::chrono::steady_clock::now() >= deadline)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid_, SIGKILL);
  // SIGKILL cannot be caught, so this wait is short, and it leaves no zombie behind.
  waitpid(pid_, &status, 0);
  pid_ = -1;
  exit_code_ = -1;
  return exit_code_;
}

// Collects the exit code too, so a later Interrupt or Wait returns it without signalling a process
// id that may have been reused.
bool InterruptibleProgram::Finished() {
  if (pid_ <= 0)
    return true;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) != pid_)
    return false;
  exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  pid_ = -1;
  return true;
}

int InterruptibleProgram::Interrupt(int timeout_ms) {
  // This test also guards the kill below: a pid of -1 would send SIGINT to every process we may
  // signal.
  if (pid_ <= 0)
    return exit_code_;
  kill(pid_, SIGINT);
  return Reap(timeout_ms);
}

int InterruptibleProgram::Wait(int timeout_ms) {
  if (pid_ <= 0)
    return exit_code_;
  return Reap(timeout_ms);
}

std::string InterruptibleProgram::Output() const {
  std::ifstream in(log_path_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

GstLaunch::GstLaunch(const std::vector<std::string>& pipeline)
    : InterruptibleProgram(WithPrefix({"gst-launch-1.0", "-e"}, pipeline)) {}

// Binding port 0 lets the system choose. The port is released before returning, so another process
// can still take it; 0 means failure.
uint16_t PickFreeUdpPort() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0)
    return 0;
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(addr);
  uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

bool WaitForUdpPort(uint16_t port, int timeout_ms) {
  char wanted[8];
  // The kernel's table shows ports as four upper-case hex digits after the address: 5004 is looked
  // for as ":138C", at the end of a field such as "0100007F:138C".
  snprintf(wanted, sizeof(wanted), ":%04X", port);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    // Opened anew each round to get a fresh view of the sockets.
    std::ifstream table("/proc/net/udp");
    std::string line;
    std::getline(table, line);  // column titles
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local;
      fields >> slot >> local;
      if (local.size() > 5 && local.substr(local.size() - 5) == wanted)
        return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace test
