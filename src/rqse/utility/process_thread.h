// The periodic-work contract of the media stack and the thread that drives
// it. A module says how long until it wants Process again; a process thread
// calls it when that time has come and runs one-off tasks posted to it.
//
//   auto thread = ProcessThread::Create("RQSE_ModuleProcessThread");
//   thread->RegisterModule(&module, RTC_FROM_HERE);
//   thread->Start();
//   ...
//   thread->Stop();
//   thread->DeRegisterModule(&module);
#ifndef RQSE_UTILITY_PROCESS_THREAD_H_
#define RQSE_UTILITY_PROCESS_THREAD_H_

#include <stdint.h>

#include <memory>

#include "base/rtc_base/location.h"
#include "base/rtc_base/queued_task.h"

namespace webrtc_qos {

class ProcessThread;

class Module {
 public:
  // Milliseconds until the module wants Process again; 0 or less: now.
  virtual int64_t TimeUntilNextProcess() = 0;
  virtual void Process() = 0;
  // The thread that now serves the module, or null when it stops serving it.
  // Always called without the thread's lock.
  virtual void ProcessThreadAttached(ProcessThread* process_thread) {}

 protected:
  virtual ~Module() = default;
};

// Every operation may be called from any thread; Start and Stop from the
// owner only, and Stop never from the process thread itself.
class ProcessThread {
 public:
  virtual ~ProcessThread() = default;

  // `thread_name` is not copied and must outlive the thread object.
  static std::unique_ptr<ProcessThread> Create(const char* thread_name);

  virtual void Start() = 0;
  virtual void Stop() = 0;
  // Makes every entry of `module` due in the next pass.
  virtual void WakeUp(Module* module) = 0;
  // Runs `task` once on the thread (after Start when posted before it) and
  // then destroys it, whatever Run answers. Tasks still queued when the
  // thread object goes are destroyed unrun.
  virtual void PostTask(std::unique_ptr<rtc::QueuedTask> task) = 0;
  // A module registered twice is processed twice per pass.
  virtual void RegisterModule(Module* module, const rtc::Location& from) = 0;
  // Removes every entry of `module`, then tells it it is detached (also when
  // it was not registered).
  virtual void DeRegisterModule(Module* module) = 0;
};

}  // namespace webrtc_qos

#endif  // RQSE_UTILITY_PROCESS_THREAD_H_
