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
  int64_t status = 0;   // HTTP status; 0 without a response
  bool failed = false;  // the transfer failed (no or partial response)
  std::string error;    // the failure's description when `failed`
  std::string body;     // the response body
};

class UrlSession {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;
  using Completion = std::function<void(const UrlResponse&)>;

  // No progress for this long ends a request.
  static constexpr int kStallSeconds = 60;

  // The process's session: made on first use, never destroyed.
  static UrlSession& Shared();

  // Whether `url` parses as an absolute URL.
  static bool IsValidUrl(const std::string& url);

  // POSTs `body` byte for byte with only the given headers (no
  // "Expect: 100-continue"). The completion runs once, on the session
  // thread.
  void Upload(const std::string& url,
              const Headers& headers,
              std::string body,
              Completion completion);

  // GETs `url`: at most kGetTimeoutSeconds in all, no cookies, no response
  // cache. The completion runs once, on the session thread.
  static constexpr int kGetTimeoutSeconds = 60;
  void Get(const std::string& url, Completion completion);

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
