// The BBR controller's per-feedback work beside the plainest walk of the
// same 100 packet records (the transport-wide feedback parser, once it
// exists, is the fairer neighbour), and the percentile filter's insert +
// erase beside a std::multiset that finds the same rank with std::next.
#include <cstdint>
#include <deque>
#include <iterator>
#include <memory>
#include <set>
#include <vector>

#include "base/rtc_base/logging.h"
#include "benchmark/benchmark.h"
#include "rqse/congestion_controller/bbr/network_controller.h"
#include "rqse/rqse_context.h"
#include "rqse/utility/percentile_filter.h"
#include "testing/simulated_clock.h"

namespace {

using namespace webrtc_qos;

constexpr int kPacketsPerReport = 100;

void QuietLogs() {
  static const bool once = [] {
    rtc::LogMessage::SetConsoleSeverity(rtc::LS_NONE);
    return true;
  }();
  (void)once;
}

// 100 packets sent 0.4 ms apart (3 Mbit/s of 1200-byte packets), then one
// feedback reporting them all, 40 ms after the first.
void BM_BbrSendAndFeedback100(benchmark::State& state) {
  QuietLogs();
  rtc::ScopedSimulatedClock clock(1000);
  rqse_context context;
  ControllerConfig config;
  config.engine_record = &context;
  auto controller = BbrNetworkControllerFactory().Create(config);
  FeedbackReport report;
  report.packets.resize(kPacketsPerReport);
  int64_t seq = 0;
  uint8_t feedback_seq = 0;
  for (auto _ : state) {
    const int64_t first = seq;
    for (int i = 0; i < kPacketsPerReport; ++i) {
      SentPacketInfo p;
      p.send_time = TimePoint(clock.TimeUs());
      p.size = ByteCount(1200);
      p.sequence_number = seq++;
      p.data_in_flight = ByteCount((i + 1) * 1200);
      controller->OnPacketSent(p);
      report.packets[i].sent_packet = p;
      report.packets[i].receive_time = TimePoint(clock.TimeUs() + 20000);
      clock.AdvanceUs(400);
    }
    (void)first;
    clock.AdvanceUs(20000);
    report.feedback_time = TimePoint(clock.TimeUs());
    report.feedback_sequence = feedback_seq++;
    report.prior_in_flight = ByteCount(kPacketsPerReport * 1200);
    report.data_in_flight = ByteCount(0);
    benchmark::DoNotOptimize(controller->OnFeedbackReport(report));
  }
  state.SetItemsProcessed(state.iterations() * kPacketsPerReport);
}
BENCHMARK(BM_BbrSendAndFeedback100);

// OnPacketSent alone, per packet (no feedback: the sampler clears its map
// every 2000 packets, as it does when feedback stops).
void BM_BbrOnPacketSent(benchmark::State& state) {
  QuietLogs();
  rtc::ScopedSimulatedClock clock(1000);
  rqse_context context;
  ControllerConfig config;
  config.engine_record = &context;
  auto controller = BbrNetworkControllerFactory().Create(config);
  int64_t seq = 0;
  for (auto _ : state) {
    SentPacketInfo p;
    p.send_time = TimePoint(clock.TimeUs());
    p.size = ByteCount(1200);
    p.sequence_number = seq++;
    p.data_in_flight = ByteCount(1200);
    benchmark::DoNotOptimize(controller->OnPacketSent(p));
    clock.AdvanceUs(400);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BbrOnPacketSent);

// The same 100 records walked once: receive times rebuilt from deltas and
// the in-flight bytes summed, as a parser hands them over.
void BM_FeedbackRecordWalk100(benchmark::State& state) {
  struct Record {
    int64_t sequence_number;
    int32_t receive_delta_us;
    int32_t size;
  };
  std::vector<Record> records(kPacketsPerReport);
  for (int i = 0; i < kPacketsPerReport; ++i)
    records[i] = {i, 400 + (i % 7), 1200};
  std::vector<PacketOutcome> out(kPacketsPerReport);
  for (auto _ : state) {
    int64_t t = 1000000;
    int64_t bytes = 0;
    for (int i = 0; i < kPacketsPerReport; ++i) {
      t += records[i].receive_delta_us;
      bytes += records[i].size;
      out[i].sent_packet.sequence_number = records[i].sequence_number;
      out[i].sent_packet.size = ByteCount(records[i].size);
      out[i].receive_time = TimePoint(t);
    }
    benchmark::DoNotOptimize(bytes);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kPacketsPerReport);
}
BENCHMARK(BM_FeedbackRecordWalk100);

// A window of 1000 RTT samples (10 s of drain-cycle samples is far fewer;
// the decode-time tracker keeps about 300): insert one, erase the oldest,
// read the 0.9 percentile.
std::vector<int64_t> Samples() {
  std::vector<int64_t> v(4096);
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (int64_t& s : v) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    s = static_cast<int64_t>(x % 400);
  }
  return v;
}

void BM_PercentileFilterInsertErase(benchmark::State& state) {
  const std::vector<int64_t> samples = Samples();
  const size_t window = static_cast<size_t>(state.range(0));
  PercentileFilter filter(0.9f);
  std::deque<int64_t> fifo;
  size_t next = 0;
  for (; next < window; ++next) {
    filter.Insert(samples[next % samples.size()]);
    fifo.push_back(samples[next % samples.size()]);
  }
  for (auto _ : state) {
    const int64_t v = samples[next++ % samples.size()];
    filter.Insert(v);
    fifo.push_back(v);
    filter.Erase(fifo.front());
    fifo.pop_front();
    benchmark::DoNotOptimize(filter.GetPercentileValue());
  }
}
BENCHMARK(BM_PercentileFilterInsertErase)->Arg(100)->Arg(1000);

void BM_MultisetNextInsertErase(benchmark::State& state) {
  const std::vector<int64_t> samples = Samples();
  const size_t window = static_cast<size_t>(state.range(0));
  std::multiset<int64_t> set;
  std::deque<int64_t> fifo;
  size_t next = 0;
  for (; next < window; ++next) {
    set.insert(samples[next % samples.size()]);
    fifo.push_back(samples[next % samples.size()]);
  }
  for (auto _ : state) {
    const int64_t v = samples[next++ % samples.size()];
    set.insert(v);
    fifo.push_back(v);
    set.erase(set.find(fifo.front()));
    fifo.pop_front();
    const auto rank =
        static_cast<std::ptrdiff_t>(static_cast<float>(set.size() - 1) * 0.9f);
    benchmark::DoNotOptimize(*std::next(set.begin(), rank));
  }
}
BENCHMARK(BM_MultisetNextInsertErase)->Arg(100)->Arg(1000);

}  // namespace
