// Follows an H.264 Annex B stream NAL unit by NAL unit, keeping the latest
// SPS and PPS, and reports the QP of the last slice it read. The hardware
// encoder attaches that QP to each encoded frame's statistics.
#ifndef BASE_COMMON_VIDEO_H264_H264_BITSTREAM_PARSER_H_
#define BASE_COMMON_VIDEO_H264_H264_BITSTREAM_PARSER_H_

#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/common_video/h264/h264_common.h"
#include "base/common_video/h264/pps_parser.h"
#include "base/common_video/h264/sps_parser.h"

namespace webrtc {

class H264BitstreamParser {
 public:
  enum Result {
    kParsed = 0,
    kInvalid = 1,
    kUnsupported = 2,
  };

  H264BitstreamParser();
  virtual ~H264BitstreamParser();

  // Parses every NAL unit of an Annex B buffer in order, stopping at the
  // first that fails; true when all parsed (or there were none).
  bool ParseNalus(const uint8_t* buffer, size_t length);
  // `nalu` starts with its header byte.
  bool ParseOneNalu(const uint8_t* nalu, size_t length);
  Result ParseNonParameterSetNalu(const uint8_t* source,
                                  size_t source_length,
                                  uint8_t nalu_type);

  // The QP of the last slice read, when it is a valid QP (0..51).
  bool LastSliceQp(int32_t* qp) const;

  // The latest parameter sets (tests, diagnostics).
  const std::optional<H264SpsFields>& sps() const { return sps_; }
  const std::optional<H264PpsFields>& pps() const { return pps_; }

 private:
  // Only one SPS and one PPS are kept, whatever their ids.
  std::optional<H264SpsFields> sps_;
  std::optional<H264PpsFields> pps_;
  std::optional<int32_t> last_slice_qp_delta_;
};

}  // namespace webrtc

#endif  // BASE_COMMON_VIDEO_H264_H264_BITSTREAM_PARSER_H_
