/*
 * Runs HTTP requests on one thread with libcurl's multi interface. Upload, Get and Fetch each fill
 * a Transfer and queue it under a mutex; the session thread takes it from the queue, sets up an
 * easy handle for it in Start, and lets libcurl feed CollectHeader and CollectBody. Finish turns
 * the collected state into a UrlResponse and calls the completion. Callers touch only the two
 * queues and the id counter, while the easy handles and the map of running transfers belong to the
 * session thread and need no lock.
 */
#include "platform/foundation/url_session.h"

#include <curl/curl.h>

#include <strings.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/crash_support/alt_signal_stack.h"
#include "platform/dispatch/thread.h"
#include "platform/foundation/curl_setup.h"

namespace platform {

namespace {

// One request with everything gathered for its answer. A single unique_ptr owns it, passing from
// the queue to the map of running transfers and then to Finish. libcurl holds raw pointers to the
// object and to its body and error buffer, so it must stay at one address until its easy handle is
// cleaned up.
struct Transfer {
  uint64_t id = 0;
  std::string url;
  UrlSession::Headers headers;
  std::string body;
  UrlSession::Completion completion;
  bool get = false;
  // A GET's: 0 for the whole-request limit of Get, else Fetch's idle limit.
  // An upload's: its whole-request limit.
  int timeout_seconds = 0;
  std::function<bool(const UrlResponse&, int64_t)> on_response;
  std::function<bool(const char*, size_t)> on_data;
  int total_timeout_seconds = 0;
  int64_t max_data_bytes = 0;
  int64_t data_bytes = 0;
  // Set when CollectBody stops at max_data_bytes, so that Finish can report kTooLargeError instead
  // of libcurl's text for a failed write.
  bool too_large = false;
  std::string response_body;
  size_t max_body_bytes = UrlSession::kMaxBodyBytes;
  bool body_cut = false;
  UrlSession::Headers response_headers;
  // A callback returned false; Finish reports this as cancelled as well as failed.
  bool refused = false;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  char error[CURL_ERROR_SIZE] = {};
};

// libcurl's write callback. Returning anything but size * count makes libcurl abort the transfer,
// which is how the streaming branch stops one; the collecting branch returns the full count even
// for bytes it drops.
size_t CollectBody(char* data, size_t size, size_t count, void* user) {
  auto* r = static_cast<Transfer*>(user);
  if (r->on_data) {
    const int64_t n = static_cast<int64_t>(size * count);
    // Compares with what is left rather than adding to the total, so the sum can't overflow. With
    // a limit of 100 and 90 bytes delivered, a piece of 16 exceeds the remaining 10 and none of it
    // is handed over.
    if (r->max_data_bytes > 0 && n > r->max_data_bytes - r->data_bytes) {
      r->too_large = true;
      return 0;
    }
    r->data_bytes += n;
    if (!r->on_data(data, size * count)) {
      r->refused = true;
      return 0;
    }
    return size * count;
  }
  // What passes the limit is dropped as it arrives; the transfer goes on
  // (its time limits end an endless one), so the status stays the answer.
  const size_t n = size * count;
  // With a limit of 1000 and 900 bytes held, a piece of 300 adds 100 and drops 200. A limit of 0
  // leaves no room at all. The comparison keeps the unsigned subtraction from wrapping.
  const size_t room = r->max_body_bytes > r->response_body.size()
                          ? r->max_body_bytes - r->response_body.size()
                          : 0;
  r->response_body.append(data, std::min(n, room));
  if (n > room)
    r->body_cut = true;
  return n;
}

std::string TrimSpace(const std::string& text) {
  const size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos)
    return std::string();
  return text.substr(begin, text.find_last_not_of(" \t\r\n") - begin + 1);
}

// libcurl's header callback, called with one complete line at a time: the status line, each field,
// then the blank line that ends the block. Returning 0 aborts the transfer.
size_t CollectHeader(char* data, size_t size, size_t count, void* user) {
  auto* r = static_cast<Transfer*>(user);
  const std::string line(data, size * count);
  // A status line opens a new response, so the fields of an earlier one, such as an interim 100,
  // are thrown away.
  if (line.compare(0, 5, "HTTP/") == 0) {
    r->response_headers.clear();
  } else if (TrimSpace(line).empty()) {
    long status = 0;
    curl_easy_getinfo(r->easy, CURLINFO_RESPONSE_CODE, &status);
    // Interim and followed responses are not the answer.
    bool redirect = false;
    for (const auto& [name, value] : r->response_headers)
      redirect |= strcasecmp(name.c_str(), "Location") == 0;
    // Integer division picks the class: 103 / 100 is 1. A 304 without a Location field is not
    // skipped and does reach on_response.
    if (status / 100 == 1 || (status / 100 == 3 && redirect))
      return size * count;
    if (r->on_response) {
      UrlResponse head;
      head.status = status;
      head.headers = r->response_headers;
      curl_off_t length = -1;
      curl_easy_getinfo(r->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      if (!r->on_response(head, length)) {
        r->refused = true;
        return 0;
      }
    }
  } else {
    const size_t colon = line.find(':');
    if (colon != std::string::npos && colon > 0)
      r->response_headers.emplace_back(TrimSpace(line.substr(0, colon)),
                                       TrimSpace(line.substr(colon + 1)));
  }
  return size * count;
}

}  // namespace

// The queues and the id counter are shared under mutex_; the callbacks and completions run on
// thread_ with mutex_ released, so they may call Add or Cancel themselves.
class UrlSession::Impl {
 public:
  Impl() {
    EnsureCurlInitialized();
    multi_ = curl_multi_init();
    // Started last because Run and WakeUp read multi_ without a lock.
    thread_ = std::thread([this] { Run(); });
  }

  // Ids count up from 1, so 0 is not handed out as the first one. The id is copied before the
  // move, since the session thread may already have finished and freed the request when this
  // returns.
  uint64_t Add(std::unique_ptr<Transfer> request) {
    uint64_t id = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      id = request->id = ++last_id_;
      pending_.push_back(std::move(request));
    }
    WakeUp();
    return id;
  }

  void Cancel(uint64_t id) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      cancels_.push_back(id);
    }
    WakeUp();
  }

 private:
  // Must be called with mutex_ released, as the second branch locks it. curl_multi_wakeup may be
  // called from any thread, and one that comes just before the poll still makes that poll return
  // early.
  void WakeUp() {
    if (multi_) {
      curl_multi_wakeup(multi_);
    } else {
      std::lock_guard<std::mutex> lock(mutex_);
      work_.notify_one();
    }
  }

  void Start(std::unique_ptr<Transfer> request) {
    CURL* easy = curl_easy_init();
    Transfer* r = request.get();
    if (!easy) {
      UrlResponse response;
      response.failed = true;
      // Says so when libcurl itself could not be loaded.
      response.error = curl_easy_strerror(CURLE_OUT_OF_MEMORY);
      if (r->completion)
        r->completion(response);
      return;
    }
    for (const auto& [name, value] : r->headers)
      r->header_list =
          curl_slist_append(r->header_list, (name + ": " + value).c_str());
    // An empty value removes a header libcurl would add by itself.
    r->header_list = curl_slist_append(r->header_list, "Expect:");
    curl_easy_setopt(easy, CURLOPT_URL, r->url.c_str());
    r->easy = easy;
    // Get leaves timeout_seconds at 0 and gets a 60-second limit on the whole request. Fetch
    // passes a positive value: 10 with a total of 120 means 10 seconds to connect, 10 without
    // progress, and 120 overall.
    if (r->get) {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
      if (r->timeout_seconds == 0)
        curl_easy_setopt(easy, CURLOPT_TIMEOUT,
                         static_cast<long>(UrlSession::kGetTimeoutSeconds));
      else
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT,
                         static_cast<long>(r->timeout_seconds));
      if (r->total_timeout_seconds > 0)
        curl_easy_setopt(easy, CURLOPT_TIMEOUT,
                         static_cast<long>(r->total_timeout_seconds));
      // An announced length past the limit fails before any byte.
      if (r->max_data_bytes > 0)
        curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE,
                         static_cast<curl_off_t>(r->max_data_bytes));
    } else {
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      curl_easy_setopt(easy, CURLOPT_TIMEOUT,
                       static_cast<long>(r->timeout_seconds));
      // libcurl keeps this pointer instead of copying the bytes, so the body must not change while
      // the transfer runs. The explicit size lets it contain zero bytes.
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, r->body.data());
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(r->body.size()));
    }
    // Asked for at each start, so a transfer already running keeps the file it began with.
    const std::string ca_file = TlsCaFile();
    if (!ca_file.empty())
      curl_easy_setopt(easy, CURLOPT_CAINFO, ca_file.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, r->header_list);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &CollectBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, r);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &CollectHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, r);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, r->error);
    curl_easy_setopt(easy, CURLOPT_PRIVATE, r);
    // Keeps libcurl from using signals for its time-outs, which would not suit a process with
    // several threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // Together with the time below this is the idle limit: less than 1 byte per second for that
    // long ends the transfer with a time-out.
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(
        easy, CURLOPT_LOW_SPEED_TIME,
        static_cast<long>(r->timeout_seconds > 0 ? r->timeout_seconds
                                                 : UrlSession::kStallSeconds));
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // Moving the unique_ptr doesn't move the Transfer, so the raw pointers given to libcurl above
    // stay valid.
    requests_[easy] = std::move(request);
    curl_multi_add_handle(multi_, easy);
  }

  // Ends a started transfer, whether done, failed or cancelled. The handle must be a key of
  // requests_. The entry leaves the map first, and the completion runs last, once the libcurl
  // objects are released.
  void Finish(CURL* easy, CURLcode result, bool cancelled = false) {
    auto it = requests_.find(easy);
    std::unique_ptr<Transfer> r = std::move(it->second);
    requests_.erase(it);
    UrlResponse response;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    response.status = status;
    // A cancelled transfer arrives with CURLE_OK, so the flag has to be tested too.
    if (result != CURLE_OK || cancelled) {
      response.failed = true;
      response.cancelled = cancelled || r->refused;
      // The first match wins: the size limit comes before the error buffer, which would only
      // describe a failed write. An empty buffer falls back to the general text for the code.
      response.error = cancelled ? "cancelled"
                       : r->too_large || result == CURLE_FILESIZE_EXCEEDED
                           ? UrlSession::kTooLargeError
                       : r->error[0] ? r->error
                                     : curl_easy_strerror(result);
    }
    response.body = std::move(r->response_body);
    response.body_cut = r->body_cut;
    response.headers = std::move(r->response_headers);
    // The handle leaves the multi handle before it is cleaned up, and the header list is freed
    // only after the easy handle that refers to it.
    curl_multi_remove_handle(multi_, easy);
    curl_easy_cleanup(easy);
    curl_slist_free_all(r->header_list);
    if (r->completion)
      r->completion(response);
  }

  // Loops for the life of the process. Each round takes the queued work, lets libcurl move
  // whatever bytes are ready without blocking, finishes the transfers that are done, and then
  // sleeps until there is activity or a wake-up.
  void Run() {
    ScopedAltSignalStack alt_stack;
    SetCurrentThreadName("tavo_urlsession");
    for (;;) {
      std::deque<std::unique_ptr<Transfer>> pending;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        pending.swap(pending_);
      }
      std::vector<uint64_t> cancels;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        cancels.swap(cancels_);
      }
      for (auto& request : pending)
        Start(std::move(request));
      for (uint64_t id : cancels) {
        for (auto& [easy, request] : requests_) {
          if (request->id == id) {
            Finish(easy, CURLE_OK, /*cancelled=*/true);
            // Finish has erased the map element that `easy` and `request` refer to, so the loop
            // must not advance from it.
            break;
          }
        }
      }
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      // Finish removes the handle, which invalidates `msg`; both of its fields are therefore
      // passed by value.
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg == CURLMSG_DONE)
          Finish(msg->easy_handle, msg->data.result);
      }
      if (multi_) {
        // Returns early on socket activity or a wake-up; 1000 ms is only the longest sleep.
        curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
      } else {
        // Without a multi handle (libcurl missing) the poll would return at
        // once: wait for work, which then fails.
        std::unique_lock<std::mutex> lock(mutex_);
        work_.wait(lock,
                   [this] { return !pending_.empty() || !cancels_.empty(); });
      }
    }
  }

  CURLM* multi_ = nullptr;
  std::mutex mutex_;
  std::condition_variable work_;  // with mutex_, when there is no multi_
  // Requests not yet started; guarded by mutex_.
  std::deque<std::unique_ptr<Transfer>> pending_;
  std::vector<uint64_t> cancels_;  // guarded by mutex_
  uint64_t last_id_ = 0;           // guarded by mutex_
  // Running transfers by easy handle; used by the session thread alone.
  std::map<CURL*, std::unique_ptr<Transfer>> requests_;
  std::thread thread_;
};

UrlSession& UrlSession::Shared() {
  // Never destroyed: completions may still be due while the process ends.
  static UrlSession* session = new UrlSession();
  return *session;
}

UrlSession::UrlSession() : impl_(std::make_unique<Impl>()) {}
UrlSession::~UrlSession() = default;

// Parses only and sends nothing. With flags of 0 libcurl doesn't supply a missing scheme, so
// "host/path" is refused.
bool UrlSession::IsValidUrl(const std::string& url) {
  CURLU* handle = curl_url();
  if (!handle)
    return false;
  const bool ok =
      curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
  curl_url_cleanup(handle);
  return ok;
}

void UrlSession::Upload(const std::string& url,
                        const Headers& headers,
                        std::string body,
                        Completion completion,
                        int timeout_seconds,
                        size_t max_body_bytes) {
  auto request = std::make_unique<Transfer>();
  request->url = url;
  request->headers = headers;
  request->body = std::move(body);
  request->max_body_bytes = max_body_bytes;
  // libcurl reads a time-out of 0 as no limit, so zero and negative values become the default of
  // 60.
  request->timeout_seconds =
      timeout_seconds > 0 ? timeout_seconds : kUploadTimeoutSeconds;
  request->completion = std::move(completion);
  impl_->Add(std::move(request));
}

// Leaves timeout_seconds at 0, which Start takes as the sign for the fixed whole-request limit.
void UrlSession::Get(const std::string& url,
                     Completion completion,
                     size_t max_body_bytes) {
  auto request = std::make_unique<Transfer>();
  request->url = url;
  request->get = true;
  request->max_body_bytes = max_body_bytes;
  request->completion = std::move(completion);
  impl_->Add(std::move(request));
}

uint64_t UrlSession::Fetch(Request request, Completion completion) {
  auto r = std::make_unique<Transfer>();
  r->url = std::move(request.url);
  r->headers = std::move(request.headers);
  r->get = true;
  // Must end up above 0, or Start would treat the request as a plain Get and limit its whole
  // duration.
  r->timeout_seconds =
      request.timeout_seconds > 0 ? request.timeout_seconds : kStallSeconds;
  r->on_response = std::move(request.on_response);
  r->on_data = std::move(request.on_data);
  r->max_body_bytes = request.max_body_bytes;
  // A negative limit counts as 0, meaning none.
  r->total_timeout_seconds = std::max(0, request.total_timeout_seconds);
  r->max_data_bytes = std::max<int64_t>(0, request.max_data_bytes);
  r->completion = std::move(completion);
  return impl_->Add(std::move(r));
}

void UrlSession::Cancel(uint64_t id) {
  impl_->Cancel(id);
}

void UrlSession::SetCaFile(const std::string& path) {
  SetTlsCaFile(path);
}

}  // namespace platform
