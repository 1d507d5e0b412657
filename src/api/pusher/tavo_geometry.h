// Small value types of the public pusher surface: sizes, points and
// rectangles in points or pixels (doubles), and a decoded picture.
#ifndef API_PUSHER_TAVO_GEOMETRY_H_
#define API_PUSHER_TAVO_GEOMETRY_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/tavo_export.h"

struct TavoSize {
  double width = 0;
  double height = 0;
  bool operator==(const TavoSize&) const = default;
};

struct TavoPoint {
  double x = 0;
  double y = 0;
  bool operator==(const TavoPoint&) const = default;
};

struct TavoRect {
  TavoPoint origin;
  TavoSize size;
  bool operator==(const TavoRect&) const = default;
};

// A decoded picture: rows top-down, R, G, B, A bytes per pixel (straight,
// not premultiplied alpha), no padding.
struct TAVO_EXPORT TavoImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;

  // The picture of a PNG file; null when it cannot be read.
  static std::shared_ptr<TavoImage> imageWithContentsOfFile(
      const std::string& path);
  // A copy scaled to width x height (bilinear); null for an empty picture
  // or size.
  std::shared_ptr<TavoImage> scaledToSize(int width, int height) const;
  // Draws `image` over this one with its top-left corner at (x, y), blending
  // by its alpha; the parts outside are cut off.
  void drawImage(const TavoImage& image, int x, int y);
  // Writes the picture as an 8-bit RGBA PNG file; false on failure.
  bool writePNG(const std::string& path) const;
};

#endif  // API_PUSHER_TAVO_GEOMETRY_H_
