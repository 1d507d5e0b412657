// The screen frames a broadcast extension hands over, checked before any
// byte of them is read: a "VideoFrame" dictionary ("width", "height",
// "yStride", "uvStride", "data" in NV12), its conversion to tightly packed
// I420, the device model's major number and the screen-size table of the
// size check.
#ifndef API_RTC_TAVO_SCREEN_FRAME_H_
#define API_RTC_TAVO_SCREEN_FRAME_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "api/pusher/screenshare/zeph_frame_file.h"
#include "api/pusher/screenshare/zeph_user_defaults_client.h"

// One screen frame whose dictionary was checked: the sizes are positive and
// bounded, the strides cover a row, and `data` holds every row.
struct TavoScreenFrame {
  int width = 0;
  int height = 0;
  int yStride = 0;
  int uvStride = 0;
  const uint8_t* data = nullptr;
  size_t dataLength = 0;
};

// Checks a "VideoFrame" dictionary; nullopt with `why` set when a key is
// missing or of the wrong type, a side is not positive or over 16384, a
// stride is shorter than its row (the chroma row is the width rounded up
// to even), or the data is shorter than height × yStride + ⌈height/2⌉ ×
// uvStride. The frame points into `dict`.
std::optional<TavoScreenFrame> TavoCheckScreenFrame(const ZephFrame& dict,
                                                    std::string* why);

// Checks an audio frame before its fields reach the audio entry point:
// "size" must lie within the data and the format must be one the engine
// takes (1 to 8 channels, 1 to 192000 Hz). False with `why` set otherwise.
bool TavoCheckScreenAudio(const ZephAudioFrameFile& frame, std::string* why);

// Bytes of a tightly packed I420 picture: chroma planes of ⌈w/2⌉ × ⌈h/2⌉,
// so odd sizes get whole chroma samples (w × h × 3 / 2 for even sizes).
size_t TavoI420Size(int width, int height);

// NV12 → tightly packed I420 of TavoI420Size bytes; 0 on success.
int TavoScreenFrameToI420(const TavoScreenFrame& frame, uint8_t* dest);

// The major number of a device model such as "iPhone10,3": the digits from
// index 6 up to the first ",", when the text is longer than 8 characters,
// those characters are all digits and they fit an int; otherwise none.
std::optional<int> TavoDeviceModelMajor(const std::string& model);

// Short and long side of the screen for a configuration's resolution.
struct TavoScreenSides {
  int shortSide;
  int longSide;
};
TavoScreenSides TavoScreenSidesForResolution(int resolution);

#endif  // API_RTC_TAVO_SCREEN_FRAME_H_
