// The RTC bridge: an engine notice delivered to a player through the engine
// proxy (record looked up under the proxy's mutex, the notice gathered, sent
// after the mutex is released) beside the same player called directly,
// while two application threads start and stop plays of other users; and
// the interactive URL parser beside a plain split of the same URLs.
//
// Latencies are per call, p50 and p99 over the run, as counters.
#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/pusher/tavo_live_push_config.h"
#include "api/rtc/tavo_rtc_engine_proxy.h"
#include "api/rtc/tavo_rtc_url.h"
#include "base/rtc_base/time_utils.h"
#include "benchmark/benchmark.h"

namespace {

class RtcBenchPlayer : public TavoRTCPlayerDelegate {
 public:
  void onFirstFrameDrawn() override {
    frames.fetch_add(1, std::memory_order_relaxed);
  }
  std::atomic<int64_t> frames{0};
};

// Two threads that keep starting and stopping plays of u5/u6 while the
// benchmark runs.
class RtcBenchLoad {
 public:
  explicit RtcBenchLoad(TavoRTCEngineProxy* proxy) {
    for (int t = 0; t < 2; ++t) {
      threads_.emplace_back([this, proxy, t] {
        auto player = std::make_shared<RtcBenchPlayer>();
        while (!stop_.load(std::memory_order_relaxed)) {
          auto info = std::make_shared<TavoRTCRemoteUserPlayInfo>();
          info->userId = t ? "u5" : "u6";
          info->channelId = "room";
          info->livePlayer = player;
          proxy->startPlayWithPlayInfo(info);
          proxy->stopPlayWithPlayInfo(info);
        }
      });
    }
  }
  ~RtcBenchLoad() {
    stop_ = true;
    for (auto& t : threads_)
      t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

void RtcBenchPercentiles(benchmark::State& state, std::vector<int64_t>& ns) {
  if (ns.empty())
    return;
  std::sort(ns.begin(), ns.end());
  state.counters["p50_ns"] = static_cast<double>(ns[ns.size() / 2]);
  state.counters["p99_ns"] = static_cast<double>(ns[ns.size() * 99 / 100]);
}

void BM_RtcNoticeThroughProxy(benchmark::State& state) {
  auto proxy = std::make_shared<TavoRTCEngineProxy>();
  proxy->setupEngineWithConfig(std::make_shared<TavoLivePushConfig>());
  proxy->publishToRTCRoom(
      {{"channelId", "room"}, {"sdkAppId", "a"}, {"userId", "u1"}});
  // Played before the join, so that the join files u3 under the other
  // channel (no engine needed: the shipped placeholder has none).
  auto player = std::make_shared<RtcBenchPlayer>();
  auto info = std::make_shared<TavoRTCRemoteUserPlayInfo>();
  info->userId = "u3";
  info->channelId = "hall";
  info->livePlayer = player;
  proxy->startPlayWithPlayInfo(info);
  proxy->onJoinChannelResult(0, "room", "u1", 0);
  RtcBenchLoad load(proxy.get());
  std::vector<int64_t> ns;
  ns.reserve(1 << 20);
  for (auto _ : state) {
    const int64_t t0 = rtc::TimeNanos();
    proxy->onFirstRemoteVideoFrameDrawn("u3", 1, 640, 360, 0);
    ns.push_back(rtc::TimeNanos() - t0);
  }
  RtcBenchPercentiles(state, ns);
  if (player->frames.load() != static_cast<int64_t>(state.iterations()))
    state.SkipWithError("notices lost");
}

void BM_RtcNoticeDirect(benchmark::State& state) {
  auto proxy = std::make_shared<TavoRTCEngineProxy>();
  RtcBenchLoad load(proxy.get());
  auto player = std::make_shared<RtcBenchPlayer>();
  std::weak_ptr<TavoRTCPlayerDelegate> weak = player;
  std::vector<int64_t> ns;
  ns.reserve(1 << 20);
  for (auto _ : state) {
    const int64_t t0 = rtc::TimeNanos();
    if (auto p = weak.lock())
      p->onFirstFrameDrawn();
    ns.push_back(rtc::TimeNanos() - t0);
  }
  RtcBenchPercentiles(state, ns);
  benchmark::DoNotOptimize(player->frames.load());
}

const std::vector<std::string>& RtcBenchUrls() {
  static const std::vector<std::string> urls = {
      "room?sdkAppId=app1&userId=u1&token=abcdef0123456789&timestamp="
      "1700000000&nonce=n1",
      "a/b/c?sdkappid=x&userid=y&token=t%41&foo=bar&nonce=zz",
      "channel-with-a-longer-name?userId=someone&token=a=b&timestamp=1",
  };
  return urls;
}

void BM_RtcDictionaryFromURL(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& url : RtcBenchUrls())
      benchmark::DoNotOptimize(TavoRTCDictionaryFromURL(url));
  }
  state.SetItemsProcessed(state.iterations() * RtcBenchUrls().size());
}

// The reference: a plain split at "?", "&" and "=" into a map, no rules.
void BM_RtcPlainSplit(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& url : RtcBenchUrls()) {
      std::map<std::string, std::string> out;
      const size_t q = url.find('?');
      out["channelId"] = url.substr(0, q);
      size_t pos = q + 1;
      while (pos <= url.size()) {
        size_t amp = url.find('&', pos);
        if (amp == std::string::npos)
          amp = url.size();
        const size_t eq = url.find('=', pos);
        if (eq < amp)
          out[url.substr(pos, eq - pos)] = url.substr(eq + 1, amp - eq - 1);
        pos = amp + 1;
      }
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetItemsProcessed(state.iterations() * RtcBenchUrls().size());
}

}  // namespace

BENCHMARK(BM_RtcNoticeThroughProxy)->UseRealTime();
BENCHMARK(BM_RtcNoticeDirect)->UseRealTime();
BENCHMARK(BM_RtcDictionaryFromURL);
BENCHMARK(BM_RtcPlainSplit);
