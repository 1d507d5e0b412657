// A process thread without a thread, for tests on the simulated clock: it
// runs the same passes as the real one, and between passes moves the
// simulated clock to the next due time instead of sleeping.
//
//   rtc::ScopedSimulatedClock clock(1000);
//   SimulatedProcessThread driver(&clock, "RQSE_PacerThread");
//   driver.RegisterModule(&pacer, RTC_FROM_HERE);
//   driver.Start();
//   driver.RunForMs(1000);   // every pass at its due time
//
// A module that is always due (answers 0 or less) would keep a real thread
// busy without time passing; here the clock then moves by 1 ms per pass.
#ifndef RQSE_TESTING_SIMULATED_PROCESS_THREAD_H_
#define RQSE_TESTING_SIMULATED_PROCESS_THREAD_H_

#include <stdint.h>

#include <functional>
#include <memory>

#include "rqse/utility/process_thread_impl.h"
#include "testing/simulated_clock.h"

namespace webrtc_qos::testing {

class SimulatedProcessThread : public ProcessThread {
 public:
  SimulatedProcessThread(rtc::ScopedSimulatedClock* clock,
                         const char* thread_name);
  ~SimulatedProcessThread() override;

  // Attaches the registered modules; passes run only inside RunForMs.
  void Start() override;
  void Stop() override;
  void WakeUp(Module* module) override;
  void PostTask(std::unique_ptr<rtc::QueuedTask> task) override;
  void RegisterModule(Module* module, const rtc::Location& from) override;
  void DeRegisterModule(Module* module) override;

  // Runs the passes due within the next `ms` of simulated time (one due
  // exactly at the end included) and leaves the clock `ms` later. Nothing
  // when not started.
  void RunForMs(int64_t ms);
  // Called after every pass with the wait the real thread would sleep.
  void set_pass_observer(std::function<void(int64_t wait_ms)> observer) {
    pass_observer_ = std::move(observer);
  }
  int64_t passes() const { return passes_; }

 private:
  rtc::ScopedSimulatedClock* const clock_;
  ProcessThreadImpl inner_;
  bool started_ = false;
  bool woken_ = false;
  int64_t passes_ = 0;
  std::function<void(int64_t)> pass_observer_;
};

}  // namespace webrtc_qos::testing

#endif  // RQSE_TESTING_SIMULATED_PROCESS_THREAD_H_
