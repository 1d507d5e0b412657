// Pixel helpers on packed interleaved 8-bit images: turning a camera frame
// upright by a multiple of 90 degrees before a model sees it, and scaling an
// image to a model's input with corner-aligned bilinear sampling.
#ifndef POSE_FRAME_UTILS_H_
#define POSE_FRAME_UTILS_H_

#include <cstdint>

// Rotates clockwise by `angle` (0, 90, 180 or 270) into `dst`, which holds
// width x height x channels bytes. 257: null source; 256: a non-positive
// width or height; otherwise 0. Any other angle writes nothing and leaves
// the out sizes as they were (callers check the angle themselves).
int32_t rotate_frame(const uint8_t* src,
                     int32_t width,
                     int32_t height,
                     int32_t channels,
                     int32_t angle,
                     uint8_t* dst,
                     int32_t* outWidth,
                     int32_t* outHeight);

// Corner-aligned bilinear resize; `reverseChannels` reverses the byte order
// of every pixel (RGB to BGR). Values are truncated, not rounded. Does
// nothing for null buffers or non-positive sizes.
void resize_bilinear(const uint8_t* src,
                     uint8_t* dst,
                     int32_t srcWidth,
                     int32_t srcHeight,
                     int32_t dstWidth,
                     int32_t dstHeight,
                     int32_t channels,
                     int32_t reverseChannels);

#endif  // POSE_FRAME_UTILS_H_
