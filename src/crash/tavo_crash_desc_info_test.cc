/*
 * Pins down the crash description line as text and as a file. The first tests work on strings
 * alone: the hashes, the accepted field counts and the limits of each field. The fixture tests
 * then save through a CrashFileDescriptor in a temporary directory, read the result back with
 * parseCrashDescInfo and look at what remains on disk. Several of them finish by listing the
 * directory, so they also depend on the fixture itself leaving no files there.
 */
#include "crash/tavo_crash_desc_info.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "crash/tavo_darwin_crash_file_descriptor.h"
#include "crash/testing/crash_test_util.h"
#include "gtest/gtest.h"
#include "testing/temp_dir.h"

namespace avbase {
namespace crash {
namespace {

// Thirteen fields, each closed by a bar; the newline follows the last bar and belongs to no field.
const char kFull[] =
    "TavoLivePusher|1700000000|0|a.crash|/d/a.crash|0|"
    "0123456789abcdef0123456789abcdef|3|5|20|abc|x|"
    "fedcba9876543210fedcba9876543210|\n";

TEST(CrashDescInfoTest, StackIdAndCrashId) {
  CrashStackInfo stack;
  stack.appFirstIndex = 3;
  stack.moduleFirstIndex = 5;
  stack.stackDeep = 20;
  stack.crashTag = "abc";
  stack.crashMsg = "x";
  // The text ends in a comma after the message; without it the hash would differ.
  EXPECT_EQ(Md5Hex("3,5,20,abc,x,"), MakeStackId(stack));
  // RFC 1321 test vector, lowercase.
  EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", Md5Hex("abc"));
}

TEST(CrashDescInfoTest, ParsesFullLine) {
  CrashDescInfo r;
  ASSERT_TRUE(parseCrashDescContent(kFull, &r));
  EXPECT_EQ("TavoLivePusher", r.crashModule);
  EXPECT_EQ("1700000000", r.crashTime);
  EXPECT_EQ(0, r.crashType);
  EXPECT_EQ("a.crash", r.fileName);
  EXPECT_EQ("/d/a.crash", r.filePath);
  EXPECT_EQ(0, r.captureResult);
  EXPECT_EQ("0123456789abcdef0123456789abcdef", r.crashId);
  EXPECT_EQ(3, r.appFirstIndex);
  EXPECT_EQ(5, r.moduleFirstIndex);
  EXPECT_EQ(20, r.stackDeep);
  EXPECT_EQ("abc", r.crashTag);
  EXPECT_EQ("x", r.crashMsg);
  EXPECT_EQ("fedcba9876543210fedcba9876543210", r.stackId);
}

TEST(CrashDescInfoTest, ShortLinesKeepStackFieldsEmpty) {
  CrashDescInfo six;
  // The lowest field count accepted. It also covers a negative time and the highest crash type, 4.
  ASSERT_TRUE(parseCrashDescContent("M|-5|4|a.crash|/d/a.crash|1|\n", &six));
  EXPECT_EQ(Md5Hex("/d/a.crash"), six.crashId);  // path alone
  EXPECT_EQ("-5", six.crashTime);
  EXPECT_EQ(4, six.crashType);
  EXPECT_EQ(1, six.captureResult);
  EXPECT_EQ(-1, six.appFirstIndex);
  EXPECT_EQ(-1, six.moduleFirstIndex);
  EXPECT_EQ(0, six.stackDeep);
  EXPECT_EQ("", six.crashTag);
  EXPECT_EQ("", six.stackId);

  CrashDescInfo seven;
  // Here the seventh field supplies the crash id, so none is derived from the path.
  ASSERT_TRUE(
      parseCrashDescContent("M|1|2|a.crash|/d/a.crash|0|myid|", &seven));
  EXPECT_EQ("myid", seven.crashId);
  EXPECT_EQ(-1, seven.appFirstIndex);
}

// Each line is kFull with one change; true when it must still parse.
TEST(CrashDescInfoTest, FieldRules) {
  struct Case {
    const char* what;
    std::string line;
    bool valid;
  };
  // The pieces carry the bars around the values under test, so a case adds bare values: head + "4"
  // + mid gives "M|1700000000|4|a.crash|/d/a.crash|".
  const std::string head = "M|1700000000|";
  const std::string mid = "|a.crash|/d/a.crash|";
  const std::string id = "|id|";
  const std::string tail = "|abc|x|sid|";
  // The number cases sit on both sides of the int32 limits: 2147483647 and -2147483648 pass, one
  // step further fails. "no final bar" leaves "sid" unclosed, so only twelve fields count. The
  // extra bar in "x|y" makes fourteen, which is why the writer has to replace bars inside text.
  const Case cases[] = {
      {"type 4", head + "4" + mid + "0" + id + "3|5|20" + tail, true},
      {"type 5", head + "5" + mid + "0" + id + "3|5|20" + tail, false},
      {"type -1", head + "-1" + mid + "0" + id + "3|5|20" + tail, false},
      {"result 00", head + "0" + mid + "00" + id + "3|5|20" + tail, false},
      {"result 2", head + "0" + mid + "2" + id + "3|5|20" + tail, false},
      {"dash alone", head + "0" + mid + "0" + id + "-|5|20" + tail, false},
      {"time dash alone", "M|-|0" + mid + "0" + id + "3|5|20" + tail, false},
      {"time letters", "M|12a|0" + mid + "0" + id + "3|5|20" + tail, false},
      {"int32 max", head + "0" + mid + "0" + id + "2147483647|5|20" + tail,
       true},
      {"int32 min", head + "0" + mid + "0" + id + "-2147483648|5|20" + tail,
       true},
      {"above int32", head + "0" + mid + "0" + id + "3|2147483648|20" + tail,
       false},
      {"below int32", head + "0" + mid + "0" + id + "3|5|-2147483649" + tail,
       false},
      {"huge", head + "0" + mid + "0" + id + "3|5|99999999999999999999" + tail,
       false},
      {"empty module", "|1700000000|0" + mid + "0" + id + "3|5|20" + tail,
       false},
      {"empty crash id", head + "0" + mid + "0||3|5|20" + tail, false},
      // A crash with no frame in the application: no tag, no message.
      {"empty tag and message",
       head + "0" + mid + "0" + id + "-1|-1|12|||" + Md5Hex("-1,-1,12,,,") +
           "|",
       true},
      {"fourteen fields",
       head + "0" + mid + "0" + id + "3|5|20" + tail + "more|", false},
      {"eight fields", head + "0" + mid + "0" + id + "3|", false},
      {"twelve fields", head + "0" + mid + "0" + id + "3|5|20|abc|x|", false},
      {"no final bar", head + "0" + mid + "0" + id + "3|5|20|abc|x|sid", false},
      {"bar in message shifts fields",
       head + "0" + mid + "0" + id + "3|5|20|abc|x|y|sid|", false},
      {"five fields", "M|1|0|a|/d/a|", false},
  };
  for (const Case& c : cases) {
    CrashDescInfo r;
    EXPECT_EQ(c.valid, parseCrashDescContent(c.line, &r)) << c.what;
    if (!c.valid) {
      // r starts empty, so this shows that a refused line wrote nothing into it, even when its
      // first fields were valid.
      EXPECT_TRUE(r.empty()) << c.what;
    }
  }
}

class CrashDescFileTest : public ::testing::Test {
 protected:
  // The provider needs its directory before MakeName uses it. The time passed here is the one the
  // saved record must report.
  void SetUp() override {
    provider_.dir = dir_.path();
    descriptor_ = std::make_unique<CrashFileDescriptor>(dir_.path());
    descriptor_->MakeName(1700000000, provider_);
  }
  // Spells the name out instead of using kCrashDescFileName, so changing the constant makes these
  // tests fail.
  std::string DescPath() const { return dir_.path() + "/.crash_desc_info"; }

  ::test::ScopedTempDir dir_;
  test::FakeProvider provider_;
  std::unique_ptr<CrashFileDescriptor> descriptor_;
};

TEST_F(CrashDescFileTest, WritesLineAndReadsItBackOnce) {
  CrashStackInfo stack;
  stack.appFirstIndex = 3;
  stack.moduleFirstIndex = 5;
  stack.stackDeep = 20;
  stack.crashTag = "000000000040a1b2";
  stack.crashMsg = "libTavoLivePusher.so";
  // The caller computes the stack id; saveCrashDescInfo only copies it.
  stack.stackId = MakeStackId(stack);
  // The first save differs in module, type and result, so anything left over from it would show in
  // the file.
  CrashDescInfo first =
      saveCrashDescInfo("uid-1", "OtherModule", stack, 2, 1, *descriptor_);
  CrashDescInfo saved =
      saveCrashDescInfo("uid-1", "TavoLivePusher", stack, 0, 0, *descriptor_);
  EXPECT_NE(first.crashModule, saved.crashModule);
  EXPECT_EQ(Md5Hex("uid-1" + descriptor_->GetFullPath()), saved.crashId);
  EXPECT_EQ("1700000000", saved.crashTime);
  const std::string text = ::test::ReadFileToString(DescPath());
  // The file must hold exactly the formatted record; a longer earlier line that was not truncated
  // would leave a tail.
  EXPECT_EQ(FormatCrashDescLine(saved), text);
  // The second crash replaced the first: one line.
  EXPECT_EQ(text.find('\n'), text.size() - 1);
  EXPECT_EQ(std::string::npos, text.find("OtherModule"));

  CrashDescInfo read;
  ASSERT_TRUE(parseCrashDescInfo(dir_.path(), &read));
  // Comparing the formatted lines compares all thirteen fields at once.
  EXPECT_EQ(FormatCrashDescLine(saved), FormatCrashDescLine(read));
  EXPECT_TRUE(::test::ListDir(dir_.path()).empty());
  CrashDescInfo again;
  // The first read deleted the file, so a crash is reported once.
  EXPECT_FALSE(parseCrashDescInfo(dir_.path(), &again));
}

// A FIFO at the description file's name takes nothing and holds nothing:
// the crash path neither waits for a reader nor writes into a pipe.
TEST_F(CrashDescFileTest, AFifoAtTheNameTakesNothing) {
  // The FIFO takes the place of the description file before anything is saved.
  ASSERT_EQ(0, mkfifo(DescPath().c_str(), 0600));
  CrashStackInfo stack;
  stack.stackId = MakeStackId(stack);
  // With nobody reading (an open without O_NONBLOCK would wait here for
  // ever), then with a reader that would receive the line.
  saveCrashDescInfo("u", "TavoLivePusher", stack, 0, 0, *descriptor_);
  // Opened without blocking as well, since a plain open for reading would wait for a writer.
  const int reader = open(DescPath().c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  // With a reader present the open for writing can succeed, so this call depends on the file type
  // check and not on a failed open.
  saveCrashDescInfo("u", "TavoLivePusher", stack, 0, 0, *descriptor_);
  char buffer[64];
  // With no writer left, read returns 0 for end of file; a line in the pipe would give a positive
  // count.
  EXPECT_GE(0, read(reader, buffer, sizeof(buffer)));
  close(reader);
  struct stat st;
  ASSERT_EQ(0, lstat(DescPath().c_str(), &st));
  // lstat looks at the name itself: the FIFO was neither removed nor replaced by a regular file.
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(CrashDescFileTest, SeparatorsInsideTextAreReplaced) {
  CrashStackInfo stack;
  stack.crashTag = "a|b";
  stack.crashMsg = "line\r\nbreak";
  // The id is hashed from the text with its bar and line breaks still in place.
  stack.stackId = MakeStackId(stack);
  CrashDescInfo saved =
      saveCrashDescInfo("u", "Mod|ule", stack, 1, 0, *descriptor_);
  CrashDescInfo read;
  ASSERT_TRUE(parseCrashDescInfo(dir_.path(), &read));
  EXPECT_EQ("Mod_ule", read.crashModule);
  EXPECT_EQ("a_b", read.crashTag);
  // CR and LF are replaced one by one, hence two underscores.
  EXPECT_EQ("line__break", read.crashMsg);
  // Both ids travel as stored text, so replacing characters in the tag and message does not change
  // them.
  EXPECT_EQ(saved.stackId, read.stackId);
  EXPECT_EQ(saved.crashId, read.crashId);
}

TEST_F(CrashDescFileTest, EmptyModuleWritesNothing) {
  CrashDescInfo r =
      saveCrashDescInfo("u", "", CrashStackInfo(), 0, 0, *descriptor_);
  EXPECT_TRUE(r.empty());
  // The type passed was 0; the default of -1 shows that the arguments were not copied into the
  // record.
  EXPECT_EQ(-1, r.crashType);
  EXPECT_TRUE(::test::ListDir(dir_.path()).empty());
}

TEST_F(CrashDescFileTest, EmptyFileStaysInvalidFileIsDeleted) {
  CrashDescInfo r;
  ASSERT_TRUE(::test::WriteStringToFile(DescPath(), ""));
  EXPECT_FALSE(parseCrashDescInfo(dir_.path(), &r));
  // An empty file gives no text to parse, so the call returns before the deletion.
  EXPECT_EQ(1u, ::test::ListDir(dir_.path()).size());

  // Parsing stops at the second field, since "x" is not a decimal time, yet the file has content
  // and is removed.
  ASSERT_TRUE(::test::WriteStringToFile(DescPath(), "M|x|\n"));
  EXPECT_FALSE(parseCrashDescInfo(dir_.path(), &r));
  EXPECT_TRUE(::test::ListDir(dir_.path()).empty());
  // The same record went through both failed reads and is still untouched.
  EXPECT_TRUE(r.empty());
}

}  // namespace
}  // namespace crash
}  // namespace avbase
