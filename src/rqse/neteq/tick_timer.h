// Counts the jitter buffer's output blocks (10 ms each); stopwatches and
// countdowns measure in those ticks, so they follow the audio pulled, not
// the wall clock.
#ifndef RQSE_NETEQ_TICK_TIMER_H_
#define RQSE_NETEQ_TICK_TIMER_H_

#include <stdint.h>

#include <memory>

namespace webrtc_qos {

// Only Increment moves time, so nothing finishes unless the owner calls it. Stopwatches and
// countdowns refer back to the timer they came from, which must therefore outlive them.
class TickTimer {
 public:
  class Stopwatch {
   public:
    explicit Stopwatch(const TickTimer& ticktimer)
        : ticktimer_(ticktimer), starttick_(ticktimer.ticks()) {}
    // Subtracts the tick count saved at construction, so any number of stopwatches can share one
    // timer without affecting each other.
    uint64_t ElapsedTicks() const { return ticktimer_.ticks() - starttick_; }
    uint64_t ElapsedMs() const {
      // With the default 10 ms per tick, 5 elapsed ticks give 50 ms.
      return ElapsedTicks() * static_cast<uint64_t>(ticktimer_.ms_per_tick());
    }

   private:
    const TickTimer& ticktimer_;
    const uint64_t starttick_;
  };

  // Holds its own stopwatch, started at construction, and cannot be restarted. A count of 3
  // finishes on the third tick and stays finished; a count of 0 is finished at once.
  class Countdown {
   public:
    Countdown(const TickTimer& ticktimer, uint64_t ticks_to_count)
        : stopwatch_(ticktimer.GetNewStopwatch()),
          ticks_to_count_(ticks_to_count) {}
    bool Finished() const {
      return stopwatch_->ElapsedTicks() >= ticks_to_count_;
    }

   private:
    const std::unique_ptr<Stopwatch> stopwatch_;
    const uint64_t ticks_to_count_;
  };

  TickTimer() : TickTimer(10) {}
  explicit TickTimer(int ms_per_tick) : ms_per_tick_(ms_per_tick) {}

  void Increment() { ++ticks_; }
  void Increment(uint64_t x) { ticks_ += x; }
  uint64_t ticks() const { return ticks_; }
  int ms_per_tick() const { return ms_per_tick_; }

  std::unique_ptr<Stopwatch> GetNewStopwatch() const {
    return std::make_unique<Stopwatch>(*this);
  }
  std::unique_ptr<Countdown> GetNewCountdown(uint64_t ticks_to_count) const {
    return std::make_unique<Countdown>(*this, ticks_to_count);
  }

 private:
  uint64_t ticks_ = 0;
  const int ms_per_tick_;
};

}  // namespace webrtc_qos

#endif  // RQSE_NETEQ_TICK_TIMER_H_
