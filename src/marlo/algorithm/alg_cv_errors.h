// OpenCV reports bad image views by throwing. Every algorithm boundary
// catches what it throws, logs it with the place and counts it here, so
// that no exception leaves a frame and tests can see that one was caught.
#ifndef MARLO_ALGORITHM_ALG_CV_ERRORS_H_
#define MARLO_ALGORITHM_ALG_CV_ERRORS_H_

#include <stdint.h>

namespace marlo {
namespace algorithm {

// Logs "OpenCV error in %s: %s" (error) and counts it. Any thread.
void CountCvException(const char* where, const char* what);
// Exceptions caught so far in this process.
int64_t GetCvExceptionCount();

}  // namespace algorithm
}  // namespace marlo

#endif  // MARLO_ALGORITHM_ALG_CV_ERRORS_H_
