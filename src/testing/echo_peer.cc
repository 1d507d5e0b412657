#include "testing/echo_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

extern char** environ;

namespace test {
namespace {

const char kScript[] = R"PY(
import socket, sys, threading
host, close_after = sys.argv[1], int(sys.argv[2])
fam = socket.AF_INET6 if ':' in host else socket.AF_INET

def listener():
    s = socket.socket(fam, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((host, 0))
    s.listen(16)
    return s

def serve_echo(c):
    try:
        while True:
            d = c.recv(65536)
            if not d:
                break
            c.sendall(d)
    except OSError:
        pass
    finally:
        c.close()

def serve_close(c):
    got = 0
    try:
        while got < close_after:
            d = c.recv(close_after - got)
            if not d:
                break
            got += len(d)
            c.sendall(d)
    except OSError:
        pass
    finally:
        c.close()

def accept_loop(s, fn):
    while True:
        c, _ = s.accept()
        threading.Thread(target=fn, args=(c,), daemon=True).start()

def udp_loop(u):
    while True:
        d, a = u.recvfrom(65536)
        u.sendto(d, a)

echo, closer = listener(), listener()
udp = socket.socket(fam, socket.SOCK_DGRAM)
udp.bind((host, 0))
for s, fn in ((echo, serve_echo), (closer, serve_close)):
    threading.Thread(target=accept_loop, args=(s, fn), daemon=True).start()
threading.Thread(target=udp_loop, args=(udp,), daemon=True).start()
print("READY", echo.getsockname()[1], closer.getsockname()[1],
      udp.getsockname()[1], flush=True)
sys.stdin.read()  # the test closes our stdin to end us
)PY";

// One line from `fd` within `timeout_ms`; empty on time-out or end.
std::string ReadLine(int fd, int timeout_ms) {
  std::string line;
  while (true) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0)
      return std::string();
    char c;
    if (read(fd, &c, 1) != 1)
      return std::string();
    if (c == '\n')
      return line;
    line += c;
  }
}

// The system interpreter starts fastest; version-manager shims found first
// on PATH can take a second.
const char* Python() {
  return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

}  // namespace

bool EchoPeer::Available() {
  return system("command -v python3 >/dev/null 2>&1") == 0 ||
         access("/usr/bin/python3", X_OK) == 0;
}

std::unique_ptr<EchoPeer> EchoPeer::Start(const std::string& host,
                                          int close_after_bytes) {
  int in_pipe[2];
  int out_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0)
    return nullptr;
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    close(in_pipe[0]);
    close(in_pipe[1]);
    return nullptr;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);

  const std::string close_after = std::to_string(close_after_bytes);
  const char* python = Python();
  const char* argv[] = {
      python, "-c", kScript, host.c_str(), close_after.c_str(), nullptr};
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, python, &actions, nullptr,
                        const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in_pipe[0]);
  close(out_pipe[1]);
  if (rc != 0) {
    close(in_pipe[1]);
    close(out_pipe[0]);
    return nullptr;
  }

  std::unique_ptr<EchoPeer> peer(new EchoPeer());
  peer->host_ = host;
  peer->close_after_bytes_ = close_after_bytes;
  peer->pid_ = pid;
  peer->stdin_fd_ = in_pipe[1];

  const std::string line = ReadLine(out_pipe[0], 10000);
  close(out_pipe[0]);
  std::istringstream in(line);
  std::string ready;
  in >> ready >> peer->tcp_echo_port_ >> peer->tcp_close_port_ >>
      peer->udp_echo_port_;
  if (ready != "READY" || peer->udp_echo_port_ <= 0)
    return nullptr;  // the destructor ends the process
  return peer;
}

EchoPeer::~EchoPeer() {
  Stop();
}

void EchoPeer::Stop() {
  if (stdin_fd_ >= 0) {
    close(stdin_fd_);
    stdin_fd_ = -1;
  }
  if (pid_ > 0) {
    // Closing stdin ends it; the signal covers a peer stuck elsewhere.
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
}

}  // namespace test
