// Decodes the "sprop-parameter-sets" codec parameter of an H.264 stream's
// SDP: two Base64 texts, SPS then PPS, separated by a comma.
//
//   H264SpropParameterSets sprop;
//   if (sprop.Parse("Z0IACpZTBYmI,aMljiA=="))
//     tracker.InsertParameterSets(sprop.sps_nalu(), sprop.pps_nalu());
#ifndef RQSE_COMMON_VIDEO_H264_H264_SPROP_PARAMETER_SETS_H_
#define RQSE_COMMON_VIDEO_H264_H264_SPROP_PARAMETER_SETS_H_

#include <cstdint>
#include <string>
#include <vector>

namespace webrtc_qos {

class H264SpropParameterSets {
 public:
  // False when the text has no comma, starts or ends with it, or either part
  // is not strict Base64 (padded, no white space, nothing after it).
  bool Parse(const std::string& sprop);
  const std::vector<uint8_t>& sps_nalu() const { return sps_; }
  const std::vector<uint8_t>& pps_nalu() const { return pps_; }

 private:
  std::vector<uint8_t> sps_;
  std::vector<uint8_t> pps_;
};

}  // namespace webrtc_qos

#endif  // RQSE_COMMON_VIDEO_H264_H264_SPROP_PARAMETER_SETS_H_
