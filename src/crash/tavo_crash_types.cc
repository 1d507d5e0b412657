/*
 * Caches the first non-empty version string it builds, so later changes to its parts go unseen.
 */
#include "crash/tavo_crash_types.h"

namespace avbase {
namespace crash {

const std::string& CrashSDKInfo::getUploadVersion() {
  if (uploadVersion.empty()) {
    uploadVersion = sdkVersion;
    if (!sdkBuildType.empty())
      uploadVersion += "-" + sdkBuildType;
  }
  return uploadVersion;
}

}  // namespace crash
}  // namespace avbase
