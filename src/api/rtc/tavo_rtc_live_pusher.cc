/*
 * Implements the lifecycle, preview, push, pause and network parts of the interactive-mode pusher
 * on top of one process-wide engine proxy. A factory registered at load time lets the public
 * pusher create this object; Setup then checks the configuration, starts the helpers, registers
 * observers and connects the proxy. Public calls typically fetch the engine anew, act on it,
 * record a status in the monitor and tell the application through CallDelegate. Kept values are
 * copied in or out under mutex_, which is released before calling out, because the called code may
 * come back into this object. Teardown runs once in destory: it stops the work, detaches the
 * sources of callbacks, closes the delegate gate and only then frees the proxy.
 */
#include "api/rtc/tavo_rtc_live_pusher.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "api/pusher/tavo_live_assist_tools.h"
#include "api/pusher/tavo_live_push_config.h"
#include "api/pusher/tavo_live_push_stats_info.h"
#include "api/pusher/tavo_live_pusher.h"
#include "api/pusher/tavo_live_pusher_delegate.h"
#include "api/pusher/tavo_live_pusher_hardware_info.h"
#include "api/pusher/tavo_live_url_tools.h"
#include "api/pusher/tavo_pusher_status_check.h"
#include "api/pusher/tavo_view.h"
#include "api/pusher/zeph_live_event_report_util.h"
#include "api/rtc/tavo_rtc_event_reporter.h"
#include "api/rtc/tavo_rtc_external_input.h"
#include "api/rtc/tavo_rtc_settings.h"
#include "core/cloud_config.h"
#include "core/duv_log.h"
#include "platform/dispatch/dispatch_block.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/application.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/reachability.h"
#include "pusher/crash_manager.h"
#include "pusher/native_live_pusher.h"

namespace tavo_rtc_pusher_impl {

constexpr char kTag[] = "TavoRTCLivePusher";

// Allocated on first use and never freed, so a pusher that is destroyed during process exit can
// still lock it.
std::mutex& HooksMutex() {
  static auto* m = new std::mutex();
  return *m;
}
// Read and written only under HooksMutex. Setup and destory copy the hooks and run the copy after
// unlocking, so a hook may itself call setInputHooks without deadlock.
TavoRTCLivePusher::InputHooks& Hooks() {
  static auto* hooks = new TavoRTCLivePusher::InputHooks();
  return *hooks;
}

// The pushers whose delegate calls the current thread is inside, so that a
// destory from within such a call does not wait for itself.
thread_local std::vector<const void*> tl_delegate_calls;

const char* SyncWord(bool sync) {
  return sync ? "Sync" : "Async";
}

// Maps the configuration's previewDisplayMode to the render mode of the local canvas: 1 gives 2, 2
// gives 3, and 0 or an unknown value gives 0. The pause picture uses the separate table below,
// whose results differ for 0 and 1.
int64_t PreviewRenderMode(int mode) {
  switch (mode) {
    case 1:
      return 2;
    case 2:
      return 3;
    default:
      return 0;
  }
}

// Maps the same previewDisplayMode for the external source that shows the pause picture: 0 gives
// 1, 2 gives 3, and 1 or an unknown value gives 2. A display mode of 0 is therefore 0 for the
// preview canvas but 1 here.
int64_t PauseRenderMode(int mode) {
  switch (mode) {
    case 0:
      return 1;
    case 2:
      return 3;
    default:
      return 2;
  }
}

// The comma expression runs the registration as a side effect of initialising this constant, so
// the factory is in place without any explicit call.
const bool kRegisteredAtLoad =
    (TavoRTCLivePusher::registerInteractiveMode(), true);

}  // namespace tavo_rtc_pusher_impl

using tavo_rtc_pusher_impl::kTag;

// Observers of the notification centre, keyed by this object's address;
// the selectors hold the pusher weakly, so a notification that races the
// removal finds it gone.
struct TavoRTCLivePusher::Observers {
  int unused = 0;
};

// ---- Creation and teardown ----

void TavoRTCLivePusher::registerInteractiveMode() {
  TavoLivePusher::setInteractivePusherFactory(
      [](const std::shared_ptr<TavoLivePushConfig>& config,
         const std::weak_ptr<TavoLivePusher>& owner)
          -> std::shared_ptr<TavoLivePusherInterface> {
        // The owner is attached only after set-up has succeeded. Until then weakLivePusher() is
        // null, so CallDelegate drops whatever would be reported during set-up, and the onCreated
        // hook also runs without an owner.
        auto pusher = TavoRTCLivePusher::initWithConfig(config);
        if (pusher)
          pusher->setLivePusherWeakReference(owner);
        return pusher;
      });
}

void TavoRTCLivePusher::setInputHooks(InputHooks hooks) {
  // Pushers that already exist are affected too: destory reads the hooks afresh, so its
  // onDestroyed comes from the latest set and not from the one in force at creation.
  std::lock_guard<std::mutex> hold(tavo_rtc_pusher_impl::HooksMutex());
  tavo_rtc_pusher_impl::Hooks() = std::move(hooks);
}

TavoRTCLivePusher::TavoRTCLivePusher() = default;

TavoRTCLivePusher::~TavoRTCLivePusher() {
  // Does nothing if the application already called destory or set-up was refused. The two timers
  // are stopped again regardless, before their queue is released, in case one was started after an
  // earlier destory.
  destory();
  stopBGMProcessTimer();
  destoryCountDownTimer();
  // Pending ticks run early on release and find their state cancelled.
  if (countdown_queue_)
    platform::dispatch_release(countdown_queue_);
}

std::shared_ptr<TavoRTCLivePusher> TavoRTCLivePusher::initWithConfig(
    std::shared_ptr<TavoLivePushConfig> config) {
  return initWithConfig(std::move(config), nullptr);
}

std::shared_ptr<TavoRTCLivePusher> TavoRTCLivePusher::initWithConfig(
    std::shared_ptr<TavoLivePushConfig> config,
    std::unique_ptr<TavoPusherStatusCheck> statusMonitor) {
  // The constructor is protected, so make_shared cannot be used. The object must be owned by a
  // shared_ptr before Setup runs, because Setup hands out weak_from_this(), which is empty during
  // construction.
  std::shared_ptr<TavoRTCLivePusher> pusher(new TavoRTCLivePusher());
  bool ok = false;
  // An exception from any set-up step becomes an ordinary refusal, so callers only have to test
  // for null.
  try {
    ok = pusher->Setup(std::move(config), std::move(statusMonitor));
  } catch (...) {
    ok = false;
  }
  if (!ok) {
    // Undo what set-up did: nothing of it may outlive the refusal.
    pusher->stopReachableNetwork();
    platform::NSNotificationCenter::defaultCenter()->removeObserver(
        pusher->observers_.get());
    {
      std::lock_guard<std::mutex> hold(pusher->mutex_);
      pusher->crash_manager_.reset();
      pusher->external_input_.reset();
    }
    // Makes the destructor's destory() return at once. Without it, dropping a refused pusher would
    // leave the room and free the process-wide proxy that another pusher may be using.
    pusher->destroyed_ = true;
    return nullptr;
  }
  return pusher;
}

// The two checks come before anything is started, so a false result means that no observer,
// notifier or proxy was touched. Failures after that point can only arrive as exceptions, which
// initWithConfig turns into the clean-up path.
bool TavoRTCLivePusher::Setup(
    std::shared_ptr<TavoLivePushConfig> config,
    std::unique_ptr<TavoPusherStatusCheck> statusMonitor) {
  is_video_paused_ = false;
  video_paused_by_resign_active_ = false;
  // Changes the caller's own configuration object, and does so before the checks, so even a
  // refused configuration comes back with the new value.
  if (config && config->videoHardEncoderCodec == 1)
    config->videoHardEncoderCodec = 0;
  if (statusMonitor)
    status_monitor_ = std::move(statusMonitor);
  if (!status_monitor_)
    status_monitor_ = std::make_unique<TavoPusherStatusCheck>();
  // This refusal is silent, while a bad configuration is logged below; the caller gets null for
  // both.
  if (!status_monitor_->checkPusherCanInit())
    return false;
  if (!config || !status_monitor_->checkConfigValueLegitimate(*config)) {
    DUV_LOGE(kTag, "Pusher Init Param Error");
    return false;
  }
  {
    // The input holds this pusher weakly: it is owned here, and a frame
    // read after the pusher has gone finds no push.
    auto input = TavoRTCExternalInput::init(config);
    std::weak_ptr<TavoRTCLivePusher> weak = weak_from_this();
    input->setPushControl(
        [weak] {
          auto self = weak.lock();
          return self && !self->destroyed_ && self->isPushing();
        },
        [weak] {
          if (auto self = weak.lock(); self && !self->destroyed_)
            self->stopPush();
        });
    // The input is published only after its push control is installed, so no other thread can
    // obtain one that lacks its callbacks.
    std::lock_guard<std::mutex> hold(mutex_);
    config_ = config;
    external_input_ = std::move(input);
  }
  // Cloud configuration, as the engine asks for it: the client set up once
  // with the SDK cache folder, one request per process. Nothing here relies
  // on its answer.
  {
    auto* client = avcore::CloudConfigManager::Instance();
    client->Init(0, engine::NativeLivePusher::GetCacheDir());
    auto params = avcore::CloudConfigManager::MakeDefaultRequestParams();
    params.sdk_version = engine::NativeLivePusher::GetSdkVersion();
    client->Fetch(params, /*detach=*/true, /*timeout_ms=*/300, /*wait=*/false);
  }
  {
    // The local reference lets Init run outside mutex_ and keeps the manager alive even if the
    // member is reset meanwhile.
    std::shared_ptr<avcore::CrashManager> crash;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      if (!crash_manager_)
        crash_manager_ = std::make_shared<avcore::CrashManager>();
      crash = crash_manager_;
    }
    crash->Init();
  }
  {
    auto reachability =
        platform::Reachability::reachabilityForInternetConnection();
    std::lock_guard<std::mutex> hold(mutex_);
    network_reachability_ = std::move(reachability);
  }
  startReachableNetwork();
  // Logs the connection found at the start; later changes are logged through the observer that
  // addNotifications registers below.
  checkCurrentNetwork();
  // Dereferences config_ without a null check, so it has to follow the block that stores the
  // configuration.
  setDefaultValues();
  addNotifications();
  // Set before the proxy knows this pusher, so it cannot overwrite a status set by an early
  // notice.
  pusherTypeChangedWithStatus(TavoLivePushStatusInitialized);

  auto proxy = TavoRTCEngineProxy::sharedInstance();
  // The delegate goes in before the engine is configured, so notices raised by that configuration
  // already have a receiver. The proxy is given a weak reference and does not keep the pusher
  // alive.
  proxy->setPusherDelegate(weak_from_this());
  proxy->setupEngineWithConfig(config);

  InputHooks hooks;
  {
    std::lock_guard<std::mutex> hold(tavo_rtc_pusher_impl::HooksMutex());
    hooks = tavo_rtc_pusher_impl::Hooks();
  }
  if (hooks.onCreated)
    hooks.onCreated(*this);
  DUV_LOGD(kTag, "TavoRTCLivePusher Init");
  return true;
}

// Resets the cached values: mirrors, camera, bitrates and flash come from the configuration, while
// zoom starts at 1.0 and both volumes at 50. Only the cache is written; no engine call is made
// here.
void TavoRTCLivePusher::setDefaultValues() {
  auto config = Config();
  current_zoom_ = 1.0f;
  is_push_mirror_ = config->pushMirror;
  is_preview_mirror_ = config->previewMirror;
  camera_type_ = config->cameraType;
  current_target_bitrate_ = config->targetVideoBitrate();
  current_min_bitrate_ = config->minVideoBitrate();
  flash_ = config->flash;
  watermark_count_ = 0;
  is_use_bluetooth_ = false;
  capture_volume_ = 50;
  bgm_volume_ = 50;
}

void TavoRTCLivePusher::addNotifications() {
  auto observers = std::make_shared<Observers>();
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // Stored before the first registration, so that if a later addObserver throws, initWithConfig
    // still has the key with which to remove those already made.
    observers_ = observers;
  }
  auto* center = platform::NSNotificationCenter::defaultCenter();
  std::weak_ptr<TavoRTCLivePusher> weak = weak_from_this();
  center->addObserver(
      observers.get(),
      [weak](const platform::NSNotification&) {
        if (auto p = weak.lock())
          p->networkStatusChanged();
      },
      platform::kReachabilityChangedNotification, nullptr);
  center->addObserver(
      observers.get(),
      [weak](const platform::NSNotification&) {
        if (auto p = weak.lock())
          p->applicationWillResignActive();
      },
      platform::UIApplicationWillResignActiveNotification, nullptr);
  center->addObserver(
      observers.get(),
      [weak](const platform::NSNotification&) {
        if (auto p = weak.lock())
          p->applicationDidBecomeActive();
      },
      platform::UIApplicationDidBecomeActiveNotification, nullptr);
}

// Runs once; the exchange makes a second call return immediately, even if the first is still
// working on another thread. Only the first caller therefore gets the guarantee that no delegate
// call is in progress on return.
void TavoRTCLivePusher::destory() {
  if (destroyed_.exchange(true))
    return;
  DUV_LOGD(kTag, "TavoRTCLivePusher Destory");
  // Music, push and preview stop while the delegates are still set and the gate is open, so the
  // application can still hear of it, for example through onPreviewStoped.
  stopBGMAsync();
  stopPush();
  pusherTypeChangedWithStatus(TavoLivePushStatusPreviewing);
  stopPreview();

  std::shared_ptr<Observers> observers;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // Taking the key out under the lock and unregistering after it keeps mutex_ free while the
    // notification centre works. stopReachableNetwork further down then finds no key and only
    // stops the notifier.
    observers = std::move(observers_);
  }
  if (observers)
    platform::NSNotificationCenter::defaultCenter()->removeObserver(
        observers.get());
  // Screen capture ends with the other observers; no frame is read after.
  std::shared_ptr<TavoRTCExternalInput> input;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // From here Input() returns null, so frames sent later are dropped at this object's entry
    // points.
    input = std::move(external_input_);
  }
  if (input) {
    input->stopScreenCapture();
    // A caller may still hold the input it got from externalInput(). Replacing the control makes
    // that input see no running push and leaves it no way to stop one through this pusher.
    input->setPushControl([] { return false; }, [] {});
  }
  {
    std::lock_guard<std::mutex> hold(mutex_);
    crash_manager_.reset();
    error_delegate_.reset();
    info_delegate_.reset();
    network_delegate_.reset();
    custom_filter_delegate_.reset();
    custom_detector_delegate_.reset();
  }
  destoryCountDownTimer();
  {
    std::lock_guard<std::mutex> hold(mutex_);
    performance_info_.reset();
  }
  stopReachableNetwork();
  {
    std::lock_guard<std::mutex> hold(mutex_);
    bgm_delegate_.reset();
  }
  // No delegate call starts from here on; those under way on other threads
  // finish before destory returns.
  {
    std::unique_lock<std::mutex> hold(calls_mutex_);
    calls_closed_ = true;
    const auto& mine = tavo_rtc_pusher_impl::tl_delegate_calls;
    // Counts how many delegate calls of this pusher the current thread is nested in; these cannot
    // end before destory returns. If destory is called from one callback while another thread is
    // in a second, calls_ is 2 and own is 1, so the wait ends when the other thread leaves and
    // calls_ drops to 1.
    const int own = static_cast<int>(
        std::count(mine.begin(), mine.end(), static_cast<const void*>(this)));
    calls_idle_.wait(hold, [&] { return calls_ <= own; });
  }
  InputHooks hooks;
  {
    std::lock_guard<std::mutex> hold(tavo_rtc_pusher_impl::HooksMutex());
    hooks = tavo_rtc_pusher_impl::Hooks();
  }
  if (hooks.onDestroyed)
    hooks.onDestroyed(*this);
  // Comes after the gate has closed and the onDestroyed hook has run, so neither a delegate call
  // in progress on another thread nor the hook loses the engine midway.
  TavoRTCEngineProxy::freeInstance();
  TavoLiveURLTools::destory();
  pusherTypeChangedWithStatus(TavoLivePushStatusNone);
}

// Admits one delegate call. The closed flag and the count share calls_mutex_ with destory, so a
// call is either counted before the gate closes, and waited for, or refused. Each true result
// needs one LeaveDelegateCall on the same thread, because the nesting list is thread-local.
bool TavoRTCLivePusher::EnterDelegateCall() {
  std::lock_guard<std::mutex> hold(calls_mutex_);
  if (calls_closed_)
    return false;
  ++calls_;
  tavo_rtc_pusher_impl::tl_delegate_calls.push_back(this);
  return true;
}

void TavoRTCLivePusher::LeaveDelegateCall() {
  std::lock_guard<std::mutex> hold(calls_mutex_);
  auto& mine = tavo_rtc_pusher_impl::tl_delegate_calls;
  // Searches from the back to drop the innermost entry for this pusher, since callbacks of several
  // pushers can be nested. A reverse iterator's base() lies one past its element, hence std::next:
  // in {A, this, B} the match is index 1, it.base() is index 2 and std::next(it).base() is index
  // 1.
  auto it = std::find(mine.rbegin(), mine.rend(), this);
  if (it != mine.rend())
    mine.erase(std::next(it).base());
  --calls_;
  // Notified with the mutex held, so the thread waiting in destory cannot leave its wait, and
  // perhaps release this object, before the notification is done.
  calls_idle_.notify_all();
}

// ---- Delegates ----

void TavoRTCLivePusher::setLivePusherWeakReference(
    const std::weak_ptr<TavoLivePusher>& owner) {
  std::lock_guard<std::mutex> hold(mutex_);
  weak_live_pusher_ = owner;
}

std::shared_ptr<TavoLivePusher> TavoRTCLivePusher::weakLivePusher() const {
  std::lock_guard<std::mutex> hold(mutex_);
  // Null once the public pusher is gone, which makes CallDelegate skip the call. A non-null result
  // keeps the owner alive while the delegate uses it.
  return weak_live_pusher_.lock();
}

// Generates a setter and a getter for one delegate. The field is a weak_ptr, so the application
// must keep its delegate alive; passing null clears it. The getter returns a strong reference, or
// null when the delegate has died, so a delegate cannot vanish during a call made through it.
#define TAVO_RTC_DELEGATE(Type, setter, getter, field, text)       \
  void TavoRTCLivePusher::setter(const std::shared_ptr<Type>& d) { \
    {                                                              \
      std::lock_guard<std::mutex> hold(mutex_);                    \
      field = d;                                                   \
    }                                                              \
    DUV_LOGD(kTag, text);                                          \
  }                                                                \
  std::shared_ptr<Type> TavoRTCLivePusher::getter() const {        \
    std::lock_guard<std::mutex> hold(mutex_);                      \
    return field.lock();                                           \
  }
TAVO_RTC_DELEGATE(TavoLivePusherErrorDelegate,
                  setErrorDelegate,
                  errorDelegate,
                  error_delegate_,
                  "Set Error Delegate")
TAVO_RTC_DELEGATE(TavoLivePusherInfoDelegate,
                  setInfoDelegate,
                  infoDelegate,
                  info_delegate_,
                  "Set Info Delegate")
TAVO_RTC_DELEGATE(TavoLivePusherNetworkDelegate,
                  setNetworkDelegate,
                  networkDelegate,
                  network_delegate_,
                  "Set Network Delegate")
TAVO_RTC_DELEGATE(TavoLivePusherBGMDelegate,
                  setBGMDelegate,
                  bgmDelegate,
                  bgm_delegate_,
                  "Set BGM Delegate")
TAVO_RTC_DELEGATE(TavoLivePusherAudioSampleDelegate,
                  setAudioSampleDelegate,
                  audioSampleDelegate,
                  audio_sample_delegate_,
                  "Set AudioSampleDelegate Delegate")
TAVO_RTC_DELEGATE(TavoLivePusherSnapshotDelegate,
                  setSnapshotDelegate,
                  snapshotDelegate,
                  snapshot_delegate_,
                  "Set Snapshot Delegate")
TAVO_RTC_DELEGATE(TavoLivePusherCustomFilterDelegate,
                  setCustomFilterDelegate,
                  customFilterDelegate,
                  custom_filter_delegate_,
                  "Set custom filter Delegate")
TAVO_RTC_DELEGATE(TavoLivePusherCustomDetectorDelegate,
                  setCustomDetectorDelegate,
                  customDetectorDelegate,
                  custom_detector_delegate_,
                  "Set custom detector Delegate")
#undef TAVO_RTC_DELEGATE

void TavoRTCLivePusher::setBgmDelegate(
    const std::shared_ptr<TavoLivePusherBGMDelegate>& d) {
  std::lock_guard<std::mutex> hold(mutex_);
  bgm_delegate_ = d;
}

// ---- Small helpers ----

std::shared_ptr<ZephRtcEngine> TavoRTCLivePusher::Engine() const {
  // Null when no engine is available, so callers test it. They keep the returned reference in a
  // local, which holds the engine alive for the whole operation even if the proxy is freed
  // meanwhile.
  return TavoRTCEngineProxy::sharedInstance()->rtcEngine();
}

void TavoRTCLivePusher::ReportNoEngine() {
  // Goes through onError, the same entry that the proxy's errors use. startPreviewInterval and
  // startPushWithURL report this way, whereas stopPreview, pause and resume only return -4.
  onError(kTavoRTCPusherErrorNoEngine, kTavoRTCPusherNoEngineText);
}

std::shared_ptr<TavoLivePushConfig> TavoRTCLivePusher::Config() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return config_;
}

bool TavoRTCLivePusher::AudioOnly() const {
  auto config = Config();
  return config && config->audioOnly;
}

bool TavoRTCLivePusher::VideoOnly() const {
  auto config = Config();
  return config && config->videoOnly;
}

void TavoRTCLivePusher::Report(int group, const std::string& value) {
  TavoRTCCommitMonitor(group, {{"value", value}});
}

// status_monitor_ is read without mutex_: Setup assigns it before the pusher is handed to anyone.
// The integer is cast without a range check, so pass only values of the status enumeration.
void TavoRTCLivePusher::pusherTypeChangedWithStatus(int status) {
  if (status_monitor_)
    status_monitor_->setPushStatus(static_cast<TavoLivePushStatus>(status));
}

void TavoRTCLivePusher::bgmTypeChangedWithStatus(int status) {
  if (status_monitor_)
    status_monitor_->setBgmStatus(static_cast<TavoLivePushBGMStatus>(status));
}

int TavoRTCLivePusher::getLiveStatus() const {
  return status_monitor_ ? status_monitor_->pushStatus() : 0;
}

int TavoRTCLivePusher::bgmStatus() const {
  return status_monitor_ ? status_monitor_->bgmStatus() : 0;
}

std::string TavoRTCLivePusher::getSDKVersion() {
  const std::string version = engine::NativeLivePusher::GetSdkVersion();
  DUV_LOGD(kTag, "SDK Version:%s", version.c_str());
  return version;
}

std::string TavoRTCLivePusher::createUUID() const {
  return TavoLivePusherHardwareInfo::generateUUID();
}

std::shared_ptr<TavoLivePushConfig> TavoRTCLivePusher::getLivePusherConfig()
    const {
  return Config();
}

// ---- External frames and screen capture ----

std::shared_ptr<TavoRTCExternalInput> TavoRTCLivePusher::Input() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return external_input_;
}

std::shared_ptr<TavoRTCExternalInput> TavoRTCLivePusher::externalInput() const {
  return Input();
}

void TavoRTCLivePusher::sendVideoData(const char* data,
                                      int width,
                                      int height,
                                      int size,
                                      uint64_t pts,
                                      int rotation) {
  // The local reference keeps the input alive through the call if destory takes it out of the
  // member at the same time.
  if (auto input = Input())
    input->sendVideoData(reinterpret_cast<const uint8_t*>(data), width, height,
                         size, pts, rotation);
}

void TavoRTCLivePusher::sendPCMData(const char* data,
                                    int size,
                                    int sampleRate,
                                    int channel,
                                    uint64_t pts) {
  if (auto input = Input())
    input->sendPCMData(reinterpret_cast<const uint8_t*>(data), size, sampleRate,
                       channel, pts);
}

void TavoRTCLivePusher::sendVideoSampleBuffer(
    const std::shared_ptr<TavoSampleBuffer>&) {}

void TavoRTCLivePusher::sendAudioSampleBuffer(
    const std::shared_ptr<TavoSampleBuffer>&,
    int64_t) {}

int TavoRTCLivePusher::startScreenCapture(
    const std::optional<std::string>& group) {
  auto input = Input();
  // -1 is also the answer after destory, when there is no input, so it does not by itself point to
  // a bad group identifier.
  return input ? input->startScreenCapture(group) : -1;
}

bool TavoRTCLivePusher::isCheckSizeForScreen() const {
  auto input = Input();
  return input && input->isCheckSizeForScreen();
}

bool TavoRTCLivePusher::isPushing() {
  // Asks the shared proxy and not this object's status monitor, so the answer can differ from what
  // getLiveStatus() suggests, for instance just after a push was requested.
  return TavoRTCEngineProxy::sharedInstance()->isPushing();
}

std::string TavoRTCLivePusher::getPushURL() {
  std::lock_guard<std::mutex> hold(mutex_);
  // The URL of the last accepted start, or an empty string before the first one. stopPush does not
  // clear it, so a value here does not mean that a push is running.
  return current_url_.value_or("");
}

std::string TavoRTCLivePusher::getTraceId() const {
  return "";
}

std::shared_ptr<TavoLivePushStatsInfo>
TavoRTCLivePusher::getLivePushStatusInfo() {
  return nullptr;
}

int TavoRTCLivePusher::setLogPath(const std::string&, int) {
  return 0;
}

int TavoRTCLivePusher::setLogLevel(int) {
  return 0;
}

TavoRTCLivePusher::State TavoRTCLivePusher::stateForTesting() const {
  // The atomics are copied one by one and the guarded values under the lock afterwards, so the
  // result is no single instant if other threads are changing state.
  State s;
  s.isCallBackPushSuccess = is_call_back_push_success_;
  s.isVideoPaused = is_video_paused_;
  s.videoPausedByResignActive = video_paused_by_resign_active_;
  s.cameraType = camera_type_;
  s.currentZoom = current_zoom_;
  s.currentTargetBitrate = current_target_bitrate_;
  s.currentMinBitrate = current_min_bitrate_;
  s.captureVolume = capture_volume_;
  s.bgmVolume = bgm_volume_;
  s.isPushMirror = is_push_mirror_;
  s.isPreviewMirror = is_preview_mirror_;
  s.flash = flash_;
  std::lock_guard<std::mutex> hold(mutex_);
  s.loopCycles = audio_bgm_config_.loopCycles;
  s.localVideoCanvas = local_video_canvas_;
  s.currentUrl = current_url_;
  s.pushId = push_id_;
  return s;
}

// ---- Preview ----

int TavoRTCLivePusher::startPreview(const std::shared_ptr<TavoView>& view) {
  return startPreviewInterval(view);
}

// Checks the view before the engine, so a null view gives -2 even when no engine exists, and only
// the missing engine reaches the error delegate. A result of 0 means that the preview was
// requested, not that a picture is showing.
int TavoRTCLivePusher::startPreviewInterval(
    const std::shared_ptr<TavoView>& view) {
  DUV_LOGD(kTag, "TavoRTCLivePusher startPreview %s", "Sync");
  if (!view) {
    DUV_LOGE(kTag, "Preview View Illegality");
    return -2;
  }
  auto engine = Engine();
  if (!engine) {
    DUV_LOGE(kTag, "StartPreview Sequence Error");
    ReportNoEngine();
    return -4;
  }
  const TavoRect frame = view->frame();
  DUV_LOGD(kTag, "Preview view frame: {{%g, %g}, {%g, %g}}", frame.origin.x,
           frame.origin.y, frame.size.width, frame.size.height);
  auto config = Config();
  ZephVideoCanvas canvas;
  canvas.view = view;
  canvas.renderMode = static_cast<uint64_t>(
      tavo_rtc_pusher_impl::PreviewRenderMode(config->previewDisplayMode));
  canvas.mirrorMode = config->previewMirror ? 1 : 0;
  // The canvas is configured before the preview starts, so the engine knows the view, scaling and
  // mirroring from the first frame.
  engine->setLocalViewConfig(canvas, 1);
  {
    std::lock_guard<std::mutex> hold(mutex_);
    local_video_canvas_ = canvas;
  }
  engine->startPreview();
  pusherTypeChangedWithStatus(TavoLivePushStatusPreviewRequested);
  Report(1, "startPreview");
  return 0;
}

int TavoRTCLivePusher::stopPreview() {
  DUV_LOGD(kTag, "stopPreview");
  auto engine = Engine();
  // Without an engine the status stays as it was and no delegate is told. With one, both happen
  // whatever the engine's result, which is only passed back to the caller.
  if (!engine) {
    DUV_LOGE(kTag, "StartPreview Sequence Error");
    return -4;
  }
  const int result = engine->stopPreview();
  pusherTypeChangedWithStatus(TavoLivePushStatusInitialized);
  CallDelegate(infoDelegate(), [](TavoLivePusherInfoDelegate& d,
                                  TavoLivePusher& o) { d.onPreviewStoped(o); });
  Report(1, "stopPreview");
  return result;
}

// ---- Push ----

int TavoRTCLivePusher::startPushWithURL(const std::optional<std::string>& url) {
  return startPushWithURL(url, true);
}

// Checks run in the order URL, parse, engine, configuration, and nothing is changed until all have
// passed. The sync argument only selects a word in the log; the work is the same.
int TavoRTCLivePusher::startPushWithURL(const std::optional<std::string>& url,
                                        bool sync) {
  DUV_LOGD(kTag, "StartPush :%s url:%s", tavo_rtc_pusher_impl::SyncWord(sync),
           url ? url->c_str() : "(null)");
  const std::string prefix = TavoRTCSettings::pushURLPrefix();
  // rfind with position 0 matches only at the very start, so a URL that contains the prefix
  // further on is refused. An empty prefix setting refuses every URL. With a 20-character prefix,
  // the parser below receives the text from index 20 on.
  if (!url || url->empty() || prefix.empty() || url->rfind(prefix, 0) != 0) {
    DUV_LOGE(kTag, "startPushWithURL PushURL Illegality");
    return -2;
  }
  auto proxy = TavoRTCEngineProxy::sharedInstance();
  auto dictionary = TavoRTCEngineProxy::dictionaryFromURL(
      std::string_view(*url).substr(prefix.size()));
  if (!dictionary) {
    DUV_LOGE(kTag, "PushURL Illegality");
    return -2;
  }
  if (!proxy->rtcEngine()) {
    // Not a URL fault: the code says what is missing, and the error
    // delegate hears it, instead of a refusal that reads as a bad URL.
    DUV_LOGE(kTag, "PushURL Illegality");
    ReportNoEngine();
    return -4;
  }
  // Reached only when an engine exists, so an audio-only or video-only configuration without an
  // engine gets -4 and not -5.
  if (AudioOnly() || VideoOnly())
    return -5;
  // Kept for the refusal path: a start from Previewing moves to PushRequested and, if the publish
  // returns a negative value, goes back to Previewing.
  const int status_before = getLiveStatus();
  is_call_back_push_success_ = false;
  // Status, flag and push identifier are all set before publishing, because notices may arrive on
  // engine threads before publishToRTCRoom returns and must not be overwritten or matched with the
  // previous push.
  pusherTypeChangedWithStatus(TavoLivePushStatusPushRequested);
  const std::string push_id = createUUID();
  DUV_LOGD(kTag, "StartPush with pushId :%s ", push_id.c_str());
  ZephLiveEventReportUtil::sharedInstance().setPushId(push_id);
  {
    std::lock_guard<std::mutex> hold(mutex_);
    push_id_ = push_id;
  }
  if (proxy->publishToRTCRoom(*dictionary) < 0) {
    // A refused publish started nothing: the status goes back to what it
    // was, so the pusher does not claim a push that does not exist.
    pusherTypeChangedWithStatus(status_before);
    return -2;
  }
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // Stored only once the publish is accepted, so reconnecting or restarting without a URL reuses
    // the last one that worked and not one that was refused.
    current_url_ = *url;
  }
  Report(1, "startPush");
  return 0;
}

int TavoRTCLivePusher::stopPush() {
  DUV_LOGD(kTag, "TavoRTCLivePusher stopPush");
  // Set before leaving the room, so it cannot overwrite a status that arrives while the room is
  // being left. The method needs no engine check, and it returns 0 even when no push was running.
  pusherTypeChangedWithStatus(TavoLivePushStatusStopRequested);
  is_call_back_push_success_ = false;
  TavoRTCEngineProxy::sharedInstance()->leaveRTCRoom();
  Report(1, "stopPush");
  return 0;
}

int TavoRTCLivePusher::reconnectPushAsync() {
  // Copied out because startPushWithURL locks mutex_ again, and the mutex is not recursive. If no
  // start was ever accepted the copy is empty: the room is still left, and the result is -2.
  std::optional<std::string> url;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    url = current_url_;
  }
  return reconnectPushAsync(url);
}

int TavoRTCLivePusher::reconnectPushAsync(
    const std::optional<std::string>& url) {
  DUV_LOGD(kTag, "TavoRTCLivePusher Reconnect Async");
  // Leaves the room directly instead of calling stopPush, so no StopRequested status and no stop
  // report appear. This happens before the new URL is checked, so a refused URL leaves the pusher
  // without a push.
  TavoRTCEngineProxy::sharedInstance()->leaveRTCRoom();
  // Also sets what a failed start falls back to: startPushWithURL reads Previewing as the earlier
  // status and restores it if the publish is refused.
  pusherTypeChangedWithStatus(TavoLivePushStatusPreviewing);
  return startPushWithURL(url);
}

int TavoRTCLivePusher::restartPushAsync() {
  DUV_LOGD(kTag, "TavoRTCLivePusher RestartPush Async");
  return restartPushWithSync(false);
}

int TavoRTCLivePusher::restartPush() {
  DUV_LOGD(kTag, "TavoRTCLivePusher RestartPush Sync");
  return restartPushWithSync(true);
}

// Both variants run to the end on the caller's thread, and sync only changes the log text. Like
// the reconnect, this ends the old push first and then starts again with the last accepted URL.
int TavoRTCLivePusher::restartPushWithSync(bool sync) {
  DUV_LOGD(kTag, "RestartPush %s", tavo_rtc_pusher_impl::SyncWord(sync));
  TavoRTCEngineProxy::sharedInstance()->leaveRTCRoom();
  pusherTypeChangedWithStatus(TavoLivePushStatusPreviewing);
  std::optional<std::string> url;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    url = current_url_;
  }
  return startPushWithURL(url);
}

// ---- Pause and resume ----

int TavoRTCLivePusher::pause() {
  DUV_LOGD(kTag, "TavoRTCLivePusher Pause");
  auto config = Config();
  std::shared_ptr<TavoImage> image = config ? config->pauseImg : nullptr;
  // Without a pause picture nothing happens and 0 is returned. is_video_paused_ stays false, so a
  // following resume does nothing either.
  if (!image)
    return 0;
  auto engine = Engine();
  if (!engine) {
    DUV_LOGE(kTag, "pause Illegality");
    return -4;
  }
  engine->enableLocalVideo(false);
  engine->setExternalVideoSource(
      true, 0,
      tavo_rtc_pusher_impl::PauseRenderMode(config->previewDisplayMode));
  // Set before the picture is handed over, so if that last step fails and its error is returned,
  // resume still switches the camera back on.
  is_video_paused_ = true;
  Report(1, "pause");
  CallDelegate(infoDelegate(), [](TavoLivePusherInfoDelegate& d,
                                  TavoLivePusher& o) { d.onPushPaused(o); });
  // The decoded picture has four bytes a pixel and no padding.
  const int bytes_per_row = image->width * 4;
  // Widened to 64 bits before multiplying by the height, so a large picture does not overflow an
  // int. For 640 by 360 the row is 2560 bytes and the length 921600. The other branch serves a
  // width below 1, and a width of 0 gives a length of 0.
  const int64_t length =
      bytes_per_row >= 1
          ? static_cast<int64_t>(bytes_per_row) * image->height
          : static_cast<int64_t>(image->width) * image->height * 4;
  // This method owns the copy and releases it with free. A null result is passed on with length 0,
  // and free accepts null, so no separate exit is needed.
  uint8_t* copy = TavoLiveAssistTools::dataFromImage(image.get());
  ZephRtcVideoDataSample sample;
  sample.format = 7;
  sample.type = 0;
  sample.dataPtr = static_cast<int64_t>(reinterpret_cast<intptr_t>(copy));
  sample.dataLength = copy ? length : 0;
  sample.width = image->width;
  sample.height = image->height;
  sample.strideY = bytes_per_row;
  // The pixels exist only until this call returns, so the engine must not keep the pointer.
  const int result = engine->setExternalImageData(sample, 0);
  free(copy);
  return result;
}

int TavoRTCLivePusher::resume() {
  DUV_LOGD(kTag, "TavoRTCLivePusher Resume Sync");
  return resumeWithSync(true);
}

int TavoRTCLivePusher::resumeAsync() {
  DUV_LOGD(kTag, "TavoRTCLivePusher Resume Async");
  return resumeWithSync(false);
}

int TavoRTCLivePusher::resumeWithSync(bool) {
  // Makes a resume without a pause harmless. The flag is cleared only after an engine was found,
  // so a resume that fails with -4 can be tried again.
  if (!is_video_paused_)
    return 0;
  auto engine = Engine();
  if (!engine) {
    DUV_LOGE(kTag, "pause Illegality");
    return -4;
  }
  engine->enableLocalVideo(true);
  is_video_paused_ = false;
  CallDelegate(infoDelegate(), [](TavoLivePusherInfoDelegate& d,
                                  TavoLivePusher& o) { d.onPushResumed(o); });
  Report(1, "resume");
  // Only this last step decides the result; the flag is already cleared and the delegate already
  // told by then.
  return engine->setExternalVideoSource(false, 0, 2);
}

void TavoRTCLivePusher::applicationWillResignActive() {
  auto config = Config();
  // Pauses only a running push that has a pause picture and is not paused yet. A pause made by the
  // application is thus not marked as automatic and stays in force when the application becomes
  // active again.
  if (!is_video_paused_ && isPushing() && config && config->pauseImg) {
    pause();
    // Set whatever pause() returned. If it failed for lack of an engine, is_video_paused_ is still
    // false, and the later resume() returns 0 without doing anything.
    video_paused_by_resign_active_ = true;
  }
}

void TavoRTCLivePusher::applicationDidBecomeActive() {
  // Reading and clearing in one step makes each automatic pause lead to at most one resume,
  // however often the application becomes active.
  if (video_paused_by_resign_active_.exchange(false))
    resume();
}

// ---- Network ----

void TavoRTCLivePusher::startReachableNetwork() {
  std::shared_ptr<platform::Reachability> reachability;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    reachability = network_reachability_;
  }
  if (reachability)
    reachability->startNotifier();
}

void TavoRTCLivePusher::stopReachableNetwork() {
  std::shared_ptr<platform::Reachability> reachability;
  std::shared_ptr<Observers> observers;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // The notifier is moved out, so a second call finds nothing to stop. The key is only copied,
    // because the two application-state observers registered under it must stay until the caller
    // removes them.
    reachability = std::move(network_reachability_);
    observers = observers_;
  }
  if (reachability)
    reachability->stopNotifier();
  if (observers)
    platform::NSNotificationCenter::defaultCenter()->removeObserver(
        observers.get(), platform::kReachabilityChangedNotification, nullptr);
}

void TavoRTCLivePusher::networkStatusChanged() {
  checkCurrentNetwork();
}

// Only logs the kind of connection; it changes no status and starts no reconnect. After
// stopReachableNetwork there is nothing to ask, and it returns at once.
void TavoRTCLivePusher::checkCurrentNetwork() {
  std::shared_ptr<platform::Reachability> reachability;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    reachability = network_reachability_;
  }
  if (!reachability)
    return;
  switch (reachability->currentReachabilityStatus()) {
    case platform::kNotReachable:
      DUV_LOGE(kTag, "checkCurrentNetwork NO NETWORK");
      break;
    case platform::kReachableViaWiFi:
      DUV_LOGD(kTag, "checkCurrentNetwork WIFI");
      break;
    case platform::kReachableViaWWAN:
      DUV_LOGD(kTag, "checkCurrentNetwork WWAN");
      break;
  }
}
