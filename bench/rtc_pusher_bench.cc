// The interactive pusher's bridge: a setting call made on the public pusher,
// forwarded to the interactive pusher and on to the (scripted) engine,
// beside the same engine call made directly. The difference is the bridge's
// cost per call. Both loops clear the engine's journal alike.
#include <memory>
#include <string>

#include "api/pusher/tavo_live_push_config.h"
#include "api/pusher/tavo_live_pusher.h"
#include "api/rtc/tavo_rtc_live_pusher.h"
#include "api/rtc/tavo_rtc_settings.h"
#include "api/rtc/testing/scripted_rtc_engine.h"
#include "benchmark/benchmark.h"

namespace {

constexpr int kRtcPusherJournalSpan = 4096;

struct RtcPusherBenchSetup {
  RtcPusherBenchSetup() {
    TavoRTCSettings::setLiveHost(std::string("live.bench"));
    engine = tavo::rtc_testing::ScriptedRtcEngine::Install();
    TavoRTCLivePusher::registerInteractiveMode();
    auto config = TavoLivePushConfig::init();
    config->livePushMode = TavoLivePushInteractiveMode;
    pusher = TavoLivePusher::initWithConfig(config);
  }
  ~RtcPusherBenchSetup() {
    if (pusher)
      pusher->destory();
    pusher.reset();
    engine->Uninstall();
    TavoRTCSettings::setLiveHost(std::nullopt);
  }
  std::shared_ptr<tavo::rtc_testing::ScriptedRtcEngine> engine;
  std::shared_ptr<TavoLivePusher> pusher;
};

void BM_RtcPusherSettingForwarded(benchmark::State& state) {
  RtcPusherBenchSetup setup;
  if (!setup.pusher) {
    state.SkipWithError("no interactive pusher");
    return;
  }
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(setup.pusher->setBGMVolume(i % 100));
    if (++i % kRtcPusherJournalSpan == 0)
      setup.engine->ClearJournal();
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_RtcPusherSettingDirect(benchmark::State& state) {
  RtcPusherBenchSetup setup;
  auto engine = TavoRTCEngineProxy::sharedInstance()->rtcEngine();
  if (!engine) {
    state.SkipWithError("no engine");
    return;
  }
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(engine->setAudioAccompanyVolume(i % 100));
    if (++i % kRtcPusherJournalSpan == 0)
      setup.engine->ClearJournal();
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_RtcPusherSettingForwarded);
BENCHMARK(BM_RtcPusherSettingDirect);
