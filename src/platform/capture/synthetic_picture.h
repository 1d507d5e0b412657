// The synthetic camera's test pattern: moving colour bars, a moving box, a
// visible frame counter with the stream time, a bar code of the frame
// number that a checker reads back, and an orientation marker in the
// top-left, under the text, that tells how a picture was turned. A picture is
// a pure function of the frame number, the frame rate and the size, so a test
// can draw the expected picture again and compare every byte.
#ifndef PLATFORM_CAPTURE_SYNTHETIC_PICTURE_H_
#define PLATFORM_CAPTURE_SYNTHETIC_PICTURE_H_

#include <cstdint>
#include <optional>

namespace platform {

// Draws frame `index` of a stream at `fps` frames per second (the stream
// time shown is index / fps) into an NV12 full-range picture of
// `width` x `height` (chroma (width + 1) / 2 pairs by (height + 1) / 2
// rows). Bytes past the picture in each row are left alone.
// With `stamp_ms`, a second bar code under the frame number carries it (a
// capture time in milliseconds, taken modulo 2^32, with a check word) so
// that a latency measurement can read it back after encoding; the text
// moves down below it.
void RenderSyntheticPictureNV12(uint32_t index,
                                int fps,
                                int width,
                                int height,
                                uint8_t* y,
                                int stride_y,
                                uint8_t* uv,
                                int stride_uv,
                                std::optional<uint32_t> stamp_ms = {});

// Paints the sync flash over such a picture: a square of full white, above
// any other luma of the pattern, in the middle, a fifth of the shorter side
// wide, neutral in chroma. Its place does not change when the picture is
// turned or mirrored, and it stays clear of the bar codes and the text at
// the top, so a reading of the middle of a decoded picture finds it
// whatever the orientation.
void DrawSyntheticFlashNV12(int width,
                            int height,
                            uint8_t* y,
                            int stride_y,
                            uint8_t* uv,
                            int stride_uv);

// The frame number coded in the top rows of such a picture's luma, also
// after the picture was scaled to `width` x `height`; -1 when the picture
// is too small to carry it (under 32 x 2).
int64_t ReadSyntheticPictureIndex(const uint8_t* y,
                                  int stride_y,
                                  int width,
                                  int height);

// The stamp of a stamped picture as seen in `y` (luma of `width` x
// `height`) after the picture was scaled to that size, turned clockwise by
// `quarter_turns` quarters and then, when `mirrored`, flipped left to
// right; -1 when no valid stamp reads that way.
int64_t ReadSyntheticPictureStamp(const uint8_t* y,
                                  int stride_y,
                                  int width,
                                  int height,
                                  int quarter_turns,
                                  bool mirrored);

// Finds the orientation marker in `y` (luma of `width` x `height`, a
// picture scaled to that size after it may have been turned and mirrored):
// true with the way it was turned, clockwise by `quarter_turns` quarters
// and then, when `mirrored`, flipped left to right (as for
// ReadSyntheticPictureStamp); false when no way shows the marker. Upright
// is 0 turns, not mirrored.
bool ReadSyntheticPictureOrientation(const uint8_t* y,
                                     int stride_y,
                                     int width,
                                     int height,
                                     int* quarter_turns,
                                     bool* mirrored);

}  // namespace platform

#endif  // PLATFORM_CAPTURE_SYNTHETIC_PICTURE_H_
