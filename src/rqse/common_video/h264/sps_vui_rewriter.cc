/*
 * Reads H.264 and H.265 sequence parameter sets bit by bit, and rewrites an H.264 one so that its
 * VUI announces no frame reordering, which lets a decoder output frames without holding them back.
 * Input is first unescaped to RBSP, and bit positions refer to that copy. ReadH264UpToVui stops
 * just behind vui_parameters_present_flag, and the rewriter continues with the same reader: it
 * copies the bits before the flag, writes a new VUI, copies the tail, pads and escapes. Fields
 * follow each other without markers, so skipping one with a wrong width would shift those behind
 * it.
 */
#include "rqse/common_video/h264/sps_vui_rewriter.h"

#include <algorithm>
#include <climits>

#include "base/rtc_base/checks.h"
#include "base/rtc_base/logging.h"
#include "rqse/common_video/h264/h264_bitstream_parser.h"

namespace webrtc_qos {

namespace {

// Picture sizes are computed in 64 bits and must stay positive and within
// int: an SPS whose sizes overflow or whose crops eat the picture is
// refused rather than reported with a wrapped size.
bool PictureSize(int64_t width, int64_t height, SpsInfo* sps) {
  // The range is tested before the casts, and sps is written only when both sizes pass.
  if (width <= 0 || height <= 0 || width > INT32_MAX || height > INT32_MAX)
    return false;
  sps->width = static_cast<uint32_t>(width);
  sps->height = static_cast<uint32_t>(height);
  return true;
}

// These profiles carry chroma format, bit depth and scaling fields right after the SPS id; for
// other profiles the next field is log2_max_frame_num_minus4. A profile on the wrong side of this
// list would make the remaining fields decode from the wrong bits.
bool IsHighProfile(uint32_t profile_idc) {
  switch (profile_idc) {
    case 100:
    case 110:
    case 122:
    case 244:
    case 44:
    case 83:
    case 86:
    case 118:
    case 128:
    case 138:
    case 139:
    case 134:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Expects r at profile_idc, with the NAL header already removed. On success r stands directly
// behind vui_parameters_present_flag, and ParseAndRewriteSps depends on that position; on failure
// the position has no meaning.
std::optional<SpsInfo> SpsReader::ReadH264UpToVui(rtc::BitBuffer* r) {
  SpsInfo sps;
  uint32_t profile_idc;
  uint32_t bits;
  uint32_t golomb;
  if (!r->ReadBits(&profile_idc, 8) || !r->ConsumeBytes(2) ||
      !r->ReadExponentialGolomb(&sps.seq_parameter_set_id)) {
    return std::nullopt;
  }
  // Profiles without the field have 4:2:0 chroma, which is format 1, and the crop computation
  // below relies on this default.
  uint32_t chroma_format_idc = 1;
  if (IsHighProfile(profile_idc)) {
    if (!r->ReadExponentialGolomb(&chroma_format_idc))
      return std::nullopt;
    if (chroma_format_idc == 3 &&
        !r->ReadBits(&sps.separate_colour_plane_flag, 1)) {
      return std::nullopt;
    }
    uint32_t scaling_matrix_present;
    if (!r->ReadExponentialGolomb(&golomb) ||  // bit_depth_luma_minus8
        !r->ReadExponentialGolomb(&golomb) ||  // bit_depth_chroma_minus8
        !r->ConsumeBits(1) ||  // qpprime_y_zero_transform_bypass_flag
        !r->ReadBits(&scaling_matrix_present, 1)) {
      return std::nullopt;
    }
    if (scaling_matrix_present) {
      // The count of list flags depends on the chroma format: 4:4:4 has four more. A matrix whose
      // list flags are all 0 carries no list data and is still accepted.
      const int lists = chroma_format_idc == 3 ? 12 : 8;
      for (int i = 0; i < lists; ++i) {
        if (!r->ReadBits(&bits, 1))
          return std::nullopt;
        if (bits) {
          RTC_LOG(LS_WARNING)
              << "<RQSE> SPS contains scaling lists, which are unsupported.";
          return std::nullopt;
        }
      }
    }
  }
  if (!r->ReadExponentialGolomb(&sps.log2_max_frame_num_minus4) ||
      !r->ReadExponentialGolomb(&sps.pic_order_cnt_type)) {
    return std::nullopt;
  }
  // Type 0 carries one field and type 1 a longer group; for other values nothing is read here.
  if (sps.pic_order_cnt_type == 0) {
    if (!r->ReadExponentialGolomb(&sps.log2_max_pic_order_cnt_lsb_minus4))
      return std::nullopt;
  } else if (sps.pic_order_cnt_type == 1) {
    int32_t ignored;
    uint32_t cycle;
    if (!r->ReadBits(&sps.delta_pic_order_always_zero_flag, 1) ||
        !r->ReadSignedExponentialGolomb(&ignored) ||
        !r->ReadSignedExponentialGolomb(&ignored) ||
        !r->ReadExponentialGolomb(&cycle)) {
      return std::nullopt;
    }
    // The count comes from the stream and has no bound of its own, but each pass consumes at least
    // one bit, so a huge count ends with a failed read.
    for (uint32_t i = 0; i < cycle; ++i) {
      if (!r->ReadSignedExponentialGolomb(&ignored))
        return std::nullopt;
    }
  }
  uint32_t width_mbs_minus1;
  uint32_t height_map_units_minus1;
  if (!r->ReadExponentialGolomb(&sps.max_num_ref_frames) ||
      !r->ConsumeBits(1) ||  // gaps_in_frame_num_value_allowed_flag
      !r->ReadExponentialGolomb(&width_mbs_minus1) ||
      !r->ReadExponentialGolomb(&height_map_units_minus1) ||
      !r->ReadBits(&sps.frame_mbs_only_flag, 1)) {
    return std::nullopt;
  }
  // This bit exists only when the picture may be coded as fields; reading it for a frame-only
  // stream would shift the cropping data.
  if (!sps.frame_mbs_only_flag && !r->ConsumeBits(1))  // mb_adaptive...
    return std::nullopt;
  uint32_t cropping;
  if (!r->ConsumeBits(1) ||  // direct_8x8_inference_flag
      !r->ReadBits(&cropping, 1)) {
    return std::nullopt;
  }
  uint32_t left = 0, right = 0, top = 0, bottom = 0;
  if (cropping &&
      (!r->ReadExponentialGolomb(&left) || !r->ReadExponentialGolomb(&right) ||
       !r->ReadExponentialGolomb(&top) || !r->ReadExponentialGolomb(&bottom))) {
    return std::nullopt;
  }
  if (!r->ReadBits(&sps.vui_parameters_present_flag, 1))
    return std::nullopt;

  // Crop offsets are in chroma samples, and vertically in field lines when
  // the picture may be coded as fields (2 - frame_mbs_only_flag), for every
  // chroma format: an interlaced 4:2:0 offset counts four lines.
  int64_t crop_x = int64_t{left} + right;
  int64_t crop_y = (int64_t{top} + bottom) * (2 - sps.frame_mbs_only_flag);
  // Monochrome and separately coded colour planes keep a crop unit of one sample. 4:2:0 doubles
  // both directions, 4:2:2 only the horizontal one, and 4:4:4 neither.
  if (!sps.separate_colour_plane_flag && chroma_format_idc != 0) {
    if (chroma_format_idc == 1 || chroma_format_idc == 2)
      crop_x *= 2;
    if (chroma_format_idc == 1)
      crop_y *= 2;
  }
  // A 1080-line frame-only 4:2:0 stream has width_mbs_minus1 119, height_map_units_minus1 67 and a
  // bottom crop of 4: the width is 16 * 120 = 1920, crop_y is 4 * 1 * 2 = 8, and the height is 16
  // * 1 * 68 - 8 = 1080. With fields allowed, a map unit spans two macroblock rows, hence the
  // factor 2 - frame_mbs_only_flag.
  const int64_t width = 16 * (int64_t{width_mbs_minus1} + 1) - crop_x;
  const int64_t height = 16 * (2 - int64_t{sps.frame_mbs_only_flag}) *
                             (int64_t{height_map_units_minus1} + 1) -
                         crop_y;
  if (!PictureSize(width, height, &sps))
    return std::nullopt;
  return sps;
}

// Takes the SPS payload from profile_idc on, without a NAL header. The VUI body is not examined,
// so a damaged VUI does not make this fail.
std::optional<SpsInfo> SpsReader::ReadH264(const uint8_t* data, size_t length) {
  const std::vector<uint8_t> rbsp = H264::UnescapeRbsp(data, length);
  rtc::BitBuffer reader(rbsp.data(), rbsp.size());
  return ReadH264UpToVui(&reader);
}

namespace {

// Moves r past the H.265 scaling lists without keeping them; the fields behind them can be found
// only by decoding each code on the way.
bool SkipScalingListData(rtc::BitBuffer* r) {
  uint32_t flag;
  uint32_t golomb;
  int32_t ignored;
  for (int size_id = 0; size_id < 4; ++size_id) {
    // The largest size has just two lists, matrix ids 0 and 3, while the smaller sizes have six.
    for (int matrix_id = 0; matrix_id < 6;
         matrix_id += (size_id == 3) ? 3 : 1) {
      if (!r->ReadBits(&flag, 1))
        return false;
      if (!flag) {
        if (!r->ReadExponentialGolomb(&golomb))  // pred_matrix_id_delta
          return false;
        continue;
      }
      // Gives 16 coefficients for size 0 and 64 for the others: size 2 would compute 256 but is
      // capped, because larger matrices are coded as an 8x8 list plus one separate DC value, read
      // on the next line.
      const int coefficients = std::min(64, 1 << (4 + 2 * size_id));
      if (size_id > 1 && !r->ReadSignedExponentialGolomb(&ignored))
        return false;
      for (int i = 0; i < coefficients; ++i) {
        if (!r->ReadSignedExponentialGolomb(&ignored))
          return false;
      }
    }
  }
  return true;
}

// One st_ref_pic_set of an SPS. False only for a set beyond the record's
// bounds (the SPS is then refused); a read that runs out of bits ends the
// set where it stands.
bool ReadShortTermRefPicSetBody(rtc::BitBuffer* r, uint32_t idx, SpsInfo* sps) {
  SpsInfo::ShortTermRefPicSet& set = sps->short_term_ref_pic_sets[idx];
  uint32_t inter = 0;
  // Set 0 has no predecessor to predict from, so its flag is not in the stream and it is read as
  // an explicit set.
  if (idx != 0 && !r->ReadBits(&inter, 1))
    return true;
  if (inter) {
    const SpsInfo::ShortTermRefPicSet& ref =
        sps->short_term_ref_pic_sets[idx - 1];
    uint32_t sign, abs_minus1;
    if (!r->ReadBits(&sign, 1) || !r->ReadExponentialGolomb(&abs_minus1))
      return true;
    // Sign 1 with abs_minus1 0 gives -1, and sign 0 with abs_minus1 2 gives 3. The result is never
    // 0, and 64 bits hold the full range of the code.
    const int64_t delta_rps =
        (1 - 2 * int64_t{sign}) * (int64_t{abs_minus1} + 1);
    bool use_delta[SpsInfo::kMaxPicsPerSet + 1] = {};
    // One entry for each picture of the reference set, negatives first and then positives, plus a
    // last one for the reference set's own picture, whose distance is delta_rps itself. That is
    // why the array has kMaxPicsPerSet + 1 places.
    for (uint32_t j = 0; j <= ref.num_delta_pocs; ++j) {
      uint32_t used, use = 1;
      if (!r->ReadBits(&used, 1))
        return true;
      // The second bit is coded only when the first is 0; otherwise the picture is kept, as the
      // initial 1 says.
      if (!used && !r->ReadBits(&use, 1))
        return true;
      use_delta[j] = use != 0;
    }
    uint32_t i = 0;
    // Both passes append through this lambda and share i, which must be reset between them. Its
    // false result makes the whole SPS be refused instead of writing beyond the array.
    auto add = [&](int32_t* out, int64_t poc) {
      if (i >= SpsInfo::kMaxPicsPerSet)
        return false;
      out[i++] = static_cast<int32_t>(poc);
      return true;
    };
    // The three steps visit candidates from nearest to farthest, so the list stays ordered by
    // distance. With reference negatives {-1, -3}, no positives, delta_rps -1 and all entries
    // kept, delta_rps gives -1, then the old negatives give -2 and -4, so the new list is {-1, -2,
    // -4}.
    for (int j = static_cast<int>(ref.num_positive_pics) - 1; j >= 0; --j) {
      const int64_t poc = ref.delta_poc_s1[j] + delta_rps;
      if (poc < 0 && use_delta[ref.num_negative_pics + j] &&
          !add(set.delta_poc_s0, poc))
        return false;
    }
    if (delta_rps < 0 && use_delta[ref.num_delta_pocs] &&
        !add(set.delta_poc_s0, delta_rps))
      return false;
    for (uint32_t j = 0; j < ref.num_negative_pics; ++j) {
      const int64_t poc = ref.delta_poc_s0[j] + delta_rps;
      if (poc < 0 && use_delta[j] && !add(set.delta_poc_s0, poc))
        return false;
    }
    set.num_negative_pics = i;
    i = 0;
    // The mirror image of the first pass: shifted negatives that became positive come first, from
    // the last index down, then delta_rps, then the shifted positives.
    for (int j = static_cast<int>(ref.num_negative_pics) - 1; j >= 0; --j) {
      const int64_t poc = ref.delta_poc_s0[j] + delta_rps;
      if (poc > 0 && use_delta[j] && !add(set.delta_poc_s1, poc))
        return false;
    }
    if (delta_rps > 0 && use_delta[ref.num_delta_pocs] &&
        !add(set.delta_poc_s1, delta_rps))
      return false;
    for (uint32_t j = 0; j < ref.num_positive_pics; ++j) {
      const int64_t poc = ref.delta_poc_s1[j] + delta_rps;
      if (poc > 0 && use_delta[ref.num_negative_pics + j] &&
          !add(set.delta_poc_s1, poc))
        return false;
    }
    set.num_positive_pics = i;
  } else {
    uint32_t negative, positive;
    if (!r->ReadExponentialGolomb(&negative) ||
        !r->ReadExponentialGolomb(&positive))
      return true;
    // The sum is taken in 64 bits, so two huge counts cannot wrap to a small one. It is checked
    // before the loops because they index fixed arrays by these counts.
    if (int64_t{negative} + positive > SpsInfo::kMaxPicsPerSet)
      return false;
    uint32_t delta_minus1, used;
    int64_t poc = 0;
    for (uint32_t i = 0; i < negative; ++i) {
      if (!r->ReadExponentialGolomb(&delta_minus1) || !r->ReadBits(&used, 1))
        return true;
      // Distances are coded as steps from the previous picture, minus one: codes 0 and 1 give -1
      // and then -3. The count grows with each stored entry, so a set cut short counts only the
      // pictures that were read.
      poc -= int64_t{delta_minus1} + 1;
      set.delta_poc_s0[i] = static_cast<int32_t>(poc);
      set.num_negative_pics = i + 1;
    }
    poc = 0;
    for (uint32_t i = 0; i < positive; ++i) {
      if (!r->ReadExponentialGolomb(&delta_minus1) || !r->ReadBits(&used, 1))
        return true;
      poc += int64_t{delta_minus1} + 1;
      set.delta_poc_s1[i] = static_cast<int32_t>(poc);
      set.num_positive_pics = i + 1;
    }
  }
  return true;
}

bool ReadShortTermRefPicSet(rtc::BitBuffer* r, uint32_t idx, SpsInfo* sps) {
  const bool in_bounds = ReadShortTermRefPicSetBody(r, idx, sps);
  // Also for a set cut short: the next set may predict from this one, and
  // a predicted set holds at most 16 pictures in all, as an explicit one.
  SpsInfo::ShortTermRefPicSet& set = sps->short_term_ref_pic_sets[idx];
  // The next set uses this total to know how many flags to read and where the entry for delta_rps
  // lies. The limit is tested here too because the lambda bounds each list alone: 10 negatives and
  // 10 positives pass it, yet make 20.
  set.num_delta_pocs = set.num_negative_pics + set.num_positive_pics;
  return in_bounds && set.num_delta_pocs <= SpsInfo::kMaxPicsPerSet;
}

}  // namespace

// Takes the payload behind the two-byte H.265 NAL header. Reading ends at the VUI flag, so the VUI
// itself is neither kept nor checked.
std::optional<SpsInfo> SpsReader::ReadH265(const uint8_t* data, size_t length) {
  const std::vector<uint8_t> rbsp = H264::UnescapeRbsp(data, length);
  rtc::BitBuffer reader(rbsp.data(), rbsp.size());
  rtc::BitBuffer* r = &reader;
  SpsInfo sps;
  uint32_t bits;
  uint32_t golomb;

  uint32_t first_byte;
  // The 12 skipped bytes are the general profile part, 11 bytes, and the general level, 1 byte.
  // The sub-layer count lies in bits 1 to 3 of the first byte.
  if (!r->ReadBits(&first_byte, 8) || !r->ConsumeBytes(12))
    return std::nullopt;
  const uint32_t max_sub_layers_minus1 = (first_byte >> 1) & 0x7;
  bool profile_present[8] = {};
  bool level_present[8] = {};
  for (uint32_t i = 0; i < max_sub_layers_minus1; ++i) {
    uint32_t p, l;
    if (!r->ReadBits(&p, 1) || !r->ReadBits(&l, 1))
      return std::nullopt;
    profile_present[i] = p;
    level_present[i] = l;
  }
  // With sub-layers present, the flag pairs are filled up to eight: a value of 2 means two real
  // pairs and six padding pairs, 16 bits in all. With none, neither flags nor padding exist.
  if (max_sub_layers_minus1 > 0) {
    for (uint32_t i = max_sub_layers_minus1; i < 8; ++i) {
      if (!r->ConsumeBits(2))
        return std::nullopt;
    }
  }
  // The sub-layer data starts only after all the flags, which is why they were collected in arrays
  // first.
  for (uint32_t i = 0; i < max_sub_layers_minus1; ++i) {
    if ((profile_present[i] && !r->ConsumeBytes(11)) ||
        (level_present[i] && !r->ConsumeBytes(1))) {
      return std::nullopt;
    }
  }

  uint32_t pic_width, pic_height, conformance;
  if (!r->ReadExponentialGolomb(&sps.sps_seq_parameter_set_id) ||
      !r->ReadExponentialGolomb(&sps.chroma_format_idc) ||
      sps.chroma_format_idc > 3) {
    return std::nullopt;
  }
  if (sps.chroma_format_idc == 3 &&
      !r->ReadBits(&sps.separate_colour_plane_flag, 1)) {
    return std::nullopt;
  }
  if (!r->ReadExponentialGolomb(&pic_width) ||
      !r->ReadExponentialGolomb(&pic_height) || !r->ReadBits(&conformance, 1)) {
    return std::nullopt;
  }
  uint32_t left = 0, right = 0, top = 0, bottom = 0;
  if (conformance &&
      (!r->ReadExponentialGolomb(&left) || !r->ReadExponentialGolomb(&right) ||
       !r->ReadExponentialGolomb(&top) || !r->ReadExponentialGolomb(&bottom))) {
    return std::nullopt;
  }
  // Window offsets are in chroma samples: SubWidthC x SubHeightC.
  const uint32_t chroma_array_type =
      sps.separate_colour_plane_flag ? 0 : sps.chroma_format_idc;
  const int64_t sub_width =
      (chroma_array_type == 1 || chroma_array_type == 2) ? 2 : 1;
  const int64_t sub_height = chroma_array_type == 1 ? 2 : 1;
  if (!PictureSize(int64_t{pic_width} - sub_width * (int64_t{left} + right),
                   int64_t{pic_height} - sub_height * (int64_t{top} + bottom),
                   &sps)) {
    return std::nullopt;
  }

  uint32_t ordering_info;
  if (!r->ReadExponentialGolomb(&golomb) ||  // bit_depth_luma_minus8
      !r->ReadExponentialGolomb(&golomb) ||  // bit_depth_chroma_minus8
      !r->ReadExponentialGolomb(&sps.log2_max_pic_order_cnt_lsb_minus4) ||
      sps.log2_max_pic_order_cnt_lsb_minus4 > 12 ||
      !r->ReadBits(&ordering_info, 1)) {
    return std::nullopt;
  }
  // Without ordering_info only the highest sub-layer's three values are coded. For
  // max_sub_layers_minus1 of 2 that is one round instead of three.
  for (uint32_t i = ordering_info ? 0 : max_sub_layers_minus1;
       i <= max_sub_layers_minus1; ++i) {
    for (int k = 0; k < 3; ++k) {
      if (!r->ReadExponentialGolomb(&golomb))
        return std::nullopt;
    }
  }
  uint32_t min_cb_minus3, diff_max_min;
  // The 64-bit sum keeps huge codes from wrapping, and the limit of 6 keeps the shift below at 64
  // or less: codes 0 and 3 give 1 << 6 = 64.
  if (!r->ReadExponentialGolomb(&min_cb_minus3) ||
      !r->ReadExponentialGolomb(&diff_max_min) ||
      int64_t{min_cb_minus3} + 3 + diff_max_min > 6) {
    return std::nullopt;
  }
  sps.ctb_size = 1u << (min_cb_minus3 + 3 + diff_max_min);
  sps.pic_width_in_ctbs = (sps.width + sps.ctb_size - 1) / sps.ctb_size;
  sps.pic_height_in_ctbs = (sps.height + sps.ctb_size - 1) / sps.ctb_size;

  for (int k = 0; k < 4; ++k) {
    if (!r->ReadExponentialGolomb(&golomb))
      return std::nullopt;
  }
  if (!r->ReadBits(&bits, 1))  // scaling_list_enabled_flag
    return std::nullopt;
  if (bits) {
    if (!r->ReadBits(&bits, 1))  // sps_scaling_list_data_present_flag
      return std::nullopt;
    if (bits && !SkipScalingListData(r))
      return std::nullopt;
  }
  uint32_t pcm;
  if (!r->ConsumeBits(1) ||  // amp_enabled_flag
      !r->ReadBits(&sps.sample_adaptive_offset_enabled_flag, 1) ||
      !r->ReadBits(&pcm, 1)) {
    return std::nullopt;
  }
  if (pcm && (!r->ConsumeBits(8) || !r->ReadExponentialGolomb(&golomb) ||
              !r->ReadExponentialGolomb(&golomb) || !r->ConsumeBits(1))) {
    return std::nullopt;
  }

  // The count is limited before it sizes the vector, so a corrupt code cannot request a huge
  // allocation.
  if (!r->ReadExponentialGolomb(&sps.num_short_term_ref_pic_sets) ||
      sps.num_short_term_ref_pic_sets > SpsInfo::kMaxShortTermRefPicSets) {
    return std::nullopt;
  }
  // Sized once before the loop: reading set i holds references to sets i and i - 1, which growing
  // the vector would invalidate.
  sps.short_term_ref_pic_sets.resize(sps.num_short_term_ref_pic_sets);
  for (uint32_t i = 0; i < sps.num_short_term_ref_pic_sets; ++i) {
    if (!ReadShortTermRefPicSet(r, i, &sps))
      return std::nullopt;
  }

  if (!r->ReadBits(&sps.long_term_ref_pics_present_flag, 1))
    return std::nullopt;
  if (sps.long_term_ref_pics_present_flag) {
    if (!r->ReadExponentialGolomb(&sps.num_long_term_ref_pics_sps) ||
        sps.num_long_term_ref_pics_sps > SpsInfo::kMaxLongTermRefPics) {
      return std::nullopt;
    }
    for (uint32_t i = 0; i < sps.num_long_term_ref_pics_sps; ++i) {
      // Skips the picture order count bits, whose width is log2_max_pic_order_cnt_lsb_minus4 + 4,
      // and keeps only the flag behind them.
      if (!r->ConsumeBits(sps.log2_max_pic_order_cnt_lsb_minus4 + 4) ||
          !r->ReadBits(&bits, 1)) {
        return std::nullopt;
      }
      sps.used_by_curr_pic_lt_sps_flag.push_back(static_cast<uint8_t>(bits));
    }
  }
  uint32_t vui;
  if (!r->ReadBits(&sps.sps_temporal_mvp_enabled_flag, 1) ||
      !r->ConsumeBits(1) ||  // strong_intra_smoothing_enabled_flag
      !r->ReadBits(&vui, 1)) {
    return std::nullopt;
  }
  return sps;
}

namespace {

// A failed read or write logs the step, the line and the operation.
#define RQSE_RETURN_FALSE_ON_FAIL(step, op)                             \
  do {                                                                  \
    if (!(op)) {                                                        \
      RTC_LOG(LS_ERROR) << "<RQSE> " << step << ":  (line:" << __LINE__ \
                        << ") FAILED: " #op;                            \
      return false;                                                     \
    }                                                                   \
  } while (0)

// Both copy macros expect variables named source and destination in a function that returns bool,
// since a failure returns from that function. A count may be at most 32, the size of value_. The
// do/while form lets them serve as the body of an unbraced if.
#define COPY_BITS(step, count)                                              \
  do {                                                                      \
    uint32_t value_;                                                        \
    RQSE_RETURN_FALSE_ON_FAIL(step, source->ReadBits(&value_, count));      \
    RQSE_RETURN_FALSE_ON_FAIL(step, destination->WriteBits(value_, count)); \
  } while (0)

#define COPY_UE(step)                                                        \
  do {                                                                       \
    uint32_t value_;                                                         \
    RQSE_RETURN_FALSE_ON_FAIL(step, source->ReadExponentialGolomb(&value_)); \
    RQSE_RETURN_FALSE_ON_FAIL(step,                                          \
                              destination->WriteExponentialGolomb(value_));  \
  } while (0)

// Writes the restriction fields that follow bitstream_restriction_flag; the caller has already
// written the flag itself. Zero reorder frames is the purpose of the rewrite, and the buffering
// equals the reference frame count because the decoder must still hold its references.
bool AddBitstreamRestriction(rtc::BitBufferWriter* destination,
                             uint32_t max_num_ref_frames) {
  static constexpr char kStep[] = "AddBitstreamRestriction";
  // motion_vectors_over_pic_boundaries_flag
  RQSE_RETURN_FALSE_ON_FAIL(kStep, destination->WriteBits(1, 1));
  // max_bytes_per_pic_denom, max_bits_per_mb_denom
  RQSE_RETURN_FALSE_ON_FAIL(kStep, destination->WriteExponentialGolomb(2));
  RQSE_RETURN_FALSE_ON_FAIL(kStep, destination->WriteExponentialGolomb(1));
  // log2_max_mv_length_horizontal and _vertical
  RQSE_RETURN_FALSE_ON_FAIL(kStep, destination->WriteExponentialGolomb(16));
  RQSE_RETURN_FALSE_ON_FAIL(kStep, destination->WriteExponentialGolomb(16));
  // max_num_reorder_frames, max_dec_frame_buffering
  RQSE_RETURN_FALSE_ON_FAIL(kStep, destination->WriteExponentialGolomb(0));
  RQSE_RETURN_FALSE_ON_FAIL(
      kStep, destination->WriteExponentialGolomb(max_num_ref_frames));
  return true;
}

// Copies one HRD block unchanged, field by field, because its length is known only by decoding it.
bool CopyHrdParameters(rtc::BitBuffer* source,
                       rtc::BitBufferWriter* destination) {
  static constexpr char kStep[] = "CopyHrdParameters";
  uint32_t cpb_cnt_minus1;
  RQSE_RETURN_FALSE_ON_FAIL(kStep,
                            source->ReadExponentialGolomb(&cpb_cnt_minus1));
  RQSE_RETURN_FALSE_ON_FAIL(
      kStep, destination->WriteExponentialGolomb(cpb_cnt_minus1));
  COPY_BITS(kStep, 8);  // bit_rate_scale, cpb_size_scale
  // The 64-bit counter can pass even the largest 32-bit count, so the loop condition can become
  // false for every value.
  for (uint64_t i = 0; i <= cpb_cnt_minus1; ++i) {
    COPY_UE(kStep);       // bit_rate_value_minus1
    COPY_UE(kStep);       // cpb_size_value_minus1
    COPY_BITS(kStep, 1);  // cbr_flag
  }
  COPY_BITS(kStep, 20);  // four 5-bit lengths
  return true;
}

enum class VuiOutcome { kRewritten, kAlreadyOptimal };

// Expects source just behind vui_parameters_present_flag and destination just before the place of
// that flag. On kAlreadyOptimal it returns early with destination incomplete, so the caller must
// drop what was written.
bool CopyAndRewriteVui(const SpsInfo& sps,
                       rtc::BitBuffer* source,
                       rtc::BitBufferWriter* destination,
                       VuiOutcome* outcome) {
  static constexpr char kStep[] = "CopyAndRewriteVui";
  *outcome = VuiOutcome::kRewritten;
  // The flag is written as 1 in both cases, since the result has a VUI even when the source has
  // none.
  RQSE_RETURN_FALSE_ON_FAIL(kStep, destination->WriteBits(1, 1));
  if (!sps.vui_parameters_present_flag) {
    // aspect_ratio_info_present_flag to pic_struct_present_flag: absent.
    RQSE_RETURN_FALSE_ON_FAIL(kStep, destination->WriteBits(0, 8));
    RQSE_RETURN_FALSE_ON_FAIL(kStep, destination->WriteBits(1, 1));
    return AddBitstreamRestriction(destination, sps.max_num_ref_frames);
  }
  uint32_t flag;
  // aspect_ratio_info_present_flag
  RQSE_RETURN_FALSE_ON_FAIL(kStep, source->ReadBits(&flag, 1));
  RQSE_RETURN_FALSE_ON_FAIL(kStep, destination->WriteBits(flag, 1));
  if (flag) {
    uint32_t aspect_ratio_idc;
    RQSE_RETURN_FALSE_ON_FAIL(kStep, source->ReadBits(&aspect_ratio_idc, 8));
    RQSE_RETURN_FALSE_ON_FAIL(kStep,
                              destination->WriteBits(aspect_ratio_idc, 8));
    // The value 255 announces an explicit ratio, two 16-bit numbers copied as one 32-bit field.
    if (aspect_ratio_idc == 255)
      COPY_BITS(kStep, 32);  // sar_width, sar_height
  }
  // overscan_info_present_flag, overscan_appropriate_flag
  RQSE_RETURN_FALSE_ON_FAIL(kStep, source->ReadBits(&flag, 1));
  RQSE_RETURN_FALSE_ON_FAIL(kStep, destination->WriteBits(flag, 1));
  if (flag)
    COPY_BITS(kStep, 1);
  // video_signal_type_present_flag
  RQSE_RETURN_FALSE_ON_FAIL(kStep, source->ReadBits(&flag, 1));
  RQSE_RETURN_FALSE_ON_FAIL(kStep, destination->WriteBits(flag, 1));
  if (flag) {
    COPY_BITS(kStep, 4);  // video_format, video_full_range_flag
    uint32_t colour;
    RQSE_RETURN_FALSE_ON_FAIL(kStep, source->ReadBits(&colour, 1));
    RQSE_RETURN_FALSE_ON_FAIL(kStep, destination->WriteBits(colour, 1));
    if (colour)
      COPY_BITS(kStep, 24);
  }
  // chroma_loc_info_present_flag
  RQSE_RETURN_FALSE_ON_FAIL(kStep, source->ReadBits(&flag, 1));
  RQSE_RETURN_FALSE_ON_FAIL(kStep, destination->WriteBits(flag, 1));
  if (flag) {
    COPY_UE(kStep);
    COPY_UE(kStep);
  }
  // timing_info_present_flag
  RQSE_RETURN_FALSE_ON_FAIL(kStep, source->ReadBits(&flag, 1));
  RQSE_RETURN_FALSE_ON_FAIL(kStep, destination->WriteBits(flag, 1));
  if (flag) {
    COPY_BITS(kStep, 32);  // num_units_in_tick
    COPY_BITS(kStep, 32);  // time_scale
    COPY_BITS(kStep, 1);   // fixed_frame_rate_flag
  }
  uint32_t nal_hrd, vcl_hrd;
  RQSE_RETURN_FALSE_ON_FAIL(kStep, source->ReadBits(&nal_hrd, 1));
  RQSE_RETURN_FALSE_ON_FAIL(kStep, destination->WriteBits(nal_hrd, 1));
  if (nal_hrd && !CopyHrdParameters(source, destination))
    return false;
  RQSE_RETURN_FALSE_ON_FAIL(kStep, source->ReadBits(&vcl_hrd, 1));
  RQSE_RETURN_FALSE_ON_FAIL(kStep, destination->WriteBits(vcl_hrd, 1));
  if (vcl_hrd && !CopyHrdParameters(source, destination))
    return false;
  // The low-delay bit is present once if at least one HRD block is, not once per block.
  if (nal_hrd || vcl_hrd)
    COPY_BITS(kStep, 1);  // low_delay_hrd_flag
  COPY_BITS(kStep, 1);    // pic_struct_present_flag

  uint32_t restriction;
  RQSE_RETURN_FALSE_ON_FAIL(kStep, source->ReadBits(&restriction, 1));
  // The output flag is 1 whatever the source says: a missing restriction block is added on the
  // next line, a present one is copied and adjusted below.
  RQSE_RETURN_FALSE_ON_FAIL(kStep, destination->WriteBits(1, 1));
  if (!restriction)
    return AddBitstreamRestriction(destination, sps.max_num_ref_frames);
  COPY_BITS(kStep, 1);  // motion_vectors_over_pic_boundaries_flag
  // The two size denominators and the two motion vector lengths are kept as the stream has them.
  for (int i = 0; i < 4; ++i)
    COPY_UE(kStep);
  uint32_t max_num_reorder_frames, max_dec_frame_buffering;
  RQSE_RETURN_FALSE_ON_FAIL(
      kStep, source->ReadExponentialGolomb(&max_num_reorder_frames));
  RQSE_RETURN_FALSE_ON_FAIL(
      kStep, source->ReadExponentialGolomb(&max_dec_frame_buffering));
  // Both values are read without being written, so they can still be replaced. With 4 reference
  // frames, reorder 0 and buffering 3 are left alone, while reorder 2 and buffering 4 become 0 and
  // 4. A rewritten SPS meets this test, so a second pass changes nothing.
  if (max_num_reorder_frames == 0 &&
      max_dec_frame_buffering <= sps.max_num_ref_frames) {
    RTC_LOG(LS_VERBOSE)
        << "<RQSE> VUI bitstream already contains an optimal VUI.";
    *outcome = VuiOutcome::kAlreadyOptimal;
    return true;
  }
  RQSE_RETURN_FALSE_ON_FAIL(kStep, destination->WriteExponentialGolomb(0));
  RQSE_RETURN_FALSE_ON_FAIL(
      kStep, destination->WriteExponentialGolomb(sps.max_num_ref_frames));
  return true;
}

bool CopyRemainingBits(rtc::BitBuffer* source,
                       rtc::BitBufferWriter* destination) {
  static constexpr char kStep[] = "CopyRemainingBits";
  uint64_t remaining = source->RemainingBitCount();
  uint32_t bits;
  // Taking the odd bits first leaves whole bytes: 45 remaining bits are copied as 5, 32 and 8. The
  // stop bit that ends the RBSP is among them, so it is not written separately.
  const size_t head = remaining % 8;
  if (head > 0) {
    RQSE_RETURN_FALSE_ON_FAIL(kStep, source->ReadBits(&bits, head));
    RQSE_RETURN_FALSE_ON_FAIL(kStep, destination->WriteBits(bits, head));
    remaining -= head;
  }
  while (remaining > 0) {
    const size_t chunk = static_cast<size_t>(std::min<uint64_t>(32, remaining));
    RQSE_RETURN_FALSE_ON_FAIL(kStep, source->ReadBits(&bits, chunk));
    RQSE_RETURN_FALSE_ON_FAIL(kStep, destination->WriteBits(bits, chunk));
    remaining -= chunk;
  }
  return true;
}

#undef COPY_UE
#undef COPY_BITS
#undef RQSE_RETURN_FALSE_ON_FAIL

}  // namespace

// Fills sps as soon as the fields before the VUI parse, even if the VUI then fails. Output is
// produced only for kRewritten; on the other results destination is not touched.
SpsVuiRewriter::ParseResult SpsVuiRewriter::ParseAndRewriteSps(
    const uint8_t* data,
    size_t length,
    std::optional<SpsInfo>* sps,
    rtc::Buffer* destination) {
  const std::vector<uint8_t> rbsp = H264::UnescapeRbsp(data, length);
  rtc::BitBuffer source(rbsp.data(), rbsp.size());
  std::optional<SpsInfo> parsed = SpsReader::ReadH264UpToVui(&source);
  if (!parsed)
    return kFailure;
  *sps = parsed;
  // With type 2, output order equals decoding order, so there is no reordering for a VUI to rule
  // out.
  if (parsed->pic_order_cnt_type >= 2)
    return kPocOk;

  // Everything up to vui_parameters_present_flag is copied as it stands.
  size_t byte_offset, bit_offset;
  source.GetCurrentOffset(&byte_offset, &bit_offset);
  // The reader has already consumed the VUI flag; subtracting 1 leaves it out of the copy, because
  // CopyAndRewriteVui writes its own.
  size_t bits_before_vui = byte_offset * 8 + bit_offset - 1;
  // The extra bytes give room for the added fields. For an absent VUI and 4 reference frames these
  // are 9 bits, then 26 bits, then a 5-bit code: 40 bits.
  std::vector<uint8_t> out(rbsp.size() + 64, 0);
  rtc::BitBufferWriter writer(out.data(), out.size());
  for (size_t i = 0; i < bits_before_vui / 8; ++i)
    writer.WriteBits(rbsp[i], 8);
  if (bits_before_vui % 8) {
    // For 61 bits, seven whole bytes are copied and then the top 5 bits of byte 7, shifted down
    // because WriteBits takes the value from the low end.
    const size_t n = bits_before_vui % 8;
    writer.WriteBits(rbsp[bits_before_vui / 8] >> (8 - n), n);
  }

  VuiOutcome outcome;
  if (!CopyAndRewriteVui(*parsed, &source, &writer, &outcome)) {
    RTC_LOG(LS_ERROR) << "<RQSE> Failed to parse/copy SPS VUI.";
    return kFailure;
  }
  if (outcome == VuiOutcome::kAlreadyOptimal)
    return kVuiOk;
  if (!CopyRemainingBits(&source, &writer)) {
    RTC_LOG(LS_ERROR) << "<RQSE> Failed to parse/copy SPS VUI.";
    return kFailure;
  }
  size_t out_bytes, out_bits;
  writer.GetCurrentOffset(&out_bytes, &out_bits);
  // The new VUI can have another bit length than the old one, so the copied tail may end within a
  // byte; zeros after the stop bit fill it.
  if (out_bits > 0) {
    writer.WriteBits(0, 8 - out_bits);
    ++out_bytes;
  }
  RTC_CHECK(destination != nullptr);
  // Escaping has to come last and cover the whole output: moved bits can form byte patterns that
  // look like start codes where the input had none.
  H264::EscapeRbsp(out.data(), out_bytes, destination);
  return kRewritten;
}

}  // namespace webrtc_qos
