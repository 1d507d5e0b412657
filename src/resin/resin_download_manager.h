// The download engine under the resin front: turns requests into tasks,
// runs at most three attempts at a time, fans each report out to the
// callers of its task, and through its observer records every report and
// retries failed attempts five times with growing waits (a failure that
// retrying cannot mend is reported at once). Unfinished tasks of
// earlier runs come back from their records with the first scheduling round.
//
//   auto manager = resin::ResinDownloadManager::GetInstance();
//   manager->Init({root + "/record", root + "/resource"});
//   manager->AddTask({url, "", "", resin::DownloadType::kDefault, ""},
//                    [](const resin::ResinTaskPtr& task, auto status,
//                       uint32_t size, uint32_t total,
//                       const std::string& error) { ... });
#ifndef RESIN_RESIN_DOWNLOAD_MANAGER_H_
#define RESIN_RESIN_DOWNLOAD_MANAGER_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "resin/resin_download_task_manager.h"

namespace resin {

class ResinDownloadTaskRunnable;
class ResinDownloadTaskObserver;

struct ResinDownloadRequest {
  std::string url;
  std::string targetPath;      // empty: the manager's resource folder
  std::string targetFileName;  // empty: taken from the URL
  DownloadType downloadType = DownloadType::kDefault;
  std::string downloadKey;
};

// Called on the reporting runnable's thread, after the report has been
// applied to the task and recorded.
using ResinDownloadCallback = std::function<void(const ResinTaskPtr& task,
                                                 ResinDownloadTaskStatus status,
                                                 uint32_t download_size,
                                                 uint32_t total_size,
                                                 const std::string& error)>;

class ResinDownloadManager
    : public std::enable_shared_from_this<ResinDownloadManager> {
 public:
  static constexpr size_t kMaxRunning = 3;
  static constexpr uint32_t kMaxRetries = 5;
  // The wait before retry 1 to 5, in milliseconds.
  static constexpr int64_t kRetryWaitsMs[kMaxRetries] = {5000, 5000, 10000,
                                                         10000, 30000};

  // Tests only: the waits before retries 1 to 5 in milliseconds; empty
  // restores kRetryWaitsMs.
  static void SetRetryWaitsForTesting(const std::vector<int64_t>& waits_ms);
  static int64_t RetryWaitMs(uint32_t retry);

  // The process's manager: never destroyed, so that attempts still running
  // while the process exits find it whole.
  static std::shared_ptr<ResinDownloadManager> GetInstance();

  // paths: the record folder, then the resource folder. Before any other
  // call.
  void Init(const std::vector<std::string>& paths);

  // The start of the failure text of a caller's file name that is not one
  // plain name (empty, ".", "..", a "/", too long).
  static constexpr char kBadFileNameError[] = "resin invalid file name";
  // The start of the failure text of a request for a URL that is being
  // fetched into another file.
  static constexpr char kOtherTargetError[] =
      "resin url is being downloaded to another file";
  // The start of the failure text of a request for a file that is being
  // fetched from another URL.
  static constexpr char kOtherUrlError[] =
      "resin file is being downloaded from another url";

  // Empty URL: schedules what is pending and returns no task. A request
  // that cannot be taken (a file name that is not one plain name, a URL
  // being fetched into another file, a file being fetched from another
  // URL) hears one Failed report at once and
  // gets a task of its own that nothing runs for.
  ResinTaskPtr AddTask(const ResinDownloadRequest& request,
                       ResinDownloadCallback callback);
  // The URL's last path segment; a name that cannot be a file's (empty,
  // ".", "..", too long) falls back to the URL's MD5.
  static std::string GetFileNameFromUrl(const std::string& url);
  void AddCallback(const ResinTaskPtr& task, ResinDownloadCallback callback);
  // Starts attempts while fewer than kMaxRunning run: `task` first, then
  // the unfinished tasks by ascending retry count.
  void ScheduleTasks(const ResinTaskPtr& task);
  // A caller's stop: the attempt ends with Stopped, which only the callers
  // registered until now hear, and their callbacks are released; a later
  // AddTask registers afresh and starts the task again once this attempt
  // has ended. A task still waiting for a slot leaves the queue and its
  // callers hear Stopped at once. Either way the task is not started again
  // until it is asked for.
  void StopTask(const ResinTaskPtr& task);
  // The reports of the runnable `runnable_id`.
  void OnRunnableStatus(const ResinTaskPtr& task,
                        ResinDownloadTaskStatus status,
                        uint32_t download_size,
                        uint32_t total_size,
                        const std::string& error,
                        const std::string& runnable_id);
  void OnRunnableEnd(const ResinTaskPtr& task, const std::string& runnable_id);

  const std::string& resource_path() const { return mResourcePath; }
  size_t RunningCount();

  // Pauses every attempt and waits (up to `timeout_ms`) until each has
  // ended; true when none is left. Tests use it to end cleanly; a fresh
  // Init may follow.
  bool PauseAllAndWait(int timeout_ms);

 private:
  friend class ResinDownloadTaskObserver;

  // The observer's stop of an attempt that has made its last report: frees
  // the slot, keeps the callbacks.
  void ReleaseTask(const ResinTaskPtr& task);
  ResinTaskPtr Refuse(const ResinDownloadRequest& request,
                      const std::string& folder,
                      const std::string& name,
                      const ResinDownloadCallback& callback,
                      const std::string& error);
  // Whether an attempt runs or ends for `task`, or callers wait for it.
  bool IsActive(const ResinTaskPtr& task);

  // Guards the maps below. Never held while a caller's callback or a
  // task-manager call runs.
  std::mutex mMutex;
  std::map<ResinTaskPtr, std::vector<ResinDownloadCallback>> mCallbacks;
  std::map<ResinTaskPtr, std::shared_ptr<ResinDownloadTaskRunnable>>
      mRunningTasks;
  std::map<std::string, std::shared_ptr<ResinDownloadTaskRunnable>>
      mRunningRunnables;
  // Attempts stopped by StopTask that have not ended yet, by task (the
  // runnable id), and the callbacks that hear their end, by runnable id.
  // No second attempt of a task starts while one is still ending: both
  // would write its file.
  std::map<ResinTaskPtr, std::string> mStoppingTasks;
  std::map<std::string, std::vector<ResinDownloadCallback>> mStoppedCallbacks;
  // Tasks asked for again while stopping: started when the attempt ends.
  std::set<ResinTaskPtr> mRestartAfterStop;
  // Tasks their callers stopped: no scheduling round starts them until
  // they are asked for again.
  std::set<ResinTaskPtr> mStoppedByCaller;
  std::string mRecordPath;
  std::string mResourcePath;
  std::shared_ptr<ResinDownloadTaskManager> mTaskManager;
  std::shared_ptr<ResinDownloadTaskObserver> mObserver;
};

// Applies each report to its task and writes the task's record before the
// callers hear of it; turns failed attempts into retries while any are left.
class ResinDownloadTaskObserver {
 public:
  ResinDownloadTaskObserver(std::shared_ptr<ResinDownloadManager> manager,
                            std::shared_ptr<ResinDownloadTaskManager> tasks);

  // True when the report was a failure turned into a retry (callers are
  // not told). A stopped attempt's failure is never retried.
  bool OnTaskStatus(const ResinTaskPtr& task,
                    ResinDownloadTaskStatus status,
                    uint32_t download_size,
                    uint32_t total_size,
                    const std::string& error,
                    bool may_retry = true);
  // False without retries left, or after a failure that asking again
  // cannot mend.
  bool RetryTask(const ResinTaskPtr& task);

 private:
  void Save(const ResinTaskPtr& task);

  std::shared_ptr<ResinDownloadTaskManager> mTaskManager;
  std::shared_ptr<ResinDownloadManager> mDownloadManager;
};

}  // namespace resin

#endif  // RESIN_RESIN_DOWNLOAD_MANAGER_H_
