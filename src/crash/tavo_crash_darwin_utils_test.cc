/*
 * Checks the small building blocks a crash report's names and headers rest on: reading a time
 * field, formatting local times, the stored device identifier, name tables, and the facts about
 * the running process. Time tests fix the zone first, so their epoch values hold on any machine.
 * The identifier tests share a fixture that points the standard user defaults at a temporary
 * directory and drops the per-process identifier around each test, since a value computed earlier
 * would otherwise be returned without touching the new store.
 */
#include "crash/tavo_crash_darwin_utils.h"

#include <unistd.h>

#include <regex>
#include <variant>

#include "crash/tavo_crash_capture_impl.h"
#include "crash/tavo_darwin_crash_file_descriptor.h"
#include "crash/testing/crash_test_util.h"
#include "gtest/gtest.h"
#include "platform/foundation/user_defaults.h"
#include "testing/temp_dir.h"

namespace avbase {
namespace crash {
namespace {

// 2022-12-02 10:59:39 at UTC+8.
constexpr int64_t kDecember2nd = 1669949979;

TEST(ParseCrashTimeTest, ReadsTheFieldAsLocalTime) {
  // POSIX zone strings count hours west of UTC as positive, so "CST-8" is eight hours east:
  // 10:59:39 local is 02:59:39 UTC.
  test::ScopedTimeZone tz("CST-8");
  struct Case {
    const char* text;
    int index;
    bool ok;
    int64_t time;
  };
  // Indexes count from 0, so 4 picks the field after a, b, c and d. It must be exactly fourteen
  // digits: thirteen, fifteen and a trailing letter are refused. Month 13 of 2022 becomes January
  // 2023, giving 2023-01-02 10:59:39 local.
  const Case kCases[] = {
      {"a_b_c_d_20221202105939_0_e.crash", 4, true, kDecember2nd},
      // The last field has no separator after it.
      {"a_b_c_d_20221202105939_0_e.crash", 6, false, 0},
      {"a_b_c_d_2022120210593_0_e", 4, false, 0},
      {"a_b_c_d_202212021059390_0_e", 4, false, 0},
      {"a_b_c_d_2022120210593x_0_e", 4, false, 0},
      // Out-of-range fields are normalised by the calendar: month 13.
      {"a_b_c_d_20221302105939_0_e", 4, true, 1672628379},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    CrashFileDescriptor descriptor("/tmp");
    EXPECT_EQ(c.ok, parseCrashTime(&descriptor, c.text, "_", c.index));
    // The stored time is compared only after a successful parse; the failing cases leave it
    // unchecked.
    if (c.ok)
      EXPECT_EQ(c.time, descriptor.GetCrashTime());
  }
}

TEST(ParseCrashTimeTest, EmptyFieldIsNotFound) {
  // The recorder has to exist before the call whose log line it counts.
  test::CrashLogRecorder log;
  CrashFileDescriptor descriptor("/tmp");
  EXPECT_FALSE(parseCrashTime(&descriptor, "a_b_c_d__0_e", "_", 4));
  EXPECT_EQ(1, log.Count("parseCrashTime: not found or empty"));
}

TEST(FormatLocalTimeTest, CalendarYearAndZone) {
  test::ScopedTimeZone tz("CST-8");
  char text[64];
  // 2024-12-30 10:59:39.123 local: the week-based year would be 2025.
  const int64_t micros = 1735527579LL * 1000000 + 123456;
  // SSS keeps three fraction digits, so 123456 microseconds print as 123.
  FormatLocalTime(micros, "yyyy-MM-dd HH:mm:ss.SSS Z", text, sizeof(text));
  EXPECT_STREQ("2024-12-30 10:59:39.123 +0800", text);
  FormatLocalTime(micros, "YYYY-MM-dd", text, sizeof(text));
  EXPECT_STREQ("2024-12-30", text);
  // The quotes are dropped and the text between them is copied, so its letters are not read as
  // pattern letters.
  FormatLocalTime(micros, "'at' h:m", text, sizeof(text));
  EXPECT_STREQ("at 10:59", text);
}

class CrashDeviceIdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The path is set before the identifier is forgotten, so the next GetCrashDeviceId call works
    // from this test's store.
    platform::SetStandardUserDefaultsPath(dir_.path() + "/defaults");
    ResetCrashDeviceIdForTesting();
  }
  void TearDown() override {
    ResetCrashDeviceIdForTesting();
    platform::SetStandardUserDefaultsPath("");
  }
  // Uses a separate instance on the same path, so the check does not rest on what the standard
  // instance holds in memory.
  std::optional<platform::UserDefaults::Value> StoredOnDisk() {
    platform::UserDefaults fresh(dir_.path() + "/defaults");
    return fresh.ObjectForKey(kCrashDeviceIdKey);
  }

  ::test::ScopedTempDir dir_;
};

TEST_F(CrashDeviceIdTest, GeneratedOnceAndStored) {
  const std::string id = GetCrashDeviceId();
  // The 4 opening the third group is the version of a random UUID, and 8, 9, A or B opening the
  // fourth is its variant.
  EXPECT_TRUE(std::regex_match(
      id, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-"
                     "[0-9A-F]{12}")))
      << id;
  auto stored = StoredOnDisk();
  ASSERT_TRUE(stored);
  EXPECT_EQ(id, std::get<std::string>(*stored));
  // A later process reads it back instead of making a new one.
  ResetCrashDeviceIdForTesting();
  // With the computed value forgotten, an equal identifier can only have come from the store.
  EXPECT_EQ(id, GetCrashDeviceId());
}

TEST_F(CrashDeviceIdTest, NonStringValueIsReplaced) {
  // An integer under the key stands for a value of the wrong type; it must be overwritten, not
  // converted to "42".
  platform::UserDefaults::Standard().SetObject(kCrashDeviceIdKey, int64_t{42});
  const std::string id = GetCrashDeviceId();
  EXPECT_EQ(36u, id.size());
  auto stored = StoredOnDisk();
  ASSERT_TRUE(stored);
  EXPECT_EQ(id, std::get<std::string>(*stored));
}

TEST(CrashDarwinUtilsTest, NameTables) {
  // The 64-bit types are the 32-bit numbers plus 0x01000000: 7 gives "X86" and 0x01000007 gives
  // "X86-64".
  EXPECT_EQ("X86-64", CpuTypeName(0x01000007));
  EXPECT_EQ("ARM-64", CpuTypeName(0x0100000c));
  EXPECT_EQ("X86", CpuTypeName(7));
  EXPECT_EQ("ARM", CpuTypeName(12));
  EXPECT_EQ("PPC", CpuTypeName(18));
  EXPECT_EQ("unSupport", CpuTypeName(99));
#if defined(__x86_64__)
  EXPECT_EQ("X86-64", GetCpuTypeName());
#endif
  EXPECT_EQ("bc", SafeSubstr("abc", 1, 10));
  EXPECT_EQ("", SafeSubstr("abc", 3, 1));
  char text[] = "a_b_c";
  // Length 3 covers only "a_b", so the underscore at index 3 stays.
  EXPECT_TRUE(ReplaceChar(text, 3, '_', '-'));
  EXPECT_STREQ("a-b_c", text);
  EXPECT_FALSE(ReplaceChar(text, 5, 'x', '-'));
}

TEST(CrashDarwinUtilsTest, ShortProcessNameDecoding) {
  struct Case {
    const char comm[16];
    const char* name;
  };
  // Shorter names are padded with zero bytes, where decoding stops. The last case fills all 16
  // bytes and has no terminator.
  const Case kCases[] = {
      {"plain", "plain"},
      {"\xEF\xBB\xBF"
       "bom",
       "bom"},
      {"ok\xFFrest", "ok"},
      // A three-byte sequence would reach past the 16th byte.
      {{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n',
        '\xE2', '\x82'},
       "abcdefghijklmn"},
  };
  for (const Case& c : kCases)
    EXPECT_EQ(c.name, DecodeShortProcessName(c.comm));
}

TEST(CrashDarwinUtilsTest, HostFactsDescribeThisProcess) {
  ::test::ScopedTempDir dir;
  // Collecting the facts includes the device identifier, which may be written to the defaults, so
  // the store is redirected first.
  platform::SetStandardUserDefaultsPath(dir.path() + "/defaults");
  const CrashHostFacts facts = CollectCrashHostFacts();
  platform::SetStandardUserDefaultsPath("");
  const ProcessRecord record = ReadProcessRecordOf(getpid());
  EXPECT_EQ(getppid(), facts.parentPid);
  EXPECT_EQ(record.name + " [" + std::to_string(getpid()) + "]",
            facts.processNameAndPid);
  EXPECT_FALSE(record.name.empty());
  EXPECT_GT(facts.launchMicros, 0u);
  EXPECT_TRUE(
      std::regex_match(GetOsVersion(), std::regex("\\d+\\.\\d+\\.\\d+")));
  EXPECT_EQ(0u, facts.osDescription.find("Linux " + GetOsVersion() + " ("));
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe));
  ASSERT_GT(n, 0);
  // readlink adds no terminator, so the string is built from the returned length.
  EXPECT_EQ(std::string(exe, n), facts.executablePath);
}

}  // namespace
}  // namespace crash
}  // namespace avbase
