/*
 * Decides whether crash capture may run, sets it up and turns crashes into usage events. Init
 * passes its gates in order (cloud switch, handler already present, common parameters, writable
 * folder), then describes the build to a proxy, installs it and keeps it in `handler_` only on
 * success. A crash in this run reaches OnCrash through a callback holding its own copy of the
 * data, while one from the previous run is read from the reporter just after the install. `mutex_`
 * guards the handler and the parameters. The settings map that supplies the upload address has its
 * own lock.
 */
#include "pusher/crash_manager.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>
#include <utility>

#include "core/cloud_config.h"
#include "core/common_params.h"
#include "core/core_log.h"
#include "core/event_report.h"
#include "crash/tavo_crash_desc_info.h"
#include "crash/tavo_crash_sdk_impl.h"
#include "crash/tavo_crash_types.h"

namespace avcore {
namespace {

constexpr char kBuildType[] = "release";

// Creates `dir` and its missing parents with mode 0700 (crash reports are
// the user's alone).
bool MakeDirs(const std::string& dir) {
  if (dir.empty())
    return false;
  // Starting at 1 skips a leading slash, and going up to dir.size() covers a last part with no
  // slash after it. "/a/b/" makes the calls "/a", "/a/b" and "/a/b/".
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/')
      continue;
    const std::string part = dir.substr(0, pos);
    // EEXIST is normal for parents already there and for the repeated last part of a path ending
    // in a slash.
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
      return false;
  }
  // EEXIST does not say what exists, a plain file gives it too, so the result depends on this last
  // look: a directory, and writable.
  struct stat st;
  return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         access(dir.c_str(), W_OK) == 0;
}

CrashManager::Params WithCrashParams(CrashManager::Params items,
                                     const CrashManager::Params& params) {
  // emplace keeps an entry that is already there, so on a shared key the report item would win
  // over the parameter. The keys are distinct today: eight items and five parameters give 13
  // entries.
  for (const auto& [key, value] : params)
    items.emplace(key, value);
  return items;
}

}  // namespace

CrashManager::CrashManager() = default;

// A null `reporter` acts like the default constructor: Init then falls back to the process's own.
CrashManager::CrashManager(std::shared_ptr<avbase::crash::CrashSDK> reporter)
    : reporter_(std::move(reporter)) {}

CrashManager::~CrashManager() {
  // The handler is moved out under the lock and uninstalled after it is released, so the teardown
  // never runs with `mutex_` held. It is null when no Init succeeded.
  std::shared_ptr<avbase::crash::CrashSDKProxy> handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    handler = std::move(handler_);
    crash_params_.clear();
  }
  if (handler) {
    AVCORE_LOG(LS_INFO) << "uninstall crash handler";
    handler->UninstallForTeardown();
  }
}

std::string CrashManager::AppName(const std::string& sdk_version) {
  std::string name = kCrashAppName;
  // Matches anywhere in the version, but only in these two spellings: "4.4.8-SNAPSHOT" gets the
  // suffix, "4.4.8" and "4.4.8-Snapshot" do not.
  if (sdk_version.find("snapshot") != std::string::npos ||
      sdk_version.find("SNAPSHOT") != std::string::npos) {
    name += "-dev";
  }
  return name;
}

CrashManager::Params CrashManager::CrashReportItems(
    const avbase::crash::CrashDescInfo& crash) {
  // Report values are strings, so the stack summary is turned into JSON text of its own and gets
  // escaped when the outer map is serialised. Equal first indexes, such as 3 and 3, give
  // "module_match_exactly" the value "1"; 2 and 4 give "0".
  const Params stack = {
      {"app_first_index", std::to_string(crash.appFirstIndex)},
      {"module_first_index", std::to_string(crash.moduleFirstIndex)},
      {"stack_deep", std::to_string(crash.stackDeep)},
      {"crash_tag", crash.crashTag},
      {"crash_msg", crash.crashMsg},
      {"stack_id", crash.stackId},
      {"module_match_exactly",
       crash.appFirstIndex == crash.moduleFirstIndex ? "1" : "0"},
  };
  return {
      {"crash_module", crash.crashModule},
      {"crash_time", crash.crashTime},
      {"crash_type", std::to_string(crash.crashType)},
      {"crash_file_name", crash.fileName},
      {"crash_file_path", crash.filePath},
      {"capture_result", std::to_string(crash.captureResult)},
      {"crash_id", crash.crashId},
      {"crash_stack_info", CommonParams::ToJson(stack)},
  };
}

bool CrashManager::installed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return handler_ != nullptr;
}

CrashManager::Params CrashManager::crash_params() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return crash_params_;
}

// The caller shares ownership, so its copy stays valid after the manager is destroyed, though
// uninstalled by then.
std::shared_ptr<avbase::crash::CrashSDKProxy> CrashManager::handler() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return handler_;
}

void CrashManager::Init() {
  // An upload address from the public settings is the application asking
  // for crash capture; a cloud configuration that names the switch still
  // has the last word, so that capture can be turned off remotely.
  const SDKCommonConfig* settings = SDKCommonConfig::Instance();
  const bool upload_set = settings && !settings->crash_upload_url().empty();
  if (!CloudConfigManager::Instance()->GetSdkConfigBool("crash", "sdk_enabled",
                                                        upload_set)) {
    AVCORE_LOG(LS_ERROR) << "cloud config set crash sdk disabled!!!";
    return;
  }
  // Init runs on the application's thread; the lock only keeps two engines
  // from installing at once.
  std::lock_guard<std::mutex> lock(mutex_);
  // A repeated Init on this manager stops here, before the reporter is touched or an event is
  // sent.
  if (handler_) {
    AVCORE_LOG(LS_ERROR) << "already installed crash handler!!!";
    return;
  }
  CommonParams* common = CommonParams::Instance();
  if (!common || !CommonParams::IsInitialized()) {
    AVCORE_LOG(LS_ERROR) << "common instance not initialized!!!";
    return;
  }

  std::string crash_dir;
  const std::string base = common->GetCacheLogPath();
  if (base.empty())
    AVCORE_LOG(LS_ERROR) << "crash dir is null!!!";
  else
    crash_dir = base + "/" + "crash" + "/";
  // A base of "/x" gives "/x/crash/". A folder that is already writable is used as it is and keeps
  // its mode; MakeDirs runs only otherwise. An empty base logs both error lines.
  if (crash_dir.empty() ||
      (access(crash_dir.c_str(), W_OK) != 0 && !MakeDirs(crash_dir))) {
    AVCORE_LOG(LS_ERROR) << "create crash log directory failed!!! "
                         << crash_dir;
    return;
  }

  const Params build_info = CommonParams::BuildInfo();
  // A key missing from the build info yields an empty string.
  auto build_value = [&](const char* key) {
    auto it = build_info.find(key);
    return it == build_info.end() ? std::string() : it->second;
  };
  const std::string app_name = AppName(kCrashSdkVersion);

  avbase::crash::CrashSDKConfig config;
  config.crashDir = crash_dir;
  config.uploadCrash = true;
  config.maxUploadCount = 10;
  if (SDKCommonConfig* settings = SDKCommonConfig::Instance())
    config.uploadUrl = settings->crash_upload_url();
  avbase::crash::CrashSDKInfo info;
  info.appId = app_name;
  info.sdkVersion = kCrashSdkVersion;
  info.sdkSubVer = kBuildType;
  info.sdkBuildId = build_value("build_id");
  info.sdkBuildTime = build_value("build_timestamp");
  info.sdkBuildType = kCrashSdkType;
  info.appPkgName = common->GetAppId();
  info.appVersion = common->GetAppVersion();
  info.uid = common->GetDeviceId();

  // These five entries are used four times: as crash_params(), as business info, in the install
  // event and merged into each crash report.
  const Params params = {
      {"upload_crash", "1"},       {"crash_dir", crash_dir},
      {"itrace_id", app_name},     {"sdk_version", kCrashSdkVersion},
      {"sdk_type", kCrashSdkType},
  };
  const std::string params_json = CommonParams::ToJson(params);
  AVCORE_LOG(LS_INFO) << "crash params: " << params_json;
  crash_params_ = params;

  auto reporter =
      reporter_ ? reporter_ : avbase::crash::CrashSDK::GetInstance();
  auto handler = avbase::crash::CreateCrashSDKProxy(reporter, config, info);
  AVCORE_LOG(LS_INFO) << "AddFilterModule: " << kCrashFilterModule;
  handler->AddFilterModule(kCrashFilterModule);

  const std::string build_info_json = CommonParams::ToJson(build_info);
  AVCORE_LOG(LS_INFO) << "build info map: " << build_info_json;
  // With the type "none", "crash_dir" is stored as "none_crash_dir".
  const std::string prefix = std::string(kCrashSdkType) + "_";
  for (const auto& [key, value] : build_info)
    handler->AddBusinessInfo(prefix + key, value);
  for (const auto& [key, value] : params)
    handler->AddBusinessInfo(prefix + key, value);

  // Everything the callback needs is made now: at the crash it only adds
  // the description.
  auto context = std::make_shared<const CrashContext>(
      CrashContext{params, build_info_json});
  // The lambda owns the context and does not capture `this`, so it stays usable after the manager
  // is gone. It is set before Install so that a crash right after installing already finds it.
  handler->SetCallback([context](const avbase::crash::CrashDescInfo& crash) {
    OnCrash(*context, crash);
  });
  if (!handler->Install()) {
    // Left uninstalled, so that a later Init tries again.
    AVCORE_LOG(LS_ERROR) << "install crash handler failed!!!";
    return;
  }
  // Stored only now, so the destructor uninstalls only what was really installed.
  handler_ = handler;

  // `mutex_` is still held here and is not recursive: code that handles this event on the same
  // thread must not call installed(), crash_params() or handler().
  ReportEvent(kReportKindUsage, kReportSdkCrashInstalled,
              {{"build_info", build_info_json}, {"crash_info", params_json}});
  AVCORE_LOG(LS_INFO) << "install crash handler success!";

  const avbase::crash::CrashDescInfo* last = reporter->GetLastCrashDescInfo();
  // Without both a file name and a crash id the description counts as a normal exit.
  if (last && !last->fileName.empty() && !last->crashId.empty()) {
    const std::string crash_json =
        CommonParams::ToJson(WithCrashParams(CrashReportItems(*last), params));
    ReportEvent(kReportKindUsage, kReportSdkLastExitWithCrash,
                {{"build_info", build_info_json}, {"crash_info", crash_json}});
    AVCORE_LOG(LS_ERROR) << "exit crash last time! " << crash_json;
  } else {
    AVCORE_LOG(LS_INFO) << "exit normally last time";
  }
}

// Static and free of `mutex_`, so a crash on a thread that holds the manager's lock cannot block
// here.
void CrashManager::OnCrash(const CrashContext& context,
                           const avbase::crash::CrashDescInfo& crash) {
  const std::string crash_json = CommonParams::ToJson(
      WithCrashParams(CrashReportItems(crash), context.crash_params));
  // The crashing thread may be inside a report itself: the next start's
  // "sdkLastExitWithCrash" carries the crash then.
  if (!TryReportEvent(kReportKindUsage, kReportSdkCrashCaptured,
                      {{"build_info", context.build_info_json},
                       {"crash_info", crash_json}})) {
    AVCORE_LOG(LS_WARNING) << "event report busy at the crash, skip "
                           << kReportSdkCrashCaptured;
  }
  // Written whether or not the event went out. A captureResult of 0 means success.
  AVCORE_LOG(LS_ERROR) << "find crash "
                       << (crash.captureResult == 0 ? "success" : "failed")
                       << "! " << crash_json;
}

// ------------------------------------------------------------ SDKCommonConfig

namespace {
// Built during static initialisation and not deleted here, so it stays usable while the process
// exits.
SDKCommonConfig* const g_sdk_common_config =
    new (std::nothrow) SDKCommonConfig();
}  // namespace

SDKCommonConfig* SDKCommonConfig::Instance() {
  return g_sdk_common_config;
}

void SDKCommonConfig::Set(const std::string& key, const std::string& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  values_[key] = value;
}

// Replaces the whole map: keys absent from `values` are gone afterwards, and an empty map clears
// everything.
void SDKCommonConfig::SetAll(const Map& values) {
  std::lock_guard<std::mutex> lock(mutex_);
  values_ = values;
}

// Returns a copy made under the lock, so a later Set cannot change it under the caller. A missing
// key and a stored empty string look the same, which is why Init treats an empty upload address as
// none.
std::string SDKCommonConfig::Get(const char* key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = values_.find(key);
  return it == values_.end() ? std::string() : it->second;
}

std::string SDKCommonConfig::sdcard_file_path() const {
  return Get("sdcard_file_path");
}

std::string SDKCommonConfig::package_name() const {
  return Get("package_name");
}

std::string SDKCommonConfig::crash_upload_url() const {
  return Get("crash_upload_url");
}

}  // namespace avcore
