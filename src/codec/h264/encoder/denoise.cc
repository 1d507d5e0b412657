#include "codec/h264/encoder/denoise.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <vector>

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

namespace {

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
    for (int32_t x = 0; x < w; ++x) {
      const int32_t c = ring[1][x];
      int32_t sum = 0, n = 0;
      for (int32_t dy = 0; dy < 3; ++dy) {
        const uint8_t* r = ring[dy];
        for (int32_t dx = -1; dx <= 1; ++dx) {
          const int32_t v = r[std::clamp(x + dx, 0, w - 1)];
          if (std::abs(v - c) <= threshold) {
            sum += v;
            ++n;
          }
        }
      }
      out[x] = static_cast<uint8_t>((sum + n / 2) / n);  // n >= 1: the centre
    }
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
