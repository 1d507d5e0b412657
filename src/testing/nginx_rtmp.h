// A real RTMP server for tests: nginx with the rtmp module, configured in a
// temporary folder, listening on a free 127.0.0.1 (or ::1) port, recording
// every published stream ("record all") as <stream>.flv.
//
//   TAVO_REQUIRE_PEERS(test::NginxRtmp::MissingReason());  // peer_check.h
//   auto server = test::NginxRtmp::Start();
//   ASSERT_TRUE(server) << "nginx did not start";
//   Publish(server->Url("s"));
//   server->Stop();
//   Inspect(server->Recording("s"));
//
// Has no test-framework dependency so that benchmarks can use it too.
#ifndef TESTING_NGINX_RTMP_H_
#define TESTING_NGINX_RTMP_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "testing/nginx_process.h"

namespace test {

// Settings that users commonly give the rtmp application.
struct NginxRtmpOptions {
  // drop_idle_publisher: a publisher that sent nothing for this long is
  // dropped (0: never, nginx's default).
  int drop_idle_publisher_s = 0;
  // record_unique: each publish records to a file of its own instead of
  // overwriting <stream>.flv.
  bool record_unique = false;
};

class NginxRtmp {
 public:
  // The loopback address the server listens on; it listens on no other.
  enum class Listen { kIPv4, kIPv6 };

  // Empty when nginx and its rtmp module are installed, else what is
  // missing.
  static std::string MissingReason();
  // Null when nginx is missing or does not come up within a few seconds.
  static std::unique_ptr<NginxRtmp> Start(
      Listen listen = Listen::kIPv4,
      const NginxRtmpOptions& options = NginxRtmpOptions());
  ~NginxRtmp();
  NginxRtmp(const NginxRtmp&) = delete;
  NginxRtmp& operator=(const NginxRtmp&) = delete;

  int port() const { return port_; }
  // rtmp://127.0.0.1:<port>/<app>/<stream> (rtmp://[::1]:... for kIPv6);
  // the application "live" records.
  std::string Url(std::string_view stream, std::string_view app = "live") const;
  std::string Recording(std::string_view stream) const;
  // Every recording in the folder, in name order (with record_unique, the
  // order they were started in).
  std::vector<std::string> Recordings() const;
  const std::string& folder() const { return folder_; }
  std::string ErrorLog() const;

  // Ends the server (graceful shutdown, at most a few seconds) and waits
  // for it; the recordings are complete afterwards. Also done by the
  // destructor.
  void Stop();
  // Ends the server at once, as a crash would.
  void Kill();
  // Freezes the server (SIGSTOP): its sockets stay open but nothing is read
  // any more, as with a hung peer. Stop and Kill still end it.
  void Freeze();
  // Stops the server if it runs, then starts it again on the same port and
  // folder (a server coming back after an outage); false when it does not
  // come up. A stream published again overwrites its recording.
  bool Restart();

 private:
  NginxRtmp() = default;
  // Spawns nginx with the folder's configuration and waits until it
  // listens; false (and nothing running) otherwise.
  bool Launch();

  std::string folder_;
  Listen listen_ = Listen::kIPv4;
  int port_ = 0;
  NginxProcess nginx_;
};

}  // namespace test

#endif  // TESTING_NGINX_RTMP_H_
