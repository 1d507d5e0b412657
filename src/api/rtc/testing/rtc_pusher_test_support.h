// Test support for the interactive pusher: an application delegate that
// records every call it gets (with whether the first argument was the
// expected public pusher), and a harness that makes a public pusher in the
// interactive mode over the scripted engine and keeps its interactive
// pusher at hand.
#ifndef API_RTC_TESTING_RTC_PUSHER_TEST_SUPPORT_H_
#define API_RTC_TESTING_RTC_PUSHER_TEST_SUPPORT_H_

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/pusher/tavo_live_push_config.h"
#include "api/pusher/tavo_live_push_stats_info.h"
#include "api/pusher/tavo_live_pusher.h"
#include "api/pusher/tavo_live_pusher_delegate.h"
#include "api/rtc/tavo_rtc_live_pusher.h"
#include "api/rtc/testing/rtc_test_fixture.h"

namespace tavo::rtc_testing {

// Every application delegate of the public pusher at once. Each call is
// written as its name with its arguments; a call whose first argument is
// not `expected_owner` is written with a "!" in front.
class RecordingAppDelegate : public TavoLivePusherInfoDelegate,
                             public TavoLivePusherNetworkDelegate,
                             public TavoLivePusherErrorDelegate,
                             public TavoLivePusherBGMDelegate,
                             public TavoLivePusherSnapshotDelegate,
                             public TavoLivePusherAudioSampleDelegate,
                             public TavoLivePusherCustomFilterDelegate {
 public:
  // Returns a copy made under the lock, so a test can walk it while other threads go on recording.
  std::vector<std::string> Calls() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return calls_;
  }
  // Counts the calls that begin with `prefix`: "onProgress" matches "onProgress(10, 200)", and
  // "onReconnect" counts both starts and successes. Calls from an unexpected owner begin with "!"
  // and are not counted under their plain name.
  int Count(const std::string& prefix) const {
    int n = 0;
    for (const auto& c : Calls())
      n += c.rfind(prefix, 0) == 0;
    return n;
  }
  // Empties only the call list; the last statistics and the reconnect thread stay from before.
  void Clear() {
    std::lock_guard<std::mutex> hold(mutex_);
    calls_.clear();
  }
  std::optional<TavoLivePushStatsInfo> LastStats() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return last_stats_;
  }

  // Atomic because a test may set it while callbacks on other threads compare against it. While it
  // is null, each recorded call gets the "!" mark.
  std::atomic<TavoLivePusher*> expected_owner{nullptr};
  // Read on the main queue's thread, set by the test body.
  std::atomic<bool> implements_progress{true};
  // What onPushURLAuthenticationOverdue answers.
  std::optional<std::string> overdue_answer;

  // Info.
  void onPreviewStarted(TavoLivePusher& p) override {
    Add(p, "onPreviewStarted");
  }
  // The text keeps the interface's spelling, so a search for "onPreviewStopped" finds nothing.
  void onPreviewStoped(TavoLivePusher& p) override {
    Add(p, "onPreviewStoped");
  }
  void onFirstFramePreviewed(TavoLivePusher& p) override {
    Add(p, "onFirstFramePreviewed");
  }
  void onPushStarted(TavoLivePusher& p) override { Add(p, "onPushStarted"); }
  void onPushStoped(TavoLivePusher& p) override { Add(p, "onPushStoped"); }
  void onPushPaused(TavoLivePusher& p) override { Add(p, "onPushPaused"); }
  void onPushResumed(TavoLivePusher& p) override { Add(p, "onPushResumed"); }
  // A missing message is written as nil, for example "onSetLiveMixTranscodingConfig(NO, nil)". A
  // message whose text is "nil" looks the same.
  void onSetLiveMixTranscodingConfig(
      TavoLivePusher& p,
      bool status,
      const std::optional<std::string>& message) override {
    Add(p, std::string("onSetLiveMixTranscodingConfig(") +
               (status ? "YES" : "NO") + ", " + message.value_or("nil") + ")");
  }
  void onPushStatistics(TavoLivePusher& p,
                        const TavoLivePushStatsInfo& info) override {
    {
      // The inner block releases the mutex before Add takes it again; holding it across that call
      // would deadlock, since std::mutex is not recursive. Storing the statistics first means that
      // a test which sees the call listed also finds them.
      std::lock_guard<std::mutex> hold(mutex_);
      last_stats_ = info;
    }
    Add(p, "onPushStatistics");
  }
  // Network.
  void onConnectFail(TavoLivePusher& p, const TavoLivePushError& e) override {
    Add(p, "onConnectFail(" + std::to_string(e.errorCode) + ", " +
               e.errorDescription + ")");
  }
  void onNetworkPoor(TavoLivePusher& p) override { Add(p, "onNetworkPoor"); }
  void onConnectRecovery(TavoLivePusher& p) override {
    Add(p, "onConnectRecovery");
  }
  void onReconnectStart(TavoLivePusher& p) override {
    Add(p, "onReconnectStart");
  }
  void onReconnectSuccess(TavoLivePusher& p) override {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      reconnect_thread_ = std::this_thread::get_id();
    }
    Add(p, "onReconnectSuccess");
  }
  // Gives the thread of the latest onReconnectSuccess, or a default id that names no thread when
  // none has arrived.
  std::thread::id ReconnectThread() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return reconnect_thread_;
  }
  void onConnectionLost(TavoLivePusher& p) override {
    Add(p, "onConnectionLost");
  }
  std::optional<std::string> onPushURLAuthenticationOverdue(
      TavoLivePusher& p) override {
    Add(p, "onPushURLAuthenticationOverdue");
    // Taken only after Add has released the same mutex.
    std::lock_guard<std::mutex> hold(mutex_);
    return overdue_answer;
  }
  // Error.
  void onSDKError(TavoLivePusher& p, const TavoLivePushError& e) override {
    Add(p, "onSDKError(" + std::to_string(e.errorCode) + ", " +
               e.errorDescription + ")");
  }
  // Music.
  void onStarted(TavoLivePusher& p) override { Add(p, "onStarted"); }
  void onStoped(TavoLivePusher& p) override { Add(p, "onStoped"); }
  void onPaused(TavoLivePusher& p) override { Add(p, "onPaused"); }
  void onResumed(TavoLivePusher& p) override { Add(p, "onResumed"); }
  void onCompleted(TavoLivePusher& p) override { Add(p, "onCompleted"); }
  void onOpenFailed(TavoLivePusher& p) override { Add(p, "onOpenFailed"); }
  void onProgress(TavoLivePusher& p,
                  int64_t progress,
                  int64_t duration) override {
    Add(p, "onProgress(" + std::to_string(progress) + ", " +
               std::to_string(duration) + ")");
  }
  // Answers true for "onProgress" alone, and only while implements_progress is set, so a test can
  // play an application without that method. Any other selector gets false.
  bool Implements(std::string_view selector) const override {
    return selector == "onProgress" && implements_progress;
  }
  // Snapshot, audio samples, custom filter.
  void onSnapshot(TavoLivePusher& p,
                  const std::shared_ptr<TavoImage>& image) override {
    Add(p, std::string("onSnapshot(") + (image ? "image" : "nil") + ")");
  }
  void onAudioSampleCallback(TavoLivePusher& p,
                             const TavoLivePusherAudioDataSample& s) override {
    Add(p, "onAudioSampleCallback(" + std::to_string(s.numOfSamples) + ")");
  }
  // Records the format, leaves the sample untouched and answers true for each sample.
  bool onProcessVideoSampleBuffer(TavoLivePusher& p,
                                  const TavoLiveVideoDataSample& s) override {
    Add(p,
        "onProcessVideoSampleBuffer(format=" + std::to_string(s.format) + ")");
    return true;
  }

  // Hands this object to every delegate setter of `pusher`.
  template <typename P>
  void AttachTo(P& pusher, const std::shared_ptr<RecordingAppDelegate>& self) {
    pusher.setInfoDelegate(self);
    pusher.setNetworkDelegate(self);
    pusher.setErrorDelegate(self);
    pusher.setBGMDelegate(self);
    pusher.setSnapshotDelegate(self);
    pusher.setAudioSampleDelegate(self);
    pusher.setCustomFilterDelegate(self);
  }

 private:
  // Compares addresses, so a different pusher with the same settings still gets the mark: its
  // start is filed as "!onPushStarted".
  void Add(TavoLivePusher& owner, const std::string& call) {
    std::lock_guard<std::mutex> hold(mutex_);
    calls_.push_back(&owner == expected_owner.load() ? call : "!" + call);
  }
  // Mutable so that the const readers can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::optional<TavoLivePushStatsInfo> last_stats_;
  std::thread::id reconnect_thread_;
};

// A valid interactive configuration.
inline std::shared_ptr<TavoLivePushConfig> InteractiveConfig() {
  auto config = TavoLivePushConfig::init();
  config->livePushMode = TavoLivePushInteractiveMode;
  return config;
}

// The bridge harness plus a public pusher in the interactive mode whose
// interactive pusher the test reaches directly.
class RtcPusherHarness : public RtcBridgeHarness {
 public:
  // Installs a factory that makes the interactive pusher, gives it its weak owner and keeps it in
  // last_made under its concrete type, which the returned interface pointer would hide. The
  // factory captures this harness, so it must not run after the harness is gone.
  RtcPusherHarness() {
    TavoLivePusher::setInteractivePusherFactory(
        [this](const std::shared_ptr<TavoLivePushConfig>& config,
               const std::weak_ptr<TavoLivePusher>& owner)
            -> std::shared_ptr<TavoLivePusherInterface> {
          auto made = TavoRTCLivePusher::initWithConfig(config);
          if (made)
            made->setLivePusherWeakReference(owner);
          last_made = made;
          return made;
        });
  }
  // The pusher is shut down first, while the engine of the base harness still exists, because the
  // base destructor runs after this body. The references go next, and registerInteractiveMode is
  // called last, once no pusher is held here.
  ~RtcPusherHarness() {
    if (pusher)
      pusher->destory();
    pusher.reset();
    rtc.reset();
    last_made.reset();
    TavoRTCLivePusher::registerInteractiveMode();
  }

  // Makes the public pusher (and so the interactive one) for `config`,
  // with `app` as every delegate. False when creation failed.
  bool Make(std::shared_ptr<TavoLivePushConfig> config = InteractiveConfig()) {
    pusher = TavoLivePusher::initWithConfig(std::move(config));
    // Takes the interactive pusher the factory has just stored; after a failed creation rtc is
    // null, even if last_made is not.
    rtc = pusher ? last_made : nullptr;
    if (!pusher)
      return false;
    // Set before the delegates are attached, so that no call arriving through them is compared
    // with null. Anything sent during initWithConfig comes before the attachment and is not
    // recorded.
    app->expected_owner = pusher.get();
    app->AttachTo(*pusher, app);
    return true;
  }

  std::string PushURL(const std::string& room = "room1",
                      const std::string& user = "u1") const {
    // The defaults give the prefix followed by
    // "room1?sdkAppId=app&userId=u1&token=t&timestamp=1700000000&nonce=n". Both arguments go in
    // unescaped: a room holding "?" makes a second one, and the URL parser then returns null.
    return TavoRTCSettings::pushURLPrefix() + room +
           "?sdkAppId=app&userId=" + user +
           "&token=t&timestamp=1700000000&nonce=n";
  }

  // One recorder serves the whole harness, so calls add up across several Make calls until Clear.
  std::shared_ptr<RecordingAppDelegate> app =
      std::make_shared<RecordingAppDelegate>();
  std::shared_ptr<TavoLivePusher> pusher;
  std::shared_ptr<TavoRTCLivePusher> rtc;
  // The factory's latest result, null when it failed. Make copies it to rtc, which tests use
  // together with pusher.
  std::shared_ptr<TavoRTCLivePusher> last_made;
};

}  // namespace tavo::rtc_testing

#endif  // API_RTC_TESTING_RTC_PUSHER_TEST_SUPPORT_H_
