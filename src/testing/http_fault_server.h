// The misbehaving download server of test/servers/resin_fault_server.py,
// run on a free 127.0.0.1 port for the life of the object. It serves the
// files of root() as /obj/<name>; the URL's query picks a fault (see the
// script), and every request is logged.
//
//   auto server = test::HttpFaultServer::Start();
//   ASSERT_TRUE(server) << "python3 is missing";
//   WriteFile(server->root() + "/a.bin", ...);
//   Fetch(server->Url("a.bin", "cut=1000"));
//   EXPECT_EQ(1u, server->Requests().size());
#ifndef TESTING_HTTP_FAULT_SERVER_H_
#define TESTING_HTTP_FAULT_SERVER_H_

#include <memory>
#include <string>
#include <vector>

#include "testing/python_peer.h"

namespace test {

class HttpFaultServer {
 public:
  // Empty when python3 is installed, else what is missing.
  static std::string MissingReason();
  static std::unique_ptr<HttpFaultServer> Start();
  ~HttpFaultServer();
  HttpFaultServer(const HttpFaultServer&) = delete;
  HttpFaultServer& operator=(const HttpFaultServer&) = delete;

  int port() const { return port_; }
  const std::string& root() const { return root_; }
  // http://127.0.0.1:<port>/obj/<name>[?<query>]
  std::string Url(const std::string& name, const std::string& query = "") const;
  // One JSON object per request so far, in arrival order:
  // {"method": "GET", "path": "/obj/a?cut=1", "range": "bytes=1000-" or
  // null, "if_match": "\"...\"" or null}
  std::vector<std::string> Requests() const;

 private:
  HttpFaultServer() = default;

  std::string folder_;
  std::string root_;
  int port_ = 0;
  PythonPeer python_;
};

}  // namespace test

#endif  // TESTING_HTTP_FAULT_SERVER_H_
