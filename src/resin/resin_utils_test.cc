/*
 * Checks the checksum, digest, id, time and log helpers against independent references where there
 * are any: liblzma for CRC-64 and the openssl program for MD5. Random test data comes from fixed
 * seeds, so a failure repeats with the same bytes. Files live in a scoped temporary folder, and
 * the time is read under a simulated clock so that the expected text can be a constant.
 */
#include "resin/resin_utils.h"

#include <lzma.h>

#include <cctype>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "resin/resin_log.h"
#include "testing/log_recorder.h"
#include "testing/peer_check.h"
#include "testing/simulated_clock.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"

namespace resin {
namespace {

TEST(ResinCrc64Test, FileChecksumsAsDecimalText) {
  test::ScopedTempDir dir;
  const std::string check = dir.path() + "/check";
  const std::string empty = dir.path() + "/empty";
  ASSERT_TRUE(test::WriteStringToFile(check, "123456789"));
  ASSERT_TRUE(test::WriteStringToFile(empty, ""));
  // The published CRC-64/XZ check value.
  EXPECT_EQ("11051210869376104954", FileCrc64(check));
  // No bytes leave the checksum at its starting 0, so an empty file and a missing one give the
  // same text.
  EXPECT_EQ("0", FileCrc64(empty));
  EXPECT_EQ("0", FileCrc64(dir.path() + "/missing"));

  // A file over several 256 KiB blocks equals liblzma's checksum of it.
  std::mt19937 rng(7);
  // 700001 bytes are read as two full blocks of 262144 and a last one of 175713, which is not a
  // multiple of 8, so the chaining and the leftover loop both run.
  std::string big(700001, '\0');
  for (char& c : big)
    c = static_cast<char>(rng());
  ASSERT_TRUE(test::WriteStringToFile(dir.path() + "/big", big));
  EXPECT_EQ(std::to_string(lzma_crc64(
                reinterpret_cast<const uint8_t*>(big.data()), big.size(), 0)),
            FileCrc64(dir.path() + "/big"));
}

TEST(ResinCrc64Test, ChainedUpdatesEqualOneShotAndLiblzma) {
  std::mt19937 rng(42);
  // The 8 spare bytes keep the largest case, offset 7 with length 4096, inside the buffer.
  std::vector<uint8_t> buffer(4096 + 8);
  for (uint8_t& b : buffer)
    b = static_cast<uint8_t>(rng());
  // Every start alignment, lengths that leave 0 to 7 bytes over.
  for (size_t offset = 0; offset < 8; ++offset) {
    for (size_t length : {0u, 1u, 7u, 8u, 9u, 63u, 1000u, 4096u}) {
      SCOPED_TRACE(testing::Message()
                   << "offset " << offset << " length " << length);
      const uint8_t* data = buffer.data() + offset;
      const uint64_t one_shot = Crc64Update(0, data, length);
      EXPECT_EQ(lzma_crc64(data, length, 0), one_shot);
      // A third is seldom a multiple of 8, so the second call often starts at another alignment:
      // length 1000 splits into 333 and 667. Lengths 0 and 1 give an empty first part, which must
      // leave the checksum as it was.
      const size_t split = length / 3;
      uint64_t chained = Crc64Update(0, data, split);
      chained = Crc64Update(chained, data + split, length - split);
      EXPECT_EQ(one_shot, chained);
    }
  }
}

TEST(ResinDigestTest, Md5HexMatchesOpenssl) {
  TAVO_REQUIRE_PEERS(test::MissingProgramsReason({"openssl"}));
  test::ScopedTempDir dir;
  for (const std::string text :
       {std::string(), std::string("http://127.0.0.1/a.zip"),
        std::string(10000, 'x')}) {
    const std::string path = dir.path() + "/in";
    ASSERT_TRUE(test::WriteStringToFile(path, text));
    int code = -1;
    std::string out =
        test::RunProgram({"openssl", "dgst", "-md5", path}, &code);
    ASSERT_EQ(0, code);
    // "MD5(path)= <hex>"
    std::string hex = out.substr(out.rfind(' ') + 1, 32);
    // openssl prints lower-case digits, Md5Hex upper-case ones.
    for (char& c : hex)
      c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(hex, Md5Hex(text));
  }
}

TEST(ResinIdTest, RandomHexIdAndUtcTimeStamp) {
  const std::regex hex32("[0-9A-F]{32}");
  const std::string a = RandomHexId();
  const std::string b = RandomHexId();
  EXPECT_TRUE(std::regex_match(a, hex32)) << a;
  EXPECT_NE(a, b);
  // The length is passed because the data starts with a zero byte; 00 also shows that leading
  // zeros are kept.
  EXPECT_EQ("00FF10", BytesToHex("\x00\xff\x10", 3));

  // 2026-12-12 17:41:37 UTC.
  rtc::ScopedSimulatedClock clock(int64_t{1797097297} * 1000 + 999);
  // The clock stands 999 thousandths past second 37, so rounding would give 38.
  EXPECT_EQ("2026_12_12T17_41_37Z", UtcTimeStamp());
}

TEST(ResinLogTest, WritesWarningsAndAboveToTheSdkLogOnly) {
  // The recorder takes even verbose lines, so a missing info line was dropped by LogMessage and
  // not by the recorder.
  test::LogRecorder log(rtc::LS_VERBOSE, test::kFrontEndLogChannel);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  LogMessage{"resin_demo", 12, kResinInfo}.Print("quiet %d", 4);
  LogMessage{"resin_demo", 34, kResinWarn}.Print("loud %s", "five");
  // Far longer than a usual line; only the first 100 characters are checked below, so the test
  // does not fix where a long message may be cut.
  RESIN_LOG(kResinError, "%s", std::string(3000, 'y').c_str());
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  EXPECT_EQ(0, log.Count("quiet"));
  ASSERT_EQ(2u, log.Lines().size());
  EXPECT_THAT(log.Lines()[0], testing::HasSubstr("[W] "));
  EXPECT_THAT(log.Lines()[0], testing::HasSubstr("[RESIN]"));
  EXPECT_THAT(log.Lines()[0], testing::EndsWith("loud five\n"));
  EXPECT_THAT(log.Lines()[1], testing::HasSubstr("[E] "));
  EXPECT_THAT(log.Lines()[1],
              testing::HasSubstr("[RESIN]" + std::string(100, 'y')));
}

}  // namespace
}  // namespace resin
