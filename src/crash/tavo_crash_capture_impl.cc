/*
 * Recovers a crash time from a report's file name and sends report files through a network client
 * from a single worker thread. An upload goes from UploadFile into a posted task, which reads the
 * file, hands the bytes to the client and lets the client's answer come back through the wrapped
 * completion. UploadFileSync takes the same path and adds a promise and a deadline. The task queue
 * is guarded by one mutex, and the worker sleeps on a condition until a task arrives or the loop
 * is stopped.
 */
#include "crash/tavo_crash_capture_impl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "crash/tavo_crash_darwin_network.h"
#include "crash/tavo_crash_log.h"
#include "crash/tavo_darwin_crash_file_descriptor.h"
#include "platform/crash_support/alt_signal_stack.h"
#include "platform/dispatch/thread.h"

namespace avbase {
namespace crash {

bool parseCrashTime(CrashFileDescriptor* descriptor,
                    const std::string& text,
                    const std::string& separators,
                    int index) {
  CrashLog(2, "parseCrashTime: input=%s, split=%s, index=%d", text.c_str(),
           separators.c_str(), index);
  std::string field;
  bool found = false;
  size_t start = 0;
  int current = 0;
  // For "a_20240102030405_b" with separators "_-" and index 1, the first '_' ends field 0 and
  // moves start to 2; the next '_', at 16, ends field 1. A negative index matches no field.
  for (size_t i = 0; i < text.size(); ++i) {
    if (separators.find(text[i]) == std::string::npos)
      continue;
    if (current == index) {
      field = text.substr(start, i - start);
      found = true;
      break;
    }
    ++current;
    start = i + 1;
  }
  if (!found || field.empty()) {
    CrashLog(2, "parseCrashTime: not found or empty");
    return false;
  }
  CrashLog(2, "parseCrashTime: %s", field.c_str());
  // With exactly 14 digits, each conversion below gets its full width and cannot fail on a sign or
  // a space.
  if (field.size() != 14 ||
      field.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  struct tm tm = {};
  std::sscanf(field.c_str(), "%4d%02d%02d%02d%02d%02d", &tm.tm_year, &tm.tm_mon,
              &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec);
  // struct tm counts years from 1900 and months from 0, so 2024 and 01 become 124 and 0. The -1
  // leaves it to mktime to work out whether daylight saving time applied.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  tm.tm_isdst = -1;
  descriptor->SetCrashTime(static_cast<int64_t>(mktime(&tm)));
  CrashLog(2, "parseCrashTime success");
  return true;
}

namespace {

class TaskThreadImpl : public IThreadTaskLoop {
 public:
  TaskThreadImpl() {
    // Set before the thread starts, or Loop could see false and return at once. The thread is
    // started in the body because the mutex, condition and queue are declared after thread_ and
    // must be built first.
    running_.store(true);
    thread_ = std::thread([this] { Loop(); });
  }

  ~TaskThreadImpl() override {
    {
      // Changing the flag under the mutex keeps the worker from testing its wait condition,
      // missing the notification and then sleeping for good.
      std::lock_guard<std::mutex> lock(mutex_);
      running_.store(false);
      tasks_.clear();
    }
    condition_.notify_all();
    if (thread_.joinable())
      thread_.join();
  }

  void Post(std::function<void()> task) override {
    if (!task)
      return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!running_.load())
        return;
      tasks_.push_back(std::move(task));
    }
    condition_.notify_one();
  }

 private:
  void Loop() {
    // Linux keeps the alternate signal stack per thread, so the worker needs one of its own, held
    // until Loop returns.
    platform::ScopedAltSignalStack alt_stack;
    platform::SetCurrentThreadName("tavo_crashup");
    while (running_.load()) {
      std::function<void()> task;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        // The condition sends a spurious wakeup back to sleep. On a stop the queue is empty, so
        // task stays empty and the outer loop ends.
        condition_.wait(lock,
                        [this] { return !tasks_.empty() || !running_.load(); });
        if (!tasks_.empty()) {
          // Taken out under the lock but run after its release, so a task may itself call Post
          // without deadlock.
          task = std::move(tasks_.front());
          tasks_.pop_front();
        }
      }
      if (task)
        task();
    }
  }

  std::thread thread_;
  // Atomic because the head of Loop reads it without the mutex.
  std::atomic<bool> running_{false};
  std::mutex mutex_;
  std::condition_variable condition_;
  std::deque<std::function<void()>> tasks_;
};

INetworkClient::Done WrapperCallback(CrashUploader::Completion completion) {
  return [completion = std::move(completion)](int64_t code,
                                              const std::string& text) {
    if (completion)
      completion(CrashUploader::ResponseData{code, text});
  };
}

}  // namespace

std::shared_ptr<IThreadTaskLoop> MakeTaskThread() {
  return std::make_shared<TaskThreadImpl>();
}

CrashUploader::CrashUploader(std::shared_ptr<INetworkClient> client,
                             std::shared_ptr<IThreadTaskLoop> taskLoop)
    : client_(client ? std::move(client)
                     : std::make_shared<DarwinNetworkClient>()),
      taskLoop_(taskLoop ? std::move(taskLoop) : MakeTaskThread()) {}

CrashUploader::~CrashUploader() = default;

void CrashUploader::UploadFile(const std::string& url,
                               const std::string& fileName,
                               const std::string& path,
                               Completion completion) {
  // The task holds the client and copies of the strings rather than `this`, so it does not depend
  // on the uploader's lifetime when the loop has other owners. It is mutable so that the
  // completion can be moved out.
  taskLoop_->Post([client = client_, url, fileName, path,
                   completion = std::move(completion)]() mutable {
    INetworkClient::Done done = WrapperCallback(std::move(completion));
    std::string content;
    // Only a regular file at the report's name is sent: a link there (or a
    // FIFO) is refused, not followed.
    const int fd =
        open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    // Tested on the open descriptor, so the file checked is the file read. O_NONBLOCK keeps the
    // open from waiting on a FIFO that has no writer.
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      char buffer[16384];
      ssize_t n;
      while ((n = read(fd, buffer, sizeof(buffer))) > 0)
        content.append(buffer, static_cast<size_t>(n));
    }
    if (fd >= 0)
      close(fd);
    // A file that is missing, refused or empty ends here, and the client is not called.
    if (content.empty()) {
      done(kReadFailedCode, kReadFailedText);
      return;
    }
    client->Upload(url, fileName, content, std::move(done));
  });
}

// Must not be called from the loop's own thread: the posted task could not start until this
// returned, so the wait would run to its full timeout.
CrashUploader::ResponseData CrashUploader::UploadFileSync(
    const std::string& url,
    const std::string& fileName,
    const std::string& path,
    uint64_t timeoutMs) {
  // Fixed before posting, so time spent queued behind other tasks counts towards the timeout.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // Shared with the completion, which may arrive after the wait ended.
  auto slot = std::make_shared<std::promise<ResponseData>>();
  std::future<ResponseData> result = slot->get_future();
  UploadFile(url, fileName, path, [slot](const ResponseData& response) {
    // A promise accepts one value and throws on a second, so this relies on the client running its
    // callback exactly once.
    slot->set_value(response);
  });
  if (result.wait_until(deadline) == std::future_status::ready)
    return result.get();
  return ResponseData{kTimeoutCode, kTimeoutText};
}

}  // namespace crash
}  // namespace avbase
