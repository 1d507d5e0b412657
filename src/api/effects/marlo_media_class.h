// The effects engine's media helper: starts a file download on the shared
// file downloader, using a recent cached copy instead of the network.
//
//   auto op = MarloMediaClass::downloadWithURLString(
//       url, path, nullptr,
//       [](bool ok, MarloDownloadOperation* op, const MarloError*) { ... });
#ifndef API_EFFECTS_MARLO_MEDIA_CLASS_H_
#define API_EFFECTS_MARLO_MEDIA_CLASS_H_

#include <memory>
#include <optional>
#include <string>

#include "api/effects/marlo_file_downloader.h"
#include "api/tavo_export.h"

class TAVO_EXPORT MarloMediaClass {
 public:
  // The started operation; null, after completion(false, null, null), when
  // there is no URL. `file_path` nullopt: the URL's cache path.
  static std::shared_ptr<MarloDownloadOperation> downloadWithURLString(
      const std::optional<std::string>& url,
      const std::optional<std::string>& file_path,
      MarloDownloadOperation::Progress progress,
      MarloDownloadOperation::Completion completion);
};

#endif  // API_EFFECTS_MARLO_MEDIA_CLASS_H_
