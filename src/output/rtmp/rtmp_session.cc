// Connection, handshake, HTTP tunnel, socket I/O and close of the RTMP
// client.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/rtc_base/time_utils.h"
#include "output/rtmp/rtmp.h"
#include "output/rtmp/rtmp_log.h"

namespace avcore {
namespace {

// Each session averages its sends over windows of one second.
constexpr int64_t kStatsWindowUs = 1000000;

constexpr int kConnectTimeoutMs = 5000;
constexpr int kPollStepMs = 100;
constexpr int kCloseLingerMs = 1000;
constexpr int64_t kCloseLingerMaxBytes = 1 << 20;

enum RtmptCmd { RTMPT_OPEN = 0, RTMPT_SEND, RTMPT_IDLE, RTMPT_CLOSE };
const char* const kRtmptCmds[] = {"open", "send", "idle", "close"};

void ResetSendWindow(RtmpSendStats* s) {
  s->queued_sum = 0;
  s->send_count = 0;
  s->send_time_sum_us = 0;
  s->window_start_us = 0;
}

// Waits until the socket is readable, reports an error or hangs up, asking
// the interrupt check before each 100 ms step. -1 when asked to stop.
int WaitSocketReady(RTMPSockBuf* sb) {
  if (sb->sb_socket < 0)
    return -1;  // closed: poll would ignore it and wait for ever
  while (true) {
    if (sb->sb_interrupt && sb->sb_interrupt->check &&
        sb->sb_interrupt->check(sb->sb_interrupt->user_data)) {
      sb->sb_interrupted = 1;
      return -1;
    }
    pollfd pfd{sb->sb_socket, POLLIN, 0};
    int rc = poll(&pfd, 1, kPollStepMs);
    if (rc > 0)
      return 0;
    if (rc < 0 && errno != EINTR)
      return 0;  // let recv report the error
  }
}

// Whether the owner asked the session to stop: the resolve, connect and
// send waits ask it in steps.
bool StopAsked(const RtmpSession* r) {
  const RtmpInterruptCheck* check = r->m_sb.sb_interrupt;
  return check && check->stopped && check->stopped(check->user_data);
}

// getaddrinfo cannot be cancelled: it runs on a thread of its own while
// the caller waits in steps that ask for a stop. A stopped caller leaves
// and the lookup frees its answer when it ends (a name server that never
// answers keeps it for the resolver's own time-out, not the caller).
// getaddrinfo's result; EAI_SYSTEM with `*stopped` set when stopped.
int LookUp(const RtmpSession* r,
           const std::string& host,
           const addrinfo& hints,
           addrinfo** res,
           bool* stopped) {
  *stopped = false;
  *res = nullptr;
  struct Lookup {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    bool abandoned = false;
    int rc = EAI_SYSTEM;
    addrinfo* res = nullptr;
  };
  auto lookup = std::make_shared<Lookup>();
  try {
    std::thread([lookup, host, hints] {
      addrinfo* found = nullptr;
      const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
      std::lock_guard<std::mutex> lock(lookup->mutex);
      if (lookup->abandoned) {
        if (rc == 0 && found)
          freeaddrinfo(found);
        return;
      }
      lookup->rc = rc;
      lookup->res = found;
      lookup->done = true;
      lookup->done_cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the lookup blocks here.
    return getaddrinfo(host.c_str(), nullptr, &hints, res);
  }
  std::unique_lock<std::mutex> lock(lookup->mutex);
  while (!lookup->done) {
    if (StopAsked(r)) {
      lookup->abandoned = true;
      *stopped = true;
      return EAI_SYSTEM;
    }
    lookup->done_cv.wait_for(lock, std::chrono::milliseconds(kPollStepMs));
  }
  *res = lookup->res;
  return lookup->rc;
}

// Notes how many written bytes have left the socket. `queued` is what the
// socket still holds (SIOCOUTQ: unsent and unacknowledged bytes).
void NoteQueued(RtmpSession* r, int queued) {
  const int64_t left = r->m_bytesWritten - queued;
  if (left > r->m_bytesLeft || queued == 0)
    r->m_lastProgressMs = rtc::TimeMillis();
  if (left > r->m_bytesLeft)
    r->m_bytesLeft = left;
}

void NoteProgress(RtmpSession* r) {
  int queued = 0;
  if (r->m_sb.sb_socket >= 0 &&
      ioctl(r->m_sb.sb_socket, SIOCOUTQ, &queued) == 0)
    NoteQueued(r, queued);
}

// True when bytes are outstanding and none has left for the send time-out:
// the link is dead or the peer stopped reading, however much room the
// kernel's buffer still has.
bool LinkStalled(const RtmpSession* r) {
  const int limit = r->m_sendTimeoutMs;
  return limit > 0 && r->m_bytesLeft < r->m_bytesWritten &&
         rtc::TimeMillis() - r->m_lastProgressMs >= limit;
}

// One send without blocking in the kernel: while the buffer is full it
// waits in steps, so that a link that stops carrying bytes fails the write
// within the send time-out rather than after a time-out that restarts with
// every partial write. The wait for room as a whole is bounded by the send
// time-out too (also under a frozen test clock).
int SendWithinTimeout(RtmpSession* r, const char* buf, int len) {
  const int fd = r->m_sb.sb_socket;
  const int limit = r->m_sendTimeoutMs;
  const int64_t start = rtc::TimeMillis();
  int waited_ms = 0;
  while (true) {
    if (LinkStalled(r)) {
      RTMP_Log(RTMP_LOGERROR,
               "%s, nothing left the socket for %lld ms (%lld bytes waiting)",
               "tcp_write",
               static_cast<long long>(rtc::TimeMillis() - r->m_lastProgressMs),
               static_cast<long long>(r->m_bytesWritten - r->m_bytesLeft));
      errno = ETIMEDOUT;
      return -1;
    }
    const ssize_t n = send(fd, buf, len, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      r->m_bytesWritten += n;
      return static_cast<int>(n);
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      return -1;
    const int64_t elapsed =
        std::max<int64_t>(rtc::TimeMillis() - start, waited_ms);
    if (limit > 0 && elapsed >= limit) {
      errno = EAGAIN;
      return -1;
    }
    // A write cut by a stop fails the link (no goodbye, no linger).
    if (StopAsked(r)) {
      errno = ECANCELED;
      return -1;
    }
    pollfd pfd{fd, POLLOUT, 0};
    if (poll(&pfd, 1, kPollStepMs) <= 0)
      waited_ms += kPollStepMs;
    NoteProgress(r);
  }
}

int tcp_write(RtmpSession* r, const char* buf, int len) {
  RTMPSockBuf* sb = &r->m_sb;
  RtmpSendStats& stats = r->m_sendStats;
  int queued = 0;
  if (ioctl(sb->sb_socket, SIOCOUTQ, &queued) == 0) {
    stats.queued_sum += queued;
    NoteQueued(r, queued);
  }
  int64_t now = rtc::TimeMicros();
  int64_t expected = 0;
  stats.window_start_us.compare_exchange_strong(expected, now);
  int rc = SendWithinTimeout(r, buf, len);
  int saved_errno = errno;
  int64_t end = rtc::TimeMicros();
  stats.send_time_sum_us += end - now;
  int64_t count = ++stats.send_count;
  int64_t start = stats.window_start_us.load();
  if (start != 0 && end - start >= kStatsWindowUs && count > 0) {
    stats.avg_queue_bytes = static_cast<int>(stats.queued_sum.load() / count);
    stats.avg_send_time_us =
        static_cast<int>(stats.send_time_sum_us.load() / count);
    ResetSendWindow(&stats);
  }
  if (rc < 0) {
    RTMP_Log(RTMP_LOGDEBUG, "%s, send returned %d. GetSockError(): %d (%s)",
             "tcp_write", rc, saved_errno, strerror(saved_errno));
    errno = saved_errno;
    return -1;
  }
  return rc;
}

// Writes all bytes straight to the socket (the tunnel's own requests).
bool RawWrite(RtmpSession* r, const char* buf, int len) {
  int interrupted = 0;
  while (len > 0) {
    int n = tcp_write(r, buf, len);
    if (n < 0) {
      if (errno == EINTR && ++interrupted < 4)
        continue;
      return false;
    }
    if (n == 0)
      return false;
    buf += n;
    len -= n;
  }
  return true;
}

int HTTP_Post(RtmpSession* r, RtmptCmd cmd, const char* buf, int len) {
  const std::string_view host(
      r->Link.hostname.av_val ? r->Link.hostname.av_val : "",
      r->Link.hostname.av_len);
  // An IPv6 address goes in brackets, as in the URL.
  const bool bracket = host.find(':') != std::string_view::npos;
  char hbuf[512];
  int hlen = snprintf(
      hbuf, sizeof(hbuf),
      "POST /%s%s/%d HTTP/1.1\r\n"
      "Host: %s%.*s%s:%d\r\n"
      "Accept: */*\r\n"
      "User-Agent: Shockwave Flash\r\n"
      "Connection: Keep-Alive\r\n"
      "Cache-Control: no-cache\r\n"
      "Content-type: application/x-fcs\r\n"
      "Content-length: %d\r\n\r\n",
      kRtmptCmds[cmd], r->m_hasClientID ? r->m_clientID.c_str() : "",
      r->m_msgCounter, bracket ? "[" : "", static_cast<int>(host.size()),
      host.data(), bracket ? "]" : "", r->Link.port, len);
  if (hlen < 0 || hlen >= static_cast<int>(sizeof(hbuf)))
    return -1;
  ++r->m_msgCounter;
  ++r->m_unackd;
  if (!RawWrite(r, hbuf, hlen) || !RawWrite(r, buf, len))
    return -1;
  return len;
}

// Parses one tunnel response at the start of the socket buffer. 0 done,
// -1 not a valid response, -2 incomplete (with `fill`, waits for more).
int HTTP_read(RtmpSession* r, bool fill) {
  RTMPSockBuf* sb = &r->m_sb;
  while (true) {
    if (fill && RTMPSockBuf_Fill(sb) < 1)
      return -1;
    if (sb->sb_size < 13) {
      if (fill)
        continue;
      return -2;
    }
    if (strncmp(sb->sb_start, "HTTP/1.1 200 ", 13) != 0)
      return -1;
    // The fill leaves one byte free for this terminator.
    sb->sb_start[sb->sb_size] = '\0';
    char* headers_end = strstr(sb->sb_start, "\r\n\r\n");
    if (!headers_end) {
      if (fill)
        continue;
      return -2;
    }
    char* ptr = sb->sb_start + 12;
    while ((ptr = strstr(ptr, "Content-")) && ptr < headers_end) {
      if (strncasecmp(ptr + 8, "length:", 7) == 0)
        break;
      ptr += 8;
    }
    if (!ptr || ptr > headers_end)
      return -1;
    long content_len = strtol(ptr + 15, nullptr, 10);
    char* body = headers_end + 4;
    // The body must be announced sensibly: the client id or the polling byte
    // needs at least one byte, and no response can exceed our buffer.
    if (content_len < 1 || content_len > RTMP_BUFFER_CACHE_SIZE)
      return -1;
    char* buf_end = sb->sb_start + sb->sb_size;
    if (body + (r->m_hasClientID ? 1 : content_len) > buf_end) {
      if (fill)
        continue;
      return -2;
    }
    sb->sb_size -= static_cast<int>(body - sb->sb_start);
    sb->sb_start = body;
    --r->m_unackd;
    if (!r->m_hasClientID) {
      r->m_clientID = "/";
      r->m_clientID.append(body, content_len - 1);
      r->m_hasClientID = true;
      sb->sb_size = 0;
    } else {
      r->m_polling = static_cast<uint8_t>(*body);
      r->m_resplen = static_cast<int>(content_len - 1);
      ++sb->sb_start;
      --sb->sb_size;
    }
    return 0;
  }
}

bool ResolveIPv4(const RtmpSession* r,
                 const char* host,
                 uint16_t port,
                 sockaddr_in* addr) {
  memset(addr, 0, sizeof(*addr));
  addr->sin_family = AF_INET;
  addr->sin_port = htons(port);
  if (inet_pton(AF_INET, host, &addr->sin_addr) == 1)
    return true;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  bool stopped = false;
  if (LookUp(r, host, hints, &res, &stopped) != 0 || !res) {
    RTMP_Log(RTMP_LOGERROR, "Problem accessing the DNS. (addr: %s)", host);
    return false;
  }
  addr->sin_addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
  freeaddrinfo(res);
  return true;
}

struct ResolvedAddress {
  sockaddr_storage addr;
  socklen_t len;
};

// Every answer for the name, in the resolver's order (its preferred family
// first), each with `port` set. A host with both families may listen on
// one only, so the caller tries them all.
bool ResolveAll(const RtmpSession* r,
                const char* host,
                uint16_t port,
                std::vector<ResolvedAddress>* out,
                std::string* why) {
  out->clear();
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  bool stopped = false;
  const int rc = LookUp(r, host, hints, &res, &stopped);
  if (stopped) {
    RTMP_Log(RTMP_LOGERROR, "Resolving %s was stopped", host);
    *why = "stopped";
    return false;
  }
  if (rc != 0 || !res) {
    RTMP_Log(RTMP_LOGERROR, "Cannot resolve %s: %s", host,
             rc != 0 ? gai_strerror(rc) : "no address");
    *why = rc != 0 ? gai_strerror(rc) : "no address";
    return false;
  }
  for (addrinfo* a = res; a; a = a->ai_next) {
    ResolvedAddress r{};
    if (a->ai_family == AF_INET6 && a->ai_addrlen == sizeof(sockaddr_in6)) {
      memcpy(&r.addr, a->ai_addr, a->ai_addrlen);
      reinterpret_cast<sockaddr_in6*>(&r.addr)->sin6_port = htons(port);
    } else if (a->ai_family == AF_INET &&
               a->ai_addrlen == sizeof(sockaddr_in)) {
      memcpy(&r.addr, a->ai_addr, a->ai_addrlen);
      reinterpret_cast<sockaddr_in*>(&r.addr)->sin_port = htons(port);
    } else {
      continue;
    }
    r.len = a->ai_addrlen;
    out->push_back(r);
  }
  freeaddrinfo(res);
  if (out->empty()) {
    RTMP_Log(RTMP_LOGERROR, "Cannot resolve %s: no IPv4 or IPv6 address", host);
    *why = "no IPv4 or IPv6 address";
  }
  return !out->empty();
}

// "127.0.0.1:1935" or "[::1]:1935", for log lines.
// "HOST:PORT" of the server, as messages name it.
std::string PeerText(const RtmpSession* r) {
  const std::string& host = r->Link.owned_hostname;
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
         std::to_string(r->Link.port);
}

std::string AddressText(const sockaddr_storage& addr) {
  char ip[INET6_ADDRSTRLEN] = "?";
  uint16_t port = 0;
  if (addr.ss_family == AF_INET6) {
    const auto* a6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    inet_ntop(AF_INET6, &a6->sin6_addr, ip, sizeof(ip));
    port = ntohs(a6->sin6_port);
    return "[" + std::string(ip) + "]:" + std::to_string(port);
  }
  const auto* a4 = reinterpret_cast<const sockaddr_in*>(&addr);
  inet_ntop(AF_INET, &a4->sin_addr, ip, sizeof(ip));
  port = ntohs(a4->sin_port);
  return std::string(ip) + ":" + std::to_string(port);
}

bool SocksNegotiate(RtmpSession* r) {
  RTMP_Log(RTMP_LOGDEBUG, "%s ... SOCKS negotiation", "SocksNegotiate");
  const std::string proxy = "the SOCKS proxy " + r->Link.owned_sockshost + ":" +
                            std::to_string(r->Link.socksport);
  const std::string target =
      r->Link.owned_hostname + ":" + std::to_string(r->Link.port);
  sockaddr_in service;
  if (!ResolveIPv4(r, r->Link.owned_hostname.c_str(), r->Link.port, &service)) {
    r->m_failure = "cannot resolve host \"" + r->Link.owned_hostname +
                   "\" as an IPv4 address for " + proxy;
    return false;
  }
  const uint32_t addr = ntohl(service.sin_addr.s_addr);
  char packet[9] = {4,
                    1,
                    static_cast<char>((r->Link.port >> 8) & 0xFF),
                    static_cast<char>(r->Link.port & 0xFF),
                    static_cast<char>((addr >> 24) & 0xFF),
                    static_cast<char>((addr >> 16) & 0xFF),
                    static_cast<char>((addr >> 8) & 0xFF),
                    static_cast<char>(addr & 0xFF),
                    0};
  WriteN(r, packet, sizeof(packet));
  if (r->m_sb.sb_socket < 0) {
    r->m_failure = proxy + " closed the connection";
    return false;
  }
  // What went wrong is the proxy's: its answer, its silence or its close
  // is named as such, not as the target's.
  const std::string before = r->m_failure;
  r->m_failure = "-";
  const bool answered = ReadN(r, packet, 8) == 8;
  r->m_failure = before;
  if (!answered) {
    r->m_failure = r->m_sb.sb_timedout || r->m_sb.sb_interrupted
                       ? "no answer from " + proxy
                       : proxy + " closed the connection";
    return false;
  }
  if (packet[0] == 0 && packet[1] == 90)
    return true;
  RTMP_Log(RTMP_LOGERROR, "%s, SOCKS returned error code %d", "SocksNegotiate",
           packet[1]);
  r->m_failure = proxy + " refused the connection to " + target + " (code " +
                 std::to_string(static_cast<uint8_t>(packet[1])) + ")";
  return false;
}

// Opens a socket to `service` and waits at most `timeout_ms` for the
// connection. The socket, or -1 with the reason in `*err`.
int ConnectSocket(const RtmpSession* r,
                  const sockaddr_storage& service,
                  socklen_t len,
                  int timeout_ms,
                  int* err) {
  const int fd =
      socket(service.ss_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    *err = errno;
    return -1;
  }
  // Non-blocking while connecting, so the wait has a limit.
  const int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    *err = errno;
    close(fd);
    return -1;
  }
  if (connect(fd, reinterpret_cast<const sockaddr*>(&service), len) == 0)
    return fd;
  *err = errno;
  if (*err != EINPROGRESS) {
    close(fd);
    return -1;
  }
  RTMP_Log(RTMP_LOGDEBUG, "connect to %s in progress, waiting up to %d ms",
           AddressText(service).c_str(), timeout_ms);
  pollfd pfd{fd, POLLOUT, 0};
  // In steps that ask for a stop; the steps waited also bound the wait
  // under a frozen test clock.
  const int64_t deadline = rtc::TimeMillis() + timeout_ms;
  int waited_ms = 0;
  int rc = 0;
  bool stopped = false;
  while (true) {
    if (StopAsked(r)) {
      stopped = true;
      break;
    }
    const int64_t left =
        std::min<int64_t>(deadline - rtc::TimeMillis(), timeout_ms - waited_ms);
    if (left <= 0)
      break;
    const int step = static_cast<int>(std::min<int64_t>(left, kPollStepMs));
    rc = poll(&pfd, 1, step);
    if (rc > 0 || (rc < 0 && errno != EINTR))
      break;
    if (rc == 0)
      waited_ms += step;
    rc = 0;
  }
  int so_error = 0;
  socklen_t so_len = sizeof(so_error);
  if (stopped) {
    *err = EINTR;
  } else if (rc == 0) {
    *err = ETIMEDOUT;
  } else if (rc < 0) {
    *err = errno;
  } else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &so_len) < 0) {
    *err = errno;
  } else if (so_error != 0) {
    *err = so_error;
  } else {
    return fd;
  }
  close(fd);
  return -1;
}

// Tries the addresses in order until one accepts. They share the connect
// time-out: each gets an equal part of what is left, so an address that
// never answers cannot starve the ones after it.
bool RTMP_Connect0(RtmpSession* r,
                   const std::vector<ResolvedAddress>& addresses) {
  r->m_sb.sb_timedout = 0;
  r->m_pausing = 0;
  r->m_fDuration = 0.0;

  const int64_t deadline = rtc::TimeMillis() + kConnectTimeoutMs;
  int fd = -1;
  int err = 0;
  for (size_t i = 0; i < addresses.size() && fd < 0; ++i) {
    if (StopAsked(r)) {
      err = EINTR;
      break;
    }
    const int64_t left = deadline - rtc::TimeMillis();
    if (left <= 0) {
      err = ETIMEDOUT;
      break;
    }
    const int share =
        static_cast<int>(left / static_cast<int64_t>(addresses.size() - i));
    fd = ConnectSocket(r, addresses[i].addr, addresses[i].len, share, &err);
    if (fd < 0) {
      RTMP_Log(RTMP_LOGWARNING, "connect to %s failed: %s",
               AddressText(addresses[i].addr).c_str(), strerror(err));
    } else {
      r->m_family = addresses[i].addr.ss_family;
    }
  }
  if (fd < 0) {
    RTMP_Log(RTMP_LOGERROR, "%s, failed to connect socket. %d (%s)",
             "RTMP_Connect0", err, strerror(err));
    r->m_failure =
        r->Link.socksport
            ? "cannot connect to the SOCKS proxy " + r->Link.owned_sockshost +
                  ":" + std::to_string(r->Link.socksport) + " (" +
                  strerror(err) + ")"
            : "cannot connect to " + r->Link.owned_hostname + ":" +
                  std::to_string(r->Link.port) + " (" + strerror(err) + ")";
    RTMP_Close(r);
    return false;
  }
  r->m_sb.sb_socket = fd;
  r->m_lastProgressMs = rtc::TimeMillis();
  const int flags = fcntl(fd, F_GETFL, 0);
  if (flags >= 0)
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);

  if (r->Link.socksport) {
    if (!SocksNegotiate(r)) {
      RTMP_Log(RTMP_LOGERROR, "%s, SOCKS negotiation failed.", "RTMP_Connect0");
      RTMP_Close(r);
      return false;
    }
  }

  timeval tv{r->Link.timeout, 0};
  if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) < 0) {
    RTMP_Log(RTMP_LOGERROR, "%s, Setting socket timeout to %ds failed!",
             "RTMP_Connect0", r->Link.timeout);
  }
  const int send_ms = r->m_sendTimeoutMs;
  timeval stv{send_ms / 1000, (send_ms % 1000) * 1000};
  if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &stv, sizeof(stv)) < 0) {
    RTMP_Log(RTMP_LOGERROR, "%s, Setting socket timeout to %ds failed!",
             "RTMP_Connect0", send_ms / 1000);
  }
  // SIGPIPE is suppressed per send (MSG_NOSIGNAL): Linux has no socket-level
  // switch for it.
  int sndbuf = RTMP_SEND_BUFFER_SIZE;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf));
  return true;
}

bool HandShake(RtmpSession* r) {
  char clientbuf[RTMP_SIG_SIZE + 1];
  char* clientsig = clientbuf + 1;
  clientbuf[0] = 0x03;
  uint32_t uptime = htonl(RTMP_NowMs());
  memcpy(clientsig, &uptime, 4);
  memset(&clientsig[4], 0, 4);
  for (int i = 8; i < RTMP_SIG_SIZE; ++i)
    clientsig[i] = static_cast<char>(rand() & 0xff);

  if (!WriteN(r, clientbuf, RTMP_SIG_SIZE + 1))
    return false;
  char type;
  if (ReadN(r, &type, 1) != 1)
    return false;
  RTMP_Log(RTMP_LOGDEBUG, "%s: Type Answer   : %02X", "HandShake",
           static_cast<uint8_t>(type));
  if (type != clientbuf[0]) {
    RTMP_Log(RTMP_LOGWARNING,
             "%s: Type mismatch: client sent %d, server answered %d",
             "HandShake", clientbuf[0], type);
  }
  char serversig[RTMP_SIG_SIZE];
  if (ReadN(r, serversig, RTMP_SIG_SIZE) != RTMP_SIG_SIZE)
    return false;
  uint32_t suptime;
  memcpy(&suptime, serversig, 4);
  RTMP_Log(RTMP_LOGDEBUG, "%s: Server Uptime : %d", "HandShake",
           ntohl(suptime));
  RTMP_Log(
      RTMP_LOGDEBUG, "%s: FMS Version   : %d.%d.%d.%d", "HandShake",
      static_cast<uint8_t>(serversig[4]), static_cast<uint8_t>(serversig[5]),
      static_cast<uint8_t>(serversig[6]), static_cast<uint8_t>(serversig[7]));
  if (!WriteN(r, serversig, RTMP_SIG_SIZE))
    return false;
  if (ReadN(r, serversig, RTMP_SIG_SIZE) != RTMP_SIG_SIZE)
    return false;
  if (memcmp(serversig, clientsig, RTMP_SIG_SIZE) != 0) {
    RTMP_Log(RTMP_LOGWARNING, "%s, client signature does not match!",
             "HandShake");
  }
  return true;
}

bool RTMP_Connect1(RtmpSession* r, RtmpPacket* cp) {
  if (r->Link.protocol & RTMP_FEATURE_SSL) {
    RTMP_Log(RTMP_LOGERROR, "%s, no SSL/TLS support", "RTMP_Connect1");
    RTMP_Close(r);
    return false;
  }
  if (r->Link.protocol & RTMP_FEATURE_HTTP) {
    r->m_msgCounter = 1;
    r->m_hasClientID = false;
    r->m_clientID.clear();
    HTTP_Post(r, RTMPT_OPEN, "", 1);
    if (HTTP_read(r, true) != 0) {
      RTMP_Log(RTMP_LOGDEBUG, "%s, Could not connect for handshake",
               "RTMP_Connect1");
      RTMP_Close(r);
      return false;
    }
    r->m_msgCounter = 0;
  }
  RTMP_Log(RTMP_LOGDEBUG, "%s, ... connected, handshaking", "RTMP_Connect1");
  if (!HandShake(r)) {
    RTMP_Log(RTMP_LOGERROR, "%s, handshake failed.", "RTMP_Connect1");
    RTMP_Close(r);
    return false;
  }
  RTMP_Log(RTMP_LOGDEBUG, "%s, handshaked", "RTMP_Connect1");
  if (!SendConnectPacket(r, cp)) {
    RTMP_Log(RTMP_LOGERROR, "%s, RTMP connect failed.", "RTMP_Connect1");
    RTMP_Close(r);
    return false;
  }
  return true;
}

// Closing a socket whose receive queue holds unread bytes (the server's
// acknowledgements and status messages, which are not read while
// publishing) makes the kernel reset the connection and drop what is still
// queued for sending: the tail of the stream. So: end our side, read what
// the server still sends until it closes, for a bounded time.
void LingerUntilPeerCloses(int fd) {
  shutdown(fd, SHUT_WR);
  const int64_t deadline = rtc::TimeMillis() + kCloseLingerMs;
  char buf[4096];
  int waited_ms = 0;
  int64_t drained = 0;
  while (waited_ms < kCloseLingerMs) {
    const int64_t left = deadline - rtc::TimeMillis();
    if (left <= 0)
      break;
    const int step = left < kPollStepMs ? static_cast<int>(left) : kPollStepMs;
    pollfd pfd{fd, POLLIN, 0};
    const int rc = poll(&pfd, 1, step);
    if (rc < 0 && errno != EINTR)
      break;
    if (rc <= 0) {
      waited_ms += step;  // also bounds the wait under a frozen test clock
      continue;
    }
    const ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
      break;
    if (n > 0 && (drained += n) > kCloseLingerMaxBytes)
      break;  // a server that keeps talking is not waited for
  }
}

}  // namespace

uint32_t RTMP_NowMs() {
  return static_cast<uint32_t>(rtc::TimeMillis());
}

bool RtmpPacket_AllocBody(RtmpPacket* packet, uint32_t size) {
  RtmpPacket_FreeBody(packet);
  if (!RtmpPacket_ReserveBody(packet, size))
    return false;
  packet->m_nBytesRead = 0;
  return true;
}

bool RtmpPacket_ReserveBody(RtmpPacket* packet, uint32_t needed) {
  if (packet->m_body && needed <= packet->m_nBodyAlloc)
    return true;
  char* block =
      packet->m_body ? packet->m_body - RTMP_MAX_HEADER_SIZE : nullptr;
  // Not zeroed: a body is only used once all its bytes have been read.
  char* grown =
      static_cast<char*>(realloc(block, needed + RTMP_MAX_HEADER_SIZE));
  if (!grown)
    return false;
  packet->m_body = grown + RTMP_MAX_HEADER_SIZE;
  packet->m_nBodyAlloc = needed;
  return true;
}

void RtmpPacket_FreeBody(RtmpPacket* packet) {
  if (packet->m_body) {
    free(packet->m_body - RTMP_MAX_HEADER_SIZE);
    packet->m_body = nullptr;
  }
  packet->m_nBodyAlloc = 0;
}

void RtmpPacket_Clear(RtmpPacket* packet) {
  char* body = packet->m_body;
  const uint32_t alloc = packet->m_nBodyAlloc;
  *packet = RtmpPacket();
  packet->m_body = body;
  packet->m_nBodyAlloc = alloc;
}

RtmpSession* RTMP_Allocate() {
  return new (std::nothrow) RtmpSession();
}

void RTMP_Free(RtmpSession* r) {
  if (!r)
    return;
  for (RtmpPacket& p : r->m_vecChannelsIn)
    RtmpPacket_FreeBody(&p);
  if (r->m_sb.sb_socket >= 0)
    close(r->m_sb.sb_socket);
  delete r;
}

void RTMP_InitSession(RtmpSession* r) {
  for (RtmpPacket& p : r->m_vecChannelsIn)
    RtmpPacket_FreeBody(&p);
  if (r->m_sb.sb_socket >= 0)
    close(r->m_sb.sb_socket);
  r->~RtmpSession();
  new (r) RtmpSession();
  r->m_inChunkSize = RTMP_DEFAULT_CHUNKSIZE;
  r->m_outChunkSize = RTMP_DEFAULT_CHUNKSIZE;
  r->m_nBufferMS = 30000;
  r->m_nClientBW = 2500000;
  r->m_nClientBW2 = 2;
  r->m_nServerBW = 2500000;
  r->m_fAudioCodecs = 3191.0;
  r->m_fVideoCodecs = 252.0;
  r->Link.timeout = 30;
  r->Link.swfAge = 30;
  r->m_sb.sb_socket = -1;
}

void RTMP_SetSendTimeoutMs(RtmpSession* r, int ms) {
  r->m_sendTimeoutMs = ms;
}

int RTMP_GetSendTimeoutMs(const RtmpSession* r) {
  return r->m_sendTimeoutMs;
}

void RTMP_SetInterruptCallback(RtmpSession* r, RtmpInterruptCheck* check) {
  r->m_sb.sb_interrupt = check;
}

void RTMP_SetPublishMode(RtmpSession* r) {
  r->Link.protocol |= RTMP_FEATURE_WRITE;
}

int RTMP_HasSocket(const RtmpSession* r) {
  return r && r->m_sb.sb_socket >= 0 ? 1 : 0;
}

int RTMP_GetAvgSendQueueBytes(const RtmpSession* r) {
  return r->m_sendStats.avg_queue_bytes.load();
}

int RTMP_GetAvgSendTimeUs(const RtmpSession* r) {
  return r->m_sendStats.avg_send_time_us.load();
}

int RTMP_GetSendBufferSize() {
  return RTMP_SEND_BUFFER_SIZE;
}

void RTMP_GetWireCounts(RtmpSession* r, int64_t* written, int64_t* left) {
  NoteProgress(r);
  *written = r->m_bytesWritten;
  *left = r->m_bytesLeft;
}

int RTMP_ConnectServer(RtmpSession* r, RtmpPacket* cp) {
  if (!r->Link.hostname.av_len)
    return 0;
  r->Link.owned_hostname.assign(r->Link.hostname.av_val,
                                r->Link.hostname.av_len);
  std::vector<ResolvedAddress> addresses;
  std::string why;
  const std::string& host =
      r->Link.socksport ? r->Link.owned_sockshost : r->Link.owned_hostname;
  if (!ResolveAll(r, host.c_str(),
                  r->Link.socksport ? r->Link.socksport : r->Link.port,
                  &addresses, &why)) {
    r->m_failure = "cannot resolve host \"" + host + "\" (" + why + ")";
    return 0;
  }
  if (!RTMP_Connect0(r, addresses))
    return 0;
  r->m_bSendCounter = 1;
  return RTMP_Connect1(r, cp) ? 1 : 0;
}

int RTMP_WaitStreamReady(RtmpSession* r, int seek_time) {
  if (seek_time > 0)
    r->Link.seekTime = seek_time;
  r->m_mediaChannel = 0;
  RtmpPacket packet;
  while (!r->m_bPlaying && RTMP_HasSocket(r) && RTMP_ReadPacket(r, &packet)) {
    if (!RtmpPacket_IsReady(packet))
      continue;
    if (packet.m_packetType == RTMP_PACKET_TYPE_AUDIO ||
        packet.m_packetType == RTMP_PACKET_TYPE_VIDEO ||
        packet.m_packetType == RTMP_PACKET_TYPE_INFO) {
      RTMP_Log(RTMP_LOGWARNING, "Received FLV packet before play()! Ignoring.");
    } else {
      RTMP_ClientPacket(r, &packet);
    }
    RtmpPacket_FreeBody(&packet);
  }
  RtmpPacket_FreeBody(&packet);
  return r->m_bPlaying;
}

int RTMPSockBuf_Fill(RTMPSockBuf* sb) {
  if (sb->sb_size == 0)
    sb->sb_start = sb->sb_buf;
  if (sb->sb_start != sb->sb_buf) {
    // Keep the unread bytes at the front so the whole free part is usable.
    memmove(sb->sb_buf, sb->sb_start, sb->sb_size);
    sb->sb_start = sb->sb_buf;
  }
  while (true) {
    // One byte stays free for the tunnel parser's terminator.
    int room = RTMP_BUFFER_CACHE_SIZE - 1 - sb->sb_size;
    if (WaitSocketReady(sb) < 0) {
      RTMP_Log(RTMP_LOGDEBUG, "%s, recv returned %d. GetSockError(): %d (%s)",
               "RTMPSockBuf_Fill", -1, EINTR, "interrupted");
      return -1;
    }
    int n = static_cast<int>(
        recv(sb->sb_socket, sb->sb_start + sb->sb_size, room, 0));
    if (n >= 0) {
      sb->sb_size += n;
      return n;
    }
    int err = errno;
    RTMP_Log(RTMP_LOGDEBUG, "%s, recv returned %d. GetSockError(): %d (%s)",
             "RTMPSockBuf_Fill", n, err, strerror(err));
    if (err == EINTR)
      continue;
    if (err == EWOULDBLOCK || err == EAGAIN) {
      sb->sb_timedout = 1;
      return 0;
    }
    return -1;
  }
}

namespace {
bool SendBytesReceived(RtmpSession* r) {
  RtmpPacket packet;
  char pbuf[RTMP_MAX_HEADER_SIZE + 4];
  packet.m_nChannel = 0x02;
  packet.m_headerType = RTMP_PACKET_SIZE_MEDIUM;
  packet.m_packetType = RTMP_PACKET_TYPE_BYTES_READ_REPORT;
  packet.m_body = pbuf + RTMP_MAX_HEADER_SIZE;
  packet.m_nBodySize = 4;
  AMF_EncodeInt32(packet.m_body, pbuf + sizeof(pbuf), r->m_nBytesIn);
  r->m_nBytesInSent = r->m_nBytesIn;
  return RTMP_SendPacket(r, &packet, false);
}
}  // namespace

int ReadN(RtmpSession* r, char* buffer, int n) {
  if (r->m_sb.sb_socket < 0 && r->m_sb.sb_size == 0)
    return 0;
  const int original = n;
  char* ptr = buffer;
  r->m_sb.sb_timedout = 0;
  while (n > 0) {
    int avail;
    if (r->Link.protocol & RTMP_FEATURE_HTTP) {
      bool refill = false;
      while (!r->m_resplen) {
        if (r->m_sb.sb_size < 13 || refill) {
          if (!r->m_unackd)
            HTTP_Post(r, RTMPT_IDLE, "", 1);
          if (RTMPSockBuf_Fill(&r->m_sb) < 1) {
            if (!r->m_sb.sb_timedout)
              RTMP_Close(r);
            return 0;
          }
        }
        int ret = HTTP_read(r, false);
        if (ret == -1) {
          RTMP_Log(RTMP_LOGDEBUG, "%s, No valid HTTP response found", "ReadN");
          RTMP_Close(r);
          return 0;
        }
        refill = ret == -2;
      }
      if (r->m_resplen && !r->m_sb.sb_size)
        RTMPSockBuf_Fill(&r->m_sb);
      avail = r->m_sb.sb_size;
      if (avail > r->m_resplen)
        avail = r->m_resplen;
    } else {
      avail = r->m_sb.sb_size;
      if (avail == 0) {
        const int64_t wait_start_ms = rtc::TimeMillis();
        r->m_sb.sb_interrupted = 0;
        if (RTMPSockBuf_Fill(&r->m_sb) < 1) {
          // Kept for the caller's report: a server that hung up (an
          // application it does not serve, say) or went silent. A wait
          // that the time-out or a stop ended had no answer; the peer did
          // not close anything.
          if (r->m_failure.empty()) {
            const std::string peer = PeerText(r);
            const int64_t waited_s =
                (rtc::TimeMillis() - wait_start_ms + 500) / 1000;
            r->m_failure = r->m_sb.sb_timedout || r->m_sb.sb_interrupted
                               ? "no answer from " + peer + " in " +
                                     std::to_string(waited_s) + " s"
                               : peer + " closed the connection";
          }
          if (!r->m_sb.sb_timedout)
            RTMP_Close(r);
          return 0;
        }
        avail = r->m_sb.sb_size;
      }
    }
    int nread = n < avail ? n : avail;
    if (nread > 0) {
      memcpy(ptr, r->m_sb.sb_start, nread);
      r->m_sb.sb_start += nread;
      r->m_sb.sb_size -= nread;
      r->m_nBytesIn += nread;
      // Unsigned arithmetic keeps working when the 32-bit count wraps.
      if (r->m_bSendCounter && r->m_nBytesIn - r->m_nBytesInSent >
                                   static_cast<uint32_t>(r->m_nClientBW / 10)) {
        if (!SendBytesReceived(r))
          return 0;
      }
    }
    if (nread == 0) {
      RTMP_Log(RTMP_LOGDEBUG, "%s, RTMP socket closed by peer", "ReadN");
      RTMP_Close(r);
      break;
    }
    if (r->Link.protocol & RTMP_FEATURE_HTTP)
      r->m_resplen -= nread;
    n -= nread;
    ptr += nread;
  }
  return original - n;
}

int WriteN(RtmpSession* r, const char* buffer, int n) {
  if (r->m_sb.sb_socket < 0)
    return 0;
  if (r->Link.protocol & RTMP_FEATURE_HTTP) {
    if (HTTP_Post(r, RTMPT_SEND, buffer, n) < 0) {
      RTMP_Close(r);
      return 0;
    }
    return 1;
  }
  const char* ptr = buffer;
  int interrupted = 0;
  while (n > 0) {
    int sent = tcp_write(r, ptr, n);
    if (sent < 0) {
      int err = errno;
      RTMP_Log(RTMP_LOGERROR, "%s, RTMP send error %d (%d bytes)", "WriteN",
               err, n);
      if (err == EINTR && ++interrupted < 4)
        continue;
      if (err != EINTR) {
        r->m_writeFailed = true;
        RTMP_Close(r);
      }
      return 0;
    }
    if (sent == 0)
      return 0;
    n -= sent;
    ptr += sent;
  }
  return 1;
}

void RTMP_Close(RtmpSession* r) {
  RTMP_Log(RTMP_LOGDEBUG, "RTMP_Close");
  RTMP_Log(RTMP_LOGDEBUG, "Close Internal, reconnect %d", 0);
  if (RTMP_HasSocket(r)) {
    bool had_stream = false;
    if (r->m_writeFailed) {
      // After a failed write the stream may be cut mid-chunk and the link
      // is gone: no goodbye, no wait for the peer.
      RTMP_Log(RTMP_LOGDEBUG, "closing after a failed write");
    } else if (r->m_stream_id > 0) {
      // Cleared first: a failing send below closes again without resending.
      const int stream_id = r->m_stream_id;
      r->m_stream_id = 0;
      had_stream = true;
      if (r->Link.protocol & RTMP_FEATURE_WRITE)
        SendFCUnpublishCommand(r);
      if (RTMP_HasSocket(r))
        SendDeleteStreamCommand(r, stream_id);
    }
    if (RTMP_HasSocket(r) && r->m_hasClientID && !r->m_writeFailed) {
      HTTP_Post(r, RTMPT_CLOSE, "", 1);
    }
    if (r->m_sb.sb_socket >= 0) {
      if (had_stream && !(r->Link.protocol & RTMP_FEATURE_HTTP))
        LingerUntilPeerCloses(r->m_sb.sb_socket);
      // The last count of what left, which outlives the socket.
      NoteProgress(r);
      if (r->m_writeFailed) {
        // Abort rather than close: the unsent bytes would hold the FIN
        // back for as long as the kernel keeps probing a dead peer, and a
        // peer that still hears us learns at once that the stream ended.
        linger reset{1, 0};
        setsockopt(r->m_sb.sb_socket, SOL_SOCKET, SO_LINGER, &reset,
                   sizeof(reset));
      }
      close(r->m_sb.sb_socket);
      r->m_sb.sb_socket = -1;
    }
  }
  r->m_writeFailed = false;
  r->m_clientID.clear();
  r->m_hasClientID = false;
  r->m_stream_id = -1;
  r->m_sb.sb_socket = -1;
  r->m_nBWCheckCounter = 0;
  r->m_nBytesIn = 0;
  r->m_nBytesInSent = 0;
  for (RtmpPacket& p : r->m_vecChannelsIn)
    RtmpPacket_FreeBody(&p);
  r->m_vecChannelsIn.clear();
  r->m_channelTimestamp.clear();
  r->m_vecChannelsOut.clear();
  r->m_partialBodyBytes = 0;
  r->m_methodCalls.clear();
  r->m_bPlaying = 0;
  r->m_sb.sb_size = 0;
  r->m_msgCounter = 0;
  r->m_resplen = 0;
  r->m_unackd = 0;
  if (r->Link.lFlags & RTMP_LF_FTCU) {
    r->Link.owned_tcUrl.clear();
    r->Link.tcUrl = AVal();
    r->Link.lFlags &= ~RTMP_LF_FTCU;
  }
  if (r->Link.lFlags & RTMP_LF_FAPU) {
    r->Link.owned_app.clear();
    r->Link.app = AVal();
    r->Link.lFlags &= ~RTMP_LF_FAPU;
  }
  if (r->Link.playpath.av_val == r->Link.playpath0.av_val)
    r->Link.playpath = AVal();
  r->Link.owned_playpath0.clear();
  r->Link.playpath0 = AVal();
}

}  // namespace avcore
