// Any device-model text: no exception, no overflow, and a major number only
// where the text from index 6 up to its first "," is all digits fitting an
// int (the same digits, read back).
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "api/rtc/tavo_screen_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string model(reinterpret_cast<const char*>(data), size);
  const auto major = TavoDeviceModelMajor(model);
  if (!major)
    return 0;
  if (model.size() <= 8 || *major < 0)
    std::abort();
  const size_t comma = model.find(',', 6);
  if (comma == std::string::npos || comma == 6)
    std::abort();
  long long value = 0;
  for (size_t i = 6; i < comma; ++i) {
    if (model[i] < '0' || model[i] > '9')
      std::abort();
    value = value * 10 + (model[i] - '0');
    if (value > INT_MAX)
      std::abort();
  }
  if (value != *major)
    std::abort();
  return 0;
}
