// The QoS bridge's hot paths beside their references: the bandwidth pass
// alone and with a status reader on another thread (lock contention), and
// the RTP cache at its 2000-packet limit beside a plain std::deque doing
// the same pushes and pops.
#include <atomic>
#include <deque>
#include <thread>
#include <vector>

#include "benchmark/benchmark.h"
#include "netsdk/qos/zephrtc_qos/rtp_cache.h"
#include "rqse/components/congestion_control/qos_bandwidth_allocator.h"
#include "rqse/gray_config.h"

namespace {

// The five entries share one layout and differ only in their numbers: in_sent_media climbs from
// 100000 to 500000 and in_sent_red from 0 to 80000. The ceilings add up to 5564000, so both
// estimates used in RunPasses stay well below what the streams could take together.
std::vector<qos_bw_alloc_stream> FiveStreams() {
  std::vector<qos_bw_alloc_stream> d(5);
  const uint32_t kMax[] = {64000, 300000, 1200000, 2500000, 1500000};
  for (int i = 0; i < 5; ++i) {
    d[i].type = i;
    d[i].stream_type = i;
    d[i].master_max_bps = kMax[i];
    d[i].in_push_reason = 1;
    d[i].in_sent_media = 100000 * (i + 1);
    d[i].in_sent_red = 20000 * i;
  }
  return d;
}

void RunPasses(benchmark::State& state, bool with_reader) {
  // The switch is a global that outlives this run, so each run sets it from its argument, before
  // creating the allocator.
  webrtc_qos::gray_switches.enable_new_bandwidth_allocator = state.range(0);
  QosBandwidthAllocator* a = qos_bandwidth_allocator_create();
  const std::vector<qos_bw_alloc_stream> d = FiveStreams();
  std::atomic<bool> stop{false};
  std::thread reader;
  if (with_reader) {
    reader = std::thread([&] {
      qos_bw_alloc_result out[5];
      while (!stop.load(std::memory_order_relaxed)) {
        // Passed by address, so it is set back to the array's capacity before each call.
        int count = 5;
        qos_bandwidth_allocator_get_all(a, out, &count);
        qos_bandwidth_allocator_get(a, out, 2);
      }
    });
  }
  uint32_t total = 2000000;
  for (auto _ : state) {
    // Alternate estimates so the summary log stays quiet but the rounds run.
    total = total == 2000000 ? 2100000 : 2000000;
    qos_bandwidth_allocator_run(a, d.data(), 5, total, 0.0f, 0);
  }
  // The reader uses the raw allocator pointer, so it must be joined before the destroy below.
  stop = true;
  if (reader.joinable())
    reader.join();
  qos_bandwidth_allocator_destroy(a);
}

void BM_BandwidthPassAlone(benchmark::State& state) {
  RunPasses(state, false);
}
void BM_BandwidthPassWithReader(benchmark::State& state) {
  RunPasses(state, true);
}
BENCHMARK(BM_BandwidthPassAlone)->Arg(0)->Arg(1);
// Wall time is needed here: time spent blocked on a lock uses no CPU and would otherwise go
// uncounted.
BENCHMARK(BM_BandwidthPassWithReader)->Arg(0)->Arg(1)->UseRealTime();

std::vector<rtc::scoped_refptr<zephnet::RtpPacket>> Packets() {
  std::vector<rtc::scoped_refptr<zephnet::RtpPacket>> p;
  // 0x80 is RTP version 2 without padding, extension or CSRCs, and 96 is the payload type.
  uint8_t bytes[1200] = {0x80, 96};
  for (int i = 0; i < 4096; ++i) {
    // The sequence number is big-endian: packet 300 gets the bytes 1 and 44.
    bytes[2] = static_cast<uint8_t>(i >> 8);
    bytes[3] = static_cast<uint8_t>(i);
    p.push_back(zephnet::RtpPacket::Create(bytes, sizeof(bytes)));
  }
  return p;
}

void BM_RtpCacheAddAtLimit(benchmark::State& state) {
  const auto packets = Packets();
  zephnet::RtpCache cache;
  for (int i = 0; i < 2001; ++i)
    cache.Add(5, 0, packets[i]);
  size_t i = 0;
  for (auto _ : state) {
    // The mask wraps the index over the 4096 prepared packets, which works because that count is a
    // power of two.
    cache.Add(5, 0, packets[i++ & 4095]);
  }
}
BENCHMARK(BM_RtpCacheAddAtLimit);

void BM_DequeAtLimit(benchmark::State& state) {
  const auto packets = Packets();
  struct Entry {
    int64_t t;
    rtc::scoped_refptr<zephnet::RtpPacket> p;
  };
  std::deque<Entry> q;
  for (int i = 0; i < 2001; ++i)
    q.push_back({0, packets[i]});
  size_t i = 0;
  for (auto _ : state) {
    // The queue enters with 2001 entries, so each iteration pops exactly one and pushes one.
    while (q.size() > 2000)
      q.pop_front();
    q.push_back({0, packets[i++ & 4095]});
    benchmark::DoNotOptimize(q.back());
  }
}
BENCHMARK(BM_DequeAtLimit);

}  // namespace
