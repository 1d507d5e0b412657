// The records and interfaces both sides of the crash capture share: the
// settings and identity the crash manager hands the reporter, what the
// capture side reads from the reporter (CrashDumpInfoProvider), the crash
// kinds and results, the stack summary of a crash and the crash callback.
#ifndef CRASH_TAVO_CRASH_TYPES_H_
#define CRASH_TAVO_CRASH_TYPES_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <memory_resource>
#include <string>
#include <vector>

namespace avbase {
namespace crash {

class CrashFileDescriptor;

// The kind of capture, also the crash type given to the callback.
enum CrashType : int32_t {
  kCrashTypeSignal = 0,             // SignalInterruptCapture
  kCrashTypeNewHandler = 1,         // NewErrorCapture: allocation failure
  kCrashTypeUncaughtException = 2,  // NSExceptionCapture
  kCrashTypeMachException = 3,      // MachExceptionCapture
};

enum CaptureResult : int32_t {
  kCaptureResultWritten = 0,
  kCaptureResultNotWritten = 1,
};

// The stack summary of a crash.
struct CrashStackInfo {
  int32_t appFirstIndex = -1;     // first frame inside the application
  int32_t moduleFirstIndex = -1;  // first such frame of the matched module
  int32_t stackDeep = 0;          // frames of the crashing backtrace
  std::string crashTag;           // that frame's address, "%016llx"
  std::string crashMsg;           // that frame's module name
  std::string stackId;            // filled by the reporter
};

// The reporter's settings.
struct CrashSDKConfig {
  std::string crashDir;
  bool uploadCrash = true;
  int32_t maxUploadCount = 10;  // -1: no limit
  // Where reports are sent; empty: nothing is sent and reports stay for a
  // later run.
  std::string uploadUrl;
};

// The identity of the framework and the host, in this field order.
struct CrashSDKInfo {
  std::string appId;
  std::string sdkVersion;
  std::string sdkSubVer;
  std::string sdkBuildId;
  std::string sdkBuildTime;
  std::string sdkBuildType;
  std::string appPkgName;
  std::string appVersion;
  std::string uid;
  std::string uploadVersion;  // cache of getUploadVersion

  // `uploadVersion` when set; otherwise `sdkVersion` followed by "-" and
  // `sdkBuildType` when that is not empty, stored and returned.
  const std::string& getUploadVersion();
};

// What the capture side reads from the reporter.
//
// The filter modules and the business information are read inside crash
// handlers, where the heap may be the very thing that broke; so they are
// copied into memory the caller supplies (a region reserved before the
// crash) instead of returned in heap-allocated containers.
class CrashDumpInfoProvider {
 public:
  virtual ~CrashDumpInfoProvider() = default;
  virtual const CrashSDKInfo& GetSDKInfo() const = 0;
  virtual const std::string& GetCrashDir() const = 0;
  virtual std::pmr::vector<std::pmr::string> GetFilterModules(
      std::pmr::memory_resource* memory) const = 0;
  virtual std::pmr::map<std::pmr::string, std::pmr::string> GetBusinessInfo(
      std::pmr::memory_resource* memory) const = 0;
  virtual std::string GetLaunchTime() const = 0;
};

// Called once per handled crash, on the crashing thread, by the report
// writer.
using CrashCallback =
    std::function<void(std::string& module,
                       CrashType type,
                       CaptureResult result,
                       CrashStackInfo& stack,
                       std::shared_ptr<CrashFileDescriptor> descriptor)>;

}  // namespace crash
}  // namespace avbase

#endif  // CRASH_TAVO_CRASH_TYPES_H_
