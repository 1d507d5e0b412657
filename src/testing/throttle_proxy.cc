/*
 * Forwards loopback TCP connections to a local server, with one acceptor thread and two pump
 * threads per connection, one for each direction. The client-to-server pump sleeps after a chunk
 * for as long as that chunk would take at the set rate. mutex_ guards stopping_, sockets_ and
 * threads_. Shutting sockets down is what unblocks the threads; descriptors are closed after all
 * threads are joined.
 */
#include "testing/throttle_proxy.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "testing/tcp_relay.h"

namespace test {
namespace {

// Small reads and a small receive buffer on the client's side keep the
// backlog in the client, where a thin uplink keeps it.
constexpr int kThrottledBuffer = 4096;
constexpr size_t kThrottledChunk = 2048;
constexpr size_t kFreeChunk = 65536;

// send may take only part of the data, hence the loop. MSG_NOSIGNAL makes a closed peer an error
// return instead of a SIGPIPE.
bool SendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0)
      return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::unique_ptr<ThrottleProxy> ThrottleProxy::Start(int upstream_port,
                                                    int64_t free_bytes) {
  std::unique_ptr<ThrottleProxy> proxy(new ThrottleProxy());
  proxy->upstream_port_ = upstream_port;
  proxy->free_bytes_ = free_bytes;
  // Accepted sockets inherit the small buffer.
  const int fd = ListenOnLoopback(kThrottledBuffer, 4, &proxy->port_);
  if (fd < 0)
    return nullptr;
  proxy->listen_fd_ = fd;
  proxy->acceptor_ = std::thread([p = proxy.get()] { p->AcceptLoop(); });
  return proxy;
}

ThrottleProxy::~ThrottleProxy() {
  {
    // Under the lock, a new client is either already in sockets_ and shut down here, or its accept
    // loop sees stopping_ and shuts it down.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    // Wakes every blocked accept, recv and send.
    shutdown(listen_fd_, SHUT_RDWR);
    for (int fd : sockets_)
      shutdown(fd, SHUT_RDWR);
  }
  wake_.notify_all();
  // Not joinable when Start could not listen and dropped the proxy.
  if (acceptor_.joinable())
    acceptor_.join();
  // No thread is added once the acceptor has ended.
  for (std::thread& t : threads_)
    t.join();
  // Closing earlier could let a descriptor number be reused while a pump still works on it.
  for (int fd : sockets_)
    close(fd);
  close(listen_fd_);
}

void ThrottleProxy::SetRate(int64_t bits_per_second) {
  rate_ = bits_per_second;
  wake_.notify_all();
}

void ThrottleProxy::AcceptLoop() {
  while (true) {
    const int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_)
        return;
      continue;
    }
    const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::lock_guard<std::mutex> lock(mutex_);
    sockets_.push_back(client);
    if (server >= 0)
      sockets_.push_back(server);
    if (stopping_ || server < 0 || !ConnectToLoopback(server, upstream_port_)) {
      shutdown(client, SHUT_RDWR);
      if (stopping_)
        return;
      continue;
    }
    threads_.emplace_back(
        [this, client, server] { Pump(client, server, true); });
    threads_.emplace_back(
        [this, client, server] { Pump(server, client, false); });
  }
}

void ThrottleProxy::Pump(int from, int to, bool throttled) {
  char buf[kFreeChunk];
  int64_t passed = 0;
  while (true) {
    const ssize_t n =
        recv(from, buf, throttled ? kThrottledChunk : sizeof(buf), 0);
    if (n <= 0 || !SendAll(to, buf, static_cast<size_t>(n)))
      break;
    passed += n;
    // At 400000 bit/s a 2048-byte chunk pauses for 2048 * 8 / 400000 = 0.041 s.
    const int64_t rate = rate_.load();
    if (throttled && rate > 0 && passed > free_bytes_)
      Pause(static_cast<double>(n) * 8 / static_cast<double>(rate));
  }
  // Either side ending ends the connection both ways.
  shutdown(from, SHUT_RDWR);
  shutdown(to, SHUT_RDWR);
}

void ThrottleProxy::Pause(double seconds) {
  const int64_t rate = rate_.load();
  // The predicate keeps a spurious wakeup from cutting the pause short.
  std::unique_lock<std::mutex> lock(mutex_);
  wake_.wait_for(lock, std::chrono::duration<double>(seconds),
                 [&] { return stopping_ || rate_.load() != rate; });
}

}  // namespace test
