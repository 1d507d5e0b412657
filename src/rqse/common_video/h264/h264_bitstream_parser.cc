/*
 * Reads the few header fields the depacketizers need from H.264 and HEVC NAL units. Each parse
 * here works on an unescaped copy, except the full PPS read, which is left to the media
 * foundation's reader. The PPS reader's methods take a payload without its NAL header, while the
 * parser's methods take the whole unit and skip the header themselves. The parser's one piece of
 * state is the RCC flag, which must be set before a slice size is asked for. Return values differ
 * in sense: the size parse returns true on failure.
 */
#include "rqse/common_video/h264/h264_bitstream_parser.h"

#include <climits>

#include "base/common_video/h264/pps_parser.h"
#include "base/rtc_base/bit_buffer.h"
#include "base/rtc_base/logging.h"

namespace webrtc_qos {

std::optional<H264PpsInfo> H264PpsReader::Read(const uint8_t* data,
                                               size_t length) {
  // The media foundation's reader reads the same fields; it also refuses
  // values beyond the standard's limits, which no valid stream carries.
  const auto fields = webrtc::H264PpsReader::ReadPps(data, length);
  if (!fields)
    return std::nullopt;
  // Copied field by field, so a member added to H264PpsInfo keeps its default until a line is
  // added here.
  H264PpsInfo pps;
  pps.pps_id = fields->id;
  pps.sps_id = fields->sps_id;
  pps.entropy_coding_mode_flag = fields->entropy_coding_mode_flag;
  pps.bottom_field_pic_order_in_frame_present_flag =
      fields->bottom_field_pic_order_in_frame_present_flag;
  pps.num_ref_idx_l0_default_active_minus1 =
      fields->num_ref_idx_l0_default_active_minus1;
  pps.num_ref_idx_l1_default_active_minus1 =
      fields->num_ref_idx_l1_default_active_minus1;
  pps.weighted_pred_flag = fields->weighted_pred_flag;
  pps.weighted_bipred_idc = fields->weighted_bipred_idc;
  pps.pic_init_qp_minus26 = fields->pic_init_qp_minus26;
  pps.redundant_pic_cnt_present_flag = fields->redundant_pic_cnt_present_flag;
  return pps;
}

bool H264PpsReader::ReadIds(const uint8_t* data,
                            size_t length,
                            uint32_t* pps_id,
                            uint32_t* sps_id) {
  // Escape bytes must go before any bits are read: an inserted 3 would shift the fields after it.
  const std::vector<uint8_t> rbsp = H264::UnescapeRbsp(data, length);
  rtc::BitBuffer reader(rbsp.data(), rbsp.size());
  // The two ids open the PPS, so the rest need not be readable. When the second read fails, pps_id
  // has already been written.
  return reader.ReadExponentialGolomb(pps_id) &&
         reader.ReadExponentialGolomb(sps_id);
}

std::optional<uint32_t> H264PpsReader::ReadIdFromSlice(const uint8_t* data,
                                                       size_t length) {
  const std::vector<uint8_t> rbsp = H264::UnescapeRbsp(data, length);
  rtc::BitBuffer reader(rbsp.data(), rbsp.size());
  // Takes the two codes that stand before the id; they must be read because their lengths vary.
  uint32_t ignored;
  uint32_t pps_id;
  if (!reader.ReadExponentialGolomb(&ignored) ||  // first_mb_in_slice
      !reader.ReadExponentialGolomb(&ignored) ||  // slice_type
      !reader.ReadExponentialGolomb(&pps_id)) {
    return std::nullopt;
  }
  return pps_id;
}

H264BitstreamParser::H264BitstreamParser() = default;
H264BitstreamParser::~H264BitstreamParser() = default;

namespace {

// Logs a failed read the way the depacketizers' logs expect, and fails.
bool Failed(const char* function, const char* read) {
  // The tests look for this text in the log, so a change of wording must be made there too.
  RTC_LOG(LS_ERROR) << "<RQSE> " << function << ": FAILED: " << read;
  return false;
}

}  // namespace

bool H264BitstreamParser::IsFirstMBOfSlice(const uint8_t* nalu,
                                           size_t length) const {
  const std::vector<uint8_t> rbsp = H264::UnescapeRbsp(nalu, length);
  // Must come before the reader is built: size() - 1 would wrap on an empty vector.
  if (rbsp.empty())
    return true;
  rtc::BitBuffer reader(rbsp.data() + 1, rbsp.size() - 1);
  uint32_t first_mb_in_slice;
  if (!reader.ReadExponentialGolomb(&first_mb_in_slice)) {
    // The false from Failed is dropped, since this method answers true for a slice it cannot read.
    Failed("IsFirstMBOfSlice",
           "slice_reader.ReadExponentialGolomb(&golomb_tmp)");
    return true;
  }
  // A slice that starts at macroblock 0 opens the picture; one that starts at 120 continues it.
  return first_mb_in_slice == 0;
}

bool H264BitstreamParser::ParseWHInRCCSliceHeader(const uint8_t* nalu,
                                                  size_t length,
                                                  int* width,
                                                  int* height) const {
  static constexpr char kName[] = "ParseWHInRCCSliceHeader";
  const std::vector<uint8_t> rbsp = H264::UnescapeRbsp(nalu, length);
  if (rbsp.empty())
    return true;
  rtc::BitBuffer reader(rbsp.data() + 1, rbsp.size() - 1);
  uint32_t golomb_tmp;
  uint32_t slice_type;
  // Failed returns false, so the negation yields true, which means failure in this method.
  if (!reader.ReadExponentialGolomb(&golomb_tmp))
    return !Failed(kName, "slice_reader.ReadExponentialGolomb(&golomb_tmp)");
  if (!reader.ReadExponentialGolomb(&slice_type))
    return !Failed(kName, "slice_reader.ReadExponentialGolomb(&slice_type)");
  if (!reader.ReadExponentialGolomb(&golomb_tmp))
    return !Failed(kName, "slice_reader.ReadExponentialGolomb(&golomb_tmp)");
  slice_type %= 5;
  // This is success without a size: width and height keep what the caller put there, so the caller
  // needs a starting value to tell the cases apart.
  if (!rcc_ || slice_type == 2)
    return false;

  uint32_t width_mbs_minus1;
  uint32_t height_mbs_minus1;
  uint32_t cropping;
  if (!reader.ReadExponentialGolomb(&width_mbs_minus1)) {
    return !Failed(
        kName, "slice_reader.ReadExponentialGolomb(&pic_width_in_mbs_minus1)");
  }
  if (!reader.ReadExponentialGolomb(&height_mbs_minus1)) {
    return !Failed(
        kName, "slice_reader.ReadExponentialGolomb(&pic_height_in_mbs_minus1)");
  }
  if (!reader.ReadBits(&cropping, 1))
    return !Failed(kName, "slice_reader.ReadBits(&golomb_tmp, 1)");
  // Sizes in 64 bits: a hostile header must not wrap into a small picture.
  int64_t w = 16 * (int64_t{width_mbs_minus1} + 1);
  // The fields count macroblocks of 16 pixels, less one: 79 gives 1280 and 44 gives 720.
  int64_t h = 16 * (int64_t{height_mbs_minus1} + 1);
  if (cropping) {
    uint32_t left, right, top, bottom;
    if (!reader.ReadExponentialGolomb(&left)) {
      return !Failed(
          kName, "slice_reader.ReadExponentialGolomb(&frame_crop_left_offset)");
    }
    if (!reader.ReadExponentialGolomb(&right)) {
      return !Failed(
          kName,
          "slice_reader.ReadExponentialGolomb(&frame_crop_right_offset)");
    }
    if (!reader.ReadExponentialGolomb(&top)) {
      return !Failed(
          kName, "slice_reader.ReadExponentialGolomb(&frame_crop_top_offset)");
    }
    if (!reader.ReadExponentialGolomb(&bottom)) {
      return !Failed(
          kName,
          "slice_reader.ReadExponentialGolomb(&frame_crop_bottom_offset)");
    }
    // Crop offsets count in steps of two pixels, so a bottom offset of 4 turns 720 into 712. The
    // int64_t operand keeps the sum of two large offsets from wrapping.
    w -= 2 * (int64_t{left} + right);
    h -= 2 * (int64_t{top} + bottom);
  }
  // Crops at or beyond the picture, or sizes past int, are refused.
  if (w <= 0 || h <= 0 || w > INT32_MAX || h > INT32_MAX) {
    // For example, a 16 pixel wide picture with left and right offsets of 4 comes out as 16 - 2 *
    // 8 = 0.
    RTC_LOG(LS_ERROR) << "<RQSE> " << kName << ": picture size out of range";
    return true;
  }
  *width = static_cast<int>(w);
  *height = static_cast<int>(h);
  // Both outputs are assigned just before this, after the last check, so a failed parse leaves
  // them untouched.
  return false;
}

bool H264BitstreamParser::IsFirstSliceOfH265Pic(const uint8_t* nalu,
                                                size_t length) const {
  const std::vector<uint8_t> rbsp = H264::UnescapeRbsp(nalu, length);
  // HEVC has a 2-byte NAL header; a shorter unit would make size() - 2 wrap.
  if (rbsp.size() < 2)
    return true;
  rtc::BitBuffer reader(rbsp.data() + 2, rbsp.size() - 2);
  uint32_t flag;
  if (!reader.ReadBits(&flag, 1)) {
    Failed("IsFirstSliceOfH265Pic",
           "slice_reader.ReadBits(&first_slice_segment_in_pic_flag, 1)");
    return true;
  }
  // The flag is the first bit after the header: a next byte of 0x80 means first, 0x40 means later.
  return flag == 1;
}

}  // namespace webrtc_qos
