// Test support: the helper process that runs libopus's own routines
// (silk_pitch_oracle.c) for the tests that compare ours with them. The
// build makes it only when it finds libopus.a; without it those tests skip
// with SilkOracleMissingReason(), or fail when CI is set
// (testing/peer_check.h).
#ifndef APM_AUDIO_PROCESSING_TESTING_SILK_PITCH_ORACLE_H_
#define APM_AUDIO_PROCESSING_TESTING_SILK_PITCH_ORACLE_H_

#include <string>

#ifndef TAVO_SILK_PITCH_ORACLE
#define TAVO_SILK_PITCH_ORACLE ""
#endif

namespace apm_test {

// The helper's path, or empty.
inline std::string SilkOracle() {
  return TAVO_SILK_PITCH_ORACLE;
}

inline std::string SilkOracleMissingReason() {
  return SilkOracle().empty()
             ? "libopus.a was not found when the tests were built "
               "(libopus-dev; scripts/deps.sh installs it)"
             : "";
}

// The helper's exit code when the library's version is not the one whose
// internal state layout it reads.
inline constexpr int kSilkOracleOtherVersion = 77;

}  // namespace apm_test

#endif  // APM_AUDIO_PROCESSING_TESTING_SILK_PITCH_ORACLE_H_
