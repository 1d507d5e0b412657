/*
 * Starts a download on the shared file downloader, or reports failure at once when there is no URL
 * to fetch.
 */
#include "api/effects/marlo_media_class.h"

#include <utility>

std::shared_ptr<MarloDownloadOperation> MarloMediaClass::downloadWithURLString(
    const std::optional<std::string>& url,
    const std::optional<std::string>& file_path,
    MarloDownloadOperation::Progress progress,
    MarloDownloadOperation::Completion completion) {
  if (!url || url->empty()) {
    if (completion)
      completion(false, nullptr, nullptr);
    return nullptr;
  }
  std::shared_ptr<MarloDownloadOperation> op =
      MarloDownloadOperation::operationWithURL(*url, file_path, {});
  // The callbacks and cacheType are set before addOperation, so the operation is complete when the
  // shared downloader gets it.
  op->progressBlock = std::move(progress);
  op->completion = std::move(completion);
  // A valid local copy is used as it is, without asking the server.
  op->cacheType = 1;
  MarloFileDownloader::sharedInstance().addOperation(op);
  return op;
}
