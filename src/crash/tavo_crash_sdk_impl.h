// The crash reporter: the process-wide CrashSDK through which the host uses
// crash capture, and CrashSDKProxy, one client of it (the modules whose
// crashes it wants, the business information for reports, a callback).
//
//   CrashSDKConfig config;  // crashDir, uploadUrl, ...
//   auto proxy = CreateCrashSDKProxy(config, info);
//   proxy->AddFilterModule("TavoLivePusher")->AddBusinessInfo("k", "v");
//   proxy->SetCallback([](const CrashDescInfo& crash) { ... });
//   proxy->Install();
//
// The capture is installed while at least one proxy is installed. At a
// crash the reporter writes the description line, tells the proxies that
// asked for the crashing module and sends the report (waiting at most
// kCrashUploadTimeoutMs); reports left behind are sent at the next start.
#ifndef CRASH_TAVO_CRASH_SDK_IMPL_H_
#define CRASH_TAVO_CRASH_SDK_IMPL_H_

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "crash/tavo_crash_desc_info.h"
#include "crash/tavo_crash_types.h"

namespace avbase {
namespace crash {

class CrashCapture;
class CrashSDK;
class CrashUploader;

using CrashDescCallback = std::function<void(const CrashDescInfo&)>;

class CrashSDKProxy : public std::enable_shared_from_this<CrashSDKProxy> {
 public:
  explicit CrashSDKProxy(std::shared_ptr<CrashSDK> sdk);

  // Empty or repeated names are ignored.
  std::shared_ptr<CrashSDKProxy> AddFilterModule(const std::string& name);
  // False for an empty key or value and for a key already present (the
  // first value stays).
  bool AddBusinessInfo(const std::string& key, const std::string& value);
  void SetCallback(CrashDescCallback callback);
  // False when the reporter refuses (not initialised, or the capture failed
  // to install); a later call tries again.
  bool Install();
  void Uninstall();
  // The same as Uninstall, for the owner's tear-down.
  void UninstallForTeardown() { Uninstall(); }

  bool installed() const { return installed_.load(); }
  const std::set<std::string>& filterModules() const { return filterModules_; }
  const std::map<std::string, std::string>& businessInfo() const {
    return businessInfo_;
  }
  const CrashDescCallback& callback() const { return callback_; }

 private:
  std::shared_ptr<CrashSDK> sdk_;
  std::atomic<bool> installed_{false};
  CrashDescCallback callback_;
  std::set<std::string> filterModules_;
  std::map<std::string, std::string> businessInfo_;
};

class CrashSDK : public CrashDumpInfoProvider,
                 public std::enable_shared_from_this<CrashSDK> {
 public:
  static constexpr uint64_t kCrashUploadTimeoutMs = 5000;

  // The one reporter of the process.
  static std::shared_ptr<CrashSDK> GetInstance();

  // Outside tests the process uses GetInstance; a test may make its own
  // reporter with a capture of its own (SetCaptureForTesting).
  CrashSDK();
  ~CrashSDK() override;

  // Only the first call has an effect. Sets up the capture (not yet
  // installed) and the uploader, then reads the previous run's description
  // line and sends the reports still in the crash folder.
  void InitSDK(const CrashSDKConfig& config, const CrashSDKInfo& info);
  bool AddProxy(const std::shared_ptr<CrashSDKProxy>& proxy);
  void RemoveProxy(const std::shared_ptr<CrashSDKProxy>& proxy);
  // The previous run's crash (empty record when none); valid for the
  // reporter's life.
  const CrashDescInfo* GetLastCrashDescInfo() const { return &lastCrash_; }

  // CrashDumpInfoProvider.
  const CrashSDKInfo& GetSDKInfo() const override { return info_; }
  const std::string& GetCrashDir() const override { return crashDir_; }
  std::pmr::vector<std::pmr::string> GetFilterModules(
      std::pmr::memory_resource* memory) const override;
  std::pmr::map<std::pmr::string, std::pmr::string> GetBusinessInfo(
      std::pmr::memory_resource* memory) const override;
  std::string GetLaunchTime() const override;

  // Sends the reports pending in `dir` (newest first when limited).
  void checkUploadCrash(const std::string& dir);

  // The capture's crash callback (on the crashing thread).
  void OnCrash(std::string& module,
               CrashType type,
               CaptureResult result,
               CrashStackInfo& stack,
               std::shared_ptr<CrashFileDescriptor> descriptor);

  // The file name of the shared object holding this code, which InitSDK
  // adds as a filter module; "" when that is the main program.
  static std::string SelfModuleName();

  // Used instead of the process-wide capture by InitSDK; set before it.
  void SetCaptureForTesting(std::shared_ptr<CrashCapture> capture);
  const std::shared_ptr<CrashUploader>& uploader() const { return uploader_; }

 private:
  // proxyMutex_ with its holder, so that crash-time readers never wait on
  // a lock their own thread holds.
  class ProxyLock {
   public:
    void lock();
    void unlock();
    // Fails at once when the calling thread holds the lock, otherwise after
    // `ms` of trying.
    bool try_lock_for_crash(int ms);

   private:
    std::mutex mutex_;
    std::atomic<pid_t> owner_{0};
  };

  std::string launchTime_;
  std::mutex initMutex_;
  std::atomic<bool> initialised_{false};
  std::string crashDir_;
  bool uploadCrash_ = true;
  int32_t maxUploadCount_ = 10;
  std::string uploadUrl_;
  CrashSDKInfo info_;
  std::string selfModule_;
  mutable ProxyLock proxyMutex_;
  std::set<std::shared_ptr<CrashSDKProxy>> proxies_;
  std::shared_ptr<CrashUploader> uploader_;
  std::shared_ptr<CrashCapture> capture_;
  CrashDescInfo lastCrash_;
};

// Makes a proxy of the process's reporter, first initialising the reporter
// with `config` and `info` (whose fields 0 to 5 are replaced by the
// framework's own identity). The proxy already wants "TavoSDK_Lumora".
std::shared_ptr<CrashSDKProxy> CreateCrashSDKProxy(const CrashSDKConfig& config,
                                                   const CrashSDKInfo& info);
// The same with a given reporter.
std::shared_ptr<CrashSDKProxy> CreateCrashSDKProxy(
    const std::shared_ptr<CrashSDK>& sdk,
    const CrashSDKConfig& config,
    const CrashSDKInfo& info);

}  // namespace crash
}  // namespace avbase

#endif  // CRASH_TAVO_CRASH_SDK_IMPL_H_
