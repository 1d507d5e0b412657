#include "platform/foundation/url_session.h"

#include <curl/curl.h>

#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "platform/crash_support/alt_signal_stack.h"
#include "platform/dispatch/thread.h"
#include "platform/foundation/curl_setup.h"

namespace platform {

namespace {

struct Request {
  std::string url;
  UrlSession::Headers headers;
  std::string body;
  UrlSession::Completion completion;
  bool get = false;
  std::string response_body;
  curl_slist* header_list = nullptr;
  char error[CURL_ERROR_SIZE] = {};
};

size_t CollectBody(char* data, size_t size, size_t count, void* user) {
  static_cast<Request*>(user)->response_body.append(data, size * count);
  return size * count;
}

}  // namespace

class UrlSession::Impl {
 public:
  Impl() {
    EnsureCurlInitialized();
    multi_ = curl_multi_init();
    thread_ = std::thread([this] { Run(); });
  }

  void Add(std::unique_ptr<Request> request) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      pending_.push_back(std::move(request));
    }
    curl_multi_wakeup(multi_);
  }

 private:
  void Start(std::unique_ptr<Request> request) {
    CURL* easy = curl_easy_init();
    Request* r = request.get();
    if (!easy) {
      UrlResponse response;
      response.failed = true;
      response.error = "out of memory";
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
    if (r->get) {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
      curl_easy_setopt(easy, CURLOPT_TIMEOUT,
                       static_cast<long>(UrlSession::kGetTimeoutSeconds));
    } else {
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, r->body.data());
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(r->body.size()));
    }
    const std::string ca_file = TlsCaFile();
    if (!ca_file.empty())
      curl_easy_setopt(easy, CURLOPT_CAINFO, ca_file.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, r->header_list);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &CollectBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, r);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, r->error);
    curl_easy_setopt(easy, CURLOPT_PRIVATE, r);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>(UrlSession::kStallSeconds));
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    requests_[easy] = std::move(request);
    curl_multi_add_handle(multi_, easy);
  }

  void Finish(CURL* easy, CURLcode result) {
    auto it = requests_.find(easy);
    std::unique_ptr<Request> r = std::move(it->second);
    requests_.erase(it);
    UrlResponse response;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    response.status = status;
    if (result != CURLE_OK) {
      response.failed = true;
      response.error = r->error[0] ? r->error : curl_easy_strerror(result);
    }
    response.body = std::move(r->response_body);
    curl_multi_remove_handle(multi_, easy);
    curl_easy_cleanup(easy);
    curl_slist_free_all(r->header_list);
    if (r->completion)
      r->completion(response);
  }

  void Run() {
    ScopedAltSignalStack alt_stack;
    SetCurrentThreadName("tavo_urlsession");
    for (;;) {
      std::deque<std::unique_ptr<Request>> pending;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        pending.swap(pending_);
      }
      for (auto& request : pending)
        Start(std::move(request));
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg == CURLMSG_DONE)
          Finish(msg->easy_handle, msg->data.result);
      }
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

  CURLM* multi_ = nullptr;
  std::mutex mutex_;
  std::deque<std::unique_ptr<Request>> pending_;
  std::map<CURL*, std::unique_ptr<Request>> requests_;
  std::thread thread_;
};

UrlSession& UrlSession::Shared() {
  // Never destroyed: completions may still be due while the process ends.
  static UrlSession* session = new UrlSession();
  return *session;
}

UrlSession::UrlSession() : impl_(std::make_unique<Impl>()) {}
UrlSession::~UrlSession() = default;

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
                        Completion completion) {
  auto request = std::make_unique<Request>();
  request->url = url;
  request->headers = headers;
  request->body = std::move(body);
  request->completion = std::move(completion);
  impl_->Add(std::move(request));
}

void UrlSession::Get(const std::string& url, Completion completion) {
  auto request = std::make_unique<Request>();
  request->url = url;
  request->get = true;
  request->completion = std::move(completion);
  impl_->Add(std::move(request));
}

void UrlSession::SetCaFile(const std::string& path) {
  SetTlsCaFile(path);
}

}  // namespace platform
