#include "resin/resin_download_manager.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/rtc_base/time_utils.h"
#include "resin/resin_download_task_runnable.h"
#include "resin/resin_file_io_helper.h"
#include "resin/resin_log.h"
#include "resin/resin_utils.h"

namespace resin {

namespace {

int64_t RetryClockMs() {
  return rtc::TimeUTCMicros() / 1000;
}

std::mutex g_waits_mutex;
std::vector<int64_t> g_waits_for_testing;

// `folder` is `root` or below it (both as written: no step leads out of a
// record's folder).
bool IsInsideFolder(const std::string& folder, std::string root) {
  while (root.size() > 1 && root.back() == '/')
    root.pop_back();
  if (root.empty())
    return false;
  return folder == root || (folder.size() > root.size() &&
                            folder.compare(0, root.size(), root) == 0 &&
                            (folder[root.size()] == '/' || root == "/"));
}

}  // namespace

void ResinDownloadManager::SetRetryWaitsForTesting(
    const std::vector<int64_t>& waits_ms) {
  std::lock_guard<std::mutex> lock(g_waits_mutex);
  g_waits_for_testing = waits_ms;
}

int64_t ResinDownloadManager::RetryWaitMs(uint32_t retry) {
  std::lock_guard<std::mutex> lock(g_waits_mutex);
  if (retry < g_waits_for_testing.size())
    return g_waits_for_testing[retry];
  return kRetryWaitsMs[std::min<uint32_t>(retry, kMaxRetries - 1)];
}

std::shared_ptr<ResinDownloadManager> ResinDownloadManager::GetInstance() {
  static auto* instance = new std::shared_ptr<ResinDownloadManager>(
      std::make_shared<ResinDownloadManager>());
  return *instance;
}

void ResinDownloadManager::Init(const std::vector<std::string>& paths) {
  auto task_manager = std::make_shared<ResinDownloadTaskManager>(
      paths.size() > 0 ? paths[0] : std::string());
  auto observer =
      std::make_shared<ResinDownloadTaskObserver>(GetInstance(), task_manager);
  std::lock_guard<std::mutex> lock(mMutex);
  mRecordPath = paths.size() > 0 ? paths[0] : std::string();
  mResourcePath = paths.size() > 1 ? paths[1] : std::string();
  mTaskManager = std::move(task_manager);
  mObserver = std::move(observer);
  mStoppedByCaller.clear();
}

std::string ResinDownloadManager::GetFileNameFromUrl(const std::string& url) {
  // The path's last segment: a query or fragment may hold "/" of its own.
  const size_t end = std::min(url.find('?'), url.find('#'));
  const std::string path = url.substr(0, end);
  const size_t slash = path.rfind('/');
  const std::string name =
      slash == std::string::npos ? path : path.substr(slash + 1);
  // The name becomes a path component: nothing that walks the tree, and
  // nothing the file system refuses.
  if (name.empty() || name == "." || name == ".." || name.size() > NAME_MAX ||
      name.find('\0') != std::string::npos)
    return Md5Hex(url);
  return name;
}

ResinTaskPtr ResinDownloadManager::Refuse(const ResinDownloadRequest& request,
                                          const std::string& folder,
                                          const std::string& name,
                                          const ResinDownloadCallback& callback,
                                          const std::string& error) {
  // The caller's own view of the request, never stored: nothing runs for it.
  auto task = std::make_shared<ResinDownloadTaskBean>();
  task->taskUrl = request.url;
  task->taskTargetPath = folder;
  task->taskTargetFileName = name;
  task->downloadType = request.downloadType;
  task->downloadKey = request.downloadKey;
  task->taskStatus = ResinDownloadTaskStatus::kFailed;
  task->errorMsg = error;
  task->failedForGood = true;
  task->needSave = false;
  RESIN_LOG(kResinWarn, "ResinDownloadManager::AddTask refused: %s",
            error.c_str());
  if (callback)
    callback(task, ResinDownloadTaskStatus::kFailed, 0, 0, error);
  return task;
}

bool ResinDownloadManager::IsActive(const ResinTaskPtr& task) {
  std::lock_guard<std::mutex> lock(mMutex);
  auto callbacks = mCallbacks.find(task);
  return mRunningTasks.count(task) != 0 || mStoppingTasks.count(task) != 0 ||
         (callbacks != mCallbacks.end() && !callbacks->second.empty());
}

ResinTaskPtr ResinDownloadManager::AddTask(const ResinDownloadRequest& request,
                                           ResinDownloadCallback callback) {
  if (request.url.empty()) {
    RESIN_LOG(kResinWarn, "ResinDownloadManager::AddTask refuses an empty url");
    ScheduleTasks(nullptr);
    return nullptr;
  }
  std::shared_ptr<ResinDownloadTaskManager> tasks;
  std::string resource_path;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    tasks = mTaskManager;
    resource_path = mResourcePath;
  }
  if (!tasks)
    return nullptr;
  const std::string folder =
      request.targetPath.empty() ? resource_path : request.targetPath;
  const std::string name = request.targetFileName.empty()
                               ? GetFileNameFromUrl(request.url)
                               : request.targetFileName;
  // A caller's name is one component: a separator or ".." would lead the
  // file out of its folder.
  if (!IsPlainFileName(name)) {
    return Refuse(request, folder, name, callback,
                  std::string(kBadFileNameError) + ": \"" + name + "\"");
  }
  // One writer per file: a file being fetched from another URL is refused
  // like a URL being fetched into another file.
  for (const ResinTaskPtr& other :
       tasks->GetTasks(std::numeric_limits<uint32_t>::max())) {
    if (other->taskUrl != request.url && other->taskTargetPath == folder &&
        other->taskTargetFileName == name && IsActive(other)) {
      return Refuse(request, folder, name, callback,
                    std::string(kOtherUrlError) + ": " + other->TargetFile());
    }
  }
  ResinTaskPtr task =
      tasks->FindTask(request.url, request.downloadType, request.downloadKey);
  if (task &&
      (task->taskTargetPath != folder || task->taskTargetFileName != name)) {
    // One task per URL: a request for another file may not share a
    // transfer whose body goes elsewhere.
    if (IsActive(task)) {
      return Refuse(request, folder, name, callback,
                    std::string(kOtherTargetError) + ": " + task->TargetFile());
    }
    // Nobody waits for the old one: the new target takes its place (a task
    // of the same URL is replaced, and its side file goes with it).
    // Only the side file goes, never the old target; and not while
    // another process writes it.
    ResinFileLock lock;
    if (task->taskUrl == request.url && lock.TryLock(task->LockFile()) == 0) {
      const std::string part = task->PartFile();
      struct stat st;
      if (lstat(part.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        unlink(part.c_str());
    }
    task = nullptr;
  }
  if (!task) {
    task = std::make_shared<ResinDownloadTaskBean>();
    task->taskUrl = request.url;
    task->taskTargetPath = folder;
    task->taskTargetFileName = name;
    task->downloadType = request.downloadType;
    task->downloadKey = request.downloadKey;
    task->needSave = true;
    tasks->PutTask(task, true);
  }
  bool complete = false;
  uint32_t download_size = 0, total_size = 0;
  std::string error;
  {
    std::lock_guard<std::mutex> lock(task->mutex);
    // A caller's request gives the task a fresh set of retries.
    task->retryTimes = 0;
    task->fromRecord = false;
    // Complete only while its file is there.
    struct stat st;
    complete = task->taskStatus == ResinDownloadTaskStatus::kComplete &&
               lstat(task->TargetFile().c_str(), &st) == 0 &&
               S_ISREG(st.st_mode);
    if (complete) {
      download_size = task->downloadSize;
      total_size = task->totalSize;
      error = task->errorMsg;
    } else {
      task->taskStatus = ResinDownloadTaskStatus::kIdle;
    }
  }
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mStoppedByCaller.erase(task);
  }
  if (complete) {
    if (callback)
      callback(task, ResinDownloadTaskStatus::kComplete, download_size,
               total_size, error);
  } else {
    AddCallback(task, std::move(callback));
  }
  ScheduleTasks(task);
  return task;
}

void ResinDownloadManager::AddCallback(const ResinTaskPtr& task,
                                       ResinDownloadCallback callback) {
  if (!task || !callback)
    return;
  std::lock_guard<std::mutex> lock(mMutex);
  mCallbacks[task].push_back(std::move(callback));
}

void ResinDownloadManager::ScheduleTasks(const ResinTaskPtr& task) {
  std::shared_ptr<ResinDownloadTaskManager> tasks;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mRunningTasks.size() >= kMaxRunning || !mTaskManager)
      return;
    tasks = mTaskManager;
  }
  // Read outside the maps' lock: the task manager has a lock of its own.
  std::vector<ResinTaskPtr> list =
      tasks->GetTasks(std::numeric_limits<uint32_t>::max());
  std::vector<std::pair<uint32_t, ResinTaskPtr>> ordered;
  for (const ResinTaskPtr& candidate : list) {
    std::lock_guard<std::mutex> task_lock(candidate->mutex);
    ordered.emplace_back(candidate->retryTimes, candidate);
  }
  std::stable_sort(
      ordered.begin(), ordered.end(),
      [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<ResinTaskPtr> candidates;
  if (task)
    candidates.push_back(task);
  for (auto& [retries, candidate] : ordered)
    candidates.push_back(std::move(candidate));

  std::vector<std::shared_ptr<ResinDownloadTaskRunnable>> started;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    std::weak_ptr<ResinDownloadManager> weak = weak_from_this();
    for (const ResinTaskPtr& candidate : candidates) {
      if (mRunningTasks.size() >= kMaxRunning)
        break;
      if (mRunningTasks.count(candidate))
        continue;
      // Stopped by its caller: waits until asked for again (AddTask
      // clears the mark first).
      if (mStoppedByCaller.count(candidate))
        continue;
      if (mStoppingTasks.count(candidate)) {
        if (candidate == task)
          mRestartAfterStop.insert(candidate);
        continue;
      }
      {
        std::lock_guard<std::mutex> task_lock(candidate->mutex);
        if (candidate->taskStatus == ResinDownloadTaskStatus::kFailed ||
            candidate->taskStatus == ResinDownloadTaskStatus::kComplete)
          continue;
        // Stopped in an earlier run (the record says so): waits until it
        // is asked for, as in the run that stopped it.
        if (candidate != task &&
            candidate->taskStatus == ResinDownloadTaskStatus::kStopped)
          continue;
        // A record nobody asked for in this run runs on its own only in the
        // resource folder: a record is no caller.
        if (candidate->fromRecord &&
            !IsInsideFolder(candidate->taskTargetPath, mResourcePath))
          continue;
      }
      auto runnable = std::make_shared<ResinDownloadTaskRunnable>(candidate);
      runnable->SetCallbacks(
          [weak, id = runnable->GetId()](
              const ResinTaskPtr& t, ResinDownloadTaskStatus status,
              uint32_t size, uint32_t total, const std::string& error) {
            if (auto self = weak.lock())
              self->OnRunnableStatus(t, status, size, total, error, id);
          },
          [weak](const ResinTaskPtr& t, const std::string& id) {
            if (auto self = weak.lock())
              self->OnRunnableEnd(t, id);
          });
      mRunningTasks[candidate] = runnable;
      mRunningRunnables[runnable->GetId()] = runnable;
      started.push_back(runnable);
    }
  }
  for (const auto& runnable : started)
    runnable->Begin();
}

void ResinDownloadManager::StopTask(const ResinTaskPtr& task) {
  if (!task)
    return;
  std::shared_ptr<ResinDownloadTaskRunnable> runnable;
  std::vector<ResinDownloadCallback> queued_callbacks;
  std::shared_ptr<ResinDownloadTaskManager> tasks;
  uint32_t download_size = 0, total_size = 0;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mRunningTasks.find(task);
    if (it != mRunningTasks.end()) {
      mStoppedByCaller.insert(task);
      runnable = it->second;
      mRunningTasks.erase(it);
      mStoppingTasks[task] = runnable->GetId();
      // The callers hear this attempt's end and nothing after it: a caller
      // who asks again registers afresh, and hears each report once.
      auto callbacks = mCallbacks.find(task);
      if (callbacks != mCallbacks.end()) {
        mStoppedCallbacks[runnable->GetId()] = std::move(callbacks->second);
        mCallbacks.erase(callbacks);
      }
    } else {
      // Waiting for a slot (or for a stopped attempt to end): it leaves
      // the queue, and its callers hear Stopped now, once. A task that has
      // ended for good has nothing to stop.
      std::lock_guard<std::mutex> task_lock(task->mutex);
      if (task->taskStatus == ResinDownloadTaskStatus::kComplete ||
          task->taskStatus == ResinDownloadTaskStatus::kFailed)
        return;
      task->taskStatus = ResinDownloadTaskStatus::kStopped;
      task->needSave = true;
      download_size = task->downloadSize;
      total_size = task->totalSize;
      mStoppedByCaller.insert(task);
      mRestartAfterStop.erase(task);
      auto callbacks = mCallbacks.find(task);
      if (callbacks != mCallbacks.end()) {
        queued_callbacks = std::move(callbacks->second);
        mCallbacks.erase(callbacks);
      }
      tasks = mTaskManager;
    }
  }
  if (runnable) {
    runnable->Pause();
    return;
  }
  if (tasks)
    tasks->PutTask(task, true);
  for (const auto& callback : queued_callbacks)
    callback(task, ResinDownloadTaskStatus::kStopped, download_size, total_size,
             std::string());
}

void ResinDownloadManager::ReleaseTask(const ResinTaskPtr& task) {
  std::shared_ptr<ResinDownloadTaskRunnable> runnable;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mRunningTasks.find(task);
    if (it == mRunningTasks.end())
      return;
    runnable = it->second;
    mRunningTasks.erase(it);
  }
  runnable->Pause();
}

void ResinDownloadManager::OnRunnableStatus(const ResinTaskPtr& task,
                                            ResinDownloadTaskStatus status,
                                            uint32_t download_size,
                                            uint32_t total_size,
                                            const std::string& error,
                                            const std::string& runnable_id) {
  std::shared_ptr<ResinDownloadTaskObserver> observer;
  bool stopping = false;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    observer = mObserver;
    stopping =
        mStoppingTasks.count(task) != 0 && mStoppingTasks[task] == runnable_id;
  }
  if (observer && observer->OnTaskStatus(task, status, download_size,
                                         total_size, error, !stopping))
    return;
  const bool final_report = status == ResinDownloadTaskStatus::kComplete ||
                            status == ResinDownloadTaskStatus::kFailed;
  std::vector<ResinDownloadCallback> callbacks;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    if (stopping) {
      // Its own callers hear only how the stopped attempt ended.
      auto own = mStoppedCallbacks.find(runnable_id);
      if (own != mStoppedCallbacks.end() &&
          (final_report || status == ResinDownloadTaskStatus::kStopped)) {
        callbacks = std::move(own->second);
        mStoppedCallbacks.erase(own);
      }
    }
    // Callers who asked again while it was stopping wait for the next
    // attempt, unless this one finished the task for good.
    auto it = mCallbacks.find(task);
    if (it != mCallbacks.end() && (!stopping || final_report)) {
      callbacks.insert(callbacks.end(), it->second.begin(), it->second.end());
      // After Complete or the final Failed nothing more is reported.
      if (final_report)
        mCallbacks.erase(it);
    }
  }
  for (const auto& callback : callbacks)
    callback(task, status, download_size, total_size, error);
}

void ResinDownloadManager::OnRunnableEnd(const ResinTaskPtr& task,
                                         const std::string& runnable_id) {
  if (!task)
    return;
  RESIN_LOG(kResinInfo, "ResinDownloadManager::OnRunnableEnd [url: %s]",
            task->taskUrl.c_str());
  std::shared_ptr<ResinDownloadTaskRunnable> runnable;
  bool restart = false;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mRunningRunnables.find(runnable_id);
    if (it == mRunningRunnables.end())
      return;
    // Released outside the lock: the runnable may go with it.
    runnable = std::move(it->second);
    mRunningRunnables.erase(it);
    // A runnable that ends while still counted as running (an attempt that
    // was not stopped, as after a pause from outside) frees its slot.
    auto running = mRunningTasks.find(task);
    if (running != mRunningTasks.end() && running->second == runnable)
      mRunningTasks.erase(running);
    mStoppedCallbacks.erase(runnable_id);
    auto stopping = mStoppingTasks.find(task);
    if (stopping != mStoppingTasks.end() && stopping->second == runnable_id) {
      mStoppingTasks.erase(stopping);
      restart = mRestartAfterStop.erase(task) != 0;
    }
  }
  if (restart)
    ScheduleTasks(task);
}

size_t ResinDownloadManager::RunningCount() {
  std::lock_guard<std::mutex> lock(mMutex);
  return mRunningTasks.size();
}

bool ResinDownloadManager::PauseAllAndWait(int timeout_ms) {
  std::vector<std::shared_ptr<ResinDownloadTaskRunnable>> runnables;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    for (const auto& [id, runnable] : mRunningRunnables)
      runnables.push_back(runnable);
    mRunningTasks.clear();
    mCallbacks.clear();
    mStoppedCallbacks.clear();
    mRestartAfterStop.clear();
  }
  for (const auto& runnable : runnables)
    runnable->Pause();
  runnables.clear();
  for (int waited = 0; waited < timeout_ms; waited += 10) {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      if (mRunningRunnables.empty())
        return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

ResinDownloadTaskObserver::ResinDownloadTaskObserver(
    std::shared_ptr<ResinDownloadManager> manager,
    std::shared_ptr<ResinDownloadTaskManager> tasks)
    : mTaskManager(std::move(tasks)), mDownloadManager(std::move(manager)) {}

void ResinDownloadTaskObserver::Save(const ResinTaskPtr& task) {
  {
    std::lock_guard<std::mutex> lock(task->mutex);
    task->needSave = true;
  }
  mTaskManager->PutTask(task, true);
}

bool ResinDownloadTaskObserver::OnTaskStatus(const ResinTaskPtr& task,
                                             ResinDownloadTaskStatus status,
                                             uint32_t download_size,
                                             uint32_t total_size,
                                             const std::string& error,
                                             bool may_retry) {
  if (!task)
    return false;
  switch (status) {
    case ResinDownloadTaskStatus::kConnected: {
      {
        std::lock_guard<std::mutex> lock(task->mutex);
        task->totalSize = total_size;
        task->taskStatus = status;
      }
      Save(task);
      return false;
    }
    case ResinDownloadTaskStatus::kProgress: {
      bool changed = false;
      {
        std::lock_guard<std::mutex> lock(task->mutex);
        task->downloadSize = download_size;
        task->totalSize = total_size;
        changed = task->taskStatus != status;
        task->taskStatus = status;
      }
      if (changed)
        Save(task);
      return false;
    }
    case ResinDownloadTaskStatus::kStopped: {
      {
        std::lock_guard<std::mutex> lock(task->mutex);
        task->taskStatus = status;
      }
      Save(task);
      return false;
    }
    case ResinDownloadTaskStatus::kComplete: {
      {
        std::lock_guard<std::mutex> lock(task->mutex);
        task->downloadSize = download_size;
        task->totalSize = total_size;
        task->taskStatus = status;
      }
      mDownloadManager->ReleaseTask(task);
      // The completion record first: a scheduling round must not find the
      // task unfinished.
      Save(task);
      mDownloadManager->ScheduleTasks(nullptr);
      return false;
    }
    case ResinDownloadTaskStatus::kFailed: {
      {
        std::lock_guard<std::mutex> lock(task->mutex);
        task->downloadSize = download_size;
        task->totalSize = total_size;
        task->errorMsg = error;
      }
      if (may_retry && RetryTask(task))
        return true;
      {
        std::lock_guard<std::mutex> lock(task->mutex);
        task->taskStatus = status;
      }
      mDownloadManager->ReleaseTask(task);
      Save(task);
      mDownloadManager->ScheduleTasks(nullptr);
      return false;
    }
    default: {
      std::lock_guard<std::mutex> lock(task->mutex);
      task->taskStatus = status;
      return false;
    }
  }
}

bool ResinDownloadTaskObserver::RetryTask(const ResinTaskPtr& task) {
  {
    std::lock_guard<std::mutex> lock(task->mutex);
    if (task->retryTimes >= ResinDownloadManager::kMaxRetries ||
        task->failedForGood)
      return false;
    RESIN_LOG(kResinError,
              "ResinDownloadTaskObserver::RetryTask [%d / %d, name: %s, "
              "errorMsg: %s]",
              static_cast<int>(task->retryTimes),
              static_cast<int>(ResinDownloadManager::kMaxRetries),
              task->taskTargetFileName.c_str(), task->errorMsg.c_str());
    task->lastRetryTime = RetryClockMs();
    task->retryInterval = ResinDownloadManager::RetryWaitMs(task->retryTimes);
    task->retryTimes += 1;
    // Recorded as waiting, not failed, before the retry starts: a record
    // left at -1 would keep a restarted application from resuming it.
    task->taskStatus = ResinDownloadTaskStatus::kWait;
  }
  // A file that failed its checksum is already gone (the runnable deletes
  // it): the next attempt starts from the first byte.
  Save(task);
  mDownloadManager->ReleaseTask(task);
  mDownloadManager->ScheduleTasks(task);
  return true;
}

}  // namespace resin
