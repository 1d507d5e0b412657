#include "resin/resin_download_task_runnable.h"

#include <fstream>
#include <limits>
#include <mutex>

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

std::mutex g_sleep_mutex;
std::function<void(int64_t)>* g_sleep_for_testing = nullptr;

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
  const uint32_t size = ResinFileIoHelper::GetFileSize(mTask->TargetFile());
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

void ResinDownloadTaskRunnable::SaveResponseHeaders() {
  if (!mConnector || !mTask)
    return;
  std::string etag = mConnector->GetResponseHeader("ETag");
  std::string crc = mConnector->GetResponseHeader("x-kest-hash-crc64ecma");
  std::lock_guard<std::mutex> lock(mTask->mutex);
  mTask->ETag = std::move(etag);
  mTask->hashCrc64ecma = std::move(crc);
}

bool ResinDownloadTaskRunnable::VerifyChecksum() {
  if (!mTask || mTask->hashCrc64ecma.empty())
    return true;
  return FileCrc64(mTask->TargetFile()) == mTask->hashCrc64ecma;
}

void ResinDownloadTaskRunnable::NotifyStatus(ResinDownloadTaskStatus status,
                                             uint32_t download_size,
                                             uint32_t total_size,
                                             const std::string& text) {
  if (mStatusCallback)
    mStatusCallback(mTask, status, download_size, total_size, text);
}

void ResinDownloadTaskRunnable::DropPartialFile() {
  ResinFileIoHelper::RemovePath(mTask->TargetFile(), true);
  std::lock_guard<std::mutex> lock(mTask->mutex);
  mTask->ETag.clear();
  mTask->hashCrc64ecma.clear();
}

void ResinDownloadTaskRunnable::Run() {
  if (WaitForInterval())
    NotifyStatus(ResinDownloadTaskStatus::kWait, 0, 0, std::string());
  NotifyStatus(ResinDownloadTaskStatus::kStart, 0, 0, std::string());

  using FailureKind = AbstractNetworkConnector::FailureKind;
  std::string error;
  FailureKind error_kind = FailureKind::kTransient;
  bool checksum_failed = false;
  uint32_t downloaded = 0;
  uint32_t expected = 0;
  if (mTask) {
    uint32_t offset = 0;
    for (int round = 0; round < 2; ++round) {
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
      // The object changed (412) or the part on disk is no longer a prefix
      // of it (416): asking again the same way would fail for ever.
      if (offset == 0 || (code != 412 && code != 416))
        break;
      DropPartialFile();
    }
    // A server that ignores Range sends the whole object: take it afresh.
    if (offset != 0 && mConnector->GetResponseCode() == 200)
      offset = 0;

    const uint64_t announced =
        offset != 0
            ? mTask->totalSize
            : LeadingNumber(mConnector->GetResponseHeader("Content-Length"));
    bool accepted = IsResponseAccepted(offset);
    if (accepted && announced > std::numeric_limits<uint32_t>::max()) {
      accepted = false;
      error = kTooLargeError;
      error_kind = FailureKind::kOverLimit;
    } else {
      expected = static_cast<uint32_t>(announced);
    }
    downloaded = offset;

    if (accepted) {
      SaveResponseHeaders();
      NotifyStatus(ResinDownloadTaskStatus::kConnected, 0, 0, std::string());
      ResinFileIoHelper::MakeDirs(mTask->taskTargetPath, kRunnableFolderMode);
      std::ofstream out(mTask->TargetFile(),
                        std::ios::binary | std::ios::out |
                            (offset != 0 ? std::ios::app : std::ios::trunc));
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
        if (!ResinFileIoHelper::AppendData(out, buffer.get(),
                                           static_cast<uint32_t>(n))) {
          error = kWriteFileError;
          break;
        }
        downloaded += static_cast<uint32_t>(n);
        NotifyStatus(ResinDownloadTaskStatus::kProgress, downloaded, expected,
                     std::string());
      } while (error.empty() && mRunning);
      const bool was_open = out.is_open();
      out.close();
      // Buffered bytes that could not be flushed are a failed write.
      if (error.empty() && was_open && out.fail())
        error = kWriteFileError;
      if (error.empty() && downloaded == expected && !VerifyChecksum()) {
        error = kChecksumError;
        checksum_failed = true;
      }
    } else if (error.empty() && mRunning) {
      error = mConnector->GetLastError();
      error_kind = mConnector->GetFailureKind();
    }
  }

  if (downloaded != expected && error.empty() && mRunning)
    error = kUnknownError;
  if (!error.empty() &&
      (checksum_failed || error_kind == FailureKind::kOverLimit)) {
    // A file that failed its checksum, or the start of one too large to
    // take, must not wait under the name its caller reads.
    DropPartialFile();
    downloaded = 0;
  }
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
