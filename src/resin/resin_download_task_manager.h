// Download tasks and the store that keeps them across restarts: one compact
// JSON record per task, in ".progress_re" until the task completes and then
// in ".complete_re" of the record folder.
#ifndef RESIN_RESIN_DOWNLOAD_TASK_MANAGER_H_
#define RESIN_RESIN_DOWNLOAD_TASK_MANAGER_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace resin {

enum class ResinDownloadTaskStatus : int8_t {
  kIdle = 0,
  kStart = 2,
  kConnected = 3,
  kProgress = 4,
  kWait = 5,
  kFailed = -1,
  kStopped = -2,
  kComplete = -3,
};

enum class DownloadType : uint32_t {
  kDefault = 0,
};

// One URL fetched into one target file. Shared by the store, the download
// manager, the running attempt and every callback. The URL, folder and name
// never change once the task is stored; the other fields change on the
// task's runnable thread while the scheduler and the record writer read
// them elsewhere, so those accesses hold `mutex`.
struct ResinDownloadTaskBean {
  mutable std::mutex mutex;
  std::string taskUrl;
  std::string taskTargetPath;      // folder of the target file
  std::string taskTargetFileName;  // name inside taskTargetPath
  ResinDownloadTaskStatus taskStatus = ResinDownloadTaskStatus::kIdle;
  uint32_t downloadSize = 0;
  uint32_t totalSize = 0;  // 0 while unknown
  uint32_t retryTimes = 0;
  std::string ETag;
  std::string hashCrc64ecma;  // decimal CRC-64 the server announced
  std::string errorMsg;
  DownloadType downloadType = DownloadType::kDefault;
  std::string downloadKey;
  int64_t lastRetryTime = 0;  // ms since the epoch; not recorded
  int64_t retryInterval = 0;  // ms; not recorded
  // Set with a failure that asking again cannot mend (a 4xx, a certificate
  // that does not verify, the download limit): no retry follows. Not
  // recorded.
  bool failedForGood = false;
  bool needSave = true;
  // Read back from a record and not asked for in this run: runs on its
  // own only inside the manager's resource folder. Not recorded.
  bool fromRecord = false;

  std::string TargetFile() const {
    return taskTargetPath + "/" + taskTargetFileName;
  }
  // Where the body is written until it is complete and verified: a hidden
  // file beside the target, named after the URL and the target so that
  // every task has its own, with a name that always fits. Only a finished,
  // checked body is moved to TargetFile().
  std::string PartFile() const;
  // Held by the one attempt, in any process, that writes this target's
  // side files: named after the target alone, so that two URLs for one
  // file take turns as well.
  std::string LockFile() const;
};

using ResinTaskPtr = std::shared_ptr<ResinDownloadTaskBean>;

// One name that stays in its folder: not empty, ".", "..", too long, and
// without "/" or a zero byte.
bool IsPlainFileName(const std::string& name);

class ResinDownloadTaskManager {
 public:
  explicit ResinDownloadTaskManager(const std::string& record_path);

  // Md5Hex of the URL; empty for no task.
  static std::string GetRecordKey(const ResinTaskPtr& task);
  std::string GetProgressRecordPath(const std::string& name) const;
  std::string GetCompleteRecordPath(const std::string& name) const;

  // Stores the task under its key and, when `save`, writes its record.
  void PutTask(const ResinTaskPtr& task, bool save);
  // Unfinished tasks in ascending key order, at most `limit` (0: all).
  // Reads the progress records the first time.
  std::vector<ResinTaskPtr> GetTasks(uint32_t limit);
  ResinTaskPtr FindTask(const std::string& url,
                        DownloadType download_type,
                        const std::string& download_key);

  static std::string SerializeRecord(const ResinTaskPtr& task);
  // Null for a text that is not a record or holds what no request could
  // (a URL that is not http(s), a folder that is not absolute or has a "."
  // or ".." step, a name that is not one plain name, an unknown status).
  static ResinTaskPtr ParseRecord(const std::string& text);

  // Tests only: called with the record's temporary path and text in place
  // of writing it; returns whether the write succeeded (a failing hook may
  // leave a partial temporary file, as a full disk would).
  using RecordWriterForTesting =
      std::function<bool(const std::string& path, const std::string& text)>;
  void SetRecordWriterForTesting(RecordWriterForTesting writer);

 private:
  void EnsureRecordFolders();
  void WriteRecord(const ResinTaskPtr& task);
  void LoadRecords(bool load_progress, bool load_complete);

  std::map<std::string, ResinTaskPtr> mTasks;
  std::string mRecordPath;
  bool mProgressLoaded = false;
  bool mCompleteLoaded = false;
  std::recursive_mutex mMutex;
  RecordWriterForTesting mWriterForTesting;
};

}  // namespace resin

#endif  // RESIN_RESIN_DOWNLOAD_TASK_MANAGER_H_
