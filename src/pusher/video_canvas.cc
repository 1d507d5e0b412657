// The video canvas part: attaching and releasing the canvas's GL context
// and setting it up for what the encoder takes.
#include "pusher/video_canvas.h"

#include "core/core_log.h"
#include "pusher/plugin_set.h"

namespace engine {

int VideoCanvas::Init() {
  auto canvas = host_.Plugin(kVideoCanvasPlugin);
  if (!canvas) {
    AVCORE_LOG(LS_ERROR) << "InitVideoCanvas():input is error.";
    return kReturnBadArgument;
  }
  const avcore::LivePusherConfig cfg = host_.config();
  if (cfg.audioOnly || drawing_)
    return 0;
  auto canvas_control = host_.Controls().canvas;
  const int64_t context =
      canvas_control ? canvas_control->AttachCanvasContext() : 0;
  if (context == 0) {
    AVCORE_LOG(LS_ERROR) << "attach gl context attach gl context failure .";
    return -1;
  }
  preview_.RaiseContextEvent(kEventGlContextAttachedId, context);
  // The canvas feeds the encoder: it renders what the encoder takes, by the
  // same rule as the render set-up (I420 for software encoding and for the
  // sharpener).
  const int r = canvas_control->InitCanvas(preview_.EncoderInputFormat(cfg),
                                           cfg.videoEncodingWidth,
                                           cfg.videoEncodingHeight);
  if (r != 0) {
    AVCORE_LOG(LS_ERROR) << "initVideoCanavas failure " << r;
    return r;
  }
  drawing_ = true;
  AVCORE_LOG(LS_INFO) << "initVideoCanavas success";
  return 0;
}

int VideoCanvas::Uninit() {
  AVCORE_LOG(LS_VERBOSE) << "uninitVideoCanavs";
  auto canvas = host_.Plugin(kVideoCanvasPlugin);
  if (host_.config().audioOnly || !canvas)
    return 0;
  // No queued frame may reach the canvas once its GL objects are gone.
  DrainPlugin(canvas);
  if (auto control = host_.Controls().canvas)
    control->UninitCanvas();
  preview_.RaiseContextEvent(kEventGlContextDetachedId, 0);
  drawing_ = false;
  AVCORE_LOG(LS_INFO) << "UninitVideoCanavas success";
  return 0;
}

}  // namespace engine
