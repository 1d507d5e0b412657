/*
 * Checks the report writer and the crash handling around it against real files in a temporary
 * folder. ReportWriterTest fixes the facts, provider, images, threads, incident identifier, clock
 * and time zone, so that a whole report can be compared byte for byte. HandleCrashTest builds on
 * it, runs the complete handling and records what the callback receives, and the last test covers
 * the two formatters alone. The image ranges, the frame lines and the golden text depend on one
 * another and have to change together.
 */
#include "crash/tavo_crash_report_writer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "crash/tavo_darwin_crash_file_descriptor.h"
#include "crash/testing/crash_test_util.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/simulated_clock.h"
#include "testing/temp_dir.h"

namespace avbase {
namespace crash {
namespace {

using Info = DarwinCrashInfo;
using ::testing::HasSubstr;

// The default resource takes the place of the memory reserved before a crash.
std::pmr::memory_resource* Heap() {
  return std::pmr::get_default_resource();
}

// Builds an image of 0x1000 bytes whose end is its last address: a start of 0x1000 gives 0x1fff,
// as the "Binary Images:" lines print it.
Info::BinaryImageInfo Image(uint64_t start,
                            const char* path,
                            const char* uuid) {
  Info::BinaryImageInfo image;
  image.start = start;
  image.end = start + 0xfff;
  image.path = path;
  // Takes what follows the last slash. Without a slash, npos + 1 wraps to 0 and the whole path
  // becomes the name.
  image.name =
      std::string_view(path).substr(std::string_view(path).rfind('/') + 1);
  image.is64 = true;
  image.uuid = uuid;
  return image;
}

// 2024-12-30 10:59:39.123 at UTC+8: the week-based year is already 2025.
constexpr int64_t kNowMs = 1735527579123;

// Sources whose inputs are all fixed. A test may change a member before it calls the writer, since
// sources_ points to facts_ and provider_ instead of copying them.
class ReportWriterTest : public ::testing::Test {
 protected:
  ReportWriterTest() {
    facts_.deviceId = "DEVICE-ID";
    facts_.hardwareModel = "x86_64";
    facts_.processNameAndPid = "demo [42]";
    facts_.executablePath = "/apps/Demo.app/demo";
    facts_.bundleIdentifier = "com.example.demo";
    // Of the three images below, only the first lies under this path, so only its frame can set
    // the app and module indexes.
    facts_.bundlePath = "/apps/Demo.app";
    facts_.appShortVersion = "3.1";
    facts_.appBundleVersion = "310";
    facts_.cpuTypeName = "X86-64";
    facts_.osDescription = "Linux 6.1.0 (#1 SMP)";
    facts_.parentPid = 1;
    // 79.123 seconds before kNowMs, which gives the "79.123000" of the active times.
    facts_.launchMicros = 1735527500000000;  // 10:58:20
    // The order counts: "TavoLivePusher" is tried first on each image, which leaves "Other" for
    // the second one.
    provider_.filters = {"TavoLivePusher", "Other"};
    // Three cases for "User Info:": sdkVersion overrides the SDK's value, crashTag is itself
    // overridden by the stack summary, and scene is simply added with the prefix.
    provider_.business = {
        {"sdkVersion", "9.9"}, {"crashTag", "ignored"}, {"scene", "live"}};
    // This name contains both filters, which checks that an image uses up only one of them. If it
    // took both, libOther.so would not be watched and its frame would keep the text "other + 32".
    images_.push_back(Image(0x1000,
                            "/apps/Demo.app/Frameworks/"
                            "libTavoLivePusherOther.so",
                            "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"));
    images_.push_back(Image(0x3000, "/usr/lib/libOther.so", "BBBB"));
    images_.push_back(Image(0x5000, "/lib/libc.so.6", "CCCC"));
    sources_.facts = &facts_;
    sources_.provider = &provider_;
    // Type 1 with signal 11 and code 1 must come out as "EXC_BAD_ACCESS (SIGSEGV)" with the codes
    // 0xb and 0x1, unlike the defaults of CrashReportSources.
    sources_.exceptionType = 1;
    sources_.crashSignal = 11;
    sources_.crashCode = 1;
    sources_.memory = Heap();
    sources_.collectThreads = &Threads;
    // A lambda without captures converts to the plain function pointer that the field needs. The
    // 36 characters and the terminator fill the buffer exactly.
    sources_.makeIncidentId = [](char out[37]) {
      snprintf(out, 37, "%s", "00000000-0000-4000-8000-000000000000");
    };
  }

  static CrashLines Lines(std::initializer_list<const char*> lines) {
    CrashLines out(Heap());
    for (const char* line : lines)
      out.emplace_back(line);
    return out;
  }

  // A named thread, the crashed one, and one whose stack could not be read.
  static Info::ThreadList Threads(int32_t* crashed_index,
                                  std::pmr::memory_resource* memory) {
    // A static function, because collectThreads is a plain function pointer and has no access to
    // the fixture.
    Info::ThreadList threads(memory);
    Info::ThreadInfo main = Info::MakeThreadInfo(
        Lines({"0   libc.so.6                           0x0000000000005100 "
               "read + 0"}),
        memory);
    main.index = 0;
    main.name = "main";
    threads.push_back(std::move(main));
    // Left without frames on purpose: the report must show the backtrace passed to
    // WriteCrashReport for this thread. If it used this entry, the section would be blank.
    Info::ThreadInfo crashed(memory);
    crashed.index = 1;
    crashed.isCurrent = true;
    crashed.name = "worker";
    threads.push_back(std::move(crashed));
    // Has neither name nor frames, so the report omits the "name:" line and prints the error text
    // under the heading.
    Info::ThreadInfo broken(memory);
    broken.index = 2;
    broken.errorText = "Fail to get information about thread: 110";
    threads.push_back(std::move(broken));
    *crashed_index = 1;
    return threads;
  }

  // One frame for each image, top to bottom libc, libOther and the pusher library, and a last one
  // at 0x9000, which lies in no image.
  Info::ThreadInfo Crashed() {
    Info::ThreadInfo thread = Info::MakeThreadInfo(
        Lines({"0   libc.so.6                           0x0000000000005010 "
               "abort + 16",
               "1   libOther.so                         0x0000000000003020 "
               "other + 32",
               "2   libTavoLivePusherOther.so           0x0000000000001040 "
               "push + 64",
               "3   ???                                 0x0000000000009000 "
               "0x0 + 36864"}),
        Heap());
    // Must use images_, the list the tests also pass to the writer: watched images are recognized
    // by address, so frames resolved against a copy would not match.
    Info::ResolveImages(&thread, images_);
    return thread;
  }

  // POSIX zone strings count westward, so "CST-8" is eight hours east of UTC and prints as +0800.
  test::ScopedTimeZone tz_{"CST-8"};
  // Stops the clock at kNowMs, on which both the date line and the active times depend.
  rtc::ScopedSimulatedClock clock_{kNowMs};
  ::test::ScopedTempDir dir_;
  CrashHostFacts facts_;
  test::FakeProvider provider_;
  Info::ImageList images_{Heap()};
  CrashReportSources sources_;
};

// Values such as the Version and UDID lines come from FakeProvider. Frames 1 and 2 lie in watched
// images and show just an offset after the address, while frames 0 and 3 keep their captured text.
// The text ends in an empty line, because the last block's own newline is followed by the one
// WritePiece adds.
constexpr char kGolden[] =
    R"(Incident Identifier: 00000000-0000-4000-8000-000000000000
CrashReporter Key:   DEVICE-ID
Hardware Model:      x86_64
Process:             demo [42]
Path:                /apps/Demo.app/demo
Identifier:          com.example.demo
Version:             1.6.0
AppVersion:          3.1
BundleVersion:       310
k_crash_ver:         1.4.0
UDID:                device-1
Code Type:           X86-64
Parent Process:      ? [1]
SdkSubVer:           live_pusher,marlo,rtc
SdkBuildId:          27322523
SdkBuildTime:        221202105939
SdkBuildType:        Lumora

Date/Time:      2024-12-30 10:59:39.123 +0800
Launch Time:    2024-12-30 10:58:20.000 +0800
OS Version:     Linux 6.1.0 (#1 SMP)
Report Version: 104

Exception Type:  EXC_BAD_ACCESS (SIGSEGV)
Exception Codes: 0x000000000000000b, 0x0000000000000001
Crashed Thread:  1

Last Exception Backtrace:
0   libc.so.6                           0x0000000000005010 abort + 16
1   libOther.so                         0x0000000000003020 32
2   libTavoLivePusherOther.so           0x0000000000001040 64
3   ???                                 0x0000000000009000 0x0 + 36864

Thread 0 name:  main
Thread 0:
0   libc.so.6                           0x0000000000005100 read + 0

Thread 1 name:  worker
Thread 1 Crashed:
0   libc.so.6                           0x0000000000005010 abort + 16
1   libOther.so                         0x0000000000003020 32
2   libTavoLivePusherOther.so           0x0000000000001040 64
3   ???                                 0x0000000000009000 0x0 + 36864

Thread 2:
Fail to get information about thread: 110

Binary Images:
            0x1000 -             0x1fff  libTavoLivePusherOther.so x86_64  <AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA> /apps/Demo.app/Frameworks/libTavoLivePusherOther.so
            0x3000 -             0x3fff  libOther.so x86_64  <BBBB> /usr/lib/libOther.so
            0x5000 -             0x5fff  libc.so.6 x86_64  <CCCC> /lib/libc.so.6

Application Stats:
{
    "active_time_since_last_crash": 79.123000,
    "active_time_since_launch": 79.123000,
    "application_active": true,
    "application_in_foreground": true,
    "background_time_since_last_crash": 0,
    "background_time_since_launch": 0,
    "launches_since_last_crash": 1,
    "sessions_since_last_crash": 1,
    "sessions_since_launch": 1
}

User Info:
{
    "yq_appFirstIndex": "2",
    "yq_appPkgName": "com.example.app",
    "yq_crashMsg": "libTavoLivePusherOther.so",
    "yq_crashTag": "0000000000001040",
    "yq_moduleFirstIndex": "2",
    "yq_scene": "live",
    "yq_sdkBuildId": "27322523",
    "yq_sdkBuildTime": "221202105939",
    "yq_sdkSubVer": "live_pusher,marlo,rtc",
    "yq_sdkType": "Lumora",
    "yq_sdkVersion": "9.9",
    "yq_stackDeep": "4"
}

)";

TEST_F(ReportWriterTest, GoldenReport) {
  const std::string path = dir_.path() + "/report.crash";
  CrashStackSummary summary(Heap());
  ASSERT_TRUE(WriteCrashReport(sources_, images_, Crashed(), "TavoLivePusher",
                               "", path.c_str(), &summary));
  // Compares the whole file, so a changed space, key order or blank line fails here as well.
  EXPECT_EQ(kGolden, ::test::ReadFileToString(path));
}

TEST_F(ReportWriterTest, ExtraTextFollowsTheExceptionBlock) {
  const std::string path = dir_.path() + "/report.crash";
  CrashStackSummary summary(Heap());
  ASSERT_TRUE(WriteCrashReport(
      sources_, images_, Crashed(), "TavoLivePusher",
      "Application Specific Information:\n*** Terminating app due to uncaught "
      "exception 'E', reason: 'R'\n",
      path.c_str(), &summary));
  // The extra text ends in a newline and WritePiece adds another, hence exactly one blank line
  // before the backtrace heading.
  EXPECT_THAT(::test::ReadFileToString(path),
              HasSubstr("Crashed Thread:  1\n\nApplication Specific "
                        "Information:\n*** Terminating app due to uncaught "
                        "exception 'E', reason: 'R'\n\nLast Exception "
                        "Backtrace:\n"));
}

TEST_F(ReportWriterTest, UnfinishedReportIsRemoved) {
  const std::string path = dir_.path() + "/report.crash";
  CrashStackSummary summary(Heap());
  // An empty thread list makes the writer give up after it has created the file, so the empty
  // folder below shows that the file was deleted again.
  sources_.collectThreads = [](int32_t*, std::pmr::memory_resource* memory) {
    return Info::ThreadList(memory);
  };
  EXPECT_FALSE(WriteCrashReport(sources_, images_, Crashed(), "TavoLivePusher",
                                "", path.c_str(), &summary));
  EXPECT_TRUE(::test::ListDir(dir_.path()).empty());
}

// A link (or a FIFO) planted at the report's predictable name is never
// written through, and is left in place: the uploader would send its
// target.
TEST_F(ReportWriterTest, NothingIsWrittenThroughALinkAtTheName) {
  const std::string target = dir_.path() + "/secret";
  ASSERT_TRUE(::test::WriteStringToFile(target, "secret"));
  const std::string link = dir_.path() + "/link.crash";
  const std::string fifo = dir_.path() + "/fifo.crash";
  // The link's target is an ordinary writable file, so only the refusal to follow links keeps it
  // from being truncated.
  ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
  // Nobody reads from this FIFO. An open for writing without O_NONBLOCK would wait for a reader,
  // and the test would hang.
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  for (const std::string& path : {link, fifo}) {
    CrashStackSummary summary(Heap());
    EXPECT_FALSE(WriteCrashReport(sources_, images_, Crashed(),
                                  "TavoLivePusher", "", path.c_str(), &summary))
        << path;
  }
  EXPECT_EQ("secret", ::test::ReadFileToString(target));
  // The target, the link and the FIFO: a refused name is neither deleted nor replaced.
  EXPECT_EQ(3u, ::test::ListDir(dir_.path()).size());
}

// The defaults of type and result differ from what the tests expect in the uncaught-exception and
// not-written cases, so a callback that never ran cannot pass for one that did.
struct CallbackRecord {
  int calls = 0;
  std::string module;
  CrashType type = kCrashTypeSignal;
  CaptureResult result = kCaptureResultWritten;
  CrashStackInfo stack;
};

class HandleCrashTest : public ReportWriterTest {
 protected:
  // Installs a fresh recording callback and runs the whole handling. The images are those of the
  // running test process, not images_, because HandleCrashWith loads its own list.
  bool Handle(const CrashLines& lines) {
    callback_ = [this](std::string& module, CrashType type,
                       CaptureResult result, CrashStackInfo& stack,
                       std::shared_ptr<CrashFileDescriptor>) {
      // Counted rather than flagged, so that a second call for the same crash would show. The
      // arguments are copied, because module and stack are references to locals of
      // HandleCrashWith.
      ++record_.calls;
      record_.module = module;
      record_.type = type;
      record_.result = result;
      record_.stack = stack;
    };
    return HandleCrashWith(sources_, descriptor_, &callback_,
                           kCrashTypeUncaughtException, lines, "");
  }

  // Works on dir_ of the base fixture, which is constructed before this member.
  std::shared_ptr<CrashFileDescriptor> descriptor_ =
      std::make_shared<CrashFileDescriptor>(dir_.path());
  CrashCallback callback_;
  CallbackRecord record_;
};

TEST_F(HandleCrashTest, FilterListOrderChoosesTheModule) {
  // "Other" occurs in an earlier frame, but "TavoLivePusher" comes first in
  // the filter list.
  ASSERT_TRUE(Handle(Lines(
      {"0   libOther.so                         0x0000000000000010 f + 1",
       "1   libTavoLivePusher.so                0x0000000000000020 g + 2"})));
  EXPECT_EQ(1, record_.calls);
  EXPECT_EQ("TavoLivePusher", record_.module);
  EXPECT_EQ(kCrashTypeUncaughtException, record_.type);
  EXPECT_EQ(kCaptureResultWritten, record_.result);
  // No frame lies inside the application's bundle.
  EXPECT_EQ(-1, record_.stack.appFirstIndex);
  // Still -1 although the module matched: the filter search looks at every frame, but the summary
  // skips frames outside the bundle.
  EXPECT_EQ(-1, record_.stack.moduleFirstIndex);
  EXPECT_EQ(2, record_.stack.stackDeep);
  EXPECT_EQ("", record_.stack.crashTag);
  // Exactly one file, under the name that HandleCrashWith gave the descriptor, which is the one
  // the host can look up.
  EXPECT_EQ(std::vector<std::string>{descriptor_->GetFileName()},
            ::test::ListDir(dir_.path()));
}

TEST_F(HandleCrashTest, NoFilterModuleNoReportNoCallback) {
  EXPECT_FALSE(Handle(Lines(
      {"0   libc.so.6                           0x0000000000000010 f + 1"})));
  EXPECT_EQ(0, record_.calls);
  // The match is checked before the file is named or opened, so not even an empty file appears.
  EXPECT_TRUE(::test::ListDir(dir_.path()).empty());
}

TEST_F(HandleCrashTest, UnwritableFolderStillCallsBack) {
  // This subfolder does not exist, so opening the report fails although the module has matched.
  descriptor_ = std::make_shared<CrashFileDescriptor>(dir_.path() + "/gone");
  EXPECT_FALSE(Handle(Lines(
      {"0   libTavoLivePusher.so                0x0000000000000020 g + 2"})));
  EXPECT_EQ(1, record_.calls);
  EXPECT_EQ(kCaptureResultNotWritten, record_.result);
  // Without a written report the callback gets the default stack values, so the depth is 0
  // although the backtrace has one frame.
  EXPECT_EQ(-1, record_.stack.appFirstIndex);
  EXPECT_EQ(0, record_.stack.stackDeep);
}

TEST(FormatBlockTest, EmptyAndUnequalKeys) {
  CrashMap empty(Heap());
  // With no entries, the newline after the opening brace and the one before the closing brace meet
  // and leave an empty line.
  EXPECT_EQ("{\n\n}\n", std::string(FormatBraceBlock(empty, true, Heap())));
  CrashLines none(Heap());
  EXPECT_EQ("", std::string(FormatKeyValueBlock(none, Heap())));
  CrashLines pairs(Heap());
  // Alternates key and value. The longest key "abc" makes the column 5 wide, so "a:" gets three
  // spaces and "abc:" one.
  for (const char* s : {"a", "1", "abc", "2"})
    pairs.emplace_back(s);
  // The key column is the longest key plus 2 wide.
  EXPECT_EQ("a:   1\nabc: 2\n",
            std::string(FormatKeyValueBlock(pairs, Heap())));
}

}  // namespace
}  // namespace crash
}  // namespace avbase
