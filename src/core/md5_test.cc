/*
 * Checks the digest against known values and then against itself. The first test hashes fixed
 * strings in one call, with lengths chosen around the padding limits; the second feeds the same
 * data in uneven pieces and expects the one-call result.
 */
#include "core/md5.h"

#include <algorithm>
#include <string>

#include "gtest/gtest.h"

namespace avbase {
namespace {

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  // Unsigned, so that bytes of 0x80 and above give a table index of 8..15 after the shift.
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

TEST(Md5Test, Rfc1321Vectors) {
  struct Case {
    std::string input;
    const char* digest;
  };
  const Case kCases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"1234567890123456789012345678901234567890123456789012345678901234567"
       "8901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      // Block boundaries: one or two final blocks (md5sum as reference).
      {std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65"},
      {std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},
      {std::string(64, 'a'), "014842d480b571495a4a0363793f7367"},
  };
  // With the 0x80 byte and the 8 length bytes, 55 characters fill exactly one block, while 56 need
  // a second.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(c.digest, Hex(Md5Digest(c.input.data(), c.input.size())));
  }
}

TEST(Md5Test, PiecewiseUpdateEqualsOneShot) {
  std::string data;
  for (int i = 0; i < 1000; ++i)
    data += static_cast<char>(i * 7);
  Md5State state;
  Md5Init(&state);
  // Pieces grow by one byte: 44 of them cover 990 bytes, and min() cuts the 45th to the last 10.
  // None reaches 64 bytes, so this run always goes through the state's buffer, while the one-shot
  // call compresses whole blocks straight from the input.
  for (size_t pos = 0, step = 1; pos < data.size(); pos += step, ++step)
    Md5Update(&state, data.data() + pos, std::min(step, data.size() - pos));
  const std::string digest = Md5Final(&state);
  EXPECT_EQ(Md5Digest(data.data(), data.size()), digest);
  EXPECT_EQ(16u, digest.size());
}

}  // namespace
}  // namespace avbase
