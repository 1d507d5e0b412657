// What a test does when a peer it needs (nginx, ffmpeg, python3, espeak-ng,
// a reference library) is not installed: on a developer's machine it is
// skipped with the reason; with CI set it fails, since CI installs every
// peer (scripts/deps.sh) and a skip there would hide a broken set-up.
//
//   TAVO_REQUIRE_PEERS(test::NginxRtmp::MissingReason());
//   TAVO_REQUIRE_PEERS(test::MissingProgramsReason({"espeak-ng", "sox"}));
//
// Ends the current function (a test body, SetUp, or a helper returning
// void) when the reason is not empty.
#ifndef TESTING_PEER_CHECK_H_
#define TESTING_PEER_CHECK_H_

#include <string>

#include "gtest/gtest.h"

namespace test {

// Whether missing peers fail rather than skip: CI is set and not empty.
bool PeersRequired();

}  // namespace test

#define TAVO_REQUIRE_PEERS(missing_reason)                     \
  do {                                                         \
    const std::string tavo_missing_peers_ = (missing_reason);  \
    if (!tavo_missing_peers_.empty()) {                        \
      if (::test::PeersRequired())                             \
        GTEST_FAIL() << tavo_missing_peers_ << " (CI is set)"; \
      GTEST_SKIP() << tavo_missing_peers_;                     \
    }                                                          \
  } while (0)

#endif  // TESTING_PEER_CHECK_H_
