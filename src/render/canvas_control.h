// What the engine asks of its video canvas plugin (the stream input that
// composes pictures in place of the camera). Implemented by
// VideoCanvasPlugin.
#ifndef RENDER_CANVAS_CONTROL_H_
#define RENDER_CANVAS_CONTROL_H_

#include <cstdint>

namespace avcore {

class CanvasControl {
 public:
  virtual ~CanvasControl() = default;
  // Attaches a GL context; its address for the application, 0 when none.
  virtual int64_t AttachCanvasContext() = 0;
  // The output pixel format and size; 0 on success.
  virtual int InitCanvas(int32_t pixel_format,
                         int32_t width,
                         int32_t height) = 0;
  // Undoes both: releases the output and detaches the GL context; returns
  // the detach result.
  virtual int UninitCanvas() = 0;
  virtual int SetOutputSize(int32_t width, int32_t height) = 0;
};

}  // namespace avcore

#endif  // RENDER_CANVAS_CONTROL_H_
