// libFuzzer target for the secret redaction: any bytes must redact without a
// fault, and no "auth_key=" may be left holding a value in what comes out.
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <string_view>

#include "base/rtc_base/secret_redaction.h"

namespace {

bool LeftUnmasked(std::string_view out) {
  static constexpr std::string_view kName = "auth_key=";
  static constexpr std::string_view kAfter = "*\"'<>`&;,% \t\n\r\v\f";
  for (size_t at = out.find(kName); at != std::string_view::npos;
       at = out.find(kName, at + 1)) {
    const size_t value = at + kName.size();
    if (value < out.size() && kAfter.find(out[value]) == std::string_view::npos)
      return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string out = rtc::RedactSecrets(text);
  if (LeftUnmasked(out))
    abort();
  rtc::MayHoldSecret(text);
  return 0;
}
