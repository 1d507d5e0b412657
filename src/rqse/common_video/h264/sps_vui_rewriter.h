#ifndef RQSE_COMMON_VIDEO_H264_SPS_VUI_REWRITER_H_
#define RQSE_COMMON_VIDEO_H264_SPS_VUI_REWRITER_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/rtc_base/bit_buffer.h"
#include "base/rtc_base/buffer.h"

namespace webrtc_qos {

// One record for H.264 and H.265 sequence parameter sets.
struct SpsInfo {
  static constexpr int kMaxShortTermRefPicSets = 64;
  static constexpr int kMaxPicsPerSet = 16;
  static constexpr int kMaxLongTermRefPics = 32;

  // After cropping.
  uint32_t width = 0;
  uint32_t height = 0;

  // H.264.
  uint32_t seq_parameter_set_id = 0;
  uint32_t separate_colour_plane_flag = 0;
  uint32_t log2_max_frame_num_minus4 = 0;
  uint32_t pic_order_cnt_type = 0;
  uint32_t log2_max_pic_order_cnt_lsb_minus4 = 0;
  uint32_t delta_pic_order_always_zero_flag = 0;
  uint32_t max_num_ref_frames = 0;
  uint32_t frame_mbs_only_flag = 0;
  uint32_t vui_parameters_present_flag = 0;

  // H.265.
  uint32_t sps_seq_parameter_set_id = 0;
  uint32_t chroma_format_idc = 0;
  uint32_t ctb_size = 0;
  uint32_t pic_width_in_ctbs = 0;
  uint32_t pic_height_in_ctbs = 0;
  uint32_t num_short_term_ref_pic_sets = 0;
  struct ShortTermRefPicSet {
    uint32_t num_negative_pics = 0;
    uint32_t num_positive_pics = 0;
    uint32_t num_delta_pocs = 0;
    int32_t delta_poc_s0[kMaxPicsPerSet] = {};
    int32_t delta_poc_s1[kMaxPicsPerSet] = {};
  };
  std::vector<ShortTermRefPicSet> short_term_ref_pic_sets;
  uint32_t long_term_ref_pics_present_flag = 0;
  uint32_t num_long_term_ref_pics_sps = 0;
  std::vector<uint8_t> used_by_curr_pic_lt_sps_flag;
  uint32_t sample_adaptive_offset_enabled_flag = 0;
  uint32_t sps_temporal_mvp_enabled_flag = 0;
};

class SpsReader {
 public:
  // `reader` is positioned after the NAL header; it is left just after
  // vui_parameters_present_flag.
  static std::optional<SpsInfo> ReadH264UpToVui(rtc::BitBuffer* reader);
  // Payloads without their NAL header, emulation prevention still in.
  static std::optional<SpsInfo> ReadH264(const uint8_t* data, size_t length);
  static std::optional<SpsInfo> ReadH265(const uint8_t* data, size_t length);
};

// Makes an H.264 SPS forbid frame reordering in its VUI, so a decoder
// outputs each frame as soon as it is decoded.
class SpsVuiRewriter {
 public:
  enum ParseResult {
    kFailure = 0,
    kPocOk = 1,      // pic_order_cnt_type 2 or more: nothing to do
    kVuiOk = 2,      // the VUI already forbids reordering
    kRewritten = 3,  // the rewritten payload was appended
  };

  // `data` is the SPS payload after the NAL header. On kRewritten the new
  // payload, with emulation prevention, is appended to `destination`.
  static ParseResult ParseAndRewriteSps(const uint8_t* data,
                                        size_t length,
                                        std::optional<SpsInfo>* sps,
                                        rtc::Buffer* destination);
};

}  // namespace webrtc_qos

#endif  // RQSE_COMMON_VIDEO_H264_SPS_VUI_REWRITER_H_
