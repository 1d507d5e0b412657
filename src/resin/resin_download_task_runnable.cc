#include "resin/resin_download_task_runnable.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <mutex>
#include <system_error>

#include "base/rtc_base/time_utils.h"
#include "resin/network_connector.h"
#include "resin/resin_file_io_helper.h"
#include "resin/resin_log.h"
#include "resin/resin_utils.h"

namespace resin {

namespace {

constexpr mode_t kRunnableFolderMode = 0774;
constexpr char kWriteFileError[] = "resin write file error";
constexpr char kUnknownError[] = "resin unknown error";
// Sizes are 32-bit in the task and its record.
constexpr char kTooLargeError[] = "resin file too large";
// The side file's size is not what this attempt wrote: someone else wrote
// it. Nothing in it can be trusted.
constexpr char kPartChangedError[] =
    "resin the partial file was changed by another writer";
// How often a wait for another writer of the same target looks again.
constexpr int kLockPollMs = 20;

std::mutex g_sleep_mutex;
std::function<void(int64_t)>* g_sleep_for_testing = nullptr;
std::function<int(bool)>* g_file_error_for_testing = nullptr;

// The errno a test's hook injects for the side file's open (`open`) or a
// write; 0 for none.
int FileErrorForTesting(bool open) {
  std::lock_guard<std::mutex> lock(g_sleep_mutex);
  return g_file_error_for_testing ? (*g_file_error_for_testing)(open) : 0;
}

// 0, or the errno of the write that failed.
int WriteBlock(int fd, const char* data, size_t length) {
  if (const int injected = FileErrorForTesting(false))
    return injected;
  while (length > 0) {
    const ssize_t n = write(fd, data, length);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return n < 0 ? errno : EIO;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return 0;
}

// Only a shortage of handles or memory may be gone by the next attempt; a
// full disk, a read-only or forbidden folder, a name that cannot be made
// stay as they are until someone acts.
AbstractNetworkConnector::FailureKind KindOfFileError(int error) {
  switch (error) {
    case EINTR:
    case EAGAIN:
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case EIO:
      return AbstractNetworkConnector::FailureKind::kTransient;
    default:
      return AbstractNetworkConnector::FailureKind::kPermanent;
  }
}

std::string WriteErrorText(int error, const std::string& path) {
  std::string text = kWriteFileError;
  text += ": ";
  text += error == ENOSPC || error == EDQUOT
              ? std::string("no space left on the device")
              : std::system_category().message(error);
  if (!path.empty())
    text += " (" + path + ")";
  return text;
}

// True when a test's hook took the sleep.
bool SleepForTesting(int64_t ms) {
  std::lock_guard<std::mutex> lock(g_sleep_mutex);
  if (!g_sleep_for_testing)
    return false;
  (*g_sleep_for_testing)(ms);
  return true;
}

int64_t NowEpochMs() {
  return rtc::TimeUTCMicros() / 1000;
}

// The leading decimal digits as a number, saturating; 0 without a digit.
uint64_t LeadingNumber(const std::string& text) {
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9')
      break;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10)
      return std::numeric_limits<uint64_t>::max();
    value = value * 10 + digit;
  }
  return value;
}

bool ParseNumber(const std::string& text, size_t* pos, uint64_t* value) {
  const size_t begin = *pos;
  uint64_t v = 0;
  while (*pos < text.size() && text[*pos] >= '0' && text[*pos] <= '9') {
    const uint64_t digit = static_cast<uint64_t>(text[*pos] - '0');
    if (v > (std::numeric_limits<uint64_t>::max() / 2 - digit) / 10)
      return false;
    v = v * 10 + digit;
    ++*pos;
  }
  *value = v;
  return *pos > begin;
}

int ThreadLogId() {
  return static_cast<int>(
      std::hash<std::thread::id>()(std::this_thread::get_id()));
}

}  // namespace

bool ParseContentRange(const std::string& value, ContentRange* range) {
  size_t pos = 0;
  while (pos < value.size() && (value[pos] == ' ' || value[pos] == '\t'))
    ++pos;
  if (value.compare(pos, 6, "bytes ") != 0)
    return false;
  pos += 6;
  while (pos < value.size() && value[pos] == ' ')
    ++pos;
  ContentRange parsed;
  if (!ParseNumber(value, &pos, &parsed.first) || pos >= value.size() ||
      value[pos++] != '-' || !ParseNumber(value, &pos, &parsed.last) ||
      pos >= value.size() || value[pos++] != '/' || parsed.last < parsed.first)
    return false;
  if (pos < value.size() && value[pos] == '*') {
    ++pos;
  } else {
    uint64_t complete = 0;
    if (!ParseNumber(value, &pos, &complete) || parsed.last >= complete)
      return false;
    parsed.complete = static_cast<int64_t>(complete);
  }
  while (pos < value.size() && (value[pos] == ' ' || value[pos] == '\t'))
    ++pos;
  if (pos != value.size())
    return false;
  *range = parsed;
  return true;
}

ResinDownloadTaskRunnable::ResinDownloadTaskRunnable(const ResinTaskPtr& task)
    : mTask(task), mId(RandomHexId()) {
  RESIN_LOG(kResinInfo,
            "ResinDownloadTaskRunnable::(@%d)ResinDownloadTaskRunnable "
            "[mRunning: %d, url: %s]",
            LogId(), mRunning.load() ? 1 : 0,
            mTask ? mTask->taskUrl.c_str() : "");
}

ResinDownloadTaskRunnable::~ResinDownloadTaskRunnable() {
  const bool joinable = mThread && mThread->joinable();
  RESIN_LOG(kResinInfo,
            "ResinDownloadTaskRunnable::(@%d)~ResinDownloadTaskRunnable begin "
            "(%d)",
            LogId(), joinable ? 1 : 0);
  if (joinable)
    mThread->join();
  RESIN_LOG(kResinInfo,
            "ResinDownloadTaskRunnable::(@%d)~ResinDownloadTaskRunnable end",
            LogId());
}

void ResinDownloadTaskRunnable::SetFileErrorForTesting(
    std::function<int(bool open)> hook) {
  std::lock_guard<std::mutex> lock(g_sleep_mutex);
  delete g_file_error_for_testing;
  g_file_error_for_testing =
      hook ? new std::function<int(bool)>(std::move(hook)) : nullptr;
}

void ResinDownloadTaskRunnable::SetSleepForTesting(
    std::function<void(int64_t ms)> sleep) {
  std::lock_guard<std::mutex> lock(g_sleep_mutex);
  delete g_sleep_for_testing;
  g_sleep_for_testing =
      sleep ? new std::function<void(int64_t)>(std::move(sleep)) : nullptr;
}

int ResinDownloadTaskRunnable::LogId() const {
  return static_cast<int>(reinterpret_cast<intptr_t>(this));
}

void ResinDownloadTaskRunnable::SetCallbacks(StatusCallback status_callback,
                                             EndCallback end_callback) {
  mStatusCallback = std::move(status_callback);
  mEndCallback = std::move(end_callback);
}

void ResinDownloadTaskRunnable::Begin() {
  RESIN_LOG(kResinInfo, "ResinDownloadTaskRunnable::(@%d)Begin@%d", LogId(),
            ThreadLogId());
  mRunning = true;
  if (!mThread) {
    // The thread holds the runnable until Run returns: the manager drops
    // its own reference inside the end callback.
    std::shared_ptr<ResinDownloadTaskRunnable> self = weak_from_this().lock();
    ResinDownloadTaskRunnable* raw = this;
    mThread = std::make_shared<std::thread>([self, raw] { raw->Run(); });
    mThread->detach();
  }
}

void ResinDownloadTaskRunnable::Pause() {
  RESIN_LOG(kResinInfo, "ResinDownloadTaskRunnable::(@%d)Pause@%d", LogId(),
            ThreadLogId());
  {
    std::lock_guard<std::mutex> lock(mWaitMutex);
    mRunning = false;
  }
  mWaitCond.notify_all();
  // The transfer ends now rather than at its next block: a slow server
  // would otherwise hold the pause for as long as a block takes.
  std::lock_guard<std::mutex> lock(mConnectorMutex);
  if (mConnector)
    mConnector->Cancel();
}

bool ResinDownloadTaskRunnable::WaitForInterval() {
  RESIN_LOG(kResinInfo, "ResinDownloadTaskRunnable::(@%d)WaitForInterval",
            LogId());
  bool need_wait = false;
  int64_t time_to_wait = 0;
  if (mTask && mTask->retryInterval > 0) {
    need_wait = true;
    time_to_wait = mTask->lastRetryTime + mTask->retryInterval - NowEpochMs();
    if (time_to_wait > 0 && !SleepForTesting(time_to_wait)) {
      // A pause ends the wait: up to 30 s would otherwise hold a stop.
      std::unique_lock<std::mutex> lock(mWaitMutex);
      mWaitCond.wait_for(lock, std::chrono::milliseconds(time_to_wait),
                         [this] { return !mRunning; });
    }
  }
  RESIN_LOG(kResinInfo,
            "ResinDownloadTaskRunnable::(@%d)WaitForInterval [needWait: %d, "
            "timeToWait: %ld, mRunning: %d]",
            LogId(), need_wait ? 1 : 0, static_cast<long>(time_to_wait),
            mRunning.load() ? 1 : 0);
  return need_wait;
}

uint32_t ResinDownloadTaskRunnable::PrepareResume() {
  if (!mConnector || !mTask)
    return 0;
  struct stat st;
  const uint32_t size =
      lstat(mTask->PartFile().c_str(), &st) == 0 && S_ISREG(st.st_mode)
          ? static_cast<uint32_t>(std::min<off_t>(
                st.st_size, std::numeric_limits<uint32_t>::max()))
          : 0;
  // Without a validator the bytes on disk may belong to another version of
  // the object: fetch it whole.
  if (size == 0 || size >= mTask->totalSize || mTask->ETag.empty())
    return 0;
  mConnector->AddHeader("If-Match", mTask->ETag);
  mConnector->AddHeader("Range", "bytes=" + std::to_string(size) + "-");
  return size;
}

bool ResinDownloadTaskRunnable::HasContentRange() {
  return !mConnector->GetResponseHeader("Content-Range").empty();
}

int ResinDownloadTaskRunnable::LockTarget(ResinFileLock* lock) {
  ResinFileIoHelper::MakeDirs(mTask->taskTargetPath, kRunnableFolderMode);
  while (true) {
    const int error = lock->TryLock(mTask->LockFile());
    if (error != EWOULDBLOCK && error != EAGAIN)
      return error;
    // Another process (or an attempt still ending) writes this target:
    // its turn ends first, or a pause ends the wait.
    std::unique_lock<std::mutex> wait_lock(mWaitMutex);
    if (mWaitCond.wait_for(wait_lock, std::chrono::milliseconds(kLockPollMs),
                           [this] { return !mRunning; }))
      return 0;
  }
}

bool ResinDownloadTaskRunnable::IsResponseAccepted(uint32_t offset) {
  const int32_t code = mConnector->GetResponseCode();
  if (offset == 0)
    return code == 200;
  if (code != 206 || !HasContentRange())
    return false;
  // Only the rest of the same object may be appended.
  ContentRange range;
  return ParseContentRange(mConnector->GetResponseHeader("Content-Range"),
                           &range) &&
         range.first == offset &&
         (range.complete < 0 ||
          static_cast<uint64_t>(range.complete) == mTask->totalSize);
}

bool ResinDownloadTaskRunnable::SaveResponseHeaders(bool resumed) {
  if (!mConnector || !mTask)
    return true;
  std::string etag = mConnector->GetResponseHeader("ETag");
  std::string crc = mConnector->GetResponseHeader("x-kest-hash-crc64ecma");
  std::lock_guard<std::mutex> lock(mTask->mutex);
  if (resumed) {
    // The rest of a body is checked against the checksum of the whole: an
    // answer without one keeps the one the body began with, and one that
    // differs belongs to another object.
    if (!crc.empty() && !mTask->hashCrc64ecma.empty() &&
        crc != mTask->hashCrc64ecma)
      return false;
    if (crc.empty())
      crc = mTask->hashCrc64ecma;
    if (etag.empty())
      etag = mTask->ETag;
  }
  mTask->ETag = std::move(etag);
  mTask->hashCrc64ecma = std::move(crc);
  return true;
}

bool ResinDownloadTaskRunnable::VerifyChecksum() {
  if (!mTask || mTask->hashCrc64ecma.empty())
    return true;
  return FileCrc64(mTask->PartFile()) == mTask->hashCrc64ecma;
}

void ResinDownloadTaskRunnable::NotifyStatus(ResinDownloadTaskStatus status,
                                             uint32_t download_size,
                                             uint32_t total_size,
                                             const std::string& text) {
  if (mStatusCallback)
    mStatusCallback(mTask, status, download_size, total_size, text);
}

bool ResinDownloadTaskRunnable::DropPartialFile() {
  // Only the task's own side file, and only while it is a plain file: a
  // folder or link put in its place is not ours to remove.
  const std::string part = mTask->PartFile();
  struct stat st;
  bool removed = false;
  if (lstat(part.c_str(), &st) != 0)
    removed = errno == ENOENT;
  else if (S_ISREG(st.st_mode))
    removed = unlink(part.c_str()) == 0 || errno == ENOENT;
  std::lock_guard<std::mutex> lock(mTask->mutex);
  mTask->ETag.clear();
  mTask->hashCrc64ecma.clear();
  return removed;
}

int ResinDownloadTaskRunnable::OpenPartFile(bool append, int* error) {
  ResinFileIoHelper::MakeDirs(mTask->taskTargetPath, kRunnableFolderMode);
  int injected = FileErrorForTesting(true);
  // O_NOFOLLOW: a link put at the side file's name is never written
  // through.
  const int fd = injected ? -1
                          : open(mTask->PartFile().c_str(),
                                 O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC |
                                     (append ? O_APPEND : O_TRUNC),
                                 0664);
  *error = injected ? injected : errno;
  return fd;
}

void ResinDownloadTaskRunnable::Run() {
  if (WaitForInterval())
    NotifyStatus(ResinDownloadTaskStatus::kWait, 0, 0, std::string());
  NotifyStatus(ResinDownloadTaskStatus::kStart, 0, 0, std::string());

  using FailureKind = AbstractNetworkConnector::FailureKind;
  std::string error;
  FailureKind error_kind = FailureKind::kTransient;
  bool checksum_failed = false;
  // The side file must go (a full disk, a body too large to take).
  bool drop_part = false;
  uint32_t downloaded = 0;
  uint32_t expected = 0;
  // Held from before the side file is measured until after it is renamed
  // or removed: one writer per target, whatever the process.
  ResinFileLock target_lock;
  struct stat target;
  if (mTask && lstat(mTask->TargetFile().c_str(), &target) == 0 &&
      S_ISDIR(target.st_mode)) {
    // A folder at the target's name is the caller's: never replaced.
    error = std::string(kTargetIsFolderError) + ": " + mTask->TargetFile();
    error_kind = FailureKind::kPermanent;
  } else if (mTask) {
    const int lock_error = LockTarget(&target_lock);
    if (lock_error != 0) {
      error = WriteErrorText(lock_error, mTask->LockFile());
      error_kind = KindOfFileError(lock_error);
    }
    uint32_t offset = 0;
    for (int round = 0; round < 2 && target_lock.held(); ++round) {
      if (!mConnector || round > 0) {
        auto connector =
            std::make_shared<NetworkConnectorApple>(mTask->taskUrl);
        std::lock_guard<std::mutex> lock(mConnectorMutex);
        mConnector = std::move(connector);
        if (!mRunning)
          mConnector->Cancel();
      }
      offset = PrepareResume();
      mConnector->Connect(true);
      const int32_t code = mConnector->GetResponseCode();
      // The object changed (412), the part on disk is no longer a prefix of
      // it (416), or the server answered with another part of it, another
      // size or another checksum: asking again the same way would fail for
      // ever.
      if (offset == 0 || (code != 412 && code != 416 && code != 206))
        break;
      if (code == 206 && IsResponseAccepted(offset) &&
          SaveResponseHeaders(true))
        break;
      DropPartialFile();
    }
    // A server that ignores Range sends the whole object: take it afresh.
    if (offset != 0 && mConnector && mConnector->GetResponseCode() == 200)
      offset = 0;

    // A fresh body without a length (chunked, or ended by the connection
    // as HTTP/1.1 allows) is complete when its transfer ends cleanly.
    const std::string content_length =
        target_lock.held() ? mConnector->GetResponseHeader("Content-Length")
                           : std::string();
    const bool length_known = offset != 0 || !content_length.empty();
    const uint64_t announced =
        offset != 0 ? mTask->totalSize : LeadingNumber(content_length);
    bool accepted =
        target_lock.held() && mRunning && IsResponseAccepted(offset);
    if (accepted && announced > std::numeric_limits<uint32_t>::max()) {
      accepted = false;
      error = kTooLargeError;
      error_kind = FailureKind::kOverLimit;
    } else {
      expected = static_cast<uint32_t>(announced);
    }
    downloaded = offset;

    if (accepted) {
      if (offset == 0)
        SaveResponseHeaders(false);
      NotifyStatus(ResinDownloadTaskStatus::kConnected, 0, 0, std::string());
      int open_error = 0;
      const int fd = OpenPartFile(offset != 0, &open_error);
      if (fd < 0) {
        error = WriteErrorText(open_error, mTask->PartFile());
        error_kind = KindOfFileError(open_error);
        downloaded = 0;
      } else {
        std::unique_ptr<char[]> buffer(new char[kReadBlock]);
        do {
          const int32_t n = mConnector->Read(buffer.get(), kReadBlock);
          error = mConnector->GetLastError();
          error_kind = mConnector->GetFailureKind();
          if (n < 1 || !error.empty())
            break;
          if (uint64_t{downloaded} + static_cast<uint64_t>(n) >
              std::numeric_limits<uint32_t>::max()) {
            error = kTooLargeError;
            error_kind = FailureKind::kOverLimit;
            break;
          }
          const int write_error =
              WriteBlock(fd, buffer.get(), static_cast<size_t>(n));
          if (write_error != 0) {
            error = WriteErrorText(write_error, std::string());
            error_kind = KindOfFileError(write_error);
            // Left behind, a part of a body the disk cannot hold would
            // only keep the disk full.
            drop_part = write_error == ENOSPC || write_error == EDQUOT;
            break;
          }
          downloaded += static_cast<uint32_t>(n);
          NotifyStatus(ResinDownloadTaskStatus::kProgress, downloaded, expected,
                       std::string());
        } while (error.empty() && mRunning);
        // On disk before it is renamed or resumed from.
        if (error.empty() && fsync(fd) != 0) {
          const int sync_error = errno;
          error = WriteErrorText(sync_error, std::string());
          error_kind = KindOfFileError(sync_error);
          drop_part = sync_error == ENOSPC || sync_error == EDQUOT;
        }
        // Completion is judged by the file itself: its size must be what
        // this attempt counted.
        struct stat written;
        if (error.empty() &&
            (fstat(fd, &written) != 0 ||
             static_cast<uint64_t>(written.st_size) != downloaded)) {
          error = kPartChangedError;
          drop_part = true;
        }
        if (close(fd) != 0 && error.empty()) {
          const int close_error = errno;
          error = WriteErrorText(close_error, std::string());
          error_kind = KindOfFileError(close_error);
        }
        if (error.empty() && mRunning && !length_known)
          expected = downloaded;
        if (error.empty() && mRunning && downloaded == expected) {
          if (!VerifyChecksum()) {
            checksum_failed = true;
            error = kChecksumError;
          } else if (rename(mTask->PartFile().c_str(),
                            mTask->TargetFile().c_str()) != 0) {
            // rename replaces a link at the target's name; it never
            // writes through it.
            const int rename_error = errno;
            error = rename_error == EISDIR || rename_error == ENOTEMPTY ||
                            rename_error == EEXIST
                        ? std::string(kTargetIsFolderError) + ": " +
                              mTask->TargetFile()
                        : WriteErrorText(rename_error, mTask->TargetFile());
            error_kind = FailureKind::kPermanent;
          }
        }
      }
    } else if (error.empty() && mRunning) {
      error = mConnector->GetLastError();
      error_kind = mConnector->GetFailureKind();
      if (error.empty()) {
        // An answer that is no failure to the connector but not the body
        // asked for (a part of it to a request for the whole): what was
        // asked for did not arrive.
        const int32_t code = mConnector->GetResponseCode();
        error = std::string(kUnexpectedAnswerError) + ": HTTP " +
                std::to_string(code) +
                (offset == 0 ? " to a request for the whole file"
                             : " to a request for the rest of the file");
        error_kind = FailureKind::kPermanent;
      }
    }
  }

  if (downloaded != expected && error.empty() && mRunning)
    error = kUnknownError;
  if (!error.empty() &&
      (checksum_failed || drop_part || error_kind == FailureKind::kOverLimit)) {
    // What the task wrote goes; a report says so only when it went.
    const bool removed = DropPartialFile();
    if (checksum_failed && !removed)
      error = kChecksumNotDeletedError;
    downloaded = 0;
  }
  target_lock.Unlock();
  if (mTask) {
    std::lock_guard<std::mutex> lock(mTask->mutex);
    mTask->failedForGood =
        !error.empty() && error_kind != FailureKind::kTransient;
  }
  if (!error.empty()) {
    NotifyStatus(ResinDownloadTaskStatus::kFailed, downloaded, expected, error);
  } else if (mRunning) {
    NotifyStatus(ResinDownloadTaskStatus::kComplete, downloaded, expected,
                 std::string());
  } else {
    NotifyStatus(ResinDownloadTaskStatus::kStopped, downloaded, expected,
                 std::string());
  }
  RESIN_LOG(kResinInfo, "ResinDownloadTaskRunnable::(@%d)Run End", LogId());
  // A copy: the manager may drop the runnable, and with it this member,
  // inside the call.
  const EndCallback end = mEndCallback;
  const ResinTaskPtr task = mTask;
  const std::string id = mId;
  if (end)
    end(task, id);
}

}  // namespace resin
