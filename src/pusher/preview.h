// The engine's preview part: the camera capture and the render set up and
// taken down together, the view they show in, and the render's hooks for
// the application's filter, detector and snapshots. It owns the view and
// the render's frame views by source, and reaches the engine through
// PartHost and PreviewHost, and the canvas part's note of a drawing GL
// stage.
#ifndef PUSHER_PREVIEW_H_
#define PUSHER_PREVIEW_H_

#include <cstdint>
#include <map>

#include "pusher/app_hooks.h"
#include "pusher/part_host.h"
#include "pusher/video_canvas.h"

namespace engine {

class Preview {
 public:
  // All four outlive the part; `hooks` holds the application's filter,
  // detector and snapshot callback the render calls.
  Preview(PartHost& host,
          PreviewHost& preview_host,
          VideoCanvas& canvas,
          const AppHooks& hooks)
      : host_(host),
        preview_host_(preview_host),
        canvas_(canvas),
        hooks_(hooks) {}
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
  PreviewHost& preview_host_;
  VideoCanvas& canvas_;
  const AppHooks& hooks_;

  // Pusher-queue state.
  void* preview_view_ = nullptr;
  int32_t preview_width_ = 0;
  int32_t preview_height_ = 0;
  std::map<int, int32_t> frame_view_ids_;  // by source plugin id
  // The render handed out a context at its set-up (one it makes later on
  // first use it reports itself, with its release).
  bool context_attached_ = false;
};

}  // namespace engine

#endif  // PUSHER_PREVIEW_H_
