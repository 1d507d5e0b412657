// The UDP transport: one IPv4 datagram socket per connection towards one
// fixed server; datagrams from any other source are dropped. Either an I/O
// thread ("netsdk_trans_io") sleeps in poll, woken by a pipe for queued
// sends, or the transport plugin polls Receive and Send writes directly.
#ifndef NETSDK_TRANSPORT_SOCKET_SOCKET_TRANSPORT_H_
#define NETSDK_TRANSPORT_SOCKET_SOCKET_TRANSPORT_H_

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "netsdk/transport/socket/unix/io_breaker.h"
#include "netsdk/transport/transport.h"

namespace zephnet {

// The socket calls the transport makes, replaceable by tests (an
// unconnected UDP socket on Linux never sees ICMP errors, so send failures
// cannot be provoked from outside).
struct SocketCalls {
  ssize_t (*send_to)(int fd,
                     const void* buf,
                     size_t len,
                     int flags,
                     const sockaddr* addr,
                     socklen_t addr_len);
  ssize_t (*recv_from)(int fd,
                       void* buf,
                       size_t len,
                       int flags,
                       sockaddr* addr,
                       socklen_t* addr_len);
};

class SocketTransport : public Transport {
 public:
  explicit SocketTransport(MediaReceiver* receiver);
  ~SocketTransport() override;

  int Connect(const std::string& ip,
              uint32_t port,
              const TransConfig& config,
              const std::string& trace_id,
              const std::string& url) override;
  int64_t Send(const SendItem& item) override;
  int Receive(rtc::scoped_refptr<avbase::Buffer>* out) override;
  void DisConnect(const std::string& trace_id) override;

  void ChangeRemoteAddr(const std::string& ip, uint32_t port);

  uint32_t local_port() const { return local_port_.load(); }
  int fd() const { return fd_; }
  // Datagrams from a foreign source dropped since the connect.
  uint64_t dropped() const { return dropped_.load(); }

  // Null restores the system calls.
  static void SetSocketCallsForTesting(const SocketCalls* calls);

 private:
  int SocketInit(const std::string& trace_id);
  bool RemoteAddr(sockaddr_in* addr, std::string* ip, uint32_t* port);
  bool CheckPacketSource(const sockaddr_storage& from,
                         const std::string& ip,
                         uint32_t port);
  // Rate-limited ERROR line and event for a failed send or receive.
  void ReportError(const char* what, int err, size_t size, ssize_t sent);
  void ReportSocketInfo();
  void TransportRecvTask();
  void TransportSendBuffer(const SendItem& item);
  void TransportIoThread();
  void SendUsersDisconnectSignal();
  void FlushQueue();

  int fd_ = -1;
  std::mutex addr_mutex_;
  uint32_t remote_port_ = 0;
  std::string remote_ip_;
  uint8_t* recv_buffer_ = nullptr;
  std::atomic<bool> reported_{false};
  std::atomic<uint32_t> local_port_{0};
  std::atomic<int64_t> last_error_report_{0};
  std::atomic<int64_t> last_drop_log_{0};
  std::atomic<uint64_t> dropped_{0};
  std::thread io_thread_;
  std::atomic<bool> running_{false};
  IOBreaker breaker_;
  std::mutex queue_mutex_;
  std::deque<SendItem> queue_;
};

}  // namespace zephnet

#endif  // NETSDK_TRANSPORT_SOCKET_SOCKET_TRANSPORT_H_
