/*
 * Runs the passes of an inner process thread on the caller's own stack and moves the simulated
 * clock between them in place of a sleep. Start and Stop attach and detach the registered modules.
 * Calls that would rouse a real thread set a flag, which RunForMs reads after the pass to cancel
 * the wait that pass reported.
 */
#include "rqse/testing/simulated_process_thread.h"

#include <algorithm>
#include <utility>

namespace webrtc_qos::testing {

SimulatedProcessThread::SimulatedProcessThread(rtc::ScopedSimulatedClock* clock,
                                               const char* thread_name)
    : clock_(clock), inner_(thread_name) {}

SimulatedProcessThread::~SimulatedProcessThread() = default;

void SimulatedProcessThread::Start() {
  if (started_)
    return;
  started_ = true;
  for (Module* module : inner_.Modules())
    module->ProcessThreadAttached(this);
}

void SimulatedProcessThread::Stop() {
  if (!started_)
    return;
  started_ = false;
  for (Module* module : inner_.Modules())
    module->ProcessThreadAttached(nullptr);
}

void SimulatedProcessThread::WakeUp(Module* module) {
  inner_.WakeUp(module);
  woken_ = true;
}

void SimulatedProcessThread::PostTask(std::unique_ptr<rtc::QueuedTask> task) {
  inner_.PostTask(std::move(task));
  woken_ = true;
}

void SimulatedProcessThread::RegisterModule(Module* module,
                                            const rtc::Location& from) {
  // A module registered before Start is attached by Start; one registered later is attached here,
  // ahead of its first pass.
  if (started_)
    module->ProcessThreadAttached(this);
  inner_.RegisterModule(module, from);
  woken_ = true;
}

void SimulatedProcessThread::DeRegisterModule(Module* module) {
  // Tells the module it is detached, as the real thread does.
  inner_.DeRegisterModule(module);
}

void SimulatedProcessThread::RunForMs(int64_t ms) {
  if (!started_)
    return;
  const int64_t end = clock_->TimeMs() + ms;
  while (clock_->TimeMs() <= end) {
    // Cleared before the pass, so that a signal from the pass or its observer is still seen below.
    woken_ = false;
    int64_t wait = 0;
    inner_.ProcessOnce(&wait);
    ++passes_;
    if (pass_observer_)
      pass_observer_(wait);
    // A signal during the pass ends the sleep at once, as on the real thread.
    if (woken_)
      wait = 0;
    const int64_t step = std::max<int64_t>(wait, 1);
    // With the end at 2000 and the clock at 1990, a wait of 10 gives one more pass at 2000; a wait
    // of 11 moves the clock by 10 and stops.
    if (clock_->TimeMs() + step > end) {
      clock_->AdvanceMs(end - clock_->TimeMs());
      break;
    }
    clock_->AdvanceMs(step);
  }
}

}  // namespace webrtc_qos::testing
