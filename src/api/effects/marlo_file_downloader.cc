/*
 * Fetches one URL into one file per operation and limits how many operations run at once.
 * addOperation() waits for a slot on a new thread, then start() either accepts a fresh cached file
 * or sends a request whose callbacks arrive in OnResponse(), OnData() and OnDone(). These and a
 * separate response timer compete to end the operation under mutex_, and outcome_reported lets the
 * first one win. Both outcome methods cancel the fetch, stop the timer, call completion and return
 * the slot. Callbacks and timer hold the operation weakly, so the caller must keep a reference
 * until the outcome.
 */
#include "api/effects/marlo_file_downloader.h"

#include <curl/curl.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <limits>
#include <random>
#include <thread>

#include "base/rtc_base/time_utils.h"
#include "platform/foundation/url_session.h"
#include "platform/foundation/user_dirs.h"
#include "resin/resin_file_io_helper.h"
#include "resin/resin_utils.h"

namespace {

// The cache shows which effects the user applies: the user's alone.
constexpr mode_t kFolderMode = 0700;

std::string Lower(std::string text) {
  for (char& c : text)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  // "/a/b.mp4" gives "/a"; a bare "b.mp4" gives ".", the working directory.
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// Seconds since the epoch of the file's modification; nullopt without one.
std::optional<int64_t> ModifiedSeconds(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0)
    return std::nullopt;
  return static_cast<int64_t>(st.st_mtim.tv_sec);
}

bool EnsureFolderOf(const std::string& path) {
  const std::string folder = FolderOf(path);
  if (!resin::ResinFileIoHelper::IsDirectory(folder))
    resin::ResinFileIoHelper::MakeDirs(folder, kFolderMode);
  // The folder itself is checked, not the result of MakeDirs(), so it still counts as a success
  // when another operation creates it in between.
  return resin::ResinFileIoHelper::IsDirectory(folder);
}

}  // namespace

// Held by shared_ptr because the detached timer thread may outlive the operation and still needs
// the timer's mutex and condition. Apart from the timer fields, the members are used under the
// operation's mutex_, except in the destructor, where no other owner is left.
struct MarloDownloadOperation::State {
  int64_t responseType = kNone;
  bool executing = false;
  bool finished = false;
  bool started = false;
  bool cancelled = false;
  bool outcome_reported = false;
  int64_t contentLength = -1;
  int64_t storedContentLength = 0;
  bool isOutputStream = false;
  std::string responseData;
  std::string tempFilePath;
  int temp_fd = -1;
  uint64_t fetch_id = 0;
  bool fetching = false;
  // The response timer waits on this until `timer_stop`; an outcome or the
  // operation's end sets it (under timer_mutex, so no wake-up is lost).
  std::mutex timer_mutex;
  std::condition_variable timer_cond;
  bool timer_stop = false;
  std::function<void()> release_slot;
};

MarloDownloadOperation::MarloDownloadOperation()
    : state_(std::make_shared<State>()) {}

MarloDownloadOperation::~MarloDownloadOperation() {
  State& s = *state_;
  StopTimer(s);
  // A descriptor still open here belongs to a body that was never saved, so its temporary file
  // goes too.
  if (s.temp_fd >= 0) {
    close(s.temp_fd);
    unlink(s.tempFilePath.c_str());
  }
  // An operation that reported no outcome still holds its slot, for example one cancelled before
  // start() ran. The outcome methods clear release_slot, so no slot is given back twice.
  if (s.release_slot)
    s.release_slot();
}

std::shared_ptr<MarloDownloadOperation>
MarloDownloadOperation::operationWithURL(
    const std::string& url,
    const std::optional<std::string>& file_path,
    std::weak_ptr<void> target) {
  // The private constructor is out of reach for make_shared. The operation must be owned by a
  // shared_ptr, since weak_from_this() would otherwise give callbacks an empty pointer.
  std::shared_ptr<MarloDownloadOperation> op(new MarloDownloadOperation());
  op->setDownloadUrl(url);
  op->filePath = file_path ? *file_path : fileCachePathWithURL(url, "");
  op->target = std::move(target);
  op->cacheType = 3;
  return op;
}

std::string MarloDownloadOperation::fileCachePathWithName(
    const std::string& name,
    const std::string& file_type) {
  // "abc" with type "mp4" gives "abc.mp4"; an empty type adds no dot. The folder is appended below
  // without a slash of its own.
  const std::string file = file_type.empty() ? name : name + "." + file_type;
  return platform::UserCacheDir() + "MarloCache/FileDownloadCache/" + file;
}

std::string MarloDownloadOperation::fileCachePathWithURL(
    const std::string& url,
    const std::string& file_type) {
  // Lowercasing keeps the file name the same whichever case Md5Hex() uses for its digits.
  return fileCachePathWithName(Lower(resin::Md5Hex(url)), file_type);
}

bool MarloDownloadOperation::checkLocalFileCacheValid(const std::string& path) {
  const std::optional<int64_t> modified = ModifiedSeconds(path);
  if (!modified)
    return false;
  // Compared in whole seconds: a file 172799 seconds old is still valid, one of 172800 is not.
  const int64_t now = rtc::TimeUTCMicros() / 1000000;
  // A date in the future counts as fresh.
  return now - *modified < kCacheValidSeconds;
}

namespace {
std::atomic<bool> g_keep_plain_http{false};
// The longest time-out taken (a year): longer ones are this.
constexpr int64_t kMaxSeconds = 365ll * 24 * 3600;
}  // namespace

void MarloDownloadOperation::SetKeepPlainHttpForTesting(bool keep) {
  g_keep_plain_http = keep;
}

std::string MarloDownloadOperation::NormalizeUrl(const std::string& url) {
  std::string result = url;
  // A scheme's case means nothing: "HTTP://" is as plain as "http://".
  if (strncasecmp(url.c_str(), "http://", 7) == 0) {
    if (g_keep_plain_http)
      return platform::UrlSession::IsValidUrl(url) ? url : std::string();
    // Only the scheme: "http://" inside a query is data, not a scheme.
    result = "https://" + url.substr(7);
  } else if (url.compare(0, 2, "//") == 0) {
    result = "https:" + url;
  }
  return platform::UrlSession::IsValidUrl(result) ? result : std::string();
}

int64_t MarloDownloadOperation::responseType() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return state_->responseType;
}

bool MarloDownloadOperation::isFinished() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return state_->finished;
}

bool MarloDownloadOperation::isExecuting() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return state_->executing;
}

bool MarloDownloadOperation::isOutputStream() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return state_->isOutputStream;
}

std::string MarloDownloadOperation::responseData() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Memory is empty after a cache hit, a streamed body or an empty body, so the file answers for
  // those. The read happens with mutex_ held.
  if (!state_->responseData.empty())
    return state_->responseData;
  return resin::ResinFileIoHelper::ReadFile(filePath);
}

void MarloDownloadOperation::start() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Cancelling before the start only sets the flag, and the end is recorded here: no request is
  // sent and completion is not called.
  if (state_->cancelled) {
    state_->finished = true;
    state_->executing = false;
    cancelTask();
    return;
  }
  // An operation runs once; later calls do nothing, as `started` is not reset.
  if (state_->started)
    return;
  state_->started = true;
  state_->executing = true;
  startRequest();
}

void MarloDownloadOperation::cancelTask() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (state_->finished && state_->cancelled)
    return;
  state_->cancelled = true;
  if (state_->started) {
    state_->executing = false;
    state_->finished = true;
  }
}

void MarloDownloadOperation::startRequest() {
  // Bit 1 of cacheType accepts a local file by age alone, before any request; bit 2 compares dates
  // in OnResponse(). So 3 tries both and 0 downloads regardless. A hit here leaves responseType at
  // kNone.
  if ((cacheType & 1) && checkLocalFileCacheValid(filePath)) {
    responseFinished();
    return;
  }
  // The result is not needed yet: a missing folder shows up when the temporary file is opened, and
  // saveFileToLocal() checks again.
  if (!filePath.empty())
    EnsureFolderOf(filePath);
  if (!sendUrlRequest()) {
    const MarloError error{kErrorDomain, kCannotSend, "cannot send request"};
    responseFailed(&error);
    return;
  }
  // The response timer: a weak hold, so that a released operation is not
  // kept for it.
  std::weak_ptr<MarloDownloadOperation> weak = weak_from_this();
  std::shared_ptr<State> state = state_;
  // Within what the clocks and libcurl's int take.
  const int64_t seconds = std::clamp<int64_t>(timeOut, 1, kMaxSeconds);
  std::thread([weak, state, seconds] {
    bool stopped = false;
    {
      // This lock must be released before requestTimeout() runs, because that path reaches
      // StopTimer(), which takes the same non-recursive mutex on this thread.
      std::unique_lock<std::mutex> wait_lock(state->timer_mutex);
      // Only the whole time or an outcome ends the wait: a spurious wake-up
      // is not a time-out.
      stopped =
          state->timer_cond.wait_for(wait_lock, std::chrono::seconds(seconds),
                                     [&state] { return state->timer_stop; });
    }
    if (!stopped) {
      if (auto self = weak.lock())
        self->requestTimeout();
    }
  }).detach();
}

bool MarloDownloadOperation::sendUrlRequest() {
  if (filePath.empty() || downloadUrl_.empty())
    return false;
  std::weak_ptr<MarloDownloadOperation> weak = weak_from_this();
  platform::UrlSession::Request request;
  request.url = downloadUrl_;
  // A second beyond the response timer: a server that never answers is
  // the timer's to report (1002), not the connection's.
  request.timeout_seconds =
      static_cast<int>(std::clamp<int64_t>(timeOut, 1, kMaxSeconds) + 1);
  request.total_timeout_seconds = static_cast<int>(
      totalTimeOut > 0 ? std::min<int64_t>(totalTimeOut, kMaxSeconds) : 0);
  request.max_data_bytes = std::max<int64_t>(0, maxBytes);
  total_started_ = std::chrono::steady_clock::now();
  request.on_response = [weak](const platform::UrlResponse& head,
                               int64_t expected) {
    auto self = weak.lock();
    if (!self)
      return false;
    std::string last_modified;
    bool has = false;
    for (const auto& [name, value] : head.headers) {
      if (strcasecmp(name.c_str(), "Last-Modified") == 0) {
        // If the header appears more than once, the last value wins.
        last_modified = value;
        has = true;
      }
    }
    return self->OnResponse(head.status, last_modified, has, expected);
  };
  request.on_data = [weak](const char* data, size_t size) {
    auto self = weak.lock();
    return self && self->OnData(data, size);
  };
  // start() holds mutex_ through this call, so a callback on another thread waits until fetch_id
  // is stored, and cancelRequest() then cancels the right fetch.
  state_->fetching = true;
  state_->fetch_id = platform::UrlSession::Shared().Fetch(
      std::move(request), [weak](const platform::UrlResponse& response) {
        if (auto self = weak.lock())
          self->OnDone(response.failed, response.cancelled, response.error);
      });
  return true;
}

void MarloDownloadOperation::requestTimeout() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // A response that came in time is never cut off.
  if (state_->responseType != kNone || state_->outcome_reported)
    return;
  state_->responseType = kTimedOut;
  const MarloError error{kErrorDomain, kNoResponse, "request timed out"};
  responseFailed(&error);
}

bool MarloDownloadOperation::OnResponse(int64_t status,
                                        const std::string& last_modified,
                                        bool has_last_modified,
                                        int64_t expected) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (state_->outcome_reported)
    return false;
  if (cacheType & 2) {
    const std::optional<int64_t> local = ModifiedSeconds(filePath);
    // Without the header the server's copy dates from the platform's
    // reference date: any local copy is current.
    int64_t remote = 978307200;
    bool parsed = true;
    if (has_last_modified) {
      const time_t t = curl_getdate(last_modified.c_str(), nullptr);
      // curl_getdate() returns -1 for a date it cannot read. The local copy is then not taken as
      // current and the download goes on.
      parsed = t != -1;
      remote = static_cast<int64_t>(t);
    }
    // The local time is when the file was saved, not the server's date. With a copy saved at 2000,
    // a remote date of 1500 or 2000 keeps it and 2500 fetches anew.
    if (local && parsed && remote <= *local) {
      state_->responseType = kLocalCurrent;
      responseFinished();
      return false;
    }
  }
  // The earlier file stays until the new body is saved whole.
  state_->responseType = kReceiving;
  state_->contentLength = expected;
  // An unknown length of -1 passes this test and the memory test below. The session is given
  // maxBytes as well, and OnDone() reports that case with the same code.
  if (maxBytes > 0 && expected > maxBytes) {
    state_->responseType = kFailed;
    const MarloError error{kErrorDomain, kTooLarge,
                           "the download is larger than the limit"};
    responseFailed(&error);
    return false;
  }
  if (status != 200) {
    state_->responseType = kFailed;
    responseFailed(nullptr);
    return false;
  }
  state_->responseData.clear();
  // Exactly 10485760 announced bytes stay in memory; one more goes straight to the temporary file.
  // localSave keeps a body of any size in memory.
  if (!localSave && expected > kMemoryLimit) {
    if (!OpenTempFile()) {
      responseFailed(nullptr);
      return false;
    }
  }
  return true;
}

bool MarloDownloadOperation::OpenTempFile() {
  const size_t slash = filePath.rfind('/');
  const std::string name =
      slash == std::string::npos ? filePath : filePath.substr(slash + 1);
  const size_t dot = name.rfind('.');
  const std::string stem =
      dot == std::string::npos ? name : name.substr(0, dot);
  std::random_device device;
  // A fresh name per operation: two operations on one file never share a
  // temporary file (O_EXCL).
  for (int attempt = 0; attempt < 100; ++attempt) {
    // The file sits beside its target so that the final rename() stays within one folder.
    // "/a/b.mp4" may give "/a/b.4711.temp".
    const std::string path = FolderOf(filePath) + "/" + stem + "." +
                             std::to_string(device() % 1000000) + ".temp";
    const int fd =
        open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      state_->tempFilePath = path;
      state_->temp_fd = fd;
      state_->isOutputStream = true;
      state_->storedContentLength = 0;
      return true;
    }
    // Only a name already taken is worth another try; other errors, such as a missing folder,
    // would just repeat.
    if (errno != EEXIST)
      return false;
  }
  return false;
}

bool MarloDownloadOperation::WriteToTemp(const char* data, size_t size) {
  while (size > 0) {
    // write() may take fewer bytes than asked: if 60 of 100 are taken, the next round writes the
    // remaining 40 from data + 60.
    const ssize_t n = write(state_->temp_fd, data, size);
    // A write that takes nothing would loop for ever: it is a failure too.
    if (n <= 0)
      return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool MarloDownloadOperation::OnData(const char* data, size_t size) {
  Progress progress;
  int64_t received = 0, expected = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (state_->outcome_reported)
      return false;
    State& s = *state_;
    if (!s.isOutputStream) {
      s.responseData.append(data, size);
      // An unknown length that grows past the limit moves to the file.
      if (!localSave &&
          static_cast<int64_t>(s.responseData.size()) > kMemoryLimit) {
        // Swapping empties responseData, so responseData() later reads the saved file rather than
        // just the beginning of the body.
        std::string held;
        held.swap(s.responseData);
        if (!OpenTempFile() || !WriteToTemp(held.data(), held.size())) {
          responseFailed(nullptr);
          return false;
        }
        // Must follow OpenTempFile(), which resets this count to 0. The held bytes already include
        // the current chunk.
        s.storedContentLength = static_cast<int64_t>(held.size());
      }
      received = s.isOutputStream ? s.storedContentLength
                                  : static_cast<int64_t>(s.responseData.size());
    } else {
      s.storedContentLength += static_cast<int64_t>(size);
      if (!WriteToTemp(data, size)) {
        responseFailed(nullptr);
        return false;
      }
      received = s.storedContentLength;
    }
    expected = s.contentLength;
    // The callback is copied under the lock and called after it is released, so a slow one does
    // not hold up the timer or other callers.
    progress = progressBlock;
  }
  if (progress)
    progress(received, expected);
  return true;
}

void MarloDownloadOperation::OnDone(bool failed,
                                    bool cancelled,
                                    const std::string& error) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // The fetch is over, so cancelRequest() must not cancel its id. This is cleared even when
  // another path has already reported the outcome.
  state_->fetching = false;
  if (state_->outcome_reported)
    return;
  if (failed) {
    state_->responseType = kFailed;
    MarloError e{"NSURLErrorDomain", -1, error};
    // The operation's own limits are named as such.
    if (error == platform::UrlSession::kTooLargeError) {
      e = {kErrorDomain, kTooLarge, "the download is larger than the limit"};
    } else if (totalTimeOut > 0 &&
               std::chrono::steady_clock::now() - total_started_ >=
                   std::chrono::seconds(
                       std::min<int64_t>(totalTimeOut, kMaxSeconds))) {
      e = {kErrorDomain, kTooLong, "the download took longer than the limit"};
    }
    // A cancelled fetch is still a failure, but completion gets no error object with it.
    responseFailed(cancelled ? nullptr : &e);
    return;
  }
  if (!saveFileToLocal()) {
    state_->responseType = kFailed;
    responseFailed(nullptr);
    return;
  }
  state_->responseType = kSaved;
  responseFinished();
}

bool MarloDownloadOperation::saveFileToLocal() {
  State& s = *state_;
  if (!EnsureFolderOf(filePath))
    return false;
  if (!s.isOutputStream) {
    // Through a file of its own, renamed over the old copy only once whole.
    if (!OpenTempFile())
      return false;
    // OpenTempFile() set this flag, but the body arrived in memory, and isOutputStream() should
    // keep saying so.
    s.isOutputStream = false;
    if (!WriteToTemp(s.responseData.data(), s.responseData.size())) {
      close(s.temp_fd);
      s.temp_fd = -1;
      unlink(s.tempFilePath.c_str());
      return false;
    }
  }
  // A delayed write error can surface only in close(), so its result decides whether the old file
  // may be replaced. The descriptor is forgotten either way, so that it is not closed twice.
  const bool closed = close(s.temp_fd) == 0;
  s.temp_fd = -1;
  const bool ok =
      closed && rename(s.tempFilePath.c_str(), filePath.c_str()) == 0;
  if (!ok)
    unlink(s.tempFilePath.c_str());
  return ok;
}

void MarloDownloadOperation::StopTimer(State& s) {
  {
    std::lock_guard<std::mutex> lock(s.timer_mutex);
    s.timer_stop = true;
  }
  s.timer_cond.notify_all();
}

void MarloDownloadOperation::responseFailed(const MarloError* error) {
  // Set first, so that a callback arriving during or after the cancellation finds the outcome
  // taken and backs out.
  state_->outcome_reported = true;
  cancelRequest();
  StopTimer(*state_);
  // Runs with mutex_ held. The mutex is recursive, so the callback may call the operation's own
  // methods on this thread, but other threads wait until it returns.
  if (completion)
    completion(false, this, error);
  cancelTask();
  if (state_->release_slot) {
    state_->release_slot();
    state_->release_slot = nullptr;
  }
}

void MarloDownloadOperation::responseFinished() {
  state_->outcome_reported = true;
  cancelRequest();
  StopTimer(*state_);
  if (completion)
    completion(true, this, nullptr);
  // Set only after completion returns, so a callback that asks isFinished() during a normal
  // success still gets false. The slot is also held until then, so a slow callback delays waiting
  // operations.
  state_->finished = true;
  state_->executing = false;
  if (state_->release_slot) {
    state_->release_slot();
    state_->release_slot = nullptr;
  }
}

void MarloDownloadOperation::cancelRequest() {
  // Serves both outcomes. After a successful save both branches are skipped, since OnDone()
  // cleared `fetching` and saveFileToLocal() cleared temp_fd; the saved file is not touched. After
  // a failure midway, the partial temporary file is removed.
  State& s = *state_;
  if (s.fetching) {
    platform::UrlSession::Shared().Cancel(s.fetch_id);
    s.fetching = false;
  }
  if (s.temp_fd >= 0) {
    close(s.temp_fd);
    s.temp_fd = -1;
    unlink(s.tempFilePath.c_str());
  }
}

namespace {

// Four slots; an operation holds one from its start to its outcome.
struct Slots {
  std::mutex mutex;
  std::condition_variable cond;
  int free = MarloFileDownloader::kMaxConcurrent;
};

Slots& TheSlots() {
  // Never deleted, so detached threads can still use it while the process shuts down.
  static Slots* slots = new Slots;
  return *slots;
}

}  // namespace

MarloFileDownloader& MarloFileDownloader::sharedInstance() {
  static MarloFileDownloader* instance = new MarloFileDownloader();
  return *instance;
}

void MarloFileDownloader::addOperation(
    const std::shared_ptr<MarloDownloadOperation>& op) {
  // Each added operation gets its own thread, so the caller does not block while slots are full.
  // Waiting operations are not promised any order.
  std::thread([op] {
    Slots& slots = TheSlots();
    {
      std::unique_lock<std::mutex> lock(slots.mutex);
      slots.cond.wait(lock, [&slots] { return slots.free > 0; });
      --slots.free;
    }
    std::lock_guard<std::recursive_mutex> op_lock(op->mutex_);
    // Must be in place before start(), which can reach its outcome at once on a cache hit and
    // would then have no slot to return.
    op->state_->release_slot = [] {
      Slots& s = TheSlots();
      {
        std::lock_guard<std::mutex> lock(s.mutex);
        ++s.free;
      }
      s.cond.notify_one();
    };
    // start() locks mutex_ again on this thread, which the recursive mutex allows. Once it
    // returns, this thread drops its reference.
    op->start();
  }).detach();
}
