/*
 * Runs one live push between the application and the streaming engine. A control call is checked
 * against the current state, writes a requested state and goes to the engine; several calls put
 * the old state back when the engine refuses. The engine answers with events, which
 * HandleEngineEvent turns into states, delegate calls and reports. In interactive mode public
 * calls are forwarded to a separate pusher instead. Separate mutexes guard push data, settings,
 * delegates and countdown, and they are released before a delegate is called. destory ends
 * callbacks, threads and engine in a fixed order.
 */
#include "api/pusher/tavo_live_pusher.h"

#include <pthread.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <utility>

#include "api/pusher/tavo_live_assist_tools.h"
#include "api/pusher/tavo_live_gl_display_view.h"
#include "api/pusher/tavo_live_gl_display_view_surface.h"
#include "api/pusher/tavo_live_push_event.h"
#include "api/pusher/tavo_live_pusher_native_config.h"
#include "api/pusher/tavo_live_pusher_reports.h"
#include "api/pusher/tavo_push_debug_log.h"
#include "api/pusher/tavo_pusher_status_check.h"
#include "base/rtc_base/location.h"
#include "core/duv_log.h"
#include "platform/codec/compression_session.h"
#include "platform/foundation/user_dirs.h"
#include "platform/gl/display_layer.h"
#include "pusher/live_push_status_info.h"
#include "pusher/native_live_pusher.h"
#include "pusher/push_url.h"
#include "pusher/real_plugin_set.h"

#define PUSHER_LOG(level, ...) DUV_LOG(level, "TavoLivePusher", __VA_ARGS__)

using avbase::LogLevel;

namespace {

// The pusher's own answer to a missing view or to a URL that fails the check.
constexpr int kReturnInvalidArgument = -2;
// Given by this class for a call in the wrong state or without an engine, and also compared with
// what the engine returns, so the number has to stay the one the engine uses.
constexpr int kReturnRefused = -4;
// Has the same number as kReturnAlreadyPushing, so a comparison with either name matches both, and
// an application cannot tell the two apart by the value.
constexpr int kReturnOnlyMediaWithNubo = -5;
// The engine's answer to a start while a push is under way.
constexpr int kReturnAlreadyPushing = -5;
// Pause between stopping and starting again in a restart.
constexpr int kRestartDelayMs = 900;
// The media-information event comes with each statistics pass; every fifth
// one checks the push URL's expiry.
constexpr int kMediaInfoPerAuthCheck = 5;

// Guards both the factory and the URL prefix below, which all pushers of the process share.
std::mutex g_factory_mutex;
// Created on first use and never deleted, so it can still be read while other statics are being
// destroyed at exit. The caller must hold g_factory_mutex for as long as it uses the reference.
TavoLivePusher::InteractivePusherFactory& Factory() {
  static auto* factory = new TavoLivePusher::InteractivePusherFactory();
  return *factory;
}
std::string& InteractivePrefix() {
  static auto* prefix = new std::string();
  return *prefix;
}

// Position 0 limits the search to the start of the text. The comparison is case-sensitive, which
// matters for URL schemes: startPushWithURL brings the URL to its canonical form before it tests
// for the real-time scheme.
bool StartsWith(const std::string& text, std::string_view prefix) {
  return text.rfind(prefix, 0) == 0;
}

const char* SyncText(bool sync) {
  return sync ? "Sync" : "Async";
}

}  // namespace

// The engine's user data. Holds the pusher weakly: a callback that is
// already on its way when the pusher goes finds it expired (or `live`
// cleared) and drops the event.
struct TavoLivePusher::EngineSink {
  std::weak_ptr<TavoLivePusher> pusher;
  std::atomic<bool> live{true};

  // The strong reference lets a callback finish its work even if the application drops the pusher
  // meanwhile. The pusher's own Live state is tested as well as the flag, so an event is also
  // dropped when the object still exists but destory has begun.
  std::shared_ptr<TavoLivePusher> Lock() const {
    if (!live.load(std::memory_order_acquire))
      return nullptr;
    auto p = pusher.lock();
    return p && p->Live() ? p : nullptr;
  }
};

// For callbacks that carry the sink as their user data. A null pointer gives null, and so does a
// pusher that is gone or destroyed.
std::shared_ptr<TavoLivePusher> TavoLivePusher::PusherOf(void* user_data) {
  return user_data ? static_cast<EngineSink*>(user_data)->Lock() : nullptr;
}

// ---- Creation and destruction ----

// ReconnectCountdown: five seconds before the success is told.
std::atomic<int64_t> TavoLivePusher::reconnect_countdown_ms_{5000};

// Shared by the pusher and its worker thread, so a worker that was detached can still use the
// mutex after the pusher is freed. generation goes up at each start and cancel: a waiting worker
// compares it with the value it began with, and so notices a cancel followed at once by a new
// start, where running alone would look unchanged.
struct TavoLivePusher::Countdown {
  std::mutex mutex;
  std::condition_variable cv;
  bool running = false;     // guarded by mutex
  uint64_t generation = 0;  // guarded by mutex
  bool quit = false;        // guarded by mutex
};

TavoLivePusher::TavoLivePusher()
    : status_monitor_(std::make_unique<TavoPusherStatusCheck>()),
      countdown_(std::make_shared<Countdown>()) {}

// destory does its work once, so this call does nothing when the application has already made it.
// A joinable teardown thread means that destory ran on the engine's own queue and left the engine
// object to be freed here.
TavoLivePusher::~TavoLivePusher() {
  destory();
  if (!teardown_thread_.joinable())
    return;
  // A delegate's destory left the engine to its teardown thread.
  const bool on_pusher_queue =
      native_pusher_ && native_pusher_->task_queue()->IsCurrent();
  // Whether this is the engine's queue had to be asked before native_pusher_ is moved away here.
  // The order inside is fixed: the teardown thread uses a raw engine pointer, so it is joined
  // before the engine is freed, and the sink goes last because engine callbacks point at it.
  auto finish = [teardown = std::move(teardown_thread_),
                 engine = std::move(native_pusher_),
                 sink = std::move(sink_)]() mutable {
    teardown.join();
    engine.reset();
    sink.reset();
  };
  if (on_pusher_queue) {
    // The last reference went in a delegate call: the queue cannot end
    // itself.
    std::thread(std::move(finish)).detach();
  } else {
    finish();
  }
}

// Applies to pushers initialised later; one that already has its interactive pusher keeps it.
void TavoLivePusher::setInteractivePusherFactory(
    InteractivePusherFactory factory) {
  std::lock_guard<std::mutex> lock(g_factory_mutex);
  Factory() = std::move(factory);
}

// An empty prefix switches the interactive test in checkValidatePushUrl off.
void TavoLivePusher::setInteractivePushURLPrefix(const std::string& prefix) {
  std::lock_guard<std::mutex> lock(g_factory_mutex);
  InteractivePrefix() = prefix;
}

// The platform is asked once per process and the static keeps the answer, so a later change is not
// noticed. C++ initialises such a static once even when several threads come here together.
bool TavoLivePusher::checkIsDeviceSupportH265() {
  // The hardware encoder can make HEVC when the platform offers its export
  // preset (a usable H.265 encoder is linked).
  static const bool supported = [] {
    const auto presets = platform::AVAssetExportSessionAllExportPresets();
    return std::find(presets.begin(), presets.end(),
                     platform::AVAssetExportPresetHEVCHighestQuality) !=
           presets.end();
  }();
  PUSHER_LOG(LogLevel::kDebug, "checkIsDeviceSupportH265 %s",
             supported ? "YES" : "NO");
  return supported;
}

namespace {

std::mutex g_plugin_set_mutex;
// Null: the shipped set.
std::function<engine::PluginSet()> g_plugin_set_maker;  // g_plugin_set_mutex

}  // namespace

void TavoLivePusher::useShippedPlugins() {
  setPluginSetMaker(nullptr);
}

// A null maker brings back the shipped set. The maker runs when an engine is created, so a change
// affects the next pusher and not those already running.
void TavoLivePusher::setPluginSetMaker(
    std::function<engine::PluginSet()> maker) {
  std::lock_guard<std::mutex> lock(g_plugin_set_mutex);
  g_plugin_set_maker = std::move(maker);
}

engine::PluginSet TavoLivePusher::makePluginSet() {
  std::function<engine::PluginSet()> maker;
  {
    // The maker is copied under the lock and called outside it, so a slow maker holds nobody up
    // and one that calls setPluginSetMaker does not deadlock.
    std::lock_guard<std::mutex> lock(g_plugin_set_mutex);
    maker = g_plugin_set_maker;
  }
  return maker ? maker() : engine::MakeRealPluginSet();
}

// Init runs after the shared_ptr exists because it hands out weak_from_this, which would still be
// empty in the constructor. A failed Init may leave an engine partly set up; destory releases it
// before null is returned.
std::shared_ptr<TavoLivePusher> TavoLivePusher::initWithConfig(
    std::shared_ptr<TavoLivePushConfig> config) {
  std::shared_ptr<TavoLivePusher> pusher(new TavoLivePusher());
  if (!pusher->Init(std::move(config))) {
    pusher->destory();
    return nullptr;
  }
  return pusher;
}

// Works on the application's own configuration object, not on a copy, so changes made here and in
// the streaming set-up are visible to the application. A null configuration means the default one.
bool TavoLivePusher::Init(std::shared_ptr<TavoLivePushConfig> config) {
  if (config) {
    // HEVC asked of the hardware encoder on a device without it is changed to codec 0 and the
    // set-up goes on. With another encoder mode the codec setting is left alone.
    if (config->videoEncoderMode == 0 && config->videoHardEncoderCodec == 1 &&
        !checkIsDeviceSupportH265()) {
      config->videoHardEncoderCodec = 0;
    }
    if (config->externMainStream) {
      if (config->livePushMode == TavoLivePushInteractiveMode) {
        PUSHER_LOG(LogLevel::kError,
                   "livePushMode TavoLivePushInteractiveMode not support "
                   "config set externMainStream, chang to "
                   "TavoLivePushBasicMode");
        return false;
      }
    }
  } else {
    config = TavoLivePushConfig::init();
  }
  // The set-up methods below read config_, so it has to be stored first. The external stream is
  // looked at before the mode, and its combination with interactive mode has already been refused
  // above.
  config_ = std::move(config);
  setupLiveCommomParams();
  InstallReportSource();
  if (config_->externMainStream)
    return initWithStreamingConfig();
  if (config_->livePushMode == TavoLivePushInteractiveMode)
    return InitInteractive();
  return InitBasic();
}

std::string TavoLivePusher::defaultCrashDir() {
  const std::string caches = platform::UserCacheDir();
  if (caches.empty())
    return std::string();
  const std::string dir = caches + "TavoLivePusher_Crash";
  platform::MakePrivateDirs(dir);
  return dir;
}

void TavoLivePusher::setupLiveCommomParams() {
  const std::string dir = defaultCrashDir();
  // The overload with an error code returns false for a path that cannot be read, where the other
  // one would throw.
  std::error_code ignored;
  if (!dir.empty() && std::filesystem::is_directory(dir, ignored))
    engine::NativeLivePusher::SetCommonParamsCachePath(dir);
  // The application and device facts the engine's reports and crash
  // capture carry.
  engine::NativeLivePusher::SetCommonParams(
      ZephLiveEventReportUtil::getCommomProperties());
}

// Needs a factory set beforehand; no factory and a factory that returns null are refused alike.
// FinishInit is not called on this path, so it sets up no display view and no default settings:
// the interactive pusher takes the forwarded calls instead.
bool TavoLivePusher::InitInteractive() {
  if (config_->audioOnly || config_->videoOnly) {
    PUSHER_LOG(LogLevel::kError,
               "livePushMode TavoLivePushInteractiveMode not support "
               "audioOnly or videoOnly");
    return false;
  }
  // Copied so that the factory runs without the lock and may itself use the static setters.
  InteractivePusherFactory factory;
  {
    std::lock_guard<std::mutex> lock(g_factory_mutex);
    factory = Factory();
  }
  if (factory)
    rtc_pusher_ = factory(config_, weak_from_this());
  if (!rtc_pusher_) {
    PUSHER_LOG(LogLevel::kError,
               "TavoLivePusher interactive mode is not available");
    return false;
  }
  interactive_ = true;
  return true;
}

bool TavoLivePusher::InitBasic() {
  if (!status_monitor_->checkPusherCanInit())
    return false;
  if (!status_monitor_->checkConfigValueLegitimate(*config_)) {
    TavoPushDebugLog::addDebugLine("Pusher Init Param Error");
    PUSHER_LOG(LogLevel::kError, "Pusher Init Param Error");
    return false;
  }
  // The engine gets a raw pointer to the sink, so the sink is made before the engine is
  // initialised and must be freed after it. On a failure both stay in their members until
  // initWithConfig calls destory.
  native_pusher_ = std::make_unique<engine::NativeLivePusher>(makePluginSet());
  sink_ = std::make_shared<EngineSink>();
  sink_->pusher = weak_from_this();
  // Unlike the engine's own contract, a failed initialisation refuses the
  // pusher: a pusher without its pipeline could only fail every call later.
  const int r = native_pusher_->InitWithConfig(
      transTavoLivePushConfigToNativeLivePusherConfig(*config_),
      &TavoLivePusher::OnEngineEvent, sink_.get());
  if (r != 0) {
    PUSHER_LOG(LogLevel::kError, "TavoLivePusher engine init failed: %d", r);
    return false;
  }
  // The hooks go in after the engine has been initialised and before the application gets the
  // pusher, so they are in place when it starts a preview.
  InitEngineCallbacks();
  FinishInit();
  return true;
}

bool TavoLivePusher::initWithStreamingConfig() {
  PUSHER_LOG(LogLevel::kDebug, "RPK initWithStreamingConfig start");
  if (!status_monitor_->checkPusherCanInit())
    return false;
  if (!status_monitor_->checkConfigValueLegitimate(*config_)) {
    TavoPushDebugLog::addDebugLine("Pusher Init Param Error");
    PUSHER_LOG(LogLevel::kError, "Pusher Init Param Error");
    return false;
  }
  // The external stream uses profile 2 whatever the application asked for. This writes into the
  // application's configuration object and must come before the conversion below, which copies the
  // value.
  config_->audioEncoderProfile = 2;
  native_pusher_ = std::make_unique<engine::NativeLivePusher>(makePluginSet());
  sink_ = std::make_shared<EngineSink>();
  sink_->pusher = weak_from_this();
  avcore::LivePusherConfig native =
      transTavoLivePushConfigToNativeLivePusherConfig(*config_);
  // The shared conversion does not set the two formats, so they are added here for the external
  // stream.
  native.videoFormat = config_->externVideoFormat;
  native.audioFormat = config_->externAudioFormat;
  // A stream the engine could not set up would refuse every frame later:
  // the pusher is refused instead.
  const int r = native_pusher_->InitStream(
      native, &TavoLivePusher::OnEngineEvent, sink_.get());
  if (r != 0) {
    PUSHER_LOG(LogLevel::kError, "TavoLivePusher InitStream failed: %d", r);
    return false;
  }
  FinishInit();
  {
    // Timestamps begin at 0 for each pusher, and there is no last sample until the application has
    // delivered one.
    std::lock_guard<std::mutex> lock(stream_mutex_);
    last_sample_.reset();
    current_pts_ = 0;
    last_sample_pts_ = 0;
    mic_audio_handle_ = -1;
  }
  PUSHER_LOG(LogLevel::kDebug, "RPK initWithStreamingConfig end");
  return true;
}

bool TavoLivePusher::InitEngineCallbacks() {
  // These lambdas capture nothing, so they can serve as plain function pointers; their state comes
  // through the sink. Each takes a strong reference to the pusher for the length of its call.
  // Without a pusher or a delegate the process step hands back the texture it was given, so the
  // picture goes on unfiltered.
  native_pusher_->hooks().SetCustomFilter(
      sink_.get(),
      [](void* user_data, void* context) {
        auto p = static_cast<EngineSink*>(user_data)->Lock();
        if (auto d = p ? p->customFilterDelegate() : nullptr)
          d->onCreate(*p, context);
      },
      [](int32_t texture, int32_t width, int32_t height, int64_t extra,
         void* user_data) -> int32_t {
        auto p =
            user_data ? static_cast<EngineSink*>(user_data)->Lock() : nullptr;
        if (auto d = p ? p->customFilterDelegate() : nullptr)
          return d->onProcess(*p, texture, width, height, extra);
        return texture;
      },
      [](void* user_data) {
        auto p = static_cast<EngineSink*>(user_data)->Lock();
        if (auto d = p ? p->customFilterDelegate() : nullptr)
          d->onDestory(*p);
      },
      // Without a delegate the camera picture goes through unchanged.
      [](void* user_data) {
        auto p = static_cast<EngineSink*>(user_data)->Lock();
        return p && p->customFilterDelegate() != nullptr;
      });
  // Built like the filter above, with 0 as the result when there is no pusher or no delegate. The
  // picture's address goes to the delegate as an integer; the pixels are not copied here.
  native_pusher_->hooks().SetCustomDetector(
      sink_.get(),
      [](void* user_data) {
        auto p = static_cast<EngineSink*>(user_data)->Lock();
        if (auto d = p ? p->customDetectorDelegate() : nullptr)
          d->onCreateDetector(*p);
      },
      [](void* data, int32_t width, int32_t height, int32_t rotation,
         int32_t format, int64_t extra, void* user_data) -> int64_t {
        auto p =
            user_data ? static_cast<EngineSink*>(user_data)->Lock() : nullptr;
        if (auto d = p ? p->customDetectorDelegate() : nullptr) {
          return d->onDetectorProcess(*p, reinterpret_cast<intptr_t>(data),
                                      width, height, rotation, format, extra);
        }
        return 0;
      },
      [](void* user_data) {
        auto p = static_cast<EngineSink*>(user_data)->Lock();
        if (auto d = p ? p->customDetectorDelegate() : nullptr)
          d->onDestoryDetector(*p);
      });
  return true;
}

// The last step shared by the basic and the streaming set-up. The state becomes Initialized after
// the view and the defaults exist, so whoever sees that state finds both in place.
void TavoLivePusher::FinishInit() {
  const TavoSize size = config_->getPushResolution();
  display_view_ =
      TavoLiveGLDisplayView::initWithVideoWidth(static_cast<int>(size.width));
  setDefaultValues();
  startReachableNetwork();
  addNotifications();
  pusherTypeChangedWithStatus(TavoLivePushStatusInitialized);
  PUSHER_LOG(LogLevel::kDebug, "TavoLivePusher Init");
  startUpdateDebugInfo();
  TavoPushDebugLog::addDebugLog(
      "Pusher Init, Version:%s",
      engine::NativeLivePusher::GetSdkVersion().c_str());
}

// The two locks are taken one after the other, not nested, so no lock order arises between them.
// Mirrors, camera, bitrates and flash come from the configuration; zoom, volumes and watermark
// data start from fixed values.
void TavoLivePusher::setDefaultValues() {
  {
    std::lock_guard<std::mutex> lock(settings_mutex_);
    current_zoom_ = 1.0f;
    is_push_mirror_ = config_->pushMirror;
    is_preview_mirror_ = config_->previewMirror;
    camera_type_ = config_->cameraType;
    current_target_bitrate_ = config_->targetVideoBitrate();
    current_min_bitrate_ = config_->minVideoBitrate();
    flash_ = config_->flash;
    capture_volume_ = 50;
    bgm_volume_ = 50;
    watermark_count_ = 0;
    dynamic_watermark_ids_.clear();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  current_pause_time_ = 0;
  is_restart_ = false;
  need_send_reconnect_start_ = true;
  is_background_with_stop_push_ = false;
  auth_countdown_ = TavoPushURLAuthCountdown();
}

// Order matters throughout: callbacks are cut off first, then the stream's timer and the countdown
// thread end, then the notification handlers, then the engine, and the view and delegates go last.
// The exchange lets one caller do this; a second caller returns at once, possibly while the first
// is still at work. It may be called from a delegate, on the engine's queue or on the countdown
// thread, and in both cases it avoids waiting for the thread it runs on.
void TavoLivePusher::destory() {
  if (destroyed_.exchange(true, std::memory_order_acq_rel))
    return;
  PUSHER_LOG(LogLevel::kDebug, "TavoLivePusher destory");
  if (sink_)
    sink_->live = false;
  if (native_pusher_)
    native_pusher_->events().ClearEventUserData();

  if (rtc_pusher_) {
    // Kept until the pusher itself goes: other threads may be forwarding a
    // call through it right now, and a destroyed interactive pusher only
    // refuses. Releasing it here would free it under their feet.
    rtc_pusher_->destory();
    return;
  }
  // The repeat timer is gone (and not running) from here on.
  if (Streaming())
    destoryStreaming();

  // Cancels a running countdown but leaves its thread waiting; the block below ends the thread.
  destoryCountDownTimer();
  std::thread countdown_thread;
  {
    // The worker sees the pusher destroyed: a delegate call in progress is
    // its last.
    std::lock_guard<std::mutex> lock(countdown_->mutex);
    // sendReconnectInfoDelegate tests quit under this same mutex before it creates the thread, so
    // no new worker can appear after this. The thread is moved out here and joined without the
    // lock, which the worker needs in order to leave its loop.
    countdown_->quit = true;
    countdown_->cv.notify_all();
    countdown_thread = std::move(countdown_thread_);
  }
  if (countdown_thread.joinable()) {
    // From the worker's own delegate call it ends by itself, on the state
    // it shares.
    if (countdown_thread.get_id() == std::this_thread::get_id())
      countdown_thread.detach();
    else
      countdown_thread.join();
  }

  // No notification handler starts from here on; those in flight finish
  // before the engine goes.
  removeNotifications();
  if (native_pusher_) {
    // Waiting for the queue from inside the queue would never end, so the two cases part here.
    const bool on_pusher_queue = native_pusher_->task_queue()->IsCurrent();
    if (!on_pusher_queue) {
      // Handlers in flight finish first, while the engine still exists. The empty task then waits
      // for the event in progress, and the sink is freed after the engine whose callbacks point at
      // it.
      WaitForAppStateCalls(app_state_);
      // An event being delivered right now finishes before destory returns;
      // later ones find the sink dead.
      native_pusher_->task_queue()->InvokeInternal(RTC_FROM_HERE, [] {});
      if (Streaming())
        native_pusher_->DestroyStream();
      native_pusher_.reset();
      sink_.reset();
    } else {
      // Called from a delegate: the engine cannot end its own queue from
      // inside it, so another thread stops it. The engine itself (and the
      // sink that queued callbacks point at) stays until the pusher goes:
      // the call that raised the event, or another thread's, may still be
      // in it. The display view lives until the render has stopped drawing
      // into its layer.
      teardown_thread_ =
          std::thread([engine = native_pusher_.get(), app_state = app_state_,
                       streaming = Streaming(), display = display_view_] {
            // The raw engine pointer stays valid because the destructor joins this thread before
            // it frees the engine. The display view is held by a reference of its own.
            pthread_setname_np(pthread_self(), "pusher_teardown");
            // A handler in flight may wait for this queue: it ends first.
            WaitForAppStateCalls(app_state);
            if (streaming)
              engine->DestroyStream();
            engine->UnInit();
          });
    }
  }

  // The view is taken out of its parent on the main thread only; on another thread just this
  // reference is dropped.
  if (display_view_) {
    if (TavoView::isMainThread())
      display_view_->removeFromSuperview();
    display_view_.reset();
  }
  {
    std::lock_guard<std::mutex> lock(delegate_mutex_);
    error_delegate_.reset();
    info_delegate_.reset();
    network_delegate_.reset();
    custom_filter_delegate_.reset();
    custom_detector_delegate_.reset();
    bgm_delegate_.reset();
  }
  TavoLiveURLTools::destory();
  stopUpdateDebugInfo();
  pusherTypeChangedWithStatus(TavoLivePushStatusNone);
  TavoPushDebugLog::addDebugLine("Pusher Destory");
}

bool TavoLivePusher::checkLiveInteractiveMode() const {
  return config_ && config_->livePushMode == TavoLivePushInteractiveMode;
}

// Copies the settings one by one without checking their ranges: InitBasic and
// initWithStreamingConfig run checkConfigValueLegitimate before they call this.
avcore::LivePusherConfig transTavoLivePushConfigToNativeLivePusherConfig(
    const TavoLivePushConfig& c) {
  avcore::LivePusherConfig n;
  const TavoSize size = c.getPushResolution();
  n.width = static_cast<int32_t>(size.width);
  n.height = static_cast<int32_t>(size.height);
  n.fps = c.fps;
  n.maxBitrate = c.targetVideoBitrate();
  n.minBitrate = c.minVideoBitrate();
  n.initialBitrate = c.initialVideoBitrate();
  n.videoGOPSize = c.videoEncodeGop;
  n.bFrames = c.openBFrame ? 1 : 0;
  n.audioSample = c.audioSampleRate;
  n.audioChannel = c.audioChannel;
  n.audioEncoderProfile = c.audioEncoderProfile;
  // The engine takes bit/s, so 64 in the configuration becomes 64000. The video bitrates above are
  // passed on unchanged.
  n.audioBitrate = c.audioBitrate * 1000;
  n.audioScene = c.audioScene;
  n.connectRetryCount = c.connectRetryCount;
  n.connectRetryInterval = static_cast<int32_t>(c.connectRetryInterval);
  n.sendDataTimeout = c.sendDataTimeout;
  n.orientation = c.orientation;
  n.cameraPosition = c.cameraType;
  n.encoderMode = c.videoEncoderMode;
  n.videoHardEncoderCodec = c.videoHardEncoderCodec;
  // The engine has a single audio encoder mode.
  n.modeValue = 1;
  n.pushMirror = c.pushMirror;
  n.previewMirror = c.previewMirror;
  n.audioOnly = c.audioOnly;
  n.videoOnly = c.videoOnly;
  n.autoFocus = c.autoFocus;
  n.flash = c.flash;
  n.useZephPlayerForBGM = c.useVantelPlayerForBGM;
  n.useSharpForScreenPush = c.enableNarrowbandAndHDForScreenPusher;
  n.audioFromExternal = c.audioFromExternal;
  n.audioSessionOperationRestriction = c.audioSessionOperationRestriction;
  n.minFps = c.minFps;
  n.enableBitrateControl = c.enableAutoBitrate;
  n.enableAutoResolution = c.enableAutoResolution;
  n.qualityMode = c.qualityMode;
  n.displayMode = c.previewDisplayMode;
  n.requireGLSharedContext = c.requireGLSharedContext;
  return n;
}

std::string TavoLivePusher::getResolutionSting(int /*unused*/) const {
  TavoSize size;
  int orientation = 0;
  {
    // setResolution may change the configuration on another thread.
    std::lock_guard<std::mutex> lock(settings_mutex_);
    size = config_->getPushResolution();
    orientation = config_->orientation;
  }
  // With orientation 0 the width is taken as the short side, with other values the height. So 540
  // x 960 at orientation 0 and 960 x 540 at orientation 1 both give 540P.
  const double short_side = orientation != 0 ? size.height : size.width;
  return std::to_string(static_cast<int>(short_side)) + "P";
}

// Writes the state without asking whether the step is allowed. The control calls make the matching
// check before they write, and so must a new caller.
void TavoLivePusher::pusherTypeChangedWithStatus(int status) {
  if (status_monitor_)
    status_monitor_->setPushStatus(static_cast<TavoLivePushStatus>(status));
}

void TavoLivePusher::bgmTypeChangedWithStatus(int status) {
  if (status_monitor_)
    status_monitor_->setBgmStatus(static_cast<TavoLivePushBGMStatus>(status));
}

int TavoLivePusher::getLiveStatus() const {
  if (rtc_pusher_)
    return rtc_pusher_->getLiveStatus();
  // A destory made elsewhere (a delegate's, say) may still be running when
  // another destory returns early, after the event being delivered has set
  // its own status: once destroyed, the pusher reads None at once.
  if (!Live())
    return TavoLivePushStatusNone;
  return status_monitor_ ? status_monitor_->pushStatus() : 0;
}

std::shared_ptr<TavoLiveGLDisplayView> TavoLivePusher::displayView() const {
  return display_view_;
}

// ---- Delegates ----

#define TAVO_DELEGATE_ACCESSORS(Type, field, getter)     \
  std::shared_ptr<Type> TavoLivePusher::getter() const { \
    std::lock_guard<std::mutex> lock(delegate_mutex_);   \
    return field.lock();                                 \
  }

// Each getter turns the weak reference into a strong one under the lock, so the delegate stays
// alive through the call that follows, and the lock is already free when that call runs. Null
// means that none was set or that it is gone.
TAVO_DELEGATE_ACCESSORS(TavoLivePusherErrorDelegate,
                        error_delegate_,
                        errorDelegate)
TAVO_DELEGATE_ACCESSORS(TavoLivePusherInfoDelegate,
                        info_delegate_,
                        infoDelegate)
TAVO_DELEGATE_ACCESSORS(TavoLivePusherNetworkDelegate,
                        network_delegate_,
                        networkDelegate)
TAVO_DELEGATE_ACCESSORS(TavoLivePusherBGMDelegate, bgm_delegate_, bgmDelegate)
TAVO_DELEGATE_ACCESSORS(TavoLivePusherSnapshotDelegate,
                        snapshot_delegate_,
                        snapshotDelegate)
TAVO_DELEGATE_ACCESSORS(TavoLivePusherCustomFilterDelegate,
                        custom_filter_delegate_,
                        customFilterDelegate)
TAVO_DELEGATE_ACCESSORS(TavoLivePusherCustomDetectorDelegate,
                        custom_detector_delegate_,
                        customDetectorDelegate)
TAVO_DELEGATE_ACCESSORS(TavoLivePusherAudioSampleDelegate,
                        audio_sample_delegate_,
                        audioSampleDelegate)
#undef TAVO_DELEGATE_ACCESSORS

// Interactive mode forwards; otherwise the delegate is stored weakly and
// the line is logged (and, for the first five, fed to the overlay).
#define TAVO_DELEGATE_SETTER(Type, setter, field, text, feed)          \
  void TavoLivePusher::setter(const std::shared_ptr<Type>& delegate) { \
    if (rtc_pusher_) {                                                 \
      rtc_pusher_->setter(delegate);                                   \
      return;                                                          \
    }                                                                  \
    {                                                                  \
      std::lock_guard<std::mutex> lock(delegate_mutex_);               \
      field = delegate;                                                \
    }                                                                  \
    PUSHER_LOG(LogLevel::kDebug, text);                                \
    if (feed)                                                          \
      TavoPushDebugLog::addDebugLine(text);                            \
  }

TAVO_DELEGATE_SETTER(TavoLivePusherErrorDelegate,
                     setErrorDelegate,
                     error_delegate_,
                     "Set Error Delegate",
                     true)
TAVO_DELEGATE_SETTER(TavoLivePusherInfoDelegate,
                     setInfoDelegate,
                     info_delegate_,
                     "Set Info Delegate",
                     true)
TAVO_DELEGATE_SETTER(TavoLivePusherNetworkDelegate,
                     setNetworkDelegate,
                     network_delegate_,
                     "Set Network Delegate",
                     true)
TAVO_DELEGATE_SETTER(TavoLivePusherBGMDelegate,
                     setBGMDelegate,
                     bgm_delegate_,
                     "Set BGM Delegate",
                     true)
TAVO_DELEGATE_SETTER(TavoLivePusherSnapshotDelegate,
                     setSnapshotDelegate,
                     snapshot_delegate_,
                     "Set Snapshot Delegate",
                     true)
TAVO_DELEGATE_SETTER(TavoLivePusherCustomFilterDelegate,
                     setCustomFilterDelegate,
                     custom_filter_delegate_,
                     "Set custom filter Delegate",
                     false)
TAVO_DELEGATE_SETTER(TavoLivePusherCustomDetectorDelegate,
                     setCustomDetectorDelegate,
                     custom_detector_delegate_,
                     "Set custom detector Delegate",
                     false)
#undef TAVO_DELEGATE_SETTER

void TavoLivePusher::setBgmDelegate(
    const std::shared_ptr<TavoLivePusherBGMDelegate>& delegate) {
  // Stores into the same field as setBGMDelegate, but without forwarding, logging or feeding the
  // overlay.
  std::lock_guard<std::mutex> lock(delegate_mutex_);
  bgm_delegate_ = delegate;
}

void TavoLivePusher::setAudioSampleDelegate(
    const std::shared_ptr<TavoLivePusherAudioSampleDelegate>& delegate) {
  if (rtc_pusher_) {
    rtc_pusher_->setAudioSampleDelegate(delegate);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(delegate_mutex_);
    audio_sample_delegate_ = delegate;
  }
  PUSHER_LOG(LogLevel::kDebug, "Set AudioSampleDelegate Delegate");
  if (!native_pusher_)
    return;
  // The observer looks the delegate up at each buffer, so a delegate that goes away is simply no
  // longer called. The samples are not copied here: the delegate gets the address the engine
  // passed in.
  native_pusher_->hooks().SetAudioDataObserver(
      [](const void* data, size_t samples, size_t bytes_per_sample,
         size_t channels, uint32_t sample_rate, void* user_data) {
        auto p = static_cast<EngineSink*>(user_data)->Lock();
        auto d = p ? p->audioSampleDelegate() : nullptr;
        if (!d)
          return;
        TavoLivePusherAudioDataSample sample;
        sample.dataPtr = reinterpret_cast<intptr_t>(data);
        sample.numOfSamples = static_cast<int>(samples);
        sample.bytesPerSample = static_cast<int>(bytes_per_sample);
        sample.numOfChannels = static_cast<int>(channels);
        sample.samplesPerSec = static_cast<int>(sample_rate);
        d->onAudioSampleCallback(*p, sample);
      },
      sink_.get());
}

// ---- Event delivery ----

void TavoLivePusher::OnEngineEvent(int code,
                                   avcore::LivePusherCallbackData& data,
                                   void* user_data) {
  if (!user_data)
    return;
  // Held until the event is handled. If the application lets go meanwhile, this may be the last
  // reference, and the destructor then runs right here, on the thread that delivers the event.
  auto pusher = static_cast<EngineSink*>(user_data)->Lock();
  if (pusher)
    pusher->HandleEngineEvent(static_cast<uint32_t>(code), data);
}

// Works in two steps: TavoLivePushEventActionFor decides what to do from the event and a snapshot
// of the state, and this method then carries it out. The order is part of the behaviour: the state
// is written before the event's delegate call, so a delegate that reads getLiveStatus sees the new
// one. No mutex is held across a delegate call, as a delegate may call back into the pusher and
// take the same one.
void TavoLivePusher::HandleEngineEvent(
    uint32_t code,
    const avcore::LivePusherCallbackData& data) {
  TavoLivePushEventContext context;
  context.pushStatus = status_monitor_->pushStatus();
  context.enginePushing = native_pusher_ && native_pusher_->is_pushing();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    context.startPushReportResult = start_push_report_result_;
    context.needSendReconnectStart = need_send_reconnect_start_;
  }
  TavoLivePushEventAction a = TavoLivePushEventActionFor(code, data, context);
  std::optional<TavoLivePushError> fallback;
  {
    // The cause is kept until a push has started, because the error of a failed fallback arrives
    // as a later event and has to be joined with it.
    std::lock_guard<std::mutex> lock(mutex_);
    if (code == kTavoEventDownToRtmp && duv_down_url_) {
      duv_down_cause_ = data.text0.empty()
                            ? "the nubo push failed"
                            : "the nubo push failed: " + data.text0;
      PUSHER_LOG(LogLevel::kWarning, "%s; falling back to RTMP",
                 duv_down_cause_.c_str());
      // The application hears of the switch and its cause: the push goes
      // on, over another transport.
      fallback.emplace();
      fallback->errorCode = static_cast<int32_t>(kTavoEventDownToRtmp);
      fallback->errorDescription =
          duv_down_cause_ + "; falling back to RTMP at " +
          TavoLiveURLTools::printableURL(*duv_down_url_);
    } else if (code == kTavoEventPushStarted) {
      duv_down_cause_.clear();
    } else if (a.errorReport && !duv_down_cause_.empty()) {
      // The fallback failed too: the application hears of both.
      a.error.errorDescription += "; before it " + duv_down_cause_;
    }
  }

  if (fallback && Live()) {
    if (auto d = errorDelegate())
      d->onSDKError(*this, *fallback);
  }
  if (a.cancelReconnectCountdown)
    destoryCountDownTimer();
  // The old identifiers are cleared before the watermarks are fetched again. The settings lock is
  // given up in between, so getAllWatermarks runs without it.
  if (a.reapplyWatermarks) {
    {
      // A new preview has a new render: the add-ons of the last one are
      // gone with it, and must not hold their places.
      std::lock_guard<std::mutex> lock(settings_mutex_);
      dynamic_watermark_ids_.clear();
    }
    getAllWatermarks();
  }
  if (a.logLevel && !a.logLine.empty())
    PUSHER_LOG(*a.logLevel, "%s", a.logLine.c_str());
  if (a.pushStatus)
    status_monitor_->setPushStatus(*a.pushStatus);
  if (a.bgmStatus)
    status_monitor_->setBgmStatus(*a.bgmStatus);
  // The action picks one of two places for the delegate call, here or after the debug line, so it
  // is made once for an event.
  if (!a.delegateAfterDebugLine)
    CallDelegate(a);
  if (a.errorReport) {
    PUSHER_LOG(LogLevel::kInfo, "error report code:%" PRId64 " desc:%s",
               a.error.errorCode, a.error.errorDescription.c_str());
    // Before the event's own report.
    sendErrorReport(a.error.errorCode, a.error.errorDescription);
  }
  if (!a.debugLine.empty())
    TavoPushDebugLog::addDebugLine(a.debugLine);
  if (a.delegateAfterDebugLine)
    CallDelegate(a);

  // The counter goes up under the lock, but the check runs after the lock is released, since it
  // asks the delegate for a new URL. With a divisor of 5 it is events 5, 10, 15 and so on that run
  // it, together with the media report.
  bool check_auth = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Written back for each event, whether or not it concerns the start report, so the action must
    // carry the old value on when the event does not change it.
    start_push_report_result_ = a.startPushReportResult;
    if (a.reportMediaInfo)
      check_auth = ++media_info_count_ % kMediaInfoPerAuthCheck == 0;
  }
  if (a.startReconnectCountdown)
    sendReconnectInfoDelegate();
  // Comes after the delegate has heard of the event, because it stops the push and starts another,
  // which writes new states.
  if (a.downToRTMP)
    duvDownToRTMP();
  if (a.delayInfoMessage)
    SendDelayInfo(*a.delayInfoMessage);
  if (check_auth) {
    checkPushURLAuthentication();
    sendMediaInfoReport();
  }
  if (a.bitrateChange)
    sendBitrateChangeReport(a.bitrateChange->first, a.bitrateChange->second);
  if (a.startPushReport)
    sendStartPushReport(a.startPushReport->first, a.startPushReport->second);
  if (a.screenEncoderBitrate)
    updateScreenEncoderBitrate(*a.screenEncoderBitrate);
  for (const auto& report : a.reports)
    CommitReport(report.groupType, TavoReportFieldsOf(report.params));
}

// The delegate's family is found first, so one lookup serves the whole group and a call that a
// switch does not list is skipped. Live is tested here again because an earlier callback of the
// same event may have destroyed the pusher.
void TavoLivePusher::CallDelegate(const TavoLivePushEventAction& a) {
  if (a.delegate == TavoLivePushDelegateCall::kNone || !Live())
    return;
  using Call = TavoLivePushDelegateCall;
  switch (TavoLivePushDelegateKindOf(a.delegate)) {
    case TavoLivePushDelegateKind::kInfo: {
      auto d = infoDelegate();
      if (!d)
        return;
      switch (a.delegate) {
        case Call::kOnFirstFramePreviewed:
          d->onFirstFramePreviewed(*this);
          break;
        case Call::kOnPreviewStarted:
          d->onPreviewStarted(*this);
          break;
        case Call::kOnPreviewStoped:
          d->onPreviewStoped(*this);
          break;
        case Call::kOnPushPaused:
          d->onPushPaused(*this);
          break;
        case Call::kOnPushResumed:
          d->onPushResumed(*this);
          break;
        case Call::kOnPushRestart:
          d->onPushRestart(*this);
          break;
        case Call::kOnPushStarted:
          d->onPushStarted(*this);
          break;
        case Call::kOnPushStoped:
          d->onPushStoped(*this);
          break;
        default:
          break;
      }
      return;
    }
    case TavoLivePushDelegateKind::kMusic: {
      auto d = bgmDelegate();
      if (!d)
        return;
      switch (a.delegate) {
        case Call::kOnOpenFailed:
          d->onOpenFailed(*this);
          break;
        case Call::kOnDownloadTimeout:
          d->onDownloadTimeout(*this);
          break;
        case Call::kOnStarted:
          d->onStarted(*this);
          break;
        case Call::kOnStoped:
          d->onStoped(*this);
          break;
        case Call::kOnPaused:
          d->onPaused(*this);
          break;
        case Call::kOnResumed:
          d->onResumed(*this);
          break;
        case Call::kOnCompleted:
          d->onCompleted(*this);
          break;
        case Call::kOnProgress:
          d->onProgress(*this, a.progress, a.duration);
          break;
        default:
          break;
      }
      return;
    }
    case TavoLivePushDelegateKind::kNetwork: {
      auto d = networkDelegate();
      if (!d)
        return;
      switch (a.delegate) {
        case Call::kOnConnectFail:
          d->onConnectFail(*this, a.error);
          break;
        case Call::kOnNetworkPoor:
          d->onNetworkPoor(*this);
          break;
        case Call::kOnReconnectError:
          d->onReconnectError(*this, a.error);
          break;
        case Call::kOnSendDataTimeout:
          d->onSendDataTimeout(*this);
          break;
        case Call::kOnConnectRecovery:
          d->onConnectRecovery(*this);
          break;
        case Call::kOnReconnectStart:
          d->onReconnectStart(*this);
          break;
        case Call::kOnPacketsLost:
          d->onPacketsLost(*this);
          break;
        case Call::kOnSendSeiMessage:
          d->onSendSeiMessage(*this);
          break;
        case Call::kOnConnectionLost:
          d->onConnectionLost(*this);
          break;
        default:
          break;
      }
      return;
    }
    case TavoLivePushDelegateKind::kError: {
      auto d = errorDelegate();
      if (!d)
        return;
      // The two error calls hand on the same error object; the application tells a system error
      // from an SDK error by the method that is called.
      if (a.delegate == Call::kOnSystemError)
        d->onSystemError(*this, a.error);
      else if (a.delegate == Call::kOnSDKError)
        d->onSDKError(*this, a.error);
      return;
    }
    case TavoLivePushDelegateKind::kNone:
      return;
  }
}

// ---- ReconnectCountdown ----

void TavoLivePusher::sendReconnectInfoDelegate() {
  {
    // The event rules get this flag as part of their context. It goes back to true when the
    // countdown ends or is cancelled.
    std::lock_guard<std::mutex> lock(mutex_);
    need_send_reconnect_start_ = false;
  }
  std::lock_guard<std::mutex> lock(countdown_->mutex);
  if (countdown_->quit)
    return;
  // A running countdown starts over.
  countdown_->running = true;
  // The new number makes a wait in progress stale. With the default 5000 ms, events at 0 s and 3 s
  // give one success notice at 8 s, not two.
  ++countdown_->generation;
  // The worker is created at the first countdown and reused for later ones. It holds the pusher
  // weakly, so a waiting thread does not keep the pusher alive.
  if (!countdown_thread_.joinable()) {
    countdown_thread_ =
        std::thread([countdown = countdown_, weak = weak_from_this()] {
          pthread_setname_np(pthread_self(), "reconnect_cd");
          CountdownLoop(countdown, weak);
        });
  }
  countdown_->cv.notify_all();
}

// Cancels the notice without ending the thread, which goes back to waiting for the next countdown.
// When none is running, just the flag and the generation change.
void TavoLivePusher::destoryCountDownTimer() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    need_send_reconnect_start_ = true;
  }
  std::lock_guard<std::mutex> lock(countdown_->mutex);
  countdown_->running = false;
  ++countdown_->generation;
  countdown_->cv.notify_all();
}

// Runs on the worker until quit is set. While no countdown runs it sleeps on the condition
// variable; otherwise it waits the countdown out, and a wait that ends by time, not by quit or a
// new generation, leads to one onReconnectSuccess if the pusher and its delegate are still there.
void TavoLivePusher::CountdownLoop(const std::shared_ptr<Countdown>& countdown,
                                   const std::weak_ptr<TavoLivePusher>& weak) {
  std::unique_lock<std::mutex> lock(countdown->mutex);
  while (!countdown->quit) {
    if (!countdown->running) {
      countdown->cv.wait(lock);
      continue;
    }
    // Kept to see whether the countdown was restarted or cancelled during the wait. The duration
    // is read anew for each wait, so a changed value applies from the next one on.
    const uint64_t generation = countdown->generation;
    // Cancelled, restarted or ended meanwhile: look again.
    if (countdown->cv.wait_for(
            lock, std::chrono::milliseconds(reconnect_countdown_ms_.load()),
            [&] {
              return countdown->quit || countdown->generation != generation;
            })) {
      continue;
    }
    // Cleared before the lock is given up, so one countdown gives one notice, and a new countdown
    // started during the delegate call is not wiped out afterwards.
    countdown->running = false;
    // The delegate runs without this lock because it may call destory or start a push, and both
    // take it.
    lock.unlock();
    {
      // Held for the call: the delegate may drop the application's last
      // reference or destroy the pusher; it then goes when this does, here.
      std::shared_ptr<TavoLivePusher> self = weak.lock();
      if (self) {
        {
          std::lock_guard<std::mutex> l(self->mutex_);
          self->need_send_reconnect_start_ = true;
        }
        if (self->Live()) {
          if (auto d = self->networkDelegate())
            d->onReconnectSuccess(*self);
        }
      }
    }
    // Taken again so that quit is tested under the lock. A destory made by the delegate has set it
    // by now, and the loop ends.
    lock.lock();
  }
}

// ---- Preview and push control ----

int TavoLivePusher::startPreview(const std::shared_ptr<TavoView>& view) {
  if (rtc_pusher_)
    return rtc_pusher_->startPreview(view);
  return startPreview(view, true);
}

int TavoLivePusher::startPreviewAsync(const std::shared_ptr<TavoView>& view) {
  if (rtc_pusher_)
    return rtc_pusher_->startPreview(view);
  return startPreview(view, false);
}

// Shared by the sync and the async call. The refusals come before the first change, so a refused
// call leaves the view and the state as they were. The interactive pusher does not get here, as
// both public calls forward first.
int TavoLivePusher::startPreview(const std::shared_ptr<TavoView>& view,
                                 bool sync) {
  PUSHER_LOG(LogLevel::kDebug, "TavoLivePusher startPreview %s",
             SyncText(sync));
  TavoPushDebugLog::addDebugLog("StartPreview %s", SyncText(sync));
  if (!view) {
    PUSHER_LOG(LogLevel::kError, "Preview View Illegality");
    TavoPushDebugLog::addDebugLine("StartPreview View Illegality");
    return kReturnInvalidArgument;
  }
  if (!status_monitor_->checkPusherCanStartPreview()) {
    TavoPushDebugLog::addDebugLine("StartPreview Sequence Error");
    PUSHER_LOG(LogLevel::kError, "StartPreview Sequence Error");
    return kReturnRefused;
  }
  if (!native_pusher_) {
    PUSHER_LOG(LogLevel::kError, "start preview Pusher Illegality");
    return kReturnRefused;
  }
  auto display = display_view_;
  if (!display) {
    PUSHER_LOG(LogLevel::kError, "TavoLivePusher DisplayView Illegality");
    return kReturnRefused;
  }
  const TavoRect frame = view->frame();
  PUSHER_LOG(LogLevel::kDebug, "Preview view frame: {{%g, %g}, {%g, %g}}",
             frame.origin.x, frame.origin.y, frame.size.width,
             frame.size.height);
  // The bounds and not the frame are used: the display becomes a child of this view, so its
  // position is measured in the view's own coordinates.
  const TavoRect bounds = view->bounds();
  display->setFrame(bounds);
  display->setBackgroundClear(true);
  view->addSubview(display);
  view->bringSubviewToFront(display);

  // Written before the engine is called, so a state set by an event that the call raises is not
  // overwritten by this older one.
  pusherTypeChangedWithStatus(TavoLivePushStatusPreviewRequested);
  if (Streaming()) {
    // The application's stream at resolution 7 keeps its own size and has
    // no preview.
    if (config_->resolution() == 7)
      return 0;
    const int r = native_pusher_->StartPreviewStream(
        &display->surface().layer, static_cast<int>(bounds.size.width),
        static_cast<int>(bounds.size.height), false);
    // startPushWithURL and stopPush read this flag to decide whether a stream preview without a
    // view has to be started or the preview stopped with the push.
    std::lock_guard<std::mutex> lock(stream_mutex_);
    extern_stream_has_preview_ = true;
    return r;
  }
  const int r = native_pusher_->StartPreview(
      &display->surface().layer, static_cast<int>(bounds.size.width),
      static_cast<int>(bounds.size.height), sync);
  installPushImages();
  CommitMonitor(1, "startPreview", sync ? "sync=YES" : "sync=NO");
  return r;
}

int TavoLivePusher::stopPreview() {
  if (rtc_pusher_)
    return rtc_pusher_->stopPreview();
  PUSHER_LOG(LogLevel::kDebug, "TavoLivePusher stopPreview");
  TavoPushDebugLog::addDebugLine("StopPreview");
  if (!status_monitor_->checkPusherCanStopPreview()) {
    TavoPushDebugLog::addDebugLine("StopPreview Sequence Error");
    return kReturnRefused;
  }
  if (!native_pusher_) {
    PUSHER_LOG(LogLevel::kError, "stop preview Pusher Illegality");
    return kReturnRefused;
  }
  const int r = native_pusher_->StopPreview();
  CommitMonitor(1, "stopPreview");
  return r;
}

// Used for the application's URL and for the ones its delegate supplies. A URL passes when
// pushURLProblem finds nothing and it does not start with the interactive prefix, if one is set.
bool TavoLivePusher::checkValidatePushUrl(const std::string& url) const {
  if (!TavoLiveURLTools::pushURLProblem(url).empty())
    return false;
  std::lock_guard<std::mutex> lock(g_factory_mutex);
  const std::string& prefix = InteractivePrefix();
  return prefix.empty() || !StartsWith(url, prefix);
}

// False for an audio-only or video-only push to a real-time URL. With another scheme, or with both
// media, the answer is true.
bool TavoLivePusher::checkCouldPushAudioOrVideoOnly(
    const std::string& url) const {
  return !(StartsWith(url, engine::kNuboUrlPrefix) &&
           (config_->audioOnly || config_->videoOnly));
}

// Changes the URL, its fallback and its expiry countdown under one lock, so the three belong to
// the same address whenever another thread reads them. A URL that is not real-time clears the
// fallback of the one before.
void TavoLivePusher::SetCurrentUrl(const std::string& url) {
  std::lock_guard<std::mutex> lock(mutex_);
  current_url_ = url;
  // A push over the real-time transport can fall back to the same address
  // over RTMP.
  if (StartsWith(url, engine::kNuboUrlPrefix)) {
    duv_down_url_ = engine::NuboFallbackRtmpUrl(url);
  } else {
    duv_down_url_.reset();
  }
  auth_countdown_.reset(url);
}

int TavoLivePusher::startPushWithURL(const std::optional<std::string>& url) {
  if (rtc_pusher_)
    return rtc_pusher_->startPushWithURL(url);
  {
    // A start by the application forgets the cause of an earlier fallback. The private overload
    // must not do this: duvDownToRTMP calls that one, and the cause is still needed for an error
    // of the new push.
    std::lock_guard<std::mutex> lock(mutex_);
    duv_down_cause_.clear();
  }
  PUSHER_LOG(LogLevel::kDebug, "TavoLivePusher startPush Sync");
  return startPushWithURL(url, true);
}

int TavoLivePusher::startPushWithURLAsync(
    const std::optional<std::string>& url) {
  if (rtc_pusher_)
    return rtc_pusher_->startPushWithURL(url);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    duv_down_cause_.clear();
  }
  PUSHER_LOG(LogLevel::kDebug, "TavoLivePusher startPush Async");
  return startPushWithURL(url, false);
}

// The steps are: check the URL, refuse when a push is under way, resume after a stay in the
// background, start a preview if there is none, write state and URL, start. A bad URL gives -2, a
// push under way or a single-media push over the real-time transport -5, a missing engine -4.
// Otherwise the engine's own answer comes back, or 0 in the streaming mode.
int TavoLivePusher::startPushWithURL(const std::optional<std::string>& url,
                                     bool sync) {
  // Control characters are shown escaped: a line break in the URL must
  // not start a line of its own.
  const std::string url_text =
      url ? TavoLiveURLTools::printableURL(*url) : std::string("(null)");
  TavoPushDebugLog::addDebugLog("StartPush :%s url:%s", SyncText(sync),
                                url_text.c_str());
  PUSHER_LOG(LogLevel::kDebug, "StartPush :%s url:%s", SyncText(sync),
             url_text.c_str());
  // One rule for this call and the public check: a URL its output would
  // refuse or send somewhere else (no host, a bad port, user information)
  // is refused here, before a preview or an encoder starts, with the reason
  // in the log (TavoLiveURLTools::pushURLProblem gives the same reason).
  std::string problem = url ? TavoLiveURLTools::pushURLProblem(*url)
                            : TavoLiveURLTools::pushURLProblem(std::string());
  // An absent URL was checked as an empty one above. The second check runs just for a URL without
  // a problem so far, and the interactive prefix is then what can still refuse it.
  if (problem.empty() && !checkValidatePushUrl(*url))
    problem = "the URL is one of the interactive pusher's";
  if (!problem.empty()) {
    PUSHER_LOG(LogLevel::kError, "startPushWithURL PushURL Illegality: %s",
               problem.c_str());
    TavoPushDebugLog::addDebugLine("StartPush URL Illegality: " + problem);
    return kReturnInvalidArgument;
  }
  // A push under way (starting, running, paused, resuming or restarting)
  // refuses another start before anything changes: its state, its URL and
  // the push itself stay as they are. (The streaming mode's start is taken
  // again: it keeps its one stream and timer.)
  const TavoLivePushStatus status_before = status_monitor_->pushStatus();
  switch (Streaming() ? TavoLivePushStatusNone : status_before) {
    case TavoLivePushStatusPushRequested:
    case TavoLivePushStatusPushing:
    case TavoLivePushStatusPauseRequested:
    case TavoLivePushStatusPaused:
    case TavoLivePushStatusResumeRequested:
    case TavoLivePushStatusRestartRequested:
      PUSHER_LOG(LogLevel::kError, "StartPush Sequence Error: already pushing");
      TavoPushDebugLog::addDebugLine("StartPush Sequence Error");
      return kReturnAlreadyPushing;
    default:
      break;
  }
  // The scheme in lower case, as the outputs read it.
  const std::string canonical_url = engine::CanonicalPushUrl(*url);
  // Copied out of the lock so that the engine's Resume is not called while it is held.
  bool resume_first = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    resume_first = is_background_with_stop_push_;
  }
  if (resume_first && native_pusher_) {
    native_pusher_->Resume(false);
    // The background stay while stopped is over once this resume is
    // posted: later background and foreground cycles pause and resume
    // again.
    std::lock_guard<std::mutex> lock(mutex_);
    is_background_with_stop_push_ = false;
  }
  if (!checkCouldPushAudioOrVideoOnly(canonical_url))
    return kReturnOnlyMediaWithNubo;
  if (!native_pusher_) {
    PUSHER_LOG(LogLevel::kError, "startPushWithURL pusher Illegality");
    return kReturnRefused;
  }
  if (!Streaming() &&
      status_monitor_->pushStatus() == TavoLivePushStatusInitialized) {
    // The engine pushes only while previewing: a preview without a view.
    native_pusher_->StartPreview(nullptr, 0, 0, true);
    // Remembered so that stopPush ends this preview together with the push. A preview the
    // application started itself is left running.
    std::lock_guard<std::mutex> lock(mutex_);
    is_set_null_preview_ = true;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    start_push_report_result_ = false;
  }
  pusherTypeChangedWithStatus(TavoLivePushStatusPushRequested);
  // A new connection attempt: a pending reconnect notice is void.
  destoryCountDownTimer();
  // Put back when the engine refuses the start.
  std::string url_before;
  std::optional<std::string> duv_down_url_before;
  TavoPushURLAuthCountdown auth_countdown_before;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Read before SetCurrentUrl overwrites them. After a refused start, reconnects and expiry
    // checks must again work with the earlier address.
    url_before = current_url_;
    duv_down_url_before = duv_down_url_;
    auth_countdown_before = auth_countdown_;
  }
  // Has to come before RenewedUrl, which judges the expiry of the stored URL and takes no
  // argument. When the delegate gives a fresh one, the call below stores that instead, so the push
  // and later reconnects use the same address.
  SetCurrentUrl(canonical_url);
  std::string push_url = canonical_url;
  // A URL about to expire is swapped for the application's fresh one before
  // the push starts: a reconnection could not follow until it is up.
  if (auto fresh = RenewedUrl(); fresh && checkValidatePushUrl(*fresh)) {
    push_url = engine::CanonicalPushUrl(*fresh);
    SetCurrentUrl(push_url);
  }
  MakePushId();
  // The streaming mode does not use the engine's StartPush here: startStreaming takes over, and 0
  // is returned whatever comes of it.
  if (Streaming()) {
    bool has_preview = false;
    {
      std::lock_guard<std::mutex> lock(stream_mutex_);
      has_preview = extern_stream_has_preview_;
    }
    // The stream pushes only while previewing: a preview without a view,
    // unless the application or the screen push keeps its own.
    if (config_->resolution() != 7 && !has_preview && !is_screen_push_)
      native_pusher_->StartPreviewStream(nullptr, 0, 0, false);
    startStreaming(push_url);
    return 0;
  }
  updateCurrentHeadSetType();
  const int r = native_pusher_->StartPush(push_url.c_str(), sync);
  // A start that ran through has told its failure (the host not found, the
  // connection refused) to the delegate by the time it returns.
  if (sync)
    native_pusher_->events().DeliverPendingEvents();
  // Both conditions are needed: the engine refused, and the state is still the one written above.
  // If an event has moved the state on, the new URL stays and the method goes on as after an
  // accepted start.
  if ((r == kReturnRefused || r == kReturnAlreadyPushing) &&
      RestoreStatusOfRefusedCall(TavoLivePushStatusPushRequested,
                                 status_before)) {
    std::lock_guard<std::mutex> lock(mutex_);
    current_url_ = url_before;
    duv_down_url_ = duv_down_url_before;
    auth_countdown_ = auth_countdown_before;
    return r;
  }
  // The number -5 stands for two refusals, and neither of them is reported as a start.
  if (r != kReturnOnlyMediaWithNubo)
    CommitMonitor(1, "startPush");
  std::lock_guard<std::mutex> lock(mutex_);
  is_restart_ = false;
  return r;
}

int TavoLivePusher::stopPush() {
  if (rtc_pusher_)
    return rtc_pusher_->stopPush();
  PUSHER_LOG(LogLevel::kDebug, "TavoLivePusher stopPush");
  TavoPushDebugLog::addDebugLine("StopPush");
  // A connect or reconnection in progress holds the engine's queue for up
  // to its time-out (the events below wait for that queue): it ends now,
  // and the stop queued behind it follows. A stream that is up is left to
  // the stop.
  if (native_pusher_ &&
      status_monitor_->pushStatus() >= TavoLivePushStatusPushRequested)
    native_pusher_->AbortConnect();
  // What the push raised before the stop (a failed connect) reaches the
  // delegate before the stop returns, and its state before the check.
  if (native_pusher_)
    native_pusher_->events().DeliverPendingEvents();
  if (!status_monitor_->checkPusherCanStopPush()) {
    PUSHER_LOG(LogLevel::kError, "StopPush Sequence Error");
    TavoPushDebugLog::addDebugLine("StopPush Sequence Error");
    return kReturnRefused;
  }
  if (!native_pusher_) {
    PUSHER_LOG(LogLevel::kError, "stopPush pusher Illegality");
    return kReturnRefused;
  }
  bool null_preview = false;
  {
    // The flag is read and cleared in one step under the lock, so two stops cannot both end the
    // preview that was started for the push.
    std::lock_guard<std::mutex> lock(mutex_);
    start_push_report_result_ = false;
    null_preview = is_set_null_preview_;
    is_set_null_preview_ = false;
  }
  pusherTypeChangedWithStatus(TavoLivePushStatusStopRequested);
  // The stream is stopped before its preview. A preview the application started itself stays.
  if (Streaming()) {
    stopStreaming();
    bool has_preview = false;
    {
      std::lock_guard<std::mutex> lock(stream_mutex_);
      has_preview = extern_stream_has_preview_;
    }
    if (!has_preview)
      native_pusher_->StopPreviewStream();
    return 0;
  }
  // Stopping the push first keeps the engine's order: its stop needs the
  // preview that was started only for the push.
  const int r = native_pusher_->StopPush();
  if (null_preview)
    native_pusher_->StopPreview();
  const auto [kbytes, ms] = UploadTotals();
  CommitMonitor(1, "stopPush",
                "totalUploadSize=" + std::to_string(kbytes) +
                    " totalTime=" + std::to_string(ms));
  return r;
}

// Runs while an engine event is handled. Does nothing unless the stored fallback is an RTMP
// address.
void TavoLivePusher::duvDownToRTMP() {
  std::optional<std::string> rtmp;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    rtmp = duv_down_url_;
  }
  if (!rtmp || !StartsWith(*rtmp, engine::kRtmpUrlPrefix))
    return;
  // The error state lets the stop through whatever state the push is in.
  pusherTypeChangedWithStatus(TavoLivePushStatusError);
  stopPush();
  // The private overload keeps the cause of the fallback, and the async form asks the engine not
  // to wait for the new connection inside this event. The start drops the stored fallback by
  // itself, as the new address is not a real-time one, but a refused start puts the old one back;
  // the reset below makes sure that it is used once.
  startPushWithURL(rtmp, false);
  std::lock_guard<std::mutex> lock(mutex_);
  duv_down_url_.reset();
}

int TavoLivePusher::reconnectPushAsync() {
  if (rtc_pusher_)
    return rtc_pusher_->reconnectPushAsync();
  std::string url;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Copied first because the overload locks the same mutex, which cannot be taken twice by one
    // thread.
    url = current_url_;
  }
  return reconnectPushAsync(url);
}

int TavoLivePusher::reconnectPushAsync(const std::optional<std::string>& url) {
  if (rtc_pusher_)
    return rtc_pusher_->reconnectPushAsync(url);
  PUSHER_LOG(LogLevel::kDebug, "TavoLivePusher Reconnect Async");
  TavoPushDebugLog::addDebugLine("ReconnectPush");
  if (!status_monitor_->checkPusherCanReconnect()) {
    PUSHER_LOG(LogLevel::kError, "ReconnectPush Sequence Error");
    TavoPushDebugLog::addDebugLine("ReconnectPush Sequence Error");
    return kReturnRefused;
  }
  std::string u = url.value_or(std::string());
  // A new address passes the start's check; none reconnects to the last.
  if (!u.empty()) {
    if (const std::string problem = TavoLiveURLTools::pushURLProblem(u);
        !problem.empty()) {
      PUSHER_LOG(LogLevel::kError, "reconnectPushAsync PushURL Illegality: %s",
                 problem.c_str());
      return kReturnInvalidArgument;
    }
    u = engine::CanonicalPushUrl(u);
  }
  if (!checkCouldPushAudioOrVideoOnly(u))
    return kReturnOnlyMediaWithNubo;
  if (!native_pusher_) {
    PUSHER_LOG(LogLevel::kError, "reconnectPushAsync pusher Illegality");
    return kReturnRefused;
  }
  // As in a start, the address is stored first so that RenewedUrl judges this one and not the
  // last.
  SetCurrentUrl(u);
  // A URL about to expire is swapped for the application's fresh one
  // before the reconnection is queued.
  std::string reconnect_url = u;
  // The fresh URL goes through the media check as well, since its scheme may differ from the one
  // already checked. If it fails a test, the reconnection goes on with the address it had.
  if (auto fresh = RenewedUrl(); fresh && checkValidatePushUrl(*fresh) &&
                                 checkCouldPushAudioOrVideoOnly(*fresh)) {
    reconnect_url = engine::CanonicalPushUrl(*fresh);
    SetCurrentUrl(reconnect_url);
  }
  pusherTypeChangedWithStatus(TavoLivePushStatusRestartRequested);
  const int r = native_pusher_->ReconnectPush(reconnect_url.c_str(), false);
  // A success notice still counting down belongs to the connection being replaced, so it is
  // cancelled.
  destoryCountDownTimer();
  CommitMonitor(1, "reconnect");
  return r;
}

int TavoLivePusher::restartPush() {
  if (rtc_pusher_)
    return rtc_pusher_->restartPush();
  PUSHER_LOG(LogLevel::kDebug, "TavoLivePusher RestartPush Sync");
  return restartPushWithSync(true);
}

int TavoLivePusher::restartPushAsync() {
  if (rtc_pusher_)
    return rtc_pusher_->restartPushAsync();
  PUSHER_LOG(LogLevel::kDebug, "TavoLivePusher RestartPush Async");
  return restartPushWithSync(false);
}

// The stored URL serves the media check alone: the engine gets no URL from here, just the sync
// flag and the pause of 900 ms between its stop and its new start.
int TavoLivePusher::restartPushWithSync(bool sync) {
  PUSHER_LOG(LogLevel::kDebug, "RestartPush %s", SyncText(sync));
  TavoPushDebugLog::addDebugLog("RestartPush %s", SyncText(sync));
  if (!status_monitor_->checkPusherCanRestart()) {
    TavoPushDebugLog::addDebugLine("RestartPush Sequence Error");
    return kReturnRefused;
  }
  std::string url;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    url = current_url_;
  }
  if (!checkCouldPushAudioOrVideoOnly(url))
    return kReturnOnlyMediaWithNubo;
  if (!native_pusher_) {
    PUSHER_LOG(LogLevel::kError, "restartPushWithSync pusher Illegality");
    return kReturnRefused;
  }
  // Read before the requested state is written, as this is what a refused restart goes back to.
  const TavoLivePushStatus status_before = status_monitor_->pushStatus();
  pusherTypeChangedWithStatus(TavoLivePushStatusRestartRequested);
  CommitMonitor(1, "restartPush", sync ? "sync=YES" : "sync=NO");
  {
    std::lock_guard<std::mutex> lock(mutex_);
    start_push_report_result_ = false;
  }
  const int r = native_pusher_->Restart(sync, kRestartDelayMs);
  if (r == kReturnRefused &&
      RestoreStatusOfRefusedCall(TavoLivePushStatusRestartRequested,
                                 status_before)) {
    return r;
  }
  // A refusal that was undone has returned above, so such a restart touches neither the images nor
  // the list of running watermarks.
  installPushImages();
  if (r != kReturnOnlyMediaWithNubo)
    CommitMonitor(1, "startPush");
  {
    // The restart ends the running add-ons with the pipeline.
    std::lock_guard<std::mutex> lock(settings_mutex_);
    dynamic_watermark_ids_.clear();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  is_restart_ = true;
  return r;
}

// Undoes the state written by a refused call. Say the state was Pushing, pause wrote
// PauseRequested and the engine answered -4: if the state still reads PauseRequested, it becomes
// Pushing again and the result is true. If an error event came in between, the error state stays
// and the caller gets false.
bool TavoLivePusher::RestoreStatusOfRefusedCall(int requested, int before) {
  // An event that moved the status on since is newer than both.
  if (status_monitor_->pushStatus() != requested)
    return false;
  pusherTypeChangedWithStatus(before);
  return true;
}

int TavoLivePusher::pause() {
  if (rtc_pusher_)
    return rtc_pusher_->pause();
  PUSHER_LOG(LogLevel::kDebug, "TavoLivePusher Pause");
  TavoPushDebugLog::addDebugLine("Pause");
  if (!status_monitor_->checkPusherCanPause()) {
    TavoPushDebugLog::addDebugLine("Pause Sequence Error");
    return kReturnRefused;
  }
  if (!native_pusher_) {
    PUSHER_LOG(LogLevel::kError, "pause pusher Illegality");
    return kReturnRefused;
  }
  const TavoLivePushStatus status_before = status_monitor_->pushStatus();
  pusherTypeChangedWithStatus(TavoLivePushStatusPauseRequested);
  int r = 0;
  // No engine event follows in the streaming mode: the state is written
  // here.
  if (Streaming())
    pusherTypeChangedWithStatus(TavoLivePushStatusPaused);
  else
    r = native_pusher_->Pause();
  if (r == kReturnRefused &&
      RestoreStatusOfRefusedCall(TavoLivePushStatusPauseRequested,
                                 status_before)) {
    return r;
  }
  {
    // Set after the refusal test, so a refused pause does not move the moment that resume measures
    // from.
    std::lock_guard<std::mutex> lock(mutex_);
    current_pause_time_ = TavoLiveAssistTools::getCurrentTime();
  }
  const auto [kbytes, ms] = UploadTotals();
  CommitMonitor(1, "pause",
                "totalUploadSize=" + std::to_string(kbytes) +
                    " totalTime=" + std::to_string(ms));
  return r;
}

int TavoLivePusher::resume() {
  if (rtc_pusher_)
    return rtc_pusher_->resume();
  PUSHER_LOG(LogLevel::kDebug, "TavoLivePusher Resume Sync");
  return resumeWithSync(true);
}

int TavoLivePusher::resumeAsync() {
  if (rtc_pusher_)
    return rtc_pusher_->resumeAsync();
  PUSHER_LOG(LogLevel::kDebug, "TavoLivePusher Resume Async");
  return resumeWithSync(false);
}

int TavoLivePusher::resumeWithSync(bool sync) {
  TavoPushDebugLog::addDebugLog("Resume %s", SyncText(sync));
  if (!status_monitor_->checkPusherCanResume()) {
    TavoPushDebugLog::addDebugLine("Resume Sequence Error");
    return kReturnRefused;
  }
  if (!native_pusher_) {
    PUSHER_LOG(LogLevel::kError, "resumeWithSync pusher Illegality");
    return kReturnRefused;
  }
  const TavoLivePushStatus status_before = status_monitor_->pushStatus();
  pusherTypeChangedWithStatus(TavoLivePushStatusResumeRequested);
  int r = 0;
  // As in pause, the streaming mode has no engine event to wait for, so the final state is written
  // at once over the requested one.
  if (Streaming())
    pusherTypeChangedWithStatus(TavoLivePushStatusPushing);
  else
    r = native_pusher_->Resume(sync);
  if (r == kReturnRefused &&
      RestoreStatusOfRefusedCall(TavoLivePushStatusResumeRequested,
                                 status_before)) {
    return r;
  }
  uint64_t paused_at = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    paused_at = current_pause_time_;
  }
  // The length of the pause for the report: paused at 5000 and resumed at 12000 gives 7000. It is
  // taken after the engine's Resume has returned, so the time that call took is included.
  const uint64_t cost = TavoLiveAssistTools::getCurrentTime() - paused_at;
  const auto [kbytes, ms] = UploadTotals();
  CommitMonitor(1, "resume",
                "totalUploadSize=" + std::to_string(kbytes) + " totalTime=" +
                    std::to_string(ms) + " costTime=" + std::to_string(cost));
  return r;
}

// Gives a URL when the stored one needs renewal and the delegate offers a different one, and
// nullopt otherwise. in_auth_check_ keeps a second question from being asked while the first is
// open: a delegate that answers by calling reconnectPushAsync comes through here again and gets
// nullopt, where it would otherwise be asked over and over.
std::optional<std::string> TavoLivePusher::RenewedUrl() {
  std::string url;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Read against the clock at each check, so the cadence of the checks
    // does not matter.
    if (in_auth_check_ || !auth_countdown_.needsRenewal())
      return std::nullopt;
    url = current_url_;
    in_auth_check_ = true;
  }
  // Asked with no lock held, since the delegate may call the pusher. Without a delegate, or once
  // the pusher is destroyed, fresh stays empty.
  auto delegate = networkDelegate();
  std::optional<std::string> fresh;
  if (delegate && Live())
    fresh = delegate->onPushURLAuthenticationOverdue(*this);
  std::lock_guard<std::mutex> lock(mutex_);
  // No return may come between setting the flag and this line; one that did would switch the
  // expiry check off until the pusher is gone.
  in_auth_check_ = false;
  // An unchanged URL counts as none, so a delegate that returns the current one does not cause a
  // reconnection.
  if (!fresh || *fresh == url)
    return std::nullopt;
  return fresh;
}

// The reconnect call runs its own state and URL checks and stores the fresh address, which also
// resets the expiry countdown. By then RenewedUrl has cleared its flag.
void TavoLivePusher::checkPushURLAuthentication() {
  if (auto fresh = RenewedUrl())
    reconnectPushAsync(*fresh);
}

// Refreshes the statistics and returns thousands of bytes and milliseconds: 1234567 bytes give
// 1234. The object is shared and refreshed in place, so both values are read together under its
// lock. Without statistics both are 0.
std::pair<uint64_t, uint64_t> TavoLivePusher::UploadTotals() {
  auto info = getLivePushStatusInfo();
  if (!info)
    return {0, 0};
  std::lock_guard<std::mutex> lock(stats_mutex_);
  return {info->totalSizeOfUploadedPackets / 1000, info->totalTimeOfUploading};
}

// Each call is logged, but group 1 of an interactive pusher is not sent on; other groups are
// reported in both modes. extra holds key=value pairs parted by spaces, or stays empty.
void TavoLivePusher::CommitMonitor(int group_type,
                                   const std::string& value,
                                   const std::string& extra) const {
  PUSHER_LOG(LogLevel::kVerbose, "monitor report group:%d value:%s %s",
             group_type, value.c_str(), extra.c_str());
  // The interactive pusher reports its own calls.
  if (group_type == 1 && interactive_)
    return;
  CommitReport(group_type, TavoActionReportFields(value, extra));
}
