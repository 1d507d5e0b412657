// Tearing down the video canvas the stream input sets up with
// InitVideoCanvas.
#include "core/core_log.h"
#include "pusher/native_live_pusher.h"

namespace engine {

int NativeLivePusher::UninitVideoCanvas() {
  AVCORE_LOG(LS_VERBOSE) << "uninitVideoCanavs";
  auto canvas = plugin(kSlotVideoCanvas);
  if (config().audioOnly || !canvas)
    return 0;
  // No queued frame may reach the canvas once its GL objects are gone.
  Drain(canvas);
  if (auto control = this->control(&PluginControls::canvas))
    control->UninitCanvas();
  NotifyEvent(kEventGlContextDetached);
  canvas_mode_ = 0;
  AVCORE_LOG(LS_INFO) << "UninitVideoCanavas success";
  return 0;
}

}  // namespace engine
