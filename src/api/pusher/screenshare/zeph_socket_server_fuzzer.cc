// Feeds arbitrary bytes to the host server's read cycle
// (ZephSocketServer::socketDidReadData) as a client's connection would
// hand them over: a 64-byte header read, then a read of the payload the
// header announced, and so on. Byte 0 may cut one read short, as a peer
// closing mid-packet does. A delivered packet must be a whole, matching
// packet made of exactly the bytes read for it; a header the server cannot
// trust ends the cycle with nothing delivered.
//
// The server reads only its current client's bytes. It listens on a free
// loopback port, one real connection shows the fuzzer its listening
// socket, and each input is then read as a new client's connection,
// handed to the server as that socket's accepted connection would be.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "api/pusher/screenshare/zeph_async_socket.h"
#include "api/pusher/screenshare/zeph_broadcast_packet.h"
#include "api/pusher/screenshare/zeph_socket.h"
#include "base/rtc_base/logging.h"

namespace {

constexpr long kTagHeader = -2;
constexpr long kTagPayload = -1;

class Receiver : public ZephSocketServerDelegate {
 public:
  void socketServerDidReceivePacket(
      ZephSocketServer*,
      std::shared_ptr<ZephBroadcastPacket> packet) override {
    std::lock_guard<std::mutex> lock(mutex);
    packets.push_back(std::move(packet));
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return packets.size();
  }
  std::mutex mutex;
  std::vector<std::shared_ptr<ZephBroadcastPacket>> packets;
};

// Shows which socket the server listens on.
class ListeningServer : public ZephSocketServer {
 public:
  using ZephSocketServer::ZephSocketServer;
  void socketDidAcceptNewSocket(
      ZephAsyncSocket* sock,
      std::shared_ptr<ZephAsyncSocket> new_socket) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!listener_)
        listener_ = sock;
    }
    accepted_.notify_all();
    ZephSocketServer::socketDidAcceptNewSocket(sock, std::move(new_socket));
  }
  ZephAsyncSocket* WaitListener() {
    std::unique_lock<std::mutex> lock(mutex_);
    accepted_.wait_for(lock, std::chrono::seconds(10),
                       [this] { return listener_ != nullptr; });
    return listener_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable accepted_;
  ZephAsyncSocket* listener_ = nullptr;
};

struct Fixture {
  Fixture() {
    rtc::LogMessage::SetConsoleSeverity(rtc::LS_NONE);
    receiver = std::make_shared<Receiver>();
    server = std::make_shared<ListeningServer>(0);
    server->setDelegate(receiver);
    server->start();
    // One real connection, kept open, so that the server accepts once.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(server->port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || server->port() == 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0)
      abort();
    listener = server->WaitListener();
    if (!listener)
      abort();
  }
  std::shared_ptr<Receiver> receiver;
  std::shared_ptr<ListeningServer> server;
  ZephAsyncSocket* listener = nullptr;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1 << 20))
    return 0;
  static Fixture* f = new Fixture();
  const std::shared_ptr<Receiver>& receiver = f->receiver;
  ZephSocketServer* server = f->server.get();
  {
    std::lock_guard<std::mutex> lock(receiver->mutex);
    receiver->packets.clear();
  }
  // A new client per input: its queued reads go with it.
  auto sock = ZephAsyncSocket::Create(f->server, server->workQueue());
  server->socketDidAcceptNewSocket(f->listener, sock);

  // Read k (counted from 1) is cut short when byte 0 names it.
  const size_t cut_at = data[0];
  size_t reads = 0;
  size_t at = 1;
  while (at < size) {
    const size_t before = receiver->count();
    size_t want = kZephPacketHeaderSize;
    if (++reads == cut_at)
      want = std::min<size_t>(want, (size - at) / 2);
    const size_t take = std::min(want, size - at);
    std::vector<uint8_t> head(data + at, data + at + take);
    at += take;
    server->socketDidReadData(sock.get(), head, kTagHeader);
    const auto header =
        ZephBroadcastPacket::headerWithRawData(head.data(), head.size());
    ZephBroadcastPacket check;
    if (header)
      check.setHeader(*header);
    if (take != kZephPacketHeaderSize || !header || !check.isMatchedVersion()) {
      if (receiver->count() != before)
        abort();
      break;
    }
    std::vector<uint8_t> whole = head;
    if (header->dataLenght != 0) {
      want = header->dataLenght;
      if (++reads == cut_at)
        want /= 2;
      const size_t got = std::min(want, size - at);
      std::vector<uint8_t> payload(data + at, data + at + got);
      at += got;
      whole.insert(whole.end(), payload.begin(), payload.end());
      server->socketDidReadData(sock.get(), std::move(payload), kTagPayload);
      if (got != header->dataLenght) {
        if (receiver->count() != before)
          abort();
        break;
      }
    }
    if (receiver->count() != before + 1)
      abort();
    std::shared_ptr<ZephBroadcastPacket> packet;
    {
      std::lock_guard<std::mutex> lock(receiver->mutex);
      packet = receiver->packets.back();
    }
    if (!packet || !packet->isMatchedVersion() ||
        ZephBroadcastPacket::packetToNSData(packet) != whole)
      abort();
  }
  return 0;
}
