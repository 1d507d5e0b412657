/*
 * Walks a picture parameter set in syntax order and keeps the fields that H264PpsFields has room
 * for. ReadPps strips the escape bytes and hands a bit reader to ReadPpsFields, which expects
 * unescaped input. Most fields have no fixed position, so a skipped value must still be read at
 * its exact length or everything behind it shifts. The first failed read or out-of-range value
 * ends the parse with nullopt, so a caller never sees half-filled fields.
 */
#include "base/common_video/h264/pps_parser.h"

#include <vector>

#include "base/common_video/h264/h264_common.h"

namespace webrtc {
namespace {

// Added to 26, these limits give an initial QP of 0 to 51.
constexpr int32_t kMinPicInitQpDeltaValue = -26;
constexpr int32_t kMaxPicInitQpDeltaValue = 25;

}  // namespace

std::optional<H264PpsFields> H264PpsReader::ReadPps(const uint8_t* data,
                                                    size_t length) {
  // Syntax is counted in unescaped bits: an 03 left in place would be read as eight bits of
  // fields.
  const std::vector<uint8_t> unpacked =
      H264::RemoveEmulationPrevention(data, length);
  rtc::BitBuffer reader(unpacked.data(), unpacked.size());
  return ReadPpsFields(&reader);
}

std::optional<H264PpsFields> H264PpsReader::ReadPpsFields(
    rtc::BitBuffer* reader) {
  H264PpsFields pps;
  uint32_t bits;
  // Target for skipped values, signed ones included: signed and unsigned Exp-Golomb codes share
  // the same bit layout, so an unsigned read steps over either.
  uint32_t golomb_ignored;

  if (!reader->ReadExponentialGolomb(&pps.id) ||
      !reader->ReadExponentialGolomb(&pps.sps_id) ||
      !reader->ReadBits(&bits, 1)) {
    return std::nullopt;
  }
  pps.entropy_coding_mode_flag = bits != 0;
  if (!reader->ReadBits(&bits, 1))
    return std::nullopt;
  pps.bottom_field_pic_order_in_frame_present_flag = bits != 0;

  uint32_t num_slice_groups_minus1;
  // Checked before use because the count bounds the per-group loops below, to eight rounds at
  // most.
  if (!reader->ReadExponentialGolomb(&num_slice_groups_minus1) ||
      num_slice_groups_minus1 > kMaxSliceGroupsMinus1) {
    return std::nullopt;
  }
  if (num_slice_groups_minus1 > 0) {
    uint32_t slice_group_map_type;
    if (!reader->ReadExponentialGolomb(&slice_group_map_type))
      return std::nullopt;
    if (slice_group_map_type == 0) {
      // run_length_minus1 per group.
      for (uint32_t i = 0; i <= num_slice_groups_minus1; ++i) {
        if (!reader->ReadExponentialGolomb(&golomb_ignored))
          return std::nullopt;
      }
    } else if (slice_group_map_type == 1) {
      // Dispersed map: nothing more.
    } else if (slice_group_map_type == 2) {
      // top_left and bottom_right per group.
      for (uint32_t i = 0; i <= num_slice_groups_minus1; ++i) {
        if (!reader->ReadExponentialGolomb(&golomb_ignored) ||
            !reader->ReadExponentialGolomb(&golomb_ignored)) {
          return std::nullopt;
        }
      }
    } else if (slice_group_map_type >= 3 && slice_group_map_type <= 5) {
      // slice_group_change_direction_flag, slice_group_change_rate_minus1.
      if (!reader->ConsumeBits(1) ||
          !reader->ReadExponentialGolomb(&golomb_ignored)) {
        return std::nullopt;
      }
    } else if (slice_group_map_type == 6) {
      uint32_t pic_size_in_map_units_minus1;
      if (!reader->ReadExponentialGolomb(&pic_size_in_map_units_minus1))
        return std::nullopt;
      // slice_group_id fields of Ceil(Log2(num_slice_groups_minus1 + 1)) bits.
      uint32_t slice_group_id_bits = 0;
      // Finds the smallest width that can number all groups: four groups need 2 bits, five need 3.
      // With four groups and 99 map units, 198 bits are then skipped.
      while ((1u << slice_group_id_bits) < num_slice_groups_minus1 + 1)
        ++slice_group_id_bits;
      // Compared against what is left so a huge count fails at once
      // instead of looping through it.
      const uint64_t total_bits =
          (uint64_t{pic_size_in_map_units_minus1} + 1) * slice_group_id_bits;
      if (!reader->ConsumeBits(total_bits))
        return std::nullopt;
    }
  }

  // Both values are lengths minus one, so the limit of 31 allows lists of 32 entries.
  if (!reader->ReadExponentialGolomb(
          &pps.num_ref_idx_l0_default_active_minus1) ||
      !reader->ReadExponentialGolomb(
          &pps.num_ref_idx_l1_default_active_minus1) ||
      pps.num_ref_idx_l0_default_active_minus1 > kMaxRefIdxActiveMinus1 ||
      pps.num_ref_idx_l1_default_active_minus1 > kMaxRefIdxActiveMinus1) {
    return std::nullopt;
  }
  if (!reader->ReadBits(&bits, 1))
    return std::nullopt;
  pps.weighted_pred_flag = bits != 0;
  if (!reader->ReadBits(&pps.weighted_bipred_idc, 2))
    return std::nullopt;

  if (!reader->ReadSignedExponentialGolomb(&pps.pic_init_qp_minus26) ||
      pps.pic_init_qp_minus26 < kMinPicInitQpDeltaValue ||
      pps.pic_init_qp_minus26 > kMaxPicInitQpDeltaValue) {
    return std::nullopt;
  }
  // pic_init_qs_minus26, chroma_qp_index_offset, then
  // deblocking_filter_control_present_flag and constrained_intra_pred_flag.
  if (!reader->ReadExponentialGolomb(&golomb_ignored) ||
      !reader->ReadExponentialGolomb(&golomb_ignored) ||
      !reader->ConsumeBits(2)) {
    return std::nullopt;
  }
  // This is the last field kept; whatever follows in the payload is left unread and cannot make
  // the parse fail.
  if (!reader->ReadBits(&pps.redundant_pic_cnt_present_flag, 1))
    return std::nullopt;
  return pps;
}

}  // namespace webrtc
