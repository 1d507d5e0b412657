// The pusher's folders under the user's Documents folder: the root
// "TavoLivePush" and its "EventLog". Folders are created on demand; creation
// errors are ignored and the path is returned either way.
#ifndef API_PUSHER_TAVO_LIVE_FILE_TOOLS_H_
#define API_PUSHER_TAVO_LIVE_FILE_TOOLS_H_

#include <optional>
#include <string>

#include "api/tavo_export.h"

class TAVO_EXPORT TavoLiveFileTools {
 public:
  // The application's documents folder, without the trailing "/"; "" when
  // the user has no home.
  static std::string getDocumnetPath();
  // Documents/TavoLivePush.
  static std::string getRootFilePath();
  // Documents/TavoLivePush/EventLog.
  static std::string getInfomationReportLogPath();
  // There is no watermark cache folder.
  static std::optional<std::string> getWatermarkImageCachePath() {
    return std::nullopt;
  }
};

#endif  // API_PUSHER_TAVO_LIVE_FILE_TOOLS_H_
