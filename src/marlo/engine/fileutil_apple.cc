/*
 * Ties the file utility to the platform's folders: construction sets the default root, and the
 * default directory is cut from the executable's path on each call.
 */
#include "marlo/engine/fileutil_apple.h"

#include "platform/foundation/app_info.h"
#include "platform/foundation/resource_root.h"
#include "platform/foundation/user_dirs.h"

namespace marlo {

SharedRef<FileUtil> FileUtilApple::Create() {
  return SharedRef<FileUtil>(new FileUtilApple());
}

FileUtilApple::FileUtilApple() {
  // Read once here, so a later platform::SetResourceRootFolder reaches only utilities made after
  // it.
  SetDefaultRoot(platform::ResourceRootFolder(kResourceBundleName));
}

FileUtilApple::~FileUtilApple() = default;

std::string FileUtilApple::GetDefaultDirectory() const {
  return DirectoryOf(platform::ExecutablePath());
}

std::string FileUtilApple::DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(0, slash);
}

std::string GetRootCacheDirectory() {
  return platform::UserCacheDir();
}

}  // namespace marlo
