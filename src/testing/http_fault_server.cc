/*
 * Runs a Python HTTP server on a temporary folder that holds its document root and its request
 * log. Start makes the folder, launches the script and takes the port from its READY line.
 * Requests reads the log back from disk, and the destructor ends the server and deletes the
 * folder.
 */
#include "testing/http_fault_server.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace test {

std::string HttpFaultServer::MissingReason() {
  if (!PythonPeer::Available())
    return "python3 is not installed (scripts/deps.sh installs it)";
  return std::string();
}

std::unique_ptr<HttpFaultServer> HttpFaultServer::Start() {
  if (!MissingReason().empty())
    return nullptr;
  const char* tmp = getenv("TMPDIR");
  std::string pattern =
      std::string(tmp && tmp[0] ? tmp : "/tmp") + "/tavo_fault_http_XXXXXX";
  // mkdtemp replaces the X's in place, so `pattern` is the real path from here on.
  if (!mkdtemp(pattern.data()))
    return nullptr;
  std::unique_ptr<HttpFaultServer> server(new HttpFaultServer());
  // Set before the steps that can still fail, so that the destructor removes the folder on each
  // null return below.
  server->folder_ = pattern;
  server->root_ = pattern + "/www";
  std::filesystem::create_directories(server->root_);

  const std::string script =
      std::string(TAVO_TEST_SERVERS_DIR) + "/resin_fault_server.py";
  if (!server->python_.Start({script, "--root=" + server->root_,
                              "--log=" + server->folder_ + "/requests.jsonl",
                              "--deadline=300"}))
    return nullptr;
  const std::string line = server->python_.ReadLine(15000);
  server->python_.CloseOutput();
  if (line.compare(0, 6, "READY ") != 0)
    return nullptr;
  // atoi gives 0 for text without a number, which the next line turns into null.
  server->port_ = atoi(line.c_str() + 6);
  return server->port_ > 0 ? std::move(server) : nullptr;
}

HttpFaultServer::~HttpFaultServer() {
  // The server goes first, so that it does not write into the folder while it is being removed.
  python_.Stop();
  if (!folder_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
}

// Neither part is escaped: "a.flv" and "x=1" give a URL ending in "/obj/a.flv?x=1".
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
