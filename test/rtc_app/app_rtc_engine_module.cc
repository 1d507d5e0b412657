// The same engine as a library an application loads by name: it exports
// the factory symbol the SDK looks up.
#include "test/rtc_app/app_rtc_engine.h"

extern "C" __attribute__((visibility("default"))) ZephRtcEngineImplementation*
ZephRtcEngineCreateImplementation() {
  return new app_rtc::AppRtcEngineImpl();
}
