#include "codec/h264/encoder/denoise.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <vector>

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

namespace {

// ceil(65536 / n); n (1..9) is never 0: the centre always counts.
constexpr int32_t kDenoiseReciprocal[10] = {0,     65536, 32768, 21846, 16384,
                                            13108, 10923, 9363,  8192,  7282};

constexpr bool DenoiseReciprocalsExact() {
  for (int32_t n = 1; n <= 9; ++n)
    for (int32_t x = 0; x <= 9 * 255 + 4; ++x)
      if (((x * kDenoiseReciprocal[n]) >> 16) != x / n)
        return false;
  return true;
}
static_assert(DenoiseReciprocalsExact());

// One plane through the filter, reading from a copy of the rows above, at
// and below the row being written (edge rows repeated).
void DenoisePlane(uint8_t* plane,
                  int32_t stride,
                  int32_t w,
                  int32_t h,
                  int32_t threshold,
                  std::vector<uint8_t>* rows) {
  rows->resize(static_cast<size_t>(w) * 3);
  uint8_t* ring[3] = {rows->data(), rows->data() + w, rows->data() + 2 * w};
  std::copy(plane, plane + w, ring[0]);  // the row above row 0: itself
  std::copy(plane, plane + w, ring[1]);
  for (int32_t y = 0; y < h; ++y) {
    const uint8_t* below_src = plane + std::min(y + 1, h - 1) * stride;
    std::copy(below_src, below_src + w, ring[2]);
    uint8_t* out = plane + y * stride;
    // Branch-free: a neighbour within the threshold adds its value and 1.
    const uint32_t span = static_cast<uint32_t>(2 * threshold);
    auto filter = [&](int32_t x, int32_t xl, int32_t xr) {
      const int32_t c = ring[1][x];
      int32_t sum = 0, n = 0;
      for (int32_t dy = 0; dy < 3; ++dy) {
        const uint8_t* r = ring[dy];
        for (const int32_t xx : {xl, x, xr}) {
          const int32_t v = r[xx];
          const int32_t in =
              static_cast<uint32_t>(v - c + threshold) <= span ? 1 : 0;
          sum += v & -in;
          n += in;
        }
      }
      // (sum + n / 2) / n without a division: for numerators below 2^12
      // the 16-bit reciprocal rounded up is exact.
      out[x] = static_cast<uint8_t>(
          ((sum + (n >> 1)) * kDenoiseReciprocal[n]) >> 16);
    };
    filter(0, 0, std::min(1, w - 1));
    for (int32_t x = 1; x < w - 1; ++x)
      filter(x, x - 1, x + 1);
    if (w > 1)
      filter(w - 1, w - 2, w - 1);
    std::rotate(ring, ring + 1, ring + 3);
  }
}

}  // namespace

int32_t DenoiseI420(SPixMap* pic) {
  if (!pic || !pic->pPixel[0] || !pic->pPixel[1] || !pic->pPixel[2] ||
      pic->iRectWidth <= 0 || pic->iRectHeight <= 0 ||
      pic->iStride[0] < pic->iRectWidth ||
      pic->iStride[1] < (pic->iRectWidth + 1) / 2 ||
      pic->iStride[2] < (pic->iRectWidth + 1) / 2)
    return kVpInvalidArg;
  const int32_t w = pic->iRectWidth, h = pic->iRectHeight;
  const int32_t cw = (w + 1) / 2, ch = (h + 1) / 2;
  try {
    std::vector<uint8_t> rows;
    DenoisePlane(pic->pPixel[0], pic->iStride[0], w, h, 16, &rows);
    DenoisePlane(pic->pPixel[1], pic->iStride[1], cw, ch, 12, &rows);
    DenoisePlane(pic->pPixel[2], pic->iStride[2], cw, ch, 12, &rows);
  } catch (const std::bad_alloc&) {
    return kVpUnsupported;
  }
  return kVpOk;
}

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc
