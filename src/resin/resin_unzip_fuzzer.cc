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

// Where the runs write: TMPDIR when set, else memory (/dev/shm) when
// there is one, as a run is mostly folders made and removed, which a disk
// file system makes slow; /tmp otherwise.
std::string ScratchParent() {
  const char* tmpdir = getenv("TMPDIR");
  if (tmpdir && *tmpdir)
    return tmpdir;
  if (access("/dev/shm", W_OK | X_OK) == 0)
    return "/dev/shm";
  return "/tmp";
}

// The fuzzer's folder, removed when it exits.
std::string& Root() {
  static std::string* root = [] {
    std::string pattern = ScratchParent() + "/resin_unzip_fuzz_XXXXXX";
    if (!mkdtemp(pattern.data()))
      abort();
    atexit([] {
      std::error_code ec;
      fs::remove_all(Root(), ec);
    });
    return new std::string(pattern);
  }();
  return *root;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Extraction reports broken archives on standard output.
  if (!freopen("/dev/null", "w", stdout))
    abort();
  Root();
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
  // Small enough that a run costs little beyond parsing: the fuzzer's time
  // goes to new archives, not to writing the same zeros.
  resin::UnzipLimits limits;
  limits.max_total_bytes = 64 << 10;
  limits.max_entries = 32;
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
