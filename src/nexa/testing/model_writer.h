// Writes Nexa weight files for tests: N little-endian floats and the MD5 of
// their bytes, the digest taken from libcrypto (never from nexa_md5, so a
// digest bug shows as a read failure), with the corruptions a reader must
// refuse or tolerate.
//
//   nexa_test::WriteModel(dir + "/m.model", weights);
//   nexa_test::WriteModel(path, weights, {.kind = Corruption::kFlipDigestByte,
//                                         .digest_byte = 3});
#ifndef NEXA_TESTING_MODEL_WRITER_H_
#define NEXA_TESTING_MODEL_WRITER_H_

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <span>
#include <string>

namespace nexa_test {

enum class Corruption {
  kNone,
  kOneFloatShort,   // the last float missing (digest of all N still written)
  kFlipDigestByte,  // digest byte `digest_byte` XOR 0xFF
  kFlipFloatByte,   // value byte `float_byte` XOR 0x01
  kTrailingBytes,   // 7 bytes after the digest (a reader ignores them)
  kShortDigest,     // only the first 10 digest bytes
};

struct Damage {
  Corruption kind = Corruption::kNone;
  int digest_byte = 0;
  size_t float_byte = 0;
};

// MD5 from libcrypto.
std::array<uint8_t, 16> ReferenceMd5(const void* data, size_t length);

// Writes the file; false when it cannot be written.
bool WriteModel(const std::string& path,
                std::span<const float> values,
                Damage damage = {});

}  // namespace nexa_test

#endif  // NEXA_TESTING_MODEL_WRITER_H_
