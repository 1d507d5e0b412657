#include "testing/http_fault_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

extern char** environ;

namespace test {
namespace {

const char* Python() {
  return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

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

}  // namespace

std::string HttpFaultServer::MissingReason() {
  if (access("/usr/bin/python3", X_OK) != 0 &&
      system("command -v python3 >/dev/null 2>&1") != 0)
    return "python3 is not installed (scripts/deps.sh installs it)";
  return std::string();
}

std::unique_ptr<HttpFaultServer> HttpFaultServer::Start() {
  if (!MissingReason().empty())
    return nullptr;
  const char* tmp = getenv("TMPDIR");
  std::string pattern =
      std::string(tmp && tmp[0] ? tmp : "/tmp") + "/tavo_fault_http_XXXXXX";
  if (!mkdtemp(pattern.data()))
    return nullptr;
  std::unique_ptr<HttpFaultServer> server(new HttpFaultServer());
  server->folder_ = pattern;
  server->root_ = pattern + "/www";
  std::filesystem::create_directories(server->root_);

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
  const std::string script =
      std::string(TAVO_TEST_SERVERS_DIR) + "/resin_fault_server.py";
  const std::string root_arg = "--root=" + server->root_;
  const std::string log_arg = "--log=" + server->folder_ + "/requests.jsonl";
  const char* python = Python();
  const char* argv[] = {python,          script.c_str(),   root_arg.c_str(),
                        log_arg.c_str(), "--deadline=300", nullptr};
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, python, &actions, nullptr,
                              const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in_pipe[0]);
  close(out_pipe[1]);
  if (rc != 0) {
    close(in_pipe[1]);
    close(out_pipe[0]);
    return nullptr;
  }
  server->pid_ = pid;
  server->stdin_fd_ = in_pipe[1];
  const std::string line = ReadLine(out_pipe[0], 15000);
  close(out_pipe[0]);
  if (line.compare(0, 6, "READY ") != 0)
    return nullptr;
  server->port_ = atoi(line.c_str() + 6);
  return server->port_ > 0 ? std::move(server) : nullptr;
}

HttpFaultServer::~HttpFaultServer() {
  if (stdin_fd_ >= 0)
    close(stdin_fd_);
  if (pid_ > 0) {
    // End of stdin ends the server; make sure of it.
    bool exited = false;
    for (int i = 0; i < 100 && !exited; ++i) {
      exited = waitpid(pid_, nullptr, WNOHANG) == pid_;
      if (!exited)
        usleep(10000);
    }
    if (!exited) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  if (!folder_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
}

std::string HttpFaultServer::Url(const std::string& name,
                                 const std::string& query) const {
  std::string url =
      "http://127.0.0.1:" + std::to_string(port_) + "/obj/" + name;
  if (!query.empty())
    url += "?" + query;
  return url;
}

std::vector<std::string> HttpFaultServer::Requests() const {
  std::vector<std::string> lines;
  std::ifstream in(folder_ + "/requests.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty())
      lines.push_back(line);
  }
  return lines;
}

}  // namespace test
