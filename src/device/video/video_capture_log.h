// The camera's log lines: through the log core, from the source file
// "video_capture_objc", built only when the core wants their severity.
//
//   VCAP_LOG(LS_INFO, "api") << "startCapture";
//     "<Video:capture> [video_capture_objc:] [Tag:api] startCapture"
//   VCAP_LOG_CAMERA(LS_INFO) << "restart";        "[v][camera]: restart"
//   VCAP_LOG_LABELLED(LS_WARNING, "DIRO_DM") << "Using the default ...";
//     "DIRO_DM_video_capture_objc: Using the default ..."
#ifndef DEVICE_VIDEO_VIDEO_CAPTURE_LOG_H_
#define DEVICE_VIDEO_VIDEO_CAPTURE_LOG_H_

#include <string>

#include "base/rtc_base/logging.h"

#define VCAP_LOG_FILE "video_capture_objc"

#define VCAP_LOG(sev, tag)                                        \
  RTC_LOG_SEVERITY_PRECONDITION(::rtc::sev)                       \
  ::rtc::LogMessage(VCAP_LOG_FILE, __LINE__, ::rtc::sev).stream() \
      << "<Video:"                                                \
      << "capture"                                                \
      << "> ["                                                    \
      << "video_capture_objc"                                     \
      << ":"                                                      \
      << "] "                                                     \
      << "[Tag:" << tag << "] "

#define VCAP_LOG_CAMERA(sev)                             \
  RTC_LOG_SEVERITY_PRECONDITION(::rtc::sev)              \
  ::rtc::LogMessage(VCAP_LOG_FILE, __LINE__, ::rtc::sev, \
                    std::string("[v][camera]"), 0)       \
      .stream()

#define VCAP_LOG_LABELLED(sev, tag)                                        \
  RTC_LOG_SEVERITY_PRECONDITION(::rtc::sev)                                \
  ::rtc::LogMessage(VCAP_LOG_FILE, __LINE__, ::rtc::sev, std::string(tag), \
                    std::string("video_capture_objc"), 0)                  \
      .stream()

#endif  // DEVICE_VIDEO_VIDEO_CAPTURE_LOG_H_
