// Conversion of any camera or pipeline frame to planar I420 in one block,
// for consumers that take I420 only (the detector, the software encoder).
#ifndef CORE_CONVERT_VIDEO_FRAME_H_
#define CORE_CONVERT_VIDEO_FRAME_H_

#include <memory>

#include "core/video_frame.h"

namespace avbase {

// A new type-0 frame of the same size: one block holding Y (W x H), U and V
// ((W + 1) / 2 x (H + 1) / 2 each), strides W, CW, CW, 0. Memory frames are
// converted by their type; native frames (type 15) from their pixel buffer
// ('420v', '420f', 'f420', 'BGRA'). Null when the frame's type or pixel
// format has no conversion, the conversion fails, the buffer cannot be
// locked, or the frame describes no picture.
std::unique_ptr<VideoFrame> ConvertVideoFrameToI420(const VideoFrame& frame);

// The libyuv FourCC for a frame type, or -1 (0xFFFFFFFF) for none.
uint32_t FourCCForFrameType(int type);

}  // namespace avbase

#endif  // CORE_CONVERT_VIDEO_FRAME_H_
