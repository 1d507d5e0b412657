// A task's file name comes from the URL when the caller gives none: for any
// URL it must be one path component the file system accepts, never one
// that walks the tree.
#include <limits.h>
#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <string>

#include "resin/resin_download_manager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string url(reinterpret_cast<const char*>(data), size);
  const std::string name = resin::ResinDownloadManager::GetFileNameFromUrl(url);
  if (name.empty() || name == "." || name == ".." || name.size() > NAME_MAX ||
      name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos)
    abort();
  return 0;
}
