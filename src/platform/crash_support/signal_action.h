// sigaction behind a seam: the crash capture installs and restores its
// handlers through this, and tests make chosen signals refuse.
#ifndef PLATFORM_CRASH_SUPPORT_SIGNAL_ACTION_H_
#define PLATFORM_CRASH_SUPPORT_SIGNAL_ACTION_H_

#include <signal.h>

namespace platform {

// ::sigaction, unless a failure was injected for `signo` and `act` is not
// null: then -1 with errno set to the injected error and nothing changed
// (`oldact` untouched too). Async-signal-safe.
int SignalAction(int signo,
                 const struct sigaction* act,
                 struct sigaction* oldact);

// Tests only: changing the action of `signo` fails with `error` from now on
// (0 lifts the failure again).
void SetSignalActionFailureForTesting(int signo, int error);
// Tests only: lifts every injected failure.
void ClearSignalActionFailuresForTesting();

}  // namespace platform

#endif  // PLATFORM_CRASH_SUPPORT_SIGNAL_ACTION_H_
