// Which address the client reaches when a name has several: nginx listening
// on one loopback family only, reached by name and by address.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/rtc_base/time_utils.h"
#include "gtest/gtest.h"
#include "output/rtmp/rtmp.h"
#include "output/rtmp/rtmp_log.h"
#include "output/rtmp/rtmp_pusher.h"
#include "testing/netns.h"
#include "testing/nginx_rtmp.h"
#include "testing/peer_check.h"

namespace avcore {
namespace {

std::mutex g_mutex;
std::vector<std::string>* g_connect_lines = nullptr;

void CollectConnect(int level, const char* format, va_list args) {
  if (level > RTMP_LOGWARNING)
    return;
  char text[1024];
  vsnprintf(text, sizeof(text), format, args);
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_connect_lines)
    g_connect_lines->push_back(text);
}

struct Attempt {
  bool published = false;
  std::vector<std::string> lines;  // the client's warnings and errors
  int Count(const std::string& text) const {
    int n = 0;
    for (const std::string& l : lines)
      n += l.find(text) != std::string::npos;
    return n;
  }
  std::string Text() const {
    std::string all;
    for (const std::string& l : lines)
      all += l + "\n";
    return all;
  }
};

// Connects and publishes to `url` as the pusher does.
Attempt Publish(const std::string& url) {
  Attempt attempt;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_connect_lines = &attempt.lines;
  }
  RTMP_SetLogCallback(&CollectConnect);
  std::vector<char> buf(url.begin(), url.end());
  buf.push_back('\0');
  RtmpSession* r = RTMP_Allocate();
  RTMP_InitSession(r);
  if (RTMP_SetupFromUrl(r, buf.data())) {
    RTMP_SetPublishMode(r);
    r->Link.timeout = 2;
    r->Link.flashVer = AVal{const_cast<char*>("FMLE/3.0"), 8};
    attempt.published =
        RTMP_ConnectServer(r, nullptr) && RTMP_WaitStreamReady(r, 10);
  }
  RTMP_Close(r);
  RTMP_Free(r);
  RTMP_SetLogCallback(nullptr);
  std::lock_guard<std::mutex> lock(g_mutex);
  g_connect_lines = nullptr;
  return attempt;
}

// The resolver's answers for `host`, as text, in its order.
std::vector<std::string> Answers(const char* host) {
  std::vector<std::string> out;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &res) != 0)
    return out;
  for (addrinfo* a = res; a; a = a->ai_next) {
    char ip[INET6_ADDRSTRLEN] = "";
    const void* bytes =
        a->ai_family == AF_INET6
            ? static_cast<const void*>(
                  &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr)
            : static_cast<const void*>(
                  &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr);
    inet_ntop(a->ai_family, bytes, ip, sizeof(ip));
    out.push_back(ip);
  }
  freeaddrinfo(res);
  return out;
}

bool HaveIPv6Loopback() {
  const int fd = socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0)
    return false;
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  const bool ok =
      bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  close(fd);
  return ok;
}

int UnusedPort() {
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  socklen_t len = sizeof(addr);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin6_port);
}

// This machine's own resolver: whatever "localhost" gives first, a server
// on either loopback family is reached.
TEST(RtmpConnectTest, ServerOnOneLoopbackFamilyIsReached) {
  TAVO_REQUIRE_PEERS(test::NginxRtmp::MissingReason());
  TAVO_REQUIRE_PEERS(HaveIPv6Loopback()
                         ? ""
                         : "no IPv6 loopback address (::1) on this machine");
  using Listen = test::NginxRtmp::Listen;
  const struct {
    Listen listen;
    bool by_name;  // rtmp://localhost:... instead of the address
  } kCases[] = {
      {Listen::kIPv4, true},
      {Listen::kIPv6, false},
  };
  for (const auto& c : kCases) {
    auto server = test::NginxRtmp::Start(c.listen);
    ASSERT_TRUE(server) << "nginx did not start";
    const std::string url =
        c.by_name
            ? "rtmp://localhost:" + std::to_string(server->port()) + "/live/s"
            : server->Url("s");
    SCOPED_TRACE(url);
    const Attempt attempt = Publish(url);
    EXPECT_TRUE(attempt.published) << attempt.Text();
  }
}

// In the namespace "localhost" has both loopback addresses, ::1 first.
constexpr char kDualHosts[] = "127.0.0.1 localhost\n::1 localhost\n";

TEST(RtmpConnectNetnsInside, EveryAnswerIsTriedInOrder) {
  if (!::test::InPrivateNetns())
    GTEST_SKIP() << "runs inside RtmpConnectNetns.EveryAnswerIsTriedInOrder";
  ASSERT_EQ((std::vector<std::string>{"::1", "127.0.0.1"}),
            Answers("localhost"));
  using Listen = test::NginxRtmp::Listen;
  auto v4 = test::NginxRtmp::Start(Listen::kIPv4);
  auto v6 = test::NginxRtmp::Start(Listen::kIPv6);
  ASSERT_TRUE(v4 && v6) << "nginx did not start";
  const auto by_name = [](int port) {
    return "rtmp://localhost:" + std::to_string(port) + "/live/s";
  };
  const int unused = UnusedPort();
  const struct {
    std::string url;
    bool published;
    std::vector<std::string> failures;  // one warning per refusing address
  } kCases[] = {
      // The first answer refuses, the second takes the stream.
      {by_name(v4->port()),
       true,
       {"connect to [::1]:" + std::to_string(v4->port()) + " failed"}},
      {by_name(v6->port()), true, {}},
      {v6->Url("s"), true, {}},
      {by_name(unused),
       false,
       {"connect to [::1]:" + std::to_string(unused) + " failed",
        "connect to 127.0.0.1:" + std::to_string(unused) + " failed",
        "failed to connect socket"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    const Attempt attempt = Publish(c.url);
    EXPECT_EQ(c.published, attempt.published) << attempt.Text();
    EXPECT_EQ(c.failures.size(), attempt.lines.size()) << attempt.Text();
    for (const std::string& f : c.failures)
      EXPECT_EQ(1, attempt.Count(f)) << f << "\n" << attempt.Text();
  }
}

TEST(RtmpConnectNetns, EveryAnswerIsTriedInOrder) {
  TAVO_REQUIRE_PEERS(test::NginxRtmp::MissingReason());
  EXPECT_PASSES_IN_NETNS_WITH_HOSTS(
      "RtmpConnectNetnsInside.EveryAnswerIsTriedInOrder", 1, kDualHosts);
}

// A stop 300 ms into a connect whose name server never answers: the
// connect returns within a second of the stop, not at the resolver's
// time-out.
TEST(RtmpConnectNetnsInside, AbortEndsANameLookupWithoutAnswer) {
  if (!::test::InPrivateNetns())
    GTEST_SKIP() << "runs inside RtmpConnectNetns.AbortEndsANameLookup...";
  // The resolver's own defaults (the namespace's file asks for a short
  // wait): ten seconds before it gives up.
  setenv("RES_OPTIONS", "timeout:5 attempts:2", 1);
  // The name server of the namespace: takes every query, answers none.
  const int silent = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(53);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
  RtmpPusher pusher;
  std::atomic<int64_t> abort_ms{0};
  std::thread stop([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    abort_ms = rtc::TimeMillis();
    pusher.Abort();
  });
  EXPECT_NE(0, pusher.Connect("rtmp://stream.example.com/live/s", nullptr,
                              nullptr, "v"));
  const int64_t returned_ms = rtc::TimeMillis();
  stop.join();
  EXPECT_LT(returned_ms - abort_ms, 1000);
  pusher.Disconnect();
  close(silent);
}

TEST(RtmpConnectNetns, AbortEndsANameLookupWithoutAnswer) {
  EXPECT_PASSES_IN_NETNS_WITH_HOSTS(
      "RtmpConnectNetnsInside.AbortEndsANameLookupWithoutAnswer", 1,
      kDualHosts);
}

}  // namespace
}  // namespace avcore
