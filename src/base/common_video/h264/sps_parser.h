// Reads what the system keeps of an H.264 sequence parameter set.
#ifndef BASE_COMMON_VIDEO_H264_SPS_PARSER_H_
#define BASE_COMMON_VIDEO_H264_SPS_PARSER_H_

#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/rtc_base/bit_buffer.h"

namespace webrtc {

struct H264SpsFields {
  uint32_t width = 0;   // after cropping
  uint32_t height = 0;  // after cropping
  uint32_t delta_pic_order_always_zero_flag = 0;
  uint32_t separate_colour_plane_flag = 0;
  uint32_t chroma_array_type = 0;
  uint32_t frame_mbs_only_flag = 0;
  uint32_t log2_max_frame_num_minus4 = 0;
  uint32_t log2_max_pic_order_cnt_lsb_minus4 = 0;
  uint32_t pic_order_cnt_type = 0;
  uint32_t max_num_ref_frames = 0;
  uint32_t vui_params_present = 0;
  // From the VUI when asked for; note the full-range default of 1.
  uint32_t video_full_range_flag = 1;
  // H.273 code points; 2 is "unspecified".
  uint32_t colour_primaries = 2;
  uint32_t transfer_characteristics = 2;
  uint32_t matrix_coefficients = 2;
  uint32_t id = 0;  // seq_parameter_set_id
};

class H264SpsReader {
 public:
  // The largest picture any H.264 level allows (MaxFS of level 6.2), and the
  // longest side it permits (sqrt(8 × MaxFS)), in macroblocks. Larger values
  // can only come from a corrupt stream and would overflow the size
  // arithmetic.
  static constexpr uint32_t kMaxFrameSizeMbs = 139264;
  static constexpr uint32_t kMaxSideMbs = 1055;
  static constexpr uint32_t kMaxRefFrames = 16;

  // `data` is the SPS NAL unit without its header byte, still escaped.
  static std::optional<H264SpsFields> ReadSps(const uint8_t* data,
                                              size_t length);

  // Reads from an unescaped SPS payload. Without `read_color_info` the
  // reader is left just after vui_parameters_present_flag, where the VUI
  // rewriter continues.
  static std::optional<H264SpsFields> ReadSpsFields(rtc::BitBuffer* reader,
                                                    bool read_color_info);
};

}  // namespace webrtc

#endif  // BASE_COMMON_VIDEO_H264_SPS_PARSER_H_
