// Reading the crash time back from a report's file name, and the uploader
// that sends report files to the crash-collection service.
#ifndef CRASH_TAVO_CRASH_CAPTURE_IMPL_H_
#define CRASH_TAVO_CRASH_CAPTURE_IMPL_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace avbase {
namespace crash {

class CrashFileDescriptor;

// Finds field `index` (from 0) of `text`, fields being separated by any
// character of `separators`; a field counts only when a separator follows
// it. Reads its 14 digits ("%4d%02d%02d%02d%02d%02d") as local time and
// stores the seconds since the epoch as the descriptor's crash time. False
// when the field is missing, empty, or not exactly 14 digits.
bool parseCrashTime(CrashFileDescriptor* descriptor,
                    const std::string& text,
                    const std::string& separators,
                    int index);

class INetworkClient;

// Tasks run one at a time, in posting order, on one thread.
class IThreadTaskLoop {
 public:
  virtual ~IThreadTaskLoop() = default;
  virtual void Post(std::function<void()> task) = 0;
};

// A loop with a thread of its own. Destroying it drops the queued tasks and
// any posted meanwhile, lets a running task finish and joins the thread.
std::shared_ptr<IThreadTaskLoop> MakeTaskThread();

class CrashUploader {
 public:
  struct ResponseData {
    int64_t code = 0;  // HTTP status, 0 without a response, or below
    std::string text;
  };
  using Completion = std::function<void(const ResponseData&)>;

  static constexpr int64_t kReadFailedCode = 400;
  static constexpr char kReadFailedText[] = "inner error! read file failed!!";
  static constexpr int64_t kTimeoutCode = 408;
  static constexpr char kTimeoutText[] = "Request Timeout";

  // Null arguments are replaced by a DarwinNetworkClient and a new task
  // thread.
  CrashUploader(std::shared_ptr<INetworkClient> client = nullptr,
                std::shared_ptr<IThreadTaskLoop> taskLoop = nullptr);
  ~CrashUploader();

  // Reads the file on the loop's thread and hands it to the client; the
  // completion runs where the client reports (the URL session's thread).
  void UploadFile(const std::string& url,
                  const std::string& fileName,
                  const std::string& path,
                  Completion completion);
  // Waits for the outcome at most `timeoutMs`; then {408, "Request
  // Timeout"}, the request going on unheeded.
  ResponseData UploadFileSync(const std::string& url,
                              const std::string& fileName,
                              const std::string& path,
                              uint64_t timeoutMs);

 private:
  std::shared_ptr<INetworkClient> client_;
  std::shared_ptr<IThreadTaskLoop> taskLoop_;
};

}  // namespace crash
}  // namespace avbase

#endif  // CRASH_TAVO_CRASH_CAPTURE_IMPL_H_
