/*
 * Takes an unescaped copy of an H.264 SPS, forces a colour description and a no-reordering
 * restriction into its VUI, and appends the escaped result to the caller's buffer.
 * ParseAndRewriteSps drives the work: the SPS reader finds the VUI flag, the bytes up to it are
 * copied, and the VUI step calls the helpers for restriction and HRD fields. These steps share one
 * bit reader and one bit writer that advance in syntax order, so a replaced field must still be
 * consumed from the source. Output is built in a scratch buffer and reaches the destination only
 * after the last step succeeds.
 */
#include "base/common_video/h264/sps_vui_rewriter.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "base/common_video/h264/h264_common.h"
#include "base/rtc_base/checks.h"
#include "base/rtc_base/logging.h"

namespace webrtc {
namespace {

constexpr int kRangeFull = 2;

// Bit position of the rbsp_stop_one_bit: the last set bit of the payload.
std::optional<uint64_t> StopBitPosition(const std::vector<uint8_t>& rbsp) {
  // Scanning backwards passes over trailing zero bytes. An empty or all-zero payload has no stop
  // bit and gives nullopt.
  for (size_t i = rbsp.size(); i-- > 0;) {
    if (rbsp[i] != 0) {
      int bit = 7;
      // The variable bit counts from the most significant end, while the search starts at the
      // least significant bit. A last byte of 0x0C (00001100) at i = 10 stops at bit 5, so the
      // result is 85. The loop ends because the byte is known to be non-zero.
      while (((rbsp[i] >> (7 - bit)) & 1) == 0)
        --bit;
      return uint64_t{i} * 8 + static_cast<uint64_t>(bit);
    }
  }
  return std::nullopt;
}

}  // namespace

// Each failure logs "<function>:  (line:<n>) FAILED: <expression>". The
// expression texts are the stringified calls, so the functions below keep
// their own line breaks.
// clang-format off
#define RETURN_FALSE_ON_FAIL(x)                                         \
  do {                                                                  \
    if (!(x)) {                                                         \
      RTC_LOG_F(LS_ERROR) << " (line:" << __LINE__ << ") FAILED: " #x;  \
      return false;                                                     \
    }                                                                   \
  } while (0)

// The caller's own variable is passed by name and keeps the value just copied, so the code after
// the macro can branch or loop on it, as it does with cbp_cnt_minus1.
#define COPY_EXP_GOLOMB(src, dest, tmp)                       \
  do {                                                        \
    RETURN_FALSE_ON_FAIL((src)->ReadExponentialGolomb(&tmp)); \
    RETURN_FALSE_ON_FAIL((dest)->WriteExponentialGolomb(tmp)); \
  } while (0)

// One use moves at most 32 bits, the width of the uint32_t that carries them; longer runs need
// several uses.
#define COPY_BITS(src, dest, tmp, bits)               \
  do {                                                \
    RETURN_FALSE_ON_FAIL((src)->ReadBits(&tmp, bits)); \
    RETURN_FALSE_ON_FAIL((dest)->WriteBits(tmp, bits)); \
  } while (0)

SpsVuiRewriter::ParseResult SpsVuiRewriter::ParseAndRewriteSps(
    const uint8_t* buffer,
    size_t length,
    std::optional<H264SpsFields>* sps,
    rtc::Buffer* destination,
    const ColorIds& color_space) {
  RTC_CHECK(destination != nullptr);
  // Fields are located by bit position, and emulation-prevention bytes would shift the fields
  // behind them, so reading and copying both work on the unescaped bytes.
  const std::vector<uint8_t> rbsp_buffer =
      H264::RemoveEmulationPrevention(buffer, length);
  rtc::BitBuffer source_buffer(rbsp_buffer.data(), rbsp_buffer.size());
  // Leaves the reader just behind vui_parameters_present_flag with the VUI unread. The offset
  // arithmetic below and the VUI step both depend on that position.
  std::optional<H264SpsFields> sps_state =
      H264SpsReader::ReadSpsFields(&source_buffer, false);
  if (!sps_state)
    return kSpsFailed;
  *sps = sps_state;

  // With type 2 the output order equals the decoding order, so there is no reordering to rule out.
  // The caller already has the parsed fields at this point, and nothing is appended.
  if (sps_state->pic_order_cnt_type >= 2)
    return kSpsPocNoRewrite;

  // The unescaped SPS up to vui_parameters_present_flag is copied as it is;
  // the writer then steps back onto that flag and rewrites from there.
  const size_t out_buffer_length = length + kMaxVuiSpsIncrease;
  // The escaped length is at least the size of rbsp_buffer, so the copied prefix fits; the added
  // margin takes the growth of the VUI.
  std::unique_ptr<uint8_t[]> out_buffer(new uint8_t[out_buffer_length]());
  rtc::BitBufferWriter sps_writer(out_buffer.get(), out_buffer_length);

  size_t byte_offset;
  size_t bit_offset;
  source_buffer.GetCurrentOffset(&byte_offset, &bit_offset);
  // A partly read byte is copied whole, because its leading bits belong to fields before the flag.
  // The writer overwrites the bits from the flag onwards.
  std::copy_n(rbsp_buffer.data(), byte_offset + (bit_offset > 0 ? 1 : 0),
              out_buffer.get());
  // Steps back one bit, across a byte boundary if need be: a reader at byte 10, bit 0 puts the
  // writer at byte 9, bit 7, and one at byte 10, bit 3 puts it at byte 10, bit 2.
  if (bit_offset == 0) {
    --byte_offset;
    bit_offset = 7;
  } else {
    --bit_offset;
  }
  sps_writer.Seek(byte_offset, bit_offset);

  ParseResult vui_rewritten = kSpsFailed;
  if (!CopyAndRewriteVuiWithColorSpace(*sps_state, &source_buffer, &sps_writer,
                                       &vui_rewritten, color_space)) {
    RTC_LOG(LS_ERROR) << "Failed to parse/copy SPS VUI.";
    return kSpsFailed;
  }

  // The fields after the VUI go over unchanged. The source's trailing bits
  // are not copied but written anew below, so that the new SPS ends with its
  // stop bit whatever the VUI's change in length (a copied alignment could
  // leave a zero last byte, which a NAL unit must not have).
  const std::optional<uint64_t> stop_bit = StopBitPosition(rbsp_buffer);
  source_buffer.GetCurrentOffset(&byte_offset, &bit_offset);
  // Counted in bits from the start of the payload, like the stop bit: byte 12, bit 3 is 99. A stop
  // bit at 99 would then leave nothing to copy.
  const uint64_t source_position = uint64_t{byte_offset} * 8 + bit_offset;
  // A reader beyond the stop bit has taken trailing bits for VUI fields, as can happen with a
  // truncated SPS. This must be tested before the subtraction, which would otherwise wrap to a
  // huge unsigned count.
  if (!stop_bit || *stop_bit < source_position ||
      !CopyRemainingBits(&source_buffer, &sps_writer,
                         *stop_bit - source_position) ||
      !sps_writer.WriteBits(1, 1)) {
    RTC_LOG(LS_ERROR) << "Failed to parse/copy SPS VUI.";
    return kSpsFailed;
  }

  sps_writer.GetCurrentOffset(&byte_offset, &bit_offset);
  // A begun byte has to be completed and counted. At byte 20, bit 3, five zero bits are written
  // and the length becomes 21; at bit 0 the length is already 20.
  if (bit_offset > 0) {
    // Zero bits up to the byte boundary.
    sps_writer.WriteBits(0, 8 - bit_offset);
    ++byte_offset;
  }
  // This is the first write to the destination, so the failure returns above leave it unchanged.
  // Escaping comes last because the new VUI bits can form zero runs that the source did not have.
  H264::AddEmulationPrevention(out_buffer.get(), byte_offset, destination);
  return kSpsRewritten;
}

// Expects the reader just behind the VUI flag and the writer on that flag. On success the reader
// stands behind the last VUI field, which is where the caller starts copying the rest.
bool SpsVuiRewriter::CopyAndRewriteVuiWithColorSpace(
    const H264SpsFields& sps,
    rtc::BitBuffer* source,
    rtc::BitBufferWriter* destination,
    ParseResult* out_vui_rewritten,
    const ColorIds& color_space) {
  uint32_t golomb_tmp;
  uint32_t bits_tmp;
  const uint32_t full = color_space.range == kRangeFull ? 1 : 0;
  const uint8_t primary_id = color_space.primaries;
  const uint8_t transfer_id = color_space.transfer;
  const uint8_t matrix_id = color_space.matrix;

  // vui_parameters_present_flag.
  RETURN_FALSE_ON_FAIL(destination->WriteBits(1, 1));

  // Without a source VUI nothing is read, and the reader stays where the SPS fields ended.
  // Counting the flag above, this branch writes 39 bits before the restriction fields.
  if (sps.vui_params_present == 0) {
    // aspect_ratio_info_present_flag, overscan_info_present_flag.
    RETURN_FALSE_ON_FAIL(destination->WriteBits(0, 1));
    RETURN_FALSE_ON_FAIL(destination->WriteBits(0, 1));
    // video_signal_type_present_flag.
    RETURN_FALSE_ON_FAIL(destination->WriteBits(1, 1));
    RETURN_FALSE_ON_FAIL(destination->WriteBits(5, 3));  // unspecified
    RETURN_FALSE_ON_FAIL(destination->WriteBits(full, 1));
    // colour_description_present_flag.
    RETURN_FALSE_ON_FAIL(destination->WriteBits(1, 1));
    RETURN_FALSE_ON_FAIL(destination->WriteBits(static_cast<uint8_t>(primary_id), 8));
    RETURN_FALSE_ON_FAIL(destination->WriteBits(static_cast<uint8_t>(transfer_id), 8));
    RETURN_FALSE_ON_FAIL(destination->WriteBits(static_cast<uint8_t>(matrix_id), 8));
    // chroma_loc_info_present_flag, timing_info_present_flag,
    // nal_hrd_parameters_present_flag, vcl_hrd_parameters_present_flag,
    // pic_struct_present_flag.
    RETURN_FALSE_ON_FAIL(destination->WriteBits(0, 5));
    // bitstream_restriction_flag.
    RETURN_FALSE_ON_FAIL(destination->WriteBits(1, 1));
    // No low_delay_hrd_flag was written, because that field exists only when one of the two HRD
    // flags is set.
    RETURN_FALSE_ON_FAIL(AddBitstreamRestriction(destination, sps.max_num_ref_frames));
    *out_vui_rewritten = kSpsRewritten;
    return true;
  }

  // aspect_ratio_info_present_flag.
  uint32_t aspect_ratio_info_present_flag;
  COPY_BITS(source, destination, bits_tmp, 1);
  aspect_ratio_info_present_flag = bits_tmp;
  if (aspect_ratio_info_present_flag) {
    // aspect_ratio_idc.
    uint32_t aspect_ratio_idc;
    COPY_BITS(source, destination, bits_tmp, 8);
    aspect_ratio_idc = bits_tmp;
    // The value 255 marks an explicit aspect ratio, whose two 16-bit numbers are moved as one
    // 32-bit piece.
    if (aspect_ratio_idc == 255) {
      // sar_width and sar_height.
      COPY_BITS(source, destination, bits_tmp, 32);
    }
  }
  // overscan_info_present_flag, overscan_appropriate_flag.
  uint32_t overscan_info_present_flag;
  COPY_BITS(source, destination, bits_tmp, 1);
  overscan_info_present_flag = bits_tmp;
  if (overscan_info_present_flag) {
    COPY_BITS(source, destination, bits_tmp, 1);
  }

  // video_signal_type_present_flag: always written as set.
  uint32_t video_signal_type_present_flag;
  // The source value is read only to learn which fields follow it; copying it could leave the flag
  // clear in front of the colour fields written below.
  RETURN_FALSE_ON_FAIL(source->ReadBits(&bits_tmp, 1));
  video_signal_type_present_flag = bits_tmp;
  RETURN_FALSE_ON_FAIL(destination->WriteBits(1, 1));
  // The growth depends on what the source had: 0 bits if a colour description was present, 24 if
  // only the signal type was, and 29 if neither was. The fields behind it can therefore land on
  // another bit alignment.
  if (video_signal_type_present_flag) {
    // video_format.
    COPY_BITS(source, destination, bits_tmp, 3);
    // video_full_range_flag is replaced.
    RETURN_FALSE_ON_FAIL(source->ConsumeBits(1));
    RETURN_FALSE_ON_FAIL(destination->WriteBits(full, 1));
    // colour_description_present_flag: always written as set.
    uint32_t colour_description_present_flag;
    RETURN_FALSE_ON_FAIL(source->ReadBits(&bits_tmp, 1));
    colour_description_present_flag = bits_tmp;
    RETURN_FALSE_ON_FAIL(destination->WriteBits(1, 1));
    if (colour_description_present_flag) {
      // The old colour_primaries, transfer_characteristics and
      // matrix_coefficients are replaced.
      RETURN_FALSE_ON_FAIL(source->ConsumeBits(24));
    }
    RETURN_FALSE_ON_FAIL(destination->WriteBits(static_cast<uint8_t>(primary_id), 8));
    RETURN_FALSE_ON_FAIL(destination->WriteBits(static_cast<uint8_t>(transfer_id), 8));
    RETURN_FALSE_ON_FAIL(destination->WriteBits(static_cast<uint8_t>(matrix_id), 8));
  } else {
    RETURN_FALSE_ON_FAIL(destination->WriteBits(5, 3));  // unspecified
    RETURN_FALSE_ON_FAIL(destination->WriteBits(full, 1));
    RETURN_FALSE_ON_FAIL(destination->WriteBits(1, 1));
    RETURN_FALSE_ON_FAIL(destination->WriteBits(static_cast<uint8_t>(primary_id), 8));
    RETURN_FALSE_ON_FAIL(destination->WriteBits(static_cast<uint8_t>(transfer_id), 8));
    RETURN_FALSE_ON_FAIL(destination->WriteBits(static_cast<uint8_t>(matrix_id), 8));
  }

  // chroma_loc_info_present_flag.
  uint32_t chroma_loc_info_present_flag;
  COPY_BITS(source, destination, bits_tmp, 1);
  chroma_loc_info_present_flag = bits_tmp;
  if (chroma_loc_info_present_flag == 1) {
    // chroma_sample_loc_type_(top|bottom)_field.
    COPY_EXP_GOLOMB(source, destination, golomb_tmp);
    COPY_EXP_GOLOMB(source, destination, golomb_tmp);
  }
  // timing_info_present_flag.
  uint32_t timing_info_present_flag;
  COPY_BITS(source, destination, bits_tmp, 1);
  timing_info_present_flag = bits_tmp;
  if (timing_info_present_flag == 1) {
    // num_units_in_tick, time_scale, fixed_frame_rate_flag.
    COPY_BITS(source, destination, bits_tmp, 32);
    COPY_BITS(source, destination, bits_tmp, 32);
    COPY_BITS(source, destination, bits_tmp, 1);
  }
  // This flag and the VCL one get variables of their own because both are needed again after the
  // HRD blocks, when bits_tmp would have been overwritten.
  uint32_t nal_hrd_parameters_present_flag;
  COPY_BITS(source, destination, nal_hrd_parameters_present_flag, 1);
  if (nal_hrd_parameters_present_flag == 1) {
    RETURN_FALSE_ON_FAIL(CopyHrdParameters(source, destination));
  }
  uint32_t vcl_hrd_parameters_present_flag;
  COPY_BITS(source, destination, vcl_hrd_parameters_present_flag, 1);
  if (vcl_hrd_parameters_present_flag == 1) {
    RETURN_FALSE_ON_FAIL(CopyHrdParameters(source, destination));
  }
  // The flag occurs once even when both HRD blocks are present, so it is copied here and not in
  // CopyHrdParameters.
  if (nal_hrd_parameters_present_flag == 1 ||
      vcl_hrd_parameters_present_flag == 1) {
    // low_delay_hrd_flag.
    COPY_BITS(source, destination, bits_tmp, 1);
  }
  // pic_struct_present_flag.
  COPY_BITS(source, destination, bits_tmp, 1);

  // bitstream_restriction_flag: always written as set.
  uint32_t bitstream_restriction_flag;
  RETURN_FALSE_ON_FAIL(source->ReadBits(&bitstream_restriction_flag, 1));
  RETURN_FALSE_ON_FAIL(destination->WriteBits(1, 1));
  if (bitstream_restriction_flag == 0) {
    RETURN_FALSE_ON_FAIL(AddBitstreamRestriction(destination, sps.max_num_ref_frames));
  } else {
    // motion_vectors_over_pic_boundaries_flag.
    COPY_BITS(source, destination, bits_tmp, 1);
    // max_bytes_per_pic_denom, max_bits_per_mb_denom,
    // log2_max_mv_length_horizontal, log2_max_mv_length_vertical.
    COPY_EXP_GOLOMB(source, destination, golomb_tmp);
    COPY_EXP_GOLOMB(source, destination, golomb_tmp);
    COPY_EXP_GOLOMB(source, destination, golomb_tmp);
    COPY_EXP_GOLOMB(source, destination, golomb_tmp);
    uint32_t max_num_reorder_frames;
    uint32_t max_dec_frame_buffering;
    // Both values are read before either is written, since the choice below depends on the pair.
    RETURN_FALSE_ON_FAIL(source->ReadExponentialGolomb(&max_num_reorder_frames));
    RETURN_FALSE_ON_FAIL(source->ReadExponentialGolomb(&max_dec_frame_buffering));
    // With 3 reference frames, the pair (0, 2) is kept, while (0, 4) and (1, 3) both become (0,
    // 3). A smaller buffer size is thus not raised.
    if (max_num_reorder_frames == 0 &&
        max_dec_frame_buffering <= sps.max_num_ref_frames) {
      RTC_LOG(LS_INFO) << "VUI bitstream already contains an optimal VUI.";
      RETURN_FALSE_ON_FAIL(destination->WriteExponentialGolomb(max_num_reorder_frames));
      RETURN_FALSE_ON_FAIL(destination->WriteExponentialGolomb(max_dec_frame_buffering));
    } else {
      RETURN_FALSE_ON_FAIL(destination->WriteExponentialGolomb(0));
      RETURN_FALSE_ON_FAIL(destination->WriteExponentialGolomb(sps.max_num_ref_frames));
    }
  }
  *out_vui_rewritten = kSpsRewritten;
  return true;
}

// The caller must have written bitstream_restriction_flag as 1 first. Only the last value varies;
// the ones before it take 26 bits, so one reference frame gives 29 bits in total.
bool SpsVuiRewriter::AddBitstreamRestriction(rtc::BitBufferWriter* destination,
                                             uint32_t max_num_ref_frames) {
  // motion_vectors_over_pic_boundaries_flag.
  RETURN_FALSE_ON_FAIL(destination->WriteBits(1, 1));
  // max_bytes_per_pic_denom.
  RETURN_FALSE_ON_FAIL(destination->WriteExponentialGolomb(2));
  // max_bits_per_mb_denom.
  RETURN_FALSE_ON_FAIL(destination->WriteExponentialGolomb(1));
  // log2_max_mv_length_horizontal, log2_max_mv_length_vertical.
  RETURN_FALSE_ON_FAIL(destination->WriteExponentialGolomb(16));
  RETURN_FALSE_ON_FAIL(destination->WriteExponentialGolomb(16));
  // max_num_reorder_frames.
  RETURN_FALSE_ON_FAIL(destination->WriteExponentialGolomb(0));
  // max_dec_frame_buffering.
  RETURN_FALSE_ON_FAIL(destination->WriteExponentialGolomb(max_num_ref_frames));
  return true;
}

// Expects both cursors just behind an HRD presence flag and copies one block unchanged. The fields
// still have to be parsed, because the block's length depends on its count and on Exp-Golomb
// codes.
bool SpsVuiRewriter::CopyHrdParameters(rtc::BitBuffer* source,
                                       rtc::BitBufferWriter* destination) {
  uint32_t golomb_tmp;
  uint32_t bits_tmp;
  // cbp_cnt_minus1.
  uint32_t cbp_cnt_minus1;
  COPY_EXP_GOLOMB(source, destination, cbp_cnt_minus1);
  // bit_rate_scale and cpb_size_scale.
  COPY_BITS(source, destination, bits_tmp, 8);
  // The stored count is one less than the number of entries, so 0 still means one pass. A huge
  // count in damaged input ends when the source runs out of bits and a read fails.
  for (size_t i = 0; i <= cbp_cnt_minus1; ++i) {
    // bit_rate_value_minus1 and cpb_size_value_minus1.
    COPY_EXP_GOLOMB(source, destination, golomb_tmp);
    COPY_EXP_GOLOMB(source, destination, golomb_tmp);
    // cbr_flag.
    COPY_BITS(source, destination, bits_tmp, 1);
  }
  // initial_cpb_removal_delay_length_minus1, cpb_removal_delay_length_minus1,
  // dpb_output_delay_length_minus1, time_offset_length.
  COPY_BITS(source, destination, bits_tmp, 5);
  COPY_BITS(source, destination, bits_tmp, 5);
  COPY_BITS(source, destination, bits_tmp, 5);
  COPY_BITS(source, destination, bits_tmp, 5);
  return true;
}

bool SpsVuiRewriter::CopyRemainingBits(rtc::BitBuffer* source,
                                       rtc::BitBufferWriter* destination,
                                       uint64_t bit_count) {
  uint32_t bits_tmp;
  // The part that is not a whole number of bytes first.
  const size_t misaligned_bits = bit_count % 8;
  // The remainder refers to the count and not to the cursor positions, which may lie anywhere in a
  // byte. For 77 bits this moves 5, and the loop then moves 32, 32 and 8; a count of 0 moves
  // nothing.
  if (misaligned_bits > 0) {
    COPY_BITS(source, destination, bits_tmp, misaligned_bits);
  }
  uint64_t remaining = bit_count - misaligned_bits;
  while (remaining > 0) {
    const size_t count = static_cast<size_t>(std::min<uint64_t>(32u, remaining));
    COPY_BITS(source, destination, bits_tmp, count);
    remaining -= count;
  }
  return true;
}

#undef COPY_BITS
#undef COPY_EXP_GOLOMB
#undef RETURN_FALSE_ON_FAIL
// clang-format on

}  // namespace webrtc
