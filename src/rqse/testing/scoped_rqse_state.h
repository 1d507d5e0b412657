#ifndef RQSE_TESTING_SCOPED_RQSE_STATE_H_
#define RQSE_TESTING_SCOPED_RQSE_STATE_H_

#include <optional>

#include "rqse/gray_config.h"
#include "rqse/rqse_context.h"

namespace webrtc_qos::testing {

// Saves the process-wide switches (and the numbers of a context record,
// when one is given) and puts them back when the scope ends, so a test that
// changes them leaves the next test the state it found.
class ScopedRqseState {
 public:
  explicit ScopedRqseState(rqse_context* context = nullptr)
      : switches_(gray_switches.Snapshot()), context_(context) {
    if (context_)
      values_ = static_cast<const rqse_context_values&>(*context_);
  }
  ~ScopedRqseState() {
    gray_switches.Restore(switches_);
    if (context_)
      static_cast<rqse_context_values&>(*context_) = *values_;
  }
  ScopedRqseState(const ScopedRqseState&) = delete;
  ScopedRqseState& operator=(const ScopedRqseState&) = delete;

 private:
  GraySwitchValues switches_;
  rqse_context* context_;
  std::optional<rqse_context_values> values_;
};

}  // namespace webrtc_qos::testing

#endif  // RQSE_TESTING_SCOPED_RQSE_STATE_H_
