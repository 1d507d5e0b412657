#include "pusher/native_live_pusher.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <utility>

#include "base/rtc_base/logging.h"
#include "core/callback_list.h"
#include "core/cloud_config.h"
#include "core/common_params.h"
#include "core/core_log.h"
#include "core/event_msg.h"
#include "core/event_report.h"
#include "pusher/crash_manager.h"
#include "pusher/engine_plugins.h"

namespace engine {

namespace {

constexpr char kSdkVersion[] = "4.4.8";
constexpr char kPusherQueueName[] = "live_pusher_tid";
constexpr int kLooperPeriodMs = 1000;
constexpr int32_t kCloudConfigTimeoutMs = 300;

// Per plugin type id: which per-queue measurements the statistics pass
// takes.
constexpr bool kStatisticsTable[kStatisticsRows][kStatisticsColumns] = {
    {0, 0, 1, 0, 1, 0, 1, 1},  // 0 audio device
    {0, 0, 1, 0, 1, 0, 1, 1},  // 1 audio process
    {0, 0, 0, 0, 0, 0, 1, 1},  // 2 live player
    {1, 0, 1, 0, 1, 0, 1, 1},  // 3 audio encoder
    {0, 0, 0, 0, 0, 1, 1, 1},  // 4 video capture
    {0, 1, 0, 1, 0, 1, 1, 1},  // 5 video encoder
    {0, 1, 0, 1, 0, 1, 1, 1},  // 6 video render
    {0, 0, 0, 0, 0, 0, 1, 1},  // 7 video canvas
    {1, 0, 0, 0, 0, 0, 1, 1},  // 8
    {0, 1, 0, 0, 0, 1, 1, 1},  // 9 custom video
    {0, 0, 0, 0, 0, 0, 0, 0},  // 10
    {1, 1, 0, 1, 1, 1, 1, 1},  // 11 nubo pusher
    {1, 1, 0, 1, 1, 1, 1, 1},  // 12 rtmp pusher
    {0, 0, 0, 1, 0, 1, 1, 1},  // 13 video detect
    {0, 0, 0, 0, 0, 0, 1, 1},  // 14 video sharp
};

std::string Address(const void* p) {
  std::ostringstream out;
  out << p;
  return out.str();
}

}  // namespace

const int NativeLivePusher::kSlotTypeIds[kPluginSlotCount] = {
    kAudioDevicePlugin,  kAudioProcessPlugin, kLivePlayerPlugin,
    kAudioEncoderPlugin, kCaptureVideoPlugin, kVideoEncoderPlugin,
    kVideoRenderPlugin,  kVideoCanvasPlugin,  kNuboPusherPlugin,
    kCustomVideoPlugin,  kRtmpPusherPlugin,   kVideoDetectPlugin,
    kVideoSharpPlugin,
};

}  // namespace engine

namespace avcore {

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

NativeLivePusher::NativeLivePusher() {
  avcore::SetEventReportCore(&micro_core_);
  task_queue_ = std::make_shared<avcore::SerialTaskQueue>(
      avcore::SerialTaskQueue::kModeOwnThread, kPusherQueueName, nullptr,
      nullptr);
  state_ = kIdle;
  std::copy(&kStatisticsTable[0][0],
            &kStatisticsTable[0][0] + kStatisticsRows * kStatisticsColumns,
            &statistics_table_[0][0]);
  AVCORE_LOG(LS_INFO) << "create native live pusher=" << Address(this)
                      << ", task.queue=" << Address(task_queue_.get())
                      << ", task.queue.tid=";
}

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
  avcore::ClearEventReportCore(&micro_core_);
  AVCORE_LOG(LS_INFO) << "release native pusher=" << Address(this);
}

std::string NativeLivePusher::GetSdkVersion() {
  return kSdkVersion;
}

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
    // Library folder); create the chain, the last one private.
    for (size_t pos = strlen(home) + 1;
         (pos = path.find('/', pos)) != std::string::npos; ++pos) {
      const std::string part = path.substr(0, pos);
      if (pos + 1 < path.size())
        mkdir(part.c_str(), 0755);
    }
    const int ret = mkdir(path.c_str(), 0700);
    AVCORE_LOG(LS_INFO) << "mkdir for " << path << ", ret=" << ret;
  }
  return path;
}

bool NativeLivePusher::StatisticsSelected(int type_id, int column) const {
  if (type_id < 0 || type_id >= kStatisticsRows || column < 0 ||
      column >= kStatisticsColumns)
    return false;
  return statistics_table_[type_id][column];
}

avcore::LivePusherConfig NativeLivePusher::config() const {
  std::lock_guard<std::mutex> lock(config_mutex_);
  return config_;
}

std::shared_ptr<avcore::PluginInterface> NativeLivePusher::plugin(Slot slot) {
  std::lock_guard<std::mutex> lock(plugins_mutex_);
  return plugins_[slot];
}

std::vector<std::shared_ptr<avcore::PluginInterface>>
NativeLivePusher::GetPluginList() {
  std::lock_guard<std::mutex> lock(plugins_mutex_);
  return {plugins_.begin(), plugins_.end()};
}

std::shared_ptr<avcore::PluginInterface> NativeLivePusher::CreateAndInit(
    Slot slot) {
  auto p = CreatePlugin(kSlotTypeIds[slot], &micro_core_);
  if (!p) {
    AVCORE_LOG(LS_WARNING) << "no plugin of type " << kSlotTypeIds[slot];
  }
  std::shared_ptr<avcore::PluginInterface> old;
  {
    std::lock_guard<std::mutex> lock(plugins_mutex_);
    old = std::exchange(plugins_[slot], p);
  }
  // A replaced plugin must not keep its queue running unowned.
  if (old && !old->uninited())
    old->UnInit();
  // A new set of plugins needs its own sweep at UnInit.
  plugins_uninited_ = false;
  if (p)
    p->Init();
  return p;
}

void NativeLivePusher::FetchCloudConfig(const std::string& package_name) {
  auto* client = avcore::CloudConfigManager::Instance();
  client->Init(0, GetCacheDir());
  auto params = avcore::CloudConfigManager::MakeDefaultRequestParams();
  params.sdk_version = kSdkVersion;
  params.client_appid = package_name;
  client->Fetch(params, true, kCloudConfigTimeoutMs, true);
}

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
  InitEventNotify(callback, user_data);
  {
    std::lock_guard<std::mutex> lock(config_mutex_);
    config_ = config;
    if (config_.audioEncoderProfile == 23 && config_.audioSample != 44100)
      config_.audioSample = 44100;
    config_.videoEncodingWidth = config_.width;
    config_.videoEncodingHeight = config_.height;
  }
  SetQualityModeBody(this->config().qualityMode);
  bitrate_monitor_->SetConfig(this->config());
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

  std::shared_ptr<avcore::PluginInterface> audio_process;
  if (use_audio_process_)
    audio_process = CreateAndInit(kSlotAudioProcess);
  AVCORE_LOG(LS_INFO) << "audio capture plugin="
                      << Address(use_audio_capture_ ? audio_process.get()
                                                    : nullptr)
                      << ", use=" << int{use_audio_capture_};
  std::shared_ptr<avcore::PluginInterface> audio_device;
  if (use_audio_capture_) {
    audio_device = CreateAndInit(kSlotAudioDevice);
    int r = InitAudioCapture();
    if (r != 0) {
      UninitAudioCapture();
      AVCORE_LOG(LS_ERROR) << "InitWithConfig InitAudioCapture return " << r;
      UndoInit();
      return r;
    }
    r = StartAudioCapture(true, true);
    if (r != 0) {
      StopAudioCapture();
      UninitAudioCapture();
      AVCORE_LOG(LS_ERROR) << "InitWithConfig StartAudioCapture return " << r;
      UndoInit();
      return r;
    }
  }
  if (audio_device && audio_process) {
    micro_core_.LinkSourceDest(audio_device, audio_process, nullptr);
  }

  auto capture = CreateAndInit(kSlotCaptureVideo);
  AVCORE_LOG(LS_INFO) << "live player plugin init";
  CreateAndInit(kSlotLivePlayer);
  AVCORE_LOG(LS_INFO) << "video render plugin init";
  auto render = CreateAndInit(kSlotVideoRender);
  AVCORE_LOG(LS_INFO) << "video detector plugin init";
  auto detect = CreateAndInit(kSlotVideoDetect);
  AVCORE_LOG(LS_INFO) << "audio encoder plugin init";
  CreateAndInit(kSlotAudioEncoder);
  AVCORE_LOG(LS_INFO) << "video encoder plugin init";
  CreateAndInit(kSlotVideoEncoder);

  int ret = micro_core_.LinkSourceDest(capture, detect, nullptr);
  if (ret == 0)
    ret = micro_core_.LinkSourceDest(detect, render, nullptr);
  if (ret != 0) {
    AVCORE_LOG(LS_ERROR) << "InitWithConfig() LinkSourceDest is fail. ret "
                         << ret;
    StopAudioCapture();
    UninitAudioCapture();
    UndoInit();
    return ret;
  }

  if (this->config().requireGLSharedContext)
    InitVideoRender(true);
  NotifyEvent(kEventInitialized);
  state_ = kInitialized;
  is_restarting_ = false;
  initialized_ = true;
  looper_task_ =
      task_queue_->StartLooperTask(kLooperPeriodMs, [this] { LivePush(); });
  AVCORE_LOG(LS_INFO) << "pusher init with config success, obj"
                      << Address(this);
  return kReturnSuccess;
}

void NativeLivePusher::UndoInit() {
  // Plugins that were created have running queues and links: take every one
  // down, then empty the slots so a retry starts clean.
  std::array<std::shared_ptr<avcore::PluginInterface>, kPluginSlotCount> built;
  {
    std::lock_guard<std::mutex> lock(plugins_mutex_);
    built.swap(plugins_);
  }
  for (const auto& p : built) {
    if (p)
      p->UnInit();
  }
  plugins_uninited_ = false;
}

int NativeLivePusher::UnInit() {
  if (!initialized_) {
    AVCORE_LOG(LS_ERROR) << "UnInit return invalid state";
    return kReturnInvalidState;
  }
  // A stopped queue never reports success.
  int result = kReturnInvalidState;
  task_queue_->InvokeInternal(RTC_FROM_HERE, [&] { result = UnInitBody(); });
  return result;
}

int NativeLivePusher::UnInitBody() {
  AVCORE_LOG(LS_VERBOSE) << "UnInit";
  if (looper_task_) {
    task_queue_->RemoveLooperTask(looper_task_);
    looper_task_.reset();
  }
  int r = StopAudioCapture();
  if (r != 0)
    AVCORE_LOG(LS_ERROR) << "UnInit StopAudioCapture return " << r;
  r = UninitAudioCapture();
  if (r != 0)
    AVCORE_LOG(LS_ERROR) << "UnInit UninitAudioCapture return " << r;
  if (state_ == kPreviewing)
    StopPreviewInternal();
  // The canvas plugin leaves its GL objects to whoever attached them.
  if (plugin(kSlotVideoCanvas))
    UninitVideoCanvas();
  AVCORE_LOG(LS_VERBOSE) << "uninit UnregService";
  UnInitAllPlugins();
  crash_manager_.reset();
  // Waits for a hook call in flight; the bridges stay for a later init.
  custom_filter_->ResetUserDataPtr();
  custom_detector_->ResetUserDataPtr();
  state_ = kIdle;
  initialized_ = false;
  AVCORE_LOG(LS_VERBOSE) << "UnInit return TAVO_COMMON_RETURN_SUCCESS";
  return kReturnSuccess;
}

void NativeLivePusher::UnInitAllPlugins() {
  if (plugins_uninited_)
    return;
  for (const auto& p : GetPluginList()) {
    if (p)
      p->UnInit();
  }
  plugins_uninited_ = true;
}

void NativeLivePusher::InitEventNotify(avcore::LivePusherEventCallback callback,
                                       void* user_data) {
  event_callback_ = callback;
  event_user_data_ = user_data;
  micro_core_.SetNotifyHandler(
      [this](std::shared_ptr<avcore::PluginMsg> msg) -> int {
        if (!msg)
          return kReturnBadArgument;
        return PluginMsgProcess(msg);
      });
}

void NativeLivePusher::ClearEventUserData() {
  event_user_data_ = nullptr;
}

void NativeLivePusher::NotifyEvent(uint64_t event_id,
                                   int32_t value0,
                                   int32_t value1,
                                   int32_t value2,
                                   int32_t value3,
                                   int32_t value4,
                                   int64_t value5,
                                   const std::string& text0,
                                   const std::string& text1) {
  micro_core_.NotifyMsg(std::make_shared<avcore::ExEventMsg>(
      event_id, value0, value1, value2, value3, value4, value5, text0, text1));
}

int NativeLivePusher::PluginMsgProcess(
    const std::shared_ptr<const avcore::PluginMsg>& msg) {
  if (!msg) {
    AVCORE_LOG(LS_ERROR) << "input is error in PluginMsgProcess";
    return kReturnBadArgument;
  }
  uint64_t event_id = kEventUnmapped;
  avcore::LivePusherCallbackData data;
  bool pass = true;
  switch (msg->type()) {
    case avcore::kPluginMsgExEvent: {
      auto* e = dynamic_cast<const avcore::ExEventMsg*>(msg.get());
      if (e) {
        event_id = e->event_id;
        std::copy(std::begin(e->values), std::end(e->values), data.values);
        data.value5 = e->value5;
        data.text0 = e->text0;
        data.text1 = e->text1;
      } else {
        pass = false;
      }
      break;
    }
    case avcore::kPluginMsgEventNotifyReq:
      pass = OnEventNotifyReq(*msg, &event_id);
      break;
    case avcore::kPluginMsgCaptureEventNotifyReq:
      pass = OnCaptureEventNotifyReq(*msg, &event_id);
      break;
    case avcore::kPluginMsgAudioEncoderStateRsp:
      return kReturnSuccess;
    case avcore::kPluginMsgVideoEncoderStateRsp:
      pass = OnVideoEncoderStateRsp(*msg, &event_id, &data);
      break;
    case avcore::kPluginMsgAudioPlayBGMReq:
      // Background music playout joins with the music operations; until
      // then the request is dropped either way.
      return kReturnSuccess;
    case avcore::kPluginMsgNuboQosBitrateUpdate:
      break;
    default:
      AVCORE_LOG(LS_INFO) << "event callback, evt.id=" << event_id;
      break;
  }
  const avcore::LivePusherEventCallback callback = event_callback_;
  void* const user_data = event_user_data_;
  if (!callback || !pass || !user_data)
    return kReturnSuccess;
  AVCORE_LOG(LS_VERBOSE) << "event callback, evt.id=" << event_id;
  if (event_id == kEventUnmapped) {
    AVCORE_LOG(LS_WARNING) << "msg type is unknow!";
    return kReturnBadArgument;
  }
  task_queue_->PostTask(avcore::CoreTask::create(
      RTC_FROM_HERE, "ExternMsgProcess", avcore::kTaskInvoke,
      [callback, event_id, data, user_data]() mutable {
        callback(static_cast<int>(event_id), data, user_data);
      }));
  return kReturnSuccess;
}

bool NativeLivePusher::OnEventNotifyReq(const avcore::PluginMsg& msg,
                                        uint64_t* event_id) {
  const auto read = GetPluginBindings().read_event_notify;
  const auto fields = read ? read(msg) : std::nullopt;
  if (!fields)
    return false;
  *event_id = fields->event_id;
  bool pass = true;
  if (is_restarting_) {
    const uint64_t e = fields->event_id;
    if (e < 0x30000000) {
      pass = false;
    } else if (e <= 0x30030900) {
      is_restarting_ = false;
    } else if (e == kEventPushStarted) {
      *event_id = kEventPushRestarted;
      is_restarting_ = false;
    } else {
      pass = false;
    }
  }
  if (fields->event_id == kEventDownToRtmp) {
    avcore::ReportEvent(avcore::kReportKindStream, avcore::kReportDuvDownToRtmp,
                        {{"errCode", std::to_string(fields->value)}});
  }
  AVCORE_LOG(LS_VERBOSE) << "OnEventNotifyReq type=," << fields->event_id
                         << ", throw=" << int{pass};
  return pass;
}

bool NativeLivePusher::OnCaptureEventNotifyReq(const avcore::PluginMsg& msg,
                                               uint64_t* event_id) {
  const auto read = GetPluginBindings().read_capture_event_notify;
  const auto fields = read ? read(msg) : std::nullopt;
  if (!fields)
    return false;
  bool pass = true;
  if (is_restarting_) {
    pass = fields->event_id - 0x30000000u <= 0x30900u;
    if (pass)
      is_restarting_ = false;
  }
  AVCORE_LOG(LS_VERBOSE) << "OnCaptureEventNotifyReq type=" << fields->event_id
                         << " , throw=" << int{pass};
  *event_id = fields->event_id;
  return pass;
}

bool NativeLivePusher::OnVideoEncoderStateRsp(
    const avcore::PluginMsg& msg,
    uint64_t* event_id,
    avcore::LivePusherCallbackData* data) {
  AVCORE_LOG(LS_INFO) << "VideoEncoderStateRsp";
  const PluginBindings bindings = GetPluginBindings();
  const auto fields = bindings.read_video_encoder_state
                          ? bindings.read_video_encoder_state(msg)
                          : std::nullopt;
  if (!fields)
    return false;
  const avcore::LivePusherConfig cfg = config();
  if (fields->state == kVideoEncoderError) {
    AVCORE_LOG(LS_ERROR) << "Video  Encode Error with "
                         << (cfg.videoHardEncoderCodec == 1 ? "H265" : "H264");
    avcore::ReportEvent(
        avcore::kReportKindStream, "videoEncoderError",
        {{"errCode", "268447750"},
         {"encoderErrorRet", std::to_string(fields->error_result)}});
    return false;
  }
  if (fields->state != kVideoEncoderFpsRequest || fields->target_fps <= 0)
    return false;
  const int32_t target = fields->target_fps;
  AVCORE_LOG(LS_VERBOSE) << "VideoEncoderStateRsp dstFps " << target;
  auto capture = plugin(kSlotCaptureVideo);
  if (!capture || !bindings.get_capture_fps || !bindings.set_capture_fps)
    return false;
  const int32_t current = bindings.get_capture_fps(*capture);
  const int32_t lowest = std::min(target, current);
  const int32_t next = lowest - 2;
  if (lowest < 3)
    return false;
  if (auto encoder = plugin(kSlotVideoEncoder)) {
    AVCORE_LOG(LS_VERBOSE) << "VideoEncoderStateRsp video_encoder_ Flush";
    if (bindings.flush_video_encoder)
      bindings.flush_video_encoder(*encoder);
  }
  AVCORE_LOG(LS_VERBOSE) << "VideoEncoderStateRsp SetFrameRate dstFps " << next;
  AVCORE_LOG(LS_INFO) << "SetFrameRate " << next;
  bindings.set_capture_fps(*capture, next);
  *event_id = kEventFpsChanged;
  data->values[0] = current;
  data->values[1] = next;
  if (next < cfg.minFps && !is_paused_)
    NotifyEvent(kEventFpsTooLow);
  return true;
}

int NativeLivePusher::Normalise(int result) {
  if (result == 0 || result == kReturnBadArgument ||
      result == kReturnInvalidState)
    return result;
  return -1;
}

int NativeLivePusher::InvokeSync(const rtc::Location& location,
                                 std::function<int()> body) {
  // A queue that no longer runs never reports success.
  int result = kReturnInvalidState;
  task_queue_->InvokeInternal(location, [&] { result = body(); });
  return result;
}

int NativeLivePusher::PostAsync(const rtc::Location& location,
                                std::function<void()> body) {
  auto task = avcore::CoreTask::create(location, "NativeLivePusher",
                                       avcore::kTaskInvoke, std::move(body));
  if (!task)
    return -1;
  return task_queue_->PostTask(std::move(task));
}

void NativeLivePusher::Drain(
    const std::shared_ptr<avcore::PluginInterface>& p) {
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
    return Normalise(InvokeSync(RTC_FROM_HERE, [=, this] {
      return StartPreviewBody(view, width, height);
    }));
  }
  return PostAsync(RTC_FROM_HERE,
                   [=, this] { StartPreviewBody(view, width, height); });
}

int NativeLivePusher::StopPreview() {
  AVCORE_LOG(LS_INFO) << "StopPreview";
  return PostAsync(RTC_FROM_HERE, [this] {
    if (initialized_ && state_ == kPreviewing) {
      StopPreviewInternal();
      is_restarting_ = false;
    } else {
      AVCORE_LOG(LS_WARNING) << "StopPreviewInternal return invalid param";
    }
  });
}

int NativeLivePusher::StartPreviewBody(void* view, int width, int height) {
  AVCORE_LOG(LS_INFO) << "startPreview";
  if (!initialized_ || state_ != kInitialized) {
    AVCORE_LOG(LS_ERROR) << "startPreview return invalid state";
    return kReturnInvalidState;
  }
  if (config().audioOnly) {
    state_ = kPreviewing;
    return kReturnSuccess;
  }
  preview_view_ = view;
  preview_width_ = width;
  preview_height_ = height;
  return Normalise(StartPreviewInternal());
}

int NativeLivePusher::StartPreviewInternal() {
  AVCORE_LOG(LS_INFO) << "start preview internal";
  avbase::CallbackList undo;
  int r = InitVideoCapture();
  if (r != 0) {
    AVCORE_LOG(LS_ERROR) << "startPreview InitVideoCapture return result " << r;
    undo.RunAll();
    return r;
  }
  undo.push_back([this] { UnInitVideoCapture(); });
  if (InitVideoRender(true) != 0) {
    AVCORE_LOG(LS_ERROR) << "startPreview return result " << -1;
    undo.RunAll();
    return -1;
  }
  undo.push_back([this] { UnInitVideoRender(); });
  r = StartVideoCapture();
  if (r != 0) {
    AVCORE_LOG(LS_ERROR) << "startPreview return result " << r;
    undo.RunAll();
    return r;
  }
  undo.push_back([this] { StopVideoCapture(); });
  NotifyEvent(kEventPreviewStarted);
  undo.clear();
  state_ = kPreviewing;
  AVCORE_LOG(LS_INFO) << "start preview success result " << 0;
  return kReturnSuccess;
}

int NativeLivePusher::StopPreviewInternal() {
  AVCORE_LOG(LS_INFO) << "StopPreviewInternal";
  if (is_pushing_)
    StopPushInternal();
  int r = StopVideoCapture();
  if (r != 0)
    AVCORE_LOG(LS_ERROR) << "StopVideoCapture return " << r;
  r = UnInitVideoCapture();
  if (r != 0)
    AVCORE_LOG(LS_ERROR) << "UnInitVideoCapture return " << r;
  r = UnInitVideoRender();
  if (r != 0)
    AVCORE_LOG(LS_ERROR) << "UnInitVideoRender return " << r;
  NotifyEvent(kEventPreviewStopped);
  state_ = kInitialized;
  AVCORE_LOG(LS_VERBOSE) << "StopPreviewInternal return result " << r;
  return r;
}

int NativeLivePusher::InitVideoCapture() {
  AVCORE_LOG(LS_INFO) << "InitVideoCapture";
  auto capture = plugin(kSlotCaptureVideo);
  const auto init = GetPluginBindings().capture_init;
  if (!capture || !init)
    return 0;
  const avcore::LivePusherConfig cfg = config();
  CaptureParams params;
  params.camera_position = cfg.cameraPosition;
  params.width = cfg.width;
  params.height = cfg.height;
  params.fps = cfg.fps;
  params.orientation = cfg.orientation;
  params.reserved = cfg.reserved;
  params.auto_focus = cfg.autoFocus;
  params.flash = cfg.flash;
  return init(*capture, params);
}

int NativeLivePusher::UnInitVideoCapture() {
  AVCORE_LOG(LS_INFO) << "UnInitVideoCapture";
  auto capture = plugin(kSlotCaptureVideo);
  if (!capture)
    return 0;
  Drain(capture);
  // The render plugin's frame view goes with the capture; the view itself
  // is released by the render teardown.
  frame_view_ids_.erase(capture->id());
  const auto destroy = GetPluginBindings().capture_destroy;
  return destroy ? destroy(*capture) : 0;
}

int NativeLivePusher::StartVideoCapture() {
  auto capture = plugin(kSlotCaptureVideo);
  if (!capture)
    return 0;
  auto it = frame_view_ids_.find(capture->id());
  const int32_t view_id = it == frame_view_ids_.end() ? -1 : it->second;
  AVCORE_LOG(LS_INFO) << "startVideoCapture";
  const auto start = GetPluginBindings().capture_start;
  return start ? start(*capture, view_id) : 0;
}

int NativeLivePusher::StopVideoCapture() {
  AVCORE_LOG(LS_INFO) << "stopVideoCapture";
  auto capture = plugin(kSlotCaptureVideo);
  const auto stop = GetPluginBindings().capture_stop;
  return capture && stop ? stop(*capture) : 0;
}

int NativeLivePusher::InitVideoRender(bool preview) {
  const avcore::LivePusherConfig cfg = config();
  if (cfg.audioOnly || canvas_mode_ == 1)
    return 0;
  auto render = plugin(kSlotVideoRender);
  if (!render)
    return 0;
  RenderSetup setup;
  setup.view = preview_view_;
  setup.width = cfg.width;
  setup.height = cfg.height;
  if (preview_width_ * static_cast<int64_t>(preview_height_) > 0) {
    setup.view_width = preview_width_;
    setup.view_height = preview_height_;
  }
  setup.fps = cfg.fps;
  setup.pixel_format = cfg.encoderMode != 0 || (plugin(kSlotVideoSharp) &&
                                                cfg.useSharpForScreenPush)
                           ? 5
                           : 3;
  setup.preview = preview;
  setup.push_mirror = cfg.pushMirror;
  setup.preview_mirror = cfg.previewMirror;
  setup.display_mode = cfg.displayMode;
  const PluginBindings bindings = GetPluginBindings();
  // The render plugin creates the filter while it sets up and attaches it
  // to the views it adds then: the filter goes in first.
  if (bindings.set_render_filter)
    bindings.set_render_filter(*render, custom_filter_);
  const auto render_setup = bindings.render_setup;
  if (render_setup) {
    const int r = render_setup(*render, &setup);
    if (r != 0 || setup.gl_context == 0) {
      AVCORE_LOG(LS_ERROR) << "video.render=" << Address(this)
                           << " attach gl context ailure .";
      return -1;
    }
  }
  NotifyEvent(kEventGlContextAttached, 0, 0, 0, 0, 0, setup.gl_context);
  if (bindings.set_snapshot_callback)
    bindings.set_snapshot_callback(*render, snapshot_callback_);
  if (setup.frame_view_id != -1) {
    auto source = plugin(kSlotCaptureVideo);
    if (!source)
      source = plugin(kSlotCustomVideo);
    if (source)
      frame_view_ids_[source->id()] = setup.frame_view_id;
  }
  if (auto detect = plugin(kSlotVideoDetect)) {
    if (bindings.set_detector)
      bindings.set_detector(*detect, custom_detector_, cfg.width, cfg.height);
  }
  canvas_mode_ = 1;
  return 0;
}

int NativeLivePusher::UnInitVideoRender() {
  AVCORE_LOG(LS_INFO) << "UnInitVideoRender";
  auto render = plugin(kSlotVideoRender);
  if (config().audioOnly || !render)
    return 0;
  Drain(render);
  const auto teardown = GetPluginBindings().render_teardown;
  const int r = teardown ? teardown(*render) : 0;
  NotifyEvent(kEventGlContextDetached);
  if (auto detect = plugin(kSlotVideoDetect)) {
    Drain(detect);
    if (const auto release = GetPluginBindings().release_detector)
      release(*detect);
  }
  canvas_mode_ = 0;
  AVCORE_LOG(LS_VERBOSE) << "uninit_video_render return " << r;
  return r;
}

int NativeLivePusher::SetCustomFilter(void* user_data,
                                      CustomFilterBridge::CreateFn create,
                                      CustomFilterBridge::ProcessFn process,
                                      CustomFilterBridge::DestroyFn destroy) {
  return custom_filter_->SetCallbacks(user_data, create, process, destroy);
}

int NativeLivePusher::SetCustomDetector(
    void* user_data,
    CustomDetectorBridge::CreateFn create,
    CustomDetectorBridge::ProcessFn process,
    CustomDetectorBridge::DestroyFn destroy) {
  return custom_detector_->SetCallbacks(user_data, create, process, destroy);
}

int NativeLivePusher::SetAudioDataObserver(AudioObserverBridge::DataFn fn,
                                           void* user_data) {
  std::shared_ptr<AudioObserverBridge> observer;
  {
    std::lock_guard<std::mutex> lock(observer_mutex_);
    if (!audio_observer_)
      audio_observer_ = std::make_shared<AudioObserverBridge>();
    observer = audio_observer_;
  }
  observer->Set(fn, user_data);
  auto device = plugin(kSlotAudioDevice);
  const auto reg = GetPluginBindings().register_audio_observer;
  if (device && reg)
    reg(*device, observer);
  return 0;
}

int NativeLivePusher::InitVideoCanvas() {
  auto canvas = plugin(kSlotVideoCanvas);
  if (!canvas) {
    AVCORE_LOG(LS_ERROR) << "InitVideoCanvas():input is error.";
    return kReturnBadArgument;
  }
  const avcore::LivePusherConfig cfg = config();
  if (cfg.audioOnly || canvas_mode_ == 1)
    return 0;
  const PluginBindings bindings = GetPluginBindings();
  const int64_t context =
      bindings.canvas_attach ? bindings.canvas_attach(*canvas) : 0;
  if (context == 0) {
    AVCORE_LOG(LS_ERROR) << "attach gl context attach gl context failure .";
    return -1;
  }
  NotifyEvent(kEventGlContextAttached, 0, 0, 0, 0, 0, context);
  const int r = bindings.canvas_init
                    ? bindings.canvas_init(*canvas, cfg.encoderMode ? 5 : 3,
                                           cfg.videoEncodingWidth,
                                           cfg.videoEncodingHeight)
                    : 0;
  if (r != 0) {
    AVCORE_LOG(LS_ERROR) << "initVideoCanavas failure " << r;
    return r;
  }
  canvas_mode_ = 1;
  AVCORE_LOG(LS_INFO) << "initVideoCanavas success";
  return 0;
}

void NativeLivePusher::Snapshot(int32_t count, int32_t interval_ms) {
  auto render = plugin(kSlotVideoRender);
  if (!initialized_ || config().audioOnly || !render) {
    AVCORE_LOG(LS_INFO) << "Snapshot invalid state";
    return;
  }
  if (state_ != kPreviewing) {
    AVCORE_LOG(LS_WARNING) << "Snapshot return invalid state";
    return;
  }
  AVCORE_LOG(LS_INFO) << "Snapshot() count " << count << ", interval "
                      << interval_ms;
  if (const auto snapshot = GetPluginBindings().render_snapshot)
    snapshot(*render, count, interval_ms);
}

int NativeLivePusher::SetSnapshotCallback(SnapshotCallback::Fn fn,
                                          void* user_data) {
  snapshot_callback_->Set(fn, user_data);
  return 0;
}

AudioCaptureParams NativeLivePusher::AudioParams() const {
  const avcore::LivePusherConfig cfg = config();
  AudioCaptureParams params;
  params.sample_rate = cfg.audioSample;
  params.channels = cfg.audioChannel;
  params.format = cfg.audioFormat;
  params.scene = cfg.audioScene;
  params.session_restriction = cfg.audioSessionOperationRestriction;
  params.headset_on = cfg.headSetOn;
  return params;
}

int NativeLivePusher::InitAudioCapture() {
  AVCORE_LOG(LS_INFO) << "InitAudioCapture";
  if (config().videoOnly)
    return 0;
  auto device = plugin(kSlotAudioDevice);
  auto process = plugin(kSlotAudioProcess);
  const auto init = GetPluginBindings().audio_init;
  if ((!device && !process) || !init)
    return 0;
  const int r = init(device.get(), process.get(), AudioParams());
  if (r != 0)
    AVCORE_LOG(LS_ERROR) << "InitAudioCapture init fail. result: " << r;
  return r;
}

int NativeLivePusher::UninitAudioCapture() {
  AVCORE_LOG(LS_INFO) << "UninitAudioCapture";
  auto device = plugin(kSlotAudioDevice);
  auto process = plugin(kSlotAudioProcess);
  if (config().videoOnly || (!device && !process))
    return 0;
  Drain(device);
  Drain(process);
  const auto uninit = GetPluginBindings().audio_uninit;
  const int r = uninit ? uninit(device.get(), process.get()) : 0;
  AVCORE_LOG(LS_INFO) << "uninit audio capture result " << r;
  return r;
}

int NativeLivePusher::StartAudioCapture(bool start_device, bool start_playout) {
  AVCORE_LOG(LS_INFO) << "StartAudioCapture";
  if (config().videoOnly)
    return 0;
  auto device = plugin(kSlotAudioDevice);
  auto process = plugin(kSlotAudioProcess);
  const auto start = GetPluginBindings().audio_start;
  if (!device || !process || !start)
    return 0;
  return start(device.get(), process.get(), AudioParams(), start_device,
               start_playout);
}

int NativeLivePusher::StopAudioCapture() {
  AVCORE_LOG(LS_INFO) << "StopAudioCapture";
  if (config().videoOnly)
    return 0;
  auto device = plugin(kSlotAudioDevice);
  auto process = plugin(kSlotAudioProcess);
  const auto stop = GetPluginBindings().audio_stop;
  if (!device || !stop)
    return 0;
  return stop(device.get(), process.get());
}

}  // namespace engine
