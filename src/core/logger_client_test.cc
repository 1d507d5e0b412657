/*
 * Drives the file logger against real files in a temporary folder. Each client comes from
 * CreateLoggerClient, so folder creation and opening the file are covered along with the log
 * calls, and the results are read back from disk. The failure tests plant something at the log's
 * name beforehand and expect a return of 1 with no client stored. EnsureDir is also tested alone,
 * against folders of differing mode and owner.
 */
#include "core/logger_client.h"

#include <sys/stat.h>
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
  // Neither level of a/b exists yet, and the folder lacks the trailing "/"; the paths expected
  // below show that both are supplied.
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
  // Level 2 is under the minimum of 3, so the pattern below has room for just two lines.
  client->Log("file.cc", 8, 2, "tag", "below the minimum");
  client->Log("file.cc", 9, 5, nullptr, "no tag");
  // Destroys the client before the file is read, so the check does not depend on text still
  // waiting in the stream.
  client.reset();

  // Thread id first, then process id; the brackets are escaped because the string becomes part of
  // a regular expression.
  const std::string pid_tid = "\\[" + std::to_string(rtc::CurrentThreadId()) +
                              ":" + std::to_string(getpid()) + "\\]";
  // The directory part of "src/dir/file.cc" is dropped, and a null tag leaves out its brackets and
  // the space before the text.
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
  // Makes a directory at the very path the log file needs, so opening it for writing fails even
  // for root.
  ASSERT_TRUE(EnsureDir(dir.path() + "/base.log", 0755));
  std::unique_ptr<LoggerClient> client;
  EXPECT_EQ(1, CreateLoggerClient({dir.path() + "/", "base", 3, 1}, &client));
  EXPECT_FALSE(client);
}

// A log folder is the user's own and closed to others' writes (or sticky);
// a missing one is made.
TEST(LoggerClientTest, EnsureDirTakesOnlyTheUsersOwnFolder) {
  ::test::ScopedTempDir dir;
  const struct {
    const char* name;
    mode_t mode;  // 0: not made beforehand
    bool other_user;
    bool taken;
  } kCases[] = {
      {"own", 0700, false, true},      {"group", 0770, false, true},
      {"open", 0777, false, false},    {"sticky", 01777, false, true},
      {"theirs", 0755, true, false},   {"theirs_open", 0777, true, false},
      {"missing/a/b", 0, false, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.path() + "/" + c.name;
    if (c.mode != 0) {
      ASSERT_EQ(0, mkdir(path.c_str(), 0700));
      // mkdir's mode is cut by the umask, so chmod sets the exact bits, the sticky one included.
      ASSERT_EQ(0, chmod(path.c_str(), c.mode));
    }
    // Only a root run reaches chown, since && and || stop early; a failed chown skips the case
    // too.
    if (c.other_user && (geteuid() != 0 || chown(path.c_str(), 12345, 12345))) {
      GTEST_LOG_(INFO) << "skipped: giving a folder away needs root";
      continue;
    }
    // 0770 passes while 0777 does not: write permission for others decides, unless the sticky bit
    // is set as in 01777.
    EXPECT_EQ(c.taken, EnsureDir(path, 0700));
  }
}

// A link planted at a log's name is never written through: the client
// refuses the name and the link's target stays as it was.
TEST(LoggerClientTest, ALinkAtTheLogNameIsNotFollowed) {
  ::test::ScopedTempDir dir;
  const std::string target = dir.path() + "/target";
  ASSERT_TRUE(::test::WriteStringToFile(target, "keep"));
  // The target exists and is writable, so an open that followed the link would succeed; the
  // refusal has to come from the link itself.
  ASSERT_EQ(0, symlink(target.c_str(), (dir.path() + "/base.log").c_str()));
  std::unique_ptr<LoggerClient> client;
  EXPECT_EQ(1, CreateLoggerClient({dir.path() + "/", "base", 3, 1}, &client));
  EXPECT_FALSE(client);
  EXPECT_EQ("keep", ::test::ReadFileToString(target));
}

}  // namespace
}  // namespace Logger
