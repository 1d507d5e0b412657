/*
 * Passes calls on to the system's sigaction, unless a table of errno values indexed by signal
 * number, filled by the testing setter, holds a nonzero entry for the signal being changed.
 */
#include "platform/crash_support/signal_action.h"

#include <errno.h>

#include <atomic>

namespace platform {
namespace {

// Indexed by signal number; read inside signal handlers, so plain atomics.
constexpr int kMaxSignal = 65;
std::atomic<int> g_injected_error[kMaxSignal];

}  // namespace

int SignalAction(int signo,
                 const struct sigaction* act,
                 struct sigaction* oldact) {
  // Queries (null `act`) and numbers outside 1 to 64 skip the table, so the index stays in bounds
  // and ::sigaction judges them.
  if (act && signo > 0 && signo < kMaxSignal) {
    const int error = g_injected_error[signo].load(std::memory_order_acquire);
    if (error != 0) {
      errno = error;
      return -1;
    }
  }
  return ::sigaction(signo, act, oldact);
}

void SetSignalActionFailureForTesting(int signo, int error) {
  if (signo > 0 && signo < kMaxSignal)
    g_injected_error[signo].store(error, std::memory_order_release);
}

void ClearSignalActionFailuresForTesting() {
  for (auto& error : g_injected_error)
    error.store(0, std::memory_order_release);
}

}  // namespace platform
