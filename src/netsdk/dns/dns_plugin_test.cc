/*
 * Drives DnsPlugin through a Dispatcher and LocalDns's detached threads, with the name lookup
 * replaced by FakeResolve. A second plugin collects the result messages, and the tests poll for
 * them because answers come from other threads. The globals steer and observe the fake resolver:
 * g_hold keeps a lookup open, g_active counts lookups in progress and g_hosts records the names
 * asked for. They outlive a single test, so the fixture resets them around each one.
 */
#include "netsdk/dns/dns_plugin.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "netsdk/common/dispatcher.h"
#include "netsdk/common/netsdk_msg.h"
#include "netsdk/common/testing/netsdk_log_capture.h"
#include "netsdk/common/testing/test_plugin.h"
#include "netsdk/dns/local/local_dns.h"
#include "testing/simulated_clock.h"

namespace zephnet {
namespace {

using zephnet_test::TestPlugin;

// A resolver that never leaves the machine: answers from a tiny table, and
// can be held until the test lets it go.
std::atomic<bool> g_hold{false};
std::atomic<int> g_active{0};
std::mutex g_hosts_mutex;
std::vector<std::string> g_hosts;

// The counter goes up first and comes down last, so a test that sees it at 1 knows a thread is
// inside, and TearDown can wait for it to reach 0. The host is recorded before the hold, so even a
// held lookup shows up in g_hosts.
bool FakeResolve(const char* host, std::string* ip) {
  g_active++;
  {
    std::lock_guard<std::mutex> lock(g_hosts_mutex);
    g_hosts.push_back(host);
  }
  while (g_hold.load())
    usleep(1000);
  const std::string h = host;
  bool ok = false;
  if (h == "media.example.test") {
    *ip = "192.0.2.7";
    ok = true;
  }
  g_active--;
  return ok;
}

struct Result {
  std::string trace, url, ip;
  int32_t code;
};

// Registers a collecting plugin and makes it the event address of the plugin under test, so each
// DnsResultMsg posted there ends up in results_. The handler can run on a resolver thread, hence
// mutex_ around the vector.
class DnsPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    results_plugin_.on_msg = [this](Msg* m) {
      if (auto* r = dynamic_cast<DnsResultMsg*>(m)) {
        std::lock_guard<std::mutex> lock(mutex_);
        results_.push_back({r->trace_id, r->url, r->ip, r->code});
      }
    };
    dispatcher_.RegPlugin(&results_plugin_, "", kNoThread, 0);
    plugin_ = std::make_unique<DnsPlugin>();
    dispatcher_.RegPlugin(plugin_.get(), "", kNoThread, 0);
    plugin_->SetEventAddr(results_plugin_.GetAddr());
    LocalDns::SetResolverForTesting(&FakeResolve);
    std::lock_guard<std::mutex> lock(g_hosts_mutex);
    g_hosts.clear();
  }
  void TearDown() override {
    // Held lookups must be let go before anything is unregistered; the wait is bounded at 500
    // rounds so that a stuck thread cannot hang the run. plugin_ is null when a test has already
    // freed it.
    g_hold = false;
    for (int i = 0; i < 500 && g_active.load() > 0; ++i)
      usleep(1000);
    if (plugin_)
      dispatcher_.UnregPlugin(plugin_.get());
    dispatcher_.UnregPlugin(&results_plugin_);
    LocalDns::SetResolverForTesting(nullptr);
  }
  void Ask(const std::string& url, const std::string& trace) {
    DnsGetIpMsg m(url, trace);
    plugin_->OnProcessMsg(&m);
  }
  // Returns as soon as n results are there, or whatever has arrived once max_ms rounds have
  // passed, so callers must check the size. Asking for one more than expected, with a short limit,
  // is how a test shows that no extra result turns up.
  std::vector<Result> WaitResults(size_t n, int max_ms = 2000) {
    for (int i = 0; i < max_ms; ++i) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (results_.size() >= n)
          return results_;
      }
      usleep(1000);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    return results_;
  }
  // GetIp returns once its thread has been created, which may be before that thread enters
  // FakeResolve; tests that need a lookup in flight wait here.
  void WaitStarted(int n) {
    for (int i = 0; i < 2000 && g_active.load() < n; ++i)
      usleep(1000);
  }

  Dispatcher dispatcher_;
  TestPlugin results_plugin_{"DnsResults"};
  std::unique_ptr<DnsPlugin> plugin_;
  std::mutex mutex_;
  std::vector<Result> results_;
};

TEST_F(DnsPluginTest, AnswersEveryRequestOnce) {
  struct Case {
    std::string url;
    int32_t code;
    const char* ip;
  };
  const std::vector<Case> cases = {
      {"nubo://media.example.test:8000/live/s", kDnsOk, "192.0.2.7"},
      {"nubo://", kDnsRefused, ""},
      {"nubo://nosuch.example.test/x", kDnsNoAddress, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.url);
    results_.clear();
    Ask(k.url, "t1");
    const std::vector<Result> r = WaitResults(1);
    ASSERT_EQ(1u, r.size());
    EXPECT_EQ(k.code, r[0].code);
    EXPECT_EQ(k.ip, r[0].ip);
    EXPECT_EQ(k.url, r[0].url);
    EXPECT_EQ("t1", r[0].trace);
    EXPECT_EQ(0, plugin_->dns_state());
  }
  std::lock_guard<std::mutex> lock(g_hosts_mutex);
  EXPECT_EQ(
      (std::vector<std::string>{"media.example.test", "nosuch.example.test"}),
      g_hosts);
}

TEST_F(DnsPluginTest, SystemResolverTakesNumericAndHostsFileNames) {
  // Undoes the fake resolver that SetUp installed.
  LocalDns::SetResolverForTesting(nullptr);
  // Eight resolvers at once; none of these names needs a DNS server.
  std::vector<std::unique_ptr<DnsPlugin>> plugins;
  for (int i = 0; i < 8; ++i) {
    plugins.push_back(std::make_unique<DnsPlugin>());
    dispatcher_.RegPlugin(plugins.back().get(), "", kNoThread, 0);
    plugins.back()->SetEventAddr(results_plugin_.GetAddr());
  }
  for (int i = 0; i < 8; ++i) {
    const std::string url =
        i == 7 ? "nubo://localhost:80/p"
               : "nubo://10.1.2." + std::to_string(i) + ":8000/live";
    DnsGetIpMsg m(url, "q" + std::to_string(i));
    plugins[i]->OnProcessMsg(&m);
  }
  const std::vector<Result> r = WaitResults(8);
  ASSERT_EQ(8u, r.size());
  for (const Result& res : r) {
    // Eight threads may answer in any order, so the request is recovered from its trace id: "q7"
    // gives 7. This works for single-digit indexes only.
    const int i = res.trace[1] - '0';
    EXPECT_EQ(kDnsOk, res.code) << res.url;
    EXPECT_EQ(i == 7 ? "127.0.0.1" : "10.1.2." + std::to_string(i), res.ip);
  }
  for (auto& p : plugins)
    dispatcher_.UnregPlugin(p.get());
}

TEST_F(DnsPluginTest, BusyRequestGetsCode4AndLendsItsTraceId) {
  g_hold = true;
  Ask("nubo://media.example.test/a", "first");
  WaitStarted(1);
  Ask("nubo://media.example.test/b", "second");
  g_hold = false;
  const std::vector<Result> r = WaitResults(2);
  ASSERT_EQ(2u, r.size());
  // The refusal is posted while the first query is still held, so it comes ahead of that query's
  // answer. It carries no URL; the real answer has the first URL but the second trace id.
  EXPECT_EQ(kDnsBusy, r[0].code);
  EXPECT_EQ("", r[0].url);
  EXPECT_EQ(kDnsOk, r[1].code);
  EXPECT_EQ("nubo://media.example.test/a", r[1].url);
  EXPECT_EQ("second", r[1].trace);
}

TEST_F(DnsPluginTest, SilentResolverTimesOutFromTheTickAndLateAnswerIsSkipped) {
  rtc::ScopedSimulatedClock sim;
  sim.AdvanceMs(10000);
  zephnet_test::ScopedNetsdkLog log;
  g_hold = true;
  Ask("nubo://media.example.test/a", "t");
  WaitStarted(1);
  // Exactly 2000 ms after the request the query is still in time, and one millisecond more ends
  // it. Only the plugin's clock is simulated; the polling loops sleep in real time.
  sim.AdvanceMs(2000);
  plugin_->OnTime();
  EXPECT_TRUE(results_.empty());
  sim.AdvanceMs(1);
  plugin_->OnTime();
  ASSERT_EQ(1u, WaitResults(1).size());
  EXPECT_EQ(kDnsTimeout, results_[0].code);
  // 602 runs the same check: nothing left to time out.
  Msg check(kMsgDnsTimeoutCheck);
  plugin_->OnProcessMsg(&check);
  g_hold = false;
  for (int i = 0; i < 1000 && log.Count("callback on Dns result skip") == 0;
       ++i)
    usleep(1000);
  EXPECT_EQ(1, log.Count("callback on Dns result skip"));
  // Waits up to 100 rounds for a second result; the count staying at 1 shows that neither the 602
  // check nor the late answer posted anything.
  EXPECT_EQ(1u, WaitResults(2, 100).size());
}

TEST_F(DnsPluginTest, ResolverFreedMidQueryNeverCallsBack) {
  g_hold = true;
  Ask("nubo://media.example.test/a", "t");
  WaitStarted(1);
  dispatcher_.UnregPlugin(plugin_.get());
  plugin_.reset();
  g_hold = false;
  for (int i = 0; i < 1000 && g_active.load() > 0; ++i)
    usleep(1000);
  // g_active drops before QueryThread looks at the callback, so the extra pause gives the thread
  // time to pass that point.
  usleep(20000);
  EXPECT_TRUE(WaitResults(1, 100).empty());
}

// In "h/p:1" the colon lies behind the slash and belongs to the path, so it does not cut the host.
// The 2000-character name shows the limit of 1023.
TEST(DnsHostTest, HostCut) {
  EXPECT_EQ("10.1.2.3", DnsHostOf("nubo://10.1.2.3:9000/live/x"));
  EXPECT_EQ("h", DnsHostOf("h/p:1"));
  EXPECT_EQ("host", DnsHostOf("ws://host"));
  EXPECT_EQ(1023u, DnsHostOf("nubo://" + std::string(2000, 'a') + "/p").size());
}

}  // namespace
}  // namespace zephnet
