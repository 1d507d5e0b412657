// The Content-Range value comes from the server: anything must parse or be
// refused, and a parsed range must be a satisfied one that reads back the
// same.
#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <string>

#include "resin/resin_download_task_runnable.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string value(reinterpret_cast<const char*>(data), size);
  resin::ContentRange range;
  if (!resin::ParseContentRange(value, &range))
    return 0;
  if (range.last < range.first ||
      (range.complete >= 0 &&
       static_cast<uint64_t>(range.complete) <= range.last))
    abort();
  const std::string text =
      "bytes " + std::to_string(range.first) + "-" +
      std::to_string(range.last) + "/" +
      (range.complete < 0 ? std::string("*") : std::to_string(range.complete));
  resin::ContentRange again;
  if (!resin::ParseContentRange(text, &again) || again.first != range.first ||
      again.last != range.last || again.complete != range.complete)
    abort();
  return 0;
}
