/*
 * Looks up optional codec parameters and turns encoder events into single text lines. Each event
 * class overrides ToString with its own leading tag and key:value fields, so a caller holding a
 * base pointer gets the line of the actual event. The key names and separators are part of the
 * output that log readers match.
 */
#include "encoders/video_encoder.h"

#include <sstream>

namespace avbase {

std::optional<std::string> FormatParam(const VideoEncoderFormat& format,
                                       const std::string& key) {
  // A missing key gives nullopt, so callers can tell it from a key that is present with an empty
  // value.
  auto it = format.params.find(key);
  if (it == format.params.end())
    return std::nullopt;
  return it->second;
}

std::string VideoEncoderEventBase::ToString() const {
  return "encoder_event: type:" + std::to_string(type);
}

std::string VideoEncoderEventCreate::ToString() const {
  std::ostringstream s;
  s << "encoder_create: imp_name:" << imp_name
    << ", specific_imp_name:" << specific_imp_name << ", result:" << result
    << ", cost_ms:" << cost_ms << ", width:" << width << ", height:" << height;
  return s.str();
}

std::string VideoEncoderEventDestroy::ToString() const {
  std::ostringstream s;
  s << "encoder_destroy: imp_name:" << imp_name << ", result:" << result
    << ", cost_ms:" << cost_ms;
  return s.str();
}

std::string VideoEncoderEventReconfigure::ToString() const {
  std::ostringstream s;
  // "old_height" has no colon: readers of these lines match it that way.
  s << "encoder_reconfigure: imp_name:" << imp_name << ", result:" << result
    << ", cost_ms:" << cost_ms << ", reason:" << reason
    << ", old_width:" << old_width << ", old_height" << old_height
    << ", new_width:" << new_width << ", new_height:" << new_height;
  return s.str();
}

std::string VideoEncoderEventError::ToString() const {
  std::ostringstream s;
  // The first four fields are separated by spaces and only the error codes by commas, so splitting
  // this line at commas leaves those four together.
  s << "encoder_error: imp_name:" << imp_name << " label:" << label
    << " ssrc:" << ssrc << " direction:" << direction
    << ", major_error_code:" << major_error_code
    << ", minor_error_code:" << minor_error_code;
  return s.str();
}

std::string VideoEncodingFirstFrame::ToString() const {
  std::ostringstream s;
  // Some keys are shorter than their fields: frames_submitted is printed as "frames" and
  // first_frame_latency_ms as "latency_ms".
  s << "encoder_first_frame: imp_name:" << imp_name
    << ", frames:" << frames_submitted << ", setup_cost_ms:" << setup_cost_ms
    << ", latency_ms:" << first_frame_latency_ms << ", width:" << width
    << ", height:" << height;
  return s.str();
}

std::string VideoEncoderEventImpSwitch::ToString() const {
  std::ostringstream s;
  // The flags are written as 1 or 0 explicitly, which keeps the text independent of the stream's
  // boolalpha setting.
  s << "encoder_imp_switch: direction:" << direction << ", result:" << result
    << ", is_fallback:" << (is_fallback ? 1 : 0)
    << ", cached_hardware_encoder:" << (cached_hardware_encoder ? 1 : 0)
    << ", cost_ms:" << cost_ms;
  return s.str();
}

}  // namespace avbase
