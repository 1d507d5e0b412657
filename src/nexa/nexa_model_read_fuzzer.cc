// Feeds nexa_model_read random weight files: lengths around 4N + 16, random
// or matching digests, N from -1 up to past 2^29. Every input must give a
// code, never a crash or a sanitizer report.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "nexa/nexa_base.h"
#include "nexa/nexa_model.h"

extern "C" const char* __asan_default_options() {
  return "allocator_may_return_null=1";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6)
    return 0;
  const uint8_t mode = data[0];
  int32_t delta = static_cast<int8_t>(data[1]);
  data += 2;
  size -= 2;
  std::vector<uint8_t> file(data, data + size);
  // N near what the file holds; now and then far outside it.
  int64_t n = (static_cast<int64_t>(size) - 16) / 4 + delta;
  switch (mode % 8) {
    case 0:
      n = -1;
      break;
    case 1:
      n = INT32_MIN;
      break;
    case 2:
      n = INT32_MAX;
      break;
    case 3:
      n = (int64_t{1} << 29) + delta;  // refused: past the digest's range
      break;
    case 4:
      // A matching digest, so the read reaches the comparison's success.
      if (n >= 0 && 4 * n + 16 <= static_cast<int64_t>(file.size()))
        nexa_md5(file.data() + 4 * n, file.data(), static_cast<int32_t>(4 * n));
      break;
    default:
      break;
  }
  if (n > (1 << 20))
    n = INT32_MAX;  // the buffer could not be that large; still refused
  static const std::string path =
      "/tmp/nexa_model_fuzz_" + std::to_string(getpid());
  FILE* f = fopen(path.c_str(), "wb");
  if (!f)
    return 0;
  if (!file.empty())
    fwrite(file.data(), 1, file.size(), f);
  fclose(f);
  // A buffer of exactly 4N bytes (at least one float): ASan sees any
  // write past it.
  std::vector<float> buffer(n > 0 && n <= (1 << 20) ? n : 1);
  int ret =
      nexa_model_read(buffer.data(), static_cast<int32_t>(n), path.c_str());
  if (ret != 0 && ret != 1 && ret != 2)
    __builtin_trap();
  return 0;
}
