#include "platform/foundation/url_session.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "gtest/gtest.h"
#include "platform/dispatch/mach_time.h"

namespace platform {
namespace {

// Listens on a free 127.0.0.1 port, so a connection is made, but never
// accepts, reads or answers.
class SilentServer {
 public:
  SilentServer() {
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

struct Outcome {
  UrlResponse response;
  double seconds = 0;
};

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
         request.timeout_seconds = 1;
         UrlSession::Shared().Fetch(std::move(request), std::move(done));
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto outcome = std::make_shared<std::promise<Outcome>>();
    const uint64_t start = mach_absolute_time();
    c.send([outcome, start](const UrlResponse& r) {
      outcome->set_value({r, (mach_absolute_time() - start) / 1e9});
    });
    auto future = outcome->get_future();
    // Generous beside the 1-second limit: a loaded machine only slows it.
    ASSERT_EQ(std::future_status::ready,
              future.wait_for(std::chrono::seconds(20)));
    const Outcome o = future.get();
    EXPECT_TRUE(o.response.failed);
    EXPECT_FALSE(o.response.cancelled);
    EXPECT_EQ(0, o.response.status);
    EXPECT_FALSE(o.response.error.empty());
    EXPECT_GE(o.seconds, 0.9);
    EXPECT_LT(o.seconds, 10.0);
  }
}

}  // namespace
}  // namespace platform
