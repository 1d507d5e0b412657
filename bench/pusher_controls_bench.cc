// What a part pays to reach the plugins' controls: the whole controls struct
// copied under the slots' lock (the status read and the frame-rate request
// handler take it once per call), beside one control read under the same
// lock (what a narrower accessor would cost). Every slot holds a plugin, so
// each copied pointer is a reference count taken and dropped.
#include <benchmark/benchmark.h>

#include <memory>

#include "pusher/plugin_set.h"
#include "pusher/plugin_slots.h"
#include "pusher/testing/fake_plugin.h"

namespace {

using engine::PluginControls;
using engine::PluginSlots;

std::unique_ptr<PluginSlots> FullSlots() {
  auto slots = std::make_unique<PluginSlots>(
      engine::FakePluginSet<engine::FakePlugin>([](int) { return true; }),
      nullptr);
  for (int slot = 0; slot < engine::kPluginSlotCount; ++slot)
    slots->CreateAndInit(static_cast<engine::PluginSlot>(slot));
  return slots;
}

void BM_PusherControlsCopy(benchmark::State& state) {
  std::unique_ptr<PluginSlots> slots = FullSlots();
  for (auto _ : state) {
    const PluginControls controls = slots->Controls();
    benchmark::DoNotOptimize(controls.capture.get());
  }
  slots->UnInitAll();
}
BENCHMARK(BM_PusherControlsCopy)->Unit(benchmark::kNanosecond);

void BM_PusherControlsOne(benchmark::State& state) {
  std::unique_ptr<PluginSlots> slots = FullSlots();
  for (auto _ : state) {
    auto capture = slots->control(&PluginControls::capture);
    benchmark::DoNotOptimize(capture.get());
  }
  slots->UnInitAll();
}
BENCHMARK(BM_PusherControlsOne)->Unit(benchmark::kNanosecond);

}  // namespace
