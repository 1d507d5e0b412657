/*
 * Runs the life of a push engine: it builds the plugin set, links capture to the preview, tears
 * everything down, and hands preview, push and stream calls to the parts that do the work. Init
 * runs on the caller's thread: InitCommon stores the configuration and prepares services, the
 * plugins are created and linked, and FinishInit opens the engine for use. Preview, stream and
 * teardown calls go through one serial queue, where posted work returns at once and invoked work
 * blocks for its result. The configuration has its own mutex, as do the process-wide log settings.
 */
#include "pusher/native_live_pusher.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <utility>

#include "base/rtc_base/logging.h"
#include "core/cloud_config.h"
#include "core/common_params.h"
#include "core/core_log.h"
#include "core/duv_log_adapter.h"
#include "core/event_report.h"
#include "plugins/video_encoder_control.h"
#include "pusher/crash_manager.h"

namespace engine {

namespace {

constexpr char kSdkVersion[] = "4.4.8";
constexpr char kPusherQueueName[] = "live_pusher_tid";
constexpr int32_t kCloudConfigTimeoutMs = 300;

// The process-wide log settings.
std::mutex g_log_mutex;
int g_log_level = 3;             // guarded by g_log_mutex
bool g_console_enabled = false;  // guarded by g_log_mutex
// Both audio plugins take part in a camera push.
constexpr bool kUseAudioProcess = true;
constexpr bool kUseAudioCapture = true;

std::string Address(const void* p) {
  std::ostringstream out;
  out << p;
  return out.str();
}

}  // namespace

}  // namespace engine

namespace avcore {

// Prints a selection of fields, not the whole struct: audioBitrate, audioEncoderProfile and mute,
// for instance, don't appear. The address is that of the object passed in, so a copy of the same
// settings logs a different one.
std::string DumpLivePusherConfig(const LivePusherConfig& c) {
  std::ostringstream out;
  out << "live.pusher.config.obj[" << static_cast<const void*>(&c) << "]:{"
      << "qualityMode=" << c.qualityMode
      << ", videoEncodingWidht=" << c.videoEncodingWidth
      << ", videoEncodingHeight=" << c.videoEncodingHeight
      << ", width=" << c.width << ", height=" << c.height << ", fps=" << c.fps
      << ", maxBitrate=" << c.maxBitrate << ", minBitrate=" << c.minBitrate
      << ", initialBitrate=" << c.initialBitrate
      << ", videoGOPSize=" << c.videoGOPSize
      << ", audioSample=" << c.audioSample
      << ", audioChannel=" << c.audioChannel
      << ", connectRetryCount=" << c.connectRetryCount
      << ", connectRetryInterval=" << c.connectRetryInterval
      << ", orientaion=" << c.orientation
      << ", cameraPosition=" << c.cameraPosition
      << ", encoderMode=" << c.encoderMode
      << ", pushMirror=" << int{c.pushMirror}
      << ", previewMirror=" << int{c.previewMirror}
      << ", audioOnly=" << int{c.audioOnly}
      << ", autoFocus=" << int{c.autoFocus} << ", flash=" << int{c.flash}
      << ", videoFormat=" << c.videoFormat << ", audioFormat=" << c.audioFormat
      << ", exposure=" << c.exposure
      << ", enableBitrateControl=" << int{c.enableBitrateControl}
      << ", enableAutoResolution=" << int{c.enableAutoResolution}
      << ", displayMode=" << c.displayMode
      << ", videoHardEncoderCodec=" << c.videoHardEncoderCodec
      << ", useZephPlayerForBGM=" << int{c.useZephPlayerForBGM}
      << ", bFrames=" << c.bFrames
      << ", useSharpForScreenPush=" << int{c.useSharpForScreenPush}
      << ", enableCrashHandler=" << int{c.enableCrashHandler} << "}";
  return out.str();
}

}  // namespace avcore

namespace engine {

// The slots get the micro core's address, so the core has to outlive the plugins they create. The
// queue starts here rather than at init, so init and teardown can repeat on the same queue.
NativeLivePusher::NativeLivePusher(PluginSet plugins)
    : slots_(std::move(plugins), &micro_core_) {
  avcore::SetEventReportCore(&micro_core_);
  task_queue_ = std::make_shared<avcore::SerialTaskQueue>(
      avcore::SerialTaskQueue::kModeOwnThread, kPusherQueueName, nullptr,
      nullptr);
  state_ = kIdle;
  AVCORE_LOG(LS_INFO) << "create native live pusher=" << Address(this)
                      << ", task.queue=" << Address(task_queue_.get())
                      << ", task.queue.tid=";
}

// The order matters: UnInit needs a running queue, so the queue is flushed and stopped after it.
// For an engine that was never initialised UnInit just returns an error, which is ignored, and the
// loop below finishes plugins that are still held.
NativeLivePusher::~NativeLivePusher() {
  UnInit();
  micro_core_.UnlinkAll();
  task_queue_->Flush(true, true);
  task_queue_->Stop();
  // Plugins still held (the sweep ran, or init never finished) must not
  // outlive the micro core they point at with running queues.
  for (const auto& p : GetPluginList()) {
    if (p && !p->uninited())
      p->UnInit();
  }
  // Comes after the loop, so the event report core stays registered while the plugins shut down.
  avcore::ClearEventReportCore(&micro_core_);
  AVCORE_LOG(LS_INFO) << "release native pusher=" << Address(this);
}

std::string NativeLivePusher::GetSdkVersion() {
  return kSdkVersion;
}

// Returns the folder with a trailing slash, creating it when it can't be written, or an empty
// string without HOME. A failed mkdir is only logged and the path is returned all the same, so a
// result doesn't prove that the folder exists.
std::string NativeLivePusher::GetCacheDir() {
  const char* home = getenv("HOME");
  if (!home) {
    AVCORE_LOG(LS_ERROR) << "getenv('HOME') failed";
    return std::string();
  }
  std::string path =
      std::string(home) + "/Library/Caches/" + "TavoLivePusher_Cache/";
  if (access(path.c_str(), W_OK) != 0) {
    // The parent folders may be missing as well (not every system has a
    // Library folder); create the chain, private like the last one.
    for (size_t pos = strlen(home) + 1;
         (pos = path.find('/', pos)) != std::string::npos; ++pos) {
      // With HOME=/home/u the search starts at 8, behind the slash after the home folder, so the
      // parts are /home/u/Library and then /home/u/Library/Caches. The final slash is skipped,
      // since the mkdir after the loop takes the full path. Results are ignored because mkdir also
      // fails for a parent that already exists.
      const std::string part = path.substr(0, pos);
      if (pos + 1 < path.size())
        mkdir(part.c_str(), 0700);
    }
    const int ret = mkdir(path.c_str(), 0700);
    AVCORE_LOG(LS_INFO) << "mkdir for " << path << ", ret=" << ret;
  }
  return path;
}

std::shared_ptr<avcore::ExternVideoPacketInfo>
NativeLivePusher::extern_video_info() const {
  return video_.extern_video_info();
}

avcore::LivePusherConfig NativeLivePusher::config() const {
  std::lock_guard<std::mutex> lock(config_mutex_);
  return config_;
}

// What the parts reach of the engine.

int NativeLivePusher::EditConfig(
    const std::function<int(avcore::LivePusherConfig&)>& edit) {
  // The edit runs under the lock, so it must not call config() or EditConfig itself: the mutex
  // isn't recursive and the call would deadlock.
  std::lock_guard<std::mutex> lock(config_mutex_);
  return edit(config_);
}

int NativeLivePusher::Post(const rtc::Location& location,
                           const char* name,
                           std::function<void()> body) {
  // The body runs later on the pusher queue, so it has to own what it captures; a caller's locals
  // held by reference would be gone. -1 means that no task could be made and the body won't run.
  auto task = avcore::CoreTask::create(location, name, avcore::kTaskInvoke,
                                       std::move(body));
  if (!task)
    return -1;
  return task_queue_->PostTask(std::move(task));
}

int NoPlugin(const char* step) {
  AVCORE_LOG(LS_ERROR) << step << ": no plugin to call";
  return kReturnNoPlugin;
}

int32_t NativeLivePusher::EncoderInputFormat(
    const avcore::LivePusherConfig& cfg) {
  // Software encoding and the sharpener work on I420 in memory.
  const bool memory = cfg.encoderMode != 0 || (slots_.plugin(kSlotVideoSharp) &&
                                               cfg.useSharpForScreenPush);
  // The sharpener counts only when its plugin is present and useSharpForScreenPush is on. With
  // encoderMode 0 and an empty sharpener slot the flag changes nothing and the answer is the pixel
  // buffer.
  return memory ? avcore::kEncoderInputMemory
                : avcore::kEncoderInputPixelBuffer;
}

namespace {

void FetchCloudConfig(const std::string& package_name) {
  auto* client = avcore::CloudConfigManager::Instance();
  client->Init(0, NativeLivePusher::GetCacheDir());
  auto params = avcore::CloudConfigManager::MakeDefaultRequestParams();
  params.sdk_version = kSdkVersion;
  params.client_appid = package_name;
  client->Fetch(params, true, kCloudConfigTimeoutMs, true);
}

}  // namespace

void NativeLivePusher::InitCommon(const avcore::LivePusherConfig& config,
                                  avcore::LivePusherEventCallback callback,
                                  void* user_data) {
  events_.InitEventNotify(callback, user_data);
  {
    std::lock_guard<std::mutex> lock(config_mutex_);
    config_ = config;
    // Changes the stored copy, not the caller's struct: profile 23 with 32000 Hz is kept as 44100
    // Hz, while other profiles keep their rate.
    if (config_.audioEncoderProfile == 23 && config_.audioSample != 44100)
      config_.audioSample = 44100;
    // The encoding size starts as the push size whatever the caller gave: width 540 with
    // videoEncodingWidth 720 is stored as 540 for both.
    config_.videoEncodingWidth = config_.width;
    config_.videoEncodingHeight = config_.height;
  }
  // The explicit this is needed because the parameter hides the method, and the stored
  // configuration carries the adjustments above. config() locks the same mutex, so these calls
  // have to stay outside that block.
  looper_.SetQualityMode(this->config().qualityMode);
  looper_.bitrate_monitor()->SetConfig(this->config());
  // The SDK settings' package name; the application id stands in for it
  // when the application layer set none.
  const avcore::SDKCommonConfig* settings = avcore::SDKCommonConfig::Instance();
  std::string package_name = settings ? settings->package_name() : "";
  const avcore::CommonParams* common = avcore::CommonParams::Instance();
  if (package_name.empty() && common)
    package_name = common->GetAppId();
  FetchCloudConfig(package_name);
  // After the fetch: the crash capture's switch is in that configuration.
  if (!crash_manager_)
    crash_manager_ = std::make_shared<avcore::CrashManager>();
  crash_manager_->Init();
}

// Builds the camera pipeline on the calling thread. Arguments and state are checked before
// anything changes. A failure after that undoes the audio capture, clears the slots and returns
// the failing step's code; initialized_ is still false then, so another init isn't refused.
int NativeLivePusher::InitWithConfig(const avcore::LivePusherConfig& config,
                                     avcore::LivePusherEventCallback callback,
                                     void* user_data) {
  if (rtc::LogMessage::IsLoggable(rtc::LS_INFO)) {
    AVCORE_LOG(LS_INFO) << "sdk version=" << kSdkVersion
                        << ", pusher.obj=" << Address(this)
                        << ", do init with config= "
                        << avcore::DumpLivePusherConfig(config);
  }
  if (!callback) {
    AVCORE_LOG(LS_ERROR) << "initial with empty callback";
    return kReturnBadArgument;
  }
  if (initialized_) {
    AVCORE_LOG(LS_ERROR) << "initial, but status is illegal .";
    return kReturnInvalidState;
  }
  InitCommon(config, callback, user_data);

  std::shared_ptr<avcore::PluginInterface> audio_process;
  if (kUseAudioProcess)
    audio_process = slots_.CreateAndInit(kSlotAudioProcess);
  AVCORE_LOG(LS_INFO) << "audio capture plugin="
                      << Address(kUseAudioCapture ? audio_process.get()
                                                  : nullptr)
                      << ", use=" << int{kUseAudioCapture};
  std::shared_ptr<avcore::PluginInterface> audio_device;
  if (kUseAudioCapture) {
    audio_device = slots_.CreateAndInit(kSlotAudioDevice);
    int r = audio_capture_.Init();
    if (r != 0) {
      audio_capture_.Uninit();
      AVCORE_LOG(LS_ERROR) << "InitWithConfig InitAudioCapture return " << r;
      slots_.Clear();
      return r;
    }
    r = audio_capture_.Start(true, true);
    if (r != 0) {
      // By this point Init has succeeded, so capture is stopped and then released; the failure
      // branch above only has to release it.
      audio_capture_.Stop();
      audio_capture_.Uninit();
      AVCORE_LOG(LS_ERROR) << "InitWithConfig StartAudioCapture return " << r;
      slots_.Clear();
      return r;
    }
  }
  // Captured audio flows from the device to the processor. The link is made only when both plugins
  // exist; lacking one isn't an error here.
  if (audio_device && audio_process) {
    micro_core_.LinkSourceDest(audio_device, audio_process, nullptr);
  }

  auto capture = slots_.CreateAndInit(kSlotCaptureVideo);
  AVCORE_LOG(LS_INFO) << "live player plugin init";
  slots_.CreateAndInit(kSlotLivePlayer);
  AVCORE_LOG(LS_INFO) << "video render plugin init";
  auto render = slots_.CreateAndInit(kSlotVideoRender);
  AVCORE_LOG(LS_INFO) << "video detector plugin init";
  auto detect = slots_.CreateAndInit(kSlotVideoDetect);
  AVCORE_LOG(LS_INFO) << "audio encoder plugin init";
  slots_.CreateAndInit(kSlotAudioEncoder);
  AVCORE_LOG(LS_INFO) << "video encoder plugin init";
  slots_.CreateAndInit(kSlotVideoEncoder);

  // Video runs from capture through the detector to render. The player and the two encoders are
  // created but not linked here, and the second link is tried only if the first succeeded.
  int ret = micro_core_.LinkSourceDest(capture, detect, nullptr);
  if (ret == 0)
    ret = micro_core_.LinkSourceDest(detect, render, nullptr);
  if (ret != 0) {
    AVCORE_LOG(LS_ERROR) << "InitWithConfig() LinkSourceDest is fail. ret "
                         << ret;
    audio_capture_.Stop();
    audio_capture_.Uninit();
    slots_.Clear();
    return ret;
  }

  if (this->config().requireGLSharedContext)
    preview_.InitVideoRender(true);
  FinishInit();
  AVCORE_LOG(LS_INFO) << "pusher init with config success, obj"
                      << Address(this);
  return kReturnSuccess;
}

std::vector<std::shared_ptr<avcore::PluginInterface>>
NativeLivePusher::GetPluginList() {
  return slots_.List();
}

// Both init paths end here, once their plugins are built. The looper starts last, after
// initialized_ is set, so it doesn't begin on a half-built engine.
void NativeLivePusher::FinishInit() {
  state_ = kInitialized;
  events_.SetRestarting(false);
  events_.NotifyEvent(kEventInitialized);
  initialized_ = true;
  looper_.Start();
}

// Returns an error when nothing is initialised, which turns a second call into a no-op and lets
// the destructor call it in any case. The teardown runs on the pusher queue while the caller
// waits.
int NativeLivePusher::UnInit() {
  if (!initialized_) {
    AVCORE_LOG(LS_ERROR) << "UnInit return invalid state";
    return kReturnInvalidState;
  }
  // A stopped queue never reports success.
  int result = kReturnInvalidState;
  task_queue_->InvokeInternal(RTC_FROM_HERE, [&] { result = UnInitBody(); });
  // The events the teardown raised, and those of calls posted before it,
  // wait on the queue behind it: deliver them now, so that none reaches
  // the application after UnInit has returned.
  task_queue_->InvokeInternal(RTC_FROM_HERE, [] {});
  return result;
}

// Background music, the looper and audio capture stop first, then the preview, and only then are
// the plugins they work with uninitialised. Errors from audio capture are logged but don't cut the
// teardown short, so it returns success once it has run through.
int NativeLivePusher::UnInitBody() {
  AVCORE_LOG(LS_VERBOSE) << "UnInit";
  audio_.stopBGMInternal();
  looper_.Stop();
  int r = audio_capture_.Stop();
  if (r != 0)
    AVCORE_LOG(LS_ERROR) << "UnInit StopAudioCapture return " << r;
  r = audio_capture_.Uninit();
  if (r != 0)
    AVCORE_LOG(LS_ERROR) << "UnInit UninitAudioCapture return " << r;
  if (state_ == kPreviewing)
    preview_.StopInternal();
  // The canvas plugin leaves its GL objects to whoever attached them.
  if (slots_.plugin(kSlotVideoCanvas))
    canvas_.Uninit();
  AVCORE_LOG(LS_VERBOSE) << "uninit UnregService";
  slots_.UnInitAll();
  crash_manager_.reset();
  // Waits for a hook call in flight; the bridges stay for a later init.
  hooks_.ResetUserData();
  state_ = kIdle;
  initialized_ = false;
  AVCORE_LOG(LS_VERBOSE) << "UnInit return TAVO_COMMON_RETURN_SUCCESS";
  return kReturnSuccess;
}

int NativeLivePusher::InvokeSync(const rtc::Location& location,
                                 std::function<int()> body) {
  // A queue that no longer runs never reports success.
  int result = kReturnInvalidState;
  // Capturing by reference works because this call blocks until the body is done. The body's
  // return value is handed back unchanged.
  task_queue_->InvokeInternal(location, [&] { result = body(); });
  return result;
}

// Clears the data tasks waiting on a plugin's queue, then resets the queue's monitor. A null
// plugin, one without a queue and a queue without a monitor are all accepted.
void DrainPlugin(const std::shared_ptr<avcore::PluginInterface>& p) {
  if (!p)
    return;
  auto queue = p->GetTaskQueue();
  if (!queue)
    return;
  queue->ClearDataTasks();
  if (queue->monitor())
    queue->monitor()->Reset();
}

int NativeLivePusher::StartPreview(void* view,
                                   int width,
                                   int height,
                                   bool sync) {
  AVCORE_LOG(LS_VERBOSE) << "StartPreview view " << view << ", width " << width
                         << ", height " << height << ", sync " << int{sync};
  if (sync) {
    // A synchronous start reports what the preview did; the posted one below reports only whether
    // it was queued, so a later failure doesn't show in its result. The view pointer has to stay
    // valid until the task has run.
    return NormaliseResult(InvokeSync(RTC_FROM_HERE, [=, this] {
      return preview_.StartBody(view, width, height);
    }));
  }
  return Post(RTC_FROM_HERE, "NativeLivePusher",
              [=, this] { preview_.StartBody(view, width, height); });
}

int NativeLivePusher::StopPreview() {
  AVCORE_LOG(LS_INFO) << "StopPreview";
  return Post(RTC_FROM_HERE, "NativeLivePusher", [this] {
    // Checked inside the task rather than before posting, so a start that was queued just before
    // has already run and does get stopped.
    if (initialized_ && state_ == kPreviewing) {
      preview_.StopInternal();
      events_.SetRestarting(false);
    } else {
      AVCORE_LOG(LS_WARNING) << "StopPreviewInternal return invalid param";
    }
  });
}

std::shared_ptr<avcore::PluginInterface> NativeLivePusher::PushOutput() {
  return session_.PushOutput();
}

std::shared_ptr<avcore::OutputControl> NativeLivePusher::PushOutputControl() {
  return session_.PushOutputControl();
}

void NativeLivePusher::RaiseEvent(uint64_t event_id,
                                  int32_t value0,
                                  int32_t value1,
                                  int32_t value2,
                                  int32_t value3) {
  events_.NotifyEvent(event_id, value0, value1, value2, value3);
}

void NativeLivePusher::RaiseTextEvent(uint64_t event_id,
                                      int32_t value0,
                                      const std::string& text) {
  // value0 and four zeros fill the int values and the fifth zero the 64-bit one, as
  // LivePusherCallbackData lays them out; the text comes after them.
  events_.NotifyEvent(event_id, value0, 0, 0, 0, 0, 0, text);
}

void NativeLivePusher::RaiseContextEvent(uint64_t event_id, int64_t context) {
  events_.NotifyEvent(event_id, 0, 0, 0, 0, 0, context);
}

void NativeLivePusher::StopPushForPreview() {
  if (session_.is_pushing())
    session_.StopPushInternal();
}

}  // namespace engine

namespace engine {

// The stream mode's life cycle, run by its part.

int NativeLivePusher::InitStream(const avcore::LivePusherConfig& config,
                                 avcore::LivePusherEventCallback callback,
                                 void* user_data) {
  AVCORE_LOG(LS_VERBOSE) << "InitStream sdk version=" << GetSdkVersion();
  if (!callback) {
    AVCORE_LOG(LS_ERROR) << "InitStream initial with empty callback";
    return kReturnBadArgument;
  }
  if (initialized_) {
    AVCORE_LOG(LS_ERROR) << "InitVideoStream return invalid state";
    return kReturnInvalidState;
  }
  if (rtc::LogMessage::IsLoggable(rtc::LS_INFO)) {
    AVCORE_LOG(LS_INFO) << "InitStream config="
                        << avcore::DumpLivePusherConfig(config);
  }
  InitCommon(config, callback, user_data);
  // On failure FinishInit is skipped, so the initialized event isn't raised and the error goes
  // straight to the caller.
  const int result = stream_mode_.Build();
  if (result != 0)
    return result;
  FinishInit();
  AVCORE_LOG(LS_VERBOSE) << "InitStream return " << result;
  return result;
}

void NativeLivePusher::DestroyStream() {
  task_queue_->InvokeInternal(RTC_FROM_HERE, [this] {
    // When the stream part declines, the crash manager and the state stay as they were.
    if (!stream_mode_.Destroy())
      return;
    crash_manager_.reset();
    state_ = kIdle;
  });
}

int NativeLivePusher::StartPushStream(const char* url) {
  // The stream calls block until the pusher queue has run them, which is why url can be captured
  // by reference.
  return InvokeSync(RTC_FROM_HERE,
                    [&] { return session_.StartPushStreamInternal(url); });
}

int NativeLivePusher::StartPreviewStream(void* view,
                                         int width,
                                         int height,
                                         bool full) {
  return InvokeSync(RTC_FROM_HERE, [&] {
    return stream_mode_.StartPreview(view, width, height, full);
  });
}

int NativeLivePusher::StopPreviewStream() {
  return InvokeSync(RTC_FROM_HERE,
                    [this] { return stream_mode_.StopPreview(); });
}

int NativeLivePusher::StopPushStream() {
  return InvokeSync(RTC_FROM_HERE, [this] { return stream_mode_.StopPush(); });
}

// Push control, run by the push session.

int NativeLivePusher::StartPush(const char* url, bool sync) {
  // The push calls don't move to the queue here; the session gets them on the caller's thread,
  // together with the sync flag where there is one.
  return session_.StartPush(url, sync);
}

int NativeLivePusher::StopPush() {
  return session_.StopPush();
}

void NativeLivePusher::AbortConnect() {
  session_.AbortConnect();
}

int NativeLivePusher::Restart(bool sync, int delay_ms) {
  return session_.Restart(sync, delay_ms);
}

int NativeLivePusher::ReconnectPush(const char* url, bool sync) {
  return session_.ReconnectPush(url, sync);
}

int NativeLivePusher::Pause() {
  return session_.Pause();
}

int NativeLivePusher::Resume(bool sync) {
  return session_.Resume(sync);
}

void NativeLivePusher::SetQualityMode(int mode) {
  // The queue keeps the change in order with other engine work. The 0 is there only because
  // InvokeSync takes a body that returns int.
  InvokeSync(RTC_FROM_HERE, [this, mode] {
    looper_.SetQualityMode(mode);
    return 0;
  });
}

// Process-wide log settings and common parameters.

void NativeLivePusher::SetLogLevel(int level) {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  // Repeating the current level is a no-op. A new one goes to both the log and the console, and
  // the stored console switch is passed along so that it stays as it was.
  if (level == g_log_level)
    return;
  g_log_level = level;
  DuvLogAdapter::SetLevel(LogAdapter::LogAdapterImpl::Instance(), level);
  LogAdapter::LogAdapterImpl::SetConsoleLevel(
      LogAdapter::LogAdapterImpl::Instance(), g_console_enabled, level);
}

void NativeLivePusher::SetConsoleEnabled(bool enabled) {
  AVCORE_LOG(LS_INFO) << "SetConsoleEnabled";
  std::lock_guard<std::mutex> lock(g_log_mutex);
  g_console_enabled = enabled;
  // Uses the stored level: after SetLogLevel(5), enabling the console passes 5, and without an
  // earlier change it passes the initial 3.
  LogAdapter::LogAdapterImpl::SetConsoleLevel(
      LogAdapter::LogAdapterImpl::Instance(), enabled, g_log_level);
}

bool NativeLivePusher::SetLogPath(const std::string& folder,
                                  int max_part_size_kb) {
  int level;
  {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    level = g_log_level;
  }
  return DuvLogAdapter::Init(LogAdapter::LogAdapterImpl::Instance(),
                             folder.c_str(), level, max_part_size_kb);
}

void NativeLivePusher::SetCommonParamsCachePath(const std::string& folder) {
  if (auto* params = avcore::CommonParams::Instance())
    params->SetCacheLogPath(folder);
}

void NativeLivePusher::SetCommonParams(
    const std::map<std::string, std::string>& params) {
  if (auto* common = avcore::CommonParams::Instance())
    common->SetParams(params);
}

}  // namespace engine
