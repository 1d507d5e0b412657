// The coding parameters every part of the encoder reads: the application's
// record (SEncParamExt) followed by what the encoder keeps per spatial layer
// and per encoder.
#ifndef CODEC_H264_ENCODER_ENCODER_PARAMS_H_
#define CODEC_H264_ENCODER_ENCODER_PARAMS_H_

#include <cstdint>

#include "codec/h264/encoder/encoder_api.h"
#include "codec/h264/encoder/wels_namespace.h"

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

// Results of the encoder's own operations.
enum {
  ENC_RESULT_OK = 0,
  ENC_RESULT_MEMORY = 1,
  ENC_RESULT_UNSUPPORTED = 2,
  ENC_RESULT_UNEXPECTED = 4,
  ENC_RESULT_CORRECTED = 8,
  ENC_RESULT_INVALID_INPUT = 16,
  ENC_RESULT_BUFFER_OVERFLOW = 32,
  ENC_RESULT_VLC_OVERFLOW = 0x40,
};

constexpr int kMinNumMbPerSlice = 48;          // MIN_NUM_MB_PER_SLICE
constexpr int kMaxMacroblockSizeInByte = 400;  // MAX_MACROBLOCK_SIZE_IN_BYTE
constexpr int kNalHeaderAdd0x30Bytes = 20;     // NAL_HEADER_ADD_0X30BYTES
constexpr int kMaxPictureLumaSamples = 4096 * 2304;
constexpr int kMaxGopSize = 8;
constexpr int kMaxTemporalIdTable = 17;
// The reference lists hold at most this many pictures, and an SPS may name
// no more.
constexpr int kMaxRefPicCount = 16;

using SSpatialLayerSetting = SSpatialLayerConfig;

struct SDependencyLayerState {
  int32_t iActualWidth;
  int32_t iActualHeight;
  int32_t iFrameStepLog2;
  int32_t iDecompositionStages;
  uint8_t uiTemporalIdTable[kMaxTemporalIdTable];
  int8_t iHighestTemporalId;
  float fInputFrameRate;
  float fOutputFrameRate;
  uint16_t uiIdrPicId;
  int32_t iFrameIndex;
  int32_t iPFramesSinceIdr;
  bool bEncCurFrmAsIdrFlag;
  int32_t iFrameNum;
  int32_t iPoc;
  char szReconFileName[256];
  // What a size-limited slice may fill: the configured constraint less the
  // NAL header room. Derived by validation so the application's
  // uiSliceSizeConstraint stays as given and validating twice changes
  // nothing.
  uint32_t uiSliceSizeBudget;
};

struct SInputRect {
  int32_t iLeft;
  int32_t iTop;
  int32_t iWidth;
  int32_t iHeight;
};

struct SWelsSvcCodingParam : SEncParamExt {
  SDependencyLayerState sLayerStates[kMaxSpatialLayerNum];
  uint32_t uiGopSize;
  SInputRect sInputRect;
  bool bMultiThreadOn;
  int32_t iBitsVaryPercentage;
  int8_t uiGopStages;
  int32_t iMaxNumRefFrame;
  // The reference count the application asked for (1 when automatic): a
  // P picture of a single-temporal-layer camera stream without long-term
  // references searches that many of the newest pictures.
  int32_t iRefSearchNum;
  // The application's working folder (option 30), owned here: the
  // caller's text may be gone by the time anything reads it.
  char szCurrentPath[1024];
};

// The most references a camera picture searches.
inline constexpr int32_t kMaxCameraSearchRefs = 6;
// Whether P pictures may search more than one reference: one camera layer
// of one temporal layer without long-term references or block copy, whose
// lists are plain sliding windows over the newest pictures.
bool SearchesSeveralRefs(const SEncParamExt& p);

// The application defaults (what GetDefaultParams hands out).
void FillDefaultParams(SEncParamExt* param);
// The application defaults plus the encoder's own: GOP size 1, 10 percent
// bit variation, automatic maximum reference count, and every layer's input
// and output frame rate at fMaxFrameRate (the parameter translation sets
// them from the application's record).
void FillDefaultCodingParam(SWelsSvcCodingParam* param);

// Bit 1 of the id strategy marks the listing strategies.
inline bool IsListingStrategy(int32_t strategy) {
  return (strategy & SPS_LISTING) != 0;
}

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc

#endif  // CODEC_H264_ENCODER_ENCODER_PARAMS_H_
