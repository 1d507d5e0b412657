/*
 * Looks up trial values in a process-wide string held only as an atomic pointer, so lookups take
 * no lock and parse the text afresh each time.
 */
#include "base/system_wrappers/field_trial.h"

#include <string.h>

#include <atomic>

namespace webrtc {
namespace field_trial {
namespace {

std::atomic<const char*> g_trials{nullptr};

}  // namespace

std::string FindFullNameInTrials(const char* trials, const std::string& name) {
  if (!trials)
    return std::string();
  const char* p = trials;
  while (*p) {
    const char* name_end = strchr(p, '/');
    if (!name_end || name_end == p)
      break;
    const char* value = name_end + 1;
    const char* value_end = strchr(value, '/');
    if (!value_end || value_end == value)
      break;
    // Comparing lengths first keeps "A" from matching "AB"; the first match wins.
    if (name.size() == static_cast<size_t>(name_end - p) &&
        name.compare(0, name.size(), p, name_end - p) == 0) {
      return std::string(value, value_end);
    }
    // Steps to the next pair: in "A/x/B/y/", p goes from index 0 to 4, the "B".
    p = value_end + 1;
  }
  return std::string();
}

std::string FindFullName(const std::string& name) {
  return FindFullNameInTrials(g_trials.load(std::memory_order_acquire), name);
}

void InitFieldTrialsFromString(const char* trials) {
  g_trials.store(trials, std::memory_order_release);
}

const char* GetFieldTrialString() {
  return g_trials.load(std::memory_order_acquire);
}

}  // namespace field_trial
}  // namespace webrtc
