// Jitter-buffer control per 10 ms block: one 20 ms packet arriving every
// other block (delay-manager update) and one playout decision every block,
// beside a fixed-latency std::deque buffer doing the same bookkeeping
// (queue the packet's arrival, drop what is older than its latency, pick
// play or conceal). Same seeded arrival trace for both. The figure that
// matters is the ratio of the two.
#include <deque>
#include <memory>
#include <random>
#include <vector>

#include "benchmark/benchmark.h"
#include "rqse/neteq/background_noise.h"
#include "rqse/neteq/buffer_level_filter.h"
#include "rqse/neteq/decision_logic.h"
#include "rqse/neteq/decoder_database.h"
#include "rqse/neteq/delay_manager.h"
#include "rqse/neteq/delay_peak_detector.h"
#include "rqse/neteq/expand.h"
#include "rqse/neteq/packet.h"
#include "rqse/neteq/packet_buffer.h"
#include "rqse/neteq/random_vector.h"
#include "rqse/neteq/sync_buffer.h"
#include "rqse/neteq/tick_timer.h"

namespace {

using namespace webrtc_qos;

constexpr int kFs = 48000;
constexpr int kBlocks = 1000;  // 10 s of output per iteration

// Arrival jitter in whole blocks for each packet (0 or 1, now and then 2).
std::vector<int> Trace() {
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> d(0, 9);
  std::vector<int> j(kBlocks / 2);
  for (int& x : j)
    x = d(rng) < 7 ? 0 : (d(rng) < 8 ? 1 : 2);
  return j;
}

void BM_NeteqControl_Ours(benchmark::State& state) {
  const std::vector<int> jitter = Trace();
  TickTimer timer;
  DecoderDatabase db(nullptr);
  db.RegisterPayloadFormat(96, {"opus", kFs, 1, {}});
  PacketBuffer packet_buffer(50, &timer);
  DelayPeakDetector detector(&timer);
  DelayManager dm(50, &detector, &timer);
  dm.SetPacketAudioLength(20);
  BufferLevelFilter filter;
  SyncBuffer sync(1, kFs / 10);
  BackgroundNoise bgn(1);
  RandomVector random;
  Expand expand(&bgn, &sync, &random, nullptr, kFs, 1);
  auto logic = DecisionLogic::Create(kFs, 480, kPlayoutOn, &db, packet_buffer,
                                     &dm, &filter, &timer);
  logic->set_packet_samples(960);
  Packet head;
  head.payload_type = 96;
  head.payload = {1};
  uint16_t seq = 0;
  uint32_t ts = 0;
  for (auto _ : state) {
    for (int b = 0; b < kBlocks; ++b) {
      if (b % 2 == 0 && jitter[b / 2] == 0) {
        dm.OnPacketArrival(seq, ts, kFs);
        ++seq;
        ts += 960;
      }
      head.timestamp = sync.end_timestamp();
      bool reset = false;
      const PlayoutOperation op = logic->ChooseOperation(
          sync, expand, 960, &head, kModeNormal, false, 0, &reset);
      logic->CountExpand(op);
      benchmark::DoNotOptimize(op);
      timer.Increment();
    }
  }
  state.SetItemsProcessed(state.iterations() * kBlocks);
}

// The reference: a fixed 60 ms latency, arrivals queued with their block,
// old ones dropped, play when the head has waited long enough.
void BM_NeteqControl_FixedLatencyDeque(benchmark::State& state) {
  const std::vector<int> jitter = Trace();
  struct Entry {
    uint16_t seq;
    uint32_t ts;
    int64_t arrival_block;
  };
  std::deque<Entry> queue;
  constexpr int64_t kLatencyBlocks = 6;
  uint16_t seq = 0;
  uint32_t ts = 0;
  int64_t block = 0;
  for (auto _ : state) {
    for (int b = 0; b < kBlocks; ++b, ++block) {
      if (b % 2 == 0 && jitter[b / 2] == 0) {
        queue.push_back({seq++, ts, block});
        ts += 960;
      }
      while (queue.size() > 50)
        queue.pop_front();
      int op = 2;  // conceal
      if (!queue.empty() &&
          block - queue.front().arrival_block >= kLatencyBlocks) {
        op = 0;  // play
        queue.pop_front();
      }
      benchmark::DoNotOptimize(op);
    }
  }
  state.SetItemsProcessed(state.iterations() * kBlocks);
}

BENCHMARK(BM_NeteqControl_Ours);
BENCHMARK(BM_NeteqControl_FixedLatencyDeque);

}  // namespace
