// Reading the crash time back from a report's file name.
#ifndef CRASH_TAVO_CRASH_CAPTURE_IMPL_H_
#define CRASH_TAVO_CRASH_CAPTURE_IMPL_H_

#include <string>

namespace avbase {
namespace crash {

class CrashFileDescriptor;

// Finds field `index` (from 0) of `text`, fields being separated by any
// character of `separators`; a field counts only when a separator follows
// it. Reads its 14 digits ("%4d%02d%02d%02d%02d%02d") as local time and
// stores the seconds since the epoch as the descriptor's crash time. False
// when the field is missing, empty, or not exactly 14 digits.
bool parseCrashTime(CrashFileDescriptor* descriptor,
                    const std::string& text,
                    const std::string& separators,
                    int index);

}  // namespace crash
}  // namespace avbase

#endif  // CRASH_TAVO_CRASH_CAPTURE_IMPL_H_
