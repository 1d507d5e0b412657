// The engine's video canvas part: the GL stage that turns the stream
// mode's picture before sharpener or encoder when the push is rotated. It
// owns the note of whether a GL stage (this canvas, or the render the
// preview sets up) already draws the pushed picture, which the preview
// steps read and set too.
#ifndef PUSHER_VIDEO_CANVAS_H_
#define PUSHER_VIDEO_CANVAS_H_

#include <cstdint>
#include <functional>
#include <utility>

#include "pusher/live_pusher_config.h"
#include "pusher/part_host.h"

namespace engine {

class VideoCanvas {
 public:
  // Raises a GL context event (attached or detached) with the context.
  using ContextEvent = std::function<void(uint64_t event_id, int64_t context)>;
  // kEncoderInputMemory or kEncoderInputPixelBuffer for a configuration.
  using InputFormat =
      std::function<int32_t(const avcore::LivePusherConfig& config)>;

  // `host` outlives the part.
  VideoCanvas(PartHost& host, ContextEvent context_event, InputFormat format)
      : host_(host),
        context_event_(std::move(context_event)),
        input_format_(std::move(format)) {}
  VideoCanvas(const VideoCanvas&) = delete;
  VideoCanvas& operator=(const VideoCanvas&) = delete;

  // On the pusher queue: 0, -1 (no GL context), -2 (no canvas plugin) or
  // the canvas's error.
  int Init();
  // Undoes Init (pusher queue); 0, also when there is nothing to undo.
  int Uninit();

  // Whether a GL stage draws the pushed picture (pusher queue only).
  bool drawing() const { return drawing_; }
  void set_drawing(bool drawing) { drawing_ = drawing; }

 private:
  PartHost& host_;
  const ContextEvent context_event_;
  const InputFormat input_format_;
  bool drawing_ = false;
};

}  // namespace engine

#endif  // PUSHER_VIDEO_CANVAS_H_
