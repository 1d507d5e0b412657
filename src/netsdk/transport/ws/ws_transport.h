// The second transport: the same packets as over UDP, one per binary
// WebSocket message, on one connection driven by a "netsdk_trans_ws"
// thread that also sends numbered pings and watches pongs and stalls.
#ifndef NETSDK_TRANSPORT_WS_WS_TRANSPORT_H_
#define NETSDK_TRANSPORT_WS_WS_TRANSPORT_H_

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "netsdk/transport/transport.h"

namespace zephnet {

struct CwsClient;

// "nubo://rest" becomes "ws://rest" (anything before the scheme is
// dropped); other URLs are kept.
std::string ToWsUrl(const std::string& url);

class WsTransport : public Transport {
 public:
  explicit WsTransport(MediaReceiver* receiver);
  ~WsTransport() override;

  int Connect(const std::string& ip,
              uint32_t port,
              const TransConfig& config,
              const std::string& trace_id,
              const std::string& url) override;
  // Queues a copy; always 0.
  int64_t Send(const SendItem& item) override;
  int Receive(rtc::scoped_refptr<avbase::Buffer>* out) override { return -1; }
  void DisConnect(const std::string& trace_id) override;

  bool connected() const { return connected_.load(); }
  // Pings sent and not yet answered.
  size_t pending_pings();

 private:
  void WsLoop();
  bool CleanReadinfo();
  // Sends what is queued, pings and checks the pong time-out; false when
  // the loop must end.
  bool SendAndPing(int64_t now);

  static void OnConnect(void* data, void* easy, const char* protocols);
  static void OnText(void* data, void* easy, const char* text, size_t len);
  static void OnBinary(void* data, void* easy, const void* mem, size_t len);
  static void OnPing(void* data, void* easy, const char* reason, size_t len);
  static void OnPong(void* data, void* easy, const char* reason, size_t len);
  static void OnClose(void* data,
                      void* easy,
                      int status,
                      const char* reason,
                      size_t len);

  std::unique_ptr<CwsClient> client_;
  std::atomic<bool> running_{false};
  int32_t ping_seq_ = 0;
  std::atomic<bool> connected_{false};
  std::atomic<int64_t> last_ping_sent_{0};
  std::atomic<int64_t> last_pong_recv_{0};
  std::atomic<int64_t> last_running_{0};
  std::map<int32_t, int64_t> ping_times_;  // guarded by send_mutex_
  std::thread loop_;
  std::mutex send_mutex_;
  std::deque<SendItem> send_queue_;
  int32_t ping_interval_ = 3000;
  int32_t stall_limit_ = 5000;
  int32_t pong_timeout_ = 20000;
  std::string host_;
  uint32_t port_ = 0;
};

}  // namespace zephnet

#endif  // NETSDK_TRANSPORT_WS_WS_TRANSPORT_H_
