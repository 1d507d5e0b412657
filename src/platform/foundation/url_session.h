// The application's shared URL session: HTTP(S) requests run by one session
// thread that drives every transfer (libcurl's multi interface) and calls
// each completion there. Callers never block on the network.
//
//   platform::UrlSession::Shared().Upload(
//       "https://host/upload", {{"Content-Type", "text/plain"}}, body,
//       [](const platform::UrlResponse& r) { ... });
#ifndef PLATFORM_FOUNDATION_URL_SESSION_H_
#define PLATFORM_FOUNDATION_URL_SESSION_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace platform {

struct UrlResponse {
  int64_t status = 0;      // HTTP status; 0 without a response
  bool failed = false;     // the transfer failed (no or partial response)
  bool cancelled = false;  // ended by Cancel or a callback's refusal
  std::string error;       // the failure's description when `failed`
  std::string body;        // the response body (unless handed to on_data),
                           // at most the request's body limit
  bool body_cut = false;   // more arrived than the limit: the rest was
                           // discarded as it came
  std::vector<std::pair<std::string, std::string>> headers;  // the last
                                                             // response's
};

class UrlSession {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;
  using Completion = std::function<void(const UrlResponse&)>;

  // No progress for this long ends a request.
  static constexpr int kStallSeconds = 60;

  // The most of a response body kept for a completion unless the request
  // says otherwise: a server answering with an endless body costs no more
  // memory than this (the bytes beyond are read and dropped). A caller that
  // ignores the body passes 0.
  static constexpr size_t kMaxBodyBytes = 1 << 20;

  // The process's session: made on first use, never destroyed.
  static UrlSession& Shared();

  // Whether `url` parses as an absolute URL.
  static bool IsValidUrl(const std::string& url);

  // POSTs `body` byte for byte with only the given headers (no
  // "Expect: 100-continue"), at most `timeout_seconds` in all: a server
  // that takes the request and never answers fails it then. The completion
  // runs once, on the session thread.
  static constexpr int kUploadTimeoutSeconds = 60;
  void Upload(const std::string& url,
              const Headers& headers,
              std::string body,
              Completion completion,
              int timeout_seconds = kUploadTimeoutSeconds,
              size_t max_body_bytes = kMaxBodyBytes);

  // GETs `url`: at most kGetTimeoutSeconds in all, no cookies, no response
  // cache. The completion runs once, on the session thread.
  static constexpr int kGetTimeoutSeconds = 60;
  void Get(const std::string& url,
           Completion completion,
           size_t max_body_bytes = kMaxBodyBytes);

  // A GET with more control than Get: request headers, an idle time-out,
  // and the response handed over as it arrives. The callbacks run on the
  // session thread.
  struct Request {
    std::string url;
    Headers headers;
    // Both to connect and the longest time without a byte (the platform's
    // request time-out); 0 means kStallSeconds.
    int timeout_seconds = 0;
    // The final response's headers have arrived (expected_length -1 when
    // unknown); false ends the transfer.
    std::function<bool(const UrlResponse& head, int64_t expected_length)>
        on_response;
    // A piece of the body; false ends the transfer. When set, the body is
    // not collected into the completion's response.
    std::function<bool(const char* data, size_t size)> on_data;
    // Without on_data: the most of the body kept for the completion.
    size_t max_body_bytes = kMaxBodyBytes;
    // The longest the whole transfer may take, however steadily bytes
    // come; 0: only the idle limit above.
    int total_timeout_seconds = 0;
    // With on_data: the most body bytes handed over. A longer announced
    // length or body fails the transfer with kTooLargeError; 0: no limit.
    int64_t max_data_bytes = 0;
  };
  // The error text of a transfer whose body passed max_data_bytes.
  static constexpr char kTooLargeError[] =
      "the response body is larger than the limit";
  // Returns an id for Cancel. The completion runs once, on the session
  // thread.
  uint64_t Fetch(Request request, Completion completion);
  // Ends a transfer soon; its completion reports `cancelled`. Nothing for
  // an id that has completed.
  void Cancel(uint64_t id);

  // The CA certificates that verify TLS peers (a PEM file); empty: the
  // system's. Shared with every libcurl user (platform::SetTlsCaFile).
  void SetCaFile(const std::string& path);

  class Impl;

 private:
  UrlSession();
  ~UrlSession();
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform

#endif  // PLATFORM_FOUNDATION_URL_SESSION_H_
