// Small value types of the public pusher surface: sizes, points and
// rectangles in points or pixels (doubles), and a decoded picture.
#ifndef API_PUSHER_TAVO_GEOMETRY_H_
#define API_PUSHER_TAVO_GEOMETRY_H_

#include <cstdint>
#include <vector>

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

// A decoded picture: rows top-down, R, G, B, A bytes per pixel, no padding.
struct TavoImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;
};

#endif  // API_PUSHER_TAVO_GEOMETRY_H_
