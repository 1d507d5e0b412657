// Downloaded archives are untrusted: whatever the bytes, extraction must
// create nothing outside its folder (not even through a link planted in
// it), no symbolic link, and nothing beyond its size and entry limits (the
// pack limits' shape, scaled down).
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "resin/resin_unzip.h"

namespace {

namespace fs = std::filesystem;

std::string& Root() {
  static std::string* root = [] {
    std::string pattern = "/tmp/resin_unzip_fuzz_XXXXXX";
    if (!mkdtemp(pattern.data()))
      abort();
    return new std::string(pattern);
  }();
  return *root;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Extraction reports broken archives on standard output.
  if (!freopen("/dev/null", "w", stdout))
    abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string root = Root();
  const std::string zip = root + "/in.zip";
  const std::string folder = root + "/out/X";
  {
    std::ofstream out(zip, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data),
              static_cast<std::streamsize>(size));
  }
  // "d" and "a/d" lead outside: entries below them must be refused.
  fs::create_directories(folder + "/a");
  fs::create_directories(root + "/outside");
  std::error_code ec;
  fs::create_directory_symlink(root + "/outside", folder + "/d", ec);
  fs::create_directory_symlink(root + "/outside", folder + "/a/d", ec);
  resin::UnzipLimits limits;
  limits.max_total_bytes = 8 << 20;
  limits.max_entries = 200;
  resin::UnzipFile(folder, zip, limits);

  uintmax_t total = 0;
  size_t entries = 0;
  if (!fs::is_empty(root + "/outside", ec))
    abort();
  for (auto it = fs::recursive_directory_iterator(root, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string path = it->path().string();
    if (path == zip || path == root + "/out" || path == root + "/outside" ||
        path == folder + "/d" || path == folder + "/a/d")
      continue;
    if (path.rfind(folder, 0) != 0 || it->is_symlink())
      abort();
    if (it->is_regular_file()) {
      total += it->file_size();
      ++entries;
    }
  }
  if (total > limits.max_total_bytes || entries > limits.max_entries)
    abort();
  fs::remove_all(root + "/out", ec);
  return 0;
}
