/*
 * Tests of the file helpers against real files, each in a temporary folder of its own. Trees,
 * links and streams are built with direct system calls or test utilities, one helper is run, and
 * the disk is then inspected. The removal tests place a file outside the tree behind a link, so
 * that following the link would show as a lost or changed file. The lock class is not exercised
 * here.
 */
#include "resin/resin_file_io_helper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "gtest/gtest.h"
#include "testing/temp_dir.h"

namespace resin {
namespace {

// Uses lstat so that a link counts as present by itself, wherever it points; the removal tests
// need to tell a link from its target.
bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

TEST(ResinFileIoHelperTest, MakeDirsCreatesMissingParents) {
  test::ScopedTempDir dir;
  const std::string a = dir.path() + "/a";
  ASSERT_EQ(0, mkdir(a.c_str(), 0700));
  // Only "a" exists beforehand, so "b" has to be made on the way to "c". The trailing slash must
  // not matter.
  ResinFileIoHelper::MakeDirs(a + "/b/c/", 0774);
  EXPECT_TRUE(ResinFileIoHelper::IsDirectory(a + "/b"));
  EXPECT_TRUE(ResinFileIoHelper::IsDirectory(a + "/b/c"));
  ResinFileIoHelper::MakeDirs(a + "/b/c/", 0774);  // already there
  EXPECT_TRUE(ResinFileIoHelper::IsDirectory(a + "/b/c"));
  ResinFileIoHelper::MakeDirs("", 0774);  // nothing to make
  // The empty path must leave no stray entry beside "a".
  EXPECT_EQ(std::vector<std::string>{"a"}, test::ListDir(dir.path()));
}

TEST(ResinFileIoHelperTest, RemovePathCases) {
  // One row of the table: what to build, how to call, the result wanted and whether the top path
  // is still there afterwards.
  struct Case {
    const char* name;
    bool remove_self;
    bool expected;
    bool top_remains;
  };
  // Each case runs on a fresh tree: "file" a plain file; "tree" a folder with
  // files and a sub-folder; "linked" the same plus a symlink to an outside
  // file; "link" a symlink to an outside folder given as the top path.
  const Case kCases[] = {
      {"file", true, true, false},   {"file", false, true, true},
      {"tree", true, true, false},   {"tree", false, true, true},
      {"linked", true, false, true}, {"link", true, true, false},
      {"link", false, true, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message()
                 << c.name << " remove_self " << c.remove_self);
    // Made inside the loop, so no case sees what an earlier one left.
    test::ScopedTempDir dir;
    const std::string outside = dir.path() + "/outside";
    ASSERT_EQ(0, mkdir(outside.c_str(), 0700));
    ASSERT_TRUE(test::WriteStringToFile(outside + "/keep.txt", "keep"));
    const std::string top = dir.path() + "/" + c.name;
    const std::string kind = c.name;
    if (kind == "file") {
      ASSERT_TRUE(test::WriteStringToFile(top, "x"));
    } else if (kind == "link") {
      ASSERT_EQ(0, symlink(outside.c_str(), top.c_str()));
    } else {
      ASSERT_EQ(0, mkdir(top.c_str(), 0700));
      ASSERT_EQ(0, mkdir((top + "/sub").c_str(), 0700));
      ASSERT_TRUE(test::WriteStringToFile(top + "/one", "1"));
      ASSERT_TRUE(test::WriteStringToFile(top + "/sub/two", "2"));
      if (kind == "linked")
        ASSERT_EQ(0, symlink((outside + "/keep.txt").c_str(),
                             (top + "/sub/link").c_str()));
    }
    // In the "linked" case the link stays in "sub", so "sub" is not empty and cannot be removed,
    // and neither can the top folder: false, with the top remaining. A "link" top is not entered,
    // so keeping it is a success with nothing attempted.
    EXPECT_EQ(c.expected, ResinFileIoHelper::RemovePath(top, c.remove_self));
    EXPECT_EQ(c.top_remains, Exists(top));
    // Holds for "linked" as well: the failure on the link does not stop the plain files from being
    // removed.
    if (kind == "tree" || kind == "linked") {
      EXPECT_FALSE(Exists(top + "/one"));
      EXPECT_FALSE(Exists(top + "/sub/two"));
    }
    if (kind == "linked")
      EXPECT_TRUE(Exists(top + "/sub/link"));  // not removed, not followed
    // Nothing behind a link is touched.
    EXPECT_EQ("keep", test::ReadFileToString(outside + "/keep.txt"));
  }
}

// A tree deeper than a path can name goes whole; links in it are removed,
// their targets kept.
TEST(ResinFileIoHelperTest, RemoveTreeOfAnyDepth) {
  test::ScopedTempDir dir;
  const std::string outside = dir.path() + "/outside";
  ASSERT_EQ(0, mkdir(outside.c_str(), 0700));
  std::ofstream(outside + "/keep") << "keep";
  const std::string tree = dir.path() + "/tree";
  ASSERT_EQ(0, mkdir(tree.c_str(), 0700));
  // Points to a folder, so a walk that followed it would empty "outside".
  ASSERT_EQ(0, symlink(outside.c_str(), (tree + "/link").c_str()));
  std::ofstream(tree + "/file") << "x";
  // 30 names of 250 bytes: past PATH_MAX.
  const std::string name(250, 'd');
  int fd = open(tree.c_str(), O_RDONLY | O_DIRECTORY);
  // Built through descriptors because the full path soon becomes too long for a system call: 30
  // names with their slashes come to 30 * 251 = 7530 bytes, against a PATH_MAX of 4096 on Linux.
  for (int i = 0; i < 30 && fd >= 0; ++i) {
    ASSERT_EQ(0, mkdirat(fd, name.c_str(), 0700));
    const int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    // True for i = 0, 10 and 20, so files lie at three depths and the walk has to unlink as well
    // as descend.
    if (i % 10 == 0)
      close(openat(next, "f", O_WRONLY | O_CREAT, 0600));
    close(fd);
    fd = next;
  }
  // A failed openat would have ended the loop with -1; this makes sure the whole depth was built
  // before removal is tested.
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_TRUE(ResinFileIoHelper::RemoveTree(tree));
  EXPECT_FALSE(Exists(tree));
  EXPECT_TRUE(Exists(outside + "/keep"));
  EXPECT_TRUE(ResinFileIoHelper::RemoveTree(tree));  // nothing left to remove
}

TEST(ResinFileIoHelperTest, ReadListAndSizeCases) {
  test::ScopedTempDir dir;
  const std::string d = dir.path();
  ASSERT_TRUE(test::WriteStringToFile(d + "/f1", "abc"));
  ASSERT_TRUE(test::WriteStringToFile(d + "/f2", ""));
  ASSERT_EQ(0, mkdir((d + "/sub").c_str(), 0700));
  std::vector<std::string> files = ResinFileIoHelper::ListFiles(d);
  // Folder entries come in no set order, so they are sorted before comparing.
  std::sort(files.begin(), files.end());
  EXPECT_EQ((std::vector<std::string>{"f1", "f2"}), files);
  EXPECT_TRUE(ResinFileIoHelper::ListFiles(d + "/missing").empty());

  EXPECT_EQ("abc", ResinFileIoHelper::ReadFile(d + "/f1"));
  EXPECT_EQ("", ResinFileIoHelper::ReadFile(d + "/f2"));
  // A missing file and an empty one read the same.
  EXPECT_EQ("", ResinFileIoHelper::ReadFile(d + "/missing"));
  EXPECT_EQ(3u, ResinFileIoHelper::GetFileSize(d + "/f1"));
  EXPECT_EQ(0u, ResinFileIoHelper::GetFileSize(d + "/missing"));
  EXPECT_TRUE(ResinFileIoHelper::IsFileExists(d + "/f2"));
  EXPECT_FALSE(ResinFileIoHelper::IsFileExists(d + "/missing"));
  EXPECT_FALSE(ResinFileIoHelper::IsDirectory(d + "/f1"));

  // The length is given because a string built from the literal alone would stop at the null byte
  // and hold just "a".
  ResinFileIoHelper::WriteFile(d + "/w", std::string("a\0b", 3));
  EXPECT_EQ(std::string("a\0b", 3), test::ReadFileToString(d + "/w"));
  ResinFileIoHelper::WriteFile(d + "/missing/w", "x");  // no folder: ignored
  EXPECT_FALSE(Exists(d + "/missing"));
}

TEST(ResinFileIoHelperTest, AppendDataChecksWhatWasAdded) {
  test::ScopedTempDir dir;
  const std::string path = dir.path() + "/data";
  ASSERT_TRUE(test::WriteStringToFile(path, std::string(1000, 'k')));
  {
    // Opened in append mode, so the 1000 bytes already there must survive.
    std::ofstream out(path, std::ios::binary | std::ios::out | std::ios::app);
    EXPECT_TRUE(ResinFileIoHelper::AppendData(out, "0123456789", 10));
    EXPECT_TRUE(ResinFileIoHelper::AppendData(out, "ab", 2));
  }
  // 1000 + 10 + 2. The block above has closed the stream, so its buffered bytes are in the file by
  // now.
  EXPECT_EQ(1012u, ResinFileIoHelper::GetFileSize(path));
  EXPECT_EQ(std::string(1000, 'k') + "0123456789ab",
            test::ReadFileToString(path));

  // A stream whose file could not be opened writes nothing.
  std::ofstream failed(dir.path() + "/no/such/folder/file", std::ios::binary);
  ASSERT_FALSE(failed.is_open());
  // Refused by the is_open check, before any position is read.
  EXPECT_FALSE(ResinFileIoHelper::AppendData(failed, "x", 1));
  // A stream already in a failed state reports the block as not added.
  std::ofstream bad(dir.path() + "/bad", std::ios::binary);
  bad.setstate(std::ios::failbit);
  // The file is open here, so the position check has to catch it: both positions read as -1, and a
  // growth of 0 is not the 1 byte asked for.
  EXPECT_FALSE(ResinFileIoHelper::AppendData(bad, "x", 1));
}

}  // namespace
}  // namespace resin
