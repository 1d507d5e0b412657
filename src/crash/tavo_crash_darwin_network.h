// Sends one report as a multipart/form-data POST through the shared URL
// session. The body is built here byte for byte, so the report's bytes
// (NUL and invalid UTF-8 included) reach the server unchanged.
#ifndef CRASH_TAVO_CRASH_DARWIN_NETWORK_H_
#define CRASH_TAVO_CRASH_DARWIN_NETWORK_H_

#include <cstdint>
#include <functional>
#include <string>

namespace avbase {
namespace crash {

class INetworkClient {
 public:
  using Done = std::function<void(int64_t code, const std::string& text)>;
  virtual ~INetworkClient() = default;
  // `done` runs exactly once: at once for bad parameters, otherwise on the
  // session's thread.
  virtual void Upload(const std::string& url,
                      const std::string& fileName,
                      const std::string& content,
                      Done done) = 0;
};

class DarwinNetworkClient : public INetworkClient {
 public:
  void Upload(const std::string& url,
              const std::string& fileName,
              const std::string& content,
              Done done) override;
};

// "TavoBoundary+" and sixteen uppercase hexadecimal digits, fresh each call.
std::string MakeUploadBoundary();
// The whole request body for one file part named "file".
std::string MakeUploadBody(const std::string& boundary,
                           const std::string& fileName,
                           const std::string& content);

}  // namespace crash
}  // namespace avbase

#endif  // CRASH_TAVO_CRASH_DARWIN_NETWORK_H_
