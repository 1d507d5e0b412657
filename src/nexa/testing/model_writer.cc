#include "nexa/testing/model_writer.h"

#include <openssl/evp.h>
#include <stdio.h>
#include <string.h>

#include <vector>

namespace nexa_test {

std::array<uint8_t, 16> ReferenceMd5(const void* data, size_t length) {
  std::array<uint8_t, 16> digest{};
  unsigned int size = 0;
  EVP_Digest(data, length, digest.data(), &size, EVP_md5(), nullptr);
  return digest;
}

bool WriteModel(const std::string& path,
                std::span<const float> values,
                Damage damage) {
  // Little-endian bytes whatever the host (the reader reads them as they
  // lie, which is the same on the little-endian machines we build for).
  std::vector<uint8_t> bytes(values.size() * 4);
  for (size_t i = 0; i < values.size(); ++i) {
    uint32_t bits;
    memcpy(&bits, &values[i], 4);
    for (int b = 0; b < 4; ++b)
      bytes[4 * i + b] = static_cast<uint8_t>(bits >> (8 * b));
  }
  std::array<uint8_t, 16> digest = ReferenceMd5(bytes.data(), bytes.size());
  size_t digest_length = digest.size();
  switch (damage.kind) {
    case Corruption::kNone:
    case Corruption::kTrailingBytes:
      break;
    case Corruption::kOneFloatShort:
      // The digest of all N follows N - 1 values: the reader's N-th value
      // takes 4 digest bytes and the digest read comes up short.
      if (!bytes.empty())
        bytes.resize(bytes.size() - 4);
      break;
    case Corruption::kFlipDigestByte:
      digest[damage.digest_byte % 16] ^= 0xFF;
      break;
    case Corruption::kFlipFloatByte:
      if (!bytes.empty())
        bytes[damage.float_byte % bytes.size()] ^= 0x01;
      break;
    case Corruption::kShortDigest:
      digest_length = 10;
      break;
  }
  FILE* f = fopen(path.c_str(), "wb");
  if (!f)
    return false;
  bool ok = (bytes.empty() ||
             fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size()) &&
            fwrite(digest.data(), 1, digest_length, f) == digest_length;
  if (damage.kind == Corruption::kTrailingBytes) {
    const uint8_t extra[7] = {1, 2, 3, 4, 5, 6, 7};
    ok = ok && fwrite(extra, 1, sizeof(extra), f) == sizeof(extra);
  }
  return fclose(f) == 0 && ok;
}

}  // namespace nexa_test
