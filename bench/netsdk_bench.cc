// The network SDK's plugin framework and packet records: a cross-thread post
// to a plugin's OnProcessMsg beside the plain mutex + condition-variable
// queue doing the same hand-over, the timer ticks of a 15 ms plugin thread
// that shares its thread with a busy neighbour, RTP header parsing, and a
// full stream-record copy.
#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "base/rtc_base/event.h"
#include "base/rtc_base/time_utils.h"
#include "bench/plain_queue.h"
#include "benchmark/benchmark.h"
#include "netsdk/common/dispatcher.h"
#include "netsdk/common/logger.h"
#include "netsdk/common/msg.h"
#include "netsdk/common/plugin.h"
#include "netsdk/common/rtp.h"
#include "netsdk/common/stream_param.h"

namespace {

constexpr int kBatch = 256;  // below the queue limit: nothing is dropped

void QuietNetsdkLogs() {
  static const bool once = [] {
    zephnet::Logger::Instance().SetLogParam(nullptr, nullptr, -1, false);
    return true;
  }();
  (void)once;
}

// Percentile of the latencies in `ns`, which it sorts.
double Percentile(std::vector<int64_t>* ns, double p) {
  if (ns->empty())
    return 0;
  std::sort(ns->begin(), ns->end());
  const size_t i =
      std::min(ns->size() - 1, static_cast<size_t>(p * (ns->size() - 1) + 0.5));
  return static_cast<double>((*ns)[i]);
}

void ReportLatency(benchmark::State& state, std::vector<int64_t>* ns) {
  state.counters["p50_us"] = Percentile(ns, 0.50) / 1000.0;
  state.counters["p99_us"] = Percentile(ns, 0.99) / 1000.0;
}

class StampedMsg : public zephnet::Msg {
 public:
  StampedMsg(int64_t posted_ns, bool last)
      : Msg(10004, false), posted(posted_ns), is_last(last) {}
  const int64_t posted;
  const bool is_last;
};

class SinkPlugin : public zephnet::Plugin {
 public:
  explicit SinkPlugin(const char* prefix) { MakeName(prefix); }

  void OnProcessMsg(zephnet::Msg* msg) override {
    auto* stamped = static_cast<StampedMsg*>(msg);
    latencies.push_back(rtc::TimeNanos() - stamped->posted);
    if (stamped->is_last)
      done.Set();
  }

  std::vector<int64_t> latencies;  // touched on the plugin thread only
  rtc::Event done{false, false};
};

// Another thread posts a batch through the dispatcher; the plugin thread
// runs OnProcessMsg for each. Latency is post → handler.
void BM_PluginPost_CrossThread(benchmark::State& state) {
  QuietNetsdkLogs();
  zephnet::Dispatcher dispatcher;
  SinkPlugin sender("BenchSender");
  SinkPlugin receiver("BenchReceiver");
  dispatcher.RegPlugin(&sender, "", zephnet::kNoThread, 0);
  dispatcher.RegPlugin(&receiver, "bench_plugin", zephnet::kThreadWithoutTimer,
                       0);
  receiver.latencies.reserve(1 << 20);
  std::vector<int64_t> all;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      sender.PostMsgTo(
          std::make_unique<StampedMsg>(rtc::TimeNanos(), i == kBatch - 1),
          receiver.GetAddr());
    }
    receiver.done.Wait(rtc::Event::kForever);
    // The handler is done with the vector once it has set the event.
    if (all.size() < (1u << 20))
      all.insert(all.end(), receiver.latencies.begin(),
                 receiver.latencies.end());
    receiver.latencies.clear();
  }
  dispatcher.UnregPlugin(&receiver);
  dispatcher.UnregPlugin(&sender);
  state.SetItemsProcessed(state.iterations() * kBatch);
  ReportLatency(state, &all);
}

// The same hand-over through the reference queue: a heap object per item,
// handled on the worker thread.
void BM_PluginPost_CrossThread_Plain(benchmark::State& state) {
  bench::PlainQueue queue;
  std::vector<int64_t> latencies;
  latencies.reserve(1 << 20);
  rtc::Event done(false, false);
  std::vector<int64_t> all;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      auto msg =
          std::make_shared<StampedMsg>(rtc::TimeNanos(), i == kBatch - 1);
      queue.Post([msg, &latencies, &done] {
        latencies.push_back(rtc::TimeNanos() - msg->posted);
        if (msg->is_last)
          done.Set();
      });
    }
    done.Wait(rtc::Event::kForever);
    if (all.size() < (1u << 20))
      all.insert(all.end(), latencies.begin(), latencies.end());
    latencies.clear();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  ReportLatency(state, &all);
}

class TickPlugin : public zephnet::Plugin {
 public:
  TickPlugin() { MakeName("BenchTicker"); }
  void OnTime() override { ticks.push_back(rtc::TimeNanos()); }
  std::vector<int64_t> ticks;  // plugin thread only until it is stopped
};

// A neighbour on the same thread whose every message costs 2 ms of work.
class BusyPlugin : public zephnet::Plugin {
 public:
  BusyPlugin() { MakeName("BenchBusy"); }
  void OnProcessMsg(zephnet::Msg*) override {
    const int64_t until = rtc::TimeNanos() + 2'000'000;
    while (rtc::TimeNanos() < until) {
    }
  }
};

// Lateness of each tick of a 15 ms thread against its ideal schedule
// (first tick + k × 15 ms), over one second, while a neighbour plugin on the
// same thread handles a 2 ms message every 5 ms.
void BM_PluginThread_TimerJitter15ms(benchmark::State& state) {
  QuietNetsdkLogs();
  const bool busy = state.range(0) != 0;
  std::vector<int64_t> lateness;
  for (auto _ : state) {
    zephnet::Dispatcher dispatcher;
    TickPlugin ticker;
    BusyPlugin neighbour;
    ticker.ticks.reserve(256);
    dispatcher.RegPlugin(&ticker, "bench_timer", zephnet::kThreadWithTimer, 15);
    dispatcher.RegPlugin(&neighbour, "bench_timer",
                         zephnet::kThreadWithoutTimer, 0);
    std::atomic<bool> stop{false};
    std::thread poster([&] {
      while (busy && !stop.load()) {
        dispatcher.PostMsg(std::make_unique<zephnet::Msg>(10004),
                           zephnet::ServiceAddr(), neighbour.GetAddr());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    std::this_thread::sleep_for(std::chrono::seconds(1));
    stop.store(true);
    poster.join();
    dispatcher.UnregPlugin(&neighbour);
    dispatcher.UnregPlugin(&ticker);  // joins the thread
    // The ideal schedule is anchored at the most punctual tick, so a late
    // first tick does not make the others look early.
    const std::vector<int64_t>& t = ticker.ticks;
    int64_t anchor = INT64_MAX;
    for (size_t k = 0; k < t.size(); ++k)
      anchor = std::min(anchor, t[k] - static_cast<int64_t>(k) * 15'000'000);
    for (size_t k = 0; k < t.size(); ++k)
      lateness.push_back(t[k] - static_cast<int64_t>(k) * 15'000'000 - anchor);
  }
  std::vector<int64_t> sorted = lateness;
  ReportLatency(state, &sorted);
  state.counters["max_us"] =
      sorted.empty() ? 0 : static_cast<double>(sorted.back()) / 1000.0;
  // About 66 a second when no tick is skipped.
  state.counters["ticks_per_run"] =
      static_cast<double>(lateness.size()) / state.iterations();
}

// A video packet as the transport receives it: one-byte extensions carrying
// ids 5, 10, 12 and 14, then 1000 bytes of payload.
std::vector<uint8_t> SamplePacket() {
  std::vector<uint8_t> p = {
      0x90, 0x60, 0x12, 0x34, 0x00, 0x01, 0x02, 0x03, 0x11, 0x22, 0x33, 0x44,
      0xBE, 0xDE, 0x00, 0x05, 0x51, 0x12, 0x34, 0xA0, 0x07, 0xC7, 0x01, 0x02,
      0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0xE3, 0xAA, 0xBB, 0xCC, 0xDD, 0x00};
  p.resize(p.size() + 1000, 0x5A);
  return p;
}

void BM_RtpParseHeader(benchmark::State& state) {
  QuietNetsdkLogs();
  const std::vector<uint8_t> packet = SamplePacket();
  zephnet::RtpHeader header;
  for (auto _ : state) {
    benchmark::DoNotOptimize(zephnet::ParseHeader(
        &header, packet.data(), static_cast<int32_t>(packet.size())));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}

// What the transport does per datagram: copy it into a packet and parse.
void BM_RtpPacketCreate(benchmark::State& state) {
  QuietNetsdkLogs();
  const std::vector<uint8_t> packet = SamplePacket();
  for (auto _ : state) {
    auto p = zephnet::RtpPacket::Create(packet.data(),
                                        static_cast<int32_t>(packet.size()));
    benchmark::DoNotOptimize(p->valid());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(packet.size()));
}

zephnet::StreamParam FullStream() {
  zephnet::StreamParam s;
  s.video_track_count = zephnet::kMaxTracks;
  s.audio_track_count = zephnet::kMaxTracks;
  for (int i = 0; i < zephnet::kMaxTracks; ++i) {
    zephnet::VideoTrackParam& v = s.video_tracks[i];
    v.track_label = "video-track-" + std::to_string(i);
    v.codec = 1;
    for (uint32_t d = 0; d < 3; ++d) {
      zephnet::TrackDesc desc(1000 + i * 10 + d);
      desc.payload_size = 2;
      desc.payloads[0] = {2, 96};
      desc.payloads[1] = {5, 97};
      v.descs.push_back(desc);
    }
    v.sps.assign(24, 0x67);
    v.sps_len = 24;
    v.pps.assign(8, 0x68);
    v.pps_len_ = 8;
    zephnet::AudioTrackParam& a = s.audio_tracks[i];
    a.track_label = "audio-track-" + std::to_string(i);
    a.codec = 1000;
    a.descs.emplace_back(2000 + i);
    a.sample_rate = 48000;
    a.channels = 2;
    a.aac_config_len = 2;
    a.aac_config[0] = 0x11;
    a.aac_config[1] = 0x90;
  }
  return s;
}

void BM_StreamParamCopy8x8(benchmark::State& state) {
  QuietNetsdkLogs();
  const zephnet::StreamParam src = FullStream();
  zephnet::StreamParam dst;
  for (auto _ : state) {
    dst = src;
    benchmark::DoNotOptimize(&dst);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_PluginPost_CrossThread)->UseRealTime();
BENCHMARK(BM_PluginPost_CrossThread_Plain)->UseRealTime();
BENCHMARK(BM_PluginThread_TimerJitter15ms)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_RtpParseHeader);
BENCHMARK(BM_RtpPacketCreate);
BENCHMARK(BM_StreamParamCopy8x8);
