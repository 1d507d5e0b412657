// Test support, header only: writes H.264 SPS, PPS and slice headers from
// field values, so that tests can make exactly the syntax they need.
#ifndef BASE_TESTING_H264_BUILDERS_H_
#define BASE_TESTING_H264_BUILDERS_H_

#include <cstdint>
#include <vector>

#include "base/common_video/h264/h264_common.h"
#include "base/rtc_base/bit_buffer.h"
#include "base/rtc_base/buffer.h"

namespace tavo_test {

// Collects bits and ends them with rbsp_trailing_bits.
class BitWriter {
 public:
  // The writer works on a fixed 256-byte buffer, so a whole payload, stop bit included, has to fit
  // in 2048 bits.
  BitWriter() : bytes_(256, 0), writer_(bytes_.data(), bytes_.size()) {}
  BitWriter& Bits(uint64_t v, int n) {
    writer_.WriteBits(v, n);
    return *this;
  }
  BitWriter& Ue(uint32_t v) {
    writer_.WriteExponentialGolomb(v);
    return *this;
  }
  BitWriter& Se(int32_t v) {
    // Signed values 0, 1, -1, 2, -2 become codes 0, 1, 2, 3, 4: Se(-1) writes Ue(2) and Se(2)
    // writes Ue(3). The 64-bit step keeps the doubling from overflowing int32_t.
    return Ue(v <= 0 ? static_cast<uint32_t>(-2 * int64_t{v})
                     : static_cast<uint32_t>(2 * int64_t{v} - 1));
  }
  // The payload with its stop bit and alignment; `trailing` false leaves
  // the bits as they are (a cut-off payload).
  std::vector<uint8_t> Finish(bool trailing = true) {
    size_t byte, bit;
    if (trailing) {
      writer_.WriteBits(1, 1);
      writer_.GetCurrentOffset(&byte, &bit);
      // After 11 payload bits the stop bit makes 12, the offset is byte 1, bit 4, and four zero
      // bits fill the byte. When the stop bit ends a byte, nothing is added.
      if (bit)
        writer_.WriteBits(0, 8 - bit);
    }
    // Read again because the padding moved the position. With `trailing` false the last byte may
    // be partly filled, and it is still returned whole.
    writer_.GetCurrentOffset(&byte, &bit);
    return std::vector<uint8_t>(bytes_.begin(),
                                bytes_.begin() + byte + (bit ? 1 : 0));
  }

 private:
  // Declared before writer_, which is constructed from this vector's pointer and size.
  std::vector<uint8_t> bytes_;
  rtc::BitBufferWriter writer_;
};

struct HrdSpec {
  // Counts are stored less one, so the default gives two entries.
  uint32_t cpb_cnt_minus1 = 1;
};

// Most bools here are presence flags: the values of a group are written only when its flag is set.
// `colour` is nested in `video_signal` and has no effect without it. With the defaults WriteVui
// writes nine zero bits.
struct VuiSpec {
  bool aspect = false;
  uint32_t aspect_ratio_idc = 255;
  bool overscan = false;
  bool video_signal = false;
  uint32_t video_format = 5;
  uint32_t full_range = 0;
  bool colour = false;
  uint32_t primaries = 1, transfer = 1, matrix = 1;
  bool chroma_loc = false;
  bool timing = false;
  bool nal_hrd = false;
  bool vcl_hrd = false;
  uint32_t low_delay = 1;
  bool restriction = false;
  uint32_t max_num_reorder_frames = 2;
  uint32_t max_dec_frame_buffering = 4;
};

struct SpsDesc {
  uint32_t profile_idc = 66;
  uint32_t id = 0;
  uint32_t chroma_format_idc = 1;  // written for the high profiles only
  uint32_t separate_colour_plane_flag = 0;
  bool scaling_matrix = false;
  // One present flag per scaling list, the first list in the highest bit written; 0 says that no
  // list follows.
  uint32_t scaling_list_flags = 0;
  uint32_t log2_max_frame_num_minus4 = 0;
  uint32_t poc_type = 0;
  uint32_t log2_max_poc_lsb_minus4 = 2;
  uint32_t delta_pic_order_always_zero_flag = 0;
  // Used only when poc_type is 1, as is the flag above.
  uint32_t poc_cycle_length = 2;
  uint32_t max_num_ref_frames = 1;
  // Sizes count 16-pixel macroblocks less one: 3 gives a width of 64 and 2 a height of 48. With
  // frame_mbs_only_flag 0 a map unit covers two macroblock rows, so the same 2 means 96.
  uint32_t width_mbs_minus1 = 3;
  uint32_t height_map_units_minus1 = 2;
  uint32_t frame_mbs_only_flag = 1;
  bool crop = false;
  uint32_t crop_left = 0, crop_right = 0, crop_top = 0, crop_bottom = 0;
  bool has_vui = false;
  VuiSpec vui;
};

// Profiles whose SPS carries the chroma format, bit depths and scaling matrix flag. For others,
// such as the default 66, these fields must be absent, or a parser would read everything after
// them at the wrong bit.
inline bool HasChromaInfo(uint32_t p) {
  return p == 100 || p == 110 || p == 122 || p == 244 || p == 44 || p == 83 ||
         p == 86 || p == 118 || p == 128 || p == 138 || p == 139 || p == 134;
}

inline void WriteHrd(BitWriter& w, const HrdSpec& h) {
  w.Ue(h.cpb_cnt_minus1).Bits(0x4, 4).Bits(0x3, 4);
  // Runs to and including cpb_cnt_minus1: a value of 1 writes the entries 1000, 2000, 0 and 1001,
  // 2001, 1.
  for (uint32_t i = 0; i <= h.cpb_cnt_minus1; ++i)
    w.Ue(1000 + i).Ue(2000 + i).Bits(i & 1, 1);
  // The first three fields hold lengths less one, so they mean 24, 23 and 22 bits; the last, the
  // time offset length, is 24 as written.
  w.Bits(23, 5).Bits(22, 5).Bits(21, 5).Bits(24, 5);
}

inline void WriteVui(BitWriter& w, const VuiSpec& v) {
  w.Bits(v.aspect, 1);
  if (v.aspect) {
    w.Bits(v.aspect_ratio_idc, 8);
    // 255 is Extended_SAR, the value that is followed by an explicit 16-bit width and height, here
    // 4:3.
    if (v.aspect_ratio_idc == 255)
      w.Bits(4, 16).Bits(3, 16);
  }
  w.Bits(v.overscan, 1);
  if (v.overscan)
    w.Bits(1, 1);
  w.Bits(v.video_signal, 1);
  if (v.video_signal) {
    w.Bits(v.video_format, 3).Bits(v.full_range, 1).Bits(v.colour, 1);
    if (v.colour)
      w.Bits(v.primaries, 8).Bits(v.transfer, 8).Bits(v.matrix, 8);
  }
  w.Bits(v.chroma_loc, 1);
  if (v.chroma_loc)
    w.Ue(1).Ue(2);
  w.Bits(v.timing, 1);
  // A frame lasts two ticks, so this describes 60000 / (2 * 1001), about 29.97 frames per second,
  // with the fixed-rate flag set.
  if (v.timing)
    w.Bits(1001, 32).Bits(60000, 32).Bits(1, 1);
  w.Bits(v.nal_hrd, 1);
  if (v.nal_hrd)
    WriteHrd(w, HrdSpec{});
  w.Bits(v.vcl_hrd, 1);
  // One entry here against two in the NAL block, so the two HRD blocks differ in length.
  if (v.vcl_hrd)
    WriteHrd(w, HrdSpec{0});
  // Both HRD blocks share this flag; it appears once if either is present.
  if (v.nal_hrd || v.vcl_hrd)
    w.Bits(v.low_delay, 1);
  w.Bits(0, 1);  // pic_struct_present_flag
  w.Bits(v.restriction, 1);
  if (v.restriction) {
    w.Bits(1, 1).Ue(2).Ue(1).Ue(16).Ue(16);
    w.Ue(v.max_num_reorder_frames).Ue(v.max_dec_frame_buffering);
  }
}

// The SPS payload without its NAL header byte, unescaped.
inline std::vector<uint8_t> SpsRbsp(const SpsDesc& s, bool trailing = true) {
  BitWriter w;
  // The zero byte holds the constraint flags, and 30 is level 3.0.
  w.Bits(s.profile_idc, 8).Bits(0, 8).Bits(30, 8).Ue(s.id);
  if (HasChromaInfo(s.profile_idc)) {
    w.Ue(s.chroma_format_idc);
    if (s.chroma_format_idc == 3)
      w.Bits(s.separate_colour_plane_flag, 1);
    // Both bit depths are stored less eight, so 0 means 8-bit samples; the next bit turns
    // transform bypass off.
    w.Ue(0).Ue(0).Bits(0, 1).Bits(s.scaling_matrix, 1);
    // 4:4:4 has six 8x8 lists instead of two, hence 12 flags rather than 8.
    if (s.scaling_matrix)
      w.Bits(s.scaling_list_flags, s.chroma_format_idc == 3 ? 12 : 8);
  }
  w.Ue(s.log2_max_frame_num_minus4).Ue(s.poc_type);
  if (s.poc_type == 0) {
    w.Ue(s.log2_max_poc_lsb_minus4);
  } else if (s.poc_type == 1) {
    // The two fixed offsets are followed by the cycle length and exactly that many per-frame
    // offsets; a mismatch would shift every later field.
    w.Bits(s.delta_pic_order_always_zero_flag, 1).Se(1).Se(-1);
    w.Ue(s.poc_cycle_length);
    for (uint32_t i = 0; i < s.poc_cycle_length; ++i)
      w.Se(2);
  }
  w.Ue(s.max_num_ref_frames).Bits(0, 1);
  w.Ue(s.width_mbs_minus1).Ue(s.height_map_units_minus1);
  w.Bits(s.frame_mbs_only_flag, 1);
  // The macroblock-adaptive field flag exists only when field coding is allowed.
  if (!s.frame_mbs_only_flag)
    w.Bits(0, 1);
  w.Bits(1, 1);  // direct_8x8_inference_flag
  w.Bits(s.crop, 1);
  if (s.crop)
    w.Ue(s.crop_left).Ue(s.crop_right).Ue(s.crop_top).Ue(s.crop_bottom);
  w.Bits(s.has_vui, 1);
  if (s.has_vui)
    WriteVui(w, s.vui);
  return w.Finish(trailing);
}

inline std::vector<uint8_t> Escape(const std::vector<uint8_t>& rbsp) {
  rtc::Buffer out;
  // Escaping puts a 03 after two zero bytes when a byte of 03 or less follows: 00 00 01 becomes 00
  // 00 03 01, so the payload cannot imitate a start code.
  webrtc::H264::AddEmulationPrevention(rbsp.data(), rbsp.size(), &out);
  return std::vector<uint8_t>(out.begin(), out.end());
}

struct PpsSpec {
  uint32_t id = 0;
  uint32_t sps_id = 0;
  uint32_t entropy_coding_mode_flag = 0;
  uint32_t bottom_field_pic_order_in_frame_present_flag = 0;
  uint32_t num_slice_groups_minus1 = 0;
  uint32_t slice_group_map_type = 0;
  uint32_t pic_size_in_map_units_minus1 = 9;
  uint32_t num_ref_idx_l0_default_active_minus1 = 0;
  uint32_t num_ref_idx_l1_default_active_minus1 = 0;
  uint32_t weighted_pred_flag = 0;
  uint32_t weighted_bipred_idc = 0;
  int32_t pic_init_qp_minus26 = 0;
  uint32_t redundant_pic_cnt_present_flag = 0;
};

inline std::vector<uint8_t> PpsRbsp(const PpsSpec& p) {
  BitWriter w;
  w.Ue(p.id).Ue(p.sps_id).Bits(p.entropy_coding_mode_flag, 1);
  w.Bits(p.bottom_field_pic_order_in_frame_present_flag, 1);
  w.Ue(p.num_slice_groups_minus1);
  if (p.num_slice_groups_minus1 > 0) {
    w.Ue(p.slice_group_map_type);
    if (p.slice_group_map_type == 6) {
      uint32_t bits = 0;
      // Finds the bits needed for one group id, the base-2 logarithm rounded up: three groups take
      // 2 bits, since 1 << 1 is below 3 and 1 << 2 is not.
      while ((1u << bits) < p.num_slice_groups_minus1 + 1)
        ++bits;
      w.Ue(p.pic_size_in_map_units_minus1);
      // The ids cycle through the groups: with three groups and the default 9, ten ids run 0, 1,
      // 2, 0 and so on.
      for (uint32_t i = 0; i <= p.pic_size_in_map_units_minus1; ++i)
        w.Bits(i % (p.num_slice_groups_minus1 + 1), static_cast<int>(bits));
    }
  }
  w.Ue(p.num_ref_idx_l0_default_active_minus1);
  w.Ue(p.num_ref_idx_l1_default_active_minus1);
  w.Bits(p.weighted_pred_flag, 1).Bits(p.weighted_bipred_idc, 2);
  // After the initial QP come two zero offsets, then a 1 saying that slice headers carry
  // deblocking fields, then constrained intra prediction off.
  w.Se(p.pic_init_qp_minus26).Se(0).Se(0).Bits(1, 1).Bits(0, 1);
  w.Bits(p.redundant_pic_cnt_present_flag, 1);
  return w.Finish();
}

// An Annex B NAL unit: 00 00 00 01, the header byte, the escaped payload.
inline std::vector<uint8_t> AnnexB(uint8_t header,
                                   const std::vector<uint8_t>& rbsp) {
  std::vector<uint8_t> out = {0, 0, 0, 1, header};
  // Only the payload is escaped; escaping the finished unit would break up its own start code.
  const std::vector<uint8_t> escaped = Escape(rbsp);
  out.insert(out.end(), escaped.begin(), escaped.end());
  return out;
}

// `b` must not be the vector `to` points at, since insert may not take iterators into its own
// container.
inline void Append(std::vector<uint8_t>* to, const std::vector<uint8_t>& b) {
  to->insert(to->end(), b.begin(), b.end());
}

}  // namespace tavo_test

#endif  // BASE_TESTING_H264_BUILDERS_H_
