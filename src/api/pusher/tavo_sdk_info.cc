#include "api/pusher/tavo_sdk_info.h"

#include <algorithm>
#include <mutex>

#include "core/common_params.h"
#include "core/duv_log_adapter.h"
#include "pusher/native_live_pusher.h"

namespace {

std::string BuildValue(const char* key) {
  const avcore::CommonParams::Params info = avcore::CommonParams::BuildInfo();
  const auto it = info.find(key);
  return it == info.end() ? std::string() : it->second;
}

// The log settings in force: one lock orders the setters, which may come
// from any thread (the pusher's setters share them).
struct LogSettings {
  std::mutex mutex;
  int level = -1;  // none set yet
  bool console = true;
  std::string path;
};

LogSettings& Settings() {
  static LogSettings settings;
  return settings;
}

constexpr int kDefaultLevel = 3;

}  // namespace

std::string TavoSDKInfo::version() {
  return TAVO_SDK_VERSION;
}

std::string TavoSDKInfo::buildId() {
  return BuildValue("build_id");
}

std::string TavoSDKInfo::commitId() {
  // The SDK and its core come from one source tree here: one revision.
  const std::string hash = BuildValue("build_git_hash");
  return "kavi_" + hash + "_core_" + hash;
}

std::string TavoSDKInfo::componentName() {
  return "live_pusher_marlo_rtc";
}

std::string TavoSDKInfo::componentId() {
  return "111101";
}

std::string TavoLiveBase::getSDKVersion() {
  return engine::NativeLivePusher::GetSdkVersion();
}

void TavoLiveBase::setLogLevel(int level) {
  level = std::clamp(level, 0, 6);
  LogSettings& s = Settings();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.level == level)
    return;
  s.level = level;
  DuvLogAdapter::SetLevel(LogAdapter::LogAdapterImpl::Instance(), level);
  LogAdapter::LogAdapterImpl::SetConsoleLevel(
      LogAdapter::LogAdapterImpl::Instance(), s.console, level);
}

int TavoLiveBase::logLevel() {
  LogSettings& s = Settings();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.level < 0 ? kDefaultLevel : s.level;
}

void TavoLiveBase::setConsoleEnable(bool enable) {
  LogSettings& s = Settings();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.console = enable;
  LogAdapter::LogAdapterImpl::SetConsoleLevel(
      LogAdapter::LogAdapterImpl::Instance(), enable,
      s.level < 0 ? kDefaultLevel : s.level);
}

void TavoLiveBase::setLogPath(const std::string& path,
                              int maxPartFileSizeInKB) {
  LogSettings& s = Settings();
  std::lock_guard<std::mutex> lock(s.mutex);
  LogAdapter::LogAdapterImpl** slot = LogAdapter::LogAdapterImpl::Instance();
  // The last call wins: a new folder ends the file logging of the old one.
  if (path != s.path)
    DuvLogAdapter::Release(slot);
  s.path = path;
  DuvLogAdapter::Init(slot, path.c_str(), s.level < 0 ? kDefaultLevel : s.level,
                      maxPartFileSizeInKB);
}
