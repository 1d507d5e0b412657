// The stream mode's life cycle: the application supplies video and audio
// itself (InitStream ... DestroyStream) instead of camera and microphone;
// its media goes in through the stream input part.
#include <memory>

#include "core/core_log.h"
#include "core/image_format.h"
#include "core/serial_task_queue.h"
#include "pusher/native_live_pusher.h"
#include "pusher/push_session.h"
#include "pusher/stream_input.h"

namespace engine {
namespace {

// Registered as the main source's frame rate whatever the configuration says; the rates of mixed
// streams come with their own configs.
constexpr int32_t kStreamFps = 25;

}  // namespace

// Builds the plugin chain on the caller's thread, while the preview, push and destroy calls run on
// the task queue. The order is: store the config, make the plugins, link them, register the main
// source, then start the audio device if one is wanted. A null callback is checked first, so it
// gives kReturnBadArgument even on an initialised engine.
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
  // The rest works from the stored configuration. `this->` is needed because the parameter
  // `config` hides the accessor of the same name.
  const avcore::LivePusherConfig cfg = this->config();

  AVCORE_LOG(LS_VERBOSE) << "create all plugin";
  auto audio_process = CreateAndInit(kSlotAudioProcess);
  auto custom = CreateAndInit(kSlotCustomVideo);
  auto audio_encoder = CreateAndInit(kSlotAudioEncoder);
  auto video_encoder = CreateAndInit(kSlotVideoEncoder);
  // Stays null unless the option is set; the linking below tests this pointer to choose between
  // custom > sharpener > encoder and custom > encoder.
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

  // -1 means that no texture exists. It is registered as it stands for every format other than the
  // two texture formats, and also when making the texture fails.
  int32_t stream_texture = -1;
  if (cfg.requireGLSharedContext && !plugin(kSlotVideoRender) &&
      !cfg.audioOnly) {
    auto render = CreateAndInit(kSlotVideoRender);
    // The render stage goes in front of sharpener or encoder.
    micro_core_.UnLinkSourceDest(custom, sharp ? sharp : video_encoder,
                                 nullptr);
    micro_core_.LinkSourceDest(custom, render, nullptr);
    // Without a sharpener the render gets no destination here. The render-to-encoder link comes
    // with the push: the tests see 9>6 after InitStream and 9>6, 6>5 after StartPushStream.
    if (sharp)
      micro_core_.LinkSourceDest(render, sharp, nullptr);
    preview_.InitVideoRender(true);
    // Texture input is drawn from a texture the render makes (with its GL
    // context attached just now); the application draws into it.
    if (cfg.videoFormat == avcore::kImageFormatTexture2D ||
        cfg.videoFormat == avcore::kImageFormatTextureOES) {
      if (auto control = this->control(&PluginControls::output_canvas)) {
        uint32_t texture = 0;
        // Both the return code and a non-zero id are needed before the texture counts. A failure
        // does not end the set-up; the source is then registered with -1.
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
  // The stride is taken to equal the width, so a 720x1280 configuration registers a stride of 720.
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
  // A missing custom video plugin is reported through NoPlugin, but the set-up goes on and the
  // return value does not change.
  if (auto control = this->control(&PluginControls::custom_video))
    control->InitReq(StreamInput::kMainStreamId, source);
  else
    NoPlugin("InitStream");

  if (auto process = this->control(&PluginControls::audio_process))
    process->Create(cfg.audioSample, cfg.audioChannel);

  int result = kReturnSuccess;
  // Only input that does not bring its own audio opens the device. A failure returns before
  // state_, the event and initialized_ are touched, so calls that check initialized_ go on
  // refusing.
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

// Sets up device audio for InitStream. The device plugin is made before capture is initialised,
// and its link comes last, so a failed capture step leaves no device link behind.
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
  // DestroyStreamBody does not undo this link; it is the one link (0>1) that the tests still find
  // after DestroyStream.
  micro_core_.LinkSourceDest(device, plugin(kSlotAudioProcess), nullptr);
  return 0;
}

void NativeLivePusher::DestroyStream() {
  task_queue_->InvokeInternal(RTC_FROM_HERE, [this] { DestroyStreamBody(); });
}

// The lambda captures `result` and `url` by reference, which works because InvokeInternal returns
// only after the task has run. The tests get -4 before InitStream and -2 for a null URL or an
// unknown scheme. No preview is needed first.
int NativeLivePusher::StartPushStream(const char* url) {
  int result = kReturnInvalidState;
  task_queue_->InvokeInternal(
      RTC_FROM_HERE, [&] { result = session_.StartPushStreamInternal(url); });
  return result;
}

// Moves the engine from kInitialized to kPreviewing; a call in any other state is refused, so a
// running preview cannot be started twice. A null view is accepted. `full` chooses the complete
// preview start instead of just setting up the render.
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
    // Audio only needs no render or view, but the state must still advance, because
    // StopPreviewStream and StopPushStream accept only kPreviewing.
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
      // The direct link is cut only when a render was really made; otherwise custom video goes on
      // feeding the sharpener or encoder.
      if (render) {
        micro_core_.UnLinkSourceDest(
            custom, sharp ? sharp : plugin(kSlotVideoEncoder), nullptr);
        micro_core_.LinkSourceDest(custom, render, nullptr);
        if (sharp)
          micro_core_.LinkSourceDest(render, sharp, nullptr);
      }
    }
    preview_.SetView(view, width, height);
    int r;
    if (full) {
      r = preview_.StartInternal();
    } else {
      r = preview_.InitVideoRender(view != nullptr);
      if (r == 0) {
        // Set before the event goes out, so a callback that looks at the state finds the preview
        // running.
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

// Accepted only while previewing. The lambda does not change state_ itself; that happens within
// StopInternal, which is why a second stop gets -4 in the tests.
int NativeLivePusher::StopPreviewStream() {
  int result = kReturnInvalidState;
  task_queue_->InvokeInternal(RTC_FROM_HERE, [&] {
    AVCORE_LOG(LS_VERBOSE) << "StopPreviewStream";
    if (!initialized_ || state_ != kPreviewing) {
      AVCORE_LOG(LS_WARNING) << "StopPreviewStream return invalid param";
      return;
    }
    result = Normalise(preview_.StopInternal());
    is_restarting_ = false;
    AVCORE_LOG(LS_VERBOSE) << "StopPreviewStream return " << result;
  });
  return result;
}

// Needs a running preview as well as a push. A push started without a preview is ended by
// DestroyStream instead.
int NativeLivePusher::StopPushStream() {
  int result = kReturnInvalidState;
  task_queue_->InvokeInternal(RTC_FROM_HERE, [&] {
    if (!initialized_ || state_ != kPreviewing || !is_pushing()) {
      AVCORE_LOG(LS_ERROR) << "StopPushStream return invalid state";
      return;
    }
    AVCORE_LOG(LS_VERBOSE)
        << "StopPushStream send LivePusherStopPushStreamReq -> [live pusher]";
    // Every non-zero code from the session is reported to the caller as -1.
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

// Hands the block over together with its ownership: the callers in the tests allocate it with
// malloc and do not free it, even when the frame is refused. This call and the input calls below
// do not switch to the task queue themselves.
void NativeLivePusher::InputStreamVideoData(void* data,
                                            int size,
                                            int64_t pts,
                                            int width,
                                            int height,
                                            int stride,
                                            int rotation) {
  stream_.InputStreamVideoData(data, size, pts, width, height, stride,
                               rotation);
}

// The buffer is given away like a raw block, so the caller does not release it after a refusal
// either.
void NativeLivePusher::InputStreamPixelBuffer(platform::CVPixelBufferRef buffer,
                                              int width,
                                              int height,
                                              const int32_t strides[4],
                                              int64_t pts,
                                              int rotation) {
  stream_.InputStreamPixelBuffer(buffer, width, height, strides, pts, rotation);
}

// Times are in microseconds. With pts 120000 and dts 80000 the packet carries 80000 as both pts
// and dts, a cts of 40 ms and a capture time of 120 ms. Before a push there is no output, and the
// block is refused and freed.
void NativeLivePusher::InputEncodedVideoData(void* data,
                                             int size,
                                             int64_t pts,
                                             int64_t dts,
                                             int frame_type,
                                             int width,
                                             int height) {
  stream_.InputEncodedVideoData(data, size, pts, dts, frame_type, width,
                                height);
}

// `size` counts bytes: 1920 bytes of 16-bit stereo are 480 samples per channel. On false the PCM
// has been freed already, so the caller must not free or resend that block.
bool NativeLivePusher::InputStreamAudioData(int16_t* pcm,
                                            int size,
                                            int sample_rate,
                                            int channels,
                                            int64_t pts) {
  return stream_.InputStreamAudioData(pcm, size, sample_rate, channels, pts);
}

// Returns the ssrc that the input and removal calls take, or -4 when no preview runs or the format
// is not 1.
int NativeLivePusher::AddMixAudioStream(int format,
                                        int sample_rate,
                                        int channels) {
  return stream_.AddMixAudioStream(format, sample_rate, channels);
}

bool NativeLivePusher::InputMixAudioStreamData(int ssrc,
                                               int16_t* pcm,
                                               int size,
                                               int64_t pts) {
  return stream_.InputMixAudioStreamData(ssrc, pcm, size, pts);
}

void NativeLivePusher::RemoveMixAudioStream(int ssrc) {
  stream_.RemoveMixAudioStream(ssrc);
}

// The id returned is that of the render's view. When no view can be made the result is -1 and no
// source is registered.
int NativeLivePusher::AddMixVideoStream(
    const avcore::CustomVideoConfig& config) {
  return stream_.AddMixVideoStream(config);
}

void NativeLivePusher::InputMixVideoStreamData(int video_id,
                                               void* data,
                                               int size,
                                               int64_t pts,
                                               int width,
                                               int height,
                                               int stride,
                                               int rotation) {
  stream_.InputMixVideoStreamData(video_id, data, size, pts, width, height,
                                  stride, rotation);
}

int NativeLivePusher::MixVideoChangePosition(int video_id,
                                             float x,
                                             float y,
                                             float w,
                                             float h) {
  return stream_.MixVideoChangePosition(video_id, x, y, w, h);
}

// `mirror` is the wanted state, not a toggle, so repeating a call changes nothing.
int NativeLivePusher::MixVideoMirror(int video_id, bool mirror) {
  return stream_.MixVideoMirror(video_id, mirror);
}

// Also works after the preview has stopped, so streams can still be cleaned up then. Id 0, the
// main stream, is ignored.
void NativeLivePusher::RemoveMixVideoStream(int video_id) {
  stream_.RemoveMixVideoStream(video_id);
}

// Rebuilds the chain from the plugins that exist now, since a preview or push may have put a stage
// in after InitStream. With canvas and sharpener, for example, it undoes 9>7, 7>14 and 14>5.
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
    // Also called when render and encoder were never linked, as after an InitStream without
    // sharpener or push.
    micro_core_.UnLinkSourceDest(feeder, encoder, nullptr);
  }
}

// Runs on the task queue for DestroyStream. It takes links apart but keeps the plugins, which live
// as long as the engine.
void NativeLivePusher::DestroyStreamBody() {
  if (!initialized_) {
    AVCORE_LOG(LS_ERROR) << "DestroyStream return invalid state";
    return;
  }
  // A finished teardown leaves kIdle, so a second call stops here.
  if (state_ != kInitialized && state_ != kPreviewing) {
    AVCORE_LOG(LS_ERROR) << "uninit return invalid state";
    return;
  }
  AVCORE_LOG(LS_INFO) << "DestroyStream";
  // The push ends first, while the chain is still whole; the unlinking below covers only the
  // stages up to the encoders, not the output.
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
