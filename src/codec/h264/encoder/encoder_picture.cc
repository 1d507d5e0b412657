/*
 * Allocates, resizes and frees the encoder's padded I420 pictures. GetPictureGeometry supplies the
 * sizes, AllocBuffers turns them into buffers and plane pointers, and AllocPicture and
 * ReallocPictureBuffers wrap that step with record handling. Each failure path ends in
 * FreePicture, which copes with a half-built record because the record starts zeroed and its
 * buffer pointers are either null or owned.
 */
#include "codec/h264/encoder/encoder_picture.h"

#include <cstring>

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

// The 79 is 64 samples of border (32 on each side) plus 15 to round up to whole macroblocks.
// Strides are then rounded again, luma to 32 and chroma to 16. For 176x144 the padded size is
// 240x208, the luma stride 256 and the chroma stride 128, which gives 53248 + 2 * 13312 = 79872
// bytes. iMbCount covers the visible picture without its border: 11 * 9 = 99.
PictureGeometry GetPictureGeometry(int32_t w, int32_t h) {
  PictureGeometry g;
  const int32_t padded_w = (w + 79) & ~15;
  const int32_t padded_h = (h + 79) & ~15;
  g.iLumaStride = (padded_w + 31) & ~31;
  g.iChromaStride = (padded_w / 2 + 15) & ~15;
  g.iLumaSize = g.iLumaStride * padded_h;
  g.iChromaSize = (padded_h / 2) * g.iChromaStride;
  g.iBufferSize = g.iLumaSize + 2 * g.iChromaSize;
  g.iLumaOffset = 32 * g.iLumaStride + 32;
  g.iMbCount = ((w + 15) / 16) * ((h + 15) / 16);
  return g;
}

namespace {

// Sizes the buffers for w x h; false (with whatever was made still hanging
// on the record) when an allocation fails.
bool AllocBuffers(CMemoryAlign* ma,
                  PictureRecord* p,
                  int32_t w,
                  int32_t h,
                  bool mb_data,
                  int32_t feature_mode,
                  bool half_sample,
                  bool grey) {
  // Far beyond any level's picture; keeps the sizes within int32.
  if (w <= 0 || h <= 0 || w > 16384 || h > 16384)
    return false;
  const PictureGeometry g = GetPictureGeometry(w, h);
  p->pBuffer = static_cast<uint8_t*>(
      ma->WelsMalloc(static_cast<size_t>(g.iBufferSize), "pPic->pBuffer"));
  if (!p->pBuffer)
    return false;
  if (grey)
    std::memset(p->pBuffer, 128, static_cast<size_t>(g.iBufferSize));
  p->iPlaneStride[0] = g.iLumaStride;
  p->iPlaneStride[1] = g.iChromaStride;
  p->iPlaneStride[2] = g.iChromaStride;
  // Skips 16 border rows and 16 border columns, half the luma border in each direction.
  const int32_t chroma_offset = 16 * g.iChromaStride + 16;
  p->pPlane[0] = p->pBuffer + g.iLumaOffset;
  p->pPlane[1] = p->pBuffer + g.iLumaSize + chroma_offset;
  p->pPlane[2] = p->pBuffer + g.iLumaSize + g.iChromaSize + chroma_offset;
  if (half_sample) {
    p->pSubPelBuf = static_cast<uint8_t*>(ma->WelsMalloc(
        static_cast<size_t>(g.iLumaSize) * 3, "pPic->pSubPelBuf"));
    if (!p->pSubPelBuf)
      return false;
    p->pLumaPlanes[0] = p->pPlane[0];
    // The three half-sample planes lie one after another in pSubPelBuf with the luma stride and
    // border, so one sample position has the same offset in all four planes. Entry 0 aliases
    // pPlane[0] and owns nothing.
    for (int k = 1; k < 4; ++k)
      p->pLumaPlanes[k] = p->pSubPelBuf + (k - 1) * g.iLumaSize + g.iLumaOffset;
  }
  p->iPixelWidth = w;
  p->iPixelHeight = h;
  if (mb_data) {
    const size_t m = static_cast<size_t>(g.iMbCount);
    p->uiRefMbType = static_cast<uint32_t*>(
        ma->WelsMallocz(m * sizeof(uint32_t), "pPic->uiRefMbType"));
    p->pRefMbQp = static_cast<uint8_t*>(ma->WelsMallocz(m, "pPic->pRefMbQp"));
    p->sMvList = static_cast<SMVUnitXY*>(
        ma->WelsMallocz(m * sizeof(SMVUnitXY), "pPic->sMvList"));
    p->pMbSkipSad = static_cast<int32_t*>(
        ma->WelsMallocz(m * sizeof(int32_t), "pPic->pMbSkipSad"));
    // The four requests are tested together, so some arrays may exist when this fails; they stay
    // on the record for the caller to free.
    if (!p->uiRefMbType || !p->pRefMbQp || !p->sMvList || !p->pMbSkipSad)
      return false;
  }
  // The screen-content feature storage arrives with screen content; until
  // then a request for it fails rather than handing out a picture without.
  return feature_mode == 0;
}

}  // namespace

PictureRecord* AllocPicture(CMemoryAlign* ma,
                            int32_t w,
                            int32_t h,
                            bool mb_data,
                            int32_t feature_mode,
                            bool half_sample,
                            bool grey) {
  auto* p = static_cast<PictureRecord*>(
      ma->WelsMallocz(sizeof(PictureRecord), "pPic"));
  if (!p)
    return nullptr;
  const bool ok =
      AllocBuffers(ma, p, w, h, mb_data, feature_mode, half_sample, grey);
  // Set even when AllocBuffers failed, which does no harm as the record is then freed. The zeroed
  // record would otherwise show frame number 0, a number a real picture can have.
  p->iFrameNum = -1;
  p->iMarkFrameNum = -1;
  p->iLongTermPicNum = -1;
  p->bIsLongRef = false;
  p->uiRecieveConfirmed = 0;
  if (!ok)
    FreePicture(ma, &p);
  return p;
}

// Also runs on records that were only partly built, so it passes null to WelsFree for parts never
// made. Each owned pointer is cleared so that a second release cannot free it twice. pPlane and
// the strides keep their old values and must not be used until AllocBuffers sets them again.
void ReleasePictureBuffers(CMemoryAlign* ma, PictureRecord* p) {
  if (!p)
    return;
  ma->WelsFree(p->pBuffer, "pPic->pBuffer");
  p->pBuffer = nullptr;
  ma->WelsFree(p->pSubPelBuf, "pPic->pSubPelBuf");
  p->pSubPelBuf = nullptr;
  for (uint8_t*& plane : p->pLumaPlanes)
    plane = nullptr;
  ma->WelsFree(p->uiRefMbType, "pPic->uiRefMbType");
  p->uiRefMbType = nullptr;
  ma->WelsFree(p->pRefMbQp, "pPic->pRefMbQp");
  p->pRefMbQp = nullptr;
  ma->WelsFree(p->sMvList, "pPic->sMvList");
  p->sMvList = nullptr;
  ma->WelsFree(p->pMbSkipSad, "pPic->pMbSkipSad");
  p->pMbSkipSad = nullptr;
}

void FreePicture(CMemoryAlign* ma, PictureRecord** picture) {
  if (!picture || !*picture)
    return;
  ReleasePictureBuffers(ma, *picture);
  ma->WelsFree(*picture, "pPic");
  *picture = nullptr;
}

// Frees the old buffers before asking for new ones, so the old samples are lost even on success.
// On failure the record itself is freed and just the local pointer is cleared: the caller must
// replace its own pointer with the returned value.
PictureRecord* ReallocPictureBuffers(CMemoryAlign* ma,
                                     PictureRecord* p,
                                     int32_t w,
                                     int32_t h,
                                     bool mb_data,
                                     int32_t feature_mode,
                                     bool half_sample) {
  if (!p)
    return nullptr;
  ReleasePictureBuffers(ma, p);
  if (!AllocBuffers(ma, p, w, h, mb_data, feature_mode, half_sample, true)) {
    FreePicture(ma, &p);
    return nullptr;
  }
  return p;
}

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc
