#include "resin/resin_manager.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>

#include <chrono>
#include <system_error>
#include <thread>

#include "resin/resin_file_io_helper.h"
#include "resin/resin_log.h"
#include "resin/resin_settings.h"
#include "resin/resin_unzip.h"
#include "resin/resin_utils.h"
#include "resin/thread_task_looper.h"

namespace resin {

namespace {

int ThreadKeyForLog() {
  return static_cast<int>(
      static_cast<int32_t>(ThreadTaskLooperManager::CurrentThreadKey()));
}

}  // namespace

ResinManager& ResinManager::GetInstance() {
  static ResinManager* instance = new ResinManager();
  return *instance;
}

ResinManager::ResinManager() {
  RESIN_LOG(kResinError, "%s", kVersion);
  mHandlerThread = std::make_shared<HandlerThread>(/*detach=*/true);
}

void ResinManager::Init(const ResinConfig& config) {
  {
    std::lock_guard<std::mutex> lock(mConfigMutex);
    mConfig = config;
  }
  const std::string& root = config.rootPath;
  ResinDownloadManager::GetInstance()->Init(
      {root + "/" + "record", root + "/" + "resource"});
  ClearUnpackLeftovers(root + "/" + "resource");
}

namespace {

constexpr char kUnpackPrefix[] = ".resin-unzip-";
constexpr char kUnpackLockSuffix[] = ".lock";

// ".resin-unzip-" and 32 hexadecimal digits: a name only an unpack makes.
bool IsUnpackFolderName(const std::string& name) {
  const size_t prefix = sizeof(kUnpackPrefix) - 1;
  if (name.size() != prefix + 32 || name.compare(0, prefix, kUnpackPrefix) != 0)
    return false;
  return name.find_first_not_of("0123456789ABCDEF", prefix) ==
         std::string::npos;
}

}  // namespace

void ResinManager::ClearUnpackLeftovers(const std::string& folder) {
  DIR* dir = opendir(folder.c_str());
  if (!dir)
    return;
  std::vector<std::string> names;
  while (dirent* entry = readdir(dir))
    names.emplace_back(entry->d_name);
  closedir(dir);
  const size_t suffix = sizeof(kUnpackLockSuffix) - 1;
  for (std::string name : names) {
    // A lock file whose folder went with a killed process.
    if (name.size() > suffix &&
        name.compare(name.size() - suffix, suffix, kUnpackLockSuffix) == 0)
      name.resize(name.size() - suffix);
    if (!IsUnpackFolderName(name))
      continue;
    // An unpack still running (in any process) holds its lock: its folder
    // is not a leftover.
    ResinFileLock lock;
    if (lock.TryLock(folder + "/" + name + kUnpackLockSuffix) != 0)
      continue;
    struct stat st;
    const std::string path = folder + "/" + name;
    if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      RESIN_LOG(kResinInfo, "ResinManager removes an unfinished unpack: %s",
                name.c_str());
      ResinFileIoHelper::RemoveTree(path);
    }
  }
}

ResinConfig ResinManager::config() {
  std::lock_guard<std::mutex> lock(mConfigMutex);
  return mConfig;
}

void ResinManager::SetCallback(ResinCallback* callback) {
  mCallback = callback;
}

void ResinManager::ExecuteAsync(std::function<void()> function, bool wait) {
  std::shared_ptr<ThreadTaskHandler> handler;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mHandlerThread)
      mHandlerThread = std::make_shared<HandlerThread>(/*detach=*/true);
    if (!mHandler) {
      std::shared_ptr<ThreadTaskLooper> looper = mHandlerThread->GetLooper();
      while (!looper) {
        RESIN_LOG(kResinInfo,
                  "ResinManager::ExecuteAsync mHandlerThread->GetLooper() is "
                  "null");
        // The worker publishes its looper within moments; no need to spin.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        looper = mHandlerThread->GetLooper();
      }
      mHandler = std::make_shared<ThreadTaskHandler>(looper, nullptr);
    }
    handler = mHandler;
  }
  auto task = std::make_shared<ThreadTask>();
  task->function = std::move(function);
  task->wait = wait;
  handler->SendTask(task);
}

void ResinManager::DownloadUrl(const std::string& url,
                               const std::string& file_name,
                               const std::string& target_folder,
                               ResinDownloadCallback task_callback,
                               DownloadType download_type,
                               const std::string& download_key) {
  RESIN_LOG(kResinInfo, "ResinManager::DownloadUrl 1 [t@%d]",
            ThreadKeyForLog());
  std::shared_ptr<ResinDownloadManager> manager =
      ResinDownloadManager::GetInstance();
  ResinDownloadRequest request{url, target_folder, file_name, download_type,
                               download_key};
  ExecuteAsync(
      [manager, request, task_callback] {
        RESIN_LOG(kResinInfo, "ResinManager::DownloadUrl 2 [t@%d]",
                  ThreadKeyForLog());
        manager->AddTask(request, task_callback);
      },
      false);
  RESIN_LOG(kResinInfo, "ResinManager::DownloadUrl 3 [t@%d]",
            ThreadKeyForLog());
}

void ResinManager::DownloadResourceByUrl(const std::string& url,
                                         bool unzip,
                                         const std::string& file_name,
                                         const std::string& target_folder) {
  DownloadUrl(
      url, file_name, target_folder,
      [this, unzip](const ResinTaskPtr& task, ResinDownloadTaskStatus status,
                    uint32_t downloaded, uint32_t total,
                    const std::string& message) {
        OnResourceStatus(task, status, downloaded, total, message, unzip);
      },
      DownloadType::kDefault, std::string());
}

void ResinManager::OnResourceStatus(const ResinTaskPtr& task,
                                    ResinDownloadTaskStatus status,
                                    uint32_t downloaded,
                                    uint32_t total,
                                    const std::string& message,
                                    bool unzip) {
  ResinCallback* callback = mCallback.load();
  if (!callback || !task)
    return;
  const std::string& url = task->taskUrl;
  const std::string& name = task->taskTargetFileName;
  const std::string& folder = task->taskTargetPath;
  switch (status) {
    case ResinDownloadTaskStatus::kProgress:
      callback->OnProgress(0, url, name, folder, downloaded, total);
      break;
    case ResinDownloadTaskStatus::kFailed:
      callback->OnFailed(0, url, name, folder, message);
      break;
    case ResinDownloadTaskStatus::kComplete: {
      std::vector<std::string> files;
      if (unzip) {
        // Every caller of the task is told of the one folder its pack went
        // to; the first unpacks it.
        std::shared_ptr<Unpacked> shared = UnpackedFor(task);
        std::string unpacked, why;
        {
          std::lock_guard<std::mutex> lock(shared->mutex);
          if (!shared->done) {
            shared->folder = UnzipDownloadedFile(folder, name, &shared->error);
            shared->done = true;
          }
          unpacked = shared->folder;
          why = shared->error;
        }
        // A pack that did not unpack whole is a failure, never "complete
        // with nothing"; the report says why.
        if (unpacked.empty()) {
          callback->OnFailed(0, url, name, folder,
                             std::string(kUnzipError) + ": " + why);
          break;
        }
        files.push_back(unpacked);
      } else {
        files.push_back(name);
      }
      callback->OnComplete(0, url, name, folder, std::move(files));
      break;
    }
    default:
      break;
  }
}

std::shared_ptr<ResinManager::Unpacked> ResinManager::UnpackedFor(
    const ResinTaskPtr& task) {
  std::lock_guard<std::mutex> lock(mUnpackedMutex);
  // Entries of tasks that are gone go first: their address may be reused.
  for (auto it = mUnpacked.begin(); it != mUnpacked.end();) {
    if (it->second.first.expired())
      it = mUnpacked.erase(it);
    else
      ++it;
  }
  auto& entry = mUnpacked[task.get()];
  if (!entry.second) {
    entry.first = task;
    entry.second = std::make_shared<Unpacked>();
  }
  return entry.second;
}

std::string ResinManager::UnzipDownloadedFile(const std::string& target_folder,
                                              const std::string& file_name,
                                              std::string* error) {
  const size_t dot = file_name.rfind('.');
  std::string stem =
      dot == std::string::npos ? file_name : file_name.substr(0, dot);
  // "<stem>_<stamp>" and a "_<n>" of up to four bytes must stay one name: a
  // long stem is cut, at a character's start.
  constexpr size_t kStampAndCounter = 1 + 20 + 4;
  if (stem.size() + kStampAndCounter > NAME_MAX) {
    size_t cut = NAME_MAX - kStampAndCounter;
    while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80)
      --cut;
    stem.resize(cut);
  }
  const std::string base = stem + "_" + UtcTimeStamp();
  // Extracted beside the target, so that the rename is one step on one
  // file system and a failure leaves nothing under the final name; the
  // name fits whatever the pack's is.
  const std::string temp = target_folder + "/" + kUnpackPrefix + RandomHexId();
  // Held until the folder is moved into place or removed: a process that
  // starts meanwhile clears only the folders of unpacks that were killed.
  ResinFileLock lock;
  if (lock.TryLock(temp + kUnpackLockSuffix) != 0) {
    if (error)
      *error = "the unpack folder could not be locked";
    return std::string();
  }
  UnzipFailure failure = UnzipFailure::kNone;
  const bool ok = UnzipFile(temp, target_folder + "/" + file_name,
                            GetResinSettings().pack, &failure);
  if (!ok) {
    ResinFileIoHelper::RemoveTree(temp);
    RESIN_LOG(kResinError, "ResinManager %s: %s: %s", kUnzipError,
              file_name.c_str(), UnzipFailureText(failure));
    if (error)
      *error = UnzipFailureText(failure);
    return std::string();
  }
  // Two packs of one stem within a second each get a folder of their own.
  for (int n = 0; n < 1000; ++n) {
    const std::string folder = n == 0 ? base : base + "_" + std::to_string(n);
    const std::string path = target_folder + "/" + folder;
    // Never over an existing folder, even an empty one: a taken name
    // moves on to the next.
    if (renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(),
                  RENAME_NOREPLACE) == 0)
      return folder;
    if (errno != EEXIST)
      break;
  }
  const int rename_error = errno;
  ResinFileIoHelper::RemoveTree(temp);
  if (error)
    *error = "the unpacked folder could not be moved into place: " +
             std::system_category().message(rename_error);
  return std::string();
}

}  // namespace resin
