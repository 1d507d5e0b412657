// The UDP transport: one IPv4 datagram socket per connection towards one
// fixed server; datagrams from any other source are dropped. Either an I/O
// thread ("netsdk_trans_io") sleeps in poll, woken by a pipe for queued
// sends, or the transport plugin polls Receive and Send writes directly.
// The I/O thread takes the whole send queue per lock and sends it outside
// the lock in sendmmsg batches; a Send wakes it only when it is not already
// awake for the queue.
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

// The socket calls the transport makes, replaceable by tests (send failures
// cannot be provoked from outside: the server's ICMP answers come through
// the socket's error queue, not as failed sends).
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
  // Null: each message of a batch goes through send_to (with sendmmsg's
  // result: the messages sent before the first failure, or -1 and errno).
  int (*send_mmsg)(int fd, mmsghdr* msgs, unsigned int vlen, int flags);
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
  // Messages the I/O thread has handed to the socket calls, and the calls
  // it made for them.
  uint64_t batched_messages() const { return batched_messages_.load(); }
  uint64_t batch_calls() const { return batch_calls_.load(); }

  // Datagrams sent by one sendmmsg call at most.
  static constexpr int kSendBatch = 32;

  // Null restores the system calls.
  static void SetSocketCallsForTesting(const SocketCalls* calls);

 private:
  int SocketInit(const std::string& trace_id);
  bool RemoteAddr(sockaddr_in* addr, std::string* ip, uint32_t* port);
  // The server's address, built when it is set; false when there is none.
  bool RemoteSockaddr(sockaddr_in* addr);
  // The server as last set (empty and 0 when there is none).
  void CurrentRemote(std::string* ip, uint32_t* port);
  // Requires addr_mutex_.
  void SetRemoteLocked(const std::string& ip, uint32_t port);
  // Sends `sending_` from its front while running, in sendmmsg batches.
  void SendTaken();
  bool CheckPacketSource(const sockaddr_storage& from,
                         const std::string& ip,
                         uint32_t port);
  // Rate-limited ERROR line and event for a failed send or receive.
  void ReportError(const char* what, int err, size_t size, ssize_t sent);
  // Reads the ICMP answers queued on the socket (port, host or network
  // unreachable) and reports those about the current server.
  void DrainErrorQueue();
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
  sockaddr_in remote_sa_ = {};  // guarded by addr_mutex_
  bool remote_sa_ok_ = false;   // guarded by addr_mutex_
  uint8_t* recv_buffer_ = nullptr;
  std::atomic<bool> reported_{false};
  std::atomic<uint32_t> local_port_{0};
  std::atomic<int64_t> last_error_report_{0};
  std::atomic<int64_t> last_unreachable_report_{0};
  std::atomic<int64_t> last_drop_log_{0};
  std::atomic<uint64_t> dropped_{0};
  std::thread io_thread_;
  std::atomic<bool> running_{false};
  IOBreaker breaker_;
  std::mutex queue_mutex_;
  std::deque<SendItem> queue_;
  // The I/O thread will look at `queue_` again before it sleeps: a Send
  // needs no wake-up. Guarded by queue_mutex_.
  bool io_awake_ = false;
  // Taken from `queue_`, being sent; touched by the I/O thread only.
  std::deque<SendItem> sending_;
  mmsghdr msgs_[kSendBatch] = {};
  iovec iovs_[kSendBatch] = {};
  std::atomic<uint64_t> batched_messages_{0};
  std::atomic<uint64_t> batch_calls_{0};
};

}  // namespace zephnet

#endif  // NETSDK_TRANSPORT_SOCKET_SOCKET_TRANSPORT_H_
