#include "testing/simulated_clock.h"

#include <mutex>
#include <vector>

namespace rtc {
namespace {

// Clocks are never freed: a retired one waits here for the next object,
// which sets its time (so a test that makes clocks in a loop reuses one).
// Reachable to the end, so no leak report.
std::mutex g_retired_mutex;
std::vector<webrtc::SimulatedClock*>* g_retired = nullptr;

webrtc::SimulatedClock* TakeClock(int64_t start_us) {
  std::lock_guard<std::mutex> lock(g_retired_mutex);
  if (!g_retired || g_retired->empty())
    return new webrtc::SimulatedClock(start_us);
  webrtc::SimulatedClock* clock = g_retired->back();
  g_retired->pop_back();
  clock->AdvanceTimeMicroseconds(start_us - clock->TimeInMicroseconds());
  return clock;
}

void Retire(webrtc::SimulatedClock* clock) {
  std::lock_guard<std::mutex> lock(g_retired_mutex);
  if (!g_retired)
    g_retired = new std::vector<webrtc::SimulatedClock*>();
  g_retired->push_back(clock);
}

}  // namespace

ScopedSimulatedClock::ScopedSimulatedClock(int64_t start_ms)
    : clock_(TakeClock(start_ms * rtc::kNumMicrosecsPerMillisec)),
      previous_(SetClockForTesting(clock_)) {}

ScopedSimulatedClock::~ScopedSimulatedClock() {
  SetClockForTesting(previous_);
  Retire(clock_);
}

void ScopedSimulatedClock::AdvanceMs(int64_t ms) {
  clock_->AdvanceTimeMilliseconds(ms);
}

void ScopedSimulatedClock::AdvanceUs(int64_t us) {
  clock_->AdvanceTimeMicroseconds(us);
}

int64_t ScopedSimulatedClock::TimeMs() const {
  return clock_->TimeInMilliseconds();
}

int64_t ScopedSimulatedClock::TimeUs() const {
  return clock_->TimeInMicroseconds();
}

}  // namespace rtc
