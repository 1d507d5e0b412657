// A small HTTP file downloader for the effects engine's media helper: one
// operation fetches one URL into one file, skipping the network when the
// cached copy is recent or the server's copy is no newer, keeping small
// bodies in memory and streaming large ones through a temporary file, and
// reporting progress and one outcome through callbacks.
//
//   auto op = MarloDownloadOperation::operationWithURL(url, std::nullopt, {});
//   op->cacheType = 1;
//   op->completion = [](bool ok, MarloDownloadOperation* op,
//                       const MarloError* error) { ... };
//   MarloFileDownloader::sharedInstance().addOperation(op);
#ifndef API_EFFECTS_MARLO_FILE_DOWNLOADER_H_
#define API_EFFECTS_MARLO_FILE_DOWNLOADER_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "api/tavo_export.h"

struct MarloError {
  std::string domain;
  int64_t code = 0;
  std::string localizedDescription;
};

class TAVO_EXPORT MarloDownloadOperation
    : public std::enable_shared_from_this<MarloDownloadOperation> {
 public:
  // Called once per started operation, on the thread that ends it; `error`
  // null where the outcome carries none.
  using Completion = std::function<
      void(bool success, MarloDownloadOperation* op, const MarloError* error)>;
  // (bytes so far, expected length or -1)
  using Progress = std::function<void(int64_t received, int64_t expected)>;

  static constexpr char kErrorDomain[] = "MarloDownloadError";
  static constexpr int64_t kCannotSend = 1001;
  static constexpr int64_t kNoResponse = 1002;
  // The body (or its announced length) passed maxBytes, or the transfer
  // outlasted totalTimeOut.
  static constexpr int64_t kTooLarge = 1003;
  static constexpr int64_t kTooLong = 1004;
  // The defaults of maxBytes and totalTimeOut.
  static constexpr int64_t kMaxDownloadBytes = 512ll << 20;
  static constexpr int64_t kTotalTimeOutSeconds = 600;
  // Bodies up to this length stay in memory.
  static constexpr int64_t kMemoryLimit = 10485760;
  static constexpr int64_t kCacheValidSeconds = 172800;

  enum ResponseType : int64_t {
    kNone = 0,
    kReceiving = 1,
    kSaved = 2,
    kFailed = 3,
    kLocalCurrent = 4,
    kTimedOut = 5,
  };

  // `file_path` nullopt: the cache path of `url` as given, no type.
  // cacheType 3.
  static std::shared_ptr<MarloDownloadOperation> operationWithURL(
      const std::string& url,
      const std::optional<std::string>& file_path,
      std::weak_ptr<void> target);
  static std::string fileCachePathWithName(const std::string& name,
                                           const std::string& file_type);
  static std::string fileCachePathWithURL(const std::string& url,
                                          const std::string& file_type);
  static bool checkLocalFileCacheValid(const std::string& path);
  // http:// (in any case) becomes https:// (the scheme only), "//host"
  // gets "https:"; anything else is left alone.
  static std::string NormalizeUrl(const std::string& url);
  // Tests only: plain-http URLs stay as they are, so that local peers
  // without TLS can be reached.
  static void SetKeepPlainHttpForTesting(bool keep);

  ~MarloDownloadOperation();

  void start();
  void cancelTask();

  const std::string& downloadUrl() const { return downloadUrl_; }
  void setDownloadUrl(const std::string& url) {
    downloadUrl_ = NormalizeUrl(url);
  }
  int64_t responseType();
  bool isFinished();
  bool isExecuting();
  // Whether the body went through the temporary file.
  bool isOutputStream();
  // The body kept in memory, or the saved file's.
  std::string responseData();

  std::string filePath;
  // Seconds to the response's headers (1002 after them).
  int64_t timeOut = 30;
  // The whole transfer's limits: the most bytes of body and the longest
  // time from the start; 0 or less: none.
  int64_t maxBytes = kMaxDownloadBytes;
  int64_t totalTimeOut = kTotalTimeOutSeconds;
  int64_t cacheType = 0;
  bool localSave = false;
  Completion completion;
  Progress progressBlock;
  std::weak_ptr<void> target;

 private:
  friend class MarloFileDownloader;
  struct State;
  MarloDownloadOperation();
  void startRequest();
  bool sendUrlRequest();
  void requestTimeout();
  bool OnResponse(int64_t status,
                  const std::string& last_modified,
                  bool has_last_modified,
                  int64_t expected);
  bool OnData(const char* data, size_t size);
  void OnDone(bool failed, bool cancelled, const std::string& error);
  bool OpenTempFile();
  bool WriteToTemp(const char* data, size_t size);
  bool saveFileToLocal();
  void responseFailed(const MarloError* error);
  void responseFinished();
  void cancelRequest();
  static void StopTimer(State& s);

  std::string downloadUrl_;
  // When the request was sent: a failure past totalTimeOut is its time-out.
  std::chrono::steady_clock::time_point total_started_;
  std::recursive_mutex mutex_;
  std::shared_ptr<State> state_;
};

// Runs download operations, at most four at a time.
class TAVO_EXPORT MarloFileDownloader {
 public:
  static constexpr int kMaxConcurrent = 4;
  static MarloFileDownloader& sharedInstance();
  void addOperation(const std::shared_ptr<MarloDownloadOperation>& op);

 private:
  MarloFileDownloader() = default;
};

#endif  // API_EFFECTS_MARLO_FILE_DOWNLOADER_H_
