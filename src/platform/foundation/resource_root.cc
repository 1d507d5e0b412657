/*
 * Works out where resources lie: a folder set by the host is returned as it stands, otherwise the
 * bundle name is joined to the folder of the module holding this code. The override and its mutex
 * are heap objects that are never freed, so code running at process exit can still use them.
 */
#include "platform/foundation/resource_root.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <mutex>

namespace platform {

namespace {

std::mutex& RootMutex() {
  static std::mutex* mutex = new std::mutex();
  return *mutex;
}

std::string& RootOverride() {
  static std::string* folder = new std::string();
  return *folder;
}

}  // namespace

std::string ModuleFolder() {
  Dl_info info;
  if (!dladdr(reinterpret_cast<void*>(&ModuleFolder), &info) ||
      !info.dli_fname || !info.dli_fname[0]) {
    return std::string();
  }
  std::string path = info.dli_fname;
  char resolved[PATH_MAX];
  if (realpath(info.dli_fname, resolved))
    path = resolved;
  // "/opt/lib/libx.so" gives "/opt/lib", a bare file name gives ".", and a file directly under the
  // root gives "/".
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos)
    return ".";
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string ResourceRootFolder(const std::string& bundle_name) {
  {
    std::lock_guard<std::mutex> lock(RootMutex());
    if (!RootOverride().empty())
      return RootOverride();
  }
  std::string folder = ModuleFolder();
  if (folder.empty())
    return bundle_name;
  if (folder.back() != '/')
    folder += '/';
  return folder + bundle_name;
}

void SetResourceRootFolder(const std::string& folder) {
  std::lock_guard<std::mutex> lock(RootMutex());
  RootOverride() = folder;
}

}  // namespace platform
