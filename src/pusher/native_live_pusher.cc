#include "pusher/native_live_pusher.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <utility>

#include "base/rtc_base/logging.h"
#include "base/rtc_base/timestamp_aligner.h"
#include "core/cloud_config.h"
#include "core/common_params.h"
#include "core/core_log.h"
#include "core/event_msg.h"
#include "core/event_notify_req.h"
#include "core/event_report.h"
#include "plugins/audio_device_plugin.h"
#include "plugins/bgm_player.h"
#include "plugins/video_encoder_plugin.h"
#include "pusher/crash_manager.h"

namespace engine {

namespace {

constexpr char kSdkVersion[] = "4.4.8";
constexpr char kPusherQueueName[] = "live_pusher_tid";
constexpr int32_t kCloudConfigTimeoutMs = 300;

// The application's hooks, as the plugins call them.
class ObserverAdapter : public avcore::AudioDataObserver {
 public:
  explicit ObserverAdapter(std::shared_ptr<AudioObserverBridge> bridge)
      : bridge_(std::move(bridge)) {}
  void OnAudioData(const void* samples,
                   size_t samples_per_channel,
                   size_t bytes_per_frame,
                   size_t channels,
                   uint32_t sample_rate) override {
    bridge_->OnData(samples, samples_per_channel, bytes_per_frame, channels,
                    sample_rate);
  }

 private:
  const std::shared_ptr<AudioObserverBridge> bridge_;
};

std::string Address(const void* p) {
  std::ostringstream out;
  out << p;
  return out.str();
}

}  // namespace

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
    // Library folder); create the chain, private like the last one.
    for (size_t pos = strlen(home) + 1;
         (pos = path.find('/', pos)) != std::string::npos; ++pos) {
      const std::string part = path.substr(0, pos);
      if (pos + 1 < path.size())
        mkdir(part.c_str(), 0700);
    }
    const int ret = mkdir(path.c_str(), 0700);
    AVCORE_LOG(LS_INFO) << "mkdir for " << path << ", ret=" << ret;
  }
  return path;
}

bool NativeLivePusher::StatisticsSelected(int type_id, int column) const {
  return StatisticsLooper::Selected(type_id, column);
}

avcore::LivePusherConfig NativeLivePusher::config() const {
  std::lock_guard<std::mutex> lock(config_mutex_);
  return config_;
}

// What the parts reach of the engine.

int NativeLivePusher::EditConfig(
    const std::function<int(avcore::LivePusherConfig&)>& edit) {
  std::lock_guard<std::mutex> lock(config_mutex_);
  return edit(config_);
}

int NativeLivePusher::Post(const rtc::Location& location,
                           const char* name,
                           std::function<void()> body) {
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
  const bool memory = cfg.encoderMode != 0 ||
                      (plugin(kSlotVideoSharp) && cfg.useSharpForScreenPush);
  return memory ? avcore::kEncoderInputMemory
                : avcore::kEncoderInputPixelBuffer;
}

void NativeLivePusher::FetchCloudConfig(const std::string& package_name) {
  auto* client = avcore::CloudConfigManager::Instance();
  client->Init(0, GetCacheDir());
  auto params = avcore::CloudConfigManager::MakeDefaultRequestParams();
  params.sdk_version = kSdkVersion;
  params.client_appid = package_name;
  client->Fetch(params, true, kCloudConfigTimeoutMs, true);
}

void NativeLivePusher::InitCommon(const avcore::LivePusherConfig& config,
                                  avcore::LivePusherEventCallback callback,
                                  void* user_data) {
  InitEventNotify(callback, user_data);
  {
    std::lock_guard<std::mutex> lock(config_mutex_);
    config_ = config;
    if (config_.audioEncoderProfile == 23 && config_.audioSample != 44100)
      config_.audioSample = 44100;
    config_.videoEncodingWidth = config_.width;
    config_.videoEncodingHeight = config_.height;
  }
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
    preview_.InitVideoRender(true);
  NotifyEvent(kEventInitialized);
  state_ = kInitialized;
  is_restarting_ = false;
  initialized_ = true;
  looper_.Start();
  AVCORE_LOG(LS_INFO) << "pusher init with config success, obj"
                      << Address(this);
  return kReturnSuccess;
}

std::vector<std::shared_ptr<avcore::PluginInterface>>
NativeLivePusher::GetPluginList() {
  return slots_.List();
}

void NativeLivePusher::UndoInit() {
  slots_.Clear();
}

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

int NativeLivePusher::UnInitBody() {
  AVCORE_LOG(LS_VERBOSE) << "UnInit";
  audio_.stopBGMInternal();
  looper_.Stop();
  int r = StopAudioCapture();
  if (r != 0)
    AVCORE_LOG(LS_ERROR) << "UnInit StopAudioCapture return " << r;
  r = UninitAudioCapture();
  if (r != 0)
    AVCORE_LOG(LS_ERROR) << "UnInit UninitAudioCapture return " << r;
  if (state_ == kPreviewing)
    preview_.StopInternal();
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

void NativeLivePusher::DeliverPendingEvents() {
  if (task_queue_->IsCurrent())
    return;
  // Events are tasks of this queue, run in order: an empty task run after
  // them returns once they ran. The second catches the events a body
  // queued before the first raised while it ran.
  for (int i = 0; i < 2; ++i)
    task_queue_->InvokeInternal(RTC_FROM_HERE, [] {});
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
      // The cause of an error event goes with it to the application.
      if (auto* e = dynamic_cast<const avcore::EventNotifyReq*>(msg.get()))
        data.text0 = e->text;
      break;
    case avcore::kPluginMsgCaptureEventNotifyReq:
      pass = OnCaptureEventNotifyReq(*msg, &event_id);
      break;
    case avcore::kPluginMsgAudioEncoderStateRsp:
      return kReturnSuccess;
    case avcore::kPluginMsgVideoEncoderStateRsp:
      pass = OnVideoEncoderStateRsp(*msg, &event_id, &data);
      break;
    case avcore::kPluginMsgAudioPlayBGMReq: {
      // An external player pushes its own frames; without one registered
      // the fallback player is pulled like the internal one, so its
      // requests must reach it.
      const auto* req = dynamic_cast<const avcore::AudioPlayBGMReq*>(msg.get());
      if (req && (!config().useZephPlayerForBGM ||
                  !avcore::LookUpExternalPlayerClass(
                      avcore::kExternalPlayerClassName))) {
        audio_.OnPlayoutRequest(req->channels, req->sample_rate, req->size);
      }
      return kReturnSuccess;
    }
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
  const auto* fields = dynamic_cast<const avcore::EventNotifyReq*>(&msg);
  if (!fields)
    return false;
  *event_id = static_cast<uint64_t>(fields->event_id);
  bool pass = true;
  if (is_restarting_) {
    const uint64_t e = static_cast<uint64_t>(fields->event_id);
    if (e < kFirstPluginEvent) {
      pass = false;
    } else if (e <= kLastPushSetupEvent) {
      is_restarting_ = false;
    } else if (e == kEventPushStarted) {
      *event_id = kEventPushRestarted;
      is_restarting_ = false;
    } else {
      pass = false;
    }
  }
  if (static_cast<uint64_t>(fields->event_id) == kEventDownToRtmp) {
    avcore::ReportEvent(avcore::kReportKindStream, avcore::kReportDuvDownToRtmp,
                        {{"errCode", std::to_string(fields->value)}});
  }
  AVCORE_LOG(LS_VERBOSE) << "OnEventNotifyReq type=," << fields->event_id
                         << ", throw=" << int{pass};
  return pass;
}

bool NativeLivePusher::OnCaptureEventNotifyReq(const avcore::PluginMsg& msg,
                                               uint64_t* event_id) {
  const auto* fields = dynamic_cast<const avcore::CaptureEventNotifyReq*>(&msg);
  if (!fields)
    return false;
  const uint64_t code = static_cast<uint64_t>(fields->code);
  bool pass = true;
  if (is_restarting_) {
    pass = code - 0x30000000u <= 0x30900u;
    if (pass)
      is_restarting_ = false;
  }
  AVCORE_LOG(LS_VERBOSE) << "OnCaptureEventNotifyReq type=" << code
                         << " , throw=" << int{pass};
  *event_id = code;
  return pass;
}

bool NativeLivePusher::OnVideoEncoderStateRsp(
    const avcore::PluginMsg& msg,
    uint64_t* event_id,
    avcore::LivePusherCallbackData* data) {
  AVCORE_LOG(LS_INFO) << "VideoEncoderStateRsp";
  const auto* fields = dynamic_cast<const avcore::VideoEncoderStateRsp*>(&msg);
  if (!fields)
    return false;
  // The encoder sends one value with each state: the frame rate it wants
  // with a rate request, the encoder's result with an error.
  const int32_t state = static_cast<int32_t>(fields->code);
  const avcore::LivePusherConfig cfg = config();
  if (state == kVideoEncoderError) {
    AVCORE_LOG(LS_ERROR) << "Video  Encode Error with "
                         << (cfg.videoHardEncoderCodec == 1 ? "H265" : "H264");
    avcore::ReportEvent(avcore::kReportKindStream, "videoEncoderError",
                        {{"errCode", "268447750"},
                         {"encoderErrorRet", std::to_string(fields->value)}});
    return false;
  }
  if (state != kVideoEncoderFpsRequest || fields->value <= 0)
    return false;
  const int32_t target = fields->value;
  AVCORE_LOG(LS_VERBOSE) << "VideoEncoderStateRsp dstFps " << target;
  auto capture = control(&PluginControls::capture);
  if (!capture)
    return false;
  const int32_t current = capture->GetFrameRate();
  const int32_t lowest = std::min(target, current);
  const int32_t next = lowest - 2;
  if (lowest < 3)
    return false;
  if (auto encoder = control(&PluginControls::video_encoder)) {
    AVCORE_LOG(LS_VERBOSE) << "VideoEncoderStateRsp video_encoder_ Flush";
    encoder->FlushQueue();
  }
  AVCORE_LOG(LS_VERBOSE) << "VideoEncoderStateRsp SetFrameRate dstFps " << next;
  AVCORE_LOG(LS_INFO) << "SetFrameRate " << next;
  capture->SetFrameRate(next);
  *event_id = kEventFpsChanged;
  data->values[0] = current;
  data->values[1] = next;
  if (next < cfg.minFps && !session_.is_paused())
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
    return Normalise(InvokeSync(RTC_FROM_HERE, [=, this] {
      return preview_.StartBody(view, width, height);
    }));
  }
  return PostAsync(RTC_FROM_HERE,
                   [=, this] { preview_.StartBody(view, width, height); });
}

int NativeLivePusher::StopPreview() {
  AVCORE_LOG(LS_INFO) << "StopPreview";
  return PostAsync(RTC_FROM_HERE, [this] {
    if (initialized_ && state_ == kPreviewing) {
      preview_.StopInternal();
      is_restarting_ = false;
    } else {
      AVCORE_LOG(LS_WARNING) << "StopPreviewInternal return invalid param";
    }
  });
}

int NativeLivePusher::SetCustomFilter(void* user_data,
                                      CustomFilterBridge::CreateFn create,
                                      CustomFilterBridge::ProcessFn process,
                                      CustomFilterBridge::DestroyFn destroy,
                                      CustomFilterBridge::ActiveFn active) {
  return custom_filter_->SetCallbacks(user_data, create, process, destroy,
                                      active);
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
  if (auto device = control(&PluginControls::audio_device)) {
    device->RegisterAudioDataObserver(
        std::make_shared<ObserverAdapter>(observer));
  }
  return 0;
}

void NativeLivePusher::Snapshot(int32_t count, int32_t interval_ms) {
  auto render = control(&PluginControls::snapshots);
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
  render->Snapshot(count, interval_ms);
}

int NativeLivePusher::SetSnapshotCallback(SnapshotCallback::Fn fn,
                                          void* user_data) {
  snapshot_callback_->Set(fn, user_data);
  return 0;
}

AudioDeviceConfig NativeLivePusher::AudioParams() const {
  const avcore::LivePusherConfig cfg = config();
  AudioDeviceConfig params;
  params.sample_rate = cfg.audioSample;
  params.channels = cfg.audioChannel;
  params.format = cfg.audioFormat;
  params.scene = cfg.audioScene;
  params.session_restriction = cfg.audioSessionOperationRestriction;
  return params;
}

// The chain in the order the device and the processor need: the processor
// exists before the device delivers to it, and the device has stopped
// delivering before the processor goes. Either plugin may be absent.
int NativeLivePusher::InitAudioCapture() {
  AVCORE_LOG(LS_INFO) << "InitAudioCapture";
  if (config().videoOnly)
    return 0;
  auto device = control(&PluginControls::audio_device);
  auto process = control(&PluginControls::audio_process);
  if (!device && !process)
    return 0;
  const AudioDeviceConfig params = AudioParams();
  if (process)
    process->Create(params.sample_rate, params.channels);
  const int r = device ? device->InitDevice(params) : 0;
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
  int r = 0;
  if (auto c = control(&PluginControls::audio_device)) {
    c->RegisterAudioTransport(nullptr);
    r = c->UnInitDevice();
  }
  if (auto c = control(&PluginControls::audio_process))
    c->Destroy();
  AVCORE_LOG(LS_INFO) << "uninit audio capture result " << r;
  return r;
}

int NativeLivePusher::StartAudioCapture(bool start_device, bool start_playout) {
  AVCORE_LOG(LS_INFO) << "StartAudioCapture";
  if (config().videoOnly)
    return 0;
  auto device = control(&PluginControls::audio_device);
  auto process = control(&PluginControls::audio_process);
  if (!device || !process)
    return 0;
  const int r = start_device ? device->StartCapture() : 0;
  const int capture_source = process->AddAudioSource(0, AudioParams().scene);
  device->ExchangeCaptureSourceId(capture_source);
  audio_.set_capture_source_id(capture_source);
  if (start_playout)
    device->StartPlayoutFor(avcore::AudioDeviceControl::kUserCapture);
  device->RegisterAudioTransport(process->transport());
  return r;
}

int NativeLivePusher::StopAudioCapture() {
  AVCORE_LOG(LS_INFO) << "StopAudioCapture";
  if (config().videoOnly)
    return 0;
  auto device = control(&PluginControls::audio_device);
  if (!device)
    return 0;
  const int r = device->StopCapture();
  device->StopPlayoutFor(avcore::AudioDeviceControl::kUserCapture);
  // No delivery into a processor about to be destroyed.
  device->RegisterAudioTransport(nullptr);
  return r;
}

}  // namespace engine
