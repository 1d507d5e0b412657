// A small asynchronous TCP socket for the screen-share bridge: accept,
// connect, read exactly N bytes, write, each with a tag, and every result
// reported to a delegate on a serial dispatch queue. One I/O thread per
// socket does the blocking work, so a slow peer never holds up the queue.
//
//   auto s = ZephAsyncSocket::Create(delegate, queue);
//   s->acceptOnInterface("127.0.0.1", 9898, &error);   // or connectToHost
//   s->readDataToLength(64, -1, /*tag=*/-2);
//   s->writeData(bytes, -1, /*tag=*/0);
#ifndef API_PUSHER_SCREENSHARE_ZEPH_ASYNC_SOCKET_H_
#define API_PUSHER_SCREENSHARE_ZEPH_ASYNC_SOCKET_H_

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/tavo_export.h"
#include "platform/dispatch/dispatch_queue.h"

// An error as the bridge reports it (NSError's fields).
struct TAVO_EXPORT TavoError {
  std::string domain;
  int64_t code = 0;
  std::string localizedDescription;
  std::string failureReason;
};

inline constexpr char kZephAsyncSocketErrorDomain[] =
    "ZephAsyncSocketErrorDomain";
// The peer closed the connection.
inline constexpr int64_t kZephAsyncSocketClosedError = 7;

class ZephAsyncSocket;

// Called on the socket's delegate queue.
class ZephAsyncSocketDelegate {
 public:
  virtual ~ZephAsyncSocketDelegate() = default;
  // The new socket reports to the same delegate and queue; it is dropped
  // (and closed) unless the delegate keeps it.
  virtual void socketDidAcceptNewSocket(
      ZephAsyncSocket* sock,
      std::shared_ptr<ZephAsyncSocket> new_socket) {}
  virtual void socketDidConnectToHost(ZephAsyncSocket* sock,
                                      const std::string& host,
                                      uint16_t port) {}
  virtual void socketDidReadData(ZephAsyncSocket* sock,
                                 std::vector<uint8_t> data,
                                 long tag) {}
  virtual void socketDidWriteDataWithTag(ZephAsyncSocket* sock, long tag) {}
  // Once per connection: null after disconnect(), else why it ended.
  virtual void socketDidDisconnect(ZephAsyncSocket* sock,
                                   const std::optional<TavoError>& error) {}
};

class ZephAsyncSocket : public std::enable_shared_from_this<ZephAsyncSocket> {
 public:
  static std::shared_ptr<ZephAsyncSocket> Create(
      std::weak_ptr<ZephAsyncSocketDelegate> delegate,
      platform::dispatch_queue_t delegate_queue);
  ~ZephAsyncSocket();
  ZephAsyncSocket(const ZephAsyncSocket&) = delete;
  ZephAsyncSocket& operator=(const ZephAsyncSocket&) = delete;

  // Listens on `host` (a numeric IPv4 address) only; port 0 picks a free
  // one (localPort()). False with `error` set when it cannot listen.
  bool acceptOnInterface(const std::string& host,
                         uint16_t port,
                         TavoError* error);
  // Starts connecting; false with `error` when it cannot even start. A
  // refused connection is reported through socketDidDisconnect.
  bool connectToHost(const std::string& host, uint16_t port, TavoError* error);
  // Queued in order; the timeout is not supported (-1: none, the only value
  // the bridge uses).
  void readDataToLength(size_t length, double timeout, long tag);
  void writeData(std::vector<uint8_t> data, double timeout, long tag);
  void disconnect();
  bool isConnected() const;
  // The bound address (getsockname), for checks and port 0.
  std::string localHost() const;
  uint16_t localPort() const;

 private:
  struct PrivateTag {};

 public:
  ZephAsyncSocket(PrivateTag,
                  std::weak_ptr<ZephAsyncSocketDelegate> delegate,
                  platform::dispatch_queue_t delegate_queue);

 private:
  enum class State { kIdle, kListening, kConnecting, kConnected, kClosed };
  struct Read {
    size_t length;
    long tag;
    std::vector<uint8_t> data;
  };
  struct Write {
    std::vector<uint8_t> data;
    size_t done;
    long tag;
  };

  void StartThread();
  void Run();
  void Wake();
  // Closes the connection and reports it once (on the I/O thread).
  void CloseWithError(std::optional<TavoError> error);
  void Post(std::function<void(ZephAsyncSocket*, ZephAsyncSocketDelegate*)> f);
  void AdoptAccepted(int fd);

  std::weak_ptr<ZephAsyncSocketDelegate> delegate_;
  platform::dispatch_queue_t queue_;
  int wake_fd_ = -1;
  std::thread thread_;

  mutable std::mutex mutex_;  // guards everything below
  State state_ = State::kIdle;
  int fd_ = -1;
  bool stop_ = false;
  bool reported_ = false;
  std::string host_;
  uint16_t port_ = 0;
  int connect_error_ = 0;
  std::deque<Read> reads_;
  std::deque<Write> writes_;
};

#endif  // API_PUSHER_SCREENSHARE_ZEPH_ASYNC_SOCKET_H_
