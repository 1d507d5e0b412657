/*
 * Wraps one report in a multipart body and posts it through the shared URL session, passing the
 * outcome to the caller's callback. Upload turns away an empty argument with 400 and an invalid
 * URL with 404 before any request is made. One boundary string goes into both the header and the
 * body, since the server uses the former to split the latter.
 */
#include "crash/tavo_crash_darwin_network.h"

#include <sys/random.h>

#include <cstdio>
#include <random>

#include "crash/tavo_crash_log.h"
#include "platform/foundation/url_session.h"

namespace avbase {
namespace crash {

// Of the server's answer only this much is kept, for the log line.
constexpr size_t kLoggedAnswerBytes = 1024;

std::string MakeUploadBoundary() {
  uint32_t words[2] = {};
  // A failed call returns -1 and a short one fewer than 8 bytes; either way both words are drawn
  // again.
  if (getrandom(words, sizeof(words), 0) != sizeof(words)) {
    std::random_device device;
    words[0] = device();
    words[1] = device();
  }
  char text[48];
  std::snprintf(text, sizeof(text), "TavoBoundary+%08X%08X", words[0],
                words[1]);
  return text;
}

std::string MakeUploadBody(const std::string& boundary,
                           const std::string& fileName,
                           const std::string& content) {
  static const char kCrLf[] = "\r\n";
  std::string body;
  // The fixed text comes to 98 bytes, so the body is built without growing again.
  body.reserve(content.size() + fileName.size() + 2 * boundary.size() + 128);
  body += "--" + boundary + kCrLf;
  body += "Content-Disposition: form-data; name=\"file\"; filename=\"" +
          fileName + "\"" + kCrLf;
  body += std::string("Content-Type: text/plain") + kCrLf + kCrLf;
  body += content;
  // The line break before the closing boundary belongs to the boundary, so the server gets the
  // report without an added newline.
  body += kCrLf + std::string("--") + boundary + "--" + kCrLf;
  return body;
}

void DarwinNetworkClient::Upload(const std::string& url,
                                 const std::string& fileName,
                                 const std::string& content,
                                 Done done) {
  if (url.empty() || fileName.empty() || content.empty()) {
    if (done)
      done(400, "Param error");
    return;
  }
  const std::string boundary = MakeUploadBoundary();
  if (!platform::UrlSession::IsValidUrl(url)) {
    if (done)
      done(404, "Url error");
    return;
  }
  CrashLog(1, "start upload for file: %s", fileName.c_str());
  platform::UrlSession::Shared().Upload(
      url, {{"Content-Type", "multipart/form-data; boundary=" + boundary}},
      MakeUploadBody(boundary, fileName, content),
      [done = std::move(done)](const platform::UrlResponse& response) {
        if (response.failed) {
          CrashLog(4, "upload error: %s", response.error.c_str());
          if (done)
            done(response.status, response.error);
          return;
        }
        CrashLog(1, "upload success with result: %s%s", response.body.c_str(),
                 response.body_cut ? "..." : "");
        // The text is empty even when the server sent a body, so the caller must judge the result
        // by the status.
        if (done)
          done(response.status, "");
      },
      platform::UrlSession::kUploadTimeoutSeconds, kLoggedAnswerBytes);
}

}  // namespace crash
}  // namespace avbase
