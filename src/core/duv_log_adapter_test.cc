/*
 * Drives file logging from start to release inside a temporary folder, then reads the files back
 * and checks names, contents, modes and rotation. The fixture owns the adapter slot: a test fills
 * it with Start, writes through Log and calls Stop before it reads, because ending file logging is
 * what flushes the lines. The time zone and the cache folder are redirected through the
 * environment, and a simulated clock is installed before Start wherever a name, a retry or an
 * expiry depends on the time. File names and folders must be asked from the slot before Stop,
 * which leaves it null.
 */
#include "core/duv_log_adapter.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/rtc_base/logging.h"
#include "base/rtc_base/platform_thread_types.h"
#include "core/duv_log.h"
#include "core/log_adapter_serializer.h"
#include "core/logger_client.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/simulated_clock.h"
#include "testing/temp_dir.h"

namespace LogAdapter {
namespace {

using ::avbase::LogLevel;
using ::test::ListDir;
using ::test::ReadFileToString;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Sets an environment variable for one scope (and re-reads TZ).
class ScopedEnv {
 public:
  // Keeps the name as a bare pointer, so it must outlive the object; the callers pass literals.
  // The old value is copied because setenv may invalidate the pointer getenv returned.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = getenv(name))
      old_ = old;
    setenv(name, value.c_str(), 1);
    tzset();
  }
  // A variable that was not set is removed again instead of being set to an empty string, since an
  // empty TZ means UTC while a missing one means the system's zone.
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
    tzset();
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Turns a UTC calendar time into epoch milliseconds. timegm ignores TZ, so the result is the same
// under any ScopedEnv. Months are passed from 1: month 12 becomes tm_mon 11, and year 2022 becomes
// tm_year 122.
int64_t UtcMs(int y, int mo, int d, int h, int mi, int s, int ms) {
  struct tm t = {};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  return static_cast<int64_t>(timegm(&t)) * 1000 + ms;
}

// Keeps just the tail from the last underscore, so a path ending in "39123_3.log" is stored as
// "_3.log". The adapter holds a pointer to the listener, so each test calls Stop before its
// listener goes out of scope.
class RecordingListener : public Logger::RotationListener {
 public:
  void OnPartFinished(const std::string& part_path) override {
    parts.push_back(part_path.substr(part_path.rfind('_')));
  }
  std::vector<std::string> parts;
};

class RecordingSink : public rtc::LogSink {
 public:
  void OnLogMessage(const std::string& message) override {
    lines.push_back(message);
  }
  std::vector<std::string> lines;
};

// Every test writes below its own temporary folder; the user's cache folder
// (the default log folder) is redirected there too.
class DuvLogAdapterTest : public ::testing::Test {
 protected:
  // Releases the adapter even when a failed assertion left the test early, and does so while the
  // temporary folder and the redirected environment still exist. The thread prefix is static state
  // of LogMessage and is switched off so that it does not carry over into later tests.
  ~DuvLogAdapterTest() override {
    DuvLogAdapter::Release(&slot_);
    rtc::LogMessage::SetThreadPrefix(false);
  }

  std::string AppDir() const { return dir_.path() + "/logs"; }
  std::string LogDir() const { return AppDir() + "/Zeph_DUV_Log/"; }
  std::string DefaultDir() const {
    return dir_.path() + "/cache/tavo_log/Zeph_DUV_Log/";
  }
  // Also returns true when the slot is already filled, in which case both arguments are ignored; a
  // test that wants new settings must call Stop first.
  bool Start(int level, int part_kb) {
    return DuvLogAdapter::Init(&slot_, AppDir().c_str(), level, part_kb);
  }
  // Dereferences the slot, so it is valid only between Start and Stop.
  std::string FileName() const { return slot_->GetLogFileName(); }
  // Passes the text as an argument of "%s", so percent signs in it are not read as format
  // directives.
  static void Log(LogLevel level, const std::string& text) {
    avbase::LogPrintf(level, "t", "x.cc", 1, "%s", text.c_str());
  }
  // Flushes by ending file logging.
  void Stop() { DuvLogAdapter::Release(&slot_); }

  ::test::ScopedTempDir dir_;
  // Declared after dir_, whose path it needs; members are destroyed in reverse, so the variable is
  // restored before the folder object goes.
  ScopedEnv cache_{"XDG_CACHE_HOME", dir_.path() + "/cache"};
  ScopedEnv tz_{"TZ", "UTC"};
  LogAdapterImpl* slot_ = nullptr;
};

TEST_F(DuvLogAdapterTest, LineLayoutAndFileName) {
  // The name uses the device's zone (UTC-5), the line prefix always UTC+8.
  ScopedEnv zone("TZ", "EST5");
  // 02:59:39.123 UTC is 21:59:39 of the previous day at UTC-5, which gives the file name, and
  // 10:59:39 at UTC+8, which gives the line prefix. The name appends the milliseconds to the
  // seconds without a separator: 39123.
  rtc::ScopedSimulatedClock clock(UtcMs(2022, 12, 2, 2, 59, 39, 123));
  ASSERT_TRUE(Start(3, 10240));
  avbase::LogPrintf(LogLevel::kInfo, "tag", "a/b/src.cc", 42, "text %d", 1);
  Stop();

  EXPECT_THAT(ListDir(LogDir()), ElementsAre("2022-12-01-21-59-39123.log"));
  EXPECT_EQ("10:59:39.123 [" + std::to_string(getpid()) + ":" +
                std::to_string(rtc::CurrentThreadId()) +
                "] [I] (src.cc:42): [tag]text 1\n",
            ReadFileToString(LogDir() + "2022-12-01-21-59-39123.log"));
}

// Log lines name push URLs: the files are private and hold no key, also
// for lines of the real-time side and after a rotation.
TEST_F(DuvLogAdapterTest, FilesArePrivateAndHoldNoSecret) {
  // Parts of 1 KB make the line of 1500 characters force a rotation, so the last secret is written
  // after one.
  ASSERT_TRUE(Start(3, 1));
  Log(LogLevel::kInfo, "start rtmp://h/live/s?auth_key=SECRET123&txSecret=S2");
  RTC_LOG(LS_WARNING) << "reconnect to nubo://u:PASSWORD@h/live/s?sign=SIGN9";
  Log(LogLevel::kInfo, std::string(1500, 'x'));  // rotates
  Log(LogLevel::kInfo, "Authorization: Bearer TOKEN7");
  Stop();

  struct stat st;
  for (const std::string& folder : {AppDir(), LogDir()}) {
    ASSERT_EQ(0, stat(folder.c_str(), &st)) << folder;
    EXPECT_EQ(0700u, st.st_mode & 0777) << folder;
  }
  const std::vector<std::string> files = ListDir(LogDir());
  // Without a second file the checks below would say nothing about rotated parts.
  ASSERT_GE(files.size(), 2u);
  std::string all;
  for (const std::string& name : files) {
    ASSERT_EQ(0, stat((LogDir() + name).c_str(), &st)) << name;
    EXPECT_EQ(0600u, st.st_mode & 0777) << name;
    all += ReadFileToString(LogDir() + name);
  }
  EXPECT_THAT(all, HasSubstr("rtmp://h/live/s?auth_key=***&txSecret=***"));
  EXPECT_THAT(all, HasSubstr("nubo://***@h/live/s?sign=***"));
  for (const char* secret : {"SECRET123", "S2", "PASSWORD", "SIGN9", "TOKEN7"})
    EXPECT_THAT(all, Not(HasSubstr(secret))) << secret;
}

// Each line takes at least 224 bytes with its prefix, so no more than four fit into 1024 bytes.
// Forty lines therefore need at least ten files, which is nine rotations and more than two turns
// of the ring.
TEST_F(DuvLogAdapterTest, RotatesThroughFourPartsInARing) {
  ASSERT_TRUE(Start(3, 1));
  RecordingListener listener;
  slot_->SetRotationListener(&listener);
  const std::string pad(180, '.');
  constexpr int kLines = 40;
  for (int i = 0; i < kLines; ++i)
    Log(LogLevel::kInfo, "line " + std::to_string(i) + " " + pad);
  const std::string base = slot_->GetLogFileBaseName();
  Stop();

  ASSERT_GE(listener.parts.size(), 6u);
  // Rotations 0 to 3 finish _1 to _4, and rotation 4 reuses _1.
  for (size_t i = 0; i < listener.parts.size(); ++i)
    EXPECT_EQ("_" + std::to_string(i % 4 + 1) + ".log", listener.parts[i]);
  EXPECT_EQ(5u, ListDir(LogDir()).size());

  // Oldest part first, the current file last: together they hold the most
  // recent lines, each once and in order, and no file passes 1 KB.
  std::vector<std::string> order;
  // The last four finished parts are the ones not yet overwritten. With nine rotations these are
  // indexes 5 to 8, that is _2, _3, _4, _1. The assertion on the count above keeps the unsigned
  // subtraction from wrapping.
  for (size_t i = listener.parts.size() - 4; i < listener.parts.size(); ++i)
    order.push_back(LogDir() + base + listener.parts[i]);
  order.push_back(LogDir() + base + ".log");
  std::string all;
  for (const std::string& path : order) {
    const std::string content = ReadFileToString(path);
    EXPECT_LE(content.size(), 1024u) << path;
    EXPECT_FALSE(content.empty()) << path;
    all += content;
  }
  // -1 stands for "no line seen yet": the first surviving number depends on how many lines were
  // overwritten, so only the numbers after it are checked.
  int expected = -1;
  size_t pos = 0;
  while ((pos = all.find("[t]line ", pos)) != std::string::npos) {
    // "[t]line " has 8 characters, so atoi starts at the number and stops at the space behind it.
    const int n = atoi(all.c_str() + pos + 8);
    if (expected >= 0) {
      EXPECT_EQ(expected, n);
    }
    expected = n + 1;
    ++pos;
  }
  // The last line is number 39, so a complete run ends with 40 expected next.
  EXPECT_EQ(kLines, expected);
}

// With size 0 six lines give six rotations, yet n5 is still in the current file and n4 is not: the
// rotation comes before the line is written. A negative size keeps all six lines in one file.
TEST_F(DuvLogAdapterTest, PartSizeZeroRotatesEveryWriteNegativeNever) {
  struct Case {
    int part_kb;
    size_t rotations;
  };
  for (const Case& c : {Case{0, 6}, Case{-1, 0}}) {
    SCOPED_TRACE(c.part_kb);
    ASSERT_TRUE(Start(3, c.part_kb));
    RecordingListener listener;
    slot_->SetRotationListener(&listener);
    const std::string path = LogDir() + FileName();
    for (int i = 0; i < 6; ++i)
      Log(LogLevel::kInfo, "n" + std::to_string(i));
    Stop();
    EXPECT_EQ(c.rotations, listener.parts.size());
    const std::string current = ReadFileToString(path);
    EXPECT_THAT(current, HasSubstr("[t]n5"));
    EXPECT_EQ(c.part_kb == 0, current.find("[t]n4") == std::string::npos);
    // Empties the folder so that the next case starts without files of this one.
    for (const std::string& name : ListDir(LogDir()))
      unlink((LogDir() + name).c_str());
  }
}

TEST_F(DuvLogAdapterTest, DeletedLiveFileIsRecreated) {
  ASSERT_TRUE(Start(3, 10240));
  Log(LogLevel::kInfo, "first");
  const std::string path = LogDir() + FileName();
  // On POSIX systems an open file can still be written after unlink, so a failing write alone
  // would not reveal the loss.
  ASSERT_EQ(0, unlink(path.c_str()));
  Log(LogLevel::kInfo, "second");
  Log(LogLevel::kInfo, "third");
  Stop();

  const std::string content = ReadFileToString(path);
  // The notice comes first and without a clock prefix. The line that met the missing file follows
  // it and is not lost; "first" went with the deleted file.
  EXPECT_THAT(content, StartsWith("Log message error, retry with path: " +
                                  path + ", retry time: 1\n"));
  EXPECT_THAT(content, Not(HasSubstr("first")));
  const size_t second = content.find("[t]second");
  ASSERT_NE(std::string::npos, second);
  EXPECT_LT(second, content.find("[t]third"));
}

TEST_F(DuvLogAdapterTest, RecoveriesEndAfterTwentyOne) {
  ASSERT_TRUE(Start(3, 10240));
  Log(LogLevel::kInfo, "start");
  const std::string path = LogDir() + FileName();
  // Runs one round past the limit. Each round's unlink must succeed, which also proves that the
  // round before recreated the file; after the last round no file comes back, so the loop cannot
  // go further.
  for (int i = 1; i <= LogAdapterSerializer::kMaxRetries + 1; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(0, unlink(path.c_str()));
    Log(LogLevel::kInfo, "again");
    EXPECT_EQ(i <= LogAdapterSerializer::kMaxRetries, Logger::PathExists(path));
  }
}

TEST_F(DuvLogAdapterTest, FailedOpenIsRetriedInTheDefaultFolder) {
  rtc::ScopedSimulatedClock clock(UtcMs(2023, 5, 1, 8, 0, 0, 0));
  ASSERT_TRUE(Start(3, 10240));
  // A folder where the file should be makes the open fail.
  ASSERT_TRUE(Logger::EnsureDir(LogDir() + FileName(), 0755));
  // The file is opened by the first line, not by Start, which is why the blocking folder could be
  // put in place after Start.
  Log(LogLevel::kInfo, "lost");
  int code = 0;
  std::string message;
  slot_->GetStatus(&code, &message);
  EXPECT_EQ(-2, code);
  EXPECT_EQ(
      "Create log file failed with code:1, path: " + LogDir() + FileName(),
      message);

  // Not before the retry interval, then in the default folder.
  Log(LogLevel::kInfo, "dropped");
  // Advances by exactly the interval: a retry is due once the full interval has passed, not one
  // millisecond later.
  clock.AdvanceMs(LogAdapterSerializer::kOpenRetryIntervalMs);
  Log(LogLevel::kInfo, "kept");
  EXPECT_TRUE(slot_->IsOk());
  EXPECT_EQ(DefaultDir(), slot_->GetLogDir());
  const std::string name = FileName();
  Stop();
  const std::string content = ReadFileToString(DefaultDir() + name);
  EXPECT_THAT(content, HasSubstr("[t]kept"));
  EXPECT_THAT(content, Not(HasSubstr("[t]dropped")));
}

TEST_F(DuvLogAdapterTest, FolderChoiceAndSecondInit) {
  // A folder that cannot be made falls back to the default folder.
  ASSERT_TRUE(::test::WriteStringToFile(dir_.path() + "/plain", "x"));
  // A path below a plain file cannot be created by any user, whereas permission bits would not
  // stop root.
  ASSERT_TRUE(DuvLogAdapter::Init(&slot_, (dir_.path() + "/plain/sub").c_str(),
                                  3, 10240));
  Log(LogLevel::kInfo, "one");
  EXPECT_EQ(DefaultDir(), slot_->GetLogDir());

  // A second start keeps the first folder and says so.
  RecordingSink sink;
  // Attached after the first start and removed right after the second, so the single expected line
  // can only come from the second Init.
  rtc::LogMessage::AddLogToStream(&sink, rtc::LS_INFO);
  EXPECT_TRUE(Start(3, 10240));
  rtc::LogMessage::RemoveLogToStream(&sink);
  ASSERT_EQ(1u, sink.lines.size());
  EXPECT_THAT(sink.lines[0], HasSubstr("(duv_log_adapter:"));
  EXPECT_THAT(sink.lines[0], HasSubstr("): DuvLogAdapter has inited.\n"));
  Log(LogLevel::kInfo, "two");
  EXPECT_EQ(DefaultDir(), slot_->GetLogDir());

  // A missing application folder is created; the base name stays.
  const std::string name = FileName();
  // Moves the output while logging runs: "two" stays in the old file and "three" goes to a file of
  // the same name in the new folder.
  EXPECT_EQ(0, slot_->SetLogDir(AppDir() + "/new"));
  Log(LogLevel::kInfo, "three");
  Stop();
  EXPECT_THAT(ReadFileToString(DefaultDir() + name), HasSubstr("[t]two"));
  EXPECT_THAT(ReadFileToString(AppDir() + "/new/Zeph_DUV_Log/" + name),
              HasSubstr("[t]three"));
}

TEST_F(DuvLogAdapterTest, FileLevels) {
  struct Case {
    int init_level;
    int set_level;  // -1: none
    bool info_filed;
    bool error_filed;
  };
  // The last row starts with output off and turns it on later: 7 is no final state. Level 5 files
  // errors but not information lines.
  const Case kCases[] = {
      {3, -1, true, true},   {6, -1, false, true},  // 6 still files errors
      {7, -1, false, false}, {3, 7, false, false}, {7, 5, false, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.init_level << " " << c.set_level);
    ASSERT_TRUE(Start(c.init_level, 10240));
    if (c.set_level >= 0)
      DuvLogAdapter::SetLevel(&slot_, c.set_level);
    Log(LogLevel::kInfo, "info");
    Log(LogLevel::kError, "error");
    const std::string path = slot_->GetLogDir() + FileName();
    Stop();
    const std::string content = ReadFileToString(path);
    EXPECT_EQ(c.info_filed, content.find("[t]info") != std::string::npos);
    EXPECT_EQ(c.error_filed, content.find("[t]error") != std::string::npos);
    // The result is not checked, because a case that files nothing may have left no file.
    unlink(path.c_str());
  }
}

TEST_F(DuvLogAdapterTest, ExpiredLogsAreRemovedOnlyWhenTheLoggerNamedThem) {
  ASSERT_TRUE(Logger::EnsureDir(LogDir(), 0755));
  const std::vector<std::string> expired = {"2022-12-02-10-59-39123.log",
                                            "2022-12-02-10-59-39123_3.log"};
  const std::vector<std::string> kept = {
      "2022-12-02-10-59-40000.log",          // one second younger
      "2022-12-02-10-59-39.log",             // 23 characters, no millis
      "2022-12-02-10-59-39123_5.log",        // not a part name
      "abcdefghijklmnopqrstuvwxyz0123.log",  // someone else's file
      "2022-12-02-10-59-39123.log.txt",
  };
  for (const auto* names : {&expired, &kept}) {
    for (const std::string& name : *names)
      ASSERT_TRUE(::test::WriteStringToFile(LogDir() + name, "x"));
  }
  // Outside the log sub-folder nothing is touched.
  ASSERT_TRUE(::test::WriteStringToFile(AppDir() + "/" + expired[0], "x"));

  // This is 1,209,600,000 ms. The clock first stands one millisecond before that age, where all
  // seven files must stay, then exactly on it, where the two expired ones go. The first kept name
  // is then still 877 ms short.
  const int64_t fourteen_days = UtcMs(2022, 12, 16, 10, 59, 39, 123) -
                                UtcMs(2022, 12, 2, 10, 59, 39, 123);
  rtc::ScopedSimulatedClock clock(UtcMs(2022, 12, 2, 10, 59, 39, 123) +
                                  fourteen_days - 1);
  CleanExpiredLogs(2, AppDir().c_str(), 14, nullptr, nullptr);
  EXPECT_EQ(expired.size() + kept.size(), ListDir(LogDir()).size());

  clock.AdvanceMs(1);
  // No line is logged after this start, so no new log file appears in the listing.
  ASSERT_TRUE(Start(3, 10240));  // cleans up on start
  std::vector<std::string> left = kept;
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, ListDir(LogDir()));
  EXPECT_TRUE(Logger::PathExists(AppDir() + "/" + expired[0]));

  // Without a folder the logs go to the default folder: it ages too.
  Stop();
  ASSERT_TRUE(Logger::EnsureDir(DefaultDir(), 0700));
  for (const auto* names : {&expired, &kept}) {
    for (const std::string& name : *names)
      ASSERT_TRUE(::test::WriteStringToFile(DefaultDir() + name, "x"));
  }
  ASSERT_TRUE(DuvLogAdapter::Init(&slot_, "", 3, 10240));
  EXPECT_EQ(left, ListDir(DefaultDir()));
}

// Logging threads keep running while file logging starts, changes level and
// ends; nothing may touch a released adapter.
TEST_F(DuvLogAdapterTest, ReleaseWhileOtherThreadsLog) {
  std::atomic<bool> stop{false};
  std::atomic<int> lines{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        DUV_LOGI("race", "line");
        lines.fetch_add(1);
      }
    });
  }
  // Even rounds use level 5, which drops the information lines, and odd rounds level 3, which
  // files them; the final check relies on the odd rounds. Parts of 1 KB let rotations run against
  // the release too.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(DuvLogAdapter::Init(&slot_, AppDir().c_str(), 3, 1));
    DuvLogAdapter::SetLevel(&slot_, i % 2 ? 3 : 5);
    // Let the threads run into this adapter before it goes.
    for (const int seen = lines.load(); lines.load() < seen + 50;)
      std::this_thread::yield();
    DuvLogAdapter::Release(&slot_);
  }
  // Must precede the joins, since the threads loop until they see it.
  stop.store(true);
  for (std::thread& t : threads)
    t.join();
  EXPECT_FALSE(ListDir(LogDir()).empty());
}

TEST(LogAdapterConsoleTest, ConsoleLevel) {
  LogAdapterImpl::SetConsoleLevel(nullptr, true, 3);
  EXPECT_EQ(3, rtc::LogMessage::GetConsoleSeverity());
  // 7 is capped at 6, the same value that a switched-off console gets.
  LogAdapterImpl::SetConsoleLevel(nullptr, true, 7);
  EXPECT_EQ(6, rtc::LogMessage::GetConsoleSeverity());
  LogAdapterImpl::SetConsoleLevel(nullptr, false, 3);
  EXPECT_EQ(6, rtc::LogMessage::GetConsoleSeverity());
}

}  // namespace
}  // namespace LogAdapter
