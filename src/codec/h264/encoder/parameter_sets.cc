/*
 * Turns layer settings into SPS, subset SPS and PPS records and serialises those records as RBSP
 * bits. The fill step comes first and settles every derived value, such as size in macroblocks,
 * cropping and level; the write step reads the record and changes nothing in it. Records hold
 * internal ids, and the offsets that turn them into the ids of the stream are added only while
 * writing. Each writer ORs the results of its bit writes together and reports one overflow code at
 * the end, so a failed write does not stop the ones after it.
 */
#include "codec/h264/encoder/parameter_sets.h"

#include <cstddef>
#include <cstring>

#include "codec/h264/encoder/level_limits.h"
#include "codec/h264/encoder/paraset_strategy.h"

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

namespace {

// Gives the delta to add to an internal id when it is written. A null table, or an id from
// kMaxSpatialLayerNum up, gives 0, so such an id goes out unchanged and the table is never read
// past its end.
int32_t IdOffset(const int32_t* offsets, uint32_t id) {
  return offsets && id < kMaxSpatialLayerNum ? offsets[id] : 0;
}

// Tells whether the SPS syntax of a profile carries the chroma format and bit depth group. A
// decoder makes the same choice from profile_idc, so a wrong answer here would shift every later
// element: profile 66 goes straight from the id to the frame number length, profile 100 has five
// more elements between them.
bool HasChromaFormatGroup(uint32_t profile) {
  switch (profile) {
    case 44:
    case 83:
    case 86:
    case 100:
    case 110:
    case 122:
    case 144:
    case 244:
      return true;
    default:
      return false;
  }
}

}  // namespace

// The profile is settled before the level, because ChooseSpsLevel takes the profile that will be
// written.
int32_t FillSps(SpsRecord* sps,
                SSpatialLayerConfig* layer,
                const SDependencyLayerState* state,
                uint32_t /*intra_period*/,
                int32_t ref_count,
                uint32_t sps_id,
                bool cropping,
                bool /*rc_on*/,
                int32_t layer_count,
                bool base_layer) {
  // Clears from iCropLeft to the end of the record; the fields in front of it are all assigned
  // just below. A field added in front of iCropLeft must be assigned here too, or it keeps what
  // the record held before.
  std::memset(&sps->iCropLeft, 0, sizeof *sps - offsetof(SpsRecord, iCropLeft));
  sps->uiSpsId = sps_id;
  // Rounds up to whole macroblocks of 16 samples: a height of 1080 gives (1080 + 15) >> 4 = 68,
  // which covers 1088 lines.
  sps->iMbWidth = static_cast<int16_t>((layer->iVideoWidth + 15) >> 4);
  sps->iMbHeight = static_cast<int16_t>((layer->iVideoHeight + 15) >> 4);
  // Both lengths are kept as plain log2 values, and WriteSpsFields subtracts 4 from them as
  // unsigned numbers, so neither may drop below 4.
  sps->uiLog2MaxFrameNum = 15;
  sps->uiLog2MaxPocLsb = 16;
  sps->iNumRefFrames = static_cast<int16_t>(ref_count);

  // Odd picture sizes are coded as the even size below them.
  const int32_t actual_w = state->iActualWidth & ~1;
  const int32_t actual_h = state->iActualHeight & ~1;
  // Cropping can only cut samples away, so a coded size below the actual one in either direction
  // leaves the crop fields at 0.
  if (cropping && layer->iVideoWidth >= actual_w &&
      layer->iVideoHeight >= actual_h) {
    const int32_t dw = layer->iVideoWidth - actual_w;
    const int32_t dh = layer->iVideoHeight - actual_h;
    // Crop offsets count in units of 2 luma samples for 4:2:0 frames. A video height of 1088 with
    // an actual height of 1080 gives dh = 8 and iCropBottom = 4. The whole surplus is cut at the
    // right and bottom; left and top stay 0 from the clearing above.
    sps->iCropRight = static_cast<int16_t>(dw / 2);
    sps->iCropBottom = static_cast<int16_t>(dh / 2);
    sps->bFrameCropping = dw > 0 || dh > 0;
  }

  const int32_t configured = layer->uiProfileIdc;
  sps->uiProfileIdc = static_cast<uint8_t>(
      configured == PRO_UNKNOWN ? PRO_BASELINE : configured);
  sps->bConstraintSet0 = configured == PRO_BASELINE;
  sps->bConstraintSet1 = configured <= PRO_MAIN;
  // Set only for the base layer of a stream with several layers. FillSubsetSps passes false for
  // base_layer, so a subset SPS never has it.
  sps->bConstraintSet2 = layer_count > 1 && base_layer;

  bool level_1b_as_11 = false;
  const int32_t level = ChooseSpsLevel(*layer, *state, ref_count,
                                       sps->uiProfileIdc, &level_1b_as_11);
  // A configured level is raised but never lowered: 40 stays 40 when 31 is enough, and 30 becomes
  // 31. The result goes back into the layer's settings, so a later fill of the same layer starts
  // from the raised level, even when this fill was only for a scratch record.
  if (layer->uiLevelIdc == LEVEL_UNKNOWN || layer->uiLevelIdc < level) {
    layer->uiLevelIdc = level;
  }
  sps->uiLevelIdc = static_cast<uint8_t>(layer->uiLevelIdc);
  // The flag means level 1b only next to level_idc 11.
  sps->bConstraintSet3 = level_1b_as_11 && sps->uiLevelIdc == LEVEL_1_1;

  // Gaps are ruled out only for a single layer with a single reference frame.
  sps->bGapsInFrameNumAllowed = !(layer_count == 1 && ref_count == 1);
  sps->bVuiPresent = 1;
  // The values are copied whether or not their present flags are on; WriteVuiFields uses the flags
  // to decide which of them reach the stream.
  sps->bAspectRatioPresent = layer->bAspectRatioPresent;
  sps->uiAspectRatioIdc = static_cast<uint32_t>(layer->eAspectRatio);
  sps->uiSarWidth = layer->sAspectRatioExtWidth;
  sps->uiSarHeight = layer->sAspectRatioExtHeight;
  sps->bVideoSignalTypePresent = layer->bVideoSignalTypePresent;
  sps->uiVideoFormat = layer->uiVideoFormat;
  sps->bFullRange = layer->bFullRange;
  sps->bColorDescriptionPresent = layer->bColorDescriptionPresent;
  sps->uiColorPrimaries = layer->uiColorPrimaries;
  sps->uiTransferCharacteristics = layer->uiTransferCharacteristics;
  sps->uiColorMatrix = layer->uiColorMatrix;
  return ENC_RESULT_OK;
}

// Fills the embedded SPS through FillSps and then sets the scalable extension fields. Like FillSps
// it may raise the layer's configured level.
int32_t FillSubsetSps(SubsetSpsRecord* subset,
                      SSpatialLayerConfig* layer,
                      const SDependencyLayerState* state,
                      uint32_t intra_period,
                      int32_t ref_count,
                      uint32_t sps_id,
                      bool cropping,
                      bool rc_on,
                      int32_t layer_count) {
  std::memset(subset, 0, sizeof *subset);
  FillSps(&subset->sSps, layer, state, intra_period, ref_count, sps_id,
          cropping, rc_on, layer_count, false);
  // This differs from what FillSps stored only for PRO_UNKNOWN, which FillSps replaces with
  // baseline and which is kept as configured here.
  subset->sSps.uiProfileIdc = static_cast<uint8_t>(layer->uiProfileIdc);
  // With 0 here WriteSubsetSpsRbsp leaves out the reference layer phases and the four offsets.
  subset->uiExtendedSpatialScalability = 0;
  subset->bSeqTcoeffLevelPrediction = 0;
  subset->bAdaptiveTcoeffLevelPrediction = 0;
  subset->bSliceHeaderRestriction = 1;
  return ENC_RESULT_OK;
}

// Links a PPS to the internal id of its SPS or subset SPS. The record is not cleared:
// bPictureSizePresent and the size and crop fields keep what they held, so the caller must hand in
// a record where they are already valid.
int32_t FillPps(PpsRecord* pps,
                const SpsRecord* sps,
                const SubsetSpsRecord* subset,
                uint32_t pps_id,
                bool deblocking_control,
                bool use_subset,
                bool cabac,
                bool transform_8x8,
                int8_t chroma_qp_offset) {
  // Only the set that use_subset selects has to exist; the other pointer may be null.
  if (!pps || (use_subset ? !subset : !sps))
    return 1;
  pps->uiSpsId = use_subset ? subset->sSps.uiSpsId : sps->uiSpsId;
  pps->uiPpsId = pps_id;
  pps->bEntropyCodingMode = cabac;
  pps->bTransform8x8Mode = transform_8x8;
  // 26 is the base the syntax codes these values against, so WritePpsRbsp writes both as 0.
  pps->uiPicInitQp = 26;
  pps->uiPicInitQs = 26;
  pps->iChromaQpIndexOffset = chroma_qp_offset;
  pps->bDeblockingFilterControlPresent = deblocking_control;
  return ENC_RESULT_OK;
}

int32_t WriteVuiFields(const SpsRecord* sps, BitStreamWriter* bs) {
  int32_t r = BsWriteOneBit(bs, sps->bAspectRatioPresent);
  if (sps->bAspectRatioPresent) {
    r |= BsWriteBits(bs, 8, sps->uiAspectRatioIdc);
    // The explicit width and height follow only the value 255; any other value names its ratio by
    // itself.
    if (sps->uiAspectRatioIdc == 255) {
      r |= BsWriteBits(bs, 16, sps->uiSarWidth);
      r |= BsWriteBits(bs, 16, sps->uiSarHeight);
    }
  }
  r |= BsWriteOneBit(bs, false);  // overscan_info_present_flag
  r |= BsWriteOneBit(bs, sps->bVideoSignalTypePresent);
  if (sps->bVideoSignalTypePresent) {
    r |= BsWriteBits(bs, 3, sps->uiVideoFormat);
    r |= BsWriteOneBit(bs, sps->bFullRange);
    r |= BsWriteOneBit(bs, sps->bColorDescriptionPresent);
    if (sps->bColorDescriptionPresent) {
      r |= BsWriteBits(bs, 8, sps->uiColorPrimaries);
      r |= BsWriteBits(bs, 8, sps->uiTransferCharacteristics);
      r |= BsWriteBits(bs, 8, sps->uiColorMatrix);
    }
  }
  // chroma_loc_info, timing_info, nal_hrd, vcl_hrd, pic_struct: none.
  r |= BsWriteBits(bs, 5, 0);
  r |= BsWriteOneBit(bs, true);  // bitstream_restriction_flag
  r |= BsWriteOneBit(bs, true);  // motion_vectors_over_pic_boundaries_flag
  r |= BsWriteUE(bs, 0);         // max_bytes_per_pic_denom
  r |= BsWriteUE(bs, 0);         // max_bits_per_mb_denom
  r |= BsWriteUE(bs, 16);        // log2_max_mv_length_horizontal
  r |= BsWriteUE(bs, 16);        // log2_max_mv_length_vertical
  // With 0 the output order equals the decoding order, so a decoder need not hold frames back to
  // reorder them.
  r |= BsWriteUE(bs, 0);         // max_num_reorder_frames
  // This is max_dec_frame_buffering, which may not be smaller than the number of reference frames
  // in the SPS, so the same count is written.
  r |= BsWriteUE(bs, static_cast<uint32_t>(sps->iNumRefFrames));
  return r ? ENC_RESULT_BUFFER_OVERFLOW : ENC_RESULT_OK;
}

// Writes the part that SPS and subset SPS have in common. It adds no trailing bits, because
// WriteSubsetSpsRbsp still has its extension to append.
int32_t WriteSpsFields(const SpsRecord* sps,
                       BitStreamWriter* bs,
                       const int32_t* sps_id_offsets,
                       bool with_vui) {
  int32_t r = BsWriteBits(bs, 8, sps->uiProfileIdc);
  r |= BsWriteOneBit(bs, sps->bConstraintSet0);
  r |= BsWriteOneBit(bs, sps->bConstraintSet1);
  r |= BsWriteOneBit(bs, sps->bConstraintSet2);
  r |= BsWriteOneBit(bs, sps->bConstraintSet3);
  r |= BsWriteBits(bs, 4, 0);  // constraint_set4/5, reserved_zero_2bits
  r |= BsWriteBits(bs, 8, sps->uiLevelIdc);
  // The sum is unsigned, so a negative delta works by wrapping: id 2 with delta -1 is written as
  // 1.
  r |= BsWriteUE(bs, sps->uiSpsId + IdOffset(sps_id_offsets, sps->uiSpsId));
  if (HasChromaFormatGroup(sps->uiProfileIdc)) {
    r |= BsWriteUE(bs, 1);          // chroma_format_idc: 4:2:0
    r |= BsWriteUE(bs, 0);          // bit_depth_luma_minus8
    r |= BsWriteUE(bs, 0);          // bit_depth_chroma_minus8
    r |= BsWriteOneBit(bs, false);  // qpprime_y_zero_transform_bypass_flag
    r |= BsWriteOneBit(bs, false);  // seq_scaling_matrix_present_flag
  }
  r |= BsWriteUE(bs, sps->uiLog2MaxFrameNum - 4);
  r |= BsWriteUE(bs, 0);  // pic_order_cnt_type
  r |= BsWriteUE(bs, sps->uiLog2MaxPocLsb - 4);
  r |= BsWriteUE(bs, static_cast<uint32_t>(sps->iNumRefFrames));
  r |= BsWriteOneBit(bs, sps->bGapsInFrameNumAllowed);
  // Sizes are coded minus one, so 68 macroblock rows are written as 67; a size of 0 would wrap to
  // a huge number.
  r |= BsWriteUE(bs, static_cast<uint32_t>(sps->iMbWidth - 1));
  r |= BsWriteUE(bs, static_cast<uint32_t>(sps->iMbHeight - 1));
  r |= BsWriteOneBit(bs, true);   // frame_mbs_only_flag
  // The value 0 is allowed only because frame_mbs_only_flag is 1; field coding would require 1
  // here.
  r |= BsWriteOneBit(bs, false);  // direct_8x8_inference_flag
  r |= BsWriteOneBit(bs, sps->bFrameCropping);
  if (sps->bFrameCropping) {
    r |= BsWriteUE(bs, static_cast<uint32_t>(sps->iCropLeft));
    r |= BsWriteUE(bs, static_cast<uint32_t>(sps->iCropRight));
    r |= BsWriteUE(bs, static_cast<uint32_t>(sps->iCropTop));
    r |= BsWriteUE(bs, static_cast<uint32_t>(sps->iCropBottom));
  }
  r |= BsWriteOneBit(bs, with_vui);
  if (with_vui)
    r |= WriteVuiFields(sps, bs);
  return r ? ENC_RESULT_BUFFER_OVERFLOW : ENC_RESULT_OK;
}

int32_t WriteSpsRbsp(const SpsRecord* sps,
                     BitStreamWriter* bs,
                     const int32_t* sps_id_offsets) {
  int32_t r = WriteSpsFields(sps, bs, sps_id_offsets, true);
  r |= BsRbspTrailingBits(bs);
  return r ? ENC_RESULT_BUFFER_OVERFLOW : ENC_RESULT_OK;
}

int32_t WriteSubsetSpsRbsp(const SubsetSpsRecord* subset,
                           BitStreamWriter* bs,
                           const int32_t* sps_id_offsets) {
  const SpsRecord* sps = &subset->sSps;
  // No VUI goes into the SPS part, and svc_vui_parameters_present_flag below is 0 as well, so a
  // subset SPS carries no VUI at all.
  int32_t r = WriteSpsFields(sps, bs, sps_id_offsets, false);
  // A decoder expects the scalable extension for just these profiles, so the test must go by the
  // same profile_idc that was written above.
  if (sps->uiProfileIdc == PRO_SCALABLE_BASELINE ||
      sps->uiProfileIdc == PRO_SCALABLE_HIGH) {
    r |= BsWriteOneBit(
        bs, true);  // inter_layer_deblocking_filter_control_present_flag
    r |= BsWriteBits(bs, 2, subset->uiExtendedSpatialScalability);
    r |= BsWriteOneBit(bs, false);  // chroma_phase_x_plus1_flag
    r |= BsWriteBits(bs, 2, 1);     // chroma_phase_y_plus1
    if (subset->uiExtendedSpatialScalability == 1) {
      r |= BsWriteOneBit(bs, false);  // seq_ref_layer_chroma_phase_x_plus1_flag
      r |= BsWriteBits(bs, 2, 1);     // seq_ref_layer_chroma_phase_y_plus1
      for (int i = 0; i < 4; ++i)
        r |= BsWriteSE(bs, 0);
    }
    r |= BsWriteOneBit(bs, subset->bSeqTcoeffLevelPrediction);
    if (subset->bSeqTcoeffLevelPrediction) {
      r |= BsWriteOneBit(bs, subset->bAdaptiveTcoeffLevelPrediction);
    }
    r |= BsWriteOneBit(bs, subset->bSliceHeaderRestriction);
    r |= BsWriteOneBit(bs, false);  // svc_vui_parameters_present_flag
  }
  r |= BsWriteOneBit(bs, false);  // additional_extension2_flag
  r |= BsRbspTrailingBits(bs);
  return r ? ENC_RESULT_BUFFER_OVERFLOW : ENC_RESULT_OK;
}

int32_t WritePpsRbsp(const PpsRecord* pps,
                     BitStreamWriter* bs,
                     IWelsParametersetStrategy* strategy) {
  // The PPS id is passed along with the SPS id because the strategy remembers per PPS whether it
  // refers to an SPS or a subset SPS, and the two kinds can have different offsets.
  const int32_t pps_offset = strategy ? strategy->PpsIdOffset(pps->uiPpsId) : 0;
  const int32_t sps_offset =
      strategy ? strategy->SpsIdOffsetOfPps(pps->uiPpsId, pps->uiSpsId) : 0;
  int32_t r = BsWriteUE(bs, pps->uiPpsId + pps_offset);
  r |= BsWriteUE(bs, pps->uiSpsId + sps_offset);
  r |= BsWriteOneBit(bs, pps->bEntropyCodingMode);
  r |=
      BsWriteOneBit(bs, false);  // bottom_field_pic_order_in_frame_present_flag
  // A standard H.264 decoder knows nothing of this block and would misread everything after it, so
  // the flag has to stay 0 for an ordinary stream.
  if (pps->bPictureSizePresent) {
    r |= BsWriteUE(bs, static_cast<uint32_t>(pps->iMbWidth - 1));
    r |= BsWriteUE(bs, static_cast<uint32_t>(pps->iMbHeight - 1));
    r |= BsWriteOneBit(bs, pps->bFrameCropping);
    if (pps->bFrameCropping) {
      r |= BsWriteUE(bs, static_cast<uint32_t>(pps->iCropLeft));
      r |= BsWriteUE(bs, static_cast<uint32_t>(pps->iCropRight));
      r |= BsWriteUE(bs, static_cast<uint32_t>(pps->iCropTop));
      r |= BsWriteUE(bs, static_cast<uint32_t>(pps->iCropBottom));
    }
  }
  r |= BsWriteUE(bs, 0);          // num_slice_groups_minus1
  r |= BsWriteUE(bs, 0);          // num_ref_idx_l0_default_active_minus1
  r |= BsWriteUE(bs, 0);          // num_ref_idx_l1_default_active_minus1
  r |= BsWriteOneBit(bs, false);  // weighted_pred_flag
  r |= BsWriteBits(bs, 2, 0);     // weighted_bipred_idc
  // The operand is promoted to int, so the difference is signed: an initial QP of 20 is written as
  // -6.
  r |= BsWriteSE(bs, pps->uiPicInitQp - 26);
  r |= BsWriteSE(bs, pps->uiPicInitQs - 26);
  r |= BsWriteSE(bs, pps->iChromaQpIndexOffset);
  r |= BsWriteOneBit(bs, pps->bDeblockingFilterControlPresent);
  r |= BsWriteOneBit(bs, false);  // constrained_intra_pred_flag
  r |= BsWriteOneBit(bs, false);  // redundant_pic_cnt_present_flag
  // This optional tail has no flag of its own: a decoder detects it by finding more data before
  // the trailing bits. The second chroma offset repeats the first, so Cb and Cr are quantised
  // alike.
  if (pps->bTransform8x8Mode) {
    r |= BsWriteOneBit(bs, true);   // transform_8x8_mode_flag
    r |= BsWriteOneBit(bs, false);  // pic_scaling_matrix_present_flag
    r |= BsWriteSE(bs, pps->iChromaQpIndexOffset);
  }
  r |= BsRbspTrailingBits(bs);
  return r ? ENC_RESULT_BUFFER_OVERFLOW : ENC_RESULT_OK;
}

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc
