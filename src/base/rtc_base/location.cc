/*
 * Joins two borrowed string pointers with '@' on request; copying a location copies the pointers,
 * not the text.
 */
#include "base/rtc_base/location.h"

#include <stdio.h>

namespace rtc {

Location::Location(const char* function_name, const char* file_and_line)
    : function_name_(function_name), file_and_line_(file_and_line) {}

Location::Location() : function_name_("Unknown"), file_and_line_("Unknown") {}

Location::Location(const Location& other) = default;
Location& Location::operator=(const Location& other) = default;

std::string Location::ToString() const {
  char buf[256];
  // snprintf cuts longer text and still terminates it, so 300 characters come out as 255.
  snprintf(buf, sizeof(buf), "%s@%s", function_name_, file_and_line_);
  return buf;
}

}  // namespace rtc
