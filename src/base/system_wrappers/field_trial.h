// Field-trial lookup. The real-time stack reads experiment
// switches through it; this system never installs a trial string, so every
// lookup yields "" and every trial-controlled behaviour takes its default.
#ifndef BASE_SYSTEM_WRAPPERS_FIELD_TRIAL_H_
#define BASE_SYSTEM_WRAPPERS_FIELD_TRIAL_H_

#include <string>

namespace webrtc {
namespace field_trial {

// The value of trial `name` in the process-wide trial string; "" when the
// trial is absent or no trial string is installed.
std::string FindFullName(const std::string& name);

// The value of `name` in `trials`, a string "name/value/name/value/...":
// pairs are walked from the start and the walk stops at a pair whose name or
// value is empty or lacks its closing "/". Pure; exposed for tests.
std::string FindFullNameInTrials(const char* trials, const std::string& name);

// Installs the process-wide trial string (not copied; must outlive its use;
// null removes it). Nothing in the system calls this; tests only.
void InitFieldTrialsFromString(const char* trials);
const char* GetFieldTrialString();

}  // namespace field_trial
}  // namespace webrtc

#endif  // BASE_SYSTEM_WRAPPERS_FIELD_TRIAL_H_
