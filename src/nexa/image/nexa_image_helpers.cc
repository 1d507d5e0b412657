/*
 * Drops the fourth byte of RGBA pixels, pads images to a height-to-width ratio, copies rectangles
 * between images and spreads 3-byte pixels over three float planes. The padding function works out
 * margins and then hands each plane to nexa_image_pad_plane, which trusts its sizes. The four
 * float converters share ToPlanar and differ only in byte order and lookup table. Apart from the
 * plane padder, the public functions check their arguments before writing, so a refused call
 * leaves its outputs untouched.
 */
#include <string.h>

#include "nexa/image/nexa_image.h"
#include "nexa/image/nexa_image_internal.h"
#include "nexa/nexa_base.h"

namespace {

// A padded extent past this is refused: tiny ratios would otherwise ask for
// absurd images (and overflow the int conversion).
constexpr float kMaxPaddedExtent = 16384.0f;

// Fills `count` pixels of `bytes_per_pixel` bytes with `fill`.
void FillPixels(uint8_t* d,
                int count,
                int bytes_per_pixel,
                const uint8_t* fill) {
  // memset can repeat only one byte value, so it serves all-zero fills and 1-byte pixels; other
  // fills are copied pixel by pixel. `count` must not be negative, since it is converted to
  // size_t.
  bool zero = true;
  for (int k = 0; k < bytes_per_pixel; ++k)
    zero = zero && fill[k] == 0;
  if (zero || bytes_per_pixel == 1) {
    memset(d, fill[0], static_cast<size_t>(count) * bytes_per_pixel);
    return;
  }
  for (int i = 0; i < count; ++i)
    memcpy(d + i * bytes_per_pixel, fill, static_cast<size_t>(bytes_per_pixel));
}

// Writes the three float planes of `tensor` from 3-byte pixels; plane k takes
// byte order[k] through `table`. Nothing is written unless the tensor is a
// float tensor holding all 3 * H * W values.
int ToPlanar(nexa_tensor* tensor,
             const nexa_image* image,
             const int order[3],
             const float* table) {
  if (!tensor || !image || !tensor->data || tensor->code != 6)
    return NEXA_RET_ERR_PARA;
  // An empty image succeeds without writing, even if it has no pixel data, because this comes
  // before the pixel check.
  if (image->height < 1 || image->width < 1)
    return NEXA_RET_OK;
  if (!nexa::PixelsUsable(image) || nexa::InterleavedBytes(image) != 3)
    return NEXA_RET_ERR_PARA;
  const int64_t plane = int64_t{image->height} * image->width;
  // Only the total count is compared, not the tensor's shape. A larger tensor is accepted and its
  // surplus values stay as they were.
  if (tensor->count < 3 * plane)
    return NEXA_RET_ERR_PARA;
  auto* out = static_cast<float*>(tensor->data);
  for (int y = 0; y < image->height; ++y) {
    const uint8_t* p = image->data + y * image->row_length0;
    // Planes are packed without row padding, unlike the image rows. For a 4 x 2 image a plane has
    // 8 values, so the pixel in row 1, column 2 goes to indices 6, 14 and 22.
    float* o = out + int64_t{y} * image->width;
    for (int x = 0; x < image->width; ++x, p += 3) {
      o[x] = table[p[order[0]]];
      o[x + plane] = table[p[order[1]]];
      o[x + 2 * plane] = table[p[order[2]]];
    }
  }
  return NEXA_RET_OK;
}

constexpr int kStraight[3] = {0, 1, 2};
// Reverses the bytes: a pixel 10, 20, 30 puts the entry for 30 in plane 0 and the entry for 10 in
// plane 2.
constexpr int kSwapped[3] = {2, 1, 0};

}  // namespace

// Both buffers are packed, 4 * width and 3 * width bytes per row, and the first three bytes keep
// their order. They must not overlap, since memcpy does not allow it. Null pointers are refused
// even when the size is zero.
int nexa_image_rgba_to_rgb(uint8_t* dst,
                           const uint8_t* src,
                           int width,
                           int height) {
  if (!dst || !src)
    return NEXA_RET_ERR_PARA;
  if (width < 1 || height < 1)
    return NEXA_RET_OK;
  for (int y = 0; y < height; ++y) {
    const uint8_t* s = src + int64_t{y} * 4 * width;
    uint8_t* d = dst + int64_t{y} * 3 * width;
    for (int x = 0; x < width; ++x)
      memcpy(d + 3 * x, s + 4 * x, 3);
  }
  return NEXA_RET_OK;
}

// Places the source at (left, top) and fills everything around it. Nothing is checked: the source
// must fit at that offset, since a negative right margin would become a huge fill length. Row
// padding in dst is not touched.
void nexa_image_pad_plane(const uint8_t* src,
                          int64_t src_stride,
                          nexa_size src_size,
                          uint8_t* dst,
                          int64_t dst_stride,
                          nexa_size dst_size,
                          int top,
                          int left,
                          int bytes_per_pixel,
                          const uint8_t* fill) {
  // The far margins are whatever remains: a destination 10 wide with left = 2 and a source 5 wide
  // leaves 3.
  const int right = dst_size.width - left - src_size.width;
  const int bottom = dst_size.height - src_size.height - top;
  for (int r = 0; r < src_size.height; ++r) {
    uint8_t* d = dst + (top + r) * dst_stride;
    FillPixels(d, left, bytes_per_pixel, fill);
    memcpy(d + int64_t{left} * bytes_per_pixel, src + r * src_stride,
           static_cast<size_t>(src_size.width) * bytes_per_pixel);
    FillPixels(d + int64_t{left + src_size.width} * bytes_per_pixel, right,
               bytes_per_pixel, fill);
  }
  for (int r = 0; r < top; ++r)
    FillPixels(dst + r * dst_stride, dst_size.width, bytes_per_pixel, fill);
  for (int r = 0; r < bottom; ++r) {
    FillPixels(dst + (top + src_size.height + r) * dst_stride, dst_size.width,
               bytes_per_pixel, fill);
  }
}

// `ratio` is height divided by width. The image is only ever enlarged, never cropped or scaled. On
// success the caller owns the new image and must destroy it; on failure the result is null and the
// four margins are not written.
nexa_image* nexa_image_pad_to_ratio(int* top,
                                    int* bottom,
                                    int* left,
                                    int* right,
                                    const nexa_image* image,
                                    float ratio) {
  // Written as !(ratio > 0) so that NaN is refused along with zero and negative values.
  if (!top || !bottom || !left || !right || !image || !(ratio > 0.0f) ||
      image->width < 1 || image->width > 4096 || image->height < 1 ||
      image->height > 4096)
    return nullptr;
  if (image->format != 0 && image->format != 1 && image->format != 5)
    return nullptr;
  if (!nexa::PixelsUsable(image))
    return nullptr;
  // The width that suits the current height, and below it the height that suits the current width,
  // both rounded to nearest. For 100 x 50 and ratio 1 they are 50 and 100.
  const float wide = static_cast<float>(image->height) / ratio + 0.5f;
  const float tall = static_cast<float>(image->width) * ratio + 0.5f;
  if (!(wide <= kMaxPaddedExtent) || !(tall <= kMaxPaddedExtent))
    return nullptr;
  // A negative difference means that side is already long enough, so it becomes 0. In the 100 x 50
  // example b goes from -50 to 0 and c is 50, giving 100 x 100.
  int b = static_cast<int>(wide) - image->width;
  int c = static_cast<int>(tall) - image->height;
  b = b < 0 ? 0 : b;
  c = c < 0 ? 0 : c;
  nexa_image* out =
      nexa_image_create(image->width + b, image->height + c, image->format);
  if (!out)
    return nullptr;
  // Truncation leaves the odd pixel to the bottom or right: c = 5 gives 2 rows above and 3 below.
  const int t = static_cast<int>(0.5 * c);
  const int l = static_cast<int>(0.5 * b);
  const uint8_t kBlack[3] = {0, 0, 0};
  const uint8_t kGrey[1] = {128};
  if (image->format == 5) {
    nexa_image_pad_plane(image->data, image->row_length0,
                         {image->width, image->height}, out->data,
                         out->row_length0, {out->width, out->height}, t, l, 1,
                         kBlack);
    // Chroma planes of ceil(w/2) x ceil(h/2) samples, placed at half the
    // offsets; the margins are neutral grey.
    const nexa_size src_chroma = {(image->width + 1) / 2,
                                  (image->height + 1) / 2};
    // Width 5 padded to 8 has l = 1: the 3 chroma samples go at offset 0 in a plane of 4, leaving
    // one grey sample on the right.
    const nexa_size dst_chroma = {(out->width + 1) / 2, (out->height + 1) / 2};
    if (src_chroma.width + (l >> 1) > dst_chroma.width ||
        src_chroma.height + (t >> 1) > dst_chroma.height) {
      // Cannot happen for ceil halves of a larger image; keep it checked.
      nexa_matrix_destroy(&out);
      return nullptr;
    }
    nexa_image_pad_plane(image->plane1, image->row_length1, src_chroma,
                         out->plane1, out->row_length1, dst_chroma, t >> 1,
                         l >> 1, 1, kGrey);
    nexa_image_pad_plane(image->plane2, image->row_length2, src_chroma,
                         out->plane2, out->row_length2, dst_chroma, t >> 1,
                         l >> 1, 1, kGrey);
  } else {
    nexa_image_pad_plane(image->data, image->row_length0,
                         {image->width, image->height}, out->data,
                         out->row_length0, {out->width, out->height}, t, l,
                         nexa::PixelBytes(image), kBlack);
  }
  *top = t;
  *bottom = c - t;
  *left = l;
  *right = b - l;
  return out;
}

// Copies one rectangle and resets the rest of dst. A rectangle that leaves either image is
// refused, not clipped. Sums are made in 64 bits so that a huge origin cannot overflow past the
// checks. src and dst must not share pixels, because dst is cleared before the copy.
int nexa_image_crop_to_tensor(nexa_image* dst,
                              nexa_point dst_origin,
                              const nexa_image* src,
                              nexa_point src_origin,
                              nexa_size size) {
  const int w = size.width, h = size.height;
  if (!dst || !src || dst->channels != src->channels ||
      dst->format != src->format || w < 1 || h < 1 || w > src->width ||
      h > src->height || dst_origin.x < 0 || dst_origin.y < 0 ||
      src_origin.x < 0 || src_origin.y < 0 ||
      int64_t{dst_origin.x} + w > dst->width ||
      int64_t{dst_origin.y} + h > dst->height ||
      int64_t{src_origin.x} + w > src->width ||
      int64_t{src_origin.y} + h > src->height)
    return NEXA_RET_ERR_PARA;
  const bool planar = src->format == 5;
  const int bytes = planar ? 1 : nexa::InterleavedBytes(src);
  if (bytes != 1 && bytes != 3)
    return NEXA_RET_ERR_NOT_SUPPORT;
  // Must come before the clearing below, which already writes through the plane pointers.
  if (!nexa::PixelsUsable(dst) || !nexa::PixelsUsable(src))
    return NEXA_RET_ERR_PARA;
  auto copy = [](uint8_t* d, int64_t dst_stride, const uint8_t* s,
                 int64_t src_stride, int dx, int dy, int sx, int sy, int cw,
                 int ch, int bpp) {
    for (int i = 0; i < ch; ++i) {
      memcpy(d + (dy + i) * dst_stride + int64_t{dx} * bpp,
             s + (sy + i) * src_stride + int64_t{sx} * bpp,
             static_cast<size_t>(cw) * bpp);
    }
  };
  // Clears whole rows including their padding, so the previous contents of dst are lost outside
  // the rectangle too.
  memset(dst->data, 0, static_cast<size_t>(dst->height * dst->row_length0));
  copy(dst->data, dst->row_length0, src->data, src->row_length0, dst_origin.x,
       dst_origin.y, src_origin.x, src_origin.y, w, h, bytes);
  if (planar) {
    const int64_t chroma_rows = (dst->height + 1) / 2;
    // 128 is neutral chroma; zero here would tint the area around the rectangle.
    memset(dst->plane1, 128,
           static_cast<size_t>(chroma_rows * dst->row_length1));
    memset(dst->plane2, 128,
           static_cast<size_t>(chroma_rows * dst->row_length2));
    // Origins and sizes are halved rounding down. From an even origin a width of 5 copies 2 chroma
    // columns, so the fifth luma column keeps neutral chroma; a single row copies none.
    if (h > 1) {
      copy(dst->plane1, dst->row_length1, src->plane1, src->row_length1,
           dst_origin.x / 2, dst_origin.y / 2, src_origin.x / 2,
           src_origin.y / 2, w / 2, h / 2, 1);
      copy(dst->plane2, dst->row_length2, src->plane2, src->row_length2,
           dst_origin.x / 2, dst_origin.y / 2, src_origin.x / 2,
           src_origin.y / 2, w / 2, h / 2, 1);
    }
  }
  return NEXA_RET_OK;
}

// Plane 0 takes the first byte of each pixel, so the planes follow the order in memory.
int nexa_image_to_planar_float(nexa_tensor* tensor, const nexa_image* image) {
  return ToPlanar(tensor, image, kStraight, nexa_unit_table);
}

int nexa_image_to_planar_float_swapped(nexa_tensor* tensor,
                                       const nexa_image* image) {
  return ToPlanar(tensor, image, kSwapped, nexa_unit_table);
}

// Uses the reversed order, so plane 0 takes the third byte of each pixel; the next function uses
// the same table without reversing.
int nexa_image_rgb_to_planar_float(nexa_tensor* tensor,
                                   const nexa_image* image) {
  return ToPlanar(tensor, image, kSwapped, nexa_signed_table);
}

int nexa_image_bgr_to_planar_float(nexa_tensor* tensor,
                                   const nexa_image* image) {
  return ToPlanar(tensor, image, kStraight, nexa_signed_table);
}
