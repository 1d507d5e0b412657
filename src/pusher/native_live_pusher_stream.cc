// The custom stream input: the application supplies video and audio itself
// (InitStream ... DestroyStream) instead of camera and microphone.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/rtc_base/time_utils.h"
#include "base/rtc_base/timestamp_aligner.h"
#include "core/audio_frame.h"
#include "core/core_log.h"
#include "core/duv_custom_video_frame.h"
#include "core/duv_frame.h"
#include "core/image_format.h"
#include "core/serial_task_queue.h"
#include "core/video_packet.h"
#include "platform/media/pixel_buffer.h"
#include "pusher/extern_video_packet_info.h"
#include "pusher/native_live_pusher.h"
#include "pusher/push_session.h"

namespace engine {
namespace {

// The main stream's source in the custom video plugin.
constexpr int32_t kMainStreamId = 0;
constexpr int32_t kStreamFps = 25;
// The audio process plugin's source kind of application PCM.
constexpr int kSourceExternal = 2;
// One log line per this many raw frames of the wrong size.
constexpr int64_t kSizeDropLogEvery = 100;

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

  int32_t stream_texture = -1;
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
    // Texture input is drawn from a texture the render makes (with its GL
    // context attached just now); the application draws into it.
    if (cfg.videoFormat == avcore::kImageFormatTexture2D ||
        cfg.videoFormat == avcore::kImageFormatTextureOES) {
      if (auto control = this->control(&PluginControls::output_canvas)) {
        uint32_t texture = 0;
        if (control->CreateTexture(cfg.videoFormat, &texture) == 0 &&
            texture > 0) {
          stream_texture = static_cast<int32_t>(texture);
        }
      }
    }
  }

  avcore::CustomVideoSourceConfig source;
  source.width = cfg.width;
  source.height = cfg.height;
  source.stride = cfg.width;
  source.fps = kStreamFps;
  source.rotation = cfg.orientation;
  source.format = cfg.videoFormat;
  source.texture_id = stream_texture;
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

int NativeLivePusher::StartPreviewStream(void* view,
                                         int width,
                                         int height,
                                         bool full) {
  int result = kReturnInvalidState;
  task_queue_->InvokeInternal(RTC_FROM_HERE, [&] {
    if (!initialized_ || state_ != kInitialized) {
      AVCORE_LOG(LS_ERROR) << "StartPreviewStream return invalid state";
      return;
    }
    const avcore::LivePusherConfig cfg = config();
    if (cfg.audioOnly) {
      state_ = kPreviewing;
      result = kReturnSuccess;
      return;
    }
    if (!plugin(kSlotVideoRender)) {
      // A render plugin made here goes in front of sharpener or encoder (one
      // made by InitStream is in place already).
      auto render = CreateAndInit(kSlotVideoRender);
      auto custom = plugin(kSlotCustomVideo);
      auto sharp = plugin(kSlotVideoSharp);
      if (render) {
        micro_core_.UnLinkSourceDest(
            custom, sharp ? sharp : plugin(kSlotVideoEncoder), nullptr);
        micro_core_.LinkSourceDest(custom, render, nullptr);
        if (sharp)
          micro_core_.LinkSourceDest(render, sharp, nullptr);
      }
    }
    preview_view_ = view;
    preview_width_ = width;
    preview_height_ = height;
    ShowPreviewOnRender();
    int r;
    if (full) {
      r = StartPreviewInternal();
    } else {
      r = InitVideoRender(view != nullptr);
      if (r == 0) {
        state_ = kPreviewing;
        NotifyEvent(kEventPreviewStarted);
      }
    }
    if (r != 0) {
      result = r;
      return;
    }
    state_ = kPreviewing;
    result = kReturnSuccess;
  });
  return result;
}

int NativeLivePusher::StopPreviewStream() {
  int result = kReturnInvalidState;
  task_queue_->InvokeInternal(RTC_FROM_HERE, [&] {
    AVCORE_LOG(LS_VERBOSE) << "StopPreviewStream";
    if (!initialized_ || state_ != kPreviewing) {
      AVCORE_LOG(LS_WARNING) << "StopPreviewStream return invalid param";
      return;
    }
    result = Normalise(StopPreviewInternal());
    is_restarting_ = false;
    AVCORE_LOG(LS_VERBOSE) << "StopPreviewStream return " << result;
  });
  return result;
}

int NativeLivePusher::StopPushStream() {
  int result = kReturnInvalidState;
  task_queue_->InvokeInternal(RTC_FROM_HERE, [&] {
    if (!initialized_ || state_ != kPreviewing || !is_pushing()) {
      AVCORE_LOG(LS_ERROR) << "StopPushStream return invalid state";
      return;
    }
    AVCORE_LOG(LS_VERBOSE)
        << "StopPushStream send LivePusherStopPushStreamReq -> [live pusher]";
    if (session_.StopPushInternal() != 0) {
      AVCORE_LOG(LS_ERROR) << "StopPushStream return post msg failed";
      result = -1;
      return;
    }
    AVCORE_LOG(LS_VERBOSE) << "StopPushStream success";
    result = kReturnSuccess;
  });
  return result;
}

void NativeLivePusher::InputStreamVideoData(void* data,
                                            int size,
                                            int64_t pts,
                                            int width,
                                            int height,
                                            int stride,
                                            int rotation) {
  // The item owns the block from here: every refusal below frees it once,
  // when the item goes.
  auto item = std::make_shared<duv::CustomVideoFrame>();
  item->SetData(static_cast<uint8_t*>(data), size);
  item->width = width;
  item->height = height;
  item->stride = stride;
  item->rotation = rotation;
  item->pts = pts;
  item->source_id = kMainStreamId;
  task_queue_->PostTask(avcore::CoreTask::create(
      RTC_FROM_HERE, "InputStreamVideoData", avcore::kTaskInvoke,
      [this, item]() mutable {
        auto custom = plugin(kSlotCustomVideo);
        if (!initialized_ || !custom || state_ != kPreviewing) {
          AVCORE_LOG(LS_ERROR) << "InputStreamVideoData return invalid state";
          return;
        }
        const avcore::LivePusherConfig cfg = config();
        if (cfg.audioOnly)
          return;
        const bool render = plugin(kSlotVideoRender) != nullptr;
        if (!render && (item->width != cfg.videoEncodingWidth ||
                        item->height != cfg.videoEncodingHeight)) {
          // Nothing would scale it to what the encoder was set up for.
          const int64_t n = ++stream_size_drops_;
          if (n % kSizeDropLogEvery == 1)
            AVCORE_LOG(LS_WARNING)
                << "InputStreamVideoData drops a " << item->width << "x"
                << item->height << " frame, encoding size "
                << cfg.videoEncodingWidth << "x" << cfg.videoEncodingHeight
                << " (" << n << " dropped)";
          return;
        }
        item->direct = !render;
        item->use_source_size = !render;
        micro_core_.SendData(custom, item);
      }));
}

void NativeLivePusher::InputStreamPixelBuffer(platform::CVPixelBufferRef buffer,
                                              int width,
                                              int height,
                                              const int32_t strides[4],
                                              int64_t pts,
                                              int rotation) {
  // The item owns the reference: a refusal releases it once.
  auto item = std::make_shared<duv::CustomVideoFrame>();
  item->SetPixelBuffer(buffer);
  auto custom = plugin(kSlotCustomVideo);
  if (!initialized_ || !custom || state_ != kPreviewing) {
    AVCORE_LOG(LS_ERROR) << "InputStreamPixelBuffer return invalid state";
    return;
  }
  const avcore::LivePusherConfig cfg = config();
  if (cfg.audioOnly)
    return;
  if (!plugin(kSlotVideoRender) && width == cfg.videoEncodingHeight &&
      height == cfg.videoEncodingWidth && (rotation + 360) % 90 != 0)
    return;
  item->width = width;
  item->height = height;
  for (int i = 0; i < 4; ++i)
    item->strides[i] = strides ? strides[i] : 0;
  item->rotation = rotation;
  item->pts = pts;
  item->source_id = kMainStreamId;
  micro_core_.SendData(custom, item);
}

void NativeLivePusher::InputEncodedVideoData(void* data,
                                             int size,
                                             int64_t pts,
                                             int64_t dts,
                                             int frame_type,
                                             int width,
                                             int height) {
  // Copied into the packet below; freed on every path.
  std::unique_ptr<void, decltype(&free)> owned(data, &free);
  auto output = session_.PushOutput();
  if (!initialized_ || state_ != kPreviewing || !output) {
    AVCORE_LOG(LS_ERROR) << "InputEncodedVideoData return invalid state";
    return;
  }
  if (config().audioOnly || !data || size <= 0)
    return;
  if (auto info = extern_video_info())
    info->RecordFrame(size, width, height, pts, frame_type);
  auto packet = std::make_shared<avcore::VideoPacket>(size);
  if (!packet->data)
    return;
  memcpy(packet->data, data, static_cast<size_t>(size));
  packet->width = width;
  packet->height = height;
  packet->codec = avcore::VideoPacket::kCodecH264;
  packet->packet_type = frame_type;
  // As the encoder plugin's packets: pts and dts in microseconds (the
  // decode time twice), cts in milliseconds.
  packet->pts = dts;
  packet->dts = dts;
  packet->cts = (pts - dts) / 1000;
  packet->capture_time_ms = pts / 1000;
  packet->output_time_ms = rtc::NowMs(rtc::TimeSource::kWall);
  micro_core_.SendData(output, packet);
}

bool NativeLivePusher::InputStreamAudioData(int16_t* pcm,
                                            int size,
                                            int sample_rate,
                                            int channels,
                                            int64_t pts) {
  // Owned until the frame below adopts it.
  std::unique_ptr<int16_t, decltype(&free)> owned(pcm, &free);
  auto process_plugin = plugin(kSlotAudioProcess);
  auto process = control(&PluginControls::audio_process);
  if (!initialized_ || state_ != kPreviewing || !process_plugin || !process) {
    AVCORE_LOG(LS_ERROR) << "InputStreamAudioData return invalid state";
    return false;
  }
  const avcore::LivePusherConfig cfg = config();
  if (cfg.videoOnly || !pcm || size <= 0)
    return false;
  {
    std::lock_guard<std::mutex> lock(external_audio_mutex_);
    if (external_audio_source_ == -1)
      external_audio_source_ =
          process->AddAudioSource(kSourceExternal, cfg.audioScene);
    if (!external_audio_aligner_)
      external_audio_aligner_ = std::make_unique<rtc::TimestampAligner>();
    pts = external_audio_aligner_->TranslateTimestamp(pts, rtc::TimeMicros());
  }
  const int samples = channels < 1 ? 0 : size / 2 / channels;
  AVCORE_LOG(LS_VERBOSE) << "audioFrame: len:" << size
                         << ", sampleRate:" << sample_rate
                         << ", channels:" << channels
                         << ", sampleCount:" << samples << ", pts:" << pts;
  auto frame = std::make_shared<avbase::AudioFrame>(
      owned.release(), static_cast<uint32_t>(size), 1, channels, sample_rate,
      samples, external_audio_source_.load(), pts, pts, pts);
  auto item = std::make_shared<duv::DUVAudioFrame>(std::move(frame));
  return micro_core_.SendData(process_plugin, item) == 0;
}

int NativeLivePusher::AddMixAudioStream(int format,
                                        int sample_rate,
                                        int channels) {
  const avcore::LivePusherConfig cfg = config();
  AVCORE_LOG(LS_INFO) << "AddMixAudioStream Sample=" << sample_rate
                      << ", Channel=" << channels << ", Format=" << format;
  auto process = control(&PluginControls::audio_process);
  if (!initialized_ || state_ != kPreviewing || !process) {
    AVCORE_LOG(LS_WARNING) << "AddMixAudioStream return invalid param";
    return kReturnInvalidState;
  }
  if (cfg.videoOnly)
    return kReturnInvalidState;
  // Only 16-bit PCM is mixed: another format gets no source at all.
  if (format != 1)
    return kReturnInvalidState;
  const int ssrc = process->AddAudioSource(kSourceExternal, cfg.audioScene);
  {
    std::lock_guard<std::mutex> lock(mix_audio_mutex_);
    mix_audio_[ssrc] = {sample_rate, channels};
  }
  AVCORE_LOG(LS_VERBOSE) << "AddMixAudioStream ssrc " << ssrc;
  return ssrc;
}

bool NativeLivePusher::InputMixAudioStreamData(int ssrc,
                                               int16_t* pcm,
                                               int size,
                                               int64_t pts) {
  std::unique_ptr<int16_t, decltype(&free)> owned(pcm, &free);
  auto process_plugin = plugin(kSlotAudioProcess);
  if (!initialized_ || state_ != kPreviewing) {
    AVCORE_LOG(LS_ERROR) << "InputMixAudioStreamData return invalid state";
    return false;
  }
  if (config().videoOnly || !process_plugin || !pcm || size <= 0)
    return false;
  MixAudioFormat format;
  {
    std::lock_guard<std::mutex> lock(mix_audio_mutex_);
    auto it = mix_audio_.find(ssrc);
    if (it == mix_audio_.end())
      return false;
    format = it->second;
  }
  const int samples = format.channels < 1 ? 0 : size / 2 / format.channels;
  auto frame = std::make_shared<avbase::AudioFrame>(
      owned.release(), static_cast<uint32_t>(size), 1, format.channels,
      format.sample_rate, samples, ssrc, pts, pts, pts);
  auto item = std::make_shared<duv::DUVAudioFrame>(std::move(frame));
  return micro_core_.SendData(process_plugin, item) == 0;
}

void NativeLivePusher::RemoveMixAudioStream(int ssrc) {
  AVCORE_LOG(LS_INFO) << "RemoveMixAudioStream ssrc=" << ssrc;
  auto process = control(&PluginControls::audio_process);
  if (!initialized_ || state_ != kPreviewing || !process) {
    AVCORE_LOG(LS_WARNING) << "RemoveMixAudioStream() return invalid param";
    return;
  }
  if (config().videoOnly)
    return;
  process->RemoveAudioSource(ssrc);
  {
    std::lock_guard<std::mutex> lock(mix_audio_mutex_);
    mix_audio_.erase(ssrc);
  }
  AVCORE_LOG(LS_VERBOSE) << "RemoveMixAudioStream";
}

int NativeLivePusher::AddMixVideoStream(
    const avcore::CustomVideoConfig& config) {
  AVCORE_LOG(LS_INFO) << "AddMixVideoStream width=" << config.width
                      << ", height=" << config.height
                      << ", stride=" << config.stride << ", fps=" << config.fps
                      << ", format=" << config.format
                      << ", rotation=" << config.rotation
                      << ", mix x=" << config.mix_x << ", y=" << config.mix_y
                      << ", w=" << config.mix_w << ", h=" << config.mix_h
                      << ", adjust=" << config.adjust;
  auto render_plugin = plugin(kSlotVideoRender);
  auto render = control(&PluginControls::output_canvas);
  if (!initialized_ || !render_plugin || !render || state_ != kPreviewing) {
    AVCORE_LOG(LS_ERROR) << "AddMixVideoStream return invalid state";
    return kReturnInvalidState;
  }
  if (this->config().audioOnly)
    return kReturnInvalidState;
  std::lock_guard<std::mutex> lock(mix_video_mutex_);
  // The custom video plugin of the stream mode is linked to the render
  // already; camera mode makes it for the first mixed stream and keeps it.
  if (!plugin(kSlotCustomVideo)) {
    auto custom = CreateAndInit(kSlotCustomVideo);
    if (!custom)
      return NoPlugin("AddMixVideoStream");
    const int r = micro_core_.LinkSourceDest(custom, render_plugin, nullptr);
    if (r != 0) {
      AVCORE_LOG(LS_ERROR) << "AddMixVideoStream link custom video return "
                           << r;
      return r;
    }
  }
  auto custom = control(&PluginControls::custom_video);
  if (!custom)
    return NoPlugin("AddMixVideoStream");
  uint32_t texture = 0;
  const bool texture_format = config.format == avcore::kImageFormatTexture2D ||
                              config.format == avcore::kImageFormatTextureOES;
  if (texture_format)
    render->CreateTexture(config.format, &texture);
  avcore::MixFlowDesc desc;
  desc.texture = texture > 0 ? static_cast<int32_t>(texture) : -1;
  desc.input_format = config.format;
  desc.source_width = config.width;
  desc.source_height = config.height;
  desc.x = config.mix_x;
  desc.y = config.mix_y;
  desc.width = config.mix_w;
  desc.height = config.mix_h;
  desc.keep_width = config.adjust;
  int32_t id = -1;
  const int result = render->CreateRenderMixFlowView(&desc, &id);
  if (result < 0 || id < 0) {
    // No view: nothing may stay registered under -1, and the texture would
    // have no owner left to destroy it.
    if (texture > 0)
      render->DestroyTexture(texture);
    AVCORE_LOG(LS_ERROR) << "AddMixVideoStream() result " << result
                         << ", video id " << id;
    return result < 0 ? result : -1;
  }
  avcore::MixFlowVisibleDesc visible;
  visible.visible = true;
  visible.view_id = id;
  visible.x = config.mix_x;
  visible.y = config.mix_y;
  visible.width = config.mix_w;
  visible.height = config.mix_h;
  render->MixFlowVisible(&visible);
  // The source carries the texture made here, so that its frames are drawn
  // from it and the removal destroys it.
  avcore::CustomVideoConfig source = config;
  if (texture > 0)
    source.texture_id = static_cast<int32_t>(texture);
  const int init = custom->InitReq(id, source);
  AVCORE_LOG(LS_VERBOSE) << "AddMixVideoStream video_id " << id << ", result "
                         << init;
  return id;
}

void NativeLivePusher::InputMixVideoStreamData(int video_id,
                                               void* data,
                                               int size,
                                               int64_t pts,
                                               int width,
                                               int height,
                                               int stride,
                                               int rotation) {
  // The item owns the block: every refusal below frees it once.
  auto item = std::make_shared<duv::CustomVideoFrame>();
  item->SetData(static_cast<uint8_t*>(data), size);
  auto custom = plugin(kSlotCustomVideo);
  if (!initialized_ || !custom || state_ != kPreviewing) {
    AVCORE_LOG(LS_ERROR) << "InputMixVideoStreamData return invalid state";
    return;
  }
  const avcore::LivePusherConfig cfg = config();
  if (cfg.audioOnly)
    return;
  const bool render = plugin(kSlotVideoRender) != nullptr;
  if (!render &&
      (width != cfg.videoEncodingWidth || height != cfg.videoEncodingHeight)) {
    const int64_t n = ++stream_size_drops_;
    if (n % kSizeDropLogEvery == 1)
      AVCORE_LOG(LS_WARNING)
          << "InputMixVideoStreamData drops a " << width << "x" << height
          << " frame, encoding size " << cfg.videoEncodingWidth << "x"
          << cfg.videoEncodingHeight << " (" << n << " dropped)";
    return;
  }
  item->width = width;
  item->height = height;
  item->stride = stride;
  item->rotation = rotation;
  item->pts = pts;
  item->source_id = video_id;
  item->direct = !render;
  item->use_source_size = !render;
  micro_core_.SendData(custom, item);
}

int NativeLivePusher::MixVideoChangePosition(int video_id,
                                             float x,
                                             float y,
                                             float w,
                                             float h) {
  AVCORE_LOG(LS_INFO) << "MixVideoChangePosition vid=" << video_id
                      << ", x=" << x << ", y=" << y << ", w=" << w
                      << ", h=" << h;
  auto render = control(&PluginControls::output_canvas);
  if (!initialized_ || state_ != kPreviewing || !render) {
    AVCORE_LOG(LS_WARNING) << "MixVideoChangePosition return invalid param";
    return kReturnInvalidState;
  }
  if (config().audioOnly)
    return kReturnInvalidState;
  const int result = render->MixFlowPosChange(video_id, x, y, w, h);
  AVCORE_LOG(LS_VERBOSE) << "MixVideoChangePosition return " << result;
  return result;
}

int NativeLivePusher::MixVideoMirror(int video_id, bool mirror) {
  AVCORE_LOG(LS_INFO) << "MixVideoMirror vid=" << video_id
                      << ", mirror=" << mirror;
  if (!initialized_ || (state_ != kInitialized && state_ != kPreviewing)) {
    AVCORE_LOG(LS_WARNING) << "MixVideoMirror return invalid param";
    return kReturnInvalidState;
  }
  if (config().audioOnly)
    return kReturnInvalidState;
  auto render = control(&PluginControls::output_canvas);
  if (!render)
    return NoPlugin("MixVideoMirror");
  // The wanted state, not a switch: asking for the state the view is in
  // changes nothing.
  const int result = render->SetMixFlowMirror(video_id, mirror);
  AVCORE_LOG(LS_VERBOSE) << "MixVideoMirror() return " << result;
  return result;
}

void NativeLivePusher::RemoveMixVideoStream(int video_id) {
  AVCORE_LOG(LS_INFO) << "RemoveMixVideoStream handler=" << video_id;
  auto custom = control(&PluginControls::custom_video);
  auto render = control(&PluginControls::output_canvas);
  if (!initialized_ || !custom || !render) {
    AVCORE_LOG(LS_WARNING) << "RemoveMixVideoStream return invalid state";
    return;
  }
  if (config().audioOnly)
    return;
  if (video_id == kMainStreamId) {
    // The stream mode's own picture is no mixed stream.
    AVCORE_LOG(LS_WARNING) << "RemoveMixVideoStream refuses the main stream";
    return;
  }
  std::lock_guard<std::mutex> lock(mix_video_mutex_);
  const int32_t texture = custom->GetTextureId(video_id);
  if (texture > 0)
    render->DestroyTexture(static_cast<uint32_t>(texture));
  render->DestroyRenderMixFlowView(video_id);
  const int result = custom->UnInitReq(video_id);
  AVCORE_LOG(LS_VERBOSE) << "RemoveMixVideoStream result " << result;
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
