// Test-only seam (not exported from libtavo.so): installs the object that
// the class operations of ZephRtcEngine forward to.
//
//   auto previous = ZephRtcEngineSetImplementationForTesting(scripted);
//   ...
//   ZephRtcEngineSetImplementationForTesting(previous);
#ifndef API_RTC_ZEPH_RTC_ENGINE_TESTING_H_
#define API_RTC_ZEPH_RTC_ENGINE_TESTING_H_

#include <memory>

#include "api/rtc/zeph_rtc_engine.h"

// Installs `impl` (null: the shipped placeholder) and returns the previous
// one.
std::shared_ptr<ZephRtcEngineImplementation>
ZephRtcEngineSetImplementationForTesting(
    std::shared_ptr<ZephRtcEngineImplementation> impl);

#endif  // API_RTC_ZEPH_RTC_ENGINE_TESTING_H_
