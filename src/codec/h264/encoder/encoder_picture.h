// The pictures the encoder keeps (reconstructions, references, the
// preprocessor's working pictures): three padded I420 planes in one buffer
// with 32 luma and 16 chroma samples of border on every side, plus the
// per-macroblock data a later picture reads when it references this one.
#ifndef CODEC_H264_ENCODER_ENCODER_PICTURE_H_
#define CODEC_H264_ENCODER_ENCODER_PICTURE_H_

#include <cstdint>

#include "codec/h264/encoder/memory_align.h"
#include "codec/h264/encoder/wels_namespace.h"

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

using WelsCommon::CMemoryAlign;

struct SMVUnitXY {
  int16_t iMvX;
  int16_t iMvY;
};

struct PictureRecord {
  uint8_t* pBuffer;         // Y, then U, then V, each padded
  uint8_t* pPlane[3];       // first visible sample of each plane
  uint8_t* pLumaPlanes[4];  // full sample and the three half-sample planes
  uint8_t* pSubPelBuf;
  int32_t iPlaneStride[3];
  int32_t iPixelWidth;
  int32_t iPixelHeight;
  int32_t iPictureType;
  int32_t iPoc;
  int32_t iFrameNum;  // -1: not in use
  uint32_t* uiRefMbType;
  uint8_t* pRefMbQp;
  int32_t* pMbSkipSad;
  SMVUnitXY* sMvList;
  int32_t iMarkFrameNum;
  int32_t iLongTermPicNum;
  bool bUsedAsRef;
  bool bIsLongRef;
  bool bIsSceneLTR;
  bool bSubPelValid;
  uint8_t uiLtrMarkFlag;
  uint8_t uiRecieveConfirmed;
  uint8_t uiTemporalId;
  uint8_t uiSpatialId;
  int32_t iFrameAverageQp;
  void* pScreenBlockFeatureStorage;  // screen content only
};

// Plane geometry of a w x h picture.
struct PictureGeometry {
  int32_t iLumaStride;
  int32_t iChromaStride;
  int32_t iLumaSize;    // stride x padded height
  int32_t iChromaSize;  // one chroma plane
  int32_t iBufferSize;
  int32_t iLumaOffset;  // of the first visible sample
  int32_t iMbCount;
};
PictureGeometry GetPictureGeometry(int32_t width, int32_t height);

// Null when an allocation fails (nothing is left allocated then). Feature
// storage is not supported yet: a non-zero `feature_mode` fails. The
// samples start grey (128); without `grey` they are left as allocated, so
// a picture kept for its layout never touches the pages of its samples.
PictureRecord* AllocPicture(CMemoryAlign* ma,
                            int32_t width,
                            int32_t height,
                            bool mb_data,
                            int32_t feature_mode,
                            bool half_sample,
                            bool grey = true);
void FreePicture(CMemoryAlign* ma, PictureRecord** picture);
// The buffers go, the record and its reference fields stay.
void ReleasePictureBuffers(CMemoryAlign* ma, PictureRecord* picture);
// Null after freeing the whole picture when an allocation fails.
PictureRecord* ReallocPictureBuffers(CMemoryAlign* ma,
                                     PictureRecord* picture,
                                     int32_t width,
                                     int32_t height,
                                     bool mb_data,
                                     int32_t feature_mode,
                                     bool half_sample);

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc

#endif  // CODEC_H264_ENCODER_ENCODER_PICTURE_H_
