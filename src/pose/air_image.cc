/*
 * Resizes and edits packed 8-bit images. The two nearest-neighbour resizes first build one index
 * table per axis with NearestTable, then walk the destination and fetch each pixel through the
 * tables, so all rounding is settled before a pixel is read. The bilinear resize passes its work
 * to a shared template and supplies only the way a result is stored. Erosion and dilation are one
 * routine, Morphology, run with a different target value. Nothing is kept between calls: the
 * tables are local to each call.
 */
#include "pose/air_image.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "pose/air_tables.h"

namespace {

// Corner-aligned nearest index: 0 first, the last sample last, rounded in
// between.
std::vector<int> NearestTable(int src, int dst) {
  // Going from 10 samples to 4 gives a ratio of 9 / 3 = 3 and the table 0, 3, 6, 9. Going from 6
  // to 3 gives 2.5, and the middle entry is floor(2.5 + 0.5) = 3.
  std::vector<int> table(static_cast<size_t>(dst));
  const float ratio =
      dst > 1 ? static_cast<float>(src - 1) / static_cast<float>(dst - 1)
              : 0.0f;
  for (int i = 0; i < dst; ++i) {
    // Testing for 0 first decides the one-sample destination, where i is both first and last: it
    // takes sample 0. The last entry is set outright, so float rounding cannot move it off src -
    // 1.
    if (i == 0)
      table[i] = 0;
    else if (i == dst - 1)
      table[i] = src - 1;
    else
      table[i] =
          static_cast<int>(std::floor(static_cast<float>(i) * ratio + 0.5f));
  }
  return table;
}

// Sets dst pixels covered by a fitting k x k window whose src holds
// `target` to `target`. Windows are found with a summed-area table of the
// target pixels, and the pixels they cover with a second one, so the cost
// does not grow with k.
void Morphology(const unsigned char* src,
                unsigned char* dst,
                int width,
                int height,
                int k,
                unsigned char target) {
  // An unusable argument leaves dst as it was, whereas a window that does not fit still yields a
  // copy of src.
  if (!src || !dst || width <= 0 || height <= 0)
    return;
  const size_t count = static_cast<size_t>(width) * height;
  if (k <= 0 || height < k || width < k) {
    if (dst != src)
      std::memmove(dst, src, count);
    return;
  }
  const int w1 = width + 1;
  // The extra row and column of zeros stand for the empty area above and to the left, so the sums
  // need no special case at x = 0 or y = 0. Entry (y + 1, x + 1) counts the target pixels in rows
  // 0..y and columns 0..x.
  std::vector<int> hits(static_cast<size_t>(w1) * (height + 1), 0);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      hits[(y + 1) * w1 + x + 1] = (src[y * width + x] == target) +
                                   hits[y * w1 + x + 1] +
                                   hits[(y + 1) * w1 + x] - hits[y * w1 + x];
    }
  }
  // Window positions (x, y) with x + k <= width, y + k <= height that hold
  // the target, as a summed-area table over positions.
  const int px = width - k + 1;
  // The fit check above guarantees at least one position on each axis. For 21 x 19 pixels and k =
  // 5 there are 17 x 15 positions.
  const int py = height - k + 1;
  const int p1 = px + 1;
  std::vector<int> windows(static_cast<size_t>(p1) * (py + 1), 0);
  for (int y = 0; y < py; ++y) {
    for (int x = 0; x < px; ++x) {
      // Four corner lookups give the number of target pixels in the window whose top left pixel is
      // (x, y).
      const int inside = hits[(y + k) * w1 + x + k] - hits[y * w1 + x + k] -
                         hits[(y + k) * w1 + x] + hits[y * w1 + x];
      // A window counts once however many target pixels it holds, so the table sums windows, not
      // pixels.
      windows[(y + 1) * p1 + x + 1] = (inside > 0) + windows[y * p1 + x + 1] +
                                      windows[(y + 1) * p1 + x] -
                                      windows[y * p1 + x];
    }
  }
  // From here on src is no longer read: the tables hold all that is needed. That is what lets dst
  // be the same buffer, as pixels set below cannot feed back into the result.
  if (dst != src)
    std::memmove(dst, src, count);
  for (int y = 0; y < height; ++y) {
    // Positions whose window covers row y: y - k + 1 .. y, clipped.
    const int y0 = y - k + 1 > 0 ? y - k + 1 : 0;
    // The clipping keeps to windows that fit. With width 21 and k = 5, column 20 is covered only
    // by position 16, while column 10 is covered by positions 6 to 10. The range is never empty,
    // because y - k + 1 is at most py - 1.
    const int y1 = y < py - 1 ? y : py - 1;
    for (int x = 0; x < width; ++x) {
      const int x0 = x - k + 1 > 0 ? x - k + 1 : 0;
      const int x1 = x < px - 1 ? x : px - 1;
      const int covering = windows[(y1 + 1) * p1 + x1 + 1] -
                           windows[y0 * p1 + x1 + 1] -
                           windows[(y1 + 1) * p1 + x0] + windows[y0 * p1 + x0];
      if (covering > 0)
        dst[y * width + x] = target;
    }
  }
}

}  // namespace

void air_resize_bilinear_to_float(const uint8_t* src,
                                  float* dst,
                                  int srcWidth,
                                  int srcHeight,
                                  int dstWidth,
                                  int dstHeight,
                                  int channels,
                                  bool reverse) {
  // The callback stores the interpolated value unrounded, so a point halfway between 0 and 101
  // stays 50.5.
  air_internal::ResizeBilinear(src, dst, srcWidth, srcHeight, dstWidth,
                               dstHeight, channels, reverse,
                               [](float* out, float value) { *out = value; });
}

int air_resize_nearest_gray(const uint8_t* src,
                            int srcWidth,
                            int srcHeight,
                            int srcChannels,
                            uint8_t* dst,
                            int dstWidth,
                            int dstHeight,
                            int dstStep) {
  // Null buffers are tested before sizes, so a call wrong in both ways returns 257.
  if (!src || !dst)
    return 257;
  if (srcChannels != 3 * dstStep || dstStep <= 0 || srcWidth <= 0 ||
      srcHeight <= 0 || dstWidth <= 0 || dstHeight <= 0)
    return 256;
  const std::vector<int> xs = NearestTable(srcWidth, dstWidth);
  const std::vector<int> ys = NearestTable(srcHeight, dstHeight);
  for (int y = 0; y < dstHeight; ++y) {
    const uint8_t* row =
        src + static_cast<size_t>(ys[y]) * srcWidth * srcChannels;
    uint8_t* out = dst + static_cast<size_t>(y) * dstWidth * dstStep;
    for (int x = 0; x < dstWidth; ++x, out += dstStep) {
      // The weights apply to bytes 0, 1 and 2 in that order, and the sum is cut off, not rounded:
      // (10, 20, 30) gives 18.15 and is stored as 18. Source bytes past the third, present when
      // dstStep is above 1, are not used.
      const uint8_t* p = row + static_cast<size_t>(xs[x]) * srcChannels;
      *out = static_cast<uint8_t>(
          static_cast<int>((p[0] * 0.299f + p[1] * 0.587f) + p[2] * 0.114f));
    }
  }
  return 0;
}

int air_resize_nearest(const uint8_t* src,
                       int srcWidth,
                       int srcHeight,
                       int srcChannels,
                       uint8_t* dst,
                       int dstWidth,
                       int dstHeight,
                       int dstChannels) {
  if (!src || !dst)
    return 257;
  if (srcChannels != dstChannels || srcChannels <= 0 || srcWidth <= 0 ||
      srcHeight <= 0 || dstWidth <= 0 || dstHeight <= 0)
    return 256;
  const std::vector<int> xs = NearestTable(srcWidth, dstWidth);
  const std::vector<int> ys = NearestTable(srcHeight, dstHeight);
  const size_t c = static_cast<size_t>(srcChannels);
  for (int y = 0; y < dstHeight; ++y) {
    const uint8_t* row = src + static_cast<size_t>(ys[y]) * srcWidth * c;
    uint8_t* out = dst + static_cast<size_t>(y) * dstWidth * c;
    // memcpy needs separate memory, so src and dst must not overlap here, unlike in the morphology
    // below.
    for (int x = 0; x < dstWidth; ++x, out += c)
      std::memcpy(out, row + static_cast<size_t>(xs[x]) * c, c);
  }
  return 0;
}

void myenrode(unsigned char* src,
              unsigned char* dst,
              int width,
              int height,
              int k) {
  // Only an exact 0 triggers the change; other grey values neither spread nor alter unless a
  // window clears them.
  Morphology(src, dst, width, height, k, 0);
}

void mydilate(unsigned char* src,
              unsigned char* dst,
              int width,
              int height,
              int k) {
  // The match is exact here too: a 254 does not spread.
  Morphology(src, dst, width, height, k, 255);
}
