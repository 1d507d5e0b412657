/*
 * Spawns a Python child with its stdin and stdout on pipes, and keeps the child's pid and our two
 * pipe ends as its whole state. Start fills all three, ReadLine and Write use the pipes, and Stop
 * or Terminate reaps the child. Each field returns to -1 once its resource is released, so the
 * destructor can still run Stop after an explicit end.
 */
#include "testing/python_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace test {
namespace {

const char kSystemPython[] = "/usr/bin/python3";

// The system interpreter starts fastest; version-manager shims found first
// on PATH can take a second.
const char* Python() {
  return access(kSystemPython, X_OK) == 0 ? kSystemPython : "python3";
}

}  // namespace

bool PythonPeer::Available() {
  return access(kSystemPython, X_OK) == 0 ||
         system("command -v python3 >/dev/null 2>&1") == 0;
}

PythonPeer::~PythonPeer() {
  Stop();
}

bool PythonPeer::Start(const std::vector<std::string>& args) {
  int in_pipe[2];
  int out_pipe[2];
  // Close-on-exec keeps these ends out of other children: a stray copy of in_pipe[1] would stop
  // our close from ending the child's stdin. The dup2 copies on 0 and 1 do not carry the flag.
  if (pipe2(in_pipe, O_CLOEXEC) != 0)
    return false;
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    close(in_pipe[0]);
    close(in_pipe[1]);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  // A stray inherited pipe would outlive a test that dies.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  const char* python = Python();
  std::vector<const char*> argv = {python};
  for (const std::string& a : args)
    argv.push_back(a.c_str());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, python, &actions, nullptr,
                              const_cast<char* const*>(argv.data()), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The child has its own copies now. With out_pipe[1] still open here, reading would never reach
  // end of file after the child exits.
  close(in_pipe[0]);
  close(out_pipe[1]);
  if (rc != 0) {
    close(in_pipe[1]);
    close(out_pipe[0]);
    return false;
  }
  pid_ = pid;
  in_ = in_pipe[1];
  out_ = out_pipe[0];
  return true;
}

std::string PythonPeer::ReadLine(int timeout_ms) {
  std::string line;
  while (true) {
    pollfd p = {out_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0)
      return std::string();
    char c;
    // One byte at a time, so that whatever follows the newline stays in the pipe for the next
    // call.
    if (read(out_, &c, 1) != 1)
      return std::string();
    if (c == '\n')
      return line;
    line += c;
  }
}

bool PythonPeer::Write(const std::string& text) {
  return write(in_, text.data(), text.size()) ==
         static_cast<ssize_t>(text.size());
}

void PythonPeer::CloseOutput() {
  if (out_ >= 0) {
    close(out_);
    out_ = -1;
  }
}

void PythonPeer::CloseInput() {
  if (in_ >= 0) {
    close(in_);
    in_ = -1;
  }
}

void PythonPeer::Stop() {
  CloseInput();
  if (pid_ > 0) {
    // End of stdin ends it; make sure of it.
    for (int i = 0; i < 100; ++i) {
      // Up to 100 checks, 10 ms apart, make about one second. Clearing pid_ after the reap skips
      // the kill below.
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      usleep(10000);
    }
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  CloseOutput();
}

void PythonPeer::Terminate() {
  CloseInput();
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
}

}  // namespace test
