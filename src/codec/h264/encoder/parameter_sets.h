// Sequence, subset sequence and picture parameter sets: the records the
// encoder keeps, how they are filled from the coding parameters and how they
// are written as RBSP bits.
#ifndef CODEC_H264_ENCODER_PARAMETER_SETS_H_
#define CODEC_H264_ENCODER_PARAMETER_SETS_H_

#include <cstdint>

#include "codec/h264/encoder/bit_writer.h"
#include "codec/h264/encoder/encoder_params.h"
#include "codec/h264/encoder/wels_namespace.h"

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

class IWelsParametersetStrategy;

struct SpsRecord {
  uint32_t uiSpsId;
  int16_t iMbWidth;
  int16_t iMbHeight;
  uint32_t uiLog2MaxFrameNum;
  uint32_t uiLog2MaxPocLsb;
  // Everything from here on is cleared by the fill.
  int16_t iCropLeft;  // 2-sample units
  int16_t iCropRight;
  int16_t iCropTop;
  int16_t iCropBottom;
  int16_t iNumRefFrames;
  uint8_t uiProfileIdc;
  uint8_t uiLevelIdc;
  uint8_t bGapsInFrameNumAllowed;
  uint8_t bFrameCropping;
  uint8_t bVuiPresent;
  uint8_t bVideoSignalTypePresent;
  uint8_t uiVideoFormat;
  uint8_t bFullRange;
  uint8_t bColorDescriptionPresent;
  uint8_t uiColorPrimaries;
  uint8_t uiTransferCharacteristics;
  uint8_t uiColorMatrix;
  uint8_t bConstraintSet0;
  uint8_t bConstraintSet1;
  uint8_t bConstraintSet2;
  uint8_t bConstraintSet3;
  uint8_t bAspectRatioPresent;
  uint32_t uiAspectRatioIdc;  // 255: extended SAR
  uint16_t uiSarWidth;
  uint16_t uiSarHeight;
};

struct SubsetSpsRecord {
  SpsRecord sSps;
  uint8_t uiExtendedSpatialScalability;
  uint8_t bSeqTcoeffLevelPrediction;
  uint8_t bAdaptiveTcoeffLevelPrediction;
  uint8_t bSliceHeaderRestriction;
};

struct PpsRecord {
  uint32_t uiSpsId;
  uint32_t uiPpsId;
  // The picture-size block of the resolution-change mode (not standard).
  uint8_t bPictureSizePresent;
  int16_t iMbWidth;
  int16_t iMbHeight;
  int16_t iCropLeft;
  int16_t iCropRight;
  int16_t iCropTop;
  int16_t iCropBottom;
  uint8_t bFrameCropping;
  uint8_t uiPicInitQp;
  uint8_t uiPicInitQs;
  int8_t iChromaQpIndexOffset;
  uint8_t bEntropyCodingMode;
  uint8_t bDeblockingFilterControlPresent;
  uint8_t bTransform8x8Mode;
};

// The level of `ref_count` frames of this layer is chosen here and may raise
// the layer's configured level. `intra_period` and `rc_on` are not used.
int32_t FillSps(SpsRecord* sps,
                SSpatialLayerConfig* layer,
                const SDependencyLayerState* state,
                uint32_t intra_period,
                int32_t ref_count,
                uint32_t sps_id,
                bool cropping,
                bool rc_on,
                int32_t layer_count,
                bool base_layer);
int32_t FillSubsetSps(SubsetSpsRecord* subset,
                      SSpatialLayerConfig* layer,
                      const SDependencyLayerState* state,
                      uint32_t intra_period,
                      int32_t ref_count,
                      uint32_t sps_id,
                      bool cropping,
                      bool rc_on,
                      int32_t layer_count);
// 1 when `pps` or the set chosen by `use_subset` is missing, else 0.
int32_t FillPps(PpsRecord* pps,
                const SpsRecord* sps,
                const SubsetSpsRecord* subset,
                uint32_t pps_id,
                bool deblocking_control,
                bool use_subset,
                bool cabac,
                bool transform_8x8,
                int8_t chroma_qp_offset);

// `sps_id_offsets` holds the four deltas of the record's kind (null: none).
// 0 or ENC_RESULT_BUFFER_OVERFLOW.
int32_t WriteSpsFields(const SpsRecord* sps,
                       BitStreamWriter* bs,
                       const int32_t* sps_id_offsets,
                       bool with_vui);
int32_t WriteVuiFields(const SpsRecord* sps, BitStreamWriter* bs);
int32_t WriteSpsRbsp(const SpsRecord* sps,
                     BitStreamWriter* bs,
                     const int32_t* sps_id_offsets);
int32_t WriteSubsetSpsRbsp(const SubsetSpsRecord* subset,
                           BitStreamWriter* bs,
                           const int32_t* sps_id_offsets);
// The ids take the strategy's offsets (null: none).
int32_t WritePpsRbsp(const PpsRecord* pps,
                     BitStreamWriter* bs,
                     IWelsParametersetStrategy* strategy);

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc

#endif  // CODEC_H264_ENCODER_PARAMETER_SETS_H_
