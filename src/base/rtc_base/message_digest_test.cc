/*
 * Checks the digests against known values of "abc", then the failure results, reuse of one digest
 * object, and the buffer limits of the hex encoder that the other tests rely on to print digests.
 */
#include "base/rtc_base/message_digest.h"

#include <memory>
#include <string>

#include "base/rtc_base/string_encode.h"
#include "gtest/gtest.h"

namespace rtc {
namespace {

std::string Digest(const std::string& alg, const std::string& input) {
  // Large enough for the longest digest tested, the 64 bytes of SHA-512.
  char out[64];
  size_t n = ComputeDigest(alg, input.data(), input.size(), out, sizeof(out));
  // An unknown algorithm gives n = 0 and so an empty string.
  return hex_encode(out, n);
}

TEST(MessageDigestTest, KnownVectors) {
  struct Case {
    const char* alg;
    const char* hex;  // of "abc"
  };
  const Case kCases[] = {
      {DIGEST_MD5, "900150983cd24fb0d6963f7d28e17f72"},
      {DIGEST_SHA_1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {DIGEST_SHA_224,
       "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
      {DIGEST_SHA_256,
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {DIGEST_SHA_384,
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed"
       "8086072ba1e7cc2358baeca134c825a7"},
      {DIGEST_SHA_512,
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
       "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.alg);
    EXPECT_EQ(c.hex, Digest(c.alg, "abc"));
  }
  // Empty input is valid and has a digest of its own.
  EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e", Digest(DIGEST_MD5, ""));
}

TEST(MessageDigestTest, UnknownNamesAndShortOutput) {
  // Names must match exactly: upper case and a missing hyphen both fail.
  for (const char* alg : {"SHA-256", "sha256", "", "md4"}) {
    SCOPED_TRACE(alg);
    EXPECT_EQ(nullptr, CreateMessageDigest(alg));
    char out[64];
    EXPECT_EQ(0u, ComputeDigest(alg, "abc", 3, out, sizeof(out)));
  }
  // One byte short of the 32 that SHA-256 needs; nothing is cut to fit.
  char small[31];
  EXPECT_EQ(0u, ComputeDigest(DIGEST_SHA_256, "abc", 3, small, sizeof(small)));
}

TEST(MessageDigestTest, ReusableAfterFinish) {
  std::unique_ptr<MessageDigest> d(CreateMessageDigest(DIGEST_SHA_1));
  ASSERT_TRUE(d);
  EXPECT_EQ(20u, d->Size());
  char out[20];
  d->Update("a", 1);
  // Split input must give the same digest as "abc" in one piece.
  d->Update("bc", 2);
  ASSERT_EQ(20u, d->Finish(out, sizeof(out)));
  EXPECT_EQ("a9993e364706816aba3e25717850c26c9cd0d89d", hex_encode(out, 20));
  // No reset in between: the same result shows that Finish cleared the earlier input.
  d->Update("abc", 3);
  ASSERT_EQ(20u, d->Finish(out, sizeof(out)));
  EXPECT_EQ("a9993e364706816aba3e25717850c26c9cd0d89d", hex_encode(out, 20));
}

TEST(HexEncodeTest, DelimiterAndBufferLimits) {
  const char bytes[] = {0x01, static_cast<char>(0xAB)};
  char buf[8];
  // Two bytes need four digits, one delimiter and the terminator, 6 in all; the result counts 5,
  // without the terminator.
  EXPECT_EQ(5u, hex_encode_with_delimiter(buf, 6, bytes, 2, ':'));
  EXPECT_STREQ("01:ab", buf);
  EXPECT_EQ(0u, hex_encode_with_delimiter(buf, 5, bytes, 2, ':'));
  // Delimiter 0 means none, so 5 bytes are enough.
  EXPECT_EQ(4u, hex_encode_with_delimiter(buf, 5, bytes, 2, 0));
  EXPECT_STREQ("01ab", buf);
  EXPECT_EQ(0u, hex_encode_with_delimiter(buf, 4, bytes, 2, 0));
  // Even empty input needs room for the terminator.
  EXPECT_EQ(0u, hex_encode_with_delimiter(buf, 0, bytes, 0, 0));
  EXPECT_EQ("", hex_encode(""));
  // The explicit length keeps the leading zero byte from ending the string.
  EXPECT_EQ("00ff10", hex_encode(std::string("\x00\xff\x10", 3)));
}

}  // namespace
}  // namespace rtc
