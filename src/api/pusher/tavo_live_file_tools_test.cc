/*
 * Checks where the pusher's folders land and that they are created on demand. Each test steers the
 * documents folder through environment variables into a temporary directory, and a scoped helper
 * puts the old values back. The helper changes the environment of the whole process, so these
 * tests must not run beside threads that read it.
 */
#include "api/pusher/tavo_live_file_tools.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <optional>
#include <string>

#include "gtest/gtest.h"
#include "testing/temp_dir.h"

namespace {

// Points the documents folder at a temporary one for the test.
class ScopedEnv {
 public:
  // Keeps the name pointer without copying it, so the name must outlive the object, as a literal
  // does.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied at once, because the setenv below may invalidate the pointer from getenv.
    if (const char* old = getenv(name))
      old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    // An unset variable is removed again, not left empty.
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

bool IsDir(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(TavoLiveFileToolsTest, FoldersUnderDocuments) {
  test::ScopedTempDir dir;
  // The trailing slash must be gone from the result.
  ScopedEnv data("XDG_DATA_HOME", (dir.path() + "/docs/").c_str());
  EXPECT_EQ(dir.path() + "/docs", TavoLiveFileTools::getDocumnetPath());

  const std::string root = TavoLiveFileTools::getRootFilePath();
  EXPECT_EQ(dir.path() + "/docs/TavoLivePush", root);
  EXPECT_TRUE(IsDir(root));
  // A second call finds the folder and gives the same path.
  EXPECT_EQ(root, TavoLiveFileTools::getRootFilePath());
  EXPECT_EQ(root + "/EventLog",
            TavoLiveFileTools::getInfomationReportLogPath());
  EXPECT_TRUE(IsDir(root + "/EventLog"));
  EXPECT_FALSE(TavoLiveFileTools::getWatermarkImageCachePath());
}

TEST(TavoLiveFileToolsTest, FallsBackToHomeAndIgnoresCreationErrors) {
  test::ScopedTempDir dir;
  ScopedEnv data("XDG_DATA_HOME", "relative/ignored");
  ScopedEnv home("HOME", dir.path().c_str());
  EXPECT_EQ(dir.path() + "/.local/share", TavoLiveFileTools::getDocumnetPath());

  // A file where the folder should be: the path comes back all the same.
  ASSERT_TRUE(test::WriteStringToFile(dir.path() + "/file", "x"));
  // Overrides the same variable again; destruction in reverse order restores the relative value
  // first, then the original.
  ScopedEnv blocked("XDG_DATA_HOME", (dir.path() + "/file").c_str());
  EXPECT_EQ(dir.path() + "/file/TavoLivePush",
            TavoLiveFileTools::getRootFilePath());
  EXPECT_FALSE(IsDir(dir.path() + "/file/TavoLivePush"));
}

}  // namespace
