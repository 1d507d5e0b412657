// Name resolution through the system resolver against the stand-in's DNS
// responder on 127.0.0.1:53, in a private network namespace so that no
// query leaves the machine. The "Inside" tests run only there; the outer
// ones start them.
#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/rtc_base/nethelpers.h"
#include "netsdk/common/dispatcher.h"
#include "netsdk/common/netsdk_msg.h"
#include "netsdk/common/testing/netsdk_log_capture.h"
#include "netsdk/common/testing/test_plugin.h"
#include "netsdk/dns/dns_plugin.h"
#include "netsdk/dns/local/local_dns.h"
#include "netsdk/transport/testing/standin.h"
#include "testing/netns.h"
#include "testing/simulated_clock.h"

namespace zephnet {
namespace {

struct Answer {
  std::string url, ip;
  int32_t code;
};

class Collector : public DnsCallback {
 public:
  void OnDnsResult(const std::string& url,
                   const std::string& ip,
                   int32_t code) override {
    std::lock_guard<std::mutex> lock(mutex_);
    answers_.push_back({url, ip, code});
    cv_.notify_all();
  }
  std::vector<Answer> Wait(size_t n, int ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, std::chrono::milliseconds(ms),
                 [&] { return answers_.size() >= n; });
    return answers_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Answer> answers_;
};

std::unique_ptr<zephnet_test::Standin> StartResponder() {
  auto server = zephnet_test::Standin::Start("", {"--dns"});
  if (!server || server->port("dns") != 53)
    return nullptr;
  return server;
}

#define SKIP_OUTSIDE_NETNS(outer) \
  if (!::test::InPrivateNetns())  \
  GTEST_SKIP() << "runs inside a private network namespace, started by " outer

TEST(DnsNetnsInside, SystemResolverAnswersFromTheResponder) {
  SKIP_OUTSIDE_NETNS("DnsNetns.ResponderCases");
  auto server = StartResponder();
  ASSERT_TRUE(server);
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ("OK", server->Command("dns_add host" + std::to_string(i) +
                                    ".standin.test 10.20.0." +
                                    std::to_string(i + 1)));
  }
  ASSERT_EQ("OK", server->Command("dns_nx gone.standin.test"));

  // Eight resolvers at once, each on its own thread; then NXDOMAIN, a
  // numeric host and a hosts-file name, which need no query.
  Collector collector;
  std::vector<std::unique_ptr<LocalDns>> resolvers;
  for (int i = 0; i < 11; ++i) {
    resolvers.push_back(std::make_unique<LocalDns>());
    resolvers.back()->SetCallback(&collector);
  }
  for (int i = 0; i < 8; ++i)
    ASSERT_EQ(0, resolvers[i]->GetIp("nubo://host" + std::to_string(i) +
                                     ".standin.test:8000/live"));
  ASSERT_EQ(8u, collector.Wait(8, 5000).size());
  ASSERT_EQ(0, resolvers[8]->GetIp("nubo://gone.standin.test/live"));
  ASSERT_EQ(0, resolvers[9]->GetIp("nubo://10.1.2.3:9000/live"));
  ASSERT_EQ(0, resolvers[10]->GetIp("nubo://localhost:80/p"));
  const std::vector<Answer> got = collector.Wait(11, 5000);
  ASSERT_EQ(11u, got.size());
  for (const Answer& a : got) {
    SCOPED_TRACE(a.url);
    const size_t at = a.url.find("://host");
    if (at != std::string::npos) {
      EXPECT_EQ(kDnsOk, a.code);
      EXPECT_EQ("10.20.0." + std::to_string(a.url[at + 7] - '0' + 1), a.ip);
    } else if (a.url.find("gone") != std::string::npos) {
      EXPECT_EQ(kDnsNoAddress, a.code);
      EXPECT_EQ("", a.ip);
    } else if (a.url.find("10.1.2.3") != std::string::npos) {
      EXPECT_EQ(kDnsOk, a.code);
      EXPECT_EQ("10.1.2.3", a.ip);
    } else {
      EXPECT_EQ(kDnsOk, a.code);
      EXPECT_EQ("127.0.0.1", a.ip);
    }
  }
  // Only the names that needed the responder reached it, as A queries.
  const std::string log = server->Command("dns_log");
  for (int i = 0; i < 8; ++i)
    EXPECT_NE(std::string::npos,
              log.find("host" + std::to_string(i) + ".standin.test/1"))
        << log;
  EXPECT_NE(std::string::npos, log.find("gone.standin.test/1")) << log;
  EXPECT_EQ(std::string::npos, log.find("10.1.2.3")) << log;
  EXPECT_EQ(std::string::npos, log.find("localhost")) << log;
  EXPECT_EQ(std::string::npos, log.find("/28")) << log;  // no AAAA
}

// A resolver freed while the responder holds its answer: the query thread
// finishes later and must not call back (ASan watches the freed context).
TEST(DnsNetnsInside, ResolverFreedWhileTheAnswerIsDelayed) {
  SKIP_OUTSIDE_NETNS("DnsNetns.ResponderCases");
  auto server = StartResponder();
  ASSERT_TRUE(server);
  ASSERT_EQ("OK", server->Command("dns_add slow.standin.test 10.30.0.1"));
  ASSERT_EQ("OK", server->Command("dns_delay slow.standin.test 300"));
  auto collector = std::make_unique<Collector>();
  auto resolver = std::make_unique<LocalDns>();
  resolver->SetCallback(collector.get());
  ASSERT_EQ(0, resolver->GetIp("nubo://slow.standin.test/live"));
  for (int i = 0; i < 200 && server->Command("dns_log") == "OK "; ++i)
    usleep(5000);
  EXPECT_EQ("OK slow.standin.test/1", server->Command("dns_log"));
  resolver.reset();
  EXPECT_TRUE(collector->Wait(1, 800).empty());
}

// A responder that never answers: the plugin gives up at 2000 ms from its
// tick (simulated time), and the system's own failure, about a second
// later in real time, is skipped.
TEST(DnsNetnsInside, SilentResponderTimesOutInThePlugin) {
  SKIP_OUTSIDE_NETNS("DnsNetns.ResponderCases");
  auto server = StartResponder();
  ASSERT_TRUE(server);
  ASSERT_EQ("OK", server->Command("dns_silent quiet.standin.test"));
  rtc::ScopedSimulatedClock sim;
  sim.AdvanceMs(10000);
  zephnet_test::ScopedNetsdkLog log;
  std::mutex mutex;
  std::vector<int32_t> codes;
  Dispatcher dispatcher;
  zephnet_test::TestPlugin results("DnsResults");
  results.on_msg = [&](Msg* m) {
    if (auto* r = dynamic_cast<DnsResultMsg*>(m)) {
      std::lock_guard<std::mutex> lock(mutex);
      codes.push_back(r->code);
    }
  };
  dispatcher.RegPlugin(&results, "", kNoThread, 0);
  DnsPlugin plugin;
  dispatcher.RegPlugin(&plugin, "", kNoThread, 0);
  plugin.SetEventAddr(results.GetAddr());
  DnsGetIpMsg ask("nubo://quiet.standin.test/live", "t1");
  plugin.OnProcessMsg(&ask);
  sim.AdvanceMs(2000);
  plugin.OnTime();
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_TRUE(codes.empty());
  }
  sim.AdvanceMs(1);
  plugin.OnTime();
  for (int i = 0; i < 3000 && log.Count("callback on Dns result skip") == 0;
       ++i)
    usleep(1000);
  EXPECT_EQ(1, log.Count("callback on Dns result skip"));
  EXPECT_NE(std::string::npos,
            server->Command("dns_log").find("quiet.standin.test/1"));
  dispatcher.UnregPlugin(&plugin);
  dispatcher.UnregPlugin(&results);
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ((std::vector<int32_t>{kDnsTimeout}), codes);
}

// One namespace and one process for the three: the binary starts once.
TEST(DnsNetns, ResponderCases) {
  EXPECT_PASSES_IN_NETNS("DnsNetnsInside.*", 3);
}

// Where loopback is the only interface, the system resolver's view of
// "which families does this host have" excludes it; loopback names must
// resolve all the same.
constexpr char kLoopbackHosts[] =
    "127.0.0.1 localhost\n::1 localhost ip6-localhost\n";

TEST(LoopbackNetnsInside, LoopbackNamesResolve) {
  SKIP_OUTSIDE_NETNS("LoopbackNetns.LoopbackNamesResolve");
  const struct {
    const char* name;
    int family;
    int error;  // 0: resolved to `ips`
    std::vector<std::string> ips;
  } kCases[] = {
      {"localhost", AF_UNSPEC, 0, {"::1", "127.0.0.1"}},
      {"localhost", AF_INET, 0, {"127.0.0.1"}},
      {"localhost", AF_INET6, 0, {"::1"}},
      {"ip6-localhost", AF_INET6, 0, {"::1"}},
      {"127.0.0.1", AF_INET, 0, {"127.0.0.1"}},
      {"no-such-host.invalid", AF_INET, EAI_NONAME, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.name << " family " << c.family);
    std::vector<rtc::IPAddress> addresses;
    const int error = rtc::ResolveHostname(c.name, c.family, &addresses);
    if (c.error == 0) {
      EXPECT_EQ(0, error) << gai_strerror(error);
    } else {
      EXPECT_NE(0, error);
    }
    std::vector<std::string> ips;
    for (const rtc::IPAddress& ip : addresses)
      ips.push_back(ip.ToString());
    // Order between the families is the resolver's choice.
    std::sort(ips.begin(), ips.end());
    std::vector<std::string> want = c.ips;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(want, ips);
  }
}

TEST(LoopbackNetns, LoopbackNamesResolve) {
  EXPECT_PASSES_IN_NETNS_WITH_HOSTS("LoopbackNetnsInside.LoopbackNamesResolve",
                                    1, kLoopbackHosts);
}

}  // namespace
}  // namespace zephnet
