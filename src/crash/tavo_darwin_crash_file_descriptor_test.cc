/*
 * Checks crash report names against exact expected text, with a fixed time zone so that the local
 * time stamp is predictable. The tests change the fake provider's record, make a name and compare
 * it whole, by its head or by its length. Two of them feed the made name to a second descriptor to
 * show that the crash time survives the round trip. The last test covers the upload version on its
 * own.
 */
#include "crash/tavo_darwin_crash_file_descriptor.h"

#include <string>

#include "crash/testing/crash_test_util.h"
#include "gtest/gtest.h"

namespace avbase {
namespace crash {
namespace {

constexpr int64_t kDecember2nd = 1669949979;  // 10:59:39 at UTC+8

class CrashFileDescriptorTest : public ::testing::Test {
 protected:
  // POSIX zone strings count westward, so "CST-8" means eight hours ahead of UTC. Being the first
  // member, it is set before the others are built.
  test::ScopedTimeZone tz_{"CST-8"};
  test::FakeProvider provider_;
  CrashFileDescriptor descriptor_{"/crash"};
};

TEST_F(CrashFileDescriptorTest, NameFromIdentityAndLocalTime) {
  test::CrashLogRecorder log;
  // Asking before a name exists must not fix the path as empty: the request after MakeName has to
  // see the full one.
  EXPECT_EQ("", descriptor_.GetFullPath());
  descriptor_.MakeName(kDecember2nd, provider_);
  EXPECT_EQ(
      "vantelqora-ios_1.6.0-Lumora_221202105939_device-1_20221202105939_0_"
      "live-pusher,marlo,rtc.crash",
      descriptor_.GetFileName());
  EXPECT_EQ("/crash/" + descriptor_.GetFileName(), descriptor_.GetFullPath());
  EXPECT_EQ(1, log.Count("Param(sdkInfo.sdkSubVer) include inValid char: "
                         "crashSplit(_)"));
  // The provider's record is not written to.
  EXPECT_EQ("", provider_.info.uploadVersion);
}

TEST_F(CrashFileDescriptorTest, FieldsThatCouldBreakTheName) {
  struct Case {
    const char* build_type;
    std::string uid;
    // Ends with the '_' after the uid, so a uid with characters too many or too few fails the
    // match.
    const char* expected_head;
  };
  const Case kCases[] = {
      {"", "u", "vantelqora-ios_1.6.0_221202105939_u_"},
      {"Lumora", "a b", "vantelqora-ios_1.6.0-Lumora_221202105939_a-b_"},
      // A path separator or a NUL would leave the folder or cut the path.
      {"Lumora", "../x/y", "vantelqora-ios_1.6.0-Lumora_221202105939_..-x-y_"},
      {"Lumora", std::string("a\0b", 3),
       "vantelqora-ios_1.6.0-Lumora_221202105939_a-b_"},
      {"Lumora", "a_b", "vantelqora-ios_1.6.0-Lumora_221202105939_a-b_"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.expected_head);
    provider_.info.sdkBuildType = c.build_type;
    provider_.info.uid = c.uid;
    descriptor_.MakeName(kDecember2nd, provider_);
    // A position of 0 means that the name starts with the expected head.
    EXPECT_EQ(0u, descriptor_.GetFileName().find(c.expected_head))
        << descriptor_.GetFileName();
  }
}

TEST_F(CrashFileDescriptorTest, LongNamesKeepTimeAndEnding) {
  provider_.info.uid = std::string(400, 'u');
  descriptor_.MakeName(kDecember2nd, provider_);
  const std::string name = descriptor_.GetFileName();
  // The uncut name would have 486 bytes, so exactly 231 characters of the uid must go to reach
  // 255.
  EXPECT_EQ(CrashFileDescriptor::kMaxFileNameBytes, name.size());
  EXPECT_NE(std::string::npos,
            name.find("_20221202105939_0_live-pusher,marlo,rtc.crash"));
  // The uid was shortened, not the other fields.
  EXPECT_EQ(0u, name.find("vantelqora-ios_1.6.0-Lumora_221202105939_uuu"));

  // The uid still has 400 characters, and the sub-version is first held to 511 by its buffer. The
  // total of 976 is 721 too many: the uid disappears entirely and the sub-version gives up the
  // other 321, leaving 190.
  provider_.info.sdkSubVer = std::string(600, 's');
  descriptor_.MakeName(kDecember2nd, provider_);
  EXPECT_LE(descriptor_.GetFileName().size(),
            CrashFileDescriptor::kMaxFileNameBytes);
  // Even with an empty uid the separators remain, so the time is still field 4.
  CrashFileDescriptor parsed("/crash");
  EXPECT_TRUE(parsed.ParseName(descriptor_.GetFileName()));
  EXPECT_EQ(kDecember2nd, parsed.GetCrashTime());
}

TEST_F(CrashFileDescriptorTest, ParseNameRoundTrips) {
  // Moves the date 200 days on, to 20 June 2023, so that the parse is tried with another year,
  // month and day.
  descriptor_.MakeName(kDecember2nd + 3600 * 24 * 200, provider_);
  CrashFileDescriptor parsed("/crash");
  EXPECT_TRUE(parsed.ParseName(descriptor_.GetFileName()));
  EXPECT_EQ(descriptor_.GetCrashTime(), parsed.GetCrashTime());
  EXPECT_EQ(descriptor_.GetFullPath(), parsed.GetFullPath());
}

TEST(CrashSDKInfoTest, UploadVersion) {
  CrashSDKInfo info;
  info.sdkVersion = "1.6.0";
  EXPECT_EQ("1.6.0", info.getUploadVersion());
  info.sdkBuildType = "Lumora";
  EXPECT_EQ("1.6.0", info.getUploadVersion());  // cached
  // The first call stored its result in uploadVersion, which hid the build type set later;
  // clearing the field makes the next call join both again.
  info.uploadVersion.clear();
  EXPECT_EQ("1.6.0-Lumora", info.getUploadVersion());
}

}  // namespace
}  // namespace crash
}  // namespace avbase
