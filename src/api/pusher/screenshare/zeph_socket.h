// The media socket of the screen-share bridge: the host's server and the
// extension's client, carrying ZephBroadcastPackets over the loopback
// address.
//
//   auto server = ZephSocketServer::init();      // host, 127.0.0.1:9898
//   server->setDelegate(receiver);
//   server->start();
//   auto client = ZephSocketClient::init();      // extension
//   client->setDelegate(extension);
//   client->connect();
//   client->sendPacket(packet);
//
// Only the loopback address is listened on: the bridge carries the user's
// screen into a broadcast, so no other host may feed it. One client at a
// time: a new one replaces the old, whose bytes are no longer read.
#ifndef API_PUSHER_SCREENSHARE_ZEPH_SOCKET_H_
#define API_PUSHER_SCREENSHARE_ZEPH_SOCKET_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "api/pusher/screenshare/zeph_async_socket.h"
#include "api/pusher/screenshare/zeph_broadcast_packet.h"
#include "api/tavo_export.h"
#include "platform/dispatch/dispatch_queue.h"

inline constexpr uint16_t kZephSocketDefaultPort = 9898;
inline constexpr char kZephSocketHost[] = "127.0.0.1";
inline constexpr char kZephSocketClientErrorDomain[] = "ZephSocketClient";
inline constexpr char kZephSocketCannotConnect[] = "无法连接host server";
inline constexpr char kZephSocketVersionMismatch[] =
    "插件与主应用SDK版本号不相符合";

class ZephSocketServer;

class TAVO_EXPORT ZephSocketServerDelegate {
 public:
  virtual ~ZephSocketServerDelegate() = default;
  // On the server's work queue.
  virtual void socketServerDidReceivePacket(
      ZephSocketServer* server,
      std::shared_ptr<ZephBroadcastPacket> packet) {}
};

class TAVO_EXPORT ZephSocketServer
    : public ZephAsyncSocketDelegate,
      public std::enable_shared_from_this<ZephSocketServer> {
 public:
  // `port` 0 listens on a free port (port()).
  static std::shared_ptr<ZephSocketServer> init(
      uint16_t port = kZephSocketDefaultPort);
  ~ZephSocketServer() override;

  void setDelegate(std::weak_ptr<ZephSocketServerDelegate> delegate);
  void start();
  void stop();
  void closeClientSocket();
  void closeServerSocket();
  static std::shared_ptr<ZephBroadcastPacket> makeHandshakePacket();

  // The listening socket's bound address; 0 / "" when not listening.
  uint16_t port() const;
  std::string host() const;
  platform::dispatch_queue_t workQueue() const { return work_queue_; }

  // ZephAsyncSocketDelegate (work queue).
  void socketDidAcceptNewSocket(
      ZephAsyncSocket* sock,
      std::shared_ptr<ZephAsyncSocket> new_socket) override;
  void socketDidReadData(ZephAsyncSocket* sock,
                         std::vector<uint8_t> data,
                         long tag) override;
  void socketDidDisconnect(ZephAsyncSocket* sock,
                           const std::optional<TavoError>& error) override;

  explicit ZephSocketServer(uint16_t port);

 private:
  // Ends a connection whose bytes can no longer be trusted.
  void DropClient(ZephAsyncSocket* sock);

  const uint16_t listen_port_;
  platform::dispatch_queue_t work_queue_;
  mutable std::mutex mutex_;  // the sockets and the delegate
  std::weak_ptr<ZephSocketServerDelegate> delegate_;
  std::shared_ptr<ZephAsyncSocket> server_socket_;
  std::shared_ptr<ZephAsyncSocket> client_socket_;
  zeph_broadcast_packet_t header_{};  // work queue only
};

class ZephSocketClient;

class TAVO_EXPORT ZephSocketClientDelegate {
 public:
  virtual ~ZephSocketClientDelegate() = default;
  // On the client's work queue, or on the thread of connect()/sendPacket().
  virtual void socketClientDidCloseWithError(
      ZephSocketClient* client,
      const std::optional<TavoError>& error) = 0;
};

class TAVO_EXPORT ZephSocketClient
    : public ZephAsyncSocketDelegate,
      public std::enable_shared_from_this<ZephSocketClient> {
 public:
  static std::shared_ptr<ZephSocketClient> init(
      uint16_t port = kZephSocketDefaultPort);
  ~ZephSocketClient() override;

  void setDelegate(std::weak_ptr<ZephSocketClientDelegate> delegate);
  void connect();
  void disconnect();
  bool isConnected() const;
  // Drops the packet (with a log line) when 20 writes are outstanding.
  void sendPacket(const std::shared_ptr<ZephBroadcastPacket>& packet);
  void didCloseWithError(const std::optional<TavoError>& error);

  int64_t sendTag() const { return send_tag_.load(); }
  void setSendTag(int64_t v) { send_tag_.store(v); }
  int64_t sendedTag() const { return sended_tag_.load(); }
  void setSendedTag(int64_t v) { sended_tag_.store(v); }
  int64_t zephReplayKitSendBufferMaxCount() const { return max_count_; }
  platform::dispatch_queue_t workQueue() const { return work_queue_; }

  // ZephAsyncSocketDelegate (work queue).
  void socketDidConnectToHost(ZephAsyncSocket* sock,
                              const std::string& host,
                              uint16_t port) override;
  void socketDidReadData(ZephAsyncSocket* sock,
                         std::vector<uint8_t> data,
                         long tag) override;
  void socketDidWriteDataWithTag(ZephAsyncSocket* sock, long tag) override;
  void socketDidDisconnect(ZephAsyncSocket* sock,
                           const std::optional<TavoError>& error) override;

  explicit ZephSocketClient(uint16_t port);

 private:
  static TavoError MakeError(int64_t code, const char* reason);
  std::shared_ptr<ZephAsyncSocket> socket() const;

  const uint16_t port_;
  platform::dispatch_queue_t work_queue_;
  mutable std::mutex mutex_;  // the socket and the delegate
  std::weak_ptr<ZephSocketClientDelegate> delegate_;
  std::shared_ptr<ZephAsyncSocket> socket_;
  // Written by the sender and the work queue; a stale read only shifts the
  // window by one packet.
  std::atomic<int64_t> send_tag_{0};
  std::atomic<int64_t> sended_tag_{0};
  const int64_t max_count_ = 20;
};

#endif  // API_PUSHER_SCREENSHARE_ZEPH_SOCKET_H_
