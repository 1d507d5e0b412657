#include "platform/foundation/user_dirs.h"

#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testing/temp_dir.h"

namespace platform {
namespace {

mode_t ModeOf(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Private files are made 0600 whatever the umask; a link, a FIFO (without
// waiting for a reader) or a folder at the name is refused and left as it
// was.
TEST(UserDirsTest, PrivateFilesAreNeverOpenedThroughALink) {
  test::ScopedTempDir dir;
  const std::string base = dir.path();
  const mode_t old_umask = umask(0);
  const std::string made = base + "/made";
  const int fd = OpenPrivateFile(made, O_TRUNC);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(0600u, ModeOf(made));

  // One of the user's, left open to others by an earlier writer.
  const std::string wide = base + "/wide";
  ASSERT_TRUE(test::WriteStringToFile(wide, "old"));
  ASSERT_EQ(0, chmod(wide.c_str(), 0644));
  FILE* appended = OpenPrivateStream(wide, "ab");
  ASSERT_TRUE(appended);
  std::fputs("+new", appended);
  std::fclose(appended);
  EXPECT_EQ("old+new", test::ReadFileToString(wide));
  EXPECT_EQ(0600u, ModeOf(wide));

  const std::string target = base + "/target";
  ASSERT_TRUE(test::WriteStringToFile(target, "keep"));
  ASSERT_EQ(0, chmod(target.c_str(), 0644));
  ASSERT_EQ(0, symlink(target.c_str(), (base + "/link").c_str()));
  ASSERT_EQ(0, mkfifo((base + "/fifo").c_str(), 0600));
  ASSERT_EQ(0, mkdir((base + "/folder").c_str(), 0700));
  // Another user's file, open to all, at the name: what we write would be
  // theirs to read.
  const std::string theirs = base + "/theirs";
  ASSERT_TRUE(test::WriteStringToFile(theirs, "theirs"));
  ASSERT_EQ(0, chmod(theirs.c_str(), 0666));
  const bool given_away =
      geteuid() == 0 && chown(theirs.c_str(), 12345, 12345) == 0;
  if (!given_away)
    GTEST_LOG_(INFO) << "the other user's file needs root: not checked";
  for (const char* name : {"link", "fifo", "folder", "theirs"}) {
    if (std::string(name) == "theirs" && !given_away)
      continue;
    SCOPED_TRACE(name);
    const std::string path = base + "/" + name;
    EXPECT_EQ(-1, OpenPrivateFile(path, O_TRUNC));
    for (const char* mode : {"wb", "ab", "r+b"})
      EXPECT_FALSE(OpenPrivateStream(path, mode)) << mode;
  }
  EXPECT_EQ("keep", test::ReadFileToString(target));
  EXPECT_EQ(0644u, ModeOf(target));
  EXPECT_EQ("theirs", test::ReadFileToString(theirs));
  EXPECT_EQ(0666u, ModeOf(theirs));
  umask(old_umask);
}

// Without HOME or XDG variables the folders are the user's home's (from
// the password database), never relative to the working directory.
TEST(UserDirsTest, FoldersWithoutHomeAreTheUsersOwn) {
  const char* kNames[] = {"HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME"};
  std::vector<std::optional<std::string>> saved;
  for (const char* name : kNames) {
    const char* value = getenv(name);
    saved.push_back(value ? std::optional<std::string>(value) : std::nullopt);
    unsetenv(name);
  }
  const std::string cache = UserCacheDir();
  const std::string documents = UserDocumentsDir();
  for (size_t i = 0; i < saved.size(); ++i) {
    if (saved[i])
      setenv(kNames[i], saved[i]->c_str(), 1);
  }
  const struct passwd* entry = getpwuid(geteuid());
  ASSERT_TRUE(entry && entry->pw_dir);
  std::string home = entry->pw_dir;
  if (home.back() != '/')
    home += '/';
  EXPECT_EQ(home + ".cache/", cache);
  EXPECT_EQ(home + ".local/share/", documents);
}

// A private folder of the user's that an earlier version left open is
// closed; a link in its place is refused.
TEST(UserDirsTest, OwnPrivateFolders) {
  test::ScopedTempDir dir;
  const std::string made = dir.path() + "/a/b";
  std::string why;
  EXPECT_TRUE(MakeOwnPrivateDir(made, &why)) << why;
  EXPECT_EQ(0700u, ModeOf(made));
  ASSERT_EQ(0, chmod(made.c_str(), 0755));
  EXPECT_FALSE(IsPrivateDir(made, &why));
  EXPECT_NE(std::string::npos, why.find("open to other users")) << why;
  EXPECT_TRUE(MakeOwnPrivateDir(made + "/", &why)) << why;
  EXPECT_EQ(0700u, ModeOf(made));

  const std::string link = dir.path() + "/link";
  ASSERT_EQ(0, symlink(made.c_str(), link.c_str()));
  EXPECT_FALSE(MakeOwnPrivateDir(link, &why));
  EXPECT_NE(std::string::npos, why.find("is a link")) << why;
}

}  // namespace
}  // namespace platform
