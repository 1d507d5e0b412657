#include "api/pusher/screenshare/zeph_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "base/testing/log_capture.h"
#include "gtest/gtest.h"
#include "testing/netns.h"

namespace tavo::screenshare::test_socket {

using Bytes = std::vector<uint8_t>;
constexpr auto kWait = std::chrono::seconds(20);

class PacketSink : public ZephSocketServerDelegate {
 public:
  void socketServerDidReceivePacket(
      ZephSocketServer*,
      std::shared_ptr<ZephBroadcastPacket> packet) override {
    std::lock_guard<std::mutex> lock(mutex_);
    packets_.push_back(std::move(packet));
    cv_.notify_all();
  }
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, kWait, [&] { return packets_.size() >= n; });
  }
  std::vector<std::shared_ptr<ZephBroadcastPacket>> packets() {
    std::lock_guard<std::mutex> lock(mutex_);
    return packets_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<ZephBroadcastPacket>> packets_;
};

class ErrorSink : public ZephSocketClientDelegate {
 public:
  void socketClientDidCloseWithError(
      ZephSocketClient*,
      const std::optional<TavoError>& error) override {
    std::lock_guard<std::mutex> lock(mutex_);
    errors_.push_back(error);
    cv_.notify_all();
  }
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, kWait, [&] { return errors_.size() >= n; });
  }
  std::vector<std::optional<TavoError>> errors() {
    std::lock_guard<std::mutex> lock(mutex_);
    return errors_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::optional<TavoError>> errors_;
};

// Polls `done` until it holds or the generous bound passes.
template <typename F>
bool WaitUntil(F done) {
  const auto end = std::chrono::steady_clock::now() + kWait;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end)
      return false;
    std::this_thread::yield();
  }
  return true;
}

std::shared_ptr<ZephBroadcastPacket> PayloadPacket(const Bytes& payload,
                                                   uint16_t type) {
  zeph_broadcast_packet_t h{};
  h.magic = 255;
  h.version = 1;
  h.dataType = type;
  h.dataLenght = static_cast<uint32_t>(payload.size());
  auto p = std::make_shared<ZephBroadcastPacket>();
  p->setHeader(h);
  p->setData(std::make_shared<const Bytes>(payload));
  return p;
}

struct Server {
  Server()
      : sink(std::make_shared<PacketSink>()),
        server(ZephSocketServer::init(0)) {
    server->setDelegate(sink);
    server->start();
  }
  std::shared_ptr<PacketSink> sink;
  std::shared_ptr<ZephSocketServer> server;
};

struct Client {
  explicit Client(uint16_t port)
      : errors(std::make_shared<ErrorSink>()),
        client(ZephSocketClient::init(port)) {
    client->setDelegate(errors);
  }
  bool Connect() {
    client->connect();
    return WaitUntil([&] { return client->isConnected(); });
  }
  std::shared_ptr<ErrorSink> errors;
  std::shared_ptr<ZephSocketClient> client;
};

// A plain blocking TCP peer, to put bytes on the wire the client would never
// send and to play a server of another version.
class RawPeer {
 public:
  explicit RawPeer(uint16_t port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    timeval tv{20, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ =
        ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  }
  ~RawPeer() { close(fd_); }
  bool connected() const { return connected_; }
  void Send(const Bytes& b) {
    ASSERT_EQ(static_cast<ssize_t>(b.size()),
              send(fd_, b.data(), b.size(), MSG_NOSIGNAL));
  }
  Bytes Read(size_t n) {
    Bytes b(n);
    size_t got = 0;
    while (got < n) {
      const ssize_t r = recv(fd_, b.data() + got, n - got, 0);
      if (r <= 0)
        break;
      got += static_cast<size_t>(r);
    }
    b.resize(got);
    return b;
  }
  // True once the other side has closed the connection.
  bool ClosedByPeer() {
    uint8_t byte;
    const ssize_t r = recv(fd_, &byte, 1, 0);
    return r == 0 || (r < 0 && errno == ECONNRESET);
  }

 private:
  int fd_;
  bool connected_ = false;
};

Bytes Header(uint64_t magic, uint32_t version, uint32_t length) {
  zeph_broadcast_packet_t h{};
  h.magic = magic;
  h.version = version;
  h.dataLenght = length;
  Bytes b(64);
  ZephBroadcastPacket::writeHeader(h, b.data());
  return b;
}

TEST(ZephSocketTest, PacketsArriveInOrderOverLoopbackOnly) {
  Server s;
  ASSERT_NE(0, s.server->port());
  // Bound to the loopback address, never to every interface.
  EXPECT_EQ("127.0.0.1", s.server->host());

  Client c(s.server->port());
  ASSERT_TRUE(c.Connect());
  const Bytes a(1000, 0xAA), b(70000, 0xBB);
  c.client->sendPacket(PayloadPacket(a, 2));
  c.client->sendPacket(PayloadPacket(b, 1));
  c.client->sendPacket(nullptr);  // nothing
  ASSERT_TRUE(s.sink->WaitFor(2));
  auto got = s.sink->packets();
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ(2, got[0]->header().dataType);
  EXPECT_EQ(a, *got[0]->data());
  EXPECT_EQ(1, got[1]->header().dataType);
  EXPECT_EQ(b, *got[1]->data());
  EXPECT_TRUE(WaitUntil([&] { return c.client->sendedTag() == 1; }));
  EXPECT_EQ(2, c.client->sendTag());
  EXPECT_TRUE(c.errors->errors().empty());

  // A second start only says it is running.
  tavo_test::ScopedLogCapture log;
  s.server->start();
  EXPECT_TRUE(log.Contains("[ZephSocket] [socketserver] server is running"));

  // The host stopping ends the extension's connection with the socket's
  // error.
  s.server->stop();
  ASSERT_TRUE(c.errors->WaitFor(1));
  ASSERT_TRUE(c.errors->errors()[0].has_value());
  EXPECT_FALSE(c.client->isConnected());
}

TEST(ZephSocketTest, HandshakeAndVersionMismatch) {
  Server s;
  RawPeer peer(s.server->port());
  ASSERT_TRUE(peer.connected());
  EXPECT_EQ(Header(255, 1, 0), peer.Read(64));

  // A host of another version: code 0, and the connection stays open.
  auto host = ZephAsyncSocket::Create({}, s.server->workQueue());
  TavoError error;
  ASSERT_TRUE(host->acceptOnInterface("127.0.0.1", 0, &error));
  struct Acceptor : ZephAsyncSocketDelegate {
    void socketDidAcceptNewSocket(ZephAsyncSocket*,
                                  std::shared_ptr<ZephAsyncSocket> s) override {
      s->writeData(Header(255, 2, 0), -1, 0);
      std::lock_guard<std::mutex> lock(mutex);
      kept = s;
    }
    std::mutex mutex;
    std::shared_ptr<ZephAsyncSocket> kept;
  };
  auto acceptor = std::make_shared<Acceptor>();
  auto other = ZephAsyncSocket::Create(acceptor, s.server->workQueue());
  ASSERT_TRUE(other->acceptOnInterface("127.0.0.1", 0, &error));
  Client c(other->localPort());
  c.client->connect();
  ASSERT_TRUE(c.errors->WaitFor(1));
  const std::optional<TavoError> e = c.errors->errors()[0];
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ("ZephSocketClient", e->domain);
  EXPECT_EQ(0, e->code);
  EXPECT_EQ("插件与主应用SDK版本号不相符合", e->failureReason);
  EXPECT_TRUE(c.client->isConnected());
  c.client->disconnect();
  other->disconnect();
  host->disconnect();
}

TEST(ZephSocketTest, ClientErrorsAndSendWindow) {
  // Nobody listening: the refusal is the socket's error.
  {
    Server s;
    const uint16_t port = s.server->port();
    s.server->stop();
    Client c(port);
    c.client->connect();
    ASSERT_TRUE(c.errors->WaitFor(1));
    ASSERT_TRUE(c.errors->errors()[0].has_value());
    EXPECT_EQ(ECONNREFUSED, c.errors->errors()[0]->code);
    // Sending unconnected: code 1 on the caller's thread, packet dropped.
    c.client->sendPacket(PayloadPacket({1}, 2));
    const auto errors = c.errors->errors();
    ASSERT_EQ(2u, errors.size());
    EXPECT_EQ("ZephSocketClient", errors[1]->domain);
    EXPECT_EQ(1, errors[1]->code);
    EXPECT_EQ("无法连接host server", errors[1]->failureReason);
  }

  Server s;
  Client c(s.server->port());
  ASSERT_TRUE(c.Connect());
  // 20 writes outstanding: the next packet is dropped and logged.
  c.client->setSendTag(20);
  c.client->setSendedTag(0);
  {
    tavo_test::ScopedLogCapture log;
    c.client->sendPacket(PayloadPacket({1, 2, 3}, 2));
    EXPECT_TRUE(
        log.Contains("Dropped frame coz send buffer reached max count "
                     "(remained = 20, limit = 20)"))
        << log.All();
  }
  EXPECT_EQ(20, c.client->sendTag());
  // A completed write with tag 5 opens the window again.
  c.client->socketDidWriteDataWithTag(nullptr, 5);
  c.client->sendPacket(PayloadPacket({4, 5, 6}, 2));
  EXPECT_EQ(21, c.client->sendTag());
  ASSERT_TRUE(s.sink->WaitFor(1));
  EXPECT_EQ((Bytes{4, 5, 6}), *s.sink->packets()[0]->data());
  EXPECT_EQ(1u, s.sink->packets().size());
}

// Bytes the extension would never send end that connection only: nothing
// is allocated for them and the next connection is served.
TEST(ZephSocketTest, BadHeadersCloseThatConnectionOnly) {
  struct Case {
    const char* name;
    Bytes wire;
    size_t delivered;  // packets reported before the close
  };
  Bytes short_payload = Header(255, 1, 10);
  short_payload.resize(64 + 4, 7);  // 4 of 10 bytes, then a new header
  const Bytes next = Header(255, 1, 6);
  short_payload.insert(short_payload.end(), next.begin(), next.end());
  short_payload.resize(short_payload.size() + 6, 8);
  const Case kCases[] = {
      {"huge length", Header(255, 1, 0xFFFFFFFF), 0},
      {"above the limit", Header(255, 1, kZephMaxPacketDataLength + 1), 0},
      {"wrong magic", Header(254, 1, 4), 0},
      {"wrong version", Header(255, 2, 0), 0},
      // The payload is 10 bytes read across the next header, so the header
      // after it is out of step.
      {"length disagrees with the bytes", short_payload, 1},
  };
  Server s;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const size_t before = s.sink->packets().size();
    RawPeer peer(s.server->port());
    ASSERT_TRUE(peer.connected());
    ASSERT_EQ(64u, peer.Read(64).size());
    peer.Send(c.wire);
    EXPECT_TRUE(peer.ClosedByPeer());
    EXPECT_EQ(before + c.delivered, s.sink->packets().size());
  }
  // A header-only packet is delivered and reading goes on.
  Client good(s.server->port());
  ASSERT_TRUE(good.Connect());
  const size_t before = s.sink->packets().size();
  auto empty = PayloadPacket({}, 2);
  good.client->sendPacket(empty);
  good.client->sendPacket(PayloadPacket({9}, 2));
  ASSERT_TRUE(s.sink->WaitFor(before + 2));
  EXPECT_FALSE(s.sink->packets()[before]->data());
  EXPECT_EQ((Bytes{9}), *s.sink->packets()[before + 1]->data());
}

TEST(ZephSocketTest, ASecondClientReplacesTheFirst) {
  Server s;
  Client first(s.server->port());
  ASSERT_TRUE(first.Connect());
  first.client->sendPacket(PayloadPacket({1}, 2));
  ASSERT_TRUE(s.sink->WaitFor(1));

  Client second(s.server->port());
  ASSERT_TRUE(second.Connect());
  // The first is disconnected by the server; the second got its own
  // handshake (no version error) and feeds alone.
  ASSERT_TRUE(first.errors->WaitFor(1));
  EXPECT_FALSE(first.client->isConnected());
  second.client->sendPacket(PayloadPacket({2}, 2));
  ASSERT_TRUE(s.sink->WaitFor(2));
  first.client->sendPacket(PayloadPacket({3}, 2));  // refused: not connected
  second.client->sendPacket(PayloadPacket({4}, 2));
  ASSERT_TRUE(s.sink->WaitFor(3));
  const auto got = s.sink->packets();
  ASSERT_EQ(3u, got.size());
  EXPECT_EQ((Bytes{2}), *got[1]->data());
  EXPECT_EQ((Bytes{4}), *got[2]->data());
  EXPECT_TRUE(second.errors->errors().empty());
}

// Connects from `source` (bound first) to `target`:`port`; 0 or errno.
int ConnectFrom(const char* source, const char* target, uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source, &from.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0) {
    const int e = errno;
    close(fd);
    return e;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, target, &to.sin_addr);
  const int r = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  const int e = r == 0 ? 0 : errno;
  close(fd);
  return e;
}

// Only the extension on this machine may feed the broadcast: in a private
// network namespace with a veth pair, a peer at the pair's other address
// cannot reach the server on either address, while the loopback client
// connects and a listener on every interface (the control) is reached from
// there. Runs in the namespace through ZephSocketNetns.FromTheNetwork
// (skipped locally without user namespaces, failed in CI).
TEST(ZephSocketNetns, FromTheNetwork) {
  if (::test::InPrivateNetns())
    GTEST_SKIP() << "already inside";
  EXPECT_PASSES_IN_NETNS("ZephSocketNetnsInside.*", 1);
}

TEST(ZephSocketNetnsInside, OnlyLoopbackConnects) {
  if (!::test::InPrivateNetns())
    GTEST_SKIP() << "runs inside ZephSocketNetns.FromTheNetwork";
  ASSERT_EQ(0, std::system("ip link add zs0 type veth peer name zs1 && "
                           "ip addr add 10.79.0.1/24 dev zs0 && "
                           "ip addr add 10.79.0.2/24 dev zs1 && "
                           "ip link set zs0 up && ip link set zs1 up"));
  Server s;
  ASSERT_NE(0, s.server->port());
  EXPECT_EQ("127.0.0.1", s.server->host());
  // The control: a listener on every interface is reached from the
  // network side, so a refusal below is the server's binding.
  const int any = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in all{};
  all.sin_family = AF_INET;
  all.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(0, bind(any, reinterpret_cast<sockaddr*>(&all), sizeof(all)));
  ASSERT_EQ(0, listen(any, 4));
  socklen_t len = sizeof(all);
  ASSERT_EQ(0, getsockname(any, reinterpret_cast<sockaddr*>(&all), &len));
  EXPECT_EQ(0, ConnectFrom("10.79.0.2", "10.79.0.1", ntohs(all.sin_port)));
  close(any);

  EXPECT_EQ(ECONNREFUSED,
            ConnectFrom("10.79.0.2", "10.79.0.1", s.server->port()));
  EXPECT_EQ(ECONNREFUSED,
            ConnectFrom("10.79.0.1", "10.79.0.2", s.server->port()));
  Client c(s.server->port());
  ASSERT_TRUE(c.Connect());
  c.client->sendPacket(PayloadPacket(Bytes(100, 1), 2));
  EXPECT_TRUE(s.sink->WaitFor(1));
  EXPECT_TRUE(c.errors->errors().empty());
}

}  // namespace tavo::screenshare::test_socket
