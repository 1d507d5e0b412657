// The frame adapter of the video encoder plugin: turns a pipeline frame into
// the frame an encoder takes, with the pipeline's pass-through values.
#ifndef PLUGINS_ENCODER_FRAME_ADAPTER_H_
#define PLUGINS_ENCODER_FRAME_ADAPTER_H_

#include <memory>

#include "core/duv_frame.h"

namespace duv {
class VideoFrame;
}  // namespace duv

namespace avcore {

// The encoder implementation kinds that GetOption id 4 reports.
enum EncoderKind : int {
  kEncoderKindUnknown = -1,
  kEncoderKindSoftware = 0,
  kEncoderKindHardware = 1,
};

// A holder with the frame's tag, stream id and texture flag, and the
// encoder frame:
// - a frame over a platform pixel buffer: a native frame holding the buffer
//   (the software encoder, kind 0, gets its I420 conversion instead);
// - planar I420 memory: a private copy whose planes follow the frame's
//   strides (chroma rows rounded up);
// - a texture frame: a texture frame of the same texture.
// Times: the frame's pts in µs and pts / 1000 in ms. For any other frame,
// a copy shorter than its strides say, or a failed conversion, the holder's
// frame is null (the encoder refuses it).
std::shared_ptr<duv::DUVVideoFrame> ToEncoderFrame(
    const std::shared_ptr<duv::VideoFrame>& frame,
    int kind);

}  // namespace avcore

#endif  // PLUGINS_ENCODER_FRAME_ADAPTER_H_
