// The engine's video canvas part: the GL stage that turns the stream
// mode's picture before sharpener or encoder when the push is rotated. It
// owns the note of whether a GL stage (this canvas, or the render the
// preview sets up) already draws the pushed picture, which the preview
// steps read and set too.
#ifndef PUSHER_VIDEO_CANVAS_H_
#define PUSHER_VIDEO_CANVAS_H_

#include "pusher/part_host.h"

namespace engine {

class VideoCanvas {
 public:
  // Both outlive the part; `preview` raises the GL context events and
  // names the encoder's input.
  VideoCanvas(PartHost& host, PreviewHost& preview)
      : host_(host), preview_(preview) {}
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
  PreviewHost& preview_;
  bool drawing_ = false;
};

}  // namespace engine

#endif  // PUSHER_VIDEO_CANVAS_H_
