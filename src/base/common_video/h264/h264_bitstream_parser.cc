/*
 * Walks H.264 NAL units to recover the QP of the latest slice. ParseNalus splits a buffer into
 * units and hands each to ParseOneNalu, which stores parameter sets in sps_ and pps_ and sends
 * slices to ParseNonParameterSetNalu. A slice header has no offsets, so every field before the QP
 * delta must be read in order just to reach it, and the stored SPS and PPS decide which fields are
 * present and how wide some are. Both sets must therefore have been parsed before a slice.
 * LastSliceQp then adds the stored delta to the base QP of the PPS.
 */
#include "base/common_video/h264/h264_bitstream_parser.h"

#include <cstdlib>
#include <vector>

#include "base/rtc_base/bit_buffer.h"
#include "base/rtc_base/logging.h"

namespace webrtc {
namespace {

// The widest step between two QPs in 0..51, in either direction.
constexpr int kMaxAbsQpDeltaValue = 51;
constexpr int kMinQpValue = 0;
constexpr int kMaxQpValue = 51;

// Values of slice_type after reduction modulo 5.
enum SliceType { kP = 0, kB = 1, kI = 2, kSp = 3, kSi = 4 };

}  // namespace

// Ends the slice read with kInvalid and one line naming the failed read.
#define RETURN_INV_ON_FAIL(x)               \
  do {                                      \
    if (!(x)) {                             \
      RTC_LOG_F(LS_ERROR) << "FAILED: " #x; \
      return kInvalid;                      \
    }                                       \
  } while (0)

// A new parser holds no parameter sets, so slices give kInvalid until an SPS and a PPS have both
// been parsed.
H264BitstreamParser::H264BitstreamParser() = default;
H264BitstreamParser::~H264BitstreamParser() = default;

// The log texts are the stringified reads, so this function keeps its own
// line breaks.
// clang-format off
H264BitstreamParser::Result H264BitstreamParser::ParseNonParameterSetNalu(
    const uint8_t* source,
    size_t source_length,
    uint8_t nalu_type) {
  if (!sps_ || !pps_)
    return kInvalid;

  // Cleared before the first read, so a slice that fails further on leaves no delta and
  // LastSliceQp returns false instead of reporting the slice before it.
  last_slice_qp_delta_ = std::nullopt;
  // Emulation prevention bytes are not part of the syntax; left in, they would shift every field
  // behind them.
  const std::vector<uint8_t> slice_rbsp =
      H264::RemoveEmulationPrevention(source, source_length);
  // Must come before the reader is built and source[0] is read: with an empty vector, size() - 1
  // would wrap around to a huge length.
  if (slice_rbsp.empty())
    return kInvalid;

  // Reading starts after the header byte.
  rtc::BitBuffer slice_reader(slice_rbsp.data() + 1, slice_rbsp.size() - 1);

  // golomb_tmp and bits_tmp take fields that are read only to move the reader forward.
  uint32_t golomb_tmp;
  uint32_t bits_tmp;
  uint32_t num_bits;
  const bool is_idr = (source[0] & 0x0F) == H264::kIdr;
  // The two bits above the type. Header byte 0x65 gives 0x60 >> 5 = 3, and its low bits give type
  // 5, an IDR slice. A value of zero means the slice carries no reference marking below.
  const uint8_t nal_ref_idc = (source[0] & 0x60) >> 5;

  // first_mb_in_slice.
  RETURN_INV_ON_FAIL(
      slice_reader.ReadExponentialGolombAndGetBitsNum(&golomb_tmp, &num_bits));
  uint32_t slice_type;
  RETURN_INV_ON_FAIL(
      slice_reader.ReadExponentialGolombAndGetBitsNum(&slice_type, &num_bits));
  // Values 5 to 9 repeat 0 to 4, with the added promise that all slices of the picture share the
  // type; 7 becomes 2, kI.
  slice_type %= 5;
  // pic_parameter_set_id.
  RETURN_INV_ON_FAIL(
      slice_reader.ReadExponentialGolombAndGetBitsNum(&golomb_tmp, &num_bits));
  if (sps_->separate_colour_plane_flag == 1) {
    // colour_plane_id.
    RETURN_INV_ON_FAIL(slice_reader.ReadBits(&bits_tmp, 2));
  }
  // frame_num.
  RETURN_INV_ON_FAIL(
      slice_reader.ReadBits(&bits_tmp, sps_->log2_max_frame_num_minus4 + 4));
  // Stays 0 when the SPS allows frames only, so the order count reads below treat the slice as
  // part of a whole frame.
  uint32_t field_pic_flag = 0;
  if (sps_->frame_mbs_only_flag == 0) {
    RETURN_INV_ON_FAIL(slice_reader.ReadBits(&field_pic_flag, 1));
    if (field_pic_flag != 0) {
      // bottom_field_flag.
      RETURN_INV_ON_FAIL(slice_reader.ReadBits(&bits_tmp, 1));
    }
  }
  if (is_idr) {
    // idr_pic_id.
    RETURN_INV_ON_FAIL(slice_reader.ReadExponentialGolomb(&golomb_tmp));
  }
  // Types 0 and 1 carry different fields; a stream of type 2 matches neither branch and nothing is
  // read.
  if (sps_->pic_order_cnt_type == 0) {
    // pic_order_cnt_lsb.
    RETURN_INV_ON_FAIL(slice_reader.ReadBits(
        &bits_tmp, sps_->log2_max_pic_order_cnt_lsb_minus4 + 4));
    // The bottom field's delta exists only when the slice codes a whole frame; a single field has
    // no second one to describe.
    if (pps_->bottom_field_pic_order_in_frame_present_flag &&
        field_pic_flag == 0) {
      // delta_pic_order_cnt_bottom.
      RETURN_INV_ON_FAIL(slice_reader.ReadExponentialGolomb(&golomb_tmp));
    }
  }
  if (sps_->pic_order_cnt_type == 1 &&
      !sps_->delta_pic_order_always_zero_flag) {
    // delta_pic_order_cnt[0].
    RETURN_INV_ON_FAIL(slice_reader.ReadExponentialGolomb(&golomb_tmp));
    if (pps_->bottom_field_pic_order_in_frame_present_flag && !field_pic_flag) {
      // delta_pic_order_cnt[1].
      RETURN_INV_ON_FAIL(slice_reader.ReadExponentialGolomb(&golomb_tmp));
    }
  }
  if (pps_->redundant_pic_cnt_present_flag) {
    // redundant_pic_cnt.
    RETURN_INV_ON_FAIL(slice_reader.ReadExponentialGolomb(&golomb_tmp));
  }
  if (slice_type == kB) {
    // direct_spatial_mv_pred_flag.
    RETURN_INV_ON_FAIL(slice_reader.ReadBits(&bits_tmp, 1));
  }
  // The PPS defaults stand unless the slice overrides them. Both counts are stored minus one, so 0
  // means one entry.
  uint32_t num_ref_idx_l0_active_minus1 =
      pps_->num_ref_idx_l0_default_active_minus1;
  uint32_t num_ref_idx_l1_active_minus1 =
      pps_->num_ref_idx_l1_default_active_minus1;
  if (slice_type == kP || slice_type == kSp || slice_type == kB) {
    uint32_t num_ref_idx_active_override_flag;
    RETURN_INV_ON_FAIL(
        slice_reader.ReadBits(&num_ref_idx_active_override_flag, 1));
    if (num_ref_idx_active_override_flag != 0) {
      RETURN_INV_ON_FAIL(
          slice_reader.ReadExponentialGolomb(&num_ref_idx_l0_active_minus1));
      // Only B slices use the second list, so only they can override its length.
      if (slice_type == kB) {
        RETURN_INV_ON_FAIL(
            slice_reader.ReadExponentialGolomb(&num_ref_idx_l1_active_minus1));
      }
    }
  }
  // Longer lists are not valid H.264; they would also make the weight table
  // loop below run for as long as the number says.
  if (num_ref_idx_l0_active_minus1 > H264PpsReader::kMaxRefIdxActiveMinus1 ||
      num_ref_idx_l1_active_minus1 > H264PpsReader::kMaxRefIdxActiveMinus1) {
    // The limit covers the PPS defaults as well as overridden values, and applies to every slice
    // type.
    RTC_LOG(LS_WARNING) << "Reference list length out of range.";
    return kInvalid;
  }
  if (nalu_type == H264::kExtensionSlice ||
      nalu_type == H264::kDepthExtensionSlice) {
    // These types follow a different syntax from this point on, so reading further would misplace
    // the QP delta, which stays cleared.
    RTC_LOG(LS_ERROR) << "Unsupported nal unit type.";
    return kUnsupported;
  }

  // ref_pic_list_modification.
  if (slice_type != kI && slice_type != kSi) {
    uint32_t ref_pic_list_modification_flag_l0;
    RETURN_INV_ON_FAIL(
        slice_reader.ReadBits(&ref_pic_list_modification_flag_l0, 1));
    if (ref_pic_list_modification_flag_l0) {
      uint32_t modification_of_pic_nums_idc;
      // Runs until the end code 3. The codes 0, 5, 3 mean one modification with operand 5. Every
      // pass consumes bits, so data without an end code finishes with a failed read.
      do {
        RETURN_INV_ON_FAIL(slice_reader.ReadExponentialGolomb(
            &modification_of_pic_nums_idc));
        if (modification_of_pic_nums_idc == 0 ||
            modification_of_pic_nums_idc == 1 ||
            modification_of_pic_nums_idc == 2) {
          // abs_diff_pic_num_minus1 or long_term_pic_num.
          RETURN_INV_ON_FAIL(slice_reader.ReadExponentialGolomb(&golomb_tmp));
        }
      } while (modification_of_pic_nums_idc != 3);
    }
  }
  // The second list's modifications follow the first's, in the same form, for B slices only.
  if (slice_type == kB) {
    uint32_t ref_pic_list_modification_flag_l1;
    RETURN_INV_ON_FAIL(
        slice_reader.ReadBits(&ref_pic_list_modification_flag_l1, 1));
    if (ref_pic_list_modification_flag_l1) {
      uint32_t modification_of_pic_nums_idc;
      do {
        RETURN_INV_ON_FAIL(slice_reader.ReadExponentialGolomb(
            &modification_of_pic_nums_idc));
        if (modification_of_pic_nums_idc == 0 ||
            modification_of_pic_nums_idc == 1 ||
            modification_of_pic_nums_idc == 2) {
          RETURN_INV_ON_FAIL(slice_reader.ReadExponentialGolomb(&golomb_tmp));
        }
      } while (modification_of_pic_nums_idc != 3);
    }
  }

  // pred_weight_table.
  if ((pps_->weighted_pred_flag && (slice_type == kP || slice_type == kSp)) ||
      (pps_->weighted_bipred_idc == 1 && slice_type == kB)) {
    // luma_log2_weight_denom.
    RETURN_INV_ON_FAIL(slice_reader.ReadExponentialGolomb(&golomb_tmp));
    // Without chroma, neither this denominator nor the per-entry chroma flags below are in the
    // stream.
    if (sps_->chroma_array_type != 0) {
      // chroma_log2_weight_denom.
      RETURN_INV_ON_FAIL(slice_reader.ReadExponentialGolomb(&golomb_tmp));
    }
    // The bound is inclusive because the count is stored minus one: a value of 2 reads three
    // entries.
    for (uint32_t i = 0; i <= num_ref_idx_l0_active_minus1; ++i) {
      uint32_t luma_weight_l0_flag;
      RETURN_INV_ON_FAIL(slice_reader.ReadBits(&luma_weight_l0_flag, 1));
      // Weights and offsets are signed, but signed and unsigned Exp-Golomb codes have the same
      // length, so the unsigned read skips them correctly.
      if (luma_weight_l0_flag) {
        // luma_weight_l0, luma_offset_l0.
        RETURN_INV_ON_FAIL(slice_reader.ReadExponentialGolomb(&golomb_tmp));
        RETURN_INV_ON_FAIL(slice_reader.ReadExponentialGolomb(&golomb_tmp));
      }
      if (sps_->chroma_array_type != 0) {
        uint32_t chroma_weight_l0_flag;
        RETURN_INV_ON_FAIL(slice_reader.ReadBits(&chroma_weight_l0_flag, 1));
        if (chroma_weight_l0_flag) {
          // Weight and offset of each of the two chroma components.
          for (int j = 0; j < 2; ++j) {
            RETURN_INV_ON_FAIL(slice_reader.ReadExponentialGolomb(&golomb_tmp));
            RETURN_INV_ON_FAIL(slice_reader.ReadExponentialGolomb(&golomb_tmp));
          }
        }
      }
    }
    // A second table for list 1, laid out like the first; the denominators are not repeated.
    if (slice_type == kB) {
      for (uint32_t i = 0; i <= num_ref_idx_l1_active_minus1; ++i) {
        uint32_t luma_weight_l1_flag;
        RETURN_INV_ON_FAIL(slice_reader.ReadBits(&luma_weight_l1_flag, 1));
        if (luma_weight_l1_flag) {
          RETURN_INV_ON_FAIL(slice_reader.ReadExponentialGolomb(&golomb_tmp));
          RETURN_INV_ON_FAIL(slice_reader.ReadExponentialGolomb(&golomb_tmp));
        }
        if (sps_->chroma_array_type != 0) {
          uint32_t chroma_weight_l1_flag;
          RETURN_INV_ON_FAIL(slice_reader.ReadBits(&chroma_weight_l1_flag, 1));
          if (chroma_weight_l1_flag) {
            for (int j = 0; j < 2; ++j) {
              RETURN_INV_ON_FAIL(
                  slice_reader.ReadExponentialGolomb(&golomb_tmp));
              RETURN_INV_ON_FAIL(
                  slice_reader.ReadExponentialGolomb(&golomb_tmp));
            }
          }
        }
      }
    }
  }

  // dec_ref_pic_marking.
  if (nal_ref_idc != 0) {
    // IDR slices carry two plain flags here, while other reference slices may carry a list of
    // marking commands.
    if (is_idr) {
      // no_output_of_prior_pics_flag, long_term_reference_flag.
      RETURN_INV_ON_FAIL(slice_reader.ReadBits(&bits_tmp, 2));
    } else {
      uint32_t adaptive_ref_pic_marking_mode_flag;
      RETURN_INV_ON_FAIL(
          slice_reader.ReadBits(&adaptive_ref_pic_marking_mode_flag, 1));
      if (adaptive_ref_pic_marking_mode_flag) {
        uint32_t memory_management_control_operation;
        // Ends at operation 0. The tests are separate rather than chained because operation 3
        // takes two operands and so must match both the first and the third; operation 5 takes
        // none.
        do {
          RETURN_INV_ON_FAIL(slice_reader.ReadExponentialGolomb(
              &memory_management_control_operation));
          if (memory_management_control_operation == 1 ||
              memory_management_control_operation == 3) {
            // difference_of_pic_nums_minus1.
            RETURN_INV_ON_FAIL(slice_reader.ReadExponentialGolomb(&golomb_tmp));
          }
          if (memory_management_control_operation == 2) {
            // long_term_pic_num.
            RETURN_INV_ON_FAIL(slice_reader.ReadExponentialGolomb(&golomb_tmp));
          }
          if (memory_management_control_operation == 3 ||
              memory_management_control_operation == 6) {
            // long_term_frame_idx.
            RETURN_INV_ON_FAIL(slice_reader.ReadExponentialGolomb(&golomb_tmp));
          }
          if (memory_management_control_operation == 4) {
            // max_long_term_frame_idx_plus1.
            RETURN_INV_ON_FAIL(slice_reader.ReadExponentialGolomb(&golomb_tmp));
          }
        } while (memory_management_control_operation != 0);
      }
    }
  }
  // Present only with CABAC coding, and not for intra slices.
  if (pps_->entropy_coding_mode_flag && slice_type != kI &&
      slice_type != kSi) {
    // cabac_init_idc.
    RETURN_INV_ON_FAIL(slice_reader.ReadExponentialGolomb(&golomb_tmp));
  }

  // Held in a local so that the member is set only once the value has passed the range check.
  int32_t last_slice_qp_delta;
  RETURN_INV_ON_FAIL(
      slice_reader.ReadSignedExponentialGolomb(&last_slice_qp_delta));
  if (std::abs(last_slice_qp_delta) > kMaxAbsQpDeltaValue) {
    RTC_LOG(LS_WARNING) << "Parsed QP value out of range.";
    return kInvalid;
  }
  last_slice_qp_delta_ = last_slice_qp_delta;
  // The rest of the slice is not needed and is left unread.
  return kParsed;
}
// clang-format on

#undef RETURN_INV_ON_FAIL

// Dispatches on the type in the header byte; slices and any type without a case of its own take
// the default branch.
bool H264BitstreamParser::ParseOneNalu(const uint8_t* nalu, size_t length) {
  // An empty span (two start codes back to back) reads as type 0, a slice
  // that cannot be parsed.
  const H264::NaluType nalu_type = length > 0 ? H264::ParseNaluType(nalu[0])
                                              : static_cast<H264::NaluType>(0);
  switch (nalu_type) {
    case H264::kSps:
      // length is at least 1 here, as an empty span was given type 0. The result replaces the old
      // SPS even on failure, so slices are then refused until another SPS parses.
      sps_ = H264SpsReader::ReadSps(nalu + 1, length - 1);
      if (!sps_) {
        RTC_LOG(LS_WARNING) << "Unable to parse SPS from H264 bitstream.";
        return false;
      }
      return true;
    case H264::kPps:
      // As with the SPS, a failed read drops the previous PPS, and LastSliceQp returns false while
      // there is none.
      pps_ = H264PpsReader::ReadPps(nalu + 1, length - 1);
      if (!pps_) {
        RTC_LOG(LS_WARNING) << "Unable to parse PPS from H264 bitstream.";
        return false;
      }
      return true;
    // Accepted without being read, since neither affects the QP.
    case H264::kSei:
    case H264::kAud:
      return true;
    default: {
      const Result res = ParseNonParameterSetNalu(nalu, length, nalu_type);
      if (res != kParsed) {
        // kUnsupported is reported as false just like kInvalid; only the logged number tells them
        // apart.
        RTC_LOG(LS_INFO) << "Failed to parse bitstream. Error: " << res;
        return false;
      }
      return true;
    }
  }
}

bool H264BitstreamParser::ParseNalus(const uint8_t* buffer, size_t length) {
  const std::vector<H264::NaluSpan> spans = H264::LocateNalus(buffer, length);
  bool result = true;
  for (const H264::NaluSpan& span : spans) {
    // Parameter sets stored by earlier units remain in place when a later unit fails.
    result = ParseOneNalu(buffer + span.payload_offset, span.payload_size);
    if (!result)
      break;
  }
  return result;
}

// Uses the PPS held at the time of the call, and writes *qp only when returning true.
bool H264BitstreamParser::LastSliceQp(int32_t* qp) const {
  if (!last_slice_qp_delta_ || !pps_)
    return false;
  // With pic_init_qp_minus26 of 2 and a delta of -5 the QP is 26 + 2 - 5 = 23.
  const int32_t parsed_qp =
      26 + pps_->pic_init_qp_minus26 + *last_slice_qp_delta_;
  // A delta within its own limits can still leave the range: 26 + 10 + 20 = 56 is refused.
  if (parsed_qp < kMinQpValue || parsed_qp > kMaxQpValue) {
    RTC_LOG(LS_ERROR) << "Parsed invalid QP from bitstream.";
    return false;
  }
  *qp = parsed_qp;
  return true;
}

}  // namespace webrtc
