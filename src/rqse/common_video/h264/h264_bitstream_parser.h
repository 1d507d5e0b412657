#ifndef RQSE_COMMON_VIDEO_H264_H264_BITSTREAM_PARSER_H_
#define RQSE_COMMON_VIDEO_H264_H264_BITSTREAM_PARSER_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/common_video/h264/h264_common.h"
#include "base/rtc_base/buffer.h"

namespace webrtc_qos {
namespace H264 {

// The media foundation's Annex B helpers under the names the media stack
// calls them by; the behaviour is the same.
using NaluIndex = webrtc::H264::NaluSpan;

inline std::vector<NaluIndex> FindNalUnits(const uint8_t* buffer,
                                           size_t length) {
  return webrtc::H264::LocateNalus(buffer, length);
}
inline uint8_t NalTypeOf(uint8_t header_byte) {
  return header_byte & 0x1F;
}
inline std::vector<uint8_t> UnescapeRbsp(const uint8_t* data, size_t length) {
  return webrtc::H264::RemoveEmulationPrevention(data, length);
}
inline void EscapeRbsp(const uint8_t* data,
                       size_t length,
                       rtc::Buffer* destination) {
  webrtc::H264::AddEmulationPrevention(data, length, destination);
}

}  // namespace H264

struct H264PpsInfo {
  uint32_t pps_id = 0;
  uint32_t sps_id = 0;
  bool entropy_coding_mode_flag = false;
  bool bottom_field_pic_order_in_frame_present_flag = false;
  uint32_t num_ref_idx_l0_default_active_minus1 = 0;
  uint32_t num_ref_idx_l1_default_active_minus1 = 0;
  bool weighted_pred_flag = false;
  uint32_t weighted_bipred_idc = 0;
  int32_t pic_init_qp_minus26 = 0;
  uint32_t redundant_pic_cnt_present_flag = 0;
};

class H264PpsReader {
 public:
  // `data` is the PPS payload after the NAL header.
  static std::optional<H264PpsInfo> Read(const uint8_t* data, size_t length);
  static bool ReadIds(const uint8_t* data,
                      size_t length,
                      uint32_t* pps_id,
                      uint32_t* sps_id);
  // `data` is a slice payload after the NAL header.
  static std::optional<uint32_t> ReadIdFromSlice(const uint8_t* data,
                                                 size_t length);
};

// What the depacketizers ask of a slice.
class H264BitstreamParser {
 public:
  H264BitstreamParser();
  virtual ~H264BitstreamParser();

  // The owner sets this before each parse.
  void set_rcc(bool rcc) { rcc_ = rcc; }
  bool rcc() const { return rcc_; }

  // `nalu` includes the 1-byte header. True also when it cannot be read.
  bool IsFirstMBOfSlice(const uint8_t* nalu, size_t length) const;
  // True means failure. With the RCC flag on, a non-I slice header carries
  // the picture size, which is written to `width` and `height`.
  bool ParseWHInRCCSliceHeader(const uint8_t* nalu,
                               size_t length,
                               int* width,
                               int* height) const;
  // `nalu` includes the 2-byte HEVC header. True also when unreadable.
  bool IsFirstSliceOfH265Pic(const uint8_t* nalu, size_t length) const;

 private:
  bool rcc_ = false;
};

}  // namespace webrtc_qos

#endif  // RQSE_COMMON_VIDEO_H264_H264_BITSTREAM_PARSER_H_
