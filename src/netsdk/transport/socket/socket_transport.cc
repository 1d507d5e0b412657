/*
 * Moves datagrams between a MediaReceiver and one IPv4 server over a single nonblocking UDP
 * socket. With config_.ioThread set, Send puts items on queue_ and wakes a thread that polls,
 * hands accepted packets to the receiver and sends in batches; with it at zero, the caller's own
 * Send and Receive touch the socket directly. queue_mutex_ guards queue_ and io_awake_, and
 * addr_mutex_ lets the server address change while packets flow. Connect must succeed before Send
 * or Receive can work, and DisConnect must come before another Connect.
 */
#include "netsdk/transport/socket/socket_transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/rtc_base/platform_thread_types.h"
#include "netsdk/common/framework_utils.h"
#include "netsdk/common/logger.h"

namespace zephnet {
namespace {

constexpr int64_t kErrorReportIntervalMs = 5000;
// Queued ICMP answers read in one go: the rest wait for the next turn of
// the loop, so sends are not starved.
constexpr int kMaxErrorsPerDrain = 64;

// The errors a server's ICMP answer leaves on the socket.
bool IsUnreachable(int err) {
  // The receive paths send these to DrainErrorQueue, which can tell which server the answer was
  // about; other errors go straight to ReportError.
  return err == ECONNREFUSED || err == EHOSTUNREACH || err == ENETUNREACH ||
         err == EHOSTDOWN || err == ENETDOWN || err == EPROTO;
}

// Reports are spaced kErrorReportIntervalMs apart; true when one is due
// now (and `last` is moved on).
bool DueForReport(std::atomic<int64_t>* last) {
  const int64_t now = ZephnetNowMillis();
  const int64_t then = last->load();
  // Zero stands for no report yet, so the first one is due at once. With a last report at 10000, a
  // call at 15000 gets false and one at 15001 gets true.
  if (then != 0 && now - then <= kErrorReportIntervalMs)
    return false;
  *last = now;
  return true;
}

// A table may leave send_mmsg null, and SendTaken then falls back to SendEachTo.
const SocketCalls kSystemCalls = {&::sendto, &::recvfrom, &::sendmmsg};

// sendmmsg's contract over one send_to per message.
int SendEachTo(const SocketCalls& calls,
               int fd,
               mmsghdr* msgs,
               unsigned int vlen,
               int flags) {
  for (unsigned int i = 0; i < vlen; ++i) {
    // Just the first iovec is read, so each message must carry its whole datagram in msg_iov[0],
    // as SendTaken sets it up.
    const msghdr& h = msgs[i].msg_hdr;
    const ssize_t n =
        calls.send_to(fd, h.msg_iov[0].iov_base, h.msg_iov[0].iov_len, flags,
                      static_cast<const sockaddr*>(h.msg_name), h.msg_namelen);
    // A failure after the first message returns the count already sent and hides the error: if the
    // third of five fails, the result is 2. The caller then starts its next call at the failed
    // message, which fails as the first one and returns -1 with errno set.
    if (n < 0)
      return i == 0 ? -1 : static_cast<int>(i);
    msgs[i].msg_len = static_cast<unsigned int>(n);
  }
  return static_cast<int>(vlen);
}
// Shared by every transport in the process and atomic, because I/O threads load it while another
// thread may replace it.
std::atomic<const SocketCalls*> g_calls{&kSystemCalls};

// Linux grants 2 x min(request, rmem_max/wmem_max): a capped grant is
// normal there, so it is told once per process, not on every connect.
std::atomic<bool> g_capped_recv_logged{false};
std::atomic<bool> g_capped_send_logged{false};

int GetBuf(int fd, int opt, int* value) {
  socklen_t len = sizeof(*value);
  *value = 0;
  return getsockopt(fd, SOL_SOCKET, opt, value, &len);
}

void SetBuf(int fd,
            int opt,
            int32_t request,
            const char* name,
            std::atomic<bool>* capped_logged,
            const char* tag) {
  // A failed request is just logged; the socket keeps the size it had and the connect goes on.
  if (setsockopt(fd, SOL_SOCKET, opt, &request, sizeof(request)) != 0)
    ZLOGE_T(tag, "Faield to set %s ret=%d error=%d", name, -1, errno);
  int got = 0;
  const int ret = GetBuf(fd, opt, &got);
  // The size is read back because setsockopt succeeds even when the system caps it. Asking 300000
  // under a limit of 100000 grants 200000 and takes the capped branch; under a limit of 300000 it
  // grants 600000 and counts as ok.
  if (ret != 0) {
    ZLOGE_T(tag, "socket set %s fail, error=%d ret=%d cur=%d", name, errno, ret,
            got);
  } else if (got >= request) {
    ZLOGI_T(tag, "socket set %s ok, size=%d ret=%d", name, got, 0);
  } else if (!capped_logged->exchange(true)) {
    ZLOGW_T(tag, "socket %s capped by the system, asked=%d granted=%d", name,
            request, got);
  }
}

}  // namespace

void SocketTransport::SetSocketCallsForTesting(const SocketCalls* calls) {
  // Just the pointer is kept, so the table must outlive its use here. Null brings the system calls
  // back.
  g_calls = calls ? calls : &kSystemCalls;
}

SocketTransport::SocketTransport(MediaReceiver* receiver)
    : Transport(receiver, kTransportUdp) {
  // This platform offers no poller of its own: the poll loop runs.
  ZLOGI("CreateSocketsServer for android, ptr is %p", nullptr);
}

SocketTransport::~SocketTransport() {
  ZLOGI("destroy socket, local_port=%d, remote_port=%d",
        static_cast<int>(local_port_.load()), static_cast<int>(remote_port_));
  // Joins the I/O thread, if there is one, before the queue is cleared and the members go away.
  DisConnect("");
  std::lock_guard<std::mutex> lock(queue_mutex_);
  queue_.clear();
}

// Creates and sets up the socket from config_, so Connect must store the config first. Returns 0,
// or -1 with fd_ back at -1 and a connect-fail event already delivered.
int SocketTransport::SocketInit(const std::string& trace_id) {
  const char* tag = trace_id.c_str();
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd_ < 0) {
    // errno is copied before logging and the callback, either of which may change it.
    const int err = errno;
    fd_ = -1;
    ZLOGE_T(tag, "socket create fail, error=%d", err);
    receiver_->OnTransportEvent(kTransEventConnectFail, remote_ip_,
                                remote_port_, 0, err);
    return -1;
  }
  // Nonblocking mode is what ends TransportRecvTask: it reads until EAGAIN, and on a blocking
  // socket it would hang after the last datagram and hold up the sends.
  const int flags = fcntl(fd_, F_GETFL);
  if (flags < 0 || fcntl(fd_, F_SETFL, flags | O_NONBLOCK) < 0) {
    const int err = errno;
    DisConnect(trace_id);
    ZLOGE_T(tag,
            flags < 0 ? "socket getfl fail, error=%d"
                      : "socket setfl fail, error=%d",
            err);
    receiver_->OnTransportEvent(kTransEventConnectFail, remote_ip_,
                                remote_port_, 0, err);
    return -1;
  }
  // No SO_NOSIGPIPE here: every send passes MSG_NOSIGNAL.
  // An unconnected socket hears of the server's ICMP answers (nothing
  // listens on the port, no route) only through its error queue.
  const int on = 1;
  if (setsockopt(fd_, IPPROTO_IP, IP_RECVERR, &on, sizeof(on)) != 0)
    ZLOGW_T(tag, "socket set recverr fail, error=%d", errno);
  // The system default has to be read before SetBuf changes it. Zero means not read yet; the value
  // outlives DisConnect and goes out in the status report.
  if (default_recv_buf_ == 0) {
    const int ret = GetBuf(fd_, SO_RCVBUF, &default_recv_buf_);
    ZLOGI_T(tag, "get default recv buf, ret=%d, size=%d", ret,
            default_recv_buf_);
  }
  SetBuf(fd_, SO_RCVBUF, config_.recvCache, "recvbuf", &g_capped_recv_logged,
         tag);
  if (default_send_buf_ == 0) {
    const int ret = GetBuf(fd_, SO_SNDBUF, &default_send_buf_);
    ZLOGI_T(tag, "get default send buf, ret=%d, size=%d", ret,
            default_send_buf_);
  }
  SetBuf(fd_, SO_SNDBUF, config_.sendCache, "sendbuf", &g_capped_send_logged,
         tag);
  return 0;
}

int SocketTransport::Connect(const std::string& ip,
                             uint32_t port,
                             const TransConfig& config,
                             const std::string& trace_id,
                             const std::string& url) {
  const char* tag = trace_id.c_str();
  ZLOGI_T(tag,
          "socket transport connect, ip=%s, port=%d, recv buffer=%d, recv "
          "cache=%d, "
          "send cache=%d, io thread=%d",
          ip.c_str(), static_cast<int>(port), config.recvBuf, config.recvCache,
          config.sendCache, config.ioThread);
  // A second Connect without DisConnect is refused with -1 and no event, and the running
  // connection is left as it is.
  if (fd_ >= 0) {
    ZLOGE_T(tag, "connect is not needed");
    return -1;
  }
  // Only an IPv4 dotted address can be sent to; anything else would end
  // up as INADDR_NONE, the broadcast address.
  in_addr probe;
  // A host name fails here as well, since inet_pton does no lookup. The receiver then gets a
  // connect-fail event with EINVAL, and no socket is made.
  if (inet_pton(AF_INET, ip.c_str(), &probe) != 1 || port > 65535) {
    ZLOGE_T(tag, "invalid server address %s:%d", ip.c_str(),
            static_cast<int>(port));
    receiver_->OnTransportEvent(kTransEventConnectFail, ip, port, 0, EINVAL);
    return -1;
  }
  config_ = config;
  // recvBuf becomes the size of the receive array, so zero or a negative value is replaced by the
  // default.
  if (config_.recvBuf <= 0)
    config_.recvBuf = TransConfig().recvBuf;
  local_port_ = 0;
  {
    std::lock_guard<std::mutex> lock(addr_mutex_);
    SetRemoteLocked(ip, port);
  }
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    // The new thread starts out asleep as far as Send knows. A leftover true would make the first
    // Send skip the wake-up and leave its packet lying in the queue.
    io_awake_ = false;
  }
  reported_ = false;
  dropped_ = 0;
  last_unreachable_report_ = 0;
  if (SocketInit(trace_id) != 0) {
    ZLOGE_T(tag, "socket init fail");
    return -1;
  }
  delete[] recv_buffer_;
  // recvfrom cuts a datagram longer than recvBuf to this size, so recvBuf bounds the largest
  // packet that arrives whole.
  recv_buffer_ = new uint8_t[config_.recvBuf];
  ZLOGI_T(tag, "plugin connect ip, bytes buffer=%p",
          static_cast<void*>(recv_buffer_));
  // Without an I/O thread the caller has to poll with Receive, and Send writes to the socket
  // itself.
  if (config_.ioThread == 0)
    return 0;
  // The pipe exists before the thread starts, so a Send right after
  // Connect always wakes it.
  if (!breaker_.Create()) {
    const int err = errno;
    ZLOGE_T(tag,
            "io breaker create fail, remote ip=%s port=%d, system error=%d",
            ip.c_str(), static_cast<int>(port), err);
    receiver_->OnTransportEvent(kTransEventConnectFail, ip, port, 0, err);
    DisConnect(trace_id);
    return -1;
  }
  // Must be set before the thread starts, because its loop tests the flag first and would
  // otherwise end at once.
  running_ = true;
  try {
    io_thread_ = std::thread(&SocketTransport::TransportIoThread, this);
  } catch (const std::system_error&) {
    running_ = false;
    ZLOGE_T(tag, "thread constructor failed");
    receiver_->OnTransportEvent(kTransEventConnectFail, ip, port, 0, EAGAIN);
    DisConnect(trace_id);
    return -1;
  }
  return 0;
}

// Keeps the socket and its local port and swaps the server. Later reads take the new address, so
// packets still coming from the old server are dropped by CheckPacketSource.
void SocketTransport::ChangeRemoteAddr(const std::string& ip, uint32_t port) {
  {
    std::lock_guard<std::mutex> lock(addr_mutex_);
    SetRemoteLocked(ip, port);
  }
  // The next accepted packet reports the connection again, now with the new server, and the first
  // ICMP answer about that server is reported without waiting out the old interval.
  reported_ = false;
  last_unreachable_report_ = 0;
  ZLOGI("change server=%s:%d", ip.c_str(), static_cast<int>(port));
}

// The caller holds addr_mutex_. The binary address is built once here so that sends need not parse
// text for each packet.
void SocketTransport::SetRemoteLocked(const std::string& ip, uint32_t port) {
  remote_ip_ = ip;
  remote_port_ = port;
  memset(&remote_sa_, 0, sizeof(remote_sa_));
  remote_sa_.sin_family = AF_INET;
  remote_sa_.sin_port = htons(static_cast<uint16_t>(port));
  // The range test matters because the cast above wraps: port 65537 would become 1. With the flag
  // false, sends drop their packets instead of using the address.
  remote_sa_ok_ = !ip.empty() && port < 65536 &&
                  inet_pton(AF_INET, ip.c_str(), &remote_sa_.sin_addr) == 1;
}

bool SocketTransport::RemoteSockaddr(sockaddr_in* addr) {
  std::lock_guard<std::mutex> lock(addr_mutex_);
  *addr = remote_sa_;
  // On false the copied address must not be used.
  return remote_sa_ok_;
}

void SocketTransport::CurrentRemote(std::string* ip, uint32_t* port) {
  std::lock_guard<std::mutex> lock(addr_mutex_);
  *ip = remote_ip_;
  *port = remote_port_;
}

// Copies the binary address, text and port under one lock, so the receive paths compare a packet's
// source with a matching pair even if ChangeRemoteAddr runs meanwhile.
bool SocketTransport::RemoteAddr(sockaddr_in* addr,
                                 std::string* ip,
                                 uint32_t* port) {
  std::lock_guard<std::mutex> lock(addr_mutex_);
  if (remote_ip_.empty() || remote_port_ >= 65536)
    return false;
  memset(addr, 0, sizeof(*addr));
  addr->sin_family = AF_INET;
  addr->sin_port = htons(static_cast<uint16_t>(remote_port_));
  if (inet_pton(AF_INET, remote_ip_.c_str(), &addr->sin_addr) != 1)
    return false;
  *ip = remote_ip_;
  *port = remote_port_;
  return true;
}

bool SocketTransport::CheckPacketSource(const sockaddr_storage& from,
                                        const std::string& ip,
                                        uint32_t port) {
  char text[64] = {};
  uint32_t from_port = 0;
  const void* src = nullptr;
  if (from.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&from);
    src = &in->sin_addr;
    from_port = ntohs(in->sin_port);
  }
  // Both address and port must match: with port 8000 expected, a datagram from port 8001 of the
  // same host is dropped.
  if (src && inet_ntop(AF_INET, src, text, sizeof(text)) && ip == text &&
      from_port == port)
    return true;
  // Every drop is counted even when its log line is held back, so the next line shows the full
  // number since Connect.
  dropped_.fetch_add(1);
  // Spoofed traffic must not flood the log.
  const int64_t now = ZephnetNowMillis();
  const int64_t last = last_drop_log_.load();
  if (last == 0 || now - last > kErrorReportIntervalMs) {
    last_drop_log_ = now;
    if (!src)
      ZLOGE("err addr, expected %s:%d, pkt port=%d addr=%d, errno=%d",
            ip.c_str(), static_cast<int>(port), 0, from.ss_family, errno);
    else
      ZLOGW(
          "invalid pkt, expected %s:%d, pkt %s:%d, addr family=%d, "
          "dropped=%llu",
          ip.c_str(), static_cast<int>(port), text, static_cast<int>(from_port),
          from.ss_family, static_cast<unsigned long long>(dropped_.load()));
  }
  return false;
}

void SocketTransport::ReportError(const char* what,
                                  int err,
                                  size_t size,
                                  ssize_t sent) {
  // On a nonblocking socket this is the normal end of reading, or a full send buffer, so it raises
  // neither a log line nor an event.
  if (err == EAGAIN || err == EWOULDBLOCK)
    return;
  // Send and receive errors share one timer. An error within the interval after another is neither
  // logged nor passed to the receiver.
  if (!DueForReport(&last_error_report_))
    return;
  std::string ip;
  uint32_t port;
  CurrentRemote(&ip, &port);
  if (strcmp(what, "send") == 0)
    ZLOGE("send fail, local_port=%d remote_port=%d size=%u sent=%ld errno=%d",
          static_cast<int>(local_port_.load()), static_cast<int>(port),
          static_cast<unsigned>(size), static_cast<long>(sent), err);
  else
    ZLOGE("recv fail, local_port=%d remote_port=%d errno=%d",
          static_cast<int>(local_port_.load()), static_cast<int>(port), err);
  receiver_->OnTransportEvent(kTransEventError, ip, port, local_port_.load(),
                              err);
}

void SocketTransport::DrainErrorQueue() {
  for (int i = 0; i < kMaxErrorsPerDrain; ++i) {
    sockaddr_in dest = {};
    alignas(cmsghdr) char control[256];
    // The payload returned is that of the datagram that failed and is of no interest; one byte is
    // enough, and the rest is cut off.
    char byte;
    iovec iov = {&byte, sizeof(byte)};
    msghdr h = {};
    h.msg_name = &dest;
    // For the error queue the kernel fills in the address the failed datagram was sent to, which
    // is what gets compared with the current server below.
    h.msg_namelen = sizeof(dest);
    h.msg_iov = &iov;
    h.msg_iovlen = 1;
    h.msg_control = control;
    h.msg_controllen = sizeof(control);
    // Normally ends the loop because the queue is empty.
    if (recvmsg(fd_, &h, MSG_ERRQUEUE | MSG_DONTWAIT) < 0)
      return;
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
      if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_RECVERR ||
          c->cmsg_len < CMSG_LEN(sizeof(sock_extended_err)))
        continue;
      sock_extended_err ee;
      // Copied out because the control data need not be aligned for the struct.
      memcpy(&ee, CMSG_DATA(c), sizeof(ee));
      sockaddr_in to;
      // An answer about a server left behind says nothing of this one.
      if (ee.ee_origin != SO_EE_ORIGIN_ICMP || !RemoteSockaddr(&to) ||
          dest.sin_addr.s_addr != to.sin_addr.s_addr ||
          dest.sin_port != to.sin_port)
        continue;
      // Answers that are not due are still taken off the queue; leaving them there would keep
      // POLLERR raised and poll returning.
      if (!DueForReport(&last_unreachable_report_))
        continue;
      std::string ip;
      uint32_t port;
      CurrentRemote(&ip, &port);
      ZLOGE("server %s:%d unreachable, icmp type=%d code=%d errno=%d",
            ip.c_str(), static_cast<int>(port), ee.ee_type, ee.ee_code,
            static_cast<int>(ee.ee_errno));
      receiver_->OnTransportEvent(kTransEventError, ip, port,
                                  local_port_.load(),
                                  static_cast<int32_t>(ee.ee_errno));
    }
  }
}

void SocketTransport::ReportSocketInfo() {
  // Runs after an accepted packet, so the connected event means the server has really answered.
  // The exchange lets it through once until Connect, DisConnect or ChangeRemoteAddr resets the
  // flag.
  if (reported_.exchange(true))
    return;
  sockaddr_in local;
  socklen_t len = sizeof(local);
  // The system picks the local port at the first send, so local_port_ stays 0 until this point.
  const int ret = getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len);
  if (ret == 0)
    local_port_ = ntohs(local.sin_port);
  TransportStatus st;
  {
    std::lock_guard<std::mutex> lock(addr_mutex_);
    st.server_ip = remote_ip_;
    st.server_port = remote_port_;
  }
  ZLOGI(
      "local socket, ret=%d, family=%u, local_socket=%d, local_port=%d, "
      "server=%s:%d",
      ret, static_cast<unsigned>(local.sin_family), fd_,
      static_cast<int>(local_port_.load()), st.server_ip.c_str(),
      static_cast<int>(st.server_port));
  st.type = kTransEventConnected;
  st.local_port = local_port_;
  st.recv_cache = config_.recvCache;
  if (GetBuf(fd_, SO_RCVBUF, &st.recv_buf) != 0) {
    ZLOGE("socket get recvbuf fail, error=%d ret=%d value=%d", errno, -1, 0);
    st.recv_buf = 0;
  }
  st.recv_buf_default = default_recv_buf_;
  st.send_cache = config_.sendCache;
  if (GetBuf(fd_, SO_SNDBUF, &st.send_buf) != 0) {
    ZLOGE("socket get sendbuf fail, error=%d ret=%d value=%d", errno, -1, 0);
    st.send_buf = 0;
  }
  st.send_buf_default = default_send_buf_;
  st.fd = fd_;
  receiver_->OnTransportStatus(st);
}

void SocketTransport::TransportRecvTask() {
  while (running_) {
    sockaddr_in to;
    std::string ip;
    uint32_t port;
    // The server is read anew for each datagram, so an address change takes effect in the middle
    // of a burst.
    if (!RemoteAddr(&to, &ip, &port))
      return;
    sockaddr_storage from;
    socklen_t from_len = sizeof(from);
    const ssize_t n = g_calls.load()->recv_from(
        fd_, recv_buffer_, config_.recvBuf, 0,
        reinterpret_cast<sockaddr*>(&from), &from_len);
    // The usual way out is EAGAIN once the socket is empty, which ReportError ignores.
    if (n < 0) {
      const int err = errno;
      if (IsUnreachable(err))
        DrainErrorQueue();
      else
        ReportError("recv", err, 0, n);
      return;
    }
    // An empty datagram carries nothing; errno is stale here.
    if (n == 0 || !CheckPacketSource(from, ip, port))
      continue;
    // The data is copied because the next recvfrom overwrites recv_buffer_. The first packet
    // reaches the receiver before the connected status does.
    receiver_->OnReceiveRtpRtcp(
        CopyToBuffer(recv_buffer_, static_cast<size_t>(n)));
    ReportSocketInfo();
  }
}

// For use without an I/O thread. Returns 0 with a packet in `out`, -1 when there is nothing to
// read or reading is not possible, and -3 when a datagram was taken but not accepted, so more may
// be waiting.
int SocketTransport::Receive(rtc::scoped_refptr<avbase::Buffer>* out) {
  if (fd_ < 0 || !recv_buffer_ || config_.ioThread != 0)
    return -1;
  sockaddr_in to;
  std::string ip;
  uint32_t port;
  if (!RemoteAddr(&to, &ip, &port))
    return -1;
  sockaddr_storage from;
  socklen_t from_len = sizeof(from);
  const ssize_t n =
      g_calls.load()->recv_from(fd_, recv_buffer_, config_.recvBuf, 0,
                                reinterpret_cast<sockaddr*>(&from), &from_len);
  if (n < 0) {
    const int err = errno;
    if (IsUnreachable(err))
      DrainErrorQueue();
    else
      ReportError("recv", err, 0, n);
    return -1;
  }
  if (n == 0 || !CheckPacketSource(from, ip, port))
    return -3;
  *out = CopyToBuffer(recv_buffer_, static_cast<size_t>(n));
  ReportSocketInfo();
  return 0;
}

// Sends one item at once. It relies on Send having checked the buffer and, unlike SendTaken, does
// not look at running_, so it still works during shutdown.
void SocketTransport::TransportSendBuffer(const SendItem& item) {
  sockaddr_in to;
  if (!RemoteSockaddr(&to))
    return;
  const avbase::Buffer* b = item.buffer.get();
  const size_t len = static_cast<size_t>(b->size());
  const ssize_t sent =
      g_calls.load()->send_to(fd_, b->payload(), len, MSG_NOSIGNAL,
                              reinterpret_cast<sockaddr*>(&to), sizeof(to));
  uint64_t count = static_cast<uint64_t>(sent);
  // A failure or a short send is told to the receiver as 0 bytes.
  if (sent != static_cast<ssize_t>(len)) {
    ReportError("send", sent < 0 ? errno : EMSGSIZE, len, sent);
    count = 0;
  }
  receiver_->OnDataSent(count);
}

// With an I/O thread, 0 means queued and the outcome comes later through OnDataSent. Without one,
// the return value is the byte count or -1, or 0 when there is no usable server address, and
// OnDataSent is not called.
int64_t SocketTransport::Send(const SendItem& item) {
  if (fd_ < 0) {
    ZLOGE("invalid socket");
    return -1;
  }
  const avbase::Buffer* b = item.buffer.get();
  // The later send steps use the buffer unchecked, so a null or empty one must be stopped here.
  if (!b || !b->payload() || b->size() <= 0) {
    ZLOGE("invalid pkt=%p", static_cast<const void*>(b));
    return -1;
  }
  if (config_.ioThread != 0) {
    bool wake;
    {
      std::lock_guard<std::mutex> lock(queue_mutex_);
      queue_.push_back(item);
      // Just the Send that finds the thread asleep writes to the pipe: of three quick calls the
      // first wakes it and the other two only queue.
      wake = !io_awake_;
      io_awake_ = true;
    }
    if (wake)
      breaker_.Break();
    return 0;
  }
  sockaddr_in to;
  if (!RemoteSockaddr(&to))
    return 0;
  const size_t len = static_cast<size_t>(b->size());
  const ssize_t sent =
      g_calls.load()->send_to(fd_, b->payload(), len, MSG_NOSIGNAL,
                              reinterpret_cast<sockaddr*>(&to), sizeof(to));
  if (sent != static_cast<ssize_t>(len))
    ReportError("send", sent < 0 ? errno : EMSGSIZE, len, sent);
  return sent;
}

void SocketTransport::FlushQueue() {
  while (running_) {
    {
      std::lock_guard<std::mutex> lock(queue_mutex_);
      // The empty check and the flag change share one lock with Send, so an item is either seen
      // here or its Send finds the flag false and wakes the thread.
      if (queue_.empty()) {
        // About to sleep: the next Send wakes the thread.
        io_awake_ = false;
        return;
      }
      // sending_ is empty here, since SendTaken leaves items behind only when running_ is false,
      // which also ends this loop. The swap hands senders an empty queue, so they do not wait on
      // the socket calls.
      sending_.swap(queue_);
      io_awake_ = true;
    }
    SendTaken();
  }
}

void SocketTransport::SendTaken() {
  sockaddr_in to;
  if (!RemoteSockaddr(&to)) {
    sending_.clear();  // nowhere to send: dropped, as one by one
    return;
  }
  const SocketCalls* calls = g_calls.load();
  while (running_ && !sending_.empty()) {
    const unsigned int n = static_cast<unsigned int>(
        std::min<size_t>(sending_.size(), kSendBatch));
    for (unsigned int i = 0; i < n; ++i) {
      const avbase::Buffer* b = sending_[i].buffer.get();
      iovs_[i].iov_base = const_cast<uint8_t*>(b->payload());
      iovs_[i].iov_len = static_cast<size_t>(b->size());
      msghdr& h = msgs_[i].msg_hdr;
      // The array is reused between batches, so old fields are cleared before the new ones are
      // set.
      h = msghdr();
      h.msg_name = &to;
      h.msg_namelen = sizeof(to);
      h.msg_iov = &iovs_[i];
      h.msg_iovlen = 1;
      msgs_[i].msg_len = 0;
    }
    const int sent = calls->send_mmsg
                         ? calls->send_mmsg(fd_, msgs_, n, MSG_NOSIGNAL)
                         : SendEachTo(*calls, fd_, msgs_, n, MSG_NOSIGNAL);
    batch_calls_.fetch_add(1, std::memory_order_relaxed);
    // Counts messages offered to the call, including those it did not send.
    batched_messages_.fetch_add(n, std::memory_order_relaxed);
    if (sent <= 0) {
      // The first message failed; the next call starts after it.
      const size_t len = iovs_[0].iov_len;
      ReportError("send", errno, len, -1);
      receiver_->OnDataSent(0);
      // The failed packet is dropped, not retried, so one bad packet cannot block those behind it.
      // A full socket buffer ends here too, without a log line.
      sending_.pop_front();
      continue;
    }
    for (int i = 0; i < sent; ++i) {
      const size_t len = iovs_[i].iov_len;
      uint64_t count = msgs_[i].msg_len;
      if (count != len) {
        ReportError("send", EMSGSIZE, len, static_cast<ssize_t>(count));
        count = 0;
      }
      receiver_->OnDataSent(count);
    }
    // Drops just what went out. If 3 of 10 were sent, the fourth leads the next batch, and if it
    // was the one that failed, its error shows up there.
    sending_.erase(sending_.begin(), sending_.begin() + sent);
  }
}

void SocketTransport::TransportIoThread() {
  rtc::SetCurrentThreadName("netsdk_trans_io");
  const int wake_fd = breaker_.read_fd();
  ZLOGI("start to excute io thread, obj=%p, maxfd=%d", static_cast<void*>(this),
        std::max(wake_fd, fd_) + 1);
  // poll, not select: descriptors above FD_SETSIZE are fine.
  while (running_) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    // There is no timeout: the thread sleeps until a packet, a socket error or a Break, so whoever
    // clears running_ must also call Break.
    const int n = poll(fds, 2, -1);
    if (n > 0 && running_) {
      // The pipe is emptied before FlushQueue runs, so a Break that comes during the flush stays
      // in it and ends the next poll.
      if (fds[1].revents)
        breaker_.Clear();
      // A queued ICMP answer keeps POLLERR raised until it is read.
      if ((fds[0].revents & POLLERR) && receiver_)
        DrainErrorQueue();
      if ((fds[0].revents & ~POLLERR) && receiver_)
        TransportRecvTask();
    }
    // Runs on each turn, even after a failed poll, and sets io_awake_ to false before the thread
    // sleeps again.
    FlushQueue();
  }
  std::string ip;
  uint32_t port;
  CurrentRemote(&ip, &port);
  size_t queued;
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    queued = sending_.size() + queue_.size();
  }
  ZLOGI(
      "finish io thread, obj=%p, send size=%zu, local_port=%d, remote_port=%d",
      static_cast<void*>(this), queued, static_cast<int>(local_port_.load()),
      static_cast<int>(port));
  // The socket and server address are still valid here, because DisConnect joins this thread
  // before it closes and clears them.
  SendUsersDisconnectSignal();
}

void SocketTransport::SendUsersDisconnectSignal() {
  // Held during the sends, so the receiver must not call Send from the callbacks made here. The
  // address lock is taken inside this one; taking the two in the other order elsewhere could
  // deadlock.
  std::lock_guard<std::mutex> lock(queue_mutex_);
  // What was taken but not sent is older than what is still queued.
  const size_t total = sending_.size() + queue_.size();
  int sent = 0;
  for (const std::deque<SendItem>* list : {&sending_, &queue_}) {
    for (const SendItem& item : *list) {
      // Just the goodbyes still go out; other packets left in both lists are discarded.
      if (item.user_disconnect) {
        TransportSendBuffer(item);
        ++sent;
      }
    }
  }
  sending_.clear();
  queue_.clear();
  std::string ip;
  uint32_t port;
  CurrentRemote(&ip, &port);
  ZLOGI("send user's disconnect to server=%s:%d, total=%zu, send=%d",
        ip.c_str(), static_cast<int>(port), total, sent);
}

// Must not run on the I/O thread, for example from a receiver callback, because a thread cannot
// join itself. Calling it again, or without a connection, does no harm: there is no thread to join
// and no socket to close.
void SocketTransport::DisConnect(const std::string& trace_id) {
  ZLOGI_T(trace_id.c_str(),
          "Socket transport disconnect, local_port=%d, server=[%s:%d], "
          "buffer=%p, io thread=%d, "
          "running flag=%d",
          static_cast<int>(local_port_.load()), remote_ip_.c_str(),
          static_cast<int>(remote_port_), static_cast<void*>(recv_buffer_),
          config_.ioThread, running_.load() ? 1 : 0);
  if (io_thread_.joinable()) {
    // The flag goes down before the Break, so the woken thread sees it and leaves its loop.
    running_ = false;
    breaker_.Break();
    io_thread_.join();
  }
  running_ = false;
  breaker_.Close();
  // Closed after the join, because the thread's last step still sends on this descriptor.
  if (fd_ >= 0)
    close(fd_);
  fd_ = -1;
  delete[] recv_buffer_;
  recv_buffer_ = nullptr;
  config_ = TransConfig();
  reported_ = false;
  local_port_ = 0;
  // The address is cleared last, since the goodbyes sent before the join returned needed it.
  std::lock_guard<std::mutex> lock(addr_mutex_);
  remote_port_ = 0;
  remote_ip_.clear();
  remote_sa_ok_ = false;
}

}  // namespace zephnet
