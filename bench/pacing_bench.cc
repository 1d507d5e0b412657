// The pacer's parts beside their plainest neighbours: the packet queue
// beside std::priority_queue with the same order, one pacer pass over
// 6 x 1000 queued packets and a simulated second of steady 6 Mbit/s pacing
// beside a loop that only pops the same packets, and the process thread's
// wake-up lateness for a 5 ms module among ten beside a plain
// condition-variable timer loop.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

#include "base/rtc_base/logging.h"
#include "base/rtc_base/time_utils.h"
#include "base/system_wrappers/clock.h"
#include "benchmark/benchmark.h"
#include "rqse/pacing/paced_sender.h"
#include "rqse/pacing/packet_queue.h"
#include "rqse/rqse_context.h"
#include "rqse/utility/process_thread.h"

namespace {

using namespace webrtc_qos;

// Silences console logging so that printing does not end up in the timings. Benchmark functions
// are entered repeatedly, and the static makes the setting happen on the first call only.
void QuietPacingLogs() {
  static const bool once = [] {
    rtc::LogMessage::SetConsoleSeverity(rtc::LS_NONE);
    return true;
  }();
  (void)once;
}

// Builds packet i the same way each time, so the compared queues hold equal contents. Since 7919
// shares no factor with 5000, the capture times of 5000 consecutive packets are all different and
// well mixed: packet 1 gets 2919, packet 2 gets 838.
paced_sender::Packet BenchPacket(int i) {
  paced_sender::Packet p(i % 7 == 0 ? 2 : 3, 1, static_cast<uint16_t>(i),
                         (i * 7919) % 5000, 0, 1200, i % 7 == 0,
                         static_cast<uint64_t>(i));
  // A third of the packets carry tid 2, the layer the drop benchmarks remove: 1666 of 5000,
  // leaving 3334.
  p.tid = i % 3;
  p.frame_type = i % 30 == 0 ? 3 : 4;
  p.marker = i % 10 == 0;
  return p;
}

// std::priority_queue keeps at the top the element that ranks highest, so this returns true when a
// must leave after b. A lower priority number goes first, then retransmissions, then older capture
// times. Packet 7 (priority 2) therefore pops before packet 1 (priority 3).
struct RefOrder {
  bool operator()(const paced_sender::Packet& a,
                  const paced_sender::Packet& b) const {
    if (a.priority != b.priority)
      return a.priority > b.priority;
    // Only one of the two is a retransmission here, so a comes later exactly when that one is b.
    if (a.retransmission != b.retransmission)
      return b.retransmission;
    if (a.capture_time_ms != b.capture_time_ms)
      return a.capture_time_ms > b.capture_time_ms;
    // The insertion number settles what is left, so packets with different numbers never compare
    // as equal.
    return a.enqueue_order > b.enqueue_order;
  }
};

constexpr int kQueuePackets = 5000;

void BM_PacketQueuePushPop_Ours(benchmark::State& state) {
  QuietPacingLogs();
  std::vector<paced_sender::Packet> packets;
  for (int i = 0; i < kQueuePackets; ++i)
    packets.push_back(BenchPacket(i));
  for (auto _ : state) {
    paced_sender::PacketQueue q(0);
    for (const auto& p : packets)
      q.Push(p);
    // PopTop's result goes straight to FinishPop, so a packet handed out is also finished before
    // Empty is asked again.
    while (!q.Empty())
      q.FinishPop(q.PopTop());
  }
  state.SetItemsProcessed(state.iterations() * kQueuePackets);
}
BENCHMARK(BM_PacketQueuePushPop_Ours);

void BM_PacketQueuePushPop_PriorityQueue(benchmark::State& state) {
  std::vector<paced_sender::Packet> packets;
  for (int i = 0; i < kQueuePackets; ++i)
    packets.push_back(BenchPacket(i));
  for (auto _ : state) {
    std::priority_queue<paced_sender::Packet, std::vector<paced_sender::Packet>,
                        RefOrder>
        q;
    for (const auto& p : packets)
      q.push(p);
    while (!q.empty())
      q.pop();
  }
  state.SetItemsProcessed(state.iterations() * kQueuePackets);
}
BENCHMARK(BM_PacketQueuePushPop_PriorityQueue);

void BM_DropTemporalLayer_Ours(benchmark::State& state) {
  QuietPacingLogs();
  std::vector<paced_sender::Packet> packets;
  for (int i = 0; i < kQueuePackets; ++i)
    packets.push_back(BenchPacket(i));
  for (auto _ : state) {
    // The drop changes the queue, so every pass needs a freshly filled one; the pause keeps the
    // filling out of the measured time.
    state.PauseTiming();
    paced_sender::PacketQueue q(0);
    for (const auto& p : packets)
      q.Push(p);
    state.ResumeTiming();
    q.DropTemporalLayer(2, 100);
    benchmark::DoNotOptimize(q.SizeInPackets());
  }
  state.SetItemsProcessed(state.iterations() * kQueuePackets);
}
BENCHMARK(BM_DropTemporalLayer_Ours);

// The same filter over std::priority_queue: pop everything, push back the
// packets that stay.
void BM_DropTemporalLayer_PriorityQueue(benchmark::State& state) {
  std::vector<paced_sender::Packet> packets;
  for (int i = 0; i < kQueuePackets; ++i)
    packets.push_back(BenchPacket(i));
  using Queue =
      std::priority_queue<paced_sender::Packet,
                          std::vector<paced_sender::Packet>, RefOrder>;
  for (auto _ : state) {
    state.PauseTiming();
    Queue q;
    for (const auto& p : packets)
      q.push(p);
    state.ResumeTiming();
    // std::priority_queue offers no way to remove from the middle, so the survivors move to a
    // second queue. Each of them costs a pop and a push.
    Queue kept;
    while (!q.empty()) {
      if (q.top().tid != 2)
        kept.push(q.top());
      q.pop();
    }
    benchmark::DoNotOptimize(kept.size());
  }
  state.SetItemsProcessed(state.iterations() * kQueuePackets);
}
BENCHMARK(BM_DropTemporalLayer_PriorityQueue);

// Stands in for the network: it reports every packet as sent, so none is refused, and it produces
// no padding. sent gives the benchmarks a result to keep alive.
class NullRouter : public PacedSender::PacketSender {
 public:
  bool TimeToSendPacket(uint32_t,
                        uint16_t,
                        int64_t,
                        bool,
                        const PacingInfo&) override {
    ++sent;
    return true;
  }
  uint64_t TimeToSendPadding(uint64_t, const PacingInfo&) override { return 0; }
  int64_t sent = 0;
};

// Each round adds one packet for each of the second arguments 1 to 6, which differ in priority and
// flags. A round is 5 * 1200 + 200 = 6200 bytes, so 1000 rounds queue 6000 packets and 6.2 MB.
void InsertKinds(PacedSender* pacer, int per_queue, int64_t now_ms) {
  PacedPacketLayer layer{0, false};
  for (int i = 0; i < per_queue; ++i) {
    const uint16_t seq = static_cast<uint16_t>(i);
    pacer->InsertPacket(2, 1, seq, now_ms, 1200, true, 1, 1, &layer, false,
                        false);
    pacer->InsertPacket(0, 2, seq, now_ms, 200, false, 0, 1, &layer, false,
                        true);
    pacer->InsertPacket(2, 3, seq, now_ms, 1200, true, 1, 4, &layer, false,
                        false);
    pacer->InsertPacket(3, 4, seq, now_ms, 1200, false, 0, 4, &layer, false,
                        i % 10 == 0);
    pacer->InsertPacket(2, 5, seq, now_ms, 1200, true, 1, 4, &layer, true,
                        false);
    pacer->InsertPacket(3, 6, seq, now_ms, 1200, false, 0, 4, &layer, true,
                        i % 10 == 0);
  }
}

// One pass that sends all 6 x 1000 packets (the budget allows it).
void BM_PacerPass6x1000_Ours(benchmark::State& state) {
  QuietPacingLogs();
  for (auto _ : state) {
    state.PauseTiming();
    // The clock starts at 1000000000 us, that is 1000 s, and moves only when told to, so the
    // pacer's budget does not depend on how fast the machine is.
    webrtc::SimulatedClock clock(int64_t{1000000000});
    rqse_context context;
    context.g_is_network_ok = false;
    NullRouter router;
    PacedSender pacer(&clock, &router, nullptr, &context);
    pacer.SetPacingRates(4000000000u, 0);
    InsertKinds(&pacer, 1000, clock.TimeInMilliseconds());
    // Comes after the inserts so that the pass sees 100 ms of elapsed time. At 4 Gbit/s that is
    // worth 50 MB, well above the 6.2 MB queued.
    clock.AdvanceTimeMilliseconds(100);
    state.ResumeTiming();
    pacer.Process();
    benchmark::DoNotOptimize(router.sent);
  }
  // The 6000 is the six kinds times the 1000 rounds given to InsertKinds and has to change with
  // them.
  state.SetItemsProcessed(state.iterations() * 6000);
}
BENCHMARK(BM_PacerPass6x1000_Ours);

// The floor: popping the same 6 x 1000 packets from six bare queues.
void BM_PacerPass6x1000_PopOnly(benchmark::State& state) {
  QuietPacingLogs();
  std::vector<paced_sender::Packet> packets;
  for (int i = 0; i < 1000; ++i)
    packets.push_back(BenchPacket(i));
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::unique_ptr<paced_sender::PacketQueue>> queues;
    for (int k = 0; k < 6; ++k) {
      queues.push_back(std::make_unique<paced_sender::PacketQueue>(0));
      for (const auto& p : packets)
        queues.back()->Push(p);
    }
    state.ResumeTiming();
    int64_t n = 0;
    for (auto& q : queues) {
      // Each queue is emptied before the next is touched, so choosing between queues, which a
      // pacer has to do, is no part of this floor.
      while (!q->Empty()) {
        q->FinishPop(q->PopTop());
        ++n;
      }
    }
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * 6000);
}
BENCHMARK(BM_PacerPass6x1000_PopOnly);

// One simulated second at 6 Mbit/s (625 packets of 1200 bytes), passes every
// 5 ms, the queue kept loaded.
void BM_SteadyPacing6Mbps_Ours(benchmark::State& state) {
  QuietPacingLogs();
  for (auto _ : state) {
    state.PauseTiming();
    webrtc::SimulatedClock clock(int64_t{1000000000});
    rqse_context context;
    context.g_is_network_ok = false;
    NullRouter router;
    PacedSender pacer(&clock, &router, nullptr, &context);
    pacer.SetPacingRates(6000000, 0);
    PacedPacketLayer layer{0, false};
    // A second at 6 Mbit/s sends 6000000 / 8 / 1200 = 625 packets, so 700 leave 75 in the queue
    // and the last passes still have something to send.
    for (int i = 0; i < 700; ++i) {
      pacer.InsertPacket(3, 4, static_cast<uint16_t>(i),
                         clock.TimeInMilliseconds(), 1200, false, 0, 4, &layer,
                         false, i % 10 == 0);
    }
    state.ResumeTiming();
    // 200 passes of 5 ms make the simulated second. One pass is worth 3750 bytes, a little over
    // three packets, so the number sent varies from pass to pass.
    for (int pass = 0; pass < 200; ++pass) {
      clock.AdvanceTimeMilliseconds(5);
      pacer.Process();
    }
    benchmark::DoNotOptimize(router.sent);
  }
}
BENCHMARK(BM_SteadyPacing6Mbps_Ours);

void BM_SteadyPacing6Mbps_PopOnly(benchmark::State& state) {
  std::vector<paced_sender::Packet> packets;
  for (int i = 0; i < 700; ++i)
    packets.push_back(BenchPacket(i));
  for (auto _ : state) {
    state.PauseTiming();
    paced_sender::PacketQueue q(0);
    for (const auto& p : packets)
      q.Push(p);
    state.ResumeTiming();
    // Pops the 625 packets the rate allows in a second and, like the paced run, leaves 75 of the
    // 700 behind.
    for (int i = 0; i < 625; ++i)
      q.FinishPop(q.PopTop());
    benchmark::DoNotOptimize(q.SizeInPackets());
  }
}
BENCHMARK(BM_SteadyPacing6Mbps_PopOnly);

// Wake-up lateness of a module due every 5 ms among ten registered ones.
class TimedModule : public Module {
 public:
  // Asks for 5 ms until the first Process has set a due time. After that the remaining
  // microseconds are rounded up, so 1200 us becomes 2 ms and the thread is not asked to wake
  // early; an overdue module returns 0.
  int64_t TimeUntilNextProcess() override {
    return due_us_ == 0 ? 5
                        : std::max<int64_t>(
                              0, (due_us_ - rtc::TimeMicros() + 999) / 1000);
  }
  void Process() override {
    // The first call has no due time to compare with and only sets one. The next is counted from
    // now rather than from the old due time, so one late wake-up does not add to the following
    // samples.
    const int64_t now = rtc::TimeMicros();
    if (due_us_ != 0 && measuring)
      lateness_us.push_back(now - due_us_);
    due_us_ = now + 5000;
  }
  // Atomic because the benchmark thread switches it while the process thread reads it. lateness_us
  // has no such protection and may be read only once that thread has stopped.
  std::atomic<bool> measuring{false};
  std::vector<int64_t> lateness_us;

 private:
  int64_t due_us_ = 0;
};

// Asks to be called once a second, so the nine of these add to the list the thread looks through
// but hardly any work.
class IdleModule : public Module {
 public:
  int64_t TimeUntilNextProcess() override { return 1000; }
  void Process() override {}
};

void BM_ProcessThreadWakeUpLateness_Ours(benchmark::State& state) {
  QuietPacingLogs();
  auto thread = ProcessThread::Create("RQSE_ModuleProcessThread");
  TimedModule timed;
  IdleModule idle[9];
  for (auto& m : idle)
    thread->RegisterModule(&m, RTC_FROM_HERE);
  thread->RegisterModule(&timed, RTC_FROM_HERE);
  thread->Start();
  for (auto _ : state) {
    timed.measuring = true;
    // A 200 ms window holds at most about 40 wake-ups at 5 ms, so the five iterations give up to
    // roughly 200 samples.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    timed.measuring = false;
  }
  // The thread has to be stopped before the samples are copied, or Process could still be
  // appending to the vector.
  thread->Stop();
  std::vector<int64_t> l = timed.lateness_us;
  std::sort(l.begin(), l.end());
  // Both figures are read by index from the sorted list: with 200 samples the median is entry 100
  // and the 99th percentile entry 198. Without samples they are 0.
  state.counters["median_late_us"] = l.empty() ? 0 : l[l.size() / 2];
  state.counters["p99_late_us"] = l.empty() ? 0 : l[l.size() * 99 / 100];
  // The modules are declared after the thread and so are destroyed before it; taking them off its
  // list keeps it from holding pointers to them.
  for (auto& m : idle)
    thread->DeRegisterModule(&m);
  thread->DeRegisterModule(&timed);
}
// The count is fixed because the library would otherwise choose it from the run time. Real time is
// needed since the loop mostly sleeps and uses hardly any CPU time.
BENCHMARK(BM_ProcessThreadWakeUpLateness_Ours)->Iterations(5)->UseRealTime();

void BM_ProcessThreadWakeUpLateness_CondVar(benchmark::State& state) {
  std::mutex mutex;
  std::condition_variable cv;
  bool stop = false;
  std::atomic<bool> measuring{false};
  std::vector<int64_t> lateness;
  std::thread loop([&] {
    auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(5);
    // The lock is held except while waiting, so stop can be a plain bool as long as the other side
    // also takes the mutex.
    std::unique_lock<std::mutex> lock(mutex);
    while (!stop) {
      // The wait can also end on the notify or spuriously, so the time is checked before a sample
      // is taken. An early return just waits again for the same due time.
      cv.wait_until(lock, due);
      const auto now = std::chrono::steady_clock::now();
      if (now >= due) {
        if (measuring) {
          lateness.push_back(
              std::chrono::duration_cast<std::chrono::microseconds>(now - due)
                  .count());
        }
        due = now + std::chrono::milliseconds(5);
      }
    }
  });
  for (auto _ : state) {
    measuring = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    measuring = false;
  }
  {
    // stop is set under the mutex so that it cannot change between the loop's test and its wait;
    // the notify would then be lost and the loop would sleep on until its next due time.
    std::lock_guard<std::mutex> lock(mutex);
    stop = true;
  }
  cv.notify_one();
  // After the join no other thread touches lateness, so it can be sorted and read without the
  // lock.
  loop.join();
  std::sort(lateness.begin(), lateness.end());
  state.counters["median_late_us"] =
      lateness.empty() ? 0 : lateness[lateness.size() / 2];
  state.counters["p99_late_us"] =
      lateness.empty() ? 0 : lateness[lateness.size() * 99 / 100];
}
BENCHMARK(BM_ProcessThreadWakeUpLateness_CondVar)->Iterations(5)->UseRealTime();

}  // namespace
