/*
 * Reads CI on each call; a set but empty value counts as unset.
 */
#include "testing/peer_check.h"

#include <stdlib.h>

namespace test {

bool PeersRequired() {
  const char* ci = getenv("CI");
  return ci && *ci;
}

}  // namespace test
