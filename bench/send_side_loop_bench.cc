// The congestion-control loop over the simulated link: simulated seconds
// per wall second of the loop tests' scenarios, beside the same link,
// driver and encoder with a fixed-rate sender in place of our stack (what
// the harness itself costs). The "sim_s" counter is the figure: simulated
// seconds per wall second.
#include <cstdint>
#include <vector>

#include "base/rtc_base/logging.h"
#include "benchmark/benchmark.h"
#include "rqse/testing/send_side_loop.h"

namespace {

using webrtc_qos::testing::FixedRateLoop;
using webrtc_qos::testing::LinkConfig;
using webrtc_qos::testing::SendSideLoop;

struct SuiteRun {
  LinkConfig link;
  int64_t run_ms;
  int64_t blackout_from_ms = -1;
  int64_t blackout_to_ms = -1;
};

LinkConfig Link(int64_t bps,
                int64_t one_way_ms = 20,
                std::vector<std::pair<int64_t, int64_t>> steps = {}) {
  LinkConfig link;
  link.capacity_bps = bps;
  link.one_way_ms = one_way_ms;
  link.steps = std::move(steps);
  return link;
}

// The scenarios of the loop tests, enabled and disabled, at their lengths.
std::vector<SuiteRun> Suite() {
  LinkConfig lossy = Link(1000000);
  lossy.loss = 0.05;
  lossy.seed = 11;
  LinkConfig deep = Link(2000000);
  deep.queue_ms = 1000;
  return {
      {Link(1000000, 20, {{25000, 2000000}}), 45000},
      {Link(2000000, 20, {{30000, 1000000}}), 36000},
      {Link(2000000), 30000},
      {Link(1000000, 150), 20000},
      {Link(1000000), 22000, 15000, 17000},
      {lossy, 12000},
      {deep, 8000},
  };
}

void QuietLoopLogs() {
  static const bool once = [] {
    rtc::LogMessage::SetConsoleSeverity(rtc::LS_NONE);
    return true;
  }();
  (void)once;
}

void BM_SendSideLoopSuite(benchmark::State& state) {
  QuietLoopLogs();
  double simulated_s = 0;
  for (auto _ : state) {
    for (const SuiteRun& run : Suite()) {
      SendSideLoop loop(run.link);
      if (run.blackout_from_ms >= 0)
        loop.SetReverseBlackout(run.blackout_from_ms, run.blackout_to_ms);
      loop.RunForMs(run.run_ms);
      benchmark::DoNotOptimize(loop.samples().data());
      simulated_s += static_cast<double>(run.run_ms) / 1000;
    }
  }
  state.counters["sim_s"] =
      benchmark::Counter(simulated_s, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SendSideLoopSuite)->Unit(benchmark::kMillisecond)->UseRealTime();

// The sender sends at the link's starting capacity.
void BM_FixedRateLoopSuite(benchmark::State& state) {
  QuietLoopLogs();
  double simulated_s = 0;
  for (auto _ : state) {
    for (const SuiteRun& run : Suite()) {
      FixedRateLoop loop(run.link, run.link.capacity_bps);
      loop.RunForMs(run.run_ms);
      benchmark::DoNotOptimize(loop.delivered_bytes());
      simulated_s += static_cast<double>(run.run_ms) / 1000;
    }
  }
  state.counters["sim_s"] =
      benchmark::Counter(simulated_s, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FixedRateLoopSuite)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
