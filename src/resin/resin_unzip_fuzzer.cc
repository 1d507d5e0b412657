// Downloaded archives are untrusted: whatever the bytes, extraction must
// create nothing outside its folder, no symbolic link, and nothing larger
// than its size limit.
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
  resin::UnzipLimits limits;
  limits.max_total_bytes = 8 << 20;
  resin::UnzipFile(folder, zip, limits);

  uintmax_t total = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string path = it->path().string();
    if (path == zip || path == root + "/out")
      continue;
    if (path.rfind(folder, 0) != 0 || it->is_symlink())
      abort();
    if (it->is_regular_file())
      total += it->file_size();
  }
  if (total > limits.max_total_bytes)
    abort();
  fs::remove_all(root + "/out", ec);
  return 0;
}
