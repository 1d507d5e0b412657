/*
 * Registers clients for crash capture, records a crash that the capture hands over, and uploads
 * report files either at the crash or at a later start. InitSDK has to run first: it fixes the
 * settings, adopts or creates the capture and works through the crash folder. Install on a proxy
 * then leads to AddProxy, where the first proxy switches the capture on. A crash comes back
 * through OnCrash, which saves the record, calls the interested proxies and then tries the upload.
 * Normal calls and the crashing thread share the set of proxies, so it sits behind ProxyLock,
 * which crash-time code tries for a bounded time.
 */
#include "crash/tavo_crash_sdk_impl.h"

#include <dirent.h>
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string_view>
#include <thread>
#include <vector>

#include "base/rtc_base/secret_redaction.h"
#include "crash/tavo_crash_capture_impl.h"
#include "crash/tavo_crash_log.h"
#include "crash/tavo_darwin_crash_capture.h"
#include "crash/tavo_darwin_crash_file_descriptor.h"
#include "platform/dispatch/thread.h"
#include "platform/foundation/url_session.h"

namespace avbase {
namespace crash {

// ---------------------------------------------------------------- proxy

CrashSDKProxy::CrashSDKProxy(std::shared_ptr<CrashSDK> sdk)
    : sdk_(std::move(sdk)) {}

// Returns the proxy itself so that calls can be chained. shared_from_this needs a shared_ptr that
// already owns the proxy; without one it throws std::bad_weak_ptr.
std::shared_ptr<CrashSDKProxy> CrashSDKProxy::AddFilterModule(
    const std::string& name) {
  if (!name.empty())
    filterModules_.insert(name);
  return shared_from_this();
}

bool CrashSDKProxy::AddBusinessInfo(const std::string& key,
                                    const std::string& value) {
  if (key.empty() || value.empty())
    return false;
  // Masked now: at the crash there is no time (nor heap) to do it, and the
  // report is written to disk and uploaded.
  return businessInfo_.emplace(key, rtc::RedactSecrets(value)).second;
}

void CrashSDKProxy::SetCallback(CrashDescCallback callback) {
  callback_ = std::move(callback);
}

// The flag is set only after AddProxy accepts the proxy, so a refused attempt leaves it false and
// the next call goes the whole way again.
bool CrashSDKProxy::Install() {
  if (installed_.load())
    return true;
  if (!sdk_ || !sdk_->AddProxy(shared_from_this()))
    return false;
  installed_.store(true);
  return true;
}

void CrashSDKProxy::Uninstall() {
  // The exchange lets one call through per installation, so a repeated Uninstall does nothing. The
  // removal also drops the reporter's shared_ptr to this proxy; until then the two keep each other
  // alive.
  if (!installed_.exchange(false))
    return;
  if (sdk_)
    sdk_->RemoveProxy(shared_from_this());
}

// ---------------------------------------------------------------- lock

void CrashSDK::ProxyLock::lock() {
  mutex_.lock();
  owner_.store(platform::CurrentThreadId());
}

void CrashSDK::ProxyLock::unlock() {
  // Cleared while the mutex is still held. After the release, the store could wipe out the id of
  // the next holder, which would then not recognise its own lock.
  owner_.store(0);
  mutex_.unlock();
}

bool CrashSDK::ProxyLock::try_lock_for_crash(int ms) {
  // Calling try_lock on a std::mutex that the same thread owns is undefined behaviour, so the
  // holder is compared first. An owner of 0 means that nobody holds the lock.
  if (owner_.load() == platform::CurrentThreadId())
    return false;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  // The attempt comes before the deadline check, so the lock is tried at least once even when `ms`
  // is 0. The steady clock keeps the wait independent of changes to the system time.
  for (;;) {
    if (mutex_.try_lock()) {
      owner_.store(platform::CurrentThreadId());
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// ---------------------------------------------------------------- reporter

namespace {

// How long crash-time readers try a proxy lock held by another thread.
constexpr int kCrashLockWaitMs = 100;

// Reports kept for a later run at most: the newest by crash time (more are
// removed at start, unless this start uploads more).
constexpr size_t kMaxKeptReports = 10;

// A link is never a report, whatever its name: its target is not ours to
// send or delete.
bool IsRegularFile(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::shared_ptr<CrashSDK> CrashSDK::GetInstance() {
  static std::shared_ptr<CrashSDK> instance = std::make_shared<CrashSDK>();
  return instance;
}

CrashSDK::CrashSDK() = default;
CrashSDK::~CrashSDK() = default;

std::string CrashSDK::SelfModuleName() {
  Dl_info where = {};
  if (!dladdr(reinterpret_cast<void*>(&CrashSDK::SelfModuleName), &where) ||
      !where.dli_fname || !where.dli_fname[0]) {
    return "";
  }
  char self[PATH_MAX] = {};
  char object[PATH_MAX] = {};
  // readlink writes no terminator and returns the length, which is why the string is built with an
  // explicit size. realpath resolves links in the object's path so that two resolved paths are
  // compared.
  const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n > 0 && realpath(where.dli_fname, object) &&
      std::string(object) == std::string(self, static_cast<size_t>(n))) {
    return "";
  }
  std::string name = where.dli_fname;
  const size_t slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

void CrashSDK::SetCaptureForTesting(std::shared_ptr<CrashCapture> capture) {
  capture_ = std::move(capture);
}

void CrashSDK::InitSDK(const CrashSDKConfig& config, const CrashSDKInfo& info) {
  // Tested here without the lock as a quick exit, and again under initMutex_ because another
  // thread may have finished the set-up while this one waited.
  if (initialised_.load())
    return;
  {
    std::lock_guard<std::mutex> lock(initMutex_);
    if (initialised_.load())
      return;
    crashDir_ = config.crashDir;
    uploadCrash_ = config.uploadCrash;
    // Anything below "no limit" sends nothing rather than a negative count.
    maxUploadCount_ = config.maxUploadCount < -1 ? 0 : config.maxUploadCount;
    uploadUrl_ = config.uploadUrl;
    info_ = info;
    selfModule_ = SelfModuleName();

    // The callback keeps a plain `this`, while the capture is also given shared_from_this(). The
    // reporter must therefore already be owned by a shared_ptr when InitSDK runs.
    CrashCallback callback = [this](std::string& module, CrashType type,
                                    CaptureResult result, CrashStackInfo& stack,
                                    std::shared_ptr<CrashFileDescriptor> d) {
      OnCrash(module, type, result, stack, std::move(d));
    };
    auto descriptor = std::make_shared<CrashFileDescriptor>(crashDir_);
    if (capture_) {
      capture_->Init(shared_from_this(), descriptor, std::move(callback));
    } else {
      capture_ = DarwinCrashCapture::Create(shared_from_this(), descriptor,
                                            std::move(callback));
    }
    if (uploadCrash_) {
      uploader_ = std::make_shared<CrashUploader>();
      // Start the session's thread now rather than inside a crash handler.
      if (!uploadUrl_.empty())
        platform::UrlSession::Shared();
    }
    // AddProxy uses capture_ as soon as it sees this flag, so the flag is set only once the
    // capture exists.
    initialised_.store(true);
  }

  char buffer[32] = {};
  const time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  // Local time as 14 digits: 9 March 2026 at 07:05:02 becomes 20260309070502.
  strftime(buffer, sizeof(buffer), "%Y%m%d%H%M%S", &local);
  launchTime_ = buffer;

  parseCrashDescInfo(crashDir_, &lastCrash_);
  checkUploadCrash(crashDir_);
}

bool CrashSDK::AddProxy(const std::shared_ptr<CrashSDKProxy>& proxy) {
  if (!initialised_.load() || !proxy)
    return false;
  std::lock_guard<ProxyLock> lock(proxyMutex_);
  if (proxies_.count(proxy))
    return true;
  // Only the step from no proxy to one installs the capture. If that fails, the set stays empty,
  // so the next proxy to arrive tries the installation again.
  if (proxies_.empty() && !capture_->Install())
    return false;
  proxies_.insert(proxy);
  return true;
}

void CrashSDK::RemoveProxy(const std::shared_ptr<CrashSDKProxy>& proxy) {
  if (!initialised_.load() || !proxy)
    return;
  std::lock_guard<ProxyLock> lock(proxyMutex_);
  // erase returns 0 for a proxy that is not in the set, so a stray removal cannot uninstall the
  // capture a second time.
  if (proxies_.erase(proxy) && proxies_.empty())
    capture_->Uninstall();
}

std::pmr::vector<std::pmr::string> CrashSDK::GetFilterModules(
    std::pmr::memory_resource* memory) const {
  CrashLog(1, "GetFilterModules");
  std::pmr::vector<std::pmr::string> result(memory);
  // Several proxies may name the same module; the search keeps one entry for it. The vector passes
  // its memory resource on to the strings it creates.
  auto add = [&result](const std::string& name) {
    if (std::find(result.begin(), result.end(), std::string_view(name)) !=
        result.end()) {
      CrashLog(1, "proxy's module is added: %s", name.c_str());
      return;
    }
    CrashLog(1, "add proxy's module: %s", name.c_str());
    result.emplace_back(name);
  };
  if (proxyMutex_.try_lock_for_crash(kCrashLockWaitMs)) {
    for (const auto& proxy : proxies_) {
      CrashLog(1, "try add proxy's modules, size=%d",
               static_cast<int>(proxy->filterModules().size()));
      for (const std::string& name : proxy->filterModules())
        add(name);
    }
    proxyMutex_.unlock();
  } else {
    CrashLog(3, "GetFilterModules: proxies busy, using the SDK's own file");
  }
  // The SDK's own shared object, so that crashes in its code are reported
  // whatever the proxies registered.
  if (!selfModule_.empty())
    add(selfModule_);
  CrashLog(1, "GetFilterModules end, size=%d", static_cast<int>(result.size()));
  return result;
}

std::pmr::map<std::pmr::string, std::pmr::string> CrashSDK::GetBusinessInfo(
    std::pmr::memory_resource* memory) const {
  CrashLog(1, "GetBusinessInfo");
  std::pmr::map<std::pmr::string, std::pmr::string> result(memory);
  if (proxyMutex_.try_lock_for_crash(kCrashLockWaitMs)) {
    for (const auto& proxy : proxies_) {
      CrashLog(1, "add proxy's businessinfo, size=%d",
               static_cast<int>(proxy->businessInfo().size()));
      // emplace keeps the value that is already there. The set orders proxies by pointer, so for a
      // key that two of them share, the one at the lower address decides.
      for (const auto& [key, value] : proxy->businessInfo())
        result.emplace(std::pmr::string(key, memory),
                       std::pmr::string(value, memory));
    }
    proxyMutex_.unlock();
  } else {
    CrashLog(3, "GetBusinessInfo: proxies busy, none added");
  }
  CrashLog(1, "GetBusinessInfo end, size=%d", static_cast<int>(result.size()));
  return result;
}

std::string CrashSDK::GetLaunchTime() const {
  return launchTime_;
}

void CrashSDK::checkUploadCrash(const std::string& dir) {
  if (dir.empty())
    return;
  DIR* folder = opendir(dir.c_str());
  if (!folder)
    return;
  std::vector<std::shared_ptr<CrashFileDescriptor>> pending;
  while (dirent* entry = readdir(folder)) {
    const std::string name = entry->d_name;
    // The test for a leading dot drops the two directory entries and hidden files such as the
    // description line. ParseName then decides which of the other names are reports; the rest are
    // neither sent nor removed.
    if (name.empty() || name[0] == '.' || !IsRegularFile(dir + "/" + name))
      continue;
    auto descriptor = std::make_shared<CrashFileDescriptor>(dir);
    if (descriptor->ParseName(name))
      pending.push_back(std::move(descriptor));
  }
  closedir(folder);

  // Newest first: those are sent, and kept when they cannot be.
  std::stable_sort(pending.begin(), pending.end(),
                   [](const auto& a, const auto& b) {
                     return a->GetCrashTime() > b->GetCrashTime();
                   });
  const bool sending = uploadCrash_ && uploader_ && !uploadUrl_.empty();
  // With 12 reports and a limit of 3, n is 3 and kept is 10: the two oldest are deleted, three are
  // sent and seven wait. With a limit of -1, n and kept are both 12 and nothing is deleted. When
  // sending is off, n is 0 and kept is 10.
  size_t n = sending ? pending.size() : 0;
  if (maxUploadCount_ != -1 && static_cast<size_t>(maxUploadCount_) < n)
    n = static_cast<size_t>(maxUploadCount_);
  // What is neither sent now nor among the newest few would wait for ever:
  // the oldest reports beyond the bound are removed.
  const size_t kept = std::max(n, kMaxKeptReports);
  if (pending.size() > kept) {
    CrashLog(2, "%d old crash reports removed, %d kept",
             static_cast<int>(pending.size() - kept), static_cast<int>(kept));
    for (size_t i = kept; i < pending.size(); ++i)
      unlink(pending[i]->GetFullPath().c_str());
    pending.resize(kept);
  }
  // This exit comes after the removal, so the folder stays bounded even when uploading is turned
  // off.
  if (!uploadCrash_ || !uploader_)
    return;
  if (uploadUrl_.empty()) {
    CrashLog(2, "no upload address, reports stay in %s", dir.c_str());
    return;
  }
  // The handler owns a copy of the path because the answer may arrive after this function has
  // returned. Any code other than 200 leaves the file for a later start.
  for (size_t i = 0; i < n; ++i) {
    const std::string path = pending[i]->GetFullPath();
    uploader_->UploadFile(uploadUrl_, pending[i]->GetFileName(), path,
                          [path](const CrashUploader::ResponseData& response) {
                            if (response.code == 200)
                              unlink(path.c_str());
                          });
  }
}

void CrashSDK::OnCrash(std::string& module,
                       CrashType type,
                       CaptureResult result,
                       CrashStackInfo& stack,
                       std::shared_ptr<CrashFileDescriptor> descriptor) {
  // The missing stackId is filled in on a copy, which leaves the capture's own stack data as it
  // was.
  CrashStackInfo info = stack;
  if (info.stackId.empty())
    info.stackId = MakeStackId(info);
  const CrashDescInfo record =
      saveCrashDescInfo(info_.uid, module, info, type, result, *descriptor);
  // A record without a file name or an id ends the handling here: no proxy is called and nothing
  // is uploaded.
  if (record.fileName.empty() || record.crashId.empty())
    return;

  // Callbacks are copied under the lock and run after its release. Install and Uninstall take the
  // same lock, so a callback that used them while it was held would block on its own thread.
  std::vector<CrashDescCallback> callbacks;
  // The crashing thread may hold the lock itself (a crash during proxy
  // registration): then the proxies are not told rather than deadlocking.
  if (proxyMutex_.try_lock_for_crash(kCrashLockWaitMs)) {
    for (const auto& proxy : proxies_) {
      if (proxy->filterModules().count(module))
        callbacks.push_back(proxy->callback());
    }
    proxyMutex_.unlock();
  } else {
    CrashLog(3, "proxies busy at the crash, skip the notification");
  }
  for (const CrashDescCallback& callback : callbacks) {
    if (callback)
      callback(record);
  }

  if (result != kCaptureResultWritten || !uploadCrash_ || !uploader_)
    return;
  if (uploadUrl_.empty()) {
    CrashLog(2, "no upload address, the report stays for a later run");
    return;
  }
  // Blocks the crashing thread until there is an answer or the time-out passes. Without a 200 the
  // file remains, and checkUploadCrash finds it at the next start.
  const CrashUploader::ResponseData response = uploader_->UploadFileSync(
      uploadUrl_, descriptor->GetFileName(), descriptor->GetFullPath(),
      kCrashUploadTimeoutMs);
  CrashLog(2, "crash upload: %lld %s", static_cast<long long>(response.code),
           response.text.c_str());
  if (response.code == 200)
    unlink(descriptor->GetFullPath().c_str());
}

// ---------------------------------------------------------------- creation

std::shared_ptr<CrashSDKProxy> CreateCrashSDKProxy(
    const std::shared_ptr<CrashSDK>& sdk,
    const CrashSDKConfig& config,
    const CrashSDKInfo& info) {
  // Fields not overwritten below, such as uid and appPkgName, come from the caller. On a reporter
  // that is already initialised, InitSDK ignores both config and identity, but the new proxy is
  // still usable.
  CrashSDKInfo identity = info;
  identity.appId = "vantelqora-ios";
  identity.sdkVersion = "1.6.0";
  identity.sdkSubVer = "live_pusher,marlo,rtc";
  identity.sdkBuildId = "27322523";
  identity.sdkBuildTime = "221202105939";
  identity.sdkBuildType = "Lumora";
  auto proxy = std::make_shared<CrashSDKProxy>(sdk);
  sdk->InitSDK(config, identity);
  proxy->AddFilterModule("TavoSDK_Lumora");
  return proxy;
}

std::shared_ptr<CrashSDKProxy> CreateCrashSDKProxy(const CrashSDKConfig& config,
                                                   const CrashSDKInfo& info) {
  return CreateCrashSDKProxy(CrashSDK::GetInstance(), config, info);
}

}  // namespace crash
}  // namespace avbase
