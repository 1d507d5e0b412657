// The custom stream input: the application supplies video and audio itself
// (InitStream ... DestroyStream) instead of camera and microphone.
#include "core/core_log.h"
#include "pusher/native_live_pusher.h"
#include "pusher/push_session.h"

namespace engine {
namespace {

// The main stream's source in the custom video plugin.
constexpr int32_t kMainStreamId = 0;
constexpr int32_t kStreamFps = 25;

}  // namespace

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
  const avcore::LivePusherConfig cfg = this->config();

  AVCORE_LOG(LS_VERBOSE) << "create all plugin";
  auto audio_process = CreateAndInit(kSlotAudioProcess);
  auto custom = CreateAndInit(kSlotCustomVideo);
  auto audio_encoder = CreateAndInit(kSlotAudioEncoder);
  auto video_encoder = CreateAndInit(kSlotVideoEncoder);
  std::shared_ptr<avcore::PluginInterface> sharp;
  if (cfg.useSharpForScreenPush)
    sharp = CreateAndInit(kSlotVideoSharp);

  micro_core_.LinkSourceDest(audio_process, audio_encoder, nullptr);
  if (sharp) {
    micro_core_.LinkSourceDest(custom, sharp, nullptr);
    micro_core_.LinkSourceDest(sharp, video_encoder, nullptr);
  } else {
    micro_core_.LinkSourceDest(custom, video_encoder, nullptr);
  }

  if (cfg.requireGLSharedContext && !plugin(kSlotVideoRender) &&
      !cfg.audioOnly) {
    auto render = CreateAndInit(kSlotVideoRender);
    // The render stage goes in front of sharpener or encoder.
    micro_core_.UnLinkSourceDest(custom, sharp ? sharp : video_encoder,
                                 nullptr);
    micro_core_.LinkSourceDest(custom, render, nullptr);
    if (sharp)
      micro_core_.LinkSourceDest(render, sharp, nullptr);
    InitVideoRender(true);
  }

  avcore::CustomVideoSourceConfig source;
  source.width = cfg.width;
  source.height = cfg.height;
  source.stride = cfg.width;
  source.fps = kStreamFps;
  source.rotation = cfg.orientation;
  source.format = cfg.videoFormat;
  source.texture_id = -1;
  source.mix_x = 0.5f;
  source.mix_y = 0.5f;
  source.mix_w = 0.3f;
  source.mix_h = 0.3f;
  source.adjust = true;
  if (auto control = this->control(&PluginControls::custom_video))
    control->InitReq(kMainStreamId, source);
  else
    NoPlugin("InitStream");

  if (auto process = this->control(&PluginControls::audio_process))
    process->Create(cfg.audioSample, cfg.audioChannel);

  int result = kReturnSuccess;
  if (!cfg.audioFromExternal) {
    result = InitStreamAudioDevice();
    if (result != 0)
      return result;
  }

  state_ = kInitialized;
  is_restarting_ = false;
  NotifyEvent(kEventInitialized);
  initialized_ = true;
  looper_.Start();
  AVCORE_LOG(LS_VERBOSE) << "InitStream return " << result;
  return result;
}

int NativeLivePusher::InitStreamAudioDevice() {
  auto device = CreateAndInit(kSlotAudioDevice);
  int r = InitAudioCapture();
  if (r != 0) {
    UninitAudioCapture();
    AVCORE_LOG(LS_ERROR) << "InitStream InitAudioCapture return " << r;
    return r;
  }
  r = StartAudioCapture(true, true);
  if (r != 0) {
    StopAudioCapture();
    AVCORE_LOG(LS_ERROR) << "InitStream startAudioCapture(playout only) return "
                         << r;
    return r;
  }
  micro_core_.LinkSourceDest(device, plugin(kSlotAudioProcess), nullptr);
  return 0;
}

void NativeLivePusher::DestroyStream() {
  task_queue_->InvokeInternal(RTC_FROM_HERE, [this] { DestroyStreamBody(); });
}

int NativeLivePusher::StartPushStream(const char* url) {
  int result = kReturnInvalidState;
  task_queue_->InvokeInternal(
      RTC_FROM_HERE, [&] { result = session_.StartPushStreamInternal(url); });
  return result;
}

void NativeLivePusher::UnlinkStreamVideo() {
  auto custom = plugin(kSlotCustomVideo);
  auto render = plugin(kSlotVideoRender);
  auto canvas = plugin(kSlotVideoCanvas);
  auto sharp = plugin(kSlotVideoSharp);
  auto encoder = plugin(kSlotVideoEncoder);
  // The stage the sharpener or encoder is fed from.
  auto feeder = render ? render : (canvas ? canvas : custom);
  if (render)
    micro_core_.UnLinkSourceDest(custom, render, nullptr);
  if (canvas)
    micro_core_.UnLinkSourceDest(custom, canvas, nullptr);
  if (sharp) {
    micro_core_.UnLinkSourceDest(feeder, sharp, nullptr);
    micro_core_.UnLinkSourceDest(sharp, encoder, nullptr);
  } else {
    micro_core_.UnLinkSourceDest(feeder, encoder, nullptr);
  }
}

void NativeLivePusher::DestroyStreamBody() {
  if (!initialized_) {
    AVCORE_LOG(LS_ERROR) << "DestroyStream return invalid state";
    return;
  }
  if (state_ != kInitialized && state_ != kPreviewing) {
    AVCORE_LOG(LS_ERROR) << "uninit return invalid state";
    return;
  }
  AVCORE_LOG(LS_INFO) << "DestroyStream";
  if (is_pushing())
    session_.StopPushInternal();
  UnlinkStreamVideo();
  // The canvas leaves its GL objects to whoever attached them.
  if (plugin(kSlotVideoCanvas))
    UninitVideoCanvas();
  micro_core_.UnLinkSourceDest(plugin(kSlotAudioProcess),
                               plugin(kSlotAudioEncoder), nullptr);
  crash_manager_.reset();
  state_ = kIdle;
}

}  // namespace engine
