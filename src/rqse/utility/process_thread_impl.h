// The process thread on a platform thread: one pass processes every due
// module under the (recursive) lock, runs the posted tasks without it, then
// sleeps until the earliest due time (at most 60 s) or a signal.
#ifndef RQSE_UTILITY_PROCESS_THREAD_IMPL_H_
#define RQSE_UTILITY_PROCESS_THREAD_IMPL_H_

#include <stdint.h>

#include <deque>
#include <list>
#include <memory>
#include <vector>

#include "base/rtc_base/critical_section.h"
#include "base/rtc_base/location.h"
#include "base/rtc_base/platform_thread.h"
#include "base/rtc_base/queued_task.h"
#include "base/system_wrappers/event_wrapper.h"
#include "rqse/utility/process_thread.h"

namespace webrtc_qos {

class ProcessThreadImpl : public ProcessThread {
 public:
  // Longest sleep of a pass when nothing is due earlier.
  static constexpr int64_t kMaxWaitMs = 60000;

  explicit ProcessThreadImpl(const char* thread_name);
  ~ProcessThreadImpl() override;

  void Start() override;
  void Stop() override;
  void WakeUp(Module* module) override;
  void PostTask(std::unique_ptr<rtc::QueuedTask> task) override;
  void RegisterModule(Module* module, const rtc::Location& from) override;
  void DeRegisterModule(Module* module) override;

  // One pass without the wait, for a driver that owns the time (the
  // simulated-time driver of the tests): processes the due modules, runs the
  // queued tasks and writes the ms until the next due time (may be <= 0).
  // False when the thread is stopping.
  bool ProcessOnce(int64_t* wait_ms);
  // The modules in registration order (a module registered twice twice).
  std::vector<Module*> Modules() const;
  const char* thread_name() const { return thread_name_; }

 private:
  struct ModuleCallback {
    ModuleCallback(Module* module, const rtc::Location& location)
        : module(module), location(location) {}
    Module* const module;
    // Deregistered during a pass; erased once the pass is done with it.
    bool removed = false;
    // 0: not computed yet; -1: due in the next pass; else the due time on
    // the rtc::TimeMillis scale.
    int64_t next_callback = 0;
    const rtc::Location location;
  };

  static bool Run(void* obj);
  bool Process();

  rtc::CriticalSection lock_;
  std::unique_ptr<webrtc::EventWrapper> wake_up_;
  std::unique_ptr<rtc::PlatformThread> thread_;
  std::list<ModuleCallback> modules_;                   // guarded by lock_
  std::deque<std::unique_ptr<rtc::QueuedTask>> queue_;  // guarded by lock_
  bool stop_ = false;                                   // guarded by lock_
  bool in_pass_ = false;                                // guarded by lock_
  const char* const thread_name_;
};

}  // namespace webrtc_qos

#endif  // RQSE_UTILITY_PROCESS_THREAD_IMPL_H_
