// Image records for tests: owned records that free themselves, filled with
// reproducible noise, and views of their planes as OpenCV-free byte grids.
#ifndef NEXA_TESTING_IMAGE_FIXTURES_H_
#define NEXA_TESTING_IMAGE_FIXTURES_H_

#include <stdint.h>

#include <memory>
#include <random>

#include "nexa/image/nexa_image.h"
#include "nexa/matrix/nexa_layout.h"

namespace nexa_test {

struct ImageDeleter {
  void operator()(nexa_image* im) const { nexa_matrix_destroy_quiet(&im); }
};
using ImagePtr = std::unique_ptr<nexa_image, ImageDeleter>;

inline ImagePtr MakeImage(int width, int height, int format) {
  return ImagePtr(nexa_image_create(width, height, format));
}

// Every byte of the record's block from a seeded generator.
inline void FillNoise(nexa_image* im, uint32_t seed) {
  std::mt19937 rng(seed);
  int64_t n = nexa_matrix_data_length(im);
  for (int64_t i = 0; i < n; ++i)
    im->data[i] = static_cast<uint8_t>(rng());
}

// Byte (row, column, channel) of plane 0 (one byte per pixel for the
// planar formats).
inline uint8_t& At(nexa_image* im, int r, int c, int k = 0) {
  int bytes =
      im->format == 5 || im->format == 6 ? 1 : nexa_code_bytes[im->code];
  return im->data[r * im->row_length0 + c * bytes + k];
}

}  // namespace nexa_test

#endif  // NEXA_TESTING_IMAGE_FIXTURES_H_
