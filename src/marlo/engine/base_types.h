// Small records and helpers shared by the whole engine: printf-style
// formatting into a string, integer sizes and viewports, byte colours and
// rectangle lists.
#ifndef MARLO_ENGINE_BASE_TYPES_H_
#define MARLO_ENGINE_BASE_TYPES_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "marlo/engine/math_types.h"

namespace marlo {

// The formatted text, whole however long; empty when formatting fails or
// gives nothing.
std::string StringFormat(const char* format, ...)
    __attribute__((format(printf, 1, 2)));

struct SSize {
  int32_t width = 0;
  int32_t height = 0;
  int32_t depth = 0;

  // Width and height only; depth is ignored.
  static bool Equals(const SSize& a, const SSize& b) {
    return a.width == b.width && a.height == b.height;
  }
  static bool NotEquals(const SSize& a, const SSize& b) {
    return !Equals(a, b);
  }
};

struct RHIViewport {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;

  bool operator==(const RHIViewport&) const = default;
  static bool Equals(const RHIViewport& a, const RHIViewport& b) {
    return a.x == b.x && a.y == b.y && a.width == b.width &&
           a.height == b.height;
  }
  static bool NotEquals(const RHIViewport& a, const RHIViewport& b) {
    return !Equals(a, b);
  }
};

struct Color4 {
  uint8_t r = 0;
  uint8_t g = 0;
  uint8_t b = 0;
  uint8_t a = 0;

  void SetZero() { r = g = b = a = 0; }
  void CopyFrom(const Color4& o) {
    r = o.r;
    g = o.g;
    b = o.b;
    a = o.a;
  }
};

struct RectList {
  std::vector<Rect> rects;

  // The entry, or the zero rectangle when `index` is not below the size.
  Rect At(size_t index) const {
    return index < rects.size() ? rects[index] : Rect();
  }
  size_t Count() const { return rects.size(); }
};

}  // namespace marlo

#endif  // MARLO_ENGINE_BASE_TYPES_H_
