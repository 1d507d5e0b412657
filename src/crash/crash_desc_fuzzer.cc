// The readers of what the previous run's crash left behind: the crash
// description (as a line, and as the file read back and deleted at the next
// start) and the crash time in a report's file name; a record read is
// written back and read again. Never a crash or a sanitizer report.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "crash/tavo_crash_capture_impl.h"
#include "crash/tavo_crash_desc_info.h"
#include "crash/tavo_darwin_crash_file_descriptor.h"

namespace {

const std::string& FuzzDir() {
  static const std::string dir = [] {
    char path[] = "/tmp/crash_desc_fuzz_XXXXXX";
    if (!mkdtemp(path))
      abort();
    return std::string(path);
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace avbase::crash;
  const std::string text(reinterpret_cast<const char*>(data), size);
  CrashDescInfo record;
  if (parseCrashDescContent(text, &record)) {
    CrashDescInfo again;
    parseCrashDescContent(FormatCrashDescLine(record), &again);
  }
  const std::string path = FuzzDir() + "/" + kCrashDescFileName;
  FILE* f = fopen(path.c_str(), "wb");
  if (!f)
    abort();
  fwrite(data, 1, size, f);
  fclose(f);
  CrashDescInfo from_file;
  parseCrashDescInfo(FuzzDir(), &from_file);
  unlink(path.c_str());
  CrashFileDescriptor descriptor(FuzzDir());
  descriptor.ParseName(text);
  parseCrashTime(&descriptor, text, "_-", static_cast<int>(size % 7));
  return 0;
}
