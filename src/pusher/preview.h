// The engine's preview part: the camera capture and the render set up and
// taken down together, the view they show in, and the render's hooks for
// the application's filter, detector and snapshots. It owns the view and
// the render's frame views by source, and reaches the engine through
// PartHost, the canvas part's note of a drawing GL stage, and the hooks it
// is made with.
#ifndef PUSHER_PREVIEW_H_
#define PUSHER_PREVIEW_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>

#include "pusher/live_custom_filter.h"
#include "pusher/live_pusher_config.h"
#include "pusher/part_host.h"
#include "pusher/video_canvas.h"

namespace engine {

class Preview {
 public:
  struct Hooks {
    // Raises an engine event; `context` is the GL context of an attach.
    std::function<void(uint64_t event_id, int64_t context)> raise;
    // kEncoderInputMemory or kEncoderInputPixelBuffer for a configuration.
    std::function<int32_t(const avcore::LivePusherConfig& config)> input_format;
    // Moves the engine to a life-cycle state.
    std::function<void(int32_t state)> set_state;
    // Stops the push when one runs: the preview goes down under it.
    std::function<void()> stop_push;
    std::shared_ptr<CustomFilterBridge> filter;
    std::shared_ptr<CustomDetectorBridge> detector;
    std::shared_ptr<SnapshotCallback> snapshot_callback;
  };

  // `host` and `canvas` outlive the part.
  Preview(PartHost& host, VideoCanvas& canvas, Hooks hooks)
      : host_(host), canvas_(canvas), hooks_(std::move(hooks)) {}
  Preview(const Preview&) = delete;
  Preview& operator=(const Preview&) = delete;

  // On the pusher queue. StartBody: 0, -4 (not initialised or not in state
  // 2), -2 or -1 (the start steps' result reduced).
  int StartBody(void* view, int width, int height);
  // Stores the view and its size; with a GL stage already drawing, hands
  // them to the render, which InitVideoRender skips then.
  void SetView(void* view, int width, int height);
  // Capture set-up, render set-up and capture start, undone in reverse on
  // a failure; raises the preview-started event.
  int StartInternal();
  // Stops a running push, then capture and render; raises the
  // preview-stopped event. The last step's result.
  int StopInternal();
  int InitVideoRender(bool preview);
  int UnInitVideoRender();

 private:
  void ShowOnRender();
  int InitVideoCapture();
  int UnInitVideoCapture();
  int StartVideoCapture();
  int StopVideoCapture();

  PartHost& host_;
  VideoCanvas& canvas_;
  const Hooks hooks_;

  // Pusher-queue state.
  void* preview_view_ = nullptr;
  int32_t preview_width_ = 0;
  int32_t preview_height_ = 0;
  std::map<int, int32_t> frame_view_ids_;  // by source plugin id
};

}  // namespace engine

#endif  // PUSHER_PREVIEW_H_
