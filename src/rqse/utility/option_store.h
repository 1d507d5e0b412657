// The process-wide option store: option names to string values under one
// lock, empty when the program loads. Nothing in the stack writes it, so
// every option read through it is off; tests may fill it.
#ifndef RQSE_UTILITY_OPTION_STORE_H_
#define RQSE_UTILITY_OPTION_STORE_H_

#include <string>
#include <string_view>

namespace webrtc_qos {

// True when the store holds `name` with exactly the bytes of `value` (same
// length, same bytes).
bool IsOptionEqual(std::string_view name, std::string_view value);

// Tests only: sets (or, with an empty value, still sets) and clears options.
void SetOptionForTesting(const std::string& name, const std::string& value);
void ClearOptionsForTesting();

}  // namespace webrtc_qos

#endif  // RQSE_UTILITY_OPTION_STORE_H_
