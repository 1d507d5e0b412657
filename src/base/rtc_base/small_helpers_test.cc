/*
 * Checks the small helpers of the base library one by one: checksum, Base64, random strings,
 * aligned memory and bounded formatting. Each test stands alone and leans on edge cases such as
 * empty input, cut-short input and sizes that overflow. The random string test is the one that
 * touches shared state: it swaps in a generator that fails and has to put the former one back.
 */
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/rtc_base/aligned_malloc.h"
#include "base/rtc_base/base64.h"
#include "base/rtc_base/crc.h"
#include "base/rtc_base/helpers.h"
#include "base/rtc_base/string_utils.h"
#include "base/testing/log_capture.h"
#include "gtest/gtest.h"

namespace rtc {
namespace {

TEST(Crc16Test, ArcCheckValueAndChaining) {
  const char kCheck[] = "123456789";
  EXPECT_EQ(0xBB3D, Crc16Update(0, kCheck, 9));
  // The checksum of "1234" is the start value for "56789", so data arriving in pieces gives the
  // same result as one pass.
  EXPECT_EQ(0xBB3D, Crc16Update(Crc16Update(0, kCheck, 4), kCheck + 4, 5));
  const uint8_t one = 1;
  EXPECT_EQ(0xC0C1, Crc16Update(0, &one, 1));
  EXPECT_EQ(0, Crc16Update(0, nullptr, 0));
}

struct Base64Case {
  const char* text;
  bool ok;
  const char* bytes;  // decoded so far
};

TEST(Base64Test, StrictDecoding) {
  // A failed decode still leaves the bytes finished before the fault, so each row states both. In
  // "QR==" the R is 17, binary 010001: its top two bits complete 'A' and the low four should be
  // zero but are 0001.
  const Base64Case kCases[] = {
      {"QUJD", true, "ABC"},        {"QUI=", true, "AB"},
      {"QQ==", true, "A"},          {"", true, ""},
      {"QUJDQUJD", true, "ABCABC"}, {"QUI", false, "AB"},  // no padding
      {"QR==", false, "A"},                                // unused bits set
      {"QU JD", false, "A"},                               // blank inside
      {"QUJD ", false, "ABC"},                             // blank at the end
      {"Q===", false, ""},        // padding after one digit
      {"QUI=QUJD", false, "AB"},  // data after padding
      {"QQ=", false, "A"},        // padding cut short
      {"QUJD*", false, "ABC"},
  };
  for (const Base64Case& c : kCases) {
    SCOPED_TRACE(c.text);
    std::vector<uint8_t> out;
    EXPECT_EQ(c.ok, Base64::DecodeFromArray(c.text, std::strlen(c.text),
                                            Base64::DO_STRICT, &out, nullptr));
    EXPECT_EQ(std::string(c.bytes), std::string(out.begin(), out.end()));
  }
  EXPECT_EQ(21, Base64::DO_STRICT);
}

TEST(Base64Test, EncodeRoundTrip) {
  std::vector<uint8_t> data;
  // Lengths 0 to 49 cover every remainder modulo 3, hence texts with no, one and two padding
  // characters.
  for (int i = 0; i < 50; ++i) {
    const std::string text = Base64::Encode(data.data(), data.size());
    std::vector<uint8_t> back;
    size_t used = 0;
    ASSERT_TRUE(Base64::DecodeFromArray(text.data(), text.size(),
                                        Base64::DO_STRICT, &back, &used));
    EXPECT_EQ(data, back);
    EXPECT_EQ(text.size(), used);
    data.push_back(static_cast<uint8_t>(i * 37 + 11));
  }
}

// Init succeeds so that the failure can come only from Generate.
class FailingGenerator : public RandomGenerator {
 public:
  bool Init(const void*, size_t) override { return true; }
  bool Generate(void*, size_t) override { return false; }
};

TEST(RandomStringTest, UsesTheTableAndRefusesBiasedOrFailingSources) {
  const std::string s = CreateRandomString(1000);
  ASSERT_EQ(1000u, s.size());
  const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::set<char> seen(s.begin(), s.end());
  for (char c : seen)
    EXPECT_NE(std::string::npos, alphabet.find(c)) << c;
  EXPECT_GT(seen.size(), 50u) << "1000 draws should meet most characters";
  EXPECT_NE(s, CreateRandomString(1000));

  tavo_test::ScopedLogCapture log;
  // Starts non-empty so that the check below proves a refused call clears the string.
  std::string out = "x";
  EXPECT_FALSE(CreateRandomStringWithTable(8, "abc", 3, &out));
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(log.Contains("Table size must divide 256 evenly!"));
  EXPECT_FALSE(CreateRandomStringWithTable(8, "", 0, &out))
      << "a table of 0 characters would divide by zero";

  // The former generator is kept and restored below; otherwise later random strings in this
  // process would fail too. The table of 2 passes the size check, so the generator is what fails.
  auto previous =
      SetRandomGeneratorForTesting(std::make_unique<FailingGenerator>());
  EXPECT_FALSE(CreateRandomStringWithTable(8, "ab", 2, &out));
  EXPECT_TRUE(log.Contains("Failed to generate random string!"));
  SetRandomGeneratorForTesting(std::move(previous));
  EXPECT_TRUE(CreateRandomStringWithTable(8, "ab", 2, &out));
  EXPECT_EQ(8u, out.size());
}

TEST(AlignedMallocTest, AlignsAndRefusesBadRequests) {
  for (size_t alignment : {1u, 2u, 16u, 64u, 4096u}) {
    void* p = webrtc::AlignedMalloc(100, alignment);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(p) % alignment);
    std::memset(p, 0xAB, 100);
    webrtc::AlignedFree(p);
  }
  // 48 is a multiple of 16 but no power of two. In the last request, SIZE_MAX - 8 plus 64 would
  // wrap round to 55.
  EXPECT_EQ(nullptr, webrtc::AlignedMalloc(100, 48));
  EXPECT_EQ(nullptr, webrtc::AlignedMalloc(0, 64));
  EXPECT_EQ(nullptr, webrtc::AlignedMalloc(SIZE_MAX - 8, 64)) << "overflow";
  webrtc::AlignedFree(nullptr);
}

TEST(SprintfnTest, CutsAndAlwaysTerminates) {
  char buf[8];
  EXPECT_EQ(5u, sprintfn(buf, sizeof(buf), "%d-%s", 12, "ab"));
  EXPECT_STREQ("12-ab", buf);
  // The result counts the characters stored, 7 plus the terminator in 8 bytes, not the 10 that
  // snprintf would report.
  EXPECT_EQ(7u, sprintfn(buf, sizeof(buf), "%s", "0123456789"));
  EXPECT_STREQ("0123456", buf);
  buf[0] = 'z';
  EXPECT_EQ(0u, sprintfn(buf, 0, "%s", "abc"));
  EXPECT_EQ('z', buf[0]) << "a zero-sized buffer is not touched";
}

}  // namespace
}  // namespace rtc
