/*
 * Asks the system for its count of online processors and falls back to one core when the answer is
 * not positive.
 */
#include "base/system_wrappers/cpu_info.h"

#include <unistd.h>

#include "base/rtc_base/logging.h"

namespace webrtc {

namespace internal {

uint32_t NumberOfCoresFromQuery(long query_result) {
  uint32_t cores = 1;
  if (query_result <= 0) {
    RTC_LOG(LS_ERROR) << "Failed to get number of cores";
  } else {
    cores = static_cast<uint32_t>(query_result);
  }
  RTC_LOG(LS_INFO) << "Available number of cores: " << cores;
  return cores;
}

}  // namespace internal

uint32_t CpuInfo::DetectNumberOfCores() {
  // The static initialiser runs once even with concurrent callers, so later changes go unseen.
  static const uint32_t cores =
      internal::NumberOfCoresFromQuery(sysconf(_SC_NPROCESSORS_ONLN));
  return cores;
}

}  // namespace webrtc
