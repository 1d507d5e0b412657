// TavoLivePusher's handling of the application state (background pause,
// foreground resume), the audio route and network reachability.
#include <string>

#include "api/pusher/tavo_live_assist_tools.h"
#include "api/pusher/tavo_live_pusher.h"
#include "api/pusher/tavo_pusher_status_check.h"
#include "core/duv_log.h"
#include "platform/audio/audio_session.h"
#include "platform/foundation/application.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/reachability.h"
#include "pusher/native_live_pusher.h"

using avbase::LogLevel;

// Tags each line from this file with the same component name, so a caller passes only the level,
// the format and its arguments.
#define APP_STATE_LOG(level, ...) DUV_LOG(level, "TavoLivePusher", __VA_ARGS__)

// Route changes come from the audio session's own observer list.
class TavoPusherRouteObserver
    : public platform::AudioSessionNotificationObserver {
 public:
  // Holds the pusher weakly, so the audio session's observer list never keeps it alive.
  explicit TavoPusherRouteObserver(std::weak_ptr<TavoLivePusher> pusher)
      : pusher_(std::move(pusher)) {}
  void OnRouteChange(uint32_t reason,
                     const platform::AudioSessionRoute&) override {
    // The locked pointer keeps the pusher alive until the handler returns; once the pusher is gone
    // the route change is dropped.
    if (auto p = pusher_.lock())
      p->audioRouteChange(reason);
  }

 private:
  const std::weak_ptr<TavoLivePusher> pusher_;
};

// Shared between the notification handlers and the teardown. A handler raises calls before it
// touches the engine and lowers it afterwards, while closed turns newcomers away, so a teardown
// that sets closed and then waits for calls to reach zero knows no handler still uses the engine.
struct TavoLivePusher::AppStateObservers {
  std::mutex mutex;
  std::condition_variable idle;
  engine::NativeLivePusher* engine = nullptr;               // guarded by mutex
  bool closed = false;                                      // guarded by mutex
  int calls = 0;                                            // guarded by mutex
  bool registered = false;                                  // guarded by mutex
  std::unique_ptr<TavoPusherRouteObserver> route_observer;  // guarded by mutex
  std::shared_ptr<platform::Reachability> reachability;     // guarded by mutex
};

namespace {

// The key the pusher's observations are filed under in the centre.
const void* AppStateKey(const TavoLivePusher* pusher) {
  // Only the address serves as the key, so one removeObserver call with it covers the observations
  // added under it.
  return pusher;
}

bool IsBluetoothPort(const std::string& type) {
  return type == platform::kAudioSessionPortBluetoothA2DP ||
         type == platform::kAudioSessionPortBluetoothHFP ||
         type == platform::kAudioSessionPortBluetoothLE;
}

}  // namespace

// Returns the engine with the call counted, or null with nothing counted. Every non-null result
// must be paired with one LeaveAppStateCall, or WaitForAppStateCalls blocks forever.
engine::NativeLivePusher* TavoLivePusher::EnterAppStateCall() {
  if (!app_state_ || !Live())
    return nullptr;
  std::lock_guard<std::mutex> lock(app_state_->mutex);
  // Tested under the same lock that raises the count: a call is either counted before closed is
  // set, and waited for, or refused.
  if (app_state_->closed || !app_state_->engine)
    return nullptr;
  ++app_state_->calls;
  return app_state_->engine;
}

void TavoLivePusher::LeaveAppStateCall() {
  std::lock_guard<std::mutex> lock(app_state_->mutex);
  // Only the last call out wakes the waiter: with two handlers inside, the count goes from 2 to 1
  // silently and then from 1 to 0 with the notification.
  if (--app_state_->calls == 0)
    app_state_->idle.notify_all();
}

// Expects removeNotifications to have set closed first. New calls are then refused and the count
// can only fall, so zero is final.
void TavoLivePusher::WaitForAppStateCalls(
    const std::shared_ptr<AppStateObservers>& app_state) {
  if (!app_state)
    return;
  std::shared_ptr<platform::Reachability> reachability;
  TavoPusherRouteObserver* route_observer = nullptr;
  {
    std::lock_guard<std::mutex> lock(app_state->mutex);
    // Moved out under the lock, so checkCurrentNetwork finds null from here on and returns without
    // a check.
    reachability = std::move(app_state->reachability);
    if (app_state->registered)
      route_observer = app_state->route_observer.get();
  }
  // Both wait for a notification being delivered, whose handler may wait
  // for the pusher queue: never called on that queue.
  if (route_observer)
    platform::AudioSession::SharedInstance()->RemoveObserver(route_observer);
  if (reachability)
    reachability->stopNotifier();
  std::unique_lock<std::mutex> lock(app_state->mutex);
  // The wait releases the mutex while it sleeps, which lets LeaveAppStateCall take it and lower
  // the count.
  app_state->idle.wait(lock, [&] { return app_state->calls == 0; });
}

void TavoLivePusher::startReachableNetwork() {
  if (!app_state_)
    app_state_ = std::make_shared<AppStateObservers>();
  std::shared_ptr<platform::Reachability> reachability;
  {
    std::lock_guard<std::mutex> lock(app_state_->mutex);
    // Until this is set EnterAppStateCall returns null, so a handler that runs earlier leaves the
    // engine alone.
    app_state_->engine = native_pusher_.get();
    if (!app_state_->reachability)
      app_state_->reachability =
          platform::Reachability::reachabilityForInternetConnection();
    reachability = app_state_->reachability;
  }
  // Runs after the lock is released. checkCurrentNetwork takes the same mutex, which is not
  // recursive, so holding it across these calls would deadlock.
  reachability->startNotifier();
  checkCurrentNetwork();
}

void TavoLivePusher::addNotifications() {
  if (!app_state_)
    app_state_ = std::make_shared<AppStateObservers>();
  {
    std::lock_guard<std::mutex> lock(app_state_->mutex);
    // Registering twice would run every handler twice per notification.
    if (app_state_->registered || app_state_->closed)
      return;
    // Set in the same locked section as the test above, so of two concurrent callers only one goes
    // on to register.
    app_state_->registered = true;
    app_state_->route_observer =
        std::make_unique<TavoPusherRouteObserver>(weak_from_this());
  }
  auto* center = platform::NSNotificationCenter::defaultCenter();
  // The handlers capture a weak pointer, as a shared one would make the notification centre keep
  // the pusher alive.
  const std::weak_ptr<TavoLivePusher> weak = weak_from_this();
  center->addObserver(
      AppStateKey(this),
      [weak](const platform::NSNotification&) {
        if (auto p = weak.lock())
          p->applicationWillResignActive();
      },
      platform::UIApplicationWillResignActiveNotification, nullptr);
  center->addObserver(
      AppStateKey(this),
      [weak](const platform::NSNotification&) {
        if (auto p = weak.lock())
          p->applicationDidBecomeActive();
      },
      platform::UIApplicationDidBecomeActiveNotification, nullptr);
  center->addObserver(
      AppStateKey(this),
      [weak](const platform::NSNotification&) {
        if (auto p = weak.lock())
          p->networkStatusChanged();
      },
      platform::kReachabilityChangedNotification, nullptr);
  platform::AudioSession::SharedInstance()->AddObserver(
      app_state_->route_observer.get());
}

void TavoLivePusher::removeNotifications() {
  if (!app_state_)
    return;
  {
    std::lock_guard<std::mutex> lock(app_state_->mutex);
    // Closed before the observers are removed, so a notification already being delivered cannot
    // enter the engine late. Nothing here reopens it: addNotifications refuses from now on. The
    // route observer stays listed until WaitForAppStateCalls takes it off.
    app_state_->closed = true;
  }
  platform::NSNotificationCenter::defaultCenter()->removeObserver(
      AppStateKey(this));
}

// Also refreshes is_use_bluetooth_ as a side effect. For speaker then A2DP, the speaker clears the
// flag, then A2DP sets it and returns true. With no outputs the loop never runs, so the result is
// false and the flag keeps its last value.
bool TavoLivePusher::hasHeadset() {
  const auto route = platform::AudioSession::SharedInstance()->currentRoute();
  for (const auto& output : route.outputs) {
    if (IsBluetoothPort(output.type)) {
      is_use_bluetooth_ = true;
      return true;
    }
    is_use_bluetooth_ = false;
    if (output.type == platform::kAudioSessionPortHeadphones)
      return true;
  }
  return false;
}

void TavoLivePusher::updateCurrentHeadSetType() {
  // Read before entering the engine call, so the Bluetooth flag is refreshed even when no engine
  // is available.
  const bool headset = hasHeadset();
  if (auto* engine = EnterAppStateCall()) {
    engine->audio().SetHeadSet(headset);
    LeaveAppStateCall();
  }
}

void TavoLivePusher::audioRouteChange(uint32_t reason) {
  // Other reasons are ignored, so they change neither the engine's headset setting nor the
  // Bluetooth flag.
  if (reason == platform::kRouteChangeNewDeviceAvailable ||
      reason == platform::kRouteChangeOldDeviceUnavailable) {
    updateCurrentHeadSetType();
  }
}

void TavoLivePusher::networkStatusChanged() {
  if (Live())
    checkCurrentNetwork();
}

void TavoLivePusher::checkCurrentNetwork() {
  if (!app_state_)
    return;
  std::shared_ptr<platform::Reachability> reachability;
  {
    std::lock_guard<std::mutex> lock(app_state_->mutex);
    // Copied under the lock, so the object outlives a concurrent WaitForAppStateCalls that moves
    // the member out.
    reachability = app_state_->reachability;
  }
  if (!reachability)
    return;
  switch (reachability->currentReachabilityStatus()) {
    case platform::kNotReachable:
      APP_STATE_LOG(LogLevel::kError, "checkCurrentNetwork NO NETWORK");
      break;
    case platform::kReachableViaWWAN:
      APP_STATE_LOG(LogLevel::kDebug, "checkCurrentNetwork WWAN");
      break;
    case platform::kReachableViaWiFi:
      APP_STATE_LOG(LogLevel::kDebug, "checkCurrentNetwork WIFI");
      break;
  }
}

void TavoLivePusher::applicationWillResignActive() {
  if (!Live() || !status_monitor_ ||
      !status_monitor_->checkPusherNeedPauseInBackground()) {
    return;
  }
  // Remembers that the app left while stopped. The pause below still happens, but
  // applicationDidBecomeActive then skips its resume.
  if (status_monitor_->pushStatus() == TavoLivePushStatusStopRequested) {
    std::lock_guard<std::mutex> lock(mutex_);
    is_background_with_stop_push_ = true;
  }
  if (is_screen_push_)
    return;
  auto* engine = EnterAppStateCall();
  if (!engine)
    return;
  // The result is only logged; the status refresh and the pause report follow whatever it is.
  const int r = engine->Pause();
  APP_STATE_LOG(LogLevel::kDebug, "WillResignActive Pause ret:%d", r);
  uint64_t kbytes = 0, ms = 0;
  if (auto info = RefreshStatusInfo(engine)) {
    std::lock_guard<std::mutex> lock(stats_mutex_);
    // Integer division drops the remainder: 1999 becomes 1.
    kbytes = info->totalSizeOfUploadedPackets / 1000;
    ms = info->totalTimeOfUploading;
  }
  CommitMonitor(1, "pause",
                "totalUploadSize=" + std::to_string(kbytes) +
                    " totalTime=" + std::to_string(ms));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Kept for the resume report, which subtracts it to get costTime.
    current_pause_time_ = TavoLiveAssistTools::getCurrentTime();
  }
  LeaveAppStateCall();
}

void TavoLivePusher::applicationDidBecomeActive() {
  if (!Live() || is_screen_push_)
    return;
  // The system turns the torch off in the background; it comes back with
  // the stored setting (and that call's own state rules).
  bool flash = false;
  {
    std::lock_guard<std::mutex> lock(settings_mutex_);
    flash = flash_;
  }
  // Comes before the resume check, so the torch setting is reapplied even when the engine is not
  // resumed.
  setFlash(flash);
  if (!status_monitor_ ||
      !status_monitor_->checkPusherNeedResumeInBackground()) {
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Left stopped, so the engine stays paused for now; the flag is not cleared here.
    if (is_background_with_stop_push_)
      return;
  }
  auto* engine = EnterAppStateCall();
  if (!engine)
    return;
  const int r = engine->Resume(false);
  APP_STATE_LOG(LogLevel::kDebug, "DidBecameActive Resume ret:%d", r);
  uint64_t kbytes = 0, ms = 0;
  if (auto info = RefreshStatusInfo(engine)) {
    std::lock_guard<std::mutex> lock(stats_mutex_);
    kbytes = info->totalSizeOfUploadedPackets / 1000;
    ms = info->totalTimeOfUploading;
  }
  uint64_t paused_at = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    paused_at = current_pause_time_;
  }
  // Time since the pause was recorded: a pause followed by a resume 3000 ms later reports
  // costTime=3000.
  const uint64_t cost = TavoLiveAssistTools::getCurrentTime() - paused_at;
  CommitMonitor(1, "resume",
                "totalUploadSize=" + std::to_string(kbytes) + " totalTime=" +
                    std::to_string(ms) + " costTime=" + std::to_string(cost));
  LeaveAppStateCall();
}
