// Internal: where the planes of an image format lie, in 64-bit arithmetic.
#ifndef NEXA_MATRIX_NEXA_LAYOUT_H_
#define NEXA_MATRIX_NEXA_LAYOUT_H_

#include <stdint.h>

namespace nexa {

struct PlaneLayout {
  int64_t row_length[3] = {0, 0, 0};
  int64_t plane1 = -1;  // byte offsets from the data; -1 when no such plane
  int64_t plane2 = -1;
  int64_t total = 0;  // bytes of the whole block
};

// Rows of the chroma planes of a 4:2:0 image: an odd height still needs its
// last half row, which the converters write.
inline int64_t ChromaRows(int64_t height) {
  return (height + 1) / 2;
}

// Layout of image `format` (0..14) at width x height with `element_bytes`
// bytes per element for the interleaved formats.
inline PlaneLayout ImageLayout(int format,
                               int64_t width,
                               int64_t height,
                               int64_t element_bytes) {
  PlaneLayout l;
  int64_t w4 = (width + 3) & ~int64_t{3};
  switch (format) {
    case 5:
      l.row_length[0] = w4;
      l.row_length[1] = l.row_length[2] = w4 / 2;
      l.plane1 = w4 * height;
      l.plane2 = l.plane1 + (w4 / 2) * ChromaRows(height);
      l.total = l.plane2 + (w4 / 2) * ChromaRows(height);
      break;
    case 12:
    case 13:
      l.row_length[0] = w4;
      l.total = w4 * height + w4 * ChromaRows(height);
      break;
    case 6:
      l.row_length[0] = l.row_length[1] = l.row_length[2] = width;
      l.plane1 = width * height;
      l.plane2 = 2 * width * height;
      l.total = 3 * width * height;
      break;
    default:
      l.row_length[0] = element_bytes * width;
      l.total = l.row_length[0] * height;
      break;
  }
  return l;
}

}  // namespace nexa

#endif  // NEXA_MATRIX_NEXA_LAYOUT_H_
