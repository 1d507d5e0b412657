// A TCP proxy on 127.0.0.1 in front of a local server, as a thin uplink:
// what the client sends passes at most at a rate that can be set, changed
// and lifted while connections run; the server's answers pass at once.
// The proxy reads the client slowly (small socket buffers), so the
// client's own send buffer fills and its sends stall as on a real link.
// No test-framework dependency, so that benchmarks and tools can use it.
//
//   auto proxy = test::ThrottleProxy::Start(server->port());
//   proxy->SetRate(400000);  // bit/s
//   Publish("rtmp://127.0.0.1:" + std::to_string(proxy->port()) + "/live/s");
//   proxy->SetRate(0);       // no cap
#ifndef TESTING_THROTTLE_PROXY_H_
#define TESTING_THROTTLE_PROXY_H_

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace test {

class ThrottleProxy {
 public:
  // Listens on a free loopback port and forwards every connection to
  // 127.0.0.1:`upstream_port`. The first `free_bytes` the client sends on
  // each connection (a handshake, say) pass uncapped. Null when the
  // listening socket cannot be made.
  static std::unique_ptr<ThrottleProxy> Start(int upstream_port,
                                              int64_t free_bytes = 0);
  // Closes every connection at once (what the proxy still holds is lost).
  ~ThrottleProxy();
  ThrottleProxy(const ThrottleProxy&) = delete;
  ThrottleProxy& operator=(const ThrottleProxy&) = delete;

  int port() const { return port_; }
  // The cap on what the client sends, in bit/s; 0 lifts it. Takes effect
  // for the next chunk on every connection.
  void SetRate(int64_t bits_per_second);

 private:
  ThrottleProxy() = default;
  void AcceptLoop();
  void Pump(int from, int to, bool throttled);
  // Waits `seconds`, or less when the proxy stops or the rate changes.
  void Pause(double seconds);

  int upstream_port_ = 0;
  int64_t free_bytes_ = 0;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<int64_t> rate_{0};

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::vector<int> sockets_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace test

#endif  // TESTING_THROTTLE_PROXY_H_
