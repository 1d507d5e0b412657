/*
 * Formats printf-style messages through one shared printer named "Ulmo", whose sink a caller can
 * replace through Messages().
 */
#include "ulmo/core/ulmo_log.h"

namespace Ulmo {
namespace {

constinit rtc::LibraryPrint g_ulmo_messages("Ulmo");

}  // namespace

rtc::LibraryPrint& Messages() {
  return g_ulmo_messages;
}

}  // namespace Ulmo

void UlmoPrint(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Ulmo::Messages().VPrint(format, args);
  va_end(args);
}
