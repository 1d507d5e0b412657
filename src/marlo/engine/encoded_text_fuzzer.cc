// libFuzzer target for the encoded resource reader. The first byte picks
// what the rest is: 0 a whole file as it would lie on disk; otherwise the
// deciphered payload (length line and gzip stream), sealed with the key so
// that the length parsing and inflation are reached. Whatever decodes must
// have exactly the announced length and encode and decode again unchanged.
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "marlo/engine/encoded_resource.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0)
    return 0;
  std::string file;
  if (data[0] == 0) {
    file.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  } else {
    static const unsigned char kIv[16] = {7, 7, 7, 7, 7, 7, 7, 7,
                                          7, 7, 7, 7, 7, 7, 7, 7};
    file = marlo::SealResourcePayload(
        std::string(reinterpret_cast<const char*>(data + 1), size - 1), kIv);
  }
  std::string plain;
  const marlo::DecodeStatus status = marlo::DecodeResource(
      reinterpret_cast<const uint8_t*>(file.data()), file.size(), &plain);
  if (status != marlo::DecodeStatus::kOk) {
    if (!plain.empty())
      abort();
    return 0;
  }
  const std::string again = marlo::EncodeResource(plain);
  std::string back;
  if (marlo::DecodeResource(reinterpret_cast<const uint8_t*>(again.data()),
                            again.size(), &back) != marlo::DecodeStatus::kOk ||
      back != plain) {
    abort();
  }
  return 0;
}
