#include "testing/fault_relay.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <string>

#include "testing/tcp_relay.h"

namespace test {
namespace {

// The client's bytes wait in the client's socket, not in ours: a small
// receive buffer and one chunk in hand. 16 KiB still carries several
// Mbit/s on loopback.
constexpr int kClientReceiveBuffer = 16384;
constexpr size_t kChunk = 16384;
constexpr int kPollMs = 10;
constexpr size_t kGarbageBytes = 4096;

void SetNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL, 0);
  if (flags >= 0)
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Bytes read from one side and not yet written to the other.
struct Pending {
  std::string bytes;
  size_t at = 0;
  bool empty() const { return at >= bytes.size(); }
};

// Reads what `from` has into `p` (when `p` is empty). False when `from`
// ended or failed.
bool Fill(int from, Pending* p) {
  char buf[kChunk];
  const ssize_t n = recv(from, buf, sizeof(buf), 0);
  if (n == 0)
    return false;
  if (n < 0)
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  p->bytes.assign(buf, static_cast<size_t>(n));
  p->at = 0;
  return true;
}

// Writes what it can of `p` to `to`. False when `to` failed.
bool Drain(int to, Pending* p) {
  if (p->empty())
    return true;
  const ssize_t n =
      send(to, p->bytes.data() + p->at, p->bytes.size() - p->at, MSG_NOSIGNAL);
  if (n < 0)
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  p->at += static_cast<size_t>(n);
  return true;
}

}  // namespace

struct FaultRelay::Connection {
  int client = -1;
  int server = -1;
};

std::unique_ptr<FaultRelay> FaultRelay::Start(int upstream_port, FarSide far) {
  std::unique_ptr<FaultRelay> relay(new FaultRelay());
  relay->upstream_port_ = upstream_port;
  relay->far_ = far;
  // Accepted sockets inherit the small buffer.
  const int fd = ListenOnLoopback(kClientReceiveBuffer, 8, &relay->port_);
  if (fd < 0)
    return nullptr;
  SetNonBlocking(fd);
  relay->listen_fd_ = fd;
  relay->acceptor_ = std::thread([r = relay.get()] { r->AcceptLoop(); });
  return relay;
}

FaultRelay::~FaultRelay() {
  stopping_ = true;
  if (acceptor_.joinable())
    acceptor_.join();
  // No thread is added once the acceptor has ended; each ends within a
  // poll step and closes its sockets.
  for (std::thread& t : threads_)
    t.join();
  close(listen_fd_);
}

void FaultRelay::Inject(Fault fault) {
  fault_ = fault;
}

void FaultRelay::Lift() {
  fault_ = Fault::kNone;
}

void FaultRelay::AcceptLoop() {
  while (!stopping_) {
    pollfd pfd{listen_fd_, POLLIN, 0};
    if (poll(&pfd, 1, kPollMs) <= 0)
      continue;
    const int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0)
      continue;
    const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (server < 0 || !ConnectToLoopback(server, upstream_port_)) {
      if (server >= 0)
        close(server);
      close(client);
      continue;
    }
    SetNonBlocking(client);
    SetNonBlocking(server);
    auto c = std::make_unique<Connection>();
    c->client = client;
    c->server = server;
    const bool first = accepted_++ == 0;
    std::lock_guard<std::mutex> lock(mutex_);
    threads_.emplace_back(
        [this, conn = c.get(), first] { Relay(conn, first); });
    connections_.push_back(std::move(c));
  }
}

// One thread per connection owns both sockets, so that a reset can close
// them without racing another reader.
void FaultRelay::Relay(Connection* c, bool first) {
  Pending up, down;  // client -> server, server -> client
  while (!stopping_) {
    const Fault fault = first ? fault_.load() : Fault::kNone;
    if (fault == Fault::kReset) {
      // A zero linger time makes the close send a reset.
      linger l{1, 0};
      setsockopt(c->client, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
      break;
    }
    if (fault == Fault::kGarbage && garbage_sent_.exchange(1) == 0) {
      std::mt19937 random(88);
      std::string noise(kGarbageBytes, '\0');
      for (char& ch : noise)
        ch = static_cast<char>(random());
      down.bytes = down.empty() ? noise : down.bytes.substr(down.at) + noise;
      down.at = 0;
    }
    const bool dark = fault == Fault::kDark;
    const bool read_client = !dark && fault != Fault::kStoppedReader;
    const bool pass_server = !dark;

    pollfd fds[2] = {{c->client, POLLRDHUP, 0}, {c->server, 0, 0}};
    if (read_client && up.empty())
      fds[0].events |= POLLIN;
    if (pass_server && !down.empty())
      fds[0].events |= POLLOUT;
    if (pass_server && down.empty())
      fds[1].events |= POLLIN;
    if (read_client && !up.empty())
      fds[1].events |= POLLOUT;
    if (poll(fds, 2, kPollMs) < 0 && errno != EINTR)
      break;
    // A client that gave up ends the connection, even while nothing is
    // read from it.
    if (!read_client && (fds[0].revents & (POLLRDHUP | POLLHUP | POLLERR))) {
      if (far_ == FarSide::kHeld) {
        close(c->client);
        c->client = -1;
        Hold(c->server);
        c->server = -1;
        return;
      }
      break;
    }
    if ((fds[1].revents & (POLLHUP | POLLERR)) && !(fds[1].revents & POLLIN))
      break;
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) && read_client &&
        up.empty() && !Fill(c->client, &up))
      break;
    if ((fds[1].revents & POLLIN) && pass_server && down.empty() &&
        !Fill(c->server, &down))
      break;
    if (read_client && !Drain(c->server, &up))
      break;
    if (pass_server && !Drain(c->client, &down))
      break;
  }
  close(c->client);
  close(c->server);
  c->client = c->server = -1;
}

void FaultRelay::Hold(int server) {
  char buf[kChunk];
  while (!stopping_) {
    pollfd pfd{server, POLLIN | POLLRDHUP, 0};
    if (poll(&pfd, 1, kPollMs) <= 0)
      continue;
    const ssize_t n = recv(server, buf, sizeof(buf), 0);
    if (n == 0 ||
        (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      ++server_drops_;
      break;
    }
  }
  close(server);
}

}  // namespace test
