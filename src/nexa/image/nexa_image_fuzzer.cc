// Colour conversion, resizing, cropping and the detector helpers on records
// of random sizes 1..9, formats, row lengths and offsets. Each record's
// pixels sit in a block of exactly the size its layout needs, so ASan sees
// any access past it. Every call must return a code.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <vector>

#include "nexa/image/nexa_image.h"
#include "nexa/nexa_base.h"

namespace {

// Turns the fuzzer's bytes into a sequence of choices. It borrows the buffer, and the same bytes
// give the same choices, so a failing input can be replayed.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  // Returns 0 once the input is used up, so even an empty input builds complete records.
  uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  // Both ends are included, and hi must not be below lo. Range(-12, 12) has 25 values, so byte 30
  // gives -12 + 5 = -7.
  int Range(int lo, int hi) { return lo + Byte() % (hi - lo + 1); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

constexpr int kFormats[] = {0, 1, 2, 3, 5, 6, 7, 8, 11, 12, 14};

// A record lent exactly the bytes its layout needs, rows padded by `extra`.
struct Lent {
  // The image points into `block`, so a copied Lent would still refer to the first one's bytes.
  nexa_image image = {};
  std::vector<uint8_t> block;
};

void MakeLent(Input& in, Lent* out) {
  const int w = in.Range(1, 9), h = in.Range(1, 9);
  const int format = kFormats[in.Byte() % (sizeof(kFormats) / sizeof(int))];
  const int extra = in.Range(0, 5);
  const int code = nexa_image_format_code(format);
  nexa_image& im = out->image;
  nexa_matrix_init(&im, h, w, 1, static_cast<uint32_t>(code));
  im.kind = NEXA_KIND_IMAGE;
  im.format = format;
  int64_t total;
  // For w = 5, h = 3 and extra = 1 the luma takes 6 * 3 = 18 bytes and each chroma plane 4 * 2 =
  // 8, so the total is 34 and the planes start at 18 and 26.
  if (format == 5) {
    int64_t cw = (w + 1) / 2 + extra, ch = (h + 1) / 2;
    im.row_length0 = w + extra;
    im.row_length1 = im.row_length2 = cw;
    total = im.row_length0 * h + 2 * cw * ch;
  } else if (format == 6) {
    im.row_length0 = im.row_length1 = im.row_length2 = w + extra;
    im.channels = -1;
    total = 3 * im.row_length0 * h;
  } else {
    im.row_length0 = int64_t{nexa_code_bytes[code]} * w + extra;
    total = im.row_length0 * h;
  }
  // Sized before the pointers are taken, because a later resize could move the bytes.
  out->block.resize(static_cast<size_t>(total));
  for (auto& b : out->block)
    b = in.Byte();
  im.data = out->block.data();
  if (format == 5) {
    im.plane1 = im.data + im.row_length0 * h;
    im.plane2 = im.plane1 + im.row_length1 * ((h + 1) / 2);
  } else if (format == 6) {
    im.plane1 = im.data + im.row_length0 * h;
    im.plane2 = im.plane1 + im.row_length1 * h;
  }
  // Sometimes a lent planar frame whose planes were never given.
  if ((format == 5 || format == 6) && in.Byte() % 8 == 0)
    im.plane1 = im.plane2 = nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Runs once per process and silences the library's printed reports, which refused calls would
  // otherwise produce on nearly every input.
  static FILE* quiet = freopen("/dev/null", "w", stdout);
  (void)quiet;
  Input in(data, size);
  Lent a, b;
  MakeLent(in, &a);
  MakeLent(in, &b);
  // Drawn after both records, so inputs too short to reach this byte always choose case 0.
  const int op = in.Byte() % 8;
  switch (op) {
    case 0:
      nexa_image_convert_color(&b.image, &a.image, in.Range(0, 24));
      break;
    case 1:
      // In place (the swaps and the same-size copy allow it).
      nexa_image_convert_color(&a.image, &a.image, in.Range(0, 24));
      break;
    case 2:
      nexa_image_resize(&b.image, &a.image, in.Range(-1, 3));
      break;
    case 3: {
      // Offsets reach past the largest side of 9 in both directions, so the crop may miss the
      // source completely.
      nexa_point offset = {in.Range(-12, 12), in.Range(-12, 12)};
      nexa_size sz = {b.image.width, b.image.height};
      if (in.Byte() % 4 == 0)
        sz.width = in.Range(0, 10);
      nexa_image_crop(&b.image, &a.image, &offset, &sz);
      break;
    }
    case 4: {
      nexa_point at = {in.Range(-3, 9), in.Range(-3, 9)};
      nexa_point from = {in.Range(-3, 9), in.Range(-3, 9)};
      nexa_size sz = {in.Range(-1, 9), in.Range(-1, 9)};
      // The two formats are drawn separately, so many of these calls end at the format check; the
      // rest reach the bounds checks and the copy.
      nexa_image_crop_to_tensor(&b.image, at, &a.image, from, sz);
      break;
    }
    case 5: {
      int t, bo, l, r;
      // The last two values probe the size limit: 0.0001 pads an image of height 1 to a width of
      // 10000 but is refused at height 2, and 3e4 is refused at any width.
      const float ratios[] = {0.75f, 1.0f, 0.1f, 10.0f, 0.0001f, 3e4f};
      nexa_image* p = nexa_image_pad_to_ratio(&t, &bo, &l, &r, &a.image,
                                              ratios[in.Byte() % 6]);
      nexa_matrix_destroy_quiet(&p);
      break;
    }
    case 6: {
      // Extents are independent of the image, so the tensor is often too small for three planes
      // and must be refused unwritten.
      const int32_t extents[3] = {in.Range(1, 9), in.Range(1, 9),
                                  in.Range(1, 3)};
      nexa_tensor* t = nexa_tensor_create(3, extents, 6);
      if (t) {
        nexa_image_to_planar_float(t, &a.image);
        nexa_image_rgb_to_planar_float(t, &a.image);
        nexa_tensor_free(&t);
      }
      break;
    }
    case 7: {
      // Created records: the library's own layouts.
      nexa_image* src =
          nexa_image_create(a.image.width, a.image.height, a.image.format);
      nexa_image* dst =
          nexa_image_create(b.image.width, b.image.height, a.image.format);
      if (src && dst) {
        memset(src->data, 7, static_cast<size_t>(nexa_matrix_data_length(src)));
        nexa_image_resize(dst, src, in.Range(0, 1));
        nexa_image_convert_color(dst, src, in.Range(0, 22));
      }
      nexa_matrix_destroy_quiet(&src);
      nexa_matrix_destroy_quiet(&dst);
      break;
    }
  }
  return 0;
}
