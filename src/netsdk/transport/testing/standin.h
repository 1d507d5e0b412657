// Test support, header only: runs test/servers/rtc_standin.py on 127.0.0.1
// for the life of the object and talks to it over its stdin/stdout.
//
//   auto server = zephnet_test::Standin::Start();
//   if (!server) GTEST_SKIP() << "python3 missing";
//   server->Command("udp_send 80c8...");   // -> "OK"
#ifndef NETSDK_TRANSPORT_TESTING_STANDIN_H_
#define NETSDK_TRANSPORT_TESTING_STANDIN_H_

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace zephnet_test {

class Standin {
 public:
  static std::string ScriptPath() {
    return std::string(TAVO_SOURCE_DIR) + "/test/servers/rtc_standin.py";
  }

  // `args`: more command-line options for the script ("--dns", ...).
  static std::unique_ptr<Standin> Start(
      const std::string& record = "",
      const std::vector<std::string>& args = {}) {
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
    const std::string script = ScriptPath();
    const char* python =
        access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    const std::string record_arg = "--record=" + record;
    std::vector<const char*> argv = {python, script.c_str()};
    if (!record.empty())
      argv.push_back(record_arg.c_str());
    for (const std::string& a : args)
      argv.push_back(a.c_str());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, python, &actions, nullptr,
                                const_cast<char* const*>(argv.data()), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in_pipe[0]);
    close(out_pipe[1]);
    if (rc != 0) {
      close(in_pipe[1]);
      close(out_pipe[0]);
      return nullptr;
    }
    std::unique_ptr<Standin> s(new Standin());
    s->pid_ = pid;
    s->in_ = in_pipe[1];
    s->out_ = out_pipe[0];
    const std::string line = s->ReadLine(15000);
    std::istringstream words(line);
    std::string word;
    words >> word;
    if (word != "READY")
      return nullptr;
    while (words >> word) {
      const size_t eq = word.find('=');
      if (eq != std::string::npos)
        s->ports_[word.substr(0, eq)] = atoi(word.c_str() + eq + 1);
    }
    return s;
  }

  ~Standin() {
    if (in_ >= 0)
      close(in_);
    if (pid_ > 0) {
      // End of stdin ends the server; make sure of it.
      for (int i = 0; i < 100; ++i) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
        usleep(10000);
      }
      if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
    if (out_ >= 0)
      close(out_);
  }

  int port(const std::string& name) const {
    auto it = ports_.find(name);
    return it == ports_.end() ? 0 : it->second;
  }

  // One command; its answer line ("OK ..." / "ERR ...").
  std::string Command(const std::string& line) {
    const std::string text = line + "\n";
    if (write(in_, text.data(), text.size()) !=
        static_cast<ssize_t>(text.size()))
      return "";
    return ReadLine(5000);
  }

 private:
  Standin() = default;

  std::string ReadLine(int timeout_ms) {
    std::string line;
    while (true) {
      pollfd p = {out_, POLLIN, 0};
      if (poll(&p, 1, timeout_ms) <= 0)
        return std::string();
      char c;
      if (read(out_, &c, 1) != 1)
        return std::string();
      if (c == '\n')
        return line;
      line += c;
    }
  }

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::map<std::string, int> ports_;
};

}  // namespace zephnet_test

#endif  // NETSDK_TRANSPORT_TESTING_STANDIN_H_
