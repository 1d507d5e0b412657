/*
 * Keeps the process-wide parameters, a map of strings, and the cache log path behind one mutex,
 * and hands out copies. SetParams replaces the whole map, adds the build details as nested JSON,
 * and then raises the flag that IsInitialized reads without the lock.
 */
#include "core/common_params.h"

#include <sys/stat.h>

#include <atomic>
#include <new>

#include "core/build_info.h"
#include "core/duv_log.h"
#include "core/json_value.h"

namespace avcore {
namespace {

std::atomic<bool> g_initialized{false};

}  // namespace

// A failed allocation gives null, and the static keeps that null for later calls.
CommonParams* CommonParams::Instance() {
  // Never destroyed: reports may still read it while the process exits.
  static CommonParams* const instance = new (std::nothrow) CommonParams();
  return instance;
}

bool CommonParams::IsInitialized() {
  return g_initialized.load();
}

// Takes no lock, so SetParams can call it while holding mutex_. The result is empty when the JSON
// root or its text cannot be made.
std::string CommonParams::ToJson(const Params& params) {
  avbase::JsonValue* root = avbase::JsonValueInitObject();
  if (!root)
    return std::string();
  avbase::JsonObject* object = avbase::JsonValueGetObject(root);
  for (const auto& [key, value] : params)
    avbase::JsonObjectSetString(object, key.c_str(), value.c_str());
  std::string json;
  if (char* text = avbase::JsonSerialize(root)) {
    json = text;
    avbase::JsonFreeString(text);
  }
  avbase::JsonValueFree(root);
  return json;
}

CommonParams::Params CommonParams::BuildInfo() {
  return {
      {"build_git_hash", TAVO_BUILD_GIT_HASH},
      {"build_id", TAVO_BUILD_ID},
      {"build_sdk_type", "none"},
      {"build_timestamp", TAVO_BUILD_TIMESTAMP},
      {"build_version_code", "none"},
      {"build_version_name", TAVO_BUILD_VERSION_NAME},
  };
}

// An empty map is refused and leaves the earlier parameters and the flag as they were.
void CommonParams::SetParams(const Params& params) {
  if (params.empty()) {
    DUV_LOG_STREAM(rtc::LS_ERROR) << "params null!!!";
    return;
  }
  std::string json;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    params_ = params;
    // Set after the copy, so it overrides a "build_info" from the caller.
    params_["build_info"] = ToJson(BuildInfo());
    json = ToJson(params_);
  }
  DUV_LOG_STREAM(rtc::LS_INFO) << "common params: " << json;
  g_initialized.store(true);
}

// A path that does not exist is ignored and the earlier one stays; nothing is created.
void CommonParams::SetCacheLogPath(const std::string& path) {
  struct stat st;
  if (path.empty() || stat(path.c_str(), &st) != 0)
    return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    cache_log_path_ = path;
  }
  DUV_LOG_STREAM(rtc::LS_INFO) << "set cache log path: " << path;
}

// An absent key and an empty value look the same to the caller.
std::string CommonParams::Get(const char* key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = params_.find(key);
  return it == params_.end() ? std::string() : it->second;
}

std::string CommonParams::GetAppId() const {
  return Get("app_id");
}

std::string CommonParams::GetAppVersion() const {
  return Get("app_v");
}

std::string CommonParams::GetDeviceId() const {
  return Get("device_id");
}

std::string CommonParams::GetCacheLogPath() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cache_log_path_;
}

CommonParams::Params CommonParams::GetParams() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return params_;
}

}  // namespace avcore
