/*
 * Keeps a process-wide tally of caught OpenCV exceptions and logs each one; relaxed atomics are
 * enough because the counter orders no other data between threads.
 */
#include "marlo/algorithm/alg_cv_errors.h"

#include <atomic>

#include "marlo/engine/logger.h"

namespace marlo {
namespace algorithm {
namespace {
std::atomic<int64_t> g_cv_exceptions{0};
}  // namespace

void CountCvException(const char* where, const char* what) {
  g_cv_exceptions.fetch_add(1, std::memory_order_relaxed);
  MARLO_LOG(6, "OpenCV error in %s: %s", where, what);
}

int64_t GetCvExceptionCount() {
  return g_cv_exceptions.load(std::memory_order_relaxed);
}

}  // namespace algorithm
}  // namespace marlo
