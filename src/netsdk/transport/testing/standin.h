// Test support, header only: runs test/servers/rtc_standin.py on 127.0.0.1
// for the life of the object and talks to it over its stdin/stdout.
//
//   auto server = zephnet_test::Standin::Start();
//   if (!server) GTEST_SKIP() << "python3 missing";
//   server->Command("udp_send 80c8...");   // -> "OK"
#ifndef NETSDK_TRANSPORT_TESTING_STANDIN_H_
#define NETSDK_TRANSPORT_TESTING_STANDIN_H_

#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "testing/python_peer.h"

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
    std::unique_ptr<Standin> s(new Standin());
    std::vector<std::string> argv = {ScriptPath()};
    if (!record.empty())
      argv.push_back("--record=" + record);
    argv.insert(argv.end(), args.begin(), args.end());
    if (!s->python_.Start(argv))
      return nullptr;
    const std::string line = s->python_.ReadLine(15000);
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

  // The stand-in answering as a Kolt signaling server
  // (test/servers/kolt_responder.py; "hook ..." commands reach it).
  static std::unique_ptr<Standin> StartKolt(
      const std::string& record = "",
      std::vector<std::string> args = {}) {
    args.push_back("--hooks");
    args.push_back(std::string(TAVO_SOURCE_DIR) +
                   "/test/servers/kolt_responder.py");
    return Start(record, args);
  }

  ~Standin() { python_.Stop(); }

  int port(const std::string& name) const {
    auto it = ports_.find(name);
    return it == ports_.end() ? 0 : it->second;
  }

  // One command; its answer line ("OK ..." / "ERR ...").
  std::string Command(const std::string& line) {
    if (!python_.Write(line + "\n"))
      return "";
    return python_.ReadLine(5000);
  }

 private:
  Standin() = default;

  test::PythonPeer python_;
  std::map<std::string, int> ports_;
};

}  // namespace zephnet_test

#endif  // NETSDK_TRANSPORT_TESTING_STANDIN_H_
