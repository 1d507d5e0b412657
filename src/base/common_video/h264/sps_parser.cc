/*
 * Walks a sequence parameter set in syntax order and works out the cropped picture size from it.
 * ReadSps unescapes the payload and asks for colour information; ReadSpsFields takes a reader over
 * unescaped bytes and can stop before the VUI body. Which fields are present depends on earlier
 * ones (profile, chroma format, order count type, flags), so the reads cannot be reordered. Size
 * and crop values are only collected on the way, then checked and combined at the end. A failed
 * read or a value outside its limit gives nullopt.
 */
#include "base/common_video/h264/sps_parser.h"

#include <vector>

#include "base/common_video/h264/h264_common.h"
#include "base/rtc_base/logging.h"

namespace webrtc {
namespace {

// Profiles whose SPS carries chroma format, bit depths and scaling lists.
bool HasChromaInfo(uint32_t profile_idc) {
  switch (profile_idc) {
    case 44:
    case 83:
    case 86:
    case 100:
    case 110:
    case 118:
    case 122:
    case 128:
    case 134:
    case 138:
    case 139:
    case 244:
      return true;
    default:
      return false;
  }
}

// Range limits of the standard that the arithmetic below depends on.
constexpr uint32_t kMaxLog2Minus4 = 12;
// Bounds the loop that skips the per-frame offsets, so a corrupt count cannot keep it running.
constexpr uint32_t kMaxPocCycleLength = 255;

}  // namespace

std::optional<H264SpsFields> H264SpsReader::ReadSps(const uint8_t* data,
                                                    size_t length) {
  const std::vector<uint8_t> unpacked =
      H264::RemoveEmulationPrevention(data, length);
  rtc::BitBuffer reader(unpacked.data(), unpacked.size());
  return ReadSpsFields(&reader, true);
}

std::optional<H264SpsFields> H264SpsReader::ReadSpsFields(
    rtc::BitBuffer* reader,
    bool read_color_info) {
  H264SpsFields sps;
  // Profiles without chroma info never send this value, and 1 (4:2:0) is what the standard then
  // implies. The crop units at the end rely on it.
  uint32_t chroma_format_idc = 1;
  uint32_t golomb_ignored;

  uint8_t profile_idc;
  if (!reader->ReadUInt8(&profile_idc))
    return std::nullopt;
  // constraint_set flags and reserved bits, then level_idc.
  if (!reader->ConsumeBytes(2))
    return std::nullopt;
  if (!reader->ReadExponentialGolomb(&sps.id))
    return std::nullopt;
  sps.separate_colour_plane_flag = 0;

  if (HasChromaInfo(profile_idc)) {
    if (!reader->ReadExponentialGolomb(&chroma_format_idc))
      return std::nullopt;
    // Must come before the value is used: it decides whether a plane flag follows and how many
    // scaling list flags there are.
    if (chroma_format_idc > 3)
      return std::nullopt;
    if (chroma_format_idc == 3 &&
        !reader->ReadBits(&sps.separate_colour_plane_flag, 1)) {
      return std::nullopt;
    }
    // bit_depth_luma_minus8, bit_depth_chroma_minus8.
    if (!reader->ReadExponentialGolomb(&golomb_ignored) ||
        !reader->ReadExponentialGolomb(&golomb_ignored)) {
      return std::nullopt;
    }
    // qpprime_y_zero_transform_bypass_flag.
    if (!reader->ConsumeBits(1))
      return std::nullopt;
    uint32_t seq_scaling_matrix_present_flag;
    if (!reader->ReadBits(&seq_scaling_matrix_present_flag, 1))
      return std::nullopt;
    if (seq_scaling_matrix_present_flag) {
      uint32_t list_flags;
      // One presence flag per list: eight lists normally, twelve for 4:4:4.
      if (!reader->ReadBits(&list_flags, chroma_format_idc == 3 ? 12 : 8))
        return std::nullopt;
      // A matrix with all its flags at zero carries no list data, so parsing can go on at the next
      // field. With a flag set, list data of variable length would follow, which this reader does
      // not step over.
      if (list_flags != 0) {
        RTC_LOG(LS_WARNING)
            << "SPS contains scaling lists, which are unsupported.";
        return std::nullopt;
      }
    }
  }
  // Separately coded colour planes are each treated like monochrome, hence 0 even though
  // chroma_format_idc is 3.
  sps.chroma_array_type =
      sps.separate_colour_plane_flag == 1 ? 0 : chroma_format_idc;

  // The limit of 12 keeps the frame_num length at 16 bits or fewer, and stops a later "+ 4" from
  // wrapping.
  if (!reader->ReadExponentialGolomb(&sps.log2_max_frame_num_minus4) ||
      sps.log2_max_frame_num_minus4 > kMaxLog2Minus4) {
    return std::nullopt;
  }
  if (!reader->ReadExponentialGolomb(&sps.pic_order_cnt_type) ||
      sps.pic_order_cnt_type > 2) {
    return std::nullopt;
  }
  // Types 0 and 1 each bring their own fields; type 2 has none, so nothing is read for it.
  if (sps.pic_order_cnt_type == 0) {
    if (!reader->ReadExponentialGolomb(
            &sps.log2_max_pic_order_cnt_lsb_minus4) ||
        sps.log2_max_pic_order_cnt_lsb_minus4 > kMaxLog2Minus4) {
      return std::nullopt;
    }
  } else if (sps.pic_order_cnt_type == 1) {
    if (!reader->ReadBits(&sps.delta_pic_order_always_zero_flag, 1))
      return std::nullopt;
    // offset_for_non_ref_pic, offset_for_top_to_bottom_field.
    if (!reader->ReadExponentialGolomb(&golomb_ignored) ||
        !reader->ReadExponentialGolomb(&golomb_ignored)) {
      return std::nullopt;
    }
    uint32_t cycle_length;
    // The offsets skipped here and above are signed in the stream, but signed and unsigned
    // Exp-Golomb codes have the same length.
    if (!reader->ReadExponentialGolomb(&cycle_length) ||
        cycle_length > kMaxPocCycleLength) {
      return std::nullopt;
    }
    for (uint32_t i = 0; i < cycle_length; ++i) {
      if (!reader->ReadExponentialGolomb(&golomb_ignored))
        return std::nullopt;
    }
  }

  if (!reader->ReadExponentialGolomb(&sps.max_num_ref_frames) ||
      sps.max_num_ref_frames > kMaxRefFrames) {
    return std::nullopt;
  }
  // gaps_in_frame_num_value_allowed_flag.
  if (!reader->ConsumeBits(1))
    return std::nullopt;

  uint32_t pic_width_in_mbs_minus1;
  uint32_t pic_height_in_map_units_minus1;
  if (!reader->ReadExponentialGolomb(&pic_width_in_mbs_minus1) ||
      !reader->ReadExponentialGolomb(&pic_height_in_map_units_minus1) ||
      !reader->ReadBits(&sps.frame_mbs_only_flag, 1)) {
    return std::nullopt;
  }
  if (!sps.frame_mbs_only_flag && !reader->ConsumeBits(1))  // mb_adaptive...
    return std::nullopt;
  // direct_8x8_inference_flag.
  if (!reader->ConsumeBits(1))
    return std::nullopt;

  uint32_t frame_cropping_flag;
  uint32_t crop_left = 0, crop_right = 0, crop_top = 0, crop_bottom = 0;
  if (!reader->ReadBits(&frame_cropping_flag, 1))
    return std::nullopt;
  if (frame_cropping_flag) {
    if (!reader->ReadExponentialGolomb(&crop_left) ||
        !reader->ReadExponentialGolomb(&crop_right) ||
        !reader->ReadExponentialGolomb(&crop_top) ||
        !reader->ReadExponentialGolomb(&crop_bottom)) {
      return std::nullopt;
    }
  }

  if (!reader->ReadBits(&sps.vui_params_present, 1))
    return std::nullopt;

  // When this block is skipped, the colour fields keep their defaults and the reader stays just
  // behind the VUI flag.
  if (read_color_info && sps.vui_params_present) {
    uint32_t flag;
    if (!reader->ReadBits(&flag, 1))  // aspect_ratio_info_present_flag
      return std::nullopt;
    if (flag) {
      uint32_t aspect_ratio_idc;
      if (!reader->ReadBits(&aspect_ratio_idc, 8))
        return std::nullopt;
      // 255 means that an explicit ratio follows, as two 16-bit numbers; other values stand for
      // themselves.
      if (aspect_ratio_idc == 255 && !reader->ConsumeBits(32))  // sar w, h
        return std::nullopt;
    }
    if (!reader->ReadBits(&flag, 1))  // overscan_info_present_flag
      return std::nullopt;
    if (flag && !reader->ConsumeBits(1))
      return std::nullopt;
    if (!reader->ReadBits(&flag, 1))  // video_signal_type_present_flag
      return std::nullopt;
    if (flag) {
      if (!reader->ConsumeBits(3) ||  // video_format
          !reader->ReadBits(&sps.video_full_range_flag, 1) ||
          !reader->ReadBits(&flag, 1)) {  // colour_description_present_flag
        return std::nullopt;
      }
      // The three code points are sent together or not at all, so without this flag they stay at
      // 2. Nothing after them in the VUI is read.
      if (flag) {
        if (!reader->ReadBits(&sps.colour_primaries, 8) ||
            !reader->ReadBits(&sps.transfer_characteristics, 8) ||
            !reader->ReadBits(&sps.matrix_coefficients, 8)) {
          return std::nullopt;
        }
      }
    }
  }

  // Sizes in 64 bits after the range checks, so that neither a huge size
  // nor a crop larger than the picture can wrap around.
  const uint64_t width_mbs = uint64_t{pic_width_in_mbs_minus1} + 1;
  // With field coding allowed, a map unit covers two macroblock rows: 68 map units give 68 rows
  // when frame_mbs_only_flag is 1 and 136 when it is 0.
  const uint64_t height_mbs = (2 - uint64_t{sps.frame_mbs_only_flag}) *
                              (uint64_t{pic_height_in_map_units_minus1} + 1);
  // The side limits alone would still admit 1055 x 1055 macroblocks, far above the frame limit, so
  // the product is checked as well.
  if (width_mbs > kMaxSideMbs || height_mbs > kMaxSideMbs ||
      width_mbs * height_mbs > kMaxFrameSizeMbs) {
    return std::nullopt;
  }
  // Crop offsets count chroma-sized steps, not pixels. For 4:2:0 a step is 2 pixels wide and 2
  // high, or 4 high when fields are allowed; for 4:4:4 it is 1 wide and 1 or 2 high.
  uint64_t crop_unit_x;
  uint64_t crop_unit_y;
  if (sps.chroma_array_type == 0) {
    crop_unit_x = 1;
    crop_unit_y = 2 - sps.frame_mbs_only_flag;
  } else {
    crop_unit_x = (chroma_format_idc == 1 || chroma_format_idc == 2) ? 2 : 1;
    crop_unit_y = (chroma_format_idc == 1 ? 2 : 1) *
                  (2 - uint64_t{sps.frame_mbs_only_flag});
  }
  const uint64_t crop_x = crop_unit_x * (uint64_t{crop_left} + crop_right);
  const uint64_t crop_y = crop_unit_y * (uint64_t{crop_top} + crop_bottom);
  // For 1080p, 120 x 68 macroblocks make 1920 x 1088, and a bottom crop of 4 steps of 2 removes 8
  // rows to leave 1080.
  const uint64_t full_width = 16 * width_mbs;
  const uint64_t full_height = 16 * height_mbs;
  if (crop_x >= full_width || crop_y >= full_height)
    return std::nullopt;  // the crop would leave no picture
  // The narrowing cannot lose bits: a side is at most 16 * 1055 = 16880, and the check above keeps
  // the difference above zero.
  sps.width = static_cast<uint32_t>(full_width - crop_x);
  sps.height = static_cast<uint32_t>(full_height - crop_y);
  return sps;
}

}  // namespace webrtc
