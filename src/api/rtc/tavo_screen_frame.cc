/*
 * Validates screen-sharing frames before their bytes are used and converts accepted NV12 pictures
 * to packed I420 with libyuv. TavoCheckScreenFrame turns an untyped dictionary into a
 * TavoScreenFrame that still points into that dictionary. TavoScreenFrameToI420 checks nothing
 * itself, so it needs such a frame, a dictionary that is still alive and a destination of
 * TavoI420Size bytes. No function here keeps state between calls.
 */
#include "api/rtc/tavo_screen_frame.h"

#include <libyuv.h>

#include <climits>

namespace {

// Wider or taller than any screen this input serves; keeps every product
// below in range.
constexpr int64_t kScreenFrameMaxSide = 16384;

bool ScreenFrameInt(const ZephFrame& dict, const char* key, int64_t* out) {
  auto it = dict.find(key);
  if (it == dict.end())
    return false;
  // Yields null when the entry holds another type, so bytes stored under "width" are refused just
  // like a missing key.
  const auto* v = std::get_if<int64_t>(&it->second);
  if (!v)
    return false;
  *out = *v;
  return true;
}

}  // namespace

std::optional<TavoScreenFrame> TavoCheckScreenFrame(const ZephFrame& dict,
                                                    std::string* why) {
  int64_t w = 0, h = 0, ys = 0, uvs = 0;
  if (!ScreenFrameInt(dict, "width", &w) ||
      !ScreenFrameInt(dict, "height", &h) ||
      !ScreenFrameInt(dict, "yStride", &ys) ||
      !ScreenFrameInt(dict, "uvStride", &uvs)) {
    *why = "a size or stride is missing or not a number";
    return std::nullopt;
  }
  auto data_it = dict.find("data");
  const auto* data = data_it == dict.end()
                         ? nullptr
                         : std::get_if<std::vector<uint8_t>>(&data_it->second);
  if (!data) {
    *why = "data is missing or not bytes";
    return std::nullopt;
  }
  if (w <= 0 || h <= 0 || w > kScreenFrameMaxSide || h > kScreenFrameMaxSide) {
    *why = "width " + std::to_string(w) + " or height " + std::to_string(h) +
           " out of range";
    return std::nullopt;
  }
  // NV12 stores one U and one V byte per two columns: width 5 needs 3 pairs, or 6 bytes, so a
  // uvStride of 5 is refused.
  const int64_t chroma_row = (w + 1) / 2 * 2;
  if (ys < w || uvs < chroma_row || ys > 4 * kScreenFrameMaxSide ||
      uvs > 4 * kScreenFrameMaxSide) {
    *why = "strides " + std::to_string(ys) + "/" + std::to_string(uvs) +
           " do not fit width " + std::to_string(w);
    return std::nullopt;
  }
  // Full strides are counted, the last row's padding included. Height 3 with both strides 8 needs
  // 3 × 8 + 2 × 8 = 40 bytes. The limits above keep the sum far below overflow.
  const uint64_t needed =
      static_cast<uint64_t>(h) * ys + static_cast<uint64_t>((h + 1) / 2) * uvs;
  if (data->size() < needed) {
    *why = "data of " + std::to_string(data->size()) + " bytes, " +
           std::to_string(needed) + " needed";
    return std::nullopt;
  }
  TavoScreenFrame f;
  f.width = static_cast<int>(w);
  f.height = static_cast<int>(h);
  f.yStride = static_cast<int>(ys);
  f.uvStride = static_cast<int>(uvs);
  f.data = data->data();
  f.dataLength = data->size();
  return f;
}

bool TavoCheckScreenAudio(const ZephAudioFrameFile& f, std::string* why) {
  if (f.size < 0 || static_cast<uint64_t>(f.size) > f.data.size()) {
    *why = "audio size " + std::to_string(f.size) + " past its " +
           std::to_string(f.data.size()) + " bytes";
    return false;
  }
  if (f.channels < 1 || f.channels > 8 || f.sampleRate < 1 ||
      f.sampleRate > 192000) {
    *why = "audio format " + std::to_string(f.channels) + " channels, " +
           std::to_string(f.sampleRate) + " Hz";
    return false;
  }
  return true;
}

size_t TavoI420Size(int width, int height) {
  if (width <= 0 || height <= 0)
    return 0;
  // Widening before the + 1 keeps INT_MAX from overflowing. For 5 × 3 the chroma planes are 3 × 2,
  // giving 15 + 2 × 6 = 27 bytes.
  const size_t cw = (static_cast<size_t>(width) + 1) / 2;
  const size_t ch = (static_cast<size_t>(height) + 1) / 2;
  return static_cast<size_t>(width) * height + 2 * cw * ch;
}

int TavoScreenFrameToI420(const TavoScreenFrame& f, uint8_t* dest) {
  const size_t y_size = static_cast<size_t>(f.width) * f.height;
  const int cw = (f.width + 1) / 2;
  const size_t c_size = static_cast<size_t>(cw) * ((f.height + 1) / 2);
  // The source chroma starts after height × yStride bytes, padding included, while the destination
  // planes follow each other without gaps.
  return libyuv::NV12ToI420(f.data, f.yStride,
                            f.data + static_cast<size_t>(f.height) * f.yStride,
                            f.uvStride, dest, f.width, dest + y_size, cw,
                            dest + y_size + c_size, cw, f.width, f.height);
}

std::optional<int> TavoDeviceModelMajor(const std::string& model) {
  if (model.size() <= 8)
    return std::nullopt;
  // In "iPhone10,3" the comma is found at index 8, leaving "10". A comma at index 6 would leave no
  // digits.
  const size_t comma = model.find(',', 6);
  if (comma == std::string::npos || comma == 6)
    return std::nullopt;
  int64_t value = 0;
  for (size_t i = 6; i < comma; ++i) {
    const char c = model[i];
    if (c < '0' || c > '9')
      return std::nullopt;
    value = value * 10 + (c - '0');
    // Testing after each digit also keeps the 64-bit value from overflowing on a long run of
    // digits.
    if (value > INT_MAX)
      return std::nullopt;
  }
  return static_cast<int>(value);
}

TavoScreenSides TavoScreenSidesForResolution(int resolution) {
  switch (resolution) {
    case 1:
      return {240, 320};
    case 2:
      return {368, 640};
    case 3:
      return {480, 640};
    case 4:
      return {544, 960};
    case 5:
    case 7:
      return {720, 1280};
    case 6:
      return {1088, 1920};
    default:
      return {192, 320};
  }
}
