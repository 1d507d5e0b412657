// Internal checks shared by the image toolkit's files.
#ifndef NEXA_IMAGE_NEXA_IMAGE_INTERNAL_H_
#define NEXA_IMAGE_NEXA_IMAGE_INTERNAL_H_

#include <stdint.h>

#include "nexa/matrix/nexa_matrix.h"

namespace nexa {

// Formats whose plane 0 is one byte per pixel with further planes (4:2:0 in
// three or two planes, 4:4:4 in three).
inline bool PlanarLayout(int format) {
  return format == 5 || format == 6 || format == 12 || format == 13;
}

// Bytes of one pixel of an interleaved record (from the element format).
inline int PixelBytes(const nexa_image* im) {
  return im->code < 32 ? nexa_code_bytes[im->code] : 0;
}

// Bytes per pixel when the record is walked as interleaved pixels; 0 for the
// planar layouts, which must not be.
inline int InterleavedBytes(const nexa_image* im) {
  return PlanarLayout(im->format) ? 0 : PixelBytes(im);
}

inline uint8_t Clamp255(int v) {
  return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

// Whether the record's pixels can be walked as its format lays them out:
// data present, the planes of a planar format present (a lent planar frame
// must have been given its planes), and row lengths long enough for the
// width. Guards every converter and resampler against reading or writing
// outside what the record describes.
inline bool PixelsUsable(const nexa_image* im) {
  if (!im || !im->data || im->width < 1 || im->height < 1)
    return false;
  int64_t w = im->width;
  switch (im->format) {
    case 5:
      return im->plane1 && im->plane2 && im->row_length0 >= w &&
             im->row_length1 >= (w + 1) / 2 && im->row_length2 >= (w + 1) / 2;
    case 6:
      return im->plane1 && im->plane2 && im->row_length0 >= w &&
             im->row_length1 >= w && im->row_length2 >= w;
    case 12:
    case 13:
      return im->row_length0 >= w;
    default:
      return PixelBytes(im) > 0 && im->row_length0 >= w * PixelBytes(im);
  }
}

}  // namespace nexa

#endif  // NEXA_IMAGE_NEXA_IMAGE_INTERNAL_H_
