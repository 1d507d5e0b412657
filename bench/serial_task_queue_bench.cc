// avcore::SerialTaskQueue and the plugin micro core beside a plain
// std::mutex + std::condition_variable queue doing the same work, so that the
// ratio can be read from one run.
#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <semaphore>
#include <thread>
#include <vector>

#include "base/rtc_base/event.h"
#include "base/rtc_base/location.h"
#include "base/rtc_base/logging.h"
#include "base/rtc_base/time_utils.h"
#include "bench/plain_queue.h"
#include "benchmark/benchmark.h"
#include "core/micro_core.h"
#include "core/plugin_interface.h"
#include "core/serial_task_queue.h"

namespace {

// Below the data list's bound, so no data task is ever dropped.
constexpr int kDataBatch = 256;
constexpr int kCommandBatch = 10000;

using bench::PlainQueue;

// Keeps the queues' own info lines out of the figures.
class QuietLogs {
 public:
  QuietLogs() : console_(rtc::LogMessage::GetConsoleSeverity()) {
    rtc::LogMessage::SetConsoleSeverity(rtc::LS_ERROR);
  }
  ~QuietLogs() {
    rtc::LogMessage::SetConsoleSeverity(
        static_cast<rtc::LoggingSeverity>(console_));
  }

 private:
  const int console_;
};

std::shared_ptr<avcore::SerialTaskQueue> MakeQueue(const char* name) {
  return std::make_shared<avcore::SerialTaskQueue>(1, name, nullptr, nullptr);
}

// Touched only on the queue's thread.
struct Counter {
  int64_t value = 0;
};

// Throughput of data tasks: post a batch, wait for the last one to run.
void BM_DataPostAndRun_SerialTaskQueue(benchmark::State& state) {
  QuietLogs quiet;
  auto queue = MakeQueue("bench_stq");
  Counter counter;
  rtc::Event done(false, false);
  int refused = 0;
  for (auto _ : state) {
    for (int i = 0; i < kDataBatch - 1; ++i) {
      refused += queue->PostTask(avcore::CoreTask::create(
                     RTC_FROM_HERE, "data", avcore::kTaskData,
                     [&counter] { ++counter.value; })) != 0;
    }
    refused += queue->PostTask(avcore::CoreTask::create(
                   RTC_FROM_HERE, "data", avcore::kTaskData, [&counter, &done] {
                     ++counter.value;
                     done.Set();
                   })) != 0;
    done.Wait(rtc::Event::kForever);
  }
  queue->Stop();
  if (refused != 0)
    state.SkipWithError("data tasks were dropped");
  state.SetItemsProcessed(state.iterations() * kDataBatch);
}

void BM_DataPostAndRun_Plain(benchmark::State& state) {
  PlainQueue queue;
  Counter counter;
  rtc::Event done(false, false);
  for (auto _ : state) {
    for (int i = 0; i < kDataBatch - 1; ++i)
      queue.Post([&counter] { ++counter.value; });
    queue.Post([&counter, &done] {
      ++counter.value;
      done.Set();
    });
    done.Wait(rtc::Event::kForever);
  }
  state.SetItemsProcessed(state.iterations() * kDataBatch);
}

// Streaming commands (bounded at 100000, so a long burst fits).
void BM_CommandStream_SerialTaskQueue(benchmark::State& state) {
  QuietLogs quiet;
  auto queue = MakeQueue("bench_stq_cmd");
  Counter counter;
  for (auto _ : state) {
    for (int i = 0; i < kCommandBatch; ++i) {
      queue->PostTask(
          avcore::CoreTask::create(RTC_FROM_HERE, "cmd", avcore::kTaskInvoke,
                                   [&counter] { ++counter.value; }));
    }
    queue->Flush(true, true);
  }
  queue->Stop();
  state.SetItemsProcessed(state.iterations() * kCommandBatch);
}

void BM_CommandStream_Plain(benchmark::State& state) {
  PlainQueue queue;
  Counter counter;
  for (auto _ : state) {
    for (int i = 0; i < kCommandBatch; ++i)
      queue.Post([&counter] { ++counter.value; });
    queue.Invoke([] {});
  }
  state.SetItemsProcessed(state.iterations() * kCommandBatch);
}

// Invoke round trips from another thread, each timed on its own; the median
// and the 99th percentile are reported as counters (ns).
template <typename InvokeFn>
void RunRoundTrips(benchmark::State& state, InvokeFn invoke) {
  std::vector<int64_t> samples;
  samples.reserve(1 << 16);
  for (auto _ : state) {
    const int64_t start = rtc::TimeNanos();
    invoke();
    samples.push_back(rtc::TimeNanos() - start);
  }
  std::sort(samples.begin(), samples.end());
  auto at = [&samples](double q) {
    return static_cast<double>(samples[std::min(
        samples.size() - 1, static_cast<size_t>(q * samples.size()))]);
  };
  state.counters["p50_ns"] = at(0.50);
  state.counters["p99_ns"] = at(0.99);
  state.SetItemsProcessed(state.iterations());
}

void BM_InvokeRoundTrip_SerialTaskQueue(benchmark::State& state) {
  QuietLogs quiet;
  auto queue = MakeQueue("bench_stq_rt");
  Counter counter;
  RunRoundTrips(state, [&] {
    queue->InvokeInternal(RTC_FROM_HERE, [&counter] { ++counter.value; });
  });
  queue->Stop();
}

void BM_InvokeRoundTrip_Plain(benchmark::State& state) {
  PlainQueue queue;
  Counter counter;
  RunRoundTrips(state, [&] { queue.Invoke([&counter] { ++counter.value; }); });
}

// A data item through a chain of three stages, each on its own thread. At
// most kInFlight items are between the producer and the last stage.
constexpr int kChainItems = 10000;
constexpr int kInFlight = 128;

struct Item : avcore::PluginData {
  Item() : avcore::PluginData(avcore::kPluginDataRawVideo) {}
};

class ChainPlugin : public avcore::PluginInterface {
 public:
  ChainPlugin(avcore::MicroCoreHandler* core,
              int id,
              std::counting_semaphore<kInFlight>* credits)
      : avcore::PluginInterface(core, id, "chain", "ch", nullptr, 1),
        credits_(credits) {}

  int DataProcess(std::shared_ptr<avcore::PluginData> data,
                  std::shared_ptr<avcore::PluginLinkInfo> link) override {
    if (output_)
      output_->SendData(data);
    else
      credits_->release();
    return 0;
  }
  int LinkAsSource(std::shared_ptr<avcore::PluginLinkInfo> link) override {
    output_ = link;
    return 0;
  }
  int UnlinkAsSource(std::shared_ptr<avcore::PluginLinkInfo> link) override {
    output_.reset();
    return 0;
  }
  int LinkAsDestination(std::shared_ptr<avcore::PluginLinkInfo>) override {
    return 0;
  }
  int UnlinkAsDestination(std::shared_ptr<avcore::PluginLinkInfo>) override {
    return 0;
  }

 private:
  std::counting_semaphore<kInFlight>* const credits_;
  std::shared_ptr<avcore::PluginLinkInfo> output_;
};

void BM_ThreePluginChain_MicroCore(benchmark::State& state) {
  QuietLogs quiet;
  std::counting_semaphore<kInFlight> credits(kInFlight);
  avcore::MicroCoreHandler core;
  std::vector<std::shared_ptr<ChainPlugin>> plugins;
  for (int id = 1; id <= 3; ++id) {
    plugins.push_back(std::make_shared<ChainPlugin>(&core, id, &credits));
    plugins.back()->Init();
  }
  core.LinkSourceDest(plugins[0], plugins[1], nullptr);
  core.LinkSourceDest(plugins[1], plugins[2], nullptr);
  for (auto& p : plugins)
    p->GetTaskQueue()->Flush(true, true);
  auto item = std::make_shared<Item>();
  for (auto _ : state) {
    for (int i = 0; i < kChainItems; ++i) {
      credits.acquire();
      core.SendData(plugins[0], item);
    }
    for (int i = 0; i < kInFlight; ++i)
      credits.acquire();
    credits.release(kInFlight);
  }
  for (auto& p : plugins)
    p->UnInit();
  state.SetItemsProcessed(state.iterations() * kChainItems);
}

void BM_ThreePluginChain_Plain(benchmark::State& state) {
  std::counting_semaphore<kInFlight> credits(kInFlight);
  PlainQueue a;
  PlainQueue b;
  PlainQueue c;
  auto item = std::make_shared<Item>();
  for (auto _ : state) {
    for (int i = 0; i < kChainItems; ++i) {
      credits.acquire();
      a.Post([&, item] {
        b.Post([&, item] { c.Post([&, item] { credits.release(); }); });
      });
    }
    for (int i = 0; i < kInFlight; ++i)
      credits.acquire();
    credits.release(kInFlight);
  }
  state.SetItemsProcessed(state.iterations() * kChainItems);
}

BENCHMARK(BM_DataPostAndRun_SerialTaskQueue)->UseRealTime();
BENCHMARK(BM_DataPostAndRun_Plain)->UseRealTime();
BENCHMARK(BM_CommandStream_SerialTaskQueue)->UseRealTime();
BENCHMARK(BM_CommandStream_Plain)->UseRealTime();
BENCHMARK(BM_InvokeRoundTrip_SerialTaskQueue)->UseRealTime();
BENCHMARK(BM_InvokeRoundTrip_Plain)->UseRealTime();
BENCHMARK(BM_ThreePluginChain_MicroCore)->UseRealTime();
BENCHMARK(BM_ThreePluginChain_Plain)->UseRealTime();

}  // namespace
