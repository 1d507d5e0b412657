/*
 * Splits the SDP text at its first comma and decodes the two halves into the SPS and PPS byte
 * vectors that the accessors hand out. The separator is checked before decoding starts, so a text
 * refused for its comma leaves both vectors as they were.
 */
#include "rqse/common_video/h264/h264_sprop_parameter_sets.h"

#include "base/rtc_base/base64.h"
#include "base/rtc_base/logging.h"

namespace webrtc_qos {

namespace sprop_internal {

bool DecodeSpropBase64(const std::string& text, std::vector<uint8_t>* out) {
  return rtc::Base64::DecodeFromArray(text.data(), text.size(),
                                      rtc::Base64::DO_STRICT, out, nullptr);
}

}  // namespace sprop_internal

bool H264SpropParameterSets::Parse(const std::string& sprop) {
  RTC_LOG(LS_INFO) << "<RQSE> Parsing sprop \"" << sprop << "\"";
  const size_t separator_pos = sprop.find(',');
  // An empty text has no comma, so it stops at the npos test before size() - 1 could wrap.
  if (separator_pos == std::string::npos || separator_pos == 0 ||
      separator_pos == sprop.size() - 1) {
    RTC_LOG(LS_WARNING) << "<RQSE> Invalid seperator position "
                        << static_cast<int64_t>(
                               separator_pos == std::string::npos
                                   ? -1
                                   : static_cast<int64_t>(separator_pos))
                        << " *" << sprop << "*";
    return false;
  }
  const std::string sps_str = sprop.substr(0, separator_pos);
  const std::string pps_str = sprop.substr(separator_pos + 1);
  // The halves are decoded straight into the members, SPS first, so the accessors are meaningful
  // only after Parse has returned true.
  if (!sprop_internal::DecodeSpropBase64(sps_str, &sps_)) {
    RTC_LOG(LS_WARNING) << "<RQSE> Failed to decode sprop/sps *" << sprop
                        << "*";
    return false;
  }
  if (!sprop_internal::DecodeSpropBase64(pps_str, &pps_)) {
    RTC_LOG(LS_WARNING) << "<RQSE> Failed to decode sprop/pps *" << sprop
                        << "*";
    return false;
  }
  return true;
}

}  // namespace webrtc_qos
