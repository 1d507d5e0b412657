// Where the inference library's messages go: lines of the SDK's log (see
// base/rtc_base/library_print.h), never the application's stdout.
//
//   UlmoPrint("Reshape error: extent %d\n", extent);
#ifndef ULMO_CORE_ULMO_LOG_H_
#define ULMO_CORE_ULMO_LOG_H_

#include <stdarg.h>

#include "base/rtc_base/library_print.h"

namespace Ulmo {

// The library's messages; a test that reads them as printed sets its sink.
rtc::LibraryPrint& Messages();

}  // namespace Ulmo

void UlmoPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));

#endif  // ULMO_CORE_ULMO_LOG_H_
