// A small reader of the scalable stream's own syntax, written from the
// standard's tables rather than from our writers: NAL unit headers with
// their layer extension (types 14 and 20), the subset SPS with its SVC
// extension, the PPS ids and the first fields of a slice header. Readers
// that know no scalable syntax skip all of this, so the tests read it here.
#ifndef CODEC_H264_ENCODER_TESTING_SVC_HEADER_READER_H_
#define CODEC_H264_ENCODER_TESTING_SVC_HEADER_READER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace h264_testing {

// Bits of an RBSP, MSB first; reading past the end sets `overrun`.
class RbspBits {
 public:
  explicit RbspBits(std::vector<uint8_t> rbsp) : d_(std::move(rbsp)) {}
  uint32_t U(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) {
      if (pos_ >= d_.size() * 8) {
        overrun = true;
        return v;
      }
      v = (v << 1) | ((d_[pos_ / 8] >> (7 - pos_ % 8)) & 1);
      ++pos_;
    }
    return v;
  }
  uint32_t Ue() {
    int zeros = 0;
    while (U(1) == 0 && !overrun && zeros < 32)
      ++zeros;
    return (zeros >= 32 ? 0 : (1u << zeros) - 1) + U(zeros);
  }
  int32_t Se() {
    const uint32_t k = Ue();
    return (k & 1) ? static_cast<int32_t>((k + 1) / 2)
                   : -static_cast<int32_t>(k / 2);
  }
  // rbsp_trailing_bits() and nothing after them.
  bool AtTrailingBits() {
    if (U(1) != 1)
      return false;
    while (pos_ % 8)
      if (U(1) != 0)
        return false;
    return !overrun && pos_ == d_.size() * 8;
  }
  size_t pos() const { return pos_; }
  bool overrun = false;

 private:
  std::vector<uint8_t> d_;
  size_t pos_ = 0;
};

struct NalUnit {
  int forbidden_zero_bit = 0;
  int nal_ref_idc = 0;
  int nal_unit_type = 0;
  // nal_unit_header_svc_extension(), types 14 and 20 only.
  bool has_ext = false;
  int svc_extension_flag = 0;
  int idr_flag = 0;
  int priority_id = 0;
  int no_inter_layer_pred_flag = 0;
  int dependency_id = 0;
  int quality_id = 0;
  int temporal_id = 0;
  int use_ref_base_pic_flag = 0;
  int discardable_flag = 0;
  int output_flag = 0;
  int reserved_three_2bits = 0;
  std::vector<uint8_t> header;  // the header bytes as written
  std::vector<uint8_t> rbsp;    // emulation prevention removed
};

// The NAL units of an Annex B stream (3- or 4-byte start codes).
inline std::vector<NalUnit> SplitNalUnits(const std::string& s) {
  std::vector<size_t> starts;  // first byte after each start code
  for (size_t i = 0; i + 3 <= s.size(); ++i) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      starts.push_back(i + 3);
      i += 2;
    }
  }
  std::vector<NalUnit> out;
  for (size_t k = 0; k < starts.size(); ++k) {
    size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : s.size();
    // A 4-byte start code's leading zero belongs to the next unit.
    while (k + 1 < starts.size() && end > starts[k] && s[end - 1] == 0)
      --end;
    NalUnit n;
    size_t at = starts[k];
    if (at >= end)
      continue;
    const uint8_t b0 = static_cast<uint8_t>(s[at]);
    n.forbidden_zero_bit = b0 >> 7;
    n.nal_ref_idc = (b0 >> 5) & 3;
    n.nal_unit_type = b0 & 31;
    n.header.push_back(b0);
    ++at;
    if ((n.nal_unit_type == 14 || n.nal_unit_type == 20) && at + 3 <= end) {
      const uint8_t e0 = static_cast<uint8_t>(s[at]);
      const uint8_t e1 = static_cast<uint8_t>(s[at + 1]);
      const uint8_t e2 = static_cast<uint8_t>(s[at + 2]);
      n.header.insert(n.header.end(), {e0, e1, e2});
      n.has_ext = true;
      n.svc_extension_flag = e0 >> 7;
      n.idr_flag = (e0 >> 6) & 1;
      n.priority_id = e0 & 63;
      n.no_inter_layer_pred_flag = e1 >> 7;
      n.dependency_id = (e1 >> 4) & 7;
      n.quality_id = e1 & 15;
      n.temporal_id = e2 >> 5;
      n.use_ref_base_pic_flag = (e2 >> 4) & 1;
      n.discardable_flag = (e2 >> 3) & 1;
      n.output_flag = (e2 >> 2) & 1;
      n.reserved_three_2bits = e2 & 3;
      at += 3;
    }
    int zeros = 0;
    for (; at < end; ++at) {
      const uint8_t b = static_cast<uint8_t>(s[at]);
      if (zeros >= 2 && b == 3) {
        zeros = 0;
        continue;
      }
      zeros = b == 0 ? zeros + 1 : 0;
      n.rbsp.push_back(b);
    }
    out.push_back(std::move(n));
  }
  return out;
}

// Annex B bytes of `rbsp` behind the one-byte header `header`, with
// emulation prevention put back.
inline std::string PlainNal(uint8_t header, const std::vector<uint8_t>& rbsp) {
  std::string out("\0\0\0\1", 4);
  out.push_back(static_cast<char>(header));
  int zeros = 0;
  for (const uint8_t b : rbsp) {
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(static_cast<char>(b));
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

// A subset SPS as a plain SPS of the same id: profile 100 (whose SPS has
// the same fields as profiles 83 and 86) and without the SVC extension.
// The extension must be what our writer sends with no ESS offsets and no
// SVC VUI: its last 10 bits before the trailing bits. Empty if the
// payload ends otherwise.
inline std::string PlainSpsOfSubsetSps(const NalUnit& n) {
  std::vector<uint8_t> bits;
  for (const uint8_t b : n.rbsp)
    for (int i = 7; i >= 0; --i)
      bits.push_back((b >> i) & 1);
  while (!bits.empty() && bits.back() == 0)
    bits.pop_back();
  if (bits.size() < 24 + 10 + 1 || (n.rbsp[0] != 83 && n.rbsp[0] != 86))
    return "";
  bits.resize(bits.size() - 1 - 10);
  bits.push_back(1);
  while (bits.size() % 8)
    bits.push_back(0);
  std::vector<uint8_t> rbsp(bits.size() / 8, 0);
  for (size_t i = 0; i < bits.size(); ++i)
    rbsp[i / 8] |= static_cast<uint8_t>(bits[i] << (7 - i % 8));
  rbsp[0] = 100;
  return PlainNal(static_cast<uint8_t>(n.nal_ref_idc << 5 | 7), rbsp);
}

// A type-20 slice as a plain slice (type 5 with the IDR flag, else 1):
// the header and data of both are the same when the layer uses no
// inter-layer prediction and restricts its slice headers.
inline std::string PlainSliceOf(const NalUnit& n) {
  return PlainNal(
      static_cast<uint8_t>(n.nal_ref_idc << 5 | (n.idr_flag ? 5 : 1)), n.rbsp);
}

// seq_parameter_set_data() with, for a subset SPS of profile 83 or 86,
// seq_parameter_set_svc_extension() and what follows it.
struct SubsetSps {
  uint32_t profile_idc = 0;
  uint32_t constraint_flags = 0;  // the six flags and reserved_zero_2bits
  uint32_t level_idc = 0;
  uint32_t seq_parameter_set_id = 0;
  uint32_t chroma_format_idc = 0;
  uint32_t bit_depth_luma_minus8 = 0;
  uint32_t bit_depth_chroma_minus8 = 0;
  uint32_t qpprime_y_zero_transform_bypass_flag = 0;
  uint32_t seq_scaling_matrix_present_flag = 0;
  uint32_t log2_max_frame_num_minus4 = 0;
  uint32_t pic_order_cnt_type = 0;
  uint32_t log2_max_pic_order_cnt_lsb_minus4 = 0;
  uint32_t max_num_ref_frames = 0;
  uint32_t gaps_in_frame_num_value_allowed_flag = 0;
  uint32_t pic_width_in_mbs_minus1 = 0;
  uint32_t pic_height_in_map_units_minus1 = 0;
  uint32_t frame_mbs_only_flag = 0;
  uint32_t direct_8x8_inference_flag = 0;
  uint32_t frame_cropping_flag = 0;
  uint32_t crop[4] = {};  // left, right, top, bottom
  uint32_t vui_parameters_present_flag = 0;
  // The SVC extension.
  uint32_t inter_layer_deblocking_filter_control_present_flag = 0;
  uint32_t extended_spatial_scalability_idc = 0;
  uint32_t chroma_phase_x_plus1_flag = 0;
  uint32_t chroma_phase_y_plus1 = 0;
  uint32_t seq_tcoeff_level_prediction_flag = 0;
  uint32_t adaptive_tcoeff_level_prediction_flag = 0;
  uint32_t slice_header_restriction_flag = 0;
  uint32_t svc_vui_parameters_present_flag = 0;
  uint32_t additional_extension2_flag = 0;
  bool trailing_ok = false;  // rbsp_trailing_bits() end the payload
};

// Reads what our writer can produce: no VUI in a subset SPS, no scaling
// matrices, no ESS 1 offsets; anything else ends the read (trailing_ok
// stays false).
inline SubsetSps ReadSubsetSps(const NalUnit& n) {
  SubsetSps s;
  RbspBits b(n.rbsp);
  s.profile_idc = b.U(8);
  s.constraint_flags = b.U(8);
  s.level_idc = b.U(8);
  s.seq_parameter_set_id = b.Ue();
  const uint32_t p = s.profile_idc;
  if (p == 100 || p == 110 || p == 122 || p == 244 || p == 44 || p == 83 ||
      p == 86 || p == 118 || p == 128) {
    s.chroma_format_idc = b.Ue();
    if (s.chroma_format_idc == 3)
      return s;
    s.bit_depth_luma_minus8 = b.Ue();
    s.bit_depth_chroma_minus8 = b.Ue();
    s.qpprime_y_zero_transform_bypass_flag = b.U(1);
    s.seq_scaling_matrix_present_flag = b.U(1);
    if (s.seq_scaling_matrix_present_flag)
      return s;
  }
  s.log2_max_frame_num_minus4 = b.Ue();
  s.pic_order_cnt_type = b.Ue();
  if (s.pic_order_cnt_type != 0)
    return s;
  s.log2_max_pic_order_cnt_lsb_minus4 = b.Ue();
  s.max_num_ref_frames = b.Ue();
  s.gaps_in_frame_num_value_allowed_flag = b.U(1);
  s.pic_width_in_mbs_minus1 = b.Ue();
  s.pic_height_in_map_units_minus1 = b.Ue();
  s.frame_mbs_only_flag = b.U(1);
  if (!s.frame_mbs_only_flag)
    return s;
  s.direct_8x8_inference_flag = b.U(1);
  s.frame_cropping_flag = b.U(1);
  if (s.frame_cropping_flag)
    for (uint32_t& c : s.crop)
      c = b.Ue();
  s.vui_parameters_present_flag = b.U(1);
  if (s.vui_parameters_present_flag)
    return s;
  if (p == 83 || p == 86) {
    s.inter_layer_deblocking_filter_control_present_flag = b.U(1);
    s.extended_spatial_scalability_idc = b.U(2);
    if (s.extended_spatial_scalability_idc != 0)
      return s;
    s.chroma_phase_x_plus1_flag = b.U(1);
    s.chroma_phase_y_plus1 = b.U(2);
    s.seq_tcoeff_level_prediction_flag = b.U(1);
    if (s.seq_tcoeff_level_prediction_flag)
      s.adaptive_tcoeff_level_prediction_flag = b.U(1);
    s.slice_header_restriction_flag = b.U(1);
    s.svc_vui_parameters_present_flag = b.U(1);
    if (s.svc_vui_parameters_present_flag)
      return s;
  }
  s.additional_extension2_flag = b.U(1);
  if (s.additional_extension2_flag)
    return s;
  s.trailing_ok = b.AtTrailingBits();
  return s;
}

// The two ids at the start of a PPS.
struct PpsIds {
  uint32_t pic_parameter_set_id = 0;
  uint32_t seq_parameter_set_id = 0;
};
inline PpsIds ReadPpsIds(const NalUnit& n) {
  RbspBits b(n.rbsp);
  PpsIds p;
  p.pic_parameter_set_id = b.Ue();
  p.seq_parameter_set_id = b.Ue();
  return p;
}

// The slice header up to pic_order_cnt_lsb, for pic_order_cnt_type 0 and
// frames only; `idr` is IdrPicFlag (type 5) or idr_flag (type 20).
struct SliceHeadStart {
  uint32_t first_mb_in_slice = 0;
  uint32_t slice_type = 0;
  uint32_t pic_parameter_set_id = 0;
  uint32_t frame_num = 0;
  int32_t idr_pic_id = -1;  // -1: absent
  uint32_t pic_order_cnt_lsb = 0;
};
inline SliceHeadStart ReadSliceHeadStart(const NalUnit& n,
                                         bool idr,
                                         int log2_max_frame_num,
                                         int log2_max_poc_lsb) {
  RbspBits b(n.rbsp);
  SliceHeadStart h;
  h.first_mb_in_slice = b.Ue();
  h.slice_type = b.Ue();
  h.pic_parameter_set_id = b.Ue();
  h.frame_num = b.U(log2_max_frame_num);
  if (idr)
    h.idr_pic_id = static_cast<int32_t>(b.Ue());
  h.pic_order_cnt_lsb = b.U(log2_max_poc_lsb);
  return h;
}

}  // namespace h264_testing

#endif  // CODEC_H264_ENCODER_TESTING_SVC_HEADER_READER_H_
