// The application's common properties (application id and version, device
// id and whatever else the application layer supplies), completed with this
// build's own information, and the folder for crash and cache files. One
// process-wide store, filled once by the application layer and read by the
// crash manager and the reports.
#ifndef CORE_COMMON_PARAMS_H_
#define CORE_COMMON_PARAMS_H_

#include <map>
#include <mutex>
#include <string>

namespace avcore {

class CommonParams {
 public:
  using Params = std::map<std::string, std::string>;

  // The one instance; null only if it could not be allocated.
  static CommonParams* Instance();
  // True once SetParams took a non-empty map.
  static bool IsInitialized();
  // A JSON object of string members in key order. Pairs whose value is not
  // valid UTF-8 are left out.
  static std::string ToJson(const Params& params);
  // "build_git_hash", "build_id", "build_sdk_type", "build_timestamp",
  // "build_version_code", "build_version_name".
  static Params BuildInfo();

  // Replaces all params with `params` plus "build_info" (the JSON text of
  // BuildInfo()). An empty map changes nothing.
  void SetParams(const Params& params);
  // Keeps `path` only when it exists.
  void SetCacheLogPath(const std::string& path);

  std::string GetAppId() const;       // "app_id"
  std::string GetAppVersion() const;  // "app_v"
  std::string GetDeviceId() const;    // "device_id"
  std::string GetCacheLogPath() const;
  Params GetParams() const;

 private:
  CommonParams() = default;
  virtual ~CommonParams() = default;

  std::string Get(const char* key) const;

  // The application layer writes while the crash manager may read.
  mutable std::mutex mutex_;
  Params params_;
  std::string cache_log_path_;
};

}  // namespace avcore

#endif  // CORE_COMMON_PARAMS_H_
