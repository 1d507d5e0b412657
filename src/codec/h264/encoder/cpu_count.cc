/*
 * Turns a processor count, from sysconf or the caller's query, into an int from 1 to INT_MAX;
 * sysconf's -1 on failure becomes 1.
 */
#include "codec/h264/encoder/cpu_count.h"

#include <unistd.h>

#include <climits>

namespace WelsCommon {
inline namespace TAVO_WELS_ABI {

namespace {

long SystemCpuCount() {
  return sysconf(_SC_NPROCESSORS_ONLN);
}

}  // namespace

int LogicalCpuCount(CpuCountQuery query) {
  long n = (query ? query : SystemCpuCount)();
  if (n <= 0)
    return 1;
  return n > INT_MAX ? INT_MAX : static_cast<int>(n);
}

}  // namespace TAVO_WELS_ABI
}  // namespace WelsCommon
