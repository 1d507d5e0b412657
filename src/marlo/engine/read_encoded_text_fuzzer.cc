// libFuzzer target for FileUtil::ReadEncodedText, the entry the shader and
// resource loaders call: the file's bytes come from the input (through the
// file-data hook), so the whole reader runs, its refusal branches and log
// lines included. The first byte picks what the rest is: 0 a whole file as
// it would lie on disk; otherwise the deciphered payload (length line and
// gzip stream), sealed with the key so that the length parsing and the
// inflation are reached. The text must be what the decoder alone gives, and
// empty exactly when the decoder refuses.
#include <stdint.h>
#include <stdlib.h>

#include <cstring>
#include <string>

#include "marlo/engine/encoded_resource.h"
#include "marlo/engine/fileutil.h"

namespace {

class BytesFileUtil : public marlo::FileUtil {
 public:
  bool ReadFileData(marlo::UniqueDataPtr<unsigned char>* out,
                    const std::string&) override {
    if (file.empty())
      return false;
    out->Allocate(file.size());
    std::memcpy(out->data(), file.data(), file.size());
    return true;
  }
  std::string file;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0)
    return 0;
  BytesFileUtil util;
  if (data[0] == 0) {
    util.file.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  } else {
    static const unsigned char kIv[16] = {7, 7, 7, 7, 7, 7, 7, 7,
                                          7, 7, 7, 7, 7, 7, 7, 7};
    util.file = marlo::SealResourcePayload(
        std::string(reinterpret_cast<const char*>(data + 1), size - 1), kIv);
  }
  const std::string text = util.ReadEncodedText("shaders/fuzz.frag.marlo");
  std::string plain;
  const bool ok = !util.file.empty() &&
                  marlo::DecodeResource(
                      reinterpret_cast<const uint8_t*>(util.file.data()),
                      util.file.size(), &plain) == marlo::DecodeStatus::kOk;
  if (text != (ok ? plain : std::string()))
    abort();
  return 0;
}
