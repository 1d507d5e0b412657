#include "codec/h264/encoder/video_processing.h"

#include <algorithm>
#include <cstddef>
#include <new>
#include <vector>

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

namespace {

struct Tap {
  int32_t i0;
  int32_t i1;
  int32_t w1;  // weight of i1 in 1/256
};

// Source taps of every output position along one axis.
std::vector<Tap> Taps(int32_t src, int32_t dst) {
  std::vector<Tap> taps(static_cast<size_t>(dst));
  for (int32_t x = 0; x < dst; ++x) {
    // (x + 0.5) * src / dst - 0.5 in 1/256 of a sample.
    const int64_t pos =
        ((2 * static_cast<int64_t>(x) + 1) * src * 256) / (2 * dst) - 128;
    int64_t i0 = pos >= 0 ? pos >> 8 : -1;
    int32_t w1 = static_cast<int32_t>(pos - i0 * 256);
    if (i0 < 0) {
      i0 = 0;
      w1 = 0;
    }
    int64_t i1 = i0 + 1;
    if (i1 >= src) {
      i1 = src - 1;
      if (i0 >= src - 1) {
        i0 = src - 1;
        w1 = 0;
      }
    }
    taps[static_cast<size_t>(x)] = {static_cast<int32_t>(i0),
                                    static_cast<int32_t>(i1), w1};
  }
  return taps;
}

void ScalePlane(const uint8_t* src,
                int32_t src_stride,
                int32_t sw,
                int32_t sh,
                uint8_t* dst,
                int32_t dst_stride,
                int32_t dw,
                int32_t dh) {
  const std::vector<Tap> tx = Taps(sw, dw);
  const std::vector<Tap> ty = Taps(sh, dh);
  for (int32_t y = 0; y < dh; ++y) {
    const Tap& v = ty[static_cast<size_t>(y)];
    const uint8_t* r0 = src + static_cast<ptrdiff_t>(v.i0) * src_stride;
    const uint8_t* r1 = src + static_cast<ptrdiff_t>(v.i1) * src_stride;
    uint8_t* out = dst + static_cast<ptrdiff_t>(y) * dst_stride;
    for (int32_t x = 0; x < dw; ++x) {
      const Tap& h = tx[static_cast<size_t>(x)];
      const int32_t top = r0[h.i0] * (256 - h.w1) + r0[h.i1] * h.w1;
      const int32_t bottom = r1[h.i0] * (256 - h.w1) + r1[h.i1] * h.w1;
      const int32_t sum = top * (256 - v.w1) + bottom * v.w1;
      out[x] = static_cast<uint8_t>((sum + 32768) >> 16);
    }
  }
}

bool ValidMap(const SPixMap* m) {
  return m && m->eFormat == kVpFormatI420 && m->iRectWidth > 0 &&
         m->iRectHeight > 0 && m->pPixel[0] && m->pPixel[1] && m->pPixel[2] &&
         m->iStride[0] >= m->iRectWidth &&
         m->iStride[1] >= (m->iRectWidth + 1) / 2 &&
         m->iStride[2] >= (m->iRectWidth + 1) / 2;
}

class CVpFrameWork : public IWelsVP {
 public:
  int32_t Process(int32_t method, SPixMap* src, SPixMap* dst) override {
    if (method == METHOD_DOWNSAMPLE)
      return DownsampleI420(src, dst);
    return kVpUnsupported;
  }
  int32_t Get(int32_t, void*) override { return kVpUnsupported; }
  int32_t Set(int32_t, void*) override { return kVpUnsupported; }
};

}  // namespace

int32_t DownsampleI420(const SPixMap* src, SPixMap* dst) {
  if (!ValidMap(src) || !ValidMap(dst))
    return kVpInvalidArg;
  ScalePlane(src->pPixel[0], src->iStride[0], src->iRectWidth, src->iRectHeight,
             dst->pPixel[0], dst->iStride[0], dst->iRectWidth,
             dst->iRectHeight);
  for (int p = 1; p < 3; ++p) {
    ScalePlane(src->pPixel[p], src->iStride[p], (src->iRectWidth + 1) / 2,
               (src->iRectHeight + 1) / 2, dst->pPixel[p], dst->iStride[p],
               (dst->iRectWidth + 1) / 2, (dst->iRectHeight + 1) / 2);
  }
  return kVpOk;
}

IWelsVP* CreateVpInterface(int32_t version) {
  if (version != kVpInterfaceVersion)
    return nullptr;
  return new (std::nothrow) CVpFrameWork();
}

void DestroyVpInterface(IWelsVP* vp, int32_t) {
  delete vp;
}

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc
