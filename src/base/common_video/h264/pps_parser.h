// Reads what the system keeps of an H.264 picture parameter set.
#ifndef BASE_COMMON_VIDEO_H264_PPS_PARSER_H_
#define BASE_COMMON_VIDEO_H264_PPS_PARSER_H_

#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/rtc_base/bit_buffer.h"

namespace webrtc {

struct H264PpsFields {
  bool bottom_field_pic_order_in_frame_present_flag = false;
  bool weighted_pred_flag = false;
  bool entropy_coding_mode_flag = false;
  uint32_t weighted_bipred_idc = 0;
  uint32_t redundant_pic_cnt_present_flag = 0;
  uint32_t num_ref_idx_l0_default_active_minus1 = 0;
  uint32_t num_ref_idx_l1_default_active_minus1 = 0;
  int32_t pic_init_qp_minus26 = 0;  // always in -26..25
  uint32_t id = 0;                  // pic_parameter_set_id
  uint32_t sps_id = 0;
};

class H264PpsReader {
 public:
  // The standard's limits on reference list lengths and slice groups.
  static constexpr uint32_t kMaxRefIdxActiveMinus1 = 31;
  static constexpr uint32_t kMaxSliceGroupsMinus1 = 7;

  // `data` is the PPS NAL unit without its header byte, still escaped.
  static std::optional<H264PpsFields> ReadPps(const uint8_t* data,
                                              size_t length);
  static std::optional<H264PpsFields> ReadPpsFields(rtc::BitBuffer* reader);
};

}  // namespace webrtc

#endif  // BASE_COMMON_VIDEO_H264_PPS_PARSER_H_
