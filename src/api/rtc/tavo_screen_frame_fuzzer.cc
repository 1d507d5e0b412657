// Screen-frame dictionaries of any shape: present or missing keys, numbers
// or bytes in their place, any sizes, strides and data lengths. A frame the
// check accepts converts into a buffer of exactly TavoI420Size bytes (ASan
// sees any write past it, and any read past the data); a refused one is
// never converted.
//
// Input: byte 0 selects the form. Even: a structured frame — byte 1 the
// keys present (bits 0..4: width, height, yStride, uvStride, data), byte 2
// the keys given the wrong type, then four little-endian 32-bit values for
// the numbers, the rest the data. Odd: the rest is the extension's encoded
// dictionary (length-prefixed entries).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "api/rtc/tavo_screen_frame.h"

namespace {

int32_t FuzzReadI32(const uint8_t* p) {
  return static_cast<int32_t>(
      static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
      static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
}

void FuzzCheckAndConvert(const ZephFrame& dict) {
  std::string why;
  const auto frame = TavoCheckScreenFrame(dict, &why);
  if (!frame) {
    if (why.empty())
      std::abort();
    return;
  }
  if (frame->width <= 0 || frame->height <= 0 ||
      frame->yStride < frame->width ||
      frame->uvStride < (frame->width + 1) / 2 * 2 ||
      frame->dataLength <
          static_cast<size_t>(frame->height) * frame->yStride +
              static_cast<size_t>((frame->height + 1) / 2) * frame->uvStride) {
    std::abort();
  }
  std::vector<uint8_t> out(TavoI420Size(frame->width, frame->height));
  if (TavoScreenFrameToI420(*frame, out.data()) != 0)
    std::abort();
  // Luma is copied as it is.
  for (int y = 0; y < frame->height; ++y) {
    if (out[static_cast<size_t>(y) * frame->width] !=
        frame->data[static_cast<size_t>(y) * frame->yStride])
      std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1)
    return 0;
  if (data[0] & 1) {
    const auto dict = ZephDecodeFrame(
        std::string(reinterpret_cast<const char*>(data + 1), size - 1));
    if (dict)
      FuzzCheckAndConvert(*dict);
    return 0;
  }
  if (size < 19)
    return 0;
  const uint8_t present = data[1];
  const uint8_t wrong = data[2];
  static const char* const kKeys[4] = {"width", "height", "yStride",
                                       "uvStride"};
  ZephFrame dict;
  for (int i = 0; i < 4; ++i) {
    if (!(present & (1 << i)))
      continue;
    const int32_t v = FuzzReadI32(data + 3 + 4 * i);
    if (wrong & (1 << i))
      dict[kKeys[i]] = std::vector<uint8_t>(data + 3 + 4 * i, data + 7 + 4 * i);
    else
      dict[kKeys[i]] = int64_t{v};
  }
  if (present & 0x10) {
    if (wrong & 0x10)
      dict["data"] = int64_t{static_cast<int64_t>(size - 19)};
    else
      dict["data"] = std::vector<uint8_t>(data + 19, data + size);
  }
  FuzzCheckAndConvert(dict);
  return 0;
}
