#include "core/logger_client.h"

#include <unistd.h>

#include <memory>
#include <string>

#include "base/rtc_base/platform_thread_types.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/temp_dir.h"

namespace Logger {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;

TEST(LoggerClientTest, FormattedLinesAndFileList) {
  ::test::ScopedTempDir dir;
  std::unique_ptr<LoggerClient> client;
  ASSERT_EQ(
      0, CreateLoggerClient({dir.path() + "/a/b", "base", 3, 10240}, &client));
  ASSERT_TRUE(client);
  EXPECT_THAT(
      client->GetFileList(),
      ElementsAre(dir.path() + "/a/b/base.log", dir.path() + "/a/b/base_1.log",
                  dir.path() + "/a/b/base_2.log",
                  dir.path() + "/a/b/base_3.log",
                  dir.path() + "/a/b/base_4.log"));
  client->Log("src/dir/file.cc", 7, 3, "tag", "hello %d", 5);
  client->Log("file.cc", 8, 2, "tag", "below the minimum");
  client->Log("file.cc", 9, 5, nullptr, "no tag");
  client.reset();

  const std::string pid_tid = "\\[" + std::to_string(rtc::CurrentThreadId()) +
                              ":" + std::to_string(getpid()) + "\\]";
  EXPECT_THAT(
      ::test::ReadFileToString(dir.path() + "/a/b/base.log"),
      MatchesRegex("\\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8}\\.[0-9]{3}\\] " +
                   pid_tid +
                   " \\[INFO\\] \\(file.cc:7\\) \\[tag\\] hello 5\n"
                   "\\[[-0-9: .]+\\] " +
                   pid_tid + " \\[ERROR\\] \\(file.cc:9\\)no tag\n"));
}

TEST(LoggerClientTest, UnopenableFileFails) {
  ::test::ScopedTempDir dir;
  ASSERT_TRUE(EnsureDir(dir.path() + "/base.log", 0755));
  std::unique_ptr<LoggerClient> client;
  EXPECT_EQ(1, CreateLoggerClient({dir.path() + "/", "base", 3, 1}, &client));
  EXPECT_FALSE(client);
}

// A link planted at a log's name is never written through: the client
// refuses the name and the link's target stays as it was.
TEST(LoggerClientTest, ALinkAtTheLogNameIsNotFollowed) {
  ::test::ScopedTempDir dir;
  const std::string target = dir.path() + "/target";
  ASSERT_TRUE(::test::WriteStringToFile(target, "keep"));
  ASSERT_EQ(0, symlink(target.c_str(), (dir.path() + "/base.log").c_str()));
  std::unique_ptr<LoggerClient> client;
  EXPECT_EQ(1, CreateLoggerClient({dir.path() + "/", "base", 3, 1}, &client));
  EXPECT_FALSE(client);
  EXPECT_EQ("keep", ::test::ReadFileToString(target));
}

}  // namespace
}  // namespace Logger
