// The synthetic camera's test pattern: moving colour bars, a moving box, a
// visible frame counter with the stream time, and a bar code of the frame
// number that a checker reads back. A picture is a pure function of the
// frame number, the frame rate and the size, so a test can draw the
// expected picture again and compare every byte.
#ifndef PLATFORM_SYNTHETIC_PICTURE_H_
#define PLATFORM_SYNTHETIC_PICTURE_H_

#include <cstdint>

namespace platform {

// Draws frame `index` of a stream at `fps` frames per second (the stream
// time shown is index / fps) into an NV12 full-range picture of
// `width` x `height` (chroma (width + 1) / 2 pairs by (height + 1) / 2
// rows). Bytes past the picture in each row are left alone.
void RenderSyntheticPictureNV12(uint32_t index,
                                int fps,
                                int width,
                                int height,
                                uint8_t* y,
                                int stride_y,
                                uint8_t* uv,
                                int stride_uv);

// The frame number coded in the top rows of such a picture's luma, or -1
// when the picture is too small to carry it (under 32 x 2).
int64_t ReadSyntheticPictureIndex(const uint8_t* y,
                                  int stride_y,
                                  int width,
                                  int height);

}  // namespace platform

#endif  // PLATFORM_SYNTHETIC_PICTURE_H_
