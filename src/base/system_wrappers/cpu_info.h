// The number of processor cores, which the real-time call object records
// when it is created.
#ifndef BASE_SYSTEM_WRAPPERS_CPU_INFO_H_
#define BASE_SYSTEM_WRAPPERS_CPU_INFO_H_

#include <stdint.h>

namespace webrtc {

class CpuInfo {
 public:
  CpuInfo() = delete;

  // The available cores, at least 1. Computed once (and logged) per process.
  static uint32_t DetectNumberOfCores();
};

namespace internal {
// The core count from the answer of the platform query (sysconf's, standing
// in for sysctl CTL_HW/HW_AVAILCPU): a failed query (≤ 0) logs the error
// line and gives 1. Logs the result. Exposed for tests.
uint32_t NumberOfCoresFromQuery(long query_result);
}  // namespace internal

}  // namespace webrtc

#endif  // BASE_SYSTEM_WRAPPERS_CPU_INFO_H_
