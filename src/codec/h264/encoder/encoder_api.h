// The encoder's application interface: the records an application fills,
// the option numbers it passes and the encoder object it drives.
//
// This header, not any installed H.264 library's, is the one the SDK
// includes: the option numbering and the records differ from those of other
// libraries with the same names, and mixing the two would be a silent
// one-definition violation (tools/check_layers.py refuses such includes
// outside tools/).
//
// Field names. The internal coding record (encoder_params.h) extends
// SEncParamExt, so every field has one name. Where two names were in use the
// interface's were kept: bEnable8x8Transform (also called
// bEnableTransform8x8), bSccOpt (sccOpt), bEnableFrameCroppingFlag
// (bEnableFrameCropping). The switch at the position after bEnableRCC is
// bCameraFastPath (also called bSkipIdleVaa): it is read by mode decision
// and by the preprocessor, the wider of the two meanings. The tuning values
// without a name of their own are named after what reads them: iMeMethod,
// iIntraModeOrder, fAqStrength, iAqTuning, iMbTree and the eight flags
// bMdFastPath, bSubMbPartitions, bSecondWeightTable, bWeightNudge1,
// bWeightNudge2, bNoCoefPruning, bWideGomRows, bEnableReconDump.
#ifndef CODEC_H264_ENCODER_ENCODER_API_H_
#define CODEC_H264_ENCODER_ENCODER_API_H_

#include <cstddef>
#include <cstdint>

#include "codec/h264/encoder/wels_namespace.h"

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

// The records are shared with applications byte for byte.
static_assert(sizeof(bool) == 1, "every bool of the records is one byte");

constexpr int kMaxSpatialLayerNum = 4;
constexpr int kMaxTemporalLayerNum = 4;
constexpr int kMaxSlicesNum = 35;         // MAX_SLICES_NUM
constexpr int kMaxLayerNumOfFrame = 128;  // MAX_LAYER_NUM_OF_FRAME
constexpr int kMaxNalUnitsInLayer = 128;  // MAX_NAL_UNITS_IN_LAYER
constexpr int kUnspecifiedBitRate = 0;    // UNSPECIFIED_BIT_RATE

// Results of the interface.
enum CM_RETURN {
  cmResultSuccess = 0,
  cmInitParaError = 1,
  cmUnknownReason = 2,
  cmMallocMemError = 3,
  cmInitExpected = 4,
  cmUnsupportedData = 5,
};

enum EVideoFormatType { videoFormatI420 = 23 };

enum EVideoFrameType {
  videoFrameTypeNone = 0,
  videoFrameTypeIDR = 1,
  videoFrameTypeI = 2,
  videoFrameTypeP = 3,
  videoFrameTypeSkip = 4,
  videoFrameTypeIPMixed = 5,
};

enum EUsageType {
  CAMERA_VIDEO_REAL_TIME = 0,
  SCREEN_CONTENT_REAL_TIME = 1,
  CAMERA_VIDEO_NON_REAL_TIME = 2,
  SCREEN_CONTENT_NON_REAL_TIME = 3,
};

enum RC_MODES {
  RC_QUALITY_MODE = 0,
  RC_BITRATE_MODE = 1,
  RC_BUFFERBASED_MODE = 2,
  RC_TIMESTAMP_MODE = 3,
  RC_OFF_MODE = -1,
};

enum ECOMPLEXITY_MODE {
  LOW_COMPLEXITY = 0,
  MEDIUM_COMPLEXITY = 1,
  HIGH_COMPLEXITY = 2,
};

enum SliceModeEnum {
  SM_SINGLE_SLICE = 0,
  SM_FIXEDSLCNUM_SLICE = 1,
  SM_RASTER_SLICE = 2,
  SM_SIZELIMITED_SLICE = 3,
};

// Bit 1 set: a listing strategy.
enum EParameterSetStrategy {
  CONSTANT_ID = 0,
  INCREASING_ID = 1,
  SPS_LISTING = 2,
  SPS_LISTING_AND_PPS_INCREASING = 3,
  SPS_PPS_LISTING = 6,
};

enum EProfileIdc {
  PRO_UNKNOWN = 0,
  PRO_BASELINE = 66,
  PRO_MAIN = 77,
  PRO_EXTENDED = 88,
  PRO_HIGH = 100,
  PRO_SCALABLE_BASELINE = 83,
  PRO_SCALABLE_HIGH = 86,
};

// level_idc values; 9 is level 1b.
enum ELevelIdc {
  LEVEL_UNKNOWN = 0,
  LEVEL_1_B = 9,
  LEVEL_1_0 = 10,
  LEVEL_1_1 = 11,
  LEVEL_1_2 = 12,
  LEVEL_1_3 = 13,
  LEVEL_2_0 = 20,
  LEVEL_2_1 = 21,
  LEVEL_2_2 = 22,
  LEVEL_3_0 = 30,
  LEVEL_3_1 = 31,
  LEVEL_3_2 = 32,
  LEVEL_4_0 = 40,
  LEVEL_4_1 = 41,
  LEVEL_4_2 = 42,
  LEVEL_5_0 = 50,
  LEVEL_5_1 = 51,
  LEVEL_5_2 = 52,
};

// This system's option numbers: 0 to 41, every other id is refused.
enum ENCODER_OPTION {
  ENCODER_OPTION_DATAFORMAT = 0,
  ENCODER_OPTION_IDR_INTERVAL = 1,
  ENCODER_OPTION_SVC_ENCODE_PARAM_BASE = 2,
  ENCODER_OPTION_SVC_ENCODE_PARAM_EXT = 3,
  ENCODER_OPTION_FRAME_RATE = 4,
  ENCODER_OPTION_BITRATE = 5,
  ENCODER_OPTION_MAX_BITRATE = 6,
  ENCODER_OPTION_INTER_SPATIAL_PRED = 7,
  ENCODER_OPTION_RC_MODE = 8,
  ENCODER_OPTION_RC_FRAME_SKIP = 9,
  ENCODER_PADDING_PADDING = 10,
  ENCODER_OPTION_TL_WEIGHTS = 11,
  ENCODER_OPTION_MINMAX_QP = 12,
  ENCODER_OPTION_SPEEDUP = 13,
  ENCODER_OPTION_PROFILE = 14,
  ENCODER_OPTION_LEVEL = 15,
  ENCODER_OPTION_NUMBER_REF = 16,
  ENCODER_OPTION_DELIVERY_STATUS = 17,
  ENCODER_LTR_RECOVERY_REQUEST = 18,
  ENCODER_LTR_MARKING_FEEDBACK = 19,
  ENCODER_LTR_MARKING_PERIOD = 20,
  ENCODER_OPTION_LTR = 21,
  ENCODER_OPTION_COMPLEXITY = 22,
  ENCODER_INITIATIVE_LTR = 23,
  ENCODER_OPTION_RC_FAST_CONVERGE = 24,
  ENCODER_OPTION_SCENE_CHANGE_T0 = 25,
  ENCODER_OPTION_ENABLE_SSEI = 26,
  ENCODER_OPTION_ENABLE_PREFIX_NAL_ADDING = 27,
  ENCODER_OPTION_SPS_PPS_ID_STRATEGY = 28,
  ENCODER_OPTION_INSERT_PARA_SET = 29,
  ENCODER_OPTION_CURRENT_PATH = 30,
  ENCODER_OPTION_DUMP_FILE = 31,
  ENCODER_OPTION_TRACE_LEVEL = 32,
  ENCODER_OPTION_TRACE_CALLBACK = 33,
  ENCODER_OPTION_TRACE_CALLBACK_CONTEXT = 34,
  ENCODER_OPTION_CALC_PSNR = 35,
  ENCODER_OPTION_GET_STATISTICS = 36,
  ENCODER_OPTION_STATISTICS_LOG_INTERVAL = 37,
  ENCODER_OPTION_IS_LOSSLESS_LINK = 38,
  ENCODER_OPTION_BITS_VARY_PERCENTAGE = 39,
  ENCODER_OPTION_PRESET = 40,
  ENCODER_OPTION_RESOLUTION_CHANGE = 41,
};
constexpr int kEncoderOptionLast = ENCODER_OPTION_RESOLUTION_CHANGE;

// Log levels of the trace object.
enum {
  WELS_LOG_QUIET = 0,
  WELS_LOG_ERROR = 1,
  WELS_LOG_WARNING = 2,
  WELS_LOG_INFO = 4,
  WELS_LOG_DEBUG = 8,
  WELS_LOG_DETAIL = 16,
  WELS_LOG_DEFAULT = WELS_LOG_WARNING,
};

// The message sink of ENCODER_OPTION_TRACE_CALLBACK.
using WelsTraceCallback = void (*)(void* context,
                                   int level,
                                   const char* message);

struct SSliceArgument {
  uint32_t uiSliceMode;
  uint32_t uiSliceNum;
  uint32_t uiSliceMbNum[kMaxSlicesNum];
  uint32_t uiSliceSizeConstraint;
};

struct SSpatialLayerConfig {
  int32_t iVideoWidth;
  int32_t iVideoHeight;
  float fFrameRate;
  int32_t iSpatialBitrate;
  int32_t iMaxSpatialBitrate;
  int32_t uiProfileIdc;
  int32_t uiLevelIdc;
  int32_t iDLayerQp;
  SSliceArgument sSliceArgument;
  bool bVideoSignalTypePresent;
  uint8_t uiVideoFormat;
  bool bFullRange;
  bool bColorDescriptionPresent;
  uint8_t uiColorPrimaries;
  uint8_t uiTransferCharacteristics;
  uint8_t uiColorMatrix;
  bool bAspectRatioPresent;
  int32_t eAspectRatio;
  uint16_t sAspectRatioExtWidth;
  uint16_t sAspectRatioExtHeight;
};

struct SEncParamBase {
  int32_t iUsageType;
  int32_t iPicWidth;
  int32_t iPicHeight;
  int32_t iTargetBitrate;
  int32_t iRCMode;
  float fMaxFrameRate;
};

struct SEncParamExt {
  int32_t iUsageType;
  int32_t iPicWidth;
  int32_t iPicHeight;
  int32_t iTargetBitrate;
  int32_t iRCMode;
  float fMaxFrameRate;
  int32_t iTemporalLayerNum;
  int32_t iSpatialLayerNum;
  SSpatialLayerConfig sSpatialLayers[kMaxSpatialLayerNum];
  int32_t iComplexityMode;
  uint32_t uiIntraPeriod;
  int32_t iNumRefFrame;
  int32_t eSpsPpsIdStrategy;
  bool bPrefixNalAddingCtrl;
  bool bEnableSSEI;
  bool bSimulcastAVC;
  int32_t iPaddingFlag;
  int32_t iEntropyCodingModeFlag;
  bool bInsertParaSet;
  bool bEnableFrameSkip;
  int32_t iMaxBitrate;
  int32_t iMaxQp;
  int32_t iMinQp;
  uint32_t uiMaxNalSize;
  bool bRCFastConverge;
  int32_t iQpFrameDiff;
  bool bSceneChangeT0;
  bool bSccOpt;
  int32_t iTLWIdx;
  bool bCalcPSNR;
  bool bEnableIBC;
  int32_t iEncSpeedupIdx;
  bool bEnableRCC;
  bool bCameraFastPath;
  bool bEnableLongTermReference;
  int32_t iLTRRefNum;
  uint32_t iLtrMarkPeriod;
  bool bEncInitiativeLTR;
  uint16_t iMultipleThreadIdc;
  bool bUseLoadBalancing;
  int32_t iLoopFilterDisableIdc;
  int32_t iLoopFilterAlphaC0Offset;
  int32_t iLoopFilterBetaOffset;
  bool bEnableDenoise;
  bool bEnableBackgroundDetection;
  bool bEnableAdaptiveQuant;
  bool bEnableFrameCroppingFlag;
  bool bEnableSceneChangeDetect;
  bool bIsLosslessLink;
  int32_t iPreset;
  bool bEnable8x8Transform;
  int32_t iMeMethod;        // 8: hexagon pattern search, else diamond
  int32_t iIntraModeOrder;  // non-zero: intra 16x16 tried first
  int32_t iSubPelRefine;
  int32_t iChromaQpOffset;
  float fAqStrength;  // adaptive-quantisation strength, camera content
  int32_t iAqTuning;
  int32_t iMbTree;
  bool bMdFastPath;
  bool bSubMbPartitions;
  bool bSecondWeightTable;
  bool bWeightNudge1;
  bool bWeightNudge2;
  bool bNoCoefPruning;
  bool bWideGomRows;
  bool bEnableReconDump;
  bool bTrellis;
  bool bEnableMemRed;
};

struct SSourcePicture {
  int32_t iColorFormat;
  int32_t iStride[4];
  uint8_t* pData[4];
  int32_t iPicWidth;
  int32_t iPicHeight;
  int64_t uiTimeStamp;
};

struct SLayerBSInfo {
  uint8_t uiTemporalId;
  uint8_t uiSpatialId;
  uint8_t uiQualityId;
  int32_t eFrameType;
  uint8_t uiLayerType;  // 1 video coding layer, 0 parameter sets and others
  int32_t iSubSeqId;
  int32_t iNalCount;
  int32_t* pNalLengthInByte;
  uint8_t* pBsBuf;
};

struct SFrameBSInfo {
  int32_t iLayerNum;
  SLayerBSInfo sLayerInfo[kMaxLayerNumOfFrame];
  int32_t iFrameNumber;
  int32_t iPicOrderCnt;
  int32_t iIdrPicId;
  bool bReferenced;
  float fPsnrY;
  float fPsnrU;
  float fPsnrV;
  int32_t eFrameType;
  int32_t iFrameSizeInBytes;
  int64_t uiTimeStamp;
};

struct SEncoderStatistics {
  uint32_t uiWidth;
  uint32_t uiHeight;
  float fAverageFrameSpeedInMs;
  float fAverageFrameRate;
  float fLatestFrameRate;
  uint32_t uiBitRate;
  uint32_t uiAverageFrameQP;
  uint32_t uiInputFrameCount;
  uint32_t uiSkippedFrameCount;
  uint32_t uiResolutionChangeTimes;
  uint32_t uiIDRReqNum;
  uint32_t uiIDRSentNum;
  uint32_t uiLTRSentNum;
  int64_t iStatisticsTs;
  uint64_t iTotalEncodedBytes;
  uint64_t iLastStatisticsBytes;
  uint64_t iLastStatisticsFrameCount;
  int64_t iRcStatistics[2];
};

// Option arguments.
struct SBitrateInfo {
  int32_t iLayer;  // 0..3 one spatial layer, 4 all
  int32_t iBitrate;
};
struct SQpRange {
  int32_t iMinQp;
  int32_t iMaxQp;
};
struct SProfileInfo {
  int32_t iLayer;
  int32_t uiProfileIdc;
};
struct SLevelInfo {
  int32_t iLayer;
  int32_t uiLevelIdc;
};
struct SDeliveryStatus {
  bool bDiscarded;
  int32_t iDropFrameType;
  int32_t iDropFrameSize;
};
enum {
  LTR_RECOVERY_REQUEST = 1,
  LTR_MARKING_SUCCESS = 4,
  LTR_MARKING_FAILED = 5
};
struct SLTRRecoverRequest {
  uint32_t uiFeedbackType;
  uint32_t uiIDRPicId;
  uint32_t uiPPSId;
  int32_t iLastCorrectFrameNum;
  int32_t iCurrentFrameNum;
  int32_t iLayerId;
  bool bIDRFrameAllowed;
};
struct SLTRMarkingFeedback {
  uint32_t uiFeedbackType;
  uint32_t uiIDRPicId;
  int32_t iLTRFrameNum;
  int32_t iLayerId;
};
struct SLTRConfig {
  bool bEnableLongTermReference;
  int32_t iLTRRefNum;
};
struct SRcFastConverge {
  bool bRCFastConverge;
  int32_t iQpFrameDiff;
};
struct SDumpLayer {
  int32_t iLayer;
  char* pFileName;
};
struct SResolution {
  int32_t iWidth;
  int32_t iHeight;
};

// The layouts applications and the wrapper copy byte for byte: naturally
// aligned, in the order above, every bool one byte.
static_assert(sizeof(SSpatialLayerConfig) == 200);
static_assert(offsetof(SSpatialLayerConfig, sSliceArgument) == 32);
static_assert(offsetof(SSpatialLayerConfig, bVideoSignalTypePresent) == 184);
static_assert(offsetof(SSpatialLayerConfig, eAspectRatio) == 192);
static_assert(sizeof(SEncParamExt) == 992);
static_assert(offsetof(SEncParamExt, sSpatialLayers) == 32);
static_assert(offsetof(SEncParamExt, iComplexityMode) == 832);
static_assert(offsetof(SEncParamExt, iMaxBitrate) == 864);
static_assert(offsetof(SEncParamExt, bEnableLongTermReference) == 906);
static_assert(offsetof(SEncParamExt, iMultipleThreadIdc) == 918);
static_assert(offsetof(SEncParamExt, iLoopFilterDisableIdc) == 924);
static_assert(offsetof(SEncParamExt, iPreset) == 944);
static_assert(offsetof(SEncParamExt, fAqStrength) == 968);
static_assert(offsetof(SEncParamExt, bTrellis) == 988);
static_assert(offsetof(SEncParamExt, bEnableMemRed) == 989);
static_assert(sizeof(SSourcePicture) == 72);
static_assert(offsetof(SSourcePicture, pData) == 24);
static_assert(offsetof(SSourcePicture, iPicWidth) == 56);
static_assert(offsetof(SSourcePicture, uiTimeStamp) == 64);
static_assert(sizeof(SLayerBSInfo) == 40);
static_assert(offsetof(SLayerBSInfo, uiLayerType) == 8);
static_assert(offsetof(SLayerBSInfo, pNalLengthInByte) == 24);
static_assert(offsetof(SLayerBSInfo, pBsBuf) == 32);
static_assert(sizeof(SFrameBSInfo) == 5176);
static_assert(offsetof(SFrameBSInfo, sLayerInfo) == 8);
static_assert(offsetof(SFrameBSInfo, iFrameNumber) == 5128);
static_assert(offsetof(SFrameBSInfo, bReferenced) == 5140);
static_assert(offsetof(SFrameBSInfo, fPsnrY) == 5144);
static_assert(offsetof(SFrameBSInfo, eFrameType) == 5156);
static_assert(offsetof(SFrameBSInfo, iFrameSizeInBytes) == 5160);
static_assert(offsetof(SFrameBSInfo, uiTimeStamp) == 5168);
static_assert(sizeof(SEncoderStatistics) == 104);
static_assert(offsetof(SEncoderStatistics, uiIDRSentNum) == 44);
static_assert(offsetof(SEncoderStatistics, iStatisticsTs) == 56);
static_assert(offsetof(SEncoderStatistics, iTotalEncodedBytes) == 64);
static_assert(offsetof(SEncoderStatistics, iRcStatistics) == 88);

// The encoder object. Every operation but the destructor answers a
// CM_RETURN value.
class ISVCEncoder {
 public:
  virtual int Initialize(const SEncParamBase* param) = 0;
  virtual int InitializeExt(const SEncParamExt* param) = 0;
  virtual int GetDefaultParams(SEncParamExt* param) = 0;
  virtual int Uninitialize() = 0;
  virtual int EncodeFrame(const SSourcePicture* picture,
                          SFrameBSInfo* info) = 0;
  virtual int EncodeParameterSets(SFrameBSInfo* info) = 0;
  virtual int ForceIntraFrame(bool idr, int layer_index = -1) = 0;
  virtual int SetOption(int option_id, void* option) = 0;
  virtual int GetOption(int option_id, void* option) = 0;
  virtual ~ISVCEncoder() = default;
};

// C++ functions on purpose (see wels_namespace.h): their mangled names are
// ours alone.
int WelsCreateSVCEncoder(ISVCEncoder** encoder);
void WelsDestroySVCEncoder(ISVCEncoder* encoder);

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc

#endif  // CODEC_H264_ENCODER_ENCODER_API_H_
