/*
 * Gives a test its own folder for as long as an object lives, with helpers that read, write and
 * list files by path. Failures show as empty results or false.
 */
#include "testing/temp_dir.h"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace test {

ScopedTempDir::ScopedTempDir() {
  const char* tmp = getenv("TMPDIR");
  // An unset or empty TMPDIR means /tmp. mkdtemp rewrites the X's in place, so pattern then holds
  // the real name.
  std::string pattern =
      std::string(tmp && tmp[0] ? tmp : "/tmp") + "/tavo_test_XXXXXX";
  if (mkdtemp(pattern.data()))
    path_ = pattern;
}

ScopedTempDir::~ScopedTempDir() {
  // Still empty when mkdtemp failed, so there is nothing to remove.
  if (path_.empty())
    return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string ReadFileToString(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::string();
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool WriteStringToFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  return static_cast<bool>(out);
}

std::vector<std::string> ListDir(const std::string& path) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(path, ec))
    names.push_back(entry.path().filename().string());
  // Directory iteration has no specified order.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace test
