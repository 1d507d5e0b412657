/*
 * Exercises the dump writer through its public functions and judges the results mainly by the
 * files left on disk. Streams are closed before a size is read, since buffered data may not have
 * reached the file yet. Because the writer's tables outlive a single test, the fixture closes
 * everything around each one, and the order of the tests matters for entries that closing does not
 * free.
 */
#include "apm/audio_processing/common/pcm_dump.h"

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testing/temp_dir.h"

namespace {

// Returns -1 for a file that cannot be opened, which the tests take as absent; an empty file gives
// 0.
long FileSize(const std::string& path) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f)
    return -1;
  fseek(f, 0, SEEK_END);
  const long n = ftell(f);
  fclose(f);
  return n;
}

class PcmDumpTest : public ::testing::Test {
 protected:
  void SetUp() override { fclose_all_dg(); }
  void TearDown() override { fclose_all_dg(); }
  std::string Path(const std::string& name) { return dir_.path() + "/" + name; }
  test::ScopedTempDir dir_;
};

TEST_F(PcmDumpTest, ModeZeroIsRefusedAndOtherModesReturnZero) {
  const short v[2] = {1, 2};
  EXPECT_EQ(-321, fwrite_dg(v, 2, 2, Path("zero.pcm").c_str(), 0, 0));
  EXPECT_EQ(0, fwrite_dg(v, 2, 2, Path("seven.pcm").c_str(), 0, 7));
  fclose_all_dg();
  EXPECT_EQ(-1, FileSize(Path("zero.pcm")));
  EXPECT_EQ(-1, FileSize(Path("seven.pcm")));
}

TEST_F(PcmDumpTest, AppendsUntilClosedThenStartsAnew) {
  const std::string p = Path("a.pcm");
  const short v[3] = {1, 2, 3};
  EXPECT_EQ(0, fwrite_dg(v, 2, 3, p.c_str(), 0, 1));
  EXPECT_EQ(0, fwrite_dg(v, 2, 3, p.c_str(), 0, 1));
  fclose_all_dg();
  // Two writes of three 2-byte values make 12 bytes; the single value written after closing leaves
  // 2, because reopening truncates.
  EXPECT_EQ(12, FileSize(p));
  EXPECT_EQ(0, fwrite_dg(v, 2, 1, p.c_str(), 0, 1));
  fclose_all_dg();
  EXPECT_EQ(2, FileSize(p));
}

TEST_F(PcmDumpTest, NullDataWritesFillValuesClampedToTheBlock) {
  const std::string p = Path("fill.pcm");
  EXPECT_EQ(4u, fwrite_t_dg(nullptr, 2, 4, p.c_str(), 7, 0));
  // The 5000 values are cut to 2112; with the 4 already written and the refused call adding none,
  // the file holds 2116.
  EXPECT_EQ(2112u, fwrite_t_dg(nullptr, 2, 5000, p.c_str(), 7, 0));
  EXPECT_EQ(0u, fwrite_t_dg(nullptr, 4, 4, p.c_str(), 7, 0));
  fclose_all_dg();
  FILE* f = fopen(p.c_str(), "rb");
  ASSERT_TRUE(f);
  short first = 0;
  ASSERT_EQ(1u, fread(&first, 2, 1, f));
  fclose(f);
  EXPECT_EQ(7, first);
  EXPECT_EQ(2 * 2116, FileSize(p));
}

TEST_F(PcmDumpTest, FiftyFirstPathAndOverlongPathAreNotWritten) {
  const short v = 5;
  // Needs all 50 slots free, so an entry left behind by an earlier test would make the last of
  // these writes fail.
  for (int i = 0; i < 50; ++i)
    EXPECT_EQ(1u, fwrite_t_dg(&v, 2, 1, Path(std::to_string(i)).c_str(), 0, 0));
  EXPECT_EQ(0u, fwrite_t_dg(&v, 2, 1, Path("50").c_str(), 0, 0));
  fclose_all_dg();
  EXPECT_EQ(-1, FileSize(Path("50")));
  const std::string longp = Path(std::string(600, 'x'));
  EXPECT_EQ(0u, fwrite_t_dg(&v, 2, 1, longp.c_str(), 0, 0));
}

TEST_F(PcmDumpTest, OnlyIfExistsRemembersTheFirstAnswer) {
  const short v = 5;
  const std::string missing = Path("late.pcm");
  // This first miss is cached, so creating the file afterwards changes neither fexist_dg nor the
  // next write, and the file stays empty.
  EXPECT_EQ(0, fwrite_dg(&v, 2, 1, missing.c_str(), 0, -1));
  fclose(fopen(missing.c_str(), "wb"));  // created afterwards
  EXPECT_EQ(0, fexist_dg(missing.c_str()));
  EXPECT_EQ(0, fwrite_dg(&v, 2, 1, missing.c_str(), 0, -1));
  fclose_all_dg();
  EXPECT_EQ(0, FileSize(missing));

  const std::string present = Path("here.pcm");
  fclose(fopen(present.c_str(), "wb"));
  EXPECT_EQ(0, fwrite_dg(&v, 2, 1, present.c_str(), 0, -1));
  fclose_all_dg();
  EXPECT_EQ(2, FileSize(present));
}

TEST_F(PcmDumpTest, SuffixModeAddsTheCreationTime) {
  const short v = 5;
  const std::string base = Path("t_");
  EXPECT_EQ(0, fwrite_dg(&v, 2, 1, base.c_str(), 0, 2));
  fclose_all_dg();
  EXPECT_EQ(-1, FileSize(base));
  int n = 0;
  // t_HH-MM-SS.pcm has 14 characters, with dashes at 4 and 7 and the extension starting at 10.
  for (const std::string& name : test::ListDir(dir_.path()))
    if (name.size() == 14 && name.compare(0, 2, "t_") == 0 &&
        name.compare(10, 4, ".pcm") == 0 && name[4] == '-' && name[7] == '-')
      ++n;
  EXPECT_EQ(1, n);
}

// Dumps hold what the microphone heard: the user's alone (0600 whatever
// the umask) and never written through a link at their name. Last of the
// suite: the refused path keeps its table entry for the process's life.
TEST_F(PcmDumpTest, DumpsArePrivateAndNeverFollowALink) {
  const short v[2] = {1, 2};
  // With the umask cleared, the 0600 checked below has to come from the writer itself.
  const mode_t old_umask = umask(0);
  EXPECT_EQ(0, fwrite_dg(v, 2, 2, Path("own.pcm").c_str(), 0, 1));
  const std::string target = Path("target");
  ASSERT_TRUE(test::WriteStringToFile(target, "keep"));
  ASSERT_EQ(0, symlink(target.c_str(), Path("link.pcm").c_str()));
  fwrite_dg(v, 2, 2, Path("link.pcm").c_str(), 0, 1);
  fclose_all_dg();
  umask(old_umask);
  struct stat st;
  ASSERT_EQ(0, stat(Path("own.pcm").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  EXPECT_EQ("keep", test::ReadFileToString(target));
}

}  // namespace
