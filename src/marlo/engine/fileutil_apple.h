// The platform file utility: rooted in the resource folder shipped beside
// the SDK ("marlo-ios.Bundle" next to libtavo.so, unless the host names
// another with platform::SetResourceRootFolder), with the running
// executable's folder as its default directory.
#ifndef MARLO_ENGINE_FILEUTIL_APPLE_H_
#define MARLO_ENGINE_FILEUTIL_APPLE_H_

#include <string>

#include "marlo/engine/fileutil.h"

namespace marlo {

// The resource folder's name beside the library.
inline constexpr char kResourceBundleName[] = "marlo-ios.Bundle";

class FileUtilApple : public FileUtil {
 public:
  static SharedRef<FileUtil> Create();

  FileUtilApple();
  ~FileUtilApple() override;

  // The folder of the running executable.
  std::string GetDefaultDirectory() const override;

  // The text before the last "/" of `path` (all of it when there is none).
  static std::string DirectoryOf(const std::string& path);
};

// The user's cache folder: the model folder when none is configured.
std::string GetRootCacheDirectory();

}  // namespace marlo

#endif  // MARLO_ENGINE_FILEUTIL_APPLE_H_
