// Decodes a PNG file into a premultiplied RGBA bitmap for image views and
// frame animations.
#ifndef RENDER_PNG_READER_H_
#define RENDER_PNG_READER_H_

#include <memory>
#include <string>

#include "render/draw_bitmap.h"

namespace avcore {

class PngReader {
 public:
  // Empty (and a debug log) when the file cannot be read or decoded.
  static std::shared_ptr<DrawBitmap> Read(const std::string& path);
};

}  // namespace avcore

#endif  // RENDER_PNG_READER_H_
