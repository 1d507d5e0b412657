/*
 * Moves framed packets over a local TCP connection, from a sending client to a receiving server.
 * On accept the server writes a header-only handshake, which the client checks, then alternates
 * header and payload reads and hands each whole packet to its delegate. The client numbers its
 * writes and compares that count with the last finished write to decide whether a new packet still
 * fits. Socket callbacks run on each side's serial queue, while public calls may come from other
 * threads, so a mutex guards the socket and delegate pointers. Both classes must be owned by a
 * shared_ptr before start() or connect(), which hand out weak_from_this().
 */
#include "api/pusher/screenshare/zeph_socket.h"

#include "base/rtc_base/logging.h"
#include "platform/dispatch/dispatch_block.h"

namespace {

// Reads of the server: a 64-byte header, then its payload.
constexpr long kTagHeader = -2;
constexpr long kTagPayload = -1;

// Joins domain, code and text with spaces, so a failed connect logs as "ZephSocketClient 1 " and
// its reason. An absent error is a normal case for the disconnect callbacks and prints as
// "(null)".
std::string Describe(const std::optional<TavoError>& error) {
  if (!error)
    return "(null)";
  return error->domain + " " + std::to_string(error->code) + " " +
         error->localizedDescription;
}

}  // namespace

// Server.

std::shared_ptr<ZephSocketServer> ZephSocketServer::init(uint16_t port) {
  return std::make_shared<ZephSocketServer>(port);
}

// The queue is serial, so read callbacks run one at a time and header_ can carry state between
// them without a lock.
ZephSocketServer::ZephSocketServer(uint16_t port)
    : listen_port_(port),
      work_queue_(platform::dispatch_queue_create(
          "com.tavo.rtc.screenshare.socketserver",
          platform::DISPATCH_QUEUE_SERIAL)) {}

ZephSocketServer::~ZephSocketServer() {
  // The sockets were created on work_queue_, so they are disconnected before this object's
  // reference to the queue is released.
  stop();
  platform::dispatch_release(work_queue_);
}

void ZephSocketServer::setDelegate(
    std::weak_ptr<ZephSocketServerDelegate> delegate) {
  std::lock_guard<std::mutex> lock(mutex_);
  delegate_ = std::move(delegate);
}

std::shared_ptr<ZephBroadcastPacket> ZephSocketServer::makeHandshakePacket() {
  RTC_LOG(LS_INFO) << "[ZephSocket] [socketserver] makeHandshakePacket";
  // Value-initialization leaves dataLenght at 0, so the handshake is exactly one header long,
  // which is what the client's first read asks for.
  zeph_broadcast_packet_t h{};
  h.magic = kZephPacketMagic;
  h.version = kZephPacketVersion;
  auto packet = std::make_shared<ZephBroadcastPacket>();
  packet->setHeader(h);
  return packet;
}

void ZephSocketServer::start() {
  RTC_LOG(LS_INFO) << "[ZephSocket] [socketserver] start";
  // Held until the end, so two concurrent starts cannot both find server_socket_ empty and open
  // two listeners.
  std::lock_guard<std::mutex> lock(mutex_);
  if (server_socket_) {
    RTC_LOG(LS_INFO) << "[ZephSocket] [socketserver] server is running";
    return;
  }
  server_socket_ = ZephAsyncSocket::Create(weak_from_this(), work_queue_);
  TavoError error;
  if (!server_socket_->acceptOnInterface(kZephSocketHost, listen_port_,
                                         &error)) {
    // The socket stays in place: a later start only says it is running
    // until stop clears it.
    RTC_LOG(LS_ERROR) << "[ZephSocket] [socketserver] acceptOnPort failed: "
                      << Describe(error);
  }
}

void ZephSocketServer::stop() {
  RTC_LOG(LS_INFO) << "[ZephSocket] [socketserver] stop";
  closeClientSocket();
  closeServerSocket();
}

void ZephSocketServer::closeClientSocket() {
  std::shared_ptr<ZephAsyncSocket> client;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The pointer is moved out under the lock and disconnected after it. The mutex is not
    // recursive, so a callback taking it during disconnect would otherwise deadlock. With the slot
    // already empty, a later socketDidDisconnect for this socket returns early.
    client = std::move(client_socket_);
  }
  if (client)
    client->disconnect();
}

void ZephSocketServer::closeServerSocket() {
  std::shared_ptr<ZephAsyncSocket> server;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    server = std::move(server_socket_);
  }
  if (server)
    server->disconnect();
}

uint16_t ZephSocketServer::port() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // With a listen port of 0 this is how callers learn the port that was actually bound.
  return server_socket_ ? server_socket_->localPort() : 0;
}

std::string ZephSocketServer::host() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return server_socket_ ? server_socket_->localHost() : std::string();
}

void ZephSocketServer::socketDidAcceptNewSocket(
    ZephAsyncSocket* sock,
    std::shared_ptr<ZephAsyncSocket> new_socket) {
  RTC_LOG(LS_INFO) << "[ZephSocket] [socketserver] didAcceptNewSocket: "
                      "newSocket = "
                   << new_socket.get();
  std::shared_ptr<ZephAsyncSocket> old;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Ignores an accept from a listener that stop() has already cleared, and a repeat of the
    // current client, which would otherwise be disconnected as its own predecessor.
    if (sock != server_socket_.get() || new_socket == client_socket_)
      return;
    old = std::move(client_socket_);
    client_socket_ = new_socket;
  }
  // One feed at a time: the old connection ends before the new one is read.
  if (old)
    old->disconnect();
  new_socket->writeData(
      ZephBroadcastPacket::packetToNSData(makeHandshakePacket()), -1, 0);
  // Starts the read cycle. A new client always begins with a header read, so header_ is
  // overwritten before any payload is measured against it.
  new_socket->readDataToLength(kZephPacketHeaderSize, -1, kTagHeader);
}

// The identity check keeps a late failure on a replaced connection from closing its successor. The
// moved shared_ptr keeps the socket alive through disconnect(), since the caller holds just a raw
// pointer.
void ZephSocketServer::DropClient(ZephAsyncSocket* sock) {
  std::shared_ptr<ZephAsyncSocket> client;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (client_socket_.get() != sock)
      return;
    client = std::move(client_socket_);
  }
  client->disconnect();
}

// One step of a two-state cycle in which the tag tells which read finished. A header announcing
// 1000 bytes queues a 1000-byte payload read; that payload completes the packet and queues the
// next header read. Each accepted step must queue exactly one further read, or the feed stalls.
void ZephSocketServer::socketDidReadData(ZephAsyncSocket* sock,
                                         std::vector<uint8_t> data,
                                         long tag) {
  std::shared_ptr<ZephSocketServerDelegate> delegate;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Bytes of a replaced connection are never mixed into the feed.
    if (sock != client_socket_.get())
      return;
    // Taking a strong reference here keeps the delegate alive for the call below, which is made
    // without the lock so that it may call back into the server. If the delegate is gone, packets
    // are discarded but reading continues.
    delegate = delegate_.lock();
  }
  if (tag == kTagHeader) {
    if (data.size() != kZephPacketHeaderSize) {
      RTC_LOG(LS_ERROR) << "[ZephSocket] [socketserver] [" << tag
                        << "] didReadData: error head length = " << data.size();
      DropClient(sock);
      return;
    }
    std::optional<zeph_broadcast_packet_t> header =
        ZephBroadcastPacket::headerWithRawData(data.data(), data.size());
    ZephBroadcastPacket check;
    if (header)
      check.setHeader(*header);
    // A header out of step (a wrong length before it) or above the size
    // limit ends the connection instead of allocating what it claims.
    if (!header || !check.isMatchedVersion()) {
      RTC_LOG(LS_ERROR) << "[ZephSocket] [socketserver] [" << tag
                        << "] didReadData: error head, closing the connection";
      DropClient(sock);
      return;
    }
    // Kept for the payload callback, which receives bare bytes and needs the length to check and
    // the header to attach.
    header_ = *header;
    if (header_.dataLenght == 0) {
      // Header only: delivered as such, and reading goes on.
      if (delegate)
        delegate->socketServerDidReceivePacket(
            this, std::make_shared<ZephBroadcastPacket>(check));
      sock->readDataToLength(kZephPacketHeaderSize, -1, kTagHeader);
      return;
    }
    // The announced length alone sets the packet boundary. If a header says 10 but 4 bytes follow
    // before the next header, this read takes those 4 plus 6 bytes of that header. The packet is
    // delivered, and the next 64-byte read starts out of step and fails the header check.
    sock->readDataToLength(header_.dataLenght, -1, kTagPayload);
    return;
  }
  if (tag == kTagPayload) {
    if (data.size() != header_.dataLenght) {
      RTC_LOG(LS_ERROR) << "[ZephSocket] [socketserver] [" << tag
                        << "] didReadData: error data length = " << data.size();
      DropClient(sock);
      return;
    }
    auto packet = std::make_shared<ZephBroadcastPacket>();
    packet->setHeader(header_);
    // Moving the vector hands the read buffer to the packet without copying the payload.
    packet->setData(
        std::make_shared<const std::vector<uint8_t>>(std::move(data)));
    if (delegate)
      delegate->socketServerDidReceivePacket(this, std::move(packet));
    sock->readDataToLength(kZephPacketHeaderSize, -1, kTagHeader);
  }
}

// Clears the slot when the current client goes away; the listener's own disconnect and those of
// replaced clients fall through the check. The server's delegate is not told.
void ZephSocketServer::socketDidDisconnect(
    ZephAsyncSocket* sock,
    const std::optional<TavoError>& error) {
  RTC_LOG(LS_INFO) << "[ZephSocket] [socketserver] socketDidDisconnect: "
                   << Describe(error);
  // Declared outside the locked block so that, if this is the last reference, the socket is
  // destroyed after the mutex is released.
  std::shared_ptr<ZephAsyncSocket> client;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (sock != client_socket_.get())
      return;
    client = std::move(client_socket_);
  }
}

// Client.

std::shared_ptr<ZephSocketClient> ZephSocketClient::init(uint16_t port) {
  return std::make_shared<ZephSocketClient>(port);
}

ZephSocketClient::ZephSocketClient(uint16_t port)
    : port_(port),
      work_queue_(platform::dispatch_queue_create(
          "com.tavo.rtc.screenshare.socketclient",
          platform::DISPATCH_QUEUE_SERIAL)) {}

ZephSocketClient::~ZephSocketClient() {
  std::shared_ptr<ZephAsyncSocket> s = std::move(socket_);
  // The socket goes before the queue it was created on.
  s.reset();
  platform::dispatch_release(work_queue_);
}

void ZephSocketClient::setDelegate(
    std::weak_ptr<ZephSocketClientDelegate> delegate) {
  std::lock_guard<std::mutex> lock(mutex_);
  delegate_ = std::move(delegate);
}

TavoError ZephSocketClient::MakeError(int64_t code, const char* reason) {
  TavoError e;
  e.domain = kZephSocketClientErrorDomain;
  e.code = code;
  e.localizedDescription = reason;
  e.failureReason = reason;
  return e;
}

// Returns a strong copy, so a caller can go on using the socket while another thread's connect()
// replaces socket_.
std::shared_ptr<ZephAsyncSocket> ZephSocketClient::socket() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return socket_;
}

void ZephSocketClient::connect() {
  // A socket serves one connection; each connect starts a fresh one.
  auto s = ZephAsyncSocket::Create(weak_from_this(), work_queue_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    socket_ = s;
  }
  // Tags restart with each connection, so writes left unfinished on the previous one do not count
  // against the new window.
  send_tag_ = 0;
  sended_tag_ = 0;
  TavoError error;
  // Success means just that the attempt has begun. A refused port is reported later through
  // socketDidDisconnect with the socket's own error, such as ECONNREFUSED, whereas a failure here
  // gives the delegate the general code 1 and logs the detail.
  if (!s->connectToHost(kZephSocketHost, port_, &error)) {
    const TavoError e = MakeError(1, kZephSocketCannotConnect);
    didCloseWithError(e);
    RTC_LOG(LS_ERROR) << "[ZephSocket] [socketclient] connectWithHost failed: "
                      << Describe(error);
    return;
  }
  RTC_LOG(LS_INFO) << "[ZephSocket] [socketclient] connectWithHost succeed";
}

void ZephSocketClient::disconnect() {
  if (auto s = socket())
    s->disconnect();
}

bool ZephSocketClient::isConnected() const {
  auto s = socket();
  return s && s->isConnected();
}

void ZephSocketClient::sendPacket(
    const std::shared_ptr<ZephBroadcastPacket>& packet) {
  if (!packet)
    return;
  auto s = socket();
  if (!s || !s->isConnected()) {
    // Runs the delegate on the caller's thread before sendPacket returns, and the packet is not
    // queued for later.
    didCloseWithError(MakeError(1, kZephSocketCannotConnect));
    return;
  }
  // send_tag_ is the next tag to hand out and sended_tag_ the last one finished. With 20 and 0 the
  // difference reaches the limit and the packet is dropped. Once tag 5 finishes it is 15, so the
  // next packet goes out with tag 20 and send_tag_ becomes 21.
  const int64_t outstanding = send_tag_.load() - sended_tag_.load();
  if (outstanding >= max_count_) {
    RTC_LOG(LS_WARNING) << "[ZephSocket] [SocketClient] Dropped frame coz send "
                           "buffer reached max count (remained = "
                        << outstanding << ", limit = " << max_count_ << ")";
    return;
  }
  // Each sender takes its own tag, so concurrent senders never share one.
  const int64_t tag = send_tag_.fetch_add(1);
  s->writeData(ZephBroadcastPacket::packetToNSData(packet), -1,
               static_cast<long>(tag));
}

// Reports to the delegate and leaves the socket as it is, so after a version mismatch the
// connection stays open until someone calls disconnect(). The delegate is called without the lock
// because connect() and disconnect() take it.
void ZephSocketClient::didCloseWithError(
    const std::optional<TavoError>& error) {
  RTC_LOG(LS_INFO) << "[ZephSocket] [socketclient] didCloseWithError = "
                   << Describe(error);
  std::shared_ptr<ZephSocketClientDelegate> delegate;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    delegate = delegate_.lock();
  }
  if (delegate)
    delegate->socketClientDidCloseWithError(this, error);
}

void ZephSocketClient::socketDidConnectToHost(ZephAsyncSocket* sock,
                                              const std::string&,
                                              uint16_t) {
  RTC_LOG(LS_INFO) << "[ZephSocket] [socketclient] didConnectToHost";
  sock->readDataToLength(kZephPacketHeaderSize, -1, 0);
}

// Checks the server's handshake and any later header. Each read is one header long, so the server
// must send header-only packets on this connection. After a mismatch no further read is queued.
void ZephSocketClient::socketDidReadData(ZephAsyncSocket* sock,
                                         std::vector<uint8_t> data,
                                         long tag) {
  RTC_LOG(LS_INFO) << "[ZephSocket] [socketclient] [" << tag
                   << "] didReadData: " << data.size();
  std::optional<zeph_broadcast_packet_t> header =
      ZephBroadcastPacket::headerWithRawData(data.data(), data.size());
  ZephBroadcastPacket packet;
  if (header)
    packet.setHeader(*header);
  if (header && packet.isMatchedVersion()) {
    sock->readDataToLength(kZephPacketHeaderSize, -1, 0);
    return;
  }
  didCloseWithError(MakeError(0, kZephSocketVersionMismatch));
  RTC_LOG(LS_ERROR) << "[ZephSocket] [socketclient] [" << tag
                    << "] didReadData: error:" << kZephSocketVersionMismatch;
}

void ZephSocketClient::socketDidWriteDataWithTag(ZephAsyncSocket*, long tag) {
  // Stores the tag instead of counting completions, so finishing tag 5 also settles every lower
  // tag. This relies on writes finishing in tag order.
  sended_tag_.store(tag);
}

void ZephSocketClient::socketDidDisconnect(
    ZephAsyncSocket*,
    const std::optional<TavoError>& error) {
  RTC_LOG(LS_INFO) << "[ZephSocket] [socketclient] socketDidDisconnect: "
                   << Describe(error);
  // An absent error is passed on unchanged, so the delegate must test it before reading a code.
  didCloseWithError(error);
}
