// A real HTTP server for download tests: nginx serving a folder on a free
// 127.0.0.1 port, configured in a temporary folder. It sends strong ETags,
// honours Range and If-Match (206, 412, 416), and the test can add
// locations (add_header, limit_rate) to the server block.
//
//   auto server = test::NginxHttp::Start(
//       "location /slow/ { limit_rate 200k; }");
//   ASSERT_TRUE(server) << "nginx did not start";
//   WriteFile(server->root() + "/a.bin", ...);
//   Fetch(server->Url("/a.bin"));
//   server->Terminate();   // SIGTERM to the master: connections are cut
//   server->Restart();
//
// Has no test-framework dependency so that benchmarks can use it too.
#ifndef TESTING_NGINX_HTTP_H_
#define TESTING_NGINX_HTTP_H_

#include <memory>
#include <string>

#include "testing/nginx_process.h"

namespace test {

class NginxHttp {
 public:
  // Empty when nginx is installed, else what is missing.
  static std::string MissingReason();
  // `locations`: more directives inside the server block. With `tls` it
  // serves HTTPS (HTTP/2 offered) with a throw-away certificate for
  // 127.0.0.1 (ca_file(); made with openssl). Null when nginx is missing or
  // does not come up within a few seconds.
  static std::unique_ptr<NginxHttp> Start(const std::string& locations = "",
                                          bool tls = false);
  ~NginxHttp();
  NginxHttp(const NginxHttp&) = delete;
  NginxHttp& operator=(const NginxHttp&) = delete;

  int port() const { return port_; }
  // The served folder (the "root" of the server block).
  std::string root() const { return folder_ + "/www"; }
  // http://127.0.0.1:<port><path> (https:// with tls)
  std::string Url(const std::string& path) const;
  // The certificate to trust for a tls server.
  std::string ca_file() const { return folder_ + "/cert.pem"; }
  // One line per finished request:
  //   GET /a.bin HTTP/1.1 206 range="bytes=1000-" if_match="\"...\"" sent=N
  std::string AccessLog() const;
  // nginx writes a request's line after the response has gone: the access
  // log once it holds `text`, or as it is after `timeout_ms`.
  std::string WaitForAccessLog(const std::string& text,
                               int timeout_ms = 5000) const;

  // SIGTERM to the master: nginx's fast shutdown closes every connection
  // at once, mid-body included. Waits until it has exited.
  void Terminate();
  // Starts it again on the same port and folder; false when it does not
  // come up.
  bool Restart();
  // Terminate; also done by the destructor.
  void Stop() { Terminate(); }

 private:
  NginxHttp() = default;
  bool Launch();

  std::string folder_;
  int port_ = 0;
  bool tls_ = false;
  NginxProcess nginx_;
};

}  // namespace test

#endif  // TESTING_NGINX_HTTP_H_
