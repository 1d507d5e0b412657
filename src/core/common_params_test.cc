/*
 * Checks the parameter store through its one process-wide instance, from the stored values and the
 * log line each SetParams call writes to the cache path and JSON text. What one test stores is
 * still there in the next, so each test sets what it needs or compares with a snapshot. Log output
 * is caught by a sink that lives only as long as the test body.
 */
#include "core/common_params.h"

#include <string>
#include <vector>

#include "base/rtc_base/logging.h"
#include "core/json_value.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/temp_dir.h"

namespace avcore {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Registers itself for lines of LS_INFO and above while it lives. The destructor must unregister
// it, or the log core would keep a pointer to a dead stack object.
class RecordingSink : public rtc::LogSink {
 public:
  RecordingSink() { rtc::LogMessage::AddLogToStream(this, rtc::LS_INFO); }
  ~RecordingSink() override { rtc::LogMessage::RemoveLogToStream(this); }
  void OnLogMessage(const std::string& message) override {
    lines.push_back(message);
  }
  std::vector<std::string> lines;
};

TEST(CommonParamsTest, StoresParamsWithBuildInfo) {
  CommonParams* params = CommonParams::Instance();
  ASSERT_NE(nullptr, params);
  RecordingSink sink;
  params->SetParams({{"device_id", "d9"}, {"app_id", "a1"}});
  EXPECT_TRUE(CommonParams::IsInitialized());
  EXPECT_EQ("a1", params->GetAppId());
  EXPECT_EQ("d9", params->GetDeviceId());
  // A key absent from the map reads as an empty string, not as an error.
  EXPECT_EQ("", params->GetAppVersion());

  // "build_info" holds this build's values as one JSON text.
  const std::string build_info = params->GetParams().at("build_info");
  avbase::JsonValue* parsed = avbase::JsonParseString(build_info.c_str());
  ASSERT_NE(nullptr, parsed);
  const avbase::JsonObject* info = avbase::JsonValueGetObject(parsed);
  // Asserted before the fields are read, so a missing or additional key stops the test here.
  ASSERT_EQ(6u, avbase::JsonObjectGetCount(info));
  EXPECT_THAT(avbase::JsonObjectGetString(info, "build_git_hash"),
              MatchesRegex("[0-9a-f]{7}"));
  EXPECT_THAT(avbase::JsonObjectGetString(info, "build_id"),
              MatchesRegex("[0-9]{8}"));
  EXPECT_THAT(avbase::JsonObjectGetString(info, "build_timestamp"),
              MatchesRegex("[0-9]{12}"));
  EXPECT_STREQ("none", avbase::JsonObjectGetString(info, "build_sdk_type"));
  EXPECT_STREQ("none", avbase::JsonObjectGetString(info, "build_version_code"));
  EXPECT_THAT(avbase::JsonObjectGetString(info, "build_version_name"),
              MatchesRegex("[0-9]+\\.[0-9]+\\.[0-9]+"));
  // Freed only after the last expectation that reads from info, which was obtained from this
  // value.
  avbase::JsonValueFree(parsed);

  // The log line lists the keys in byte order, build_info escaped inside.
  ASSERT_EQ(1u, sink.lines.size());
  EXPECT_THAT(sink.lines[0], HasSubstr("[I] (common_params:"));
  EXPECT_THAT(sink.lines[0],
              HasSubstr("common params: {\"app_id\":\"a1\",\"build_info\":"
                        "\"{\\\"build_git_hash\\\":"));
  EXPECT_THAT(sink.lines[0], HasSubstr("}\",\"device_id\":\"d9\"}\n"));

  // A second call replaces everything.
  params->SetParams({{"app_v", "2.0"}});
  EXPECT_EQ("", params->GetAppId());
  EXPECT_EQ("2.0", params->GetAppVersion());
  // The two entries are app_v and the build_info that SetParams adds; app_id and device_id from
  // the first call are gone.
  EXPECT_EQ(2u, params->GetParams().size());
}

TEST(CommonParamsTest, EmptyMapChangesNothing) {
  CommonParams* params = CommonParams::Instance();
  // Taken as a snapshot because an earlier test may have filled the store already; the test
  // therefore holds in whatever order the tests run.
  const bool initialized = CommonParams::IsInitialized();
  const CommonParams::Params before = params->GetParams();
  RecordingSink sink;
  params->SetParams({});
  EXPECT_EQ(initialized, CommonParams::IsInitialized());
  EXPECT_EQ(before, params->GetParams());
  ASSERT_EQ(1u, sink.lines.size());
  EXPECT_THAT(sink.lines[0], HasSubstr("[E] (common_params:"));
  EXPECT_THAT(sink.lines[0], HasSubstr("): params null!!!\n"));
}

TEST(CommonParamsTest, CacheLogPathMustExist) {
  ::test::ScopedTempDir dir;
  CommonParams* params = CommonParams::Instance();
  params->SetCacheLogPath(dir.path());
  // Neither the missing folder nor the empty path may overwrite the existing one, so a single
  // check at the end covers both refusals.
  params->SetCacheLogPath(dir.path() + "/missing");
  params->SetCacheLogPath("");
  EXPECT_EQ(dir.path(), params->GetCacheLogPath());
}

TEST(CommonParamsTest, ToJsonLeavesOutInvalidUtf8) {
  // The bytes C0 80 are an overlong encoding, which UTF-8 forbids, so "b" disappears. The slash
  // comes out escaped as \/, and "a" precedes "c" although it was inserted last.
  EXPECT_EQ("{\"a\":\"x\",\"c\":\"\\/\"}",
            CommonParams::ToJson({{"b", "\xC0\x80"}, {"c", "/"}, {"a", "x"}}));
  EXPECT_EQ("{}", CommonParams::ToJson({}));
}

}  // namespace
}  // namespace avcore
