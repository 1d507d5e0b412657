// Push control of the engine: start, stop, restart, reconnect, pause and
// resume. The bodies run on the pusher queue.
#include <strings.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "core/callback_list.h"
#include "core/core_log.h"
#include "core/event_report.h"
#include "pusher/native_live_pusher.h"
#include "pusher/push_bindings.h"

namespace engine {

namespace {

enum class Scheme { kNone, kRtmp, kNubo };

bool HasPrefix(const std::string& s, const char* prefix) {
  const size_t n = strlen(prefix);
  return s.size() >= n && strncasecmp(s.c_str(), prefix, n) == 0;
}

// Only URLs an output can actually take: anything else would be accepted
// here and fail later with nothing sent, while the push counts as running.
Scheme SchemeOf(const std::string& url) {
  for (const char* p : {"rtmp://", "rtmpt://", "rtmps://", "rtmpe://",
                        "rtmpte://", "rtmpts://"}) {
    if (HasPrefix(url, p))
      return Scheme::kRtmp;
  }
  if (HasPrefix(url, "nubo://"))
    return Scheme::kNubo;
  return Scheme::kNone;
}

constexpr int kUsageSharp = 1000;
constexpr int kUsageDenoise = 1001;

}  // namespace

// ---------------------------------------------------------------------------
// Public calls.

int NativeLivePusher::StartPush(const char* url, bool sync) {
  AVCORE_LOG(LS_INFO) << "startPush";
  if (!url) {
    AVCORE_LOG(LS_ERROR) << "startPush return invalid param";
    return kReturnBadArgument;
  }
  std::string copy(url);
  if (sync) {
    return InvokeSync(rtc::Location("StartPush", "native_live_pusher:2422"),
                      [this, copy] { return StartPushInternal(copy); });
  }
  return PostAsync(rtc::Location("StartPush", "native_live_pusher:2424"),
                   [this, copy] { StartPushInternal(copy); });
}

int NativeLivePusher::StopPush() {
  AVCORE_LOG(LS_INFO) << "StopPush";
  PostAsync(rtc::Location("StopPush", "native_live_pusher:2544"), [this] {
    StopPushInternal();
    is_restarting_ = false;
  });
  AVCORE_LOG(LS_VERBOSE) << "StopPush success";
  return kReturnSuccess;
}

int NativeLivePusher::Restart(bool sync, int delay_ms) {
  AVCORE_LOG(LS_VERBOSE) << "Restart sync " << int{sync};
  auto body = [this, delay_ms] {
    if (!initialized_ || state_ != kPreviewing) {
      AVCORE_LOG(LS_ERROR) << "Restart return invalid state";
      return kReturnInvalidState;
    }
    restart_delay_ms_ = delay_ms;
    return RestartInternal();
  };
  int r;
  if (sync) {
    r = Normalise(
        InvokeSync(rtc::Location("Restart", "native_live_pusher:2458"), body));
  } else {
    r = Normalise(PostAsync(rtc::Location("Restart", "native_live_pusher:2460"),
                            [body] { body(); }));
  }
  AVCORE_LOG(LS_VERBOSE) << "Restart return " << r;
  return r;
}

int NativeLivePusher::ReconnectPush(const char* url, bool sync) {
  AVCORE_LOG(LS_VERBOSE) << "ReconnectPush() sync " << int{sync};
  if (!url) {
    AVCORE_LOG(LS_ERROR) << "ReconnectPush return invalid param";
    return kReturnBadArgument;
  }
  std::string copy(url);
  if (sync) {
    return InvokeSync(rtc::Location("ReconnectPush", "native_live_pusher:2522"),
                      [this, copy] { return ReconnectPushBody(copy); });
  }
  return PostAsync(rtc::Location("ReconnectPush", "native_live_pusher:2525"),
                   [this, copy] { ReconnectPushBody(copy); });
}

int NativeLivePusher::Pause() {
  AVCORE_LOG(LS_INFO) << "PausePush()";
  return PostAsync(rtc::Location("Pause", "native_live_pusher:2611"),
                   [this] { PauseBody(); });
}

int NativeLivePusher::Resume(bool sync) {
  AVCORE_LOG(LS_INFO) << "ResumePush sync " << int{sync};
  const rtc::Location where("Resume", "native_live_pusher:2685");
  if (sync)
    return InvokeSync(where, [this] { return ResumeBody(); });
  return PostAsync(where, [this] { ResumeBody(); });
}

// ---------------------------------------------------------------------------
// Bodies.

int NativeLivePusher::StartPushInternal(const std::string& url) {
  if (!initialized_ || state_ != kPreviewing) {
    AVCORE_LOG(LS_WARNING) << "StartPushInternal return invalid param";
    return kReturnInvalidState;
  }
  if (is_pushing_) {
    AVCORE_LOG(LS_ERROR) << "StartPushInternal return invalid state";
    return kReturnAlreadyPushing;
  }
  // An empty URL pushes to the previous one again. A rejected URL is not
  // kept: a later restart would otherwise try it.
  const std::string candidate = url.empty() ? push_url_ : url;
  const Scheme scheme = SchemeOf(candidate);
  if (scheme == Scheme::kNone) {
    AVCORE_LOG(LS_ERROR) << "url is not rtmp or nubo: " << candidate;
    return kReturnBadArgument;
  }
  push_url_ = candidate;
  const bool nubo = scheme == Scheme::kNubo;
  const PushBindings push = GetPushBindings();
  avcore::LivePusherConfig cfg;
  bool raise_rate = false;
  {
    std::lock_guard<std::mutex> lock(config_mutex_);
    if (nubo && config_.audioSample <= 44099) {
      config_.audioSample = 44100;
      raise_rate = true;
    }
    config_.outputTuning[1] = config_.fps * config_.videoGOPSize + 1;
    config_.outputTuning[2] = config_.fps;
    cfg = config_;
  }
  // Outside the lock: the plugin's thread may read the configuration.
  auto process = plugin(kSlotAudioProcess);
  if (raise_rate && process && push.audio_process_change_format)
    push.audio_process_change_format(*process, 44100, cfg.audioChannel);
  AVCORE_LOG(LS_VERBOSE) << "StartPushInternal with url: " << push_url_;

  avbase::CallbackList undo;
  int r = nubo ? InitNubo() : InitRtmp();
  if (nubo)
    undo.push_back([this] { UninitNubo(); });
  else
    undo.push_back([this] { UnInitRtmp(); });
  if (r != 0) {
    AVCORE_LOG(LS_ERROR) << "StartPushInternal return result " << r << ", url "
                         << push_url_;
    undo.RunAll();
    return r;
  }
  // A failed connect is reported by the output's own events; the pipeline
  // is built all the same so that a reconnect finds it ready.
  r = nubo ? StartNubo() : StartRtmp();
  if (nubo)
    undo.push_back([this] { StopNubo(); });
  else
    undo.push_back([this] { StopRtmp(); });

  if (!cfg.videoOnly) {
    r = InitAudioEncoder(nubo);
    if (r != 0) {
      AVCORE_LOG(LS_ERROR) << "StartPushInternal return result " << r;
      undo.RunAll();
      return r;
    }
    undo.push_back([this] { UninitAudioEncoder(); });
  }
  if (!cfg.audioOnly) {
    r = InitVideoEncoder();
    if (r != 0) {
      AVCORE_LOG(LS_ERROR) << "StartPushInternal return result " << r;
      undo.RunAll();
      return r;
    }
    undo.push_back([this] { UninitVideoEncoder(); });
  }

  auto output = plugin(nubo ? kSlotNuboPusher : kSlotRtmpPusher);
  auto audio_encoder = plugin(kSlotAudioEncoder);
  auto video_encoder = plugin(kSlotVideoEncoder);
  if (!cfg.videoOnly) {
    if (auto process = plugin(kSlotAudioProcess))
      micro_core_.LinkSourceDest(process, audio_encoder, nullptr);
    micro_core_.LinkSourceDest(audio_encoder, output, nullptr);
  }
  if (!cfg.audioOnly) {
    micro_core_.LinkSourceDest(video_encoder, output, nullptr);
    micro_core_.LinkSourceDest(plugin(kSlotVideoRender), video_encoder,
                               nullptr);
    AttachMonitor();
  }

  // With neither medium the output start's result is the push's result.
  r = Normalise(r);
  if (r != 0) {
    AVCORE_LOG(LS_ERROR) << "StartPushInternal result " << r;
    bitrate_monitor_->Detach();
    undo.RunAll();
    return r;
  }
  undo.clear();
  ReportPushUsage();
  is_pushing_ = true;
  is_paused_ = false;
  AVCORE_LOG(LS_INFO) << "StartPushInternal result " << r;
  return r;
}

int NativeLivePusher::StopPushInternal() {
  if (!initialized_ || state_ != kPreviewing) {
    AVCORE_LOG(LS_ERROR) << "stopPush return invalid state";
    return kReturnInvalidState;
  }
  if (!is_pushing_ && push_url_.empty()) {
    AVCORE_LOG(LS_ERROR) << "stopPush eturn invalid state";
    return kReturnInvalidState;
  }
  const avcore::LivePusherConfig cfg = config();
  auto process = plugin(kSlotAudioProcess);
  auto audio_encoder = plugin(kSlotAudioEncoder);
  auto video_encoder = plugin(kSlotVideoEncoder);
  auto render = plugin(kSlotVideoRender);
  if (process && audio_encoder)
    micro_core_.UnLinkSourceDest(process, audio_encoder, nullptr);
  if (!cfg.audioOnly && render && video_encoder) {
    AVCORE_LOG(LS_VERBOSE) << "stopPush unlink [capture] x [video encoder]";
    micro_core_.UnLinkSourceDest(render, video_encoder, nullptr);
  }
  const bool rtmp = SchemeOf(push_url_) != Scheme::kNubo;
  auto output = PushOutput();
  if (!cfg.videoOnly && output && audio_encoder) {
    AVCORE_LOG(LS_VERBOSE) << "stopPush unlink [audio encoder] x [rtmp]";
    micro_core_.UnLinkSourceDest(audio_encoder, output, nullptr);
  }
  if (!cfg.audioOnly && output && video_encoder) {
    AVCORE_LOG(LS_VERBOSE) << "stopPush unlink [video encoder] x [rtmp]";
    micro_core_.UnLinkSourceDest(video_encoder, output, nullptr);
  }
  int r;
  if (!cfg.videoOnly && (r = UninitAudioEncoder()) != 0)
    AVCORE_LOG(LS_ERROR) << "stopPush return " << r;
  if (!cfg.audioOnly && (r = UninitVideoEncoder()) != 0)
    AVCORE_LOG(LS_ERROR) << "stopPush return " << r;
  const PushBindings push = GetPushBindings();
  if (rtmp) {
    if (output && push.output_stop_working)
      push.output_stop_working(*output);
    if ((r = StopRtmp()) != 0)
      AVCORE_LOG(LS_ERROR) << "stopPush return " << r;
    UnInitRtmp();
  } else {
    if ((r = StopNubo()) != 0)
      AVCORE_LOG(LS_ERROR) << "stopNubo return " << r;
    UninitNubo();
  }
  bitrate_monitor_->Detach();
  // Nothing is pushed any more whatever follows: a push start must not be
  // refused for a push that is gone.
  is_pushing_ = false;
  is_paused_ = false;
  auto capture = plugin(kSlotCaptureVideo);
  if (capture && push.capture_paused && push.capture_paused(*capture)) {
    if (render) {
      if (push.render_display_push_image)
        push.render_display_push_image(*render, false, false);
      if (push.render_set_paused)
        push.render_set_paused(*render, false);
    }
    r = ResumeVideoCapture();
    if (r != 0) {
      AVCORE_LOG(LS_ERROR) << "stopPush return " << r;
      return r;
    }
  }
  AVCORE_LOG(LS_INFO) << "stopPush return " << 0;
  return kReturnSuccess;
}

int NativeLivePusher::RestartInternal() {
  is_restarting_ = true;
  {
    std::lock_guard<std::mutex> lock(config_mutex_);
    config_.videoEncodingWidth = config_.width;
    config_.videoEncodingHeight = config_.height;
  }
  SetQualityModeBody(config().qualityMode);
  bitrate_monitor_->SetConfig(config());
  int r;
  if (!is_pushing_ && push_url_.empty()) {
    if ((r = StopPreviewInternal()) != 0) {
      is_restarting_ = false;
      AVCORE_LOG(LS_ERROR) << "restart stopPreview failed with " << r;
      return r;
    }
    if ((r = StartPreviewInternal()) != 0) {
      is_restarting_ = false;
      AVCORE_LOG(LS_ERROR) << "restart startPreview failed with " << r;
      return r;
    }
  } else {
    if ((r = StopPushInternal()) != 0) {
      is_restarting_ = false;
      AVCORE_LOG(LS_ERROR) << "restart stopPush failed with " << r;
      return r;
    }
    if (restart_delay_ms_ > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(restart_delay_ms_));
    }
    if ((r = StopPreviewInternal()) != 0) {
      is_restarting_ = false;
      AVCORE_LOG(LS_ERROR) << "restart stopPreview failed with " << r;
      return r;
    }
    if ((r = StartPreviewInternal()) != 0) {
      is_restarting_ = false;
      AVCORE_LOG(LS_ERROR) << "restart startPreview failed with " << r;
      return r;
    }
    if ((r = StartPushInternal(std::string())) != 0) {
      is_restarting_ = false;
      AVCORE_LOG(LS_ERROR) << "restart startPush failed with " << r;
      return r;
    }
  }
  // Cleared by the event handling when the push is up again.
  AVCORE_LOG(LS_VERBOSE) << "restart return " << 0;
  return kReturnSuccess;
}

int NativeLivePusher::ReconnectPushBody(const std::string& url) {
  if (!initialized_ || !is_pushing_ || state_ != kPreviewing) {
    AVCORE_LOG(LS_ERROR) << "ReconnectPush return invalid state";
    return kReturnInvalidState;
  }
  const Scheme scheme = SchemeOf(url);
  // The running output is found by the URL's scheme: a switch would leave
  // it running with nothing able to stop it.
  if (scheme == Scheme::kNone || scheme != SchemeOf(push_url_)) {
    AVCORE_LOG(LS_ERROR) << "ReconnectPush refuses url " << url
                         << " for a push to " << push_url_;
    return kReturnBadArgument;
  }
  if (url != push_url_)
    AVCORE_LOG(LS_ERROR) << "url is not equal push_url_";
  push_url_ = url;
  int r = 0;
  auto output = PushOutput();
  const auto reconnect = GetPushBindings().output_reconnect;
  if (output && reconnect)
    r = Normalise(reconnect(*output, url));
  AVCORE_LOG(LS_VERBOSE) << "ReconnectPush return " << r;
  return r;
}

void NativeLivePusher::PauseBody() {
  if (!initialized_ || state_ != kPreviewing) {
    AVCORE_LOG(LS_WARNING) << "PausePush return invalid param";
    return;
  }
  AVCORE_LOG(LS_VERBOSE) << "video capture pause";
  int r = PauseVideoCapture();
  if (r != 0) {
    AVCORE_LOG(LS_ERROR) << "pause video capture return " << r;
    return;
  }
  if (is_pushing_) {
    AVCORE_LOG(LS_INFO) << "PauseAudioCapture";
    AVCORE_LOG(LS_VERBOSE) << "PauseAudioCapture return result = " << 0;
  }
  auto render = plugin(kSlotVideoRender);
  if (!render) {
    AVCORE_LOG(LS_WARNING) << "video_render is null";
    return;
  }
  const PushBindings push = GetPushBindings();
  r = push.render_set_paused ? push.render_set_paused(*render, true) : 0;
  if (r != 0) {
    AVCORE_LOG(LS_ERROR) << "pause return " << r;
    return;
  }
  if (push.render_display_push_image)
    push.render_display_push_image(*render, true, false);
  is_paused_ = true;
  NotifyEvent(kEventPushPaused);
  if (!config().audioOnly)
    bitrate_monitor_->Detach();
  AVCORE_LOG(LS_VERBOSE) << "PausePush() return " << 0;
}

int NativeLivePusher::ResumeBody() {
  auto render = plugin(kSlotVideoRender);
  if (!initialized_ || state_ != kPreviewing || !render) {
    AVCORE_LOG(LS_WARNING) << "ResumePush return invalid param";
    return kReturnInvalidState;
  }
  const avcore::LivePusherConfig cfg = config();
  const PushBindings push = GetPushBindings();
  if (push.render_display_push_image)
    push.render_display_push_image(*render, false, false);
  if (is_pushing_ && !cfg.audioOnly) {
    auto encoder = plugin(kSlotVideoEncoder);
    if (encoder && push.video_encoder_switch)
      push.video_encoder_switch(*encoder, cfg.encoderMode == 0);
  }
  if (push.render_set_paused)
    push.render_set_paused(*render, false);
  const int r = ResumeVideoCapture();
  if (r != 0) {
    AVCORE_LOG(LS_ERROR) << "pause return " << r;
    return r;
  }
  if (is_pushing_) {
    AVCORE_LOG(LS_VERBOSE) << "ResumeAudioCapture";
    AVCORE_LOG(LS_VERBOSE) << "ResumeAudioCapture return result = " << 0;
  }
  is_paused_ = false;
  NotifyEvent(kEventPushResumed);
  // Only a running push has an output to watch.
  if (!cfg.audioOnly && is_pushing_)
    AttachMonitor();
  AVCORE_LOG(LS_VERBOSE) << "ResumePush result " << 0;
  return kReturnSuccess;
}

// ---------------------------------------------------------------------------
// Helpers.

std::shared_ptr<avcore::PluginInterface> NativeLivePusher::PushOutput() {
  switch (SchemeOf(push_url_)) {
    case Scheme::kRtmp:
      return plugin(kSlotRtmpPusher);
    case Scheme::kNubo:
      return plugin(kSlotNuboPusher);
    case Scheme::kNone:
      break;
  }
  return nullptr;
}

void NativeLivePusher::AttachMonitor() {
  auto encoder = plugin(kSlotVideoEncoder);
  auto output = PushOutput();
  if (!encoder || !output)
    return;
  if (SchemeOf(push_url_) == Scheme::kNubo)
    bitrate_monitor_->AttachNubo(encoder, output);
  else
    bitrate_monitor_->AttachRtmp(encoder, output);
}

OutputInitParams NativeLivePusher::MakeOutputParams(bool nubo) const {
  const avcore::LivePusherConfig cfg = config();
  OutputInitParams p;
  p.send_timeout_ms = cfg.sendDataTimeout;
  p.connect_retry_count = cfg.connectRetryCount;
  p.connect_retry_interval_ms = cfg.connectRetryInterval;
  p.audio_only = cfg.audioOnly;
  p.pts_max_diff = cfg.ptsMaxDiff;
  for (int i = 0; i < 4; ++i)
    p.tuning[i] = cfg.outputTuning[i];
  p.flag = cfg.outputFlag;
  if (nubo) {
    p.audio_sample = cfg.audioSample;
    p.audio_channel = cfg.audioChannel;
    p.audio_bitrate = cfg.audioBitrate;
    p.fps = cfg.fps;
    p.width = cfg.videoEncodingWidth;
    p.height = cfg.videoEncodingHeight;
    p.max_bitrate =
        static_cast<int32_t>(static_cast<uint32_t>(cfg.maxBitrate) << 10);
    p.url = push_url_;
  }
  p.hevc = cfg.encoderMode == 0 && cfg.videoHardEncoderCodec == 1;
  return p;
}

int NativeLivePusher::InitRtmp() {
  auto rtmp = plugin(kSlotRtmpPusher);
  if (!rtmp)
    rtmp = CreateAndInit(kSlotRtmpPusher);
  if (!rtmp) {
    AVCORE_LOG(LS_ERROR) << "InitRtmp no rtmp output";
    return -1;
  }
  {
    std::lock_guard<std::mutex> lock(config_mutex_);
    const int32_t frames = config_.fps * config_.videoGOPSize;
    config_.outputTuning[1] = frames < 100 ? 100 : frames + 1;
    config_.outputTuning[2] = config_.fps;
  }
  const PushBindings push = GetPushBindings();
  const int r =
      push.output_init ? push.output_init(*rtmp, MakeOutputParams(false)) : 0;
  auto encoder = plugin(kSlotVideoEncoder);
  if (push.output_set_source)
    push.output_set_source(*rtmp, encoder ? encoder->id() : -1);
  AVCORE_LOG(LS_INFO) << "InitRtmp result" << r;
  return r;
}

int NativeLivePusher::StartRtmp() {
  auto rtmp = plugin(kSlotRtmpPusher);
  const auto start = GetPushBindings().output_start;
  const int r = rtmp && start ? start(*rtmp, push_url_) : 0;
  AVCORE_LOG(LS_INFO) << "StartRtmp, result=" << r;
  return r;
}

int NativeLivePusher::StopRtmp() {
  auto rtmp = plugin(kSlotRtmpPusher);
  if (!rtmp)
    return 0;
  const PushBindings push = GetPushBindings();
  const int r = push.output_stop_working ? push.output_stop_working(*rtmp) : 0;
  if (push.output_stop)
    push.output_stop(*rtmp);
  AVCORE_LOG(LS_INFO) << "StopRtmp, result=" << r;
  return r;
}

int NativeLivePusher::UnInitRtmp() {
  auto rtmp = plugin(kSlotRtmpPusher);
  const auto uninit = GetPushBindings().output_uninit;
  const int r = rtmp && uninit ? uninit(*rtmp) : 0;
  AVCORE_LOG(LS_INFO) << "unInitRtmp, result=" << r;
  return r;
}

int NativeLivePusher::InitNubo() {
  AVCORE_LOG(LS_INFO) << "InitNubo";
  auto nubo = plugin(kSlotNuboPusher);
  if (!nubo)
    nubo = CreateAndInit(kSlotNuboPusher);
  if (!nubo) {
    // The low-latency output is not part of this build: the push fails
    // before anything is started, and the application hears why.
    AVCORE_LOG(LS_ERROR) << "InitNubo no output for " << push_url_;
    NotifyEvent(kEventPushSetupUrl);
    return -1;
  }
  const PushBindings push = GetPushBindings();
  auto encoder = plugin(kSlotVideoEncoder);
  if (push.output_set_source)
    push.output_set_source(*nubo, encoder ? encoder->id() : -1);
  return push.output_init ? push.output_init(*nubo, MakeOutputParams(true)) : 0;
}

int NativeLivePusher::StartNubo() {
  AVCORE_LOG(LS_INFO) << "startNubo";
  auto nubo = plugin(kSlotNuboPusher);
  const auto start = GetPushBindings().output_start;
  // The output keeps the URL it was initialised with.
  const int r = nubo && start ? start(*nubo, std::string()) : 0;
  AVCORE_LOG(LS_VERBOSE) << "startNubo return result " << r;
  return r;
}

int NativeLivePusher::StopNubo() {
  AVCORE_LOG(LS_INFO) << "StopNubo";
  auto nubo = plugin(kSlotNuboPusher);
  if (!nubo)
    return 0;
  const PushBindings push = GetPushBindings();
  if (push.output_stop_working)
    push.output_stop_working(*nubo);
  const int r = push.output_stop ? push.output_stop(*nubo) : 0;
  AVCORE_LOG(LS_VERBOSE) << "StopNubo return result " << r;
  return r;
}

int NativeLivePusher::UninitNubo() {
  AVCORE_LOG(LS_INFO) << "UninitNubo";
  auto nubo = plugin(kSlotNuboPusher);
  const auto uninit = GetPushBindings().output_uninit;
  const int r = nubo && uninit ? uninit(*nubo) : 0;
  AVCORE_LOG(LS_VERBOSE) << "UninitNubo return result " << r;
  return r;
}

int NativeLivePusher::InitAudioEncoder(bool nubo) {
  AVCORE_LOG(LS_VERBOSE) << "InitAudioEncoder()";
  const avcore::LivePusherConfig cfg = config();
  if (cfg.videoOnly)
    return 0;
  auto encoder = plugin(kSlotAudioEncoder);
  const auto init = GetPushBindings().audio_encoder_init;
  if (!encoder || !init)
    return 0;
  AudioEncoderParams p;
  p.sample_rate = cfg.audioSample;
  p.channels = cfg.audioChannel;
  p.bitrate = cfg.audioBitrate;
  p.object_type = nubo ? 2 : cfg.audioEncoderProfile;
  p.sbr_flag = cfg.modeValue != 0;
  p.bitstream_type = nubo ? 1 : 0;
  AVCORE_LOG(LS_VERBOSE) << "InitAudioEncoder InitEnc";
  const int r = init(*encoder, p);
  AVCORE_LOG(LS_INFO) << "init audio encoder result = " << r;
  return r;
}

int NativeLivePusher::UninitAudioEncoder() {
  AVCORE_LOG(LS_INFO) << "UninitAudioEncoder";
  auto encoder = plugin(kSlotAudioEncoder);
  if (config().videoOnly || !encoder)
    return 0;
  Drain(encoder);
  const auto uninit = GetPushBindings().audio_encoder_uninit;
  const int r = uninit ? uninit(*encoder) : 0;
  AVCORE_LOG(LS_INFO) << "UninitAudioEncoder result " << r;
  return r;
}

int NativeLivePusher::InitVideoEncoder() {
  AVCORE_LOG(LS_INFO) << "InitVideoEncoder";
  const avcore::LivePusherConfig cfg = config();
  if (cfg.audioOnly)
    return 0;
  auto encoder = plugin(kSlotVideoEncoder);
  if (!encoder)
    return 0;
  const PushBindings push = GetPushBindings();
  VideoEncoderParams p;
  p.width = cfg.videoEncodingWidth;
  p.height = cfg.videoEncodingHeight;
  p.bitrate_kbps = cfg.initialBitrate;
  p.max_bitrate_kbps = cfg.maxBitrate;
  p.fps = adjusted_fps_ != 0 ? adjusted_fps_ : cfg.fps;
  p.gop_frames = p.fps * cfg.videoGOPSize;
  p.pixel_format = cfg.encoderMode != 0 || (plugin(kSlotVideoSharp) &&
                                            cfg.useSharpForScreenPush)
                       ? 5
                       : 3;
  p.codec = cfg.videoHardEncoderCodec;
  p.b_frames = SchemeOf(push_url_) == Scheme::kRtmp ? cfg.bFrames : 0;
  p.software = cfg.encoderMode != 0;
  auto render = plugin(kSlotVideoRender);
  if (push.video_encoder_set_source)
    push.video_encoder_set_source(*encoder, render ? render->id() : -1);
  const int r =
      push.video_encoder_init ? push.video_encoder_init(*encoder, p) : 0;
  if (r == 0)
    NotifyEvent(kEventVideoEncoderReady);
  AVCORE_LOG(LS_INFO) << "init video encoder result" << r;
  return r;
}

int NativeLivePusher::UninitVideoEncoder() {
  AVCORE_LOG(LS_INFO) << "UninitVideoEncoder";
  auto encoder = plugin(kSlotVideoEncoder);
  if (config().audioOnly || !encoder)
    return 0;
  Drain(encoder);
  const auto uninit = GetPushBindings().video_encoder_uninit;
  const int r = uninit ? uninit(*encoder) : 0;
  AVCORE_LOG(LS_INFO) << "UninitVideoEncoder result " << r;
  return r;
}

int NativeLivePusher::PauseVideoCapture() {
  AVCORE_LOG(LS_INFO) << "pauseVideoCapture";
  auto capture = plugin(kSlotCaptureVideo);
  const auto pause = GetPushBindings().capture_pause;
  if (!capture)
    return 0;
  const int r = pause ? pause(*capture) : 0;
  AVCORE_LOG(LS_VERBOSE) << "pauseVideoCapture return result " << r;
  return r;
}

int NativeLivePusher::ResumeVideoCapture() {
  AVCORE_LOG(LS_INFO) << "resumeVideoCapture()";
  auto capture = plugin(kSlotCaptureVideo);
  const auto resume = GetPushBindings().capture_resume;
  if (!capture)
    return 0;
  const int r = resume ? resume(*capture) : 0;
  AVCORE_LOG(LS_VERBOSE) << "resumeVideoCapture return result " << r;
  return r;
}

void NativeLivePusher::ReportPushUsage() {
  if (plugin(kSlotVideoSharp))
    avcore::ReportBizUsed(&micro_core_, kUsageSharp, std::string());
  auto process = plugin(kSlotAudioProcess);
  const auto denoise = GetPushBindings().audio_denoise_on;
  if (process && denoise && denoise(*process))
    avcore::ReportBizUsed(&micro_core_, kUsageDenoise, std::string());
}

}  // namespace engine
