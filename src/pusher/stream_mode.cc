/*
 * Builds, starts, stops and unlinks the plugin chains of a stream whose pictures come from the
 * application. Build links the custom video plugin straight to the sharpener or encoder, and
 * InsertRender later cuts that link to put a render behind the custom plugin. The chain's shape is
 * not kept here: InsertRender and UnlinkVideo work it out from which plugins the host holds at
 * that moment. The calls go by the engine's state: StartPreview needs the initialised one, while
 * StopPreview and StopPush need the previewing one, which StartPreview sets.
 */
#include "pusher/stream_mode.h"

#include <cstdint>

#include "core/core_log.h"
#include "core/image_format.h"
#include "core/micro_core.h"
#include "pusher/audio_capture.h"
#include "pusher/plugin_set.h"
#include "pusher/preview.h"
#include "pusher/push_session.h"
#include "pusher/stream_input.h"
#include "pusher/video_canvas.h"

namespace engine {
namespace {

constexpr int32_t kStreamFps = 25;
// Where a mixed picture of the main stream would sit: a centred third.
constexpr float kMainMixCentre = 0.5f;
constexpr float kMainMixSize = 0.3f;

}  // namespace

// Null has two meanings here: a render was already there and `always_make` was false, or none
// could be made. Neither changes a link, so a caller may ignore the result and carry on.
std::shared_ptr<avcore::PluginInterface> StreamMode::InsertRender(
    bool always_make) {
  if (!always_make && host_.Plugin(kVideoRenderPlugin))
    return nullptr;
  auto render = host_.MakePlugin(kVideoRenderPlugin);
  // Without a render plugin the stream keeps its direct chain.
  if (!render)
    return nullptr;
  auto* core = host_.micro_core();
  auto custom = host_.Plugin(kCustomVideoPlugin);
  auto sharp = host_.Plugin(kVideoSharpPlugin);
  // The direct link has to go before the render is linked in, or the custom plugin would feed both
  // the render and the stage behind it. With a sharpener that stage is the sharpener, since Build
  // linked custom to it.
  core->UnLinkSourceDest(
      custom, sharp ? sharp : host_.Plugin(kVideoEncoderPlugin), nullptr);
  core->LinkSourceDest(custom, render, nullptr);
  if (sharp)
    core->LinkSourceDest(render, sharp, nullptr);
  return render;
}

// The order matters: plugins are made and linked first, then the render and its texture, because
// the texture's id goes into the source configuration sent to the custom video plugin. The audio
// device comes last, so a failure there returns with the video chain and its source already set
// up.
int StreamMode::Build() {
  const avcore::LivePusherConfig cfg = host_.config();
  AVCORE_LOG(LS_VERBOSE) << "create all plugin";
  auto audio_process = host_.MakePlugin(kAudioProcessPlugin);
  auto custom = host_.MakePlugin(kCustomVideoPlugin);
  auto audio_encoder = host_.MakePlugin(kAudioEncoderPlugin);
  auto video_encoder = host_.MakePlugin(kVideoEncoderPlugin);
  std::shared_ptr<avcore::PluginInterface> sharp;
  if (cfg.useSharpForScreenPush)
    sharp = host_.MakePlugin(kVideoSharpPlugin);

  auto* core = host_.micro_core();
  core->LinkSourceDest(audio_process, audio_encoder, nullptr);
  if (sharp) {
    core->LinkSourceDest(custom, sharp, nullptr);
    core->LinkSourceDest(sharp, video_encoder, nullptr);
  } else {
    core->LinkSourceDest(custom, video_encoder, nullptr);
  }

  // Stays -1 unless a texture is really made. If CreateTexture returns 0 and writes 7, the source
  // gets texture_id 7; if it fails or writes 0, the source gets -1.
  int32_t stream_texture = -1;
  if (cfg.requireGLSharedContext && !host_.Plugin(kVideoRenderPlugin) &&
      !cfg.audioOnly) {
    InsertRender(true);
    parts_.preview.InitVideoRender(true);
    // Texture input is drawn from a texture the render makes (with its GL
    // context attached just now); the application draws into it.
    if (cfg.videoFormat == avcore::kImageFormatTexture2D ||
        cfg.videoFormat == avcore::kImageFormatTextureOES) {
      if (auto control = host_.Controls().output_canvas) {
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
  source.mix_x = kMainMixCentre;
  source.mix_y = kMainMixCentre;
  source.mix_w = kMainMixSize;
  source.mix_h = kMainMixSize;
  source.adjust = true;
  // Read after the plugins are made, since both controls used below belong to plugins made at the
  // top of this method.
  const PluginControls controls = host_.Controls();
  if (controls.custom_video)
    controls.custom_video->InitReq(StreamInput::kMainStreamId, source);
  else
    NoPlugin("InitStream");

  if (controls.audio_process)
    controls.audio_process->Create(cfg.audioSample, cfg.audioChannel);

  // With external audio no device is made; the application's PCM comes in through the stream input
  // instead.
  if (!cfg.audioFromExternal)
    return StartAudioDevice();
  return kReturnSuccess;
}

// The link to the audio process plugin is made last, so a failed Init or Start returns its code
// with the device still unlinked.
int StreamMode::StartAudioDevice() {
  auto device = host_.MakePlugin(kAudioDevicePlugin);
  int r = parts_.audio_capture.Init();
  if (r != 0) {
    parts_.audio_capture.Uninit();
    AVCORE_LOG(LS_ERROR) << "InitStream InitAudioCapture return " << r;
    return r;
  }
  r = parts_.audio_capture.Start(true, true);
  if (r != 0) {
    parts_.audio_capture.Stop();
    AVCORE_LOG(LS_ERROR) << "InitStream startAudioCapture(playout only) return "
                         << r;
    return r;
  }
  host_.micro_core()->LinkSourceDest(device, host_.Plugin(kAudioProcessPlugin),
                                     nullptr);
  return 0;
}

int StreamMode::StartPreview(void* view, int width, int height, bool full) {
  if (!host_.initialized() || host_.state() != kStateInitialized) {
    AVCORE_LOG(LS_ERROR) << "StartPreviewStream return invalid state";
    return kReturnInvalidState;
  }
  // An audio-only stream gets no render or view, yet it must enter the previewing state, because
  // StopPreview and StopPush refuse any other.
  if (host_.config().audioOnly) {
    state_.SetPreviewing();
    return kReturnSuccess;
  }
  // A render plugin made here goes in front of sharpener or encoder (one
  // made by Build is in place already).
  InsertRender(false);
  parts_.preview.SetView(view, width, height);
  int r;
  if (full) {
    r = parts_.preview.StartInternal();
  } else {
    // A null view still sets the render up, only told that there is no window. The state is set
    // before the event is raised, so it is in place when the event goes out.
    r = parts_.preview.InitVideoRender(view != nullptr);
    if (r == 0) {
      state_.SetPreviewing();
      push_.RaiseEvent(kEventPreviewStartedId, 0, 0, 0, 0);
    }
  }
  if (r != 0)
    return r;
  state_.SetPreviewing();
  return kReturnSuccess;
}

int StreamMode::StopPreview() {
  AVCORE_LOG(LS_VERBOSE) << "StopPreviewStream";
  if (!host_.initialized() || host_.state() != kStatePreviewing) {
    AVCORE_LOG(LS_WARNING) << "StopPreviewStream return invalid param";
    return kReturnInvalidState;
  }
  const int result = NormaliseResult(parts_.preview.StopInternal());
  // Cleared whether or not the preview stopped cleanly.
  state_.SetRestarting(false);
  AVCORE_LOG(LS_VERBOSE) << "StopPreviewStream return " << result;
  return result;
}

// A push runs within the previewing state, so both that state and the pushing flag are checked.
// Whatever non-zero code the session gives, the caller sees -1.
int StreamMode::StopPush() {
  if (!host_.initialized() || host_.state() != kStatePreviewing ||
      !host_.is_pushing()) {
    AVCORE_LOG(LS_ERROR) << "StopPushStream return invalid state";
    return kReturnInvalidState;
  }
  AVCORE_LOG(LS_VERBOSE)
      << "StopPushStream send LivePusherStopPushStreamReq -> [live pusher]";
  if (parts_.session.StopPushInternal() != 0) {
    AVCORE_LOG(LS_ERROR) << "StopPushStream return post msg failed";
    return -1;
  }
  AVCORE_LOG(LS_VERBOSE) << "StopPushStream success";
  return kReturnSuccess;
}

// Mirrors the links from the plugins now present. With custom, render and sharpener it cuts custom
// to render, render to sharpener and sharpener to encoder; with only custom and encoder it cuts
// that one link.
void StreamMode::UnlinkVideo() {
  auto custom = host_.Plugin(kCustomVideoPlugin);
  auto render = host_.Plugin(kVideoRenderPlugin);
  auto canvas = host_.Plugin(kVideoCanvasPlugin);
  auto sharp = host_.Plugin(kVideoSharpPlugin);
  auto encoder = host_.Plugin(kVideoEncoderPlugin);
  auto* core = host_.micro_core();
  // The stage the sharpener or encoder is fed from.
  auto feeder = render ? render : (canvas ? canvas : custom);
  if (render)
    core->UnLinkSourceDest(custom, render, nullptr);
  if (canvas)
    core->UnLinkSourceDest(custom, canvas, nullptr);
  if (sharp) {
    core->UnLinkSourceDest(feeder, sharp, nullptr);
    core->UnLinkSourceDest(sharp, encoder, nullptr);
  } else {
    core->UnLinkSourceDest(feeder, encoder, nullptr);
  }
}

bool StreamMode::Destroy() {
  if (!host_.initialized()) {
    AVCORE_LOG(LS_ERROR) << "DestroyStream return invalid state";
    return false;
  }
  if (host_.state() != kStateInitialized && host_.state() != kStatePreviewing) {
    AVCORE_LOG(LS_ERROR) << "uninit return invalid state";
    return false;
  }
  AVCORE_LOG(LS_INFO) << "DestroyStream";
  // The push ends before its chains are cut; its result does not stop the teardown.
  if (host_.is_pushing())
    parts_.session.StopPushInternal();
  UnlinkVideo();
  // The canvas leaves its GL objects to whoever attached them.
  if (host_.Plugin(kVideoCanvasPlugin))
    parts_.canvas.Uninit();
  host_.micro_core()->UnLinkSourceDest(host_.Plugin(kAudioProcessPlugin),
                                       host_.Plugin(kAudioEncoderPlugin),
                                       nullptr);
  return true;
}

}  // namespace engine
