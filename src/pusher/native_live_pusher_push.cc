// Push control of the engine, handed to its push session, and the
// statistics figures and quality mode, handed to its looper.
#include "pusher/native_live_pusher.h"

namespace engine {

// An empty URL reuses the one kept from the last push. Returns -4 before a preview runs, -2 for a
// URL no output takes, -5 while already pushing.
int NativeLivePusher::StartPush(const char* url, bool sync) {
  return session_.StartPush(url, sync);
}

int NativeLivePusher::StopPush() {
  return session_.StopPush();
}

int NativeLivePusher::Restart(bool sync, int delay_ms) {
  return session_.Restart(sync, delay_ms);
}

// The new URL must keep the running push's scheme: going from rtmp to nubo returns -2 and leaves
// the old URL in place.
int NativeLivePusher::ReconnectPush(const char* url, bool sync) {
  return session_.ReconnectPush(url, sync);
}

int NativeLivePusher::Pause() {
  return session_.Pause();
}

int NativeLivePusher::Resume(bool sync) {
  return session_.Resume(sync);
}

std::shared_ptr<avcore::PluginInterface> NativeLivePusher::PushOutput() {
  return session_.PushOutput();
}

std::shared_ptr<avcore::OutputControl> NativeLivePusher::PushOutputControl() {
  return session_.PushOutputControl();
}

void NativeLivePusher::RaiseEvent(uint64_t event_id,
                                  int32_t value0,
                                  int32_t value1,
                                  int32_t value2,
                                  int32_t value3) {
  NotifyEvent(event_id, value0, value1, value2, value3);
}

NativeLivePusher::LooperFigures NativeLivePusher::looper_figures() const {
  return looper_.figures();
}

void NativeLivePusher::SetQualityMode(int mode) {
  // Waits for the looper, so config() shows the new rates on return: mode 0 at 720x1280 gives 20
  // fps and 2000 maximum, while 1000x1000 changes only the mode.
  InvokeSync(RTC_FROM_HERE, [this, mode] {
    looper_.SetQualityMode(mode);
    return 0;
  });
}

}  // namespace engine
