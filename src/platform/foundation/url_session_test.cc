/*
 * Exercises the shared UrlSession against small servers on the loopback address. BodyServer
 * answers every request with a body of fixed size, to check how much of it the completion
 * receives; SilentServer never answers, to check the time-outs. Each case starts a request whose
 * completion, on the session thread, fulfils a promise, and the test thread waits on the matching
 * future. A server that can't be set up leaves its url() empty.
 */
#include "platform/foundation/url_session.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "platform/dispatch/mach_time.h"

namespace platform {
namespace {

// Listens on a free 127.0.0.1 port, so a connection is made, but never
// accepts, reads or answers.
class SilentServer {
 public:
  SilentServer() {
    // No accept is needed for the client to connect: the kernel completes the handshake for a
    // listening socket and keeps the connection in its backlog.
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(addr);
    // The port in the address is 0, so bind picks a free one and getsockname reads it back for the
    // URL.
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), length) != 0 ||
        listen(fd_, 4) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
      return;
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/r";
  }
  ~SilentServer() {
    if (fd_ >= 0)
      close(fd_);
  }
  const std::string& url() const { return url_; }

 private:
  int fd_ = -1;
  std::string url_;
};

// What a completion passes to the test thread. Only the time-out test measures `seconds`; the
// other leaves it at 0.
struct Outcome {
  UrlResponse response;
  double seconds = 0;
};

// Answers each request on a free 127.0.0.1 port with 200 and a body of
// `size` bytes, one connection at a time.
class BodyServer {
 public:
  explicit BodyServer(size_t size) : size_(size) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(addr);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), length) != 0 ||
        listen(fd_, 4) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
      return;
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/r";
    // Started only once the socket listens and url_ is set; after a failed set-up there is no
    // thread to join.
    thread_ = std::thread([this] { Serve(); });
  }
  // The order matters: shutdown makes a blocked accept return with an error, join waits for Serve
  // to leave, and only then is the descriptor closed, so its number can't be reused while Serve
  // still has it.
  ~BodyServer() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable())
      thread_.join();
    close(fd_);
  }
  const std::string& url() const { return url_; }

 private:
  void Serve() {
    while (!stop_) {
      const int c = accept(fd_, nullptr, nullptr);
      if (c < 0)
        return;
      // The request: headers, then as many bytes as Content-Length says.
      std::string in;
      char buffer[16384];
      size_t end = std::string::npos;
      ssize_t n = 0;
      // The header block may arrive in several pieces, so the whole input is searched again after
      // each one.
      while (end == std::string::npos &&
             (n = recv(c, buffer, sizeof(buffer), 0)) > 0) {
        in.append(buffer, n);
        end = in.find("\r\n\r\n");
      }
      size_t body = 0;
      const size_t at = in.find("Content-Length: ");
      // Only a field before the blank line counts, not the same text inside a body. 16 is the
      // length of "Content-Length: ".
      if (at != std::string::npos && at < end)
        body = std::stoul(in.substr(at + 16));
      // The request ends 4 bytes of line breaks plus the body after `end`: with `end` at 120 and a
      // body of 6 that is 130 bytes. It is read in full because closing a socket with unread input
      // can reset the connection and lose the answer.
      while (end != std::string::npos && in.size() < end + 4 + body &&
             (n = recv(c, buffer, sizeof(buffer), 0)) > 0) {
        in.append(buffer, n);
      }
      const std::string head =
          "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size_) +
          "\r\nConnection: close\r\n\r\n";
      // MSG_NOSIGNAL turns a client that has hung up into an error result instead of a SIGPIPE
      // that would end the test process.
      bool ok = send(c, head.data(), head.size(), MSG_NOSIGNAL) > 0;
      std::memset(buffer, 'b', sizeof(buffer));
      // 8 MiB goes out as 512 full buffers, while a size of 100 is one short piece. A partial send
      // counts as a failure and ends the answer.
      for (size_t sent = 0; ok && sent < size_; sent += sizeof(buffer)) {
        const size_t piece = std::min(sizeof(buffer), size_ - sent);
        ok =
            send(c, buffer, piece, MSG_NOSIGNAL) == static_cast<ssize_t>(piece);
      }
      close(c);
    }
  }

  const size_t size_;
  int fd_ = -1;
  std::string url_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// On a time-out it records a failure and returns an empty Outcome, whose status of 0 then fails
// the caller's checks as well. The completion holds its own reference to the promise, so a late
// one still has something to fulfil.
Outcome Wait(std::shared_ptr<std::promise<Outcome>> outcome) {
  auto future = outcome->get_future();
  if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "no completion";
    return Outcome();
  }
  return future.get();
}

// A body the caller ignores is dropped as it arrives and a kept one stops
// at its limit: a large answer costs no memory, and the status (the only
// thing such callers read) is still the server's.
TEST(UrlSessionTest, BodiesAreKeptOnlyUpToTheirLimit) {
  // 8 MiB is eight times kMaxBodyBytes, so even the default limit must cut it.
  constexpr size_t kServed = 8 << 20;
  BodyServer big(kServed);
  BodyServer small(100);
  ASSERT_FALSE(big.url().empty());
  struct Case {
    const char* name;
    // A reference, so that the last check can tell by address which server answered: bodies from
    // `big` must be cut, the one from `small` must not.
    const BodyServer& server;
    std::function<void(const std::string&, UrlSession::Completion)> send;
    size_t kept;
  };
  const Case kCases[] = {
      {"ignored upload", big,
       [](const std::string& url, UrlSession::Completion done) {
         UrlSession::Shared().Upload(url, {{"Content-Type", "text/plain"}},
                                     "report", std::move(done),
                                     UrlSession::kUploadTimeoutSeconds, 0);
       },
       0},
      {"ignored get", big,
       [](const std::string& url, UrlSession::Completion done) {
         UrlSession::Shared().Get(url, std::move(done), 0);
       },
       0},
      {"default get", big,
       [](const std::string& url, UrlSession::Completion done) {
         UrlSession::Shared().Get(url, std::move(done));
       },
       UrlSession::kMaxBodyBytes},
      {"capped fetch", big,
       [](const std::string& url, UrlSession::Completion done) {
         UrlSession::Request request;
         request.url = url;
         request.max_body_bytes = 1000;
         UrlSession::Shared().Fetch(std::move(request), std::move(done));
       },
       1000},
      {"small answer", small,
       [](const std::string& url, UrlSession::Completion done) {
         UrlSession::Shared().Upload(url, {}, "x", std::move(done));
       },
       100},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto outcome = std::make_shared<std::promise<Outcome>>();
    // The response is copied into the promise, as the reference is only good during the
    // completion.
    c.send(c.server.url(), [outcome](const UrlResponse& r) {
      outcome->set_value({r, 0});
    });
    const Outcome o = Wait(outcome);
    EXPECT_FALSE(o.response.failed) << o.response.error;
    EXPECT_EQ(200, o.response.status);
    EXPECT_EQ(c.kept, o.response.body.size());
    EXPECT_EQ(&c.server == &big, o.response.body_cut);
  }
}

// Every kind of request ends by its own time-out when the server takes the
// request and never answers; none waits for the session's 60-second limits.
TEST(UrlSessionTest, AServerThatNeverAnswersFailsAtTheTimeOut) {
  SilentServer server;
  ASSERT_FALSE(server.url().empty());
  struct Case {
    const char* name;
    std::function<void(UrlSession::Completion)> send;
  };
  const Case kCases[] = {
      {"upload",
       [&](UrlSession::Completion done) {
         UrlSession::Shared().Upload(server.url(),
                                     {{"Content-Type", "text/plain"}}, "body",
                                     std::move(done), /*timeout_seconds=*/1);
       }},
      {"fetch",
       [&](UrlSession::Completion done) {
         UrlSession::Request request;
         request.url = server.url();
         // The connection itself succeeds, so it is the idle limit that has to end this request,
         // not the connect limit.
         request.timeout_seconds = 1;
         UrlSession::Shared().Fetch(std::move(request), std::move(done));
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto outcome = std::make_shared<std::promise<Outcome>>();
    const uint64_t start = mach_absolute_time();
    c.send([outcome, start](const UrlResponse& r) {
      // The difference is taken as nanoseconds and turned into seconds.
      outcome->set_value({r, (mach_absolute_time() - start) / 1e9});
    });
    auto future = outcome->get_future();
    // Generous beside the 1-second limit: a loaded machine only slows it.
    ASSERT_EQ(std::future_status::ready,
              future.wait_for(std::chrono::seconds(20)));
    const Outcome o = future.get();
    EXPECT_TRUE(o.response.failed);
    // Tells a time-out from a call to Cancel; the status below is 0 because no status line ever
    // came.
    EXPECT_FALSE(o.response.cancelled);
    EXPECT_EQ(0, o.response.status);
    EXPECT_FALSE(o.response.error.empty());
    // The lower bound shows that the request really waited, with a little slack for timer
    // rounding. The upper one is far below the 60-second defaults, so a request that ignored its
    // own limit would not pass.
    EXPECT_GE(o.seconds, 0.9);
    EXPECT_LT(o.seconds, 10.0);
  }
}

}  // namespace
}  // namespace platform
