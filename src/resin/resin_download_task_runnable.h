// One attempt of one download task on a thread of its own: waits out a
// retry interval, asks for the whole file or (with a partial file and its
// validator) for the rest of it, writes the body in blocks to the task's
// side file, checks the finished body against the announced CRC-64, moves
// it to the target's name and reports each step.
#ifndef RESIN_RESIN_DOWNLOAD_TASK_RUNNABLE_H_
#define RESIN_RESIN_DOWNLOAD_TASK_RUNNABLE_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "resin/resin_download_task_manager.h"

namespace resin {

class AbstractNetworkConnector;
class ResinFileLock;

// A "Content-Range: bytes first-last/complete" value; complete is -1 for
// "*".
struct ContentRange {
  uint64_t first = 0;
  uint64_t last = 0;
  int64_t complete = -1;
};
// False for anything but a satisfied byte range.
bool ParseContentRange(const std::string& value, ContentRange* range);

class ResinDownloadTaskRunnable
    : public std::enable_shared_from_this<ResinDownloadTaskRunnable> {
 public:
  using StatusCallback = std::function<void(const ResinTaskPtr& task,
                                            ResinDownloadTaskStatus status,
                                            uint32_t download_size,
                                            uint32_t total_size,
                                            const std::string& text)>;
  using EndCallback =
      std::function<void(const ResinTaskPtr& task, const std::string& id)>;

  static constexpr uint32_t kReadBlock = 524288;
  // The failure text of a body that did not match its announced checksum;
  // what was downloaded is gone by then (the target file, if any, was never
  // touched).
  static constexpr char kChecksumError[] =
      "resin checksum error: the downloaded data was deleted";
  // The same when the downloaded data could not be removed.
  static constexpr char kChecksumNotDeletedError[] =
      "resin checksum error: the downloaded data could not be deleted";
  // The start of the text of a target whose name is taken by a folder.
  static constexpr char kTargetIsFolderError[] = "resin target is a folder";
  // The start of the text of an answer that is not the body asked for (a
  // 206 to a request without a range).
  static constexpr char kUnexpectedAnswerError[] = "resin unexpected answer";

  explicit ResinDownloadTaskRunnable(const ResinTaskPtr& task);
  ~ResinDownloadTaskRunnable();
  ResinDownloadTaskRunnable(const ResinDownloadTaskRunnable&) = delete;
  ResinDownloadTaskRunnable& operator=(const ResinDownloadTaskRunnable&) =
      delete;

  void SetCallbacks(StatusCallback status_callback, EndCallback end_callback);
  const std::string& GetId() const { return mId; }

  // Starts the attempt on a detached thread that keeps this object alive
  // until the attempt has ended. Called once.
  void Begin();
  // The attempt stops at once: the transfer is cancelled, and what was
  // written stays for a resumed attempt.
  void Pause();

  // Tests only: replaces the sleep before a retried attempt.
  static void SetSleepForTesting(std::function<void(int64_t ms)> sleep);
  // Tests only: `hook` returns an errno that the side file's open (`open`
  // true) or a write of a block then fails with, or 0 to let it run.
  static void SetFileErrorForTesting(std::function<int(bool open)> hook);

 private:
  void Run();
  bool WaitForInterval();
  uint32_t PrepareResume();
  bool IsResponseAccepted(uint32_t offset);
  bool HasContentRange();
  // Takes the answer's validator and checksum. A resumed answer keeps the
  // checksum the body began with; false when it announces another.
  bool SaveResponseHeaders(bool resumed);
  // Waits (until a pause) for the lock on the target's side files; 0 when
  // held or paused, else the errno of the lock file.
  int LockTarget(ResinFileLock* lock);
  bool VerifyChecksum();
  void NotifyStatus(ResinDownloadTaskStatus status,
                    uint32_t download_size,
                    uint32_t total_size,
                    const std::string& text);
  // Forgets the side file and the validators: the next request fetches the
  // object from its start. True when no side file is left.
  bool DropPartialFile();
  // Opens the side file for writing; -1 with `error` set on failure.
  int OpenPartFile(bool append, int* error);
  int LogId() const;

  ResinTaskPtr mTask;
  StatusCallback mStatusCallback;
  EndCallback mEndCallback;
  // Set on the runnable's thread, cancelled from the pausing one.
  std::mutex mConnectorMutex;
  std::shared_ptr<AbstractNetworkConnector> mConnector;
  std::shared_ptr<std::thread> mThread;
  std::string mId;
  std::atomic<bool> mRunning{false};
  // Wakes a retry's wait when the attempt is paused.
  std::mutex mWaitMutex;
  std::condition_variable mWaitCond;
};

}  // namespace resin

#endif  // RESIN_RESIN_DOWNLOAD_TASK_RUNNABLE_H_
