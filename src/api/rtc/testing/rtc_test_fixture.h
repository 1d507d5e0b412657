// Test support for the RTC bridge: a simulated clock that also drives the
// main queue, the scripted engine installed, the deployment settings set,
// a report recorder and a recording pusher delegate.
#ifndef API_RTC_TESTING_RTC_TEST_FIXTURE_H_
#define API_RTC_TESTING_RTC_TEST_FIXTURE_H_

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "api/pusher/tavo_live_push_config.h"
#include "api/rtc/tavo_rtc_engine_proxy.h"
#include "api/rtc/tavo_rtc_event_reporter.h"
#include "api/rtc/tavo_rtc_settings.h"
#include "api/rtc/testing/scripted_rtc_engine.h"
#include "base/rtc_base/time_utils.h"
#include "platform/dispatch/dispatch_block.h"
#include "testing/simulated_clock.h"

namespace tavo::rtc_testing {

inline uint64_t RtcFixtureNanos() {
  return static_cast<uint64_t>(rtc::TimeNanos());
}

// Reports as (group, fields) pairs, comparable as a whole.
using ReportList = std::vector<std::pair<int, TavoReportParams>>;

// Files every report it is given.
class ReportRecorder : public TavoRTCEventReporter {
 public:
  void commitMonitorWithGroupType(int group,
                                  const TavoReportParams& params) override {
    std::lock_guard<std::mutex> hold(mutex_);
    reports_.push_back({group, params});
  }
  std::vector<TavoLiveMonitorReport> Reports() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return reports_;
  }
  ReportList List() const {
    ReportList out;
    for (const auto& r : Reports())
      out.emplace_back(r.groupType, r.params);
    return out;
  }
  // Reports whose "value" is `value`.
  std::vector<TavoLiveMonitorReport> WithValue(const std::string& value) const {
    std::vector<TavoLiveMonitorReport> out;
    for (auto& r : Reports()) {
      auto it = r.params.find("value");
      if (it != r.params.end() && std::get_if<std::string>(&it->second) &&
          std::get<std::string>(it->second) == value)
        out.push_back(r);
    }
    return out;
  }
  void Clear() {
    std::lock_guard<std::mutex> hold(mutex_);
    reports_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<TavoLiveMonitorReport> reports_;
};

// Records the notices it implements; `answers` chooses which (empty: all),
// the others fall to the protocol's defaults as an object that does not
// answer the selector.
class RecordingPusherDelegate : public TavoRTCPusherDelegate {
 public:
  explicit RecordingPusherDelegate(std::set<std::string> answers = {})
      : answers_(std::move(answers)) {}

  std::vector<std::string> Calls() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return calls_;
  }
  int Count(const std::string& call) const {
    int n = 0;
    for (const auto& c : Calls())
      n += c.rfind(call, 0) == 0;
    return n;
  }
  void Clear() {
    std::lock_guard<std::mutex> hold(mutex_);
    calls_.clear();
  }
  bool capture_answer = true;
  std::optional<ZephRtcStats> last_stats;
  std::optional<ZephRtcLocalAudioStats> last_audio;
  std::optional<ZephRtcLocalVideoStats> last_video;

#define RTC_FIXTURE_NOTICE(name)     \
  void name() override {             \
    if (Answers(#name))              \
      Add(#name);                    \
    else                             \
      TavoRTCPusherDelegate::name(); \
  }
  RTC_FIXTURE_NOTICE(onPreviewStarted)
  RTC_FIXTURE_NOTICE(onFirstFramePreviewed)
  RTC_FIXTURE_NOTICE(onPushStarted)
  RTC_FIXTURE_NOTICE(onPushStoped)
  RTC_FIXTURE_NOTICE(onNetworkPoor)
  RTC_FIXTURE_NOTICE(onConnectRecovery)
  RTC_FIXTURE_NOTICE(onReconnectStart)
  RTC_FIXTURE_NOTICE(onReconnectSuccess)
  RTC_FIXTURE_NOTICE(onConnectionLost)
  RTC_FIXTURE_NOTICE(onPushURLAuthenticationOverdue)
  RTC_FIXTURE_NOTICE(onBGMStarted)
  RTC_FIXTURE_NOTICE(onBGMStoped)
  RTC_FIXTURE_NOTICE(onBGMPaused)
  RTC_FIXTURE_NOTICE(onBGMResumed)
  RTC_FIXTURE_NOTICE(onBGMCompleted)
  RTC_FIXTURE_NOTICE(onBGMOpenFailed)
#undef RTC_FIXTURE_NOTICE

  void onPushFailed(int code, const std::string& message) override {
    if (Answers("onPushFailed"))
      Add("onPushFailed(" + std::to_string(code) + ", " + message + ")");
  }
  void onError(int code, const std::string& message) override {
    if (Answers("onError"))
      Add("onError(" + std::to_string(code) + ", " + message + ")");
  }
  void onUpdateLiveMixTranscodingConfig(
      bool success,
      const std::optional<std::string>& message) override {
    if (Answers("onUpdateLiveMixTranscodingConfig"))
      Add(std::string("onUpdateLiveMixTranscodingConfig(") +
          (success ? "YES" : "NO") + ", " + message.value_or("nil") + ")");
  }
  void onPushStatistics(
      const ZephRtcStats& stats,
      const std::optional<ZephRtcLocalAudioStats>& audio,
      const std::optional<ZephRtcLocalVideoStats>& video) override {
    if (!Answers("onPushStatistics"))
      return;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      last_stats = stats;
      last_audio = audio;
      last_video = video;
    }
    Add("onPushStatistics");
  }
  bool onCaptureVideoSample(ZephRtcVideoDataSample& sample) override {
    if (!Answers("onCaptureVideoSample"))
      return TavoRTCPusherDelegate::onCaptureVideoSample(sample);
    Add("onCaptureVideoSample");
    return capture_answer;
  }
  void onSnapshotComplete(const std::shared_ptr<TavoImage>& image) override {
    if (Answers("onSnapshotComplete"))
      Add(std::string("onSnapshotComplete(") + (image ? "image" : "nil") + ")");
  }
  bool onCapturedAudioFrame(ZephRtcAudioFrame& frame) override {
    if (!Answers("onCapturedAudioFrame"))
      return TavoRTCPusherDelegate::onCapturedAudioFrame(frame);
    Add("onCapturedAudioFrame");
    return false;
  }

 private:
  bool Answers(const std::string& name) const {
    return answers_.empty() || answers_.count(name);
  }
  void Add(const std::string& call) {
    std::lock_guard<std::mutex> hold(mutex_);
    calls_.push_back(call);
  }
  std::set<std::string> answers_;
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

// Everything a bridge test needs, undone in reverse order.
class RtcBridgeHarness {
 public:
  static constexpr const char* kHost = "live.example.test";
  static constexpr const char* kGateway = "https://gw.example.test/rtc";

  RtcBridgeHarness() : clock_(/*start_ms=*/100000) {
    previous_source_ = platform::dispatch_set_time_source(&RtcFixtureNanos);
    TavoRTCSettings::setLiveHost(std::string(kHost));
    TavoRTCSettings::setRTCGateway(std::string(kGateway));
    reporter = std::make_shared<ReportRecorder>();
    previous_reporter_ = TavoRTCSetEventReporter(reporter);
    engine = ScriptedRtcEngine::Install();
  }
  ~RtcBridgeHarness() {
    TavoRTCEngineProxy::freeInstance();
    engine->Drain();
    SyncMainQueue();
    engine->Uninstall();
    TavoRTCSetEventReporter(previous_reporter_);
    TavoRTCSettings::setLiveHost(std::nullopt);
    TavoRTCSettings::setRTCGateway(std::nullopt);
    platform::dispatch_set_time_source(previous_source_);
    // The engine's threads read the simulated clock: end them first.
    engine.reset();
  }

  // The proxy set up with `config` and `delegate` as its pusher delegate.
  std::shared_ptr<TavoRTCEngineProxy> Proxy(
      std::shared_ptr<TavoLivePushConfig> config,
      std::shared_ptr<TavoRTCPusherDelegate> delegate = nullptr) {
    auto proxy = TavoRTCEngineProxy::sharedInstance();
    if (delegate)
      proxy->setPusherDelegate(delegate);
    proxy->setupEngineWithConfig(std::move(config));
    return proxy;
  }

  // Runs whatever the main queue has due now, and what it posts.
  static void SyncMainQueue() {
    platform::dispatch_time_source_advanced();
    // Two round trips: the second runs behind any batch the first saw due.
    platform::dispatch_sync(platform::dispatch_get_main_queue(), [] {});
    platform::dispatch_sync(platform::dispatch_get_main_queue(), [] {});
  }

  // Moves simulated time and lets the main queue and the engine's threads
  // run what came due.
  void AdvanceMs(int64_t ms) {
    clock_.AdvanceMs(ms);
    SyncMainQueue();
    engine->Drain();
    SyncMainQueue();
  }

  std::shared_ptr<ScriptedRtcEngine> engine;
  std::shared_ptr<ReportRecorder> reporter;

 private:
  rtc::ScopedSimulatedClock clock_;
  platform::dispatch_time_source_t previous_source_ = nullptr;
  std::shared_ptr<TavoRTCEventReporter> previous_reporter_;
};

// A joined push: credentials of app "app1", channel "room", user "u1".
inline TavoRTCURLDictionary RtcFixtureCredentials() {
  return {{"channelId", "room"}, {"sdkAppId", "app1"},  {"userId", "u1"},
          {"token", "tk"},       {"timestamp", "1700"}, {"nonce", "n1"}};
}

}  // namespace tavo::rtc_testing

#endif  // API_RTC_TESTING_RTC_TEST_FIXTURE_H_
