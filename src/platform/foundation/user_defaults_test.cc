#include "platform/foundation/user_defaults.h"

#include <string>

#include "gtest/gtest.h"
#include "testing/temp_dir.h"

namespace platform {
namespace {

TEST(UserDefaultsTest, TypedValuesSurviveTheFile) {
  test::ScopedTempDir dir;
  const std::string path = dir.path() + "/sub/defaults";
  {
    UserDefaults defaults(path);
    EXPECT_FALSE(defaults.ObjectForKey("missing"));
    defaults.SetObject("flag", true);
    defaults.SetObject("count", int64_t{-42});
    defaults.SetObject("ratio", 0.1);
    // Keys and values with the file's own separators in them.
    defaults.SetObject("odd\tkey\n", std::string("line1\nline2\t\\end"));
    defaults.SetObject("gone", std::string("x"));
    defaults.RemoveObject("gone");
    ASSERT_TRUE(defaults.Synchronize());
  }
  UserDefaults reread(path);
  EXPECT_EQ(UserDefaults::Value(true), *reread.ObjectForKey("flag"));
  EXPECT_EQ(UserDefaults::Value(int64_t{-42}), *reread.ObjectForKey("count"));
  EXPECT_EQ(UserDefaults::Value(0.1), *reread.ObjectForKey("ratio"));
  EXPECT_EQ(UserDefaults::Value(std::string("line1\nline2\t\\end")),
            *reread.ObjectForKey("odd\tkey\n"));
  EXPECT_FALSE(reread.ObjectForKey("gone"));
  // Nothing but the file itself is left in the folder.
  EXPECT_EQ(std::vector<std::string>{"defaults"},
            test::ListDir(dir.path() + "/sub"));
}

TEST(UserDefaultsTest, StandardStoreFollowsItsPath) {
  test::ScopedTempDir dir;
  SetStandardUserDefaultsPath(dir.path() + "/a");
  UserDefaults& standard = UserDefaults::Standard();
  standard.SetObject("k", std::string("in a"));
  ASSERT_TRUE(standard.Synchronize());
  SetStandardUserDefaultsPath(dir.path() + "/b");
  EXPECT_EQ(&standard, &UserDefaults::Standard());
  EXPECT_FALSE(standard.ObjectForKey("k"));
  SetStandardUserDefaultsPath(dir.path() + "/a");
  EXPECT_EQ(UserDefaults::Value(std::string("in a")),
            *standard.ObjectForKey("k"));
  SetStandardUserDefaultsPath("");
}

TEST(UserDefaultsTest, UnwritableFileReportsFailure) {
  test::ScopedTempDir dir;
  UserDefaults blocked(dir.path());  // a folder, not a file
  blocked.SetObject("k", int64_t{1});
  EXPECT_FALSE(blocked.Synchronize());
}

}  // namespace
}  // namespace platform
