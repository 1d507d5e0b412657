// A temporary folder for one test: created under $TMPDIR (or /tmp) and
// removed with everything in it when the object goes away.
//
//   test::ScopedTempDir dir;
//   WriteFile(dir.path() + "/a.txt", ...);
#ifndef TESTING_TEMP_DIR_H_
#define TESTING_TEMP_DIR_H_

#include <string>
#include <vector>

namespace test {

class ScopedTempDir {
 public:
  ScopedTempDir();
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

  // Absolute, without a trailing "/".
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The whole file, or an empty string when it cannot be read.
std::string ReadFileToString(const std::string& path);
bool WriteStringToFile(const std::string& path, const std::string& content);
// Names of the entries of a folder (no "." and ".."), sorted.
std::vector<std::string> ListDir(const std::string& path);

}  // namespace test

#endif  // TESTING_TEMP_DIR_H_
