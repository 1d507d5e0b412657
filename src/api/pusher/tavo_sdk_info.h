// Facts and process-wide settings that need no pusher: the framework's
// identity strings (TavoSDKInfo) and the engine's version and log settings
// (TavoLiveBase).
#ifndef API_PUSHER_TAVO_SDK_INFO_H_
#define API_PUSHER_TAVO_SDK_INFO_H_

#include <string>

#include "api/tavo_export.h"

class TAVO_EXPORT TavoSDKInfo {
 public:
  static std::string version();        // "1.6.0"
  static std::string buildId();        // eight digits fixed at build time
  static std::string commitId();       // "kavi_<7 hex>_core_<7 hex>"
  static std::string componentName();  // "live_pusher_marlo_rtc"
  static std::string componentId();    // "111101"
};

// Log settings act for the whole process and are shared with the pusher's
// own setters: the last call wins.
class TAVO_EXPORT TavoLiveBase {
 public:
  // The engine's version string.
  static std::string getSDKVersion();
  // 0 SENSITIVE .. 6 NONE, as the log front end counts; a level already in
  // force changes nothing.
  static void setLogLevel(int level);
  static int logLevel();
  static void setConsoleEnable(bool enable);
  // Log files go to `path`, cut into parts of `maxPartFileSizeInKB`.
  static void setLogPath(const std::string& path, int maxPartFileSizeInKB);
};

#endif  // API_PUSHER_TAVO_SDK_INFO_H_
