#include "crash/tavo_crash_capture_impl.h"

#include <time.h>

#include <cstdio>

#include "crash/tavo_crash_log.h"
#include "crash/tavo_darwin_crash_file_descriptor.h"

namespace avbase {
namespace crash {

bool parseCrashTime(CrashFileDescriptor* descriptor,
                    const std::string& text,
                    const std::string& separators,
                    int index) {
  CrashLog(2, "parseCrashTime: input=%s, split=%s, index=%d", text.c_str(),
           separators.c_str(), index);
  std::string field;
  bool found = false;
  size_t start = 0;
  int current = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (separators.find(text[i]) == std::string::npos)
      continue;
    if (current == index) {
      field = text.substr(start, i - start);
      found = true;
      break;
    }
    ++current;
    start = i + 1;
  }
  if (!found || field.empty()) {
    CrashLog(2, "parseCrashTime: not found or empty");
    return false;
  }
  CrashLog(2, "parseCrashTime: %s", field.c_str());
  if (field.size() != 14 ||
      field.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  struct tm tm = {};
  std::sscanf(field.c_str(), "%4d%02d%02d%02d%02d%02d", &tm.tm_year,
              &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec);
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  tm.tm_isdst = -1;
  descriptor->SetCrashTime(static_cast<int64_t>(mktime(&tm)));
  CrashLog(2, "parseCrashTime success");
  return true;
}

}  // namespace crash
}  // namespace avbase
