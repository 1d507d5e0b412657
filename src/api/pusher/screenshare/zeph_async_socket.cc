/*
 * Runs an IPv4 TCP socket on its own I/O thread and reports to a delegate on a dispatch queue.
 * Public calls change the state or the read and write queues under the mutex, then wake the thread
 * through an eventfd. The thread polls, accepts, connects, sends and receives, and hands each
 * outcome to Post(). An idle socket becomes either a listener or a connection, and nothing leads
 * from closed back to idle, so an object serves once. Descriptors are shut down on closing but
 * closed only in the destructor, after the thread is dealt with.
 */
#include "api/pusher/screenshare/zeph_async_socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "platform/dispatch/dispatch_block.h"

namespace {

// Takes the error as an argument because errno may change before this runs.
TavoError PosixError(int err) {
  TavoError e;
  e.domain = "NSPOSIXErrorDomain";
  e.code = err;
  e.localizedDescription = std::strerror(err);
  return e;
}

TavoError ClosedError() {
  TavoError e;
  e.domain = kZephAsyncSocketErrorDomain;
  e.code = kZephAsyncSocketClosedError;
  e.localizedDescription = "Socket closed by remote peer";
  return e;
}

// Accepts only dotted IPv4 text. Names are not looked up, so "localhost" fails and the callers
// report EINVAL.
bool ParseAddress(const std::string& host, uint16_t port, sockaddr_in* addr) {
  std::memset(addr, 0, sizeof(*addr));
  addr->sin_family = AF_INET;
  addr->sin_port = htons(port);
  return inet_pton(AF_INET, host.c_str(), &addr->sin_addr) == 1;
}

}  // namespace

// The object must be owned by a shared_ptr, since Post() relies on weak_from_this().
std::shared_ptr<ZephAsyncSocket> ZephAsyncSocket::Create(
    std::weak_ptr<ZephAsyncSocketDelegate> delegate,
    platform::dispatch_queue_t delegate_queue) {
  return std::make_shared<ZephAsyncSocket>(PrivateTag{}, std::move(delegate),
                                           delegate_queue);
}

// The queue is retained here and released in the destructor. If eventfd fails, wake_fd_ is -1,
// which the code checks for and poll ignores.
ZephAsyncSocket::ZephAsyncSocket(
    PrivateTag,
    std::weak_ptr<ZephAsyncSocketDelegate> delegate,
    platform::dispatch_queue_t delegate_queue)
    : delegate_(std::move(delegate)),
      queue_(delegate_queue),
      wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  platform::dispatch_retain(queue_);
}

// The order matters: set stop_, wake the thread, join it, and only then close the descriptors.
// Closing first could let the thread work on a number the system has already given to another
// file.
ZephAsyncSocket::~ZephAsyncSocket() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  Wake();
  if (thread_.joinable()) {
    // The last reference can go away on the I/O thread itself, and a thread can't join itself.
    if (thread_.get_id() == std::this_thread::get_id())
      thread_.detach();
    else
      thread_.join();
  }
  if (fd_ >= 0)
    close(fd_);
  if (wake_fd_ >= 0)
    close(wake_fd_);
  platform::dispatch_release(queue_);
}

// Wakes add up in the eventfd counter, so several before the next poll cost one pass. A write that
// fails because the counter is full loses nothing: a wake is then already pending.
void ZephAsyncSocket::Wake() {
  const uint64_t one = 1;
  if (wake_fd_ >= 0)
    (void)!write(wake_fd_, &one, sizeof(one));
}

// Callers hold mutex_ and have set the state and descriptor first; the new thread waits for that
// lock before it looks at them.
void ZephAsyncSocket::StartThread() {
  if (!thread_.joinable())
    thread_ = std::thread([this] { Run(); });
}

// The queued block holds only weak references, so it doesn't keep the socket or the delegate
// alive. If either is gone when the block runs, the callback is dropped.
void ZephAsyncSocket::Post(
    std::function<void(ZephAsyncSocket*, ZephAsyncSocketDelegate*)> f) {
  std::weak_ptr<ZephAsyncSocket> weak_self = weak_from_this();
  std::weak_ptr<ZephAsyncSocketDelegate> weak_delegate = delegate_;
  platform::dispatch_async(queue_, [weak_self, weak_delegate, f] {
    std::shared_ptr<ZephAsyncSocket> self = weak_self.lock();
    std::shared_ptr<ZephAsyncSocketDelegate> delegate = weak_delegate.lock();
    if (self && delegate)
      f(self.get(), delegate.get());
  });
}

// Each failure returns with the state still idle, so the caller may try again. Port 0 lets the
// system choose; localPort() then tells which.
bool ZephAsyncSocket::acceptOnInterface(const std::string& host,
                                        uint16_t port,
                                        TavoError* error) {
  sockaddr_in addr;
  if (!ParseAddress(host, port, &addr)) {
    if (error)
      *error = PosixError(EINVAL);
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (state_ != State::kIdle) {
    if (error)
      *error = PosixError(EISCONN);
    return false;
  }
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const int on = 1;
  if (fd < 0 ||
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
      bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      listen(fd, 8) != 0) {
    // The chain stops at the first failing call, so errno is that call's; it is saved because
    // close may overwrite it.
    const int err = errno;
    if (fd >= 0)
      close(fd);
    if (error)
      *error = PosixError(err);
    return false;
  }
  fd_ = fd;
  state_ = State::kListening;
  StartThread();
  return true;
}

// True means only that the attempt has begun; its outcome comes through the delegate. On false
// nothing is posted, and the error parameter alone tells why.
bool ZephAsyncSocket::connectToHost(const std::string& host,
                                    uint16_t port,
                                    TavoError* error) {
  sockaddr_in addr;
  if (!ParseAddress(host, port, &addr)) {
    if (error)
      *error = PosixError(EINVAL);
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (state_ != State::kIdle) {
    if (error)
      *error = PosixError(EISCONN);
    return false;
  }
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    if (error)
      *error = PosixError(errno);
    return false;
  }
  const int on = 1;
  // Turns off the delay that gathers small writes. The result is ignored because the connection
  // works without it.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  // EINPROGRESS is the normal answer of a non-blocking socket; the I/O thread learns the result
  // later.
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 &&
      errno != EINPROGRESS) {
    const int err = errno;
    // Refusals come through the delegate, as they do when they arrive late.
    if (err != ECONNREFUSED) {
      close(fd);
      if (error)
        *error = PosixError(err);
      return false;
    }
    // The socket no longer holds the error: keep it for the I/O thread.
    connect_error_ = err;
  }
  fd_ = fd;
  host_ = host;
  port_ = port;
  state_ = State::kConnecting;
  reported_ = false;
  StartThread();
  return true;
}

void ZephAsyncSocket::AdoptAccepted(int fd) {
  // Called before the thread starts: no lock contention.
  std::lock_guard<std::mutex> lock(mutex_);
  fd_ = fd;
  state_ = State::kConnected;
  StartThread();
}

// Asks for exactly length bytes; requests are served in the order given, and the timeout argument
// is unused. A request made before the connection is up waits in the queue. After closing it is
// dropped without a callback.
void ZephAsyncSocket::readDataToLength(size_t length, double, long tag) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ == State::kClosed)
      return;
    reads_.push_back(Read{length, tag, {}});
  }
  // The thread may be in a poll that doesn't ask for input; waking it makes it work out the events
  // again.
  Wake();
}

// The queue owns the bytes until they are sent. The timeout is unused here too, and a closed
// socket drops the data silently.
void ZephAsyncSocket::writeData(std::vector<uint8_t> data, double, long tag) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ == State::kClosed)
      return;
    writes_.push_back(Write{std::move(data), 0, tag});
  }
  Wake();
}

// Drops pending reads and writes without callbacks. A connected or connecting socket reports its
// end once, with no error; a listener closes silently.
void ZephAsyncSocket::disconnect() {
  bool report = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ == State::kClosed || state_ == State::kIdle)
      return;
    report = (state_ == State::kConnected || state_ == State::kConnecting) &&
             !reported_;
    reported_ = true;
    state_ = State::kClosed;
    // Only shut down, not closed: the I/O thread may be polling this descriptor, and its number
    // must not be reused yet.
    if (fd_ >= 0)
      shutdown(fd_, SHUT_RDWR);
    reads_.clear();
    writes_.clear();
  }
  Wake();
  if (report)
    Post([](ZephAsyncSocket* s, ZephAsyncSocketDelegate* d) {
      d->socketDidDisconnect(s, std::nullopt);
    });
}

bool ZephAsyncSocket::isConnected() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_ == State::kConnected;
}

std::string ZephAsyncSocket::localHost() const {
  std::lock_guard<std::mutex> lock(mutex_);
  sockaddr_in addr{};
  socklen_t len = sizeof(addr);
  char text[INET_ADDRSTRLEN] = {0};
  if (fd_ < 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) ||
      !inet_ntop(AF_INET, &addr.sin_addr, text, sizeof(text)))
    return std::string();
  return text;
}

uint16_t ZephAsyncSocket::localPort() const {
  std::lock_guard<std::mutex> lock(mutex_);
  sockaddr_in addr{};
  socklen_t len = sizeof(addr);
  if (fd_ < 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len))
    return 0;
  return ntohs(addr.sin_port);
}

// Closes from the I/O thread's side. Callers must release mutex_ first, as it is locked again
// here. If disconnect() came first, the state is already closed and nothing more is reported.
void ZephAsyncSocket::CloseWithError(std::optional<TavoError> error) {
  bool report = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ == State::kClosed)
      return;
    report = !reported_;
    reported_ = true;
    state_ = State::kClosed;
    if (fd_ >= 0)
      shutdown(fd_, SHUT_RDWR);
    reads_.clear();
    writes_.clear();
  }
  if (report)
    Post([error](ZephAsyncSocket* s, ZephAsyncSocketDelegate* d) {
      d->socketDidDisconnect(s, error);
    });
}

// Each pass copies the state and descriptor under the lock, polls without it, then acts on that
// copy. The state can change during the poll, so later steps check again what they depend on.
void ZephAsyncSocket::Run() {
  // Linux limits a thread name to 15 characters; this one has 14.
  pthread_setname_np(pthread_self(), "zeph_socket_io");
  std::vector<uint8_t> chunk;
  for (;;) {
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {-1, 0, 0}};
    State state;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_ || state_ == State::kClosed)
        return;
      state = state_;
      fds[1].fd = fd_;
      if (state == State::kListening)
        fds[1].events = POLLIN;
      else if (state == State::kConnecting)
        fds[1].events = POLLOUT;
      else {
        // Nothing to wait for in a zero-length read.
        while (!reads_.empty() && reads_.front().length == 0) {
          // Only the front is looked at, so order is kept: with lengths 0, 4, 0 the first is
          // answered now and the last once the 4 bytes have arrived.
          const long tag = reads_.front().tag;
          reads_.pop_front();
          Post([tag](ZephAsyncSocket* s, ZephAsyncSocketDelegate* d) {
            d->socketDidReadData(s, {}, tag);
          });
        }
        // Input is asked for only while a read is queued; otherwise the data stays in the kernel,
        // which in time slows the sender. Hang-ups and errors are reported by poll even when no
        // event is asked for.
        if (!reads_.empty())
          fds[1].events |= POLLIN;
        if (!writes_.empty())
          fds[1].events |= POLLOUT;
      }
    }
    // There is no timeout, so new requests and stop_ are noticed only through Wake().
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR)
        continue;
      CloseWithError(PosixError(errno));
      return;
    }
    // Reading sets the counter back to zero; without it every later poll would return at once.
    if (fds[0].revents & POLLIN) {
      uint64_t n;
      (void)!read(wake_fd_, &n, sizeof(n));
    }
    const short revents = fds[1].revents;
    if (revents == 0)
      continue;

    if (state == State::kListening) {
      // A client may be gone again before it is accepted. The listener doesn't block, so the call
      // fails and the loop polls again.
      const int client =
          accept4(fds[1].fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (client < 0)
        continue;
      const int on = 1;
      setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
      // The new socket shares this one's delegate and queue. The delegate must keep the pointer it
      // is given: after this pass and the block, nothing else owns the socket.
      std::shared_ptr<ZephAsyncSocket> accepted = Create(delegate_, queue_);
      accepted->AdoptAccepted(client);
      Post([accepted](ZephAsyncSocket* s, ZephAsyncSocketDelegate* d) {
        d->socketDidAcceptNewSocket(s, accepted);
      });
      continue;
    }

    if (state == State::kConnecting) {
      // Becoming writable says only that the attempt has ended; SO_ERROR says how. A refusal that
      // connect returned at once is no longer held by the socket and comes from connect_error_.
      int err = 0;
      socklen_t len = sizeof(err);
      getsockopt(fds[1].fd, SOL_SOCKET, SO_ERROR, &err, &len);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (err == 0)
          err = connect_error_;
      }
      if (err != 0) {
        CloseWithError(PosixError(err));
        return;
      }
      std::string host;
      uint16_t port;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // disconnect() may have run since the poll. Going on would bring a closed socket back to
        // connected; the top of the loop ends the thread instead.
        if (state_ != State::kConnecting)
          continue;
        state_ = State::kConnected;
        host = host_;
        port = port_;
      }
      Post([host, port](ZephAsyncSocket* s, ZephAsyncSocketDelegate* d) {
        d->socketDidConnectToHost(s, host, port);
      });
      continue;
    }

    // Connected: finish zero-length reads at once, then move bytes.
    if (revents & POLLOUT) {
      // The lock is held across send so that disconnect() can't clear the queue while w refers to
      // it. MSG_DONTWAIT keeps that time short.
      std::unique_lock<std::mutex> lock(mutex_);
      if (!writes_.empty()) {
        Write& w = writes_.front();
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a signal that
        // would end the process.
        const ssize_t n =
            send(fds[1].fd, w.data.data() + w.done, w.data.size() - w.done,
                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
          const int err = errno;
          lock.unlock();
          CloseWithError(PosixError(err));
          return;
        }
        // A send may take only part: if 4000 of 10000 bytes go out, done is 4000 and the next pass
        // offers the other 6000.
        if (n > 0)
          w.done += static_cast<size_t>(n);
        // The callback means the kernel has taken all the bytes, not that the peer has received
        // them.
        if (w.done == w.data.size()) {
          const long tag = w.tag;
          writes_.pop_front();
          lock.unlock();
          Post([tag](ZephAsyncSocket* s, ZephAsyncSocketDelegate* d) {
            d->socketDidWriteDataWithTag(s, tag);
          });
        }
      }
    }
    if (revents & (POLLIN | POLLHUP | POLLERR)) {
      std::unique_lock<std::mutex> lock(mutex_);
      // With no read waiting, only a hang-up or an error closes the socket.
      if (reads_.empty()) {
        if (revents & (POLLHUP | POLLERR)) {
          lock.unlock();
          CloseWithError(ClosedError());
          return;
        }
        continue;
      }
      Read& r = reads_.front();
      const size_t want = r.length - r.data.size();
      // A zero-length read may have been queued since the poll began. Calling recv with an empty
      // buffer would return 0, which would pass for a closed peer.
      if (want > 0) {
        // Grow with what arrives, so that a length nobody sends is never
        // allocated up front.
        chunk.resize(std::min<size_t>(want, 1 << 20));
        const ssize_t n =
            recv(fds[1].fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
        // Zero bytes mean the peer has finished sending; a partly filled read is dropped with the
        // rest of the queue.
        if (n == 0) {
          lock.unlock();
          CloseWithError(ClosedError());
          return;
        }
        if (n < 0) {
          if (errno == EAGAIN || errno == EINTR)
            continue;
          const int err = errno;
          lock.unlock();
          CloseWithError(PosixError(err));
          return;
        }
        r.data.insert(r.data.end(), chunk.begin(), chunk.begin() + n);
      }
      // One read is completed per pass. poll reports input for as long as bytes remain, so the
      // next read continues at once.
      if (r.data.size() == r.length) {
        std::vector<uint8_t> data = std::move(r.data);
        const long tag = r.tag;
        reads_.pop_front();
        lock.unlock();
        // The callback moves the bytes out to the delegate, so it can deliver them only once.
        Post([data = std::move(data), tag](ZephAsyncSocket* s,
                                           ZephAsyncSocketDelegate* d) mutable {
          d->socketDidReadData(s, std::move(data), tag);
        });
      }
    }
  }
}
