// The cloud configuration client: once per process it asks the configuration
// service for per-device and per-version switches, keeps the answer in a
// cache file so the next start has it at once, and serves typed values.
//
//   auto* cc = avcore::CloudConfigManager::Instance();
//   cc->Init(0, cache_dir);
//   auto params = avcore::CloudConfigManager::MakeDefaultRequestParams();
//   cc->Fetch(params, /*detach=*/true, /*timeout_ms=*/300, /*wait=*/true);
//   bool on = cc->GetSdkConfigBool("crash", "sdk_enabled", false);
#ifndef CORE_CLOUD_CONFIG_H_
#define CORE_CLOUD_CONFIG_H_

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace avcore {

inline constexpr char kCloudConfigPath[] =
    "/configservice/v2/getLivePushConfig";
inline constexpr char kCloudConfigCacheFile[] = "cloud_config_cache_v2.dat";
inline constexpr char kCloudConfigReport[] = "cloudConfig";
// Answers this large or larger are ignored.
inline constexpr int64_t kCloudConfigMaxSize = 10 * 1024 * 1024;

struct CloudConfigRequestParams {
  std::string client_appid;
  std::string sdk_version;
  std::string brand_name;
  std::string device_name;
  std::string os_name;
  std::string os_version;
  std::string device_id;
  std::string session;
  std::string url;
  std::string host;
};

// The body the service expects: the ten parameters as a compact JSON object
// in the service's key order.
std::string CloudConfigRequestBody(const CloudConfigRequestParams& params);
// 40 lowercase hex digits from a Park-Miller generator seeded at random.
std::string MakeCloudConfigSession();

// A synchronous HTTP exchange: the status and, for 200, the body. A URL
// that is not http(s) gives 400 "bad request, invalid url"; a transport
// failure, or no answer within `timeout_ms` in all, 400 "callfailed, error
// != nil".
struct HttpResult {
  int status = 0;
  std::string text;
};
// A server that accepts and never answers must not hold the process's one
// configuration request (and a waiting start) forever.
inline constexpr int64_t kCloudConfigRequestTimeoutMs = 15000;
HttpResult CloudConfigHttpRequest(
    const std::string& url,
    int method,  // 1 POST, else GET
    const std::map<std::string, std::string>& headers,
    const std::string& body,
    int64_t timeout_ms = kCloudConfigRequestTimeoutMs);

class CloudConfigManager {
 public:
  // The one client. Never destroyed: a detached worker may still use it
  // while the process exits.
  static CloudConfigManager* Instance();

  // The service endpoints (scheme and host, no path) are deployment values.
  // With none configured for the chosen environment no request is made and
  // the cached (or default) values stay in force. Call before Init.
  static void SetServiceEndpoints(const std::string& production,
                                  const std::string& prerelease);

  static CloudConfigRequestParams MakeDefaultRequestParams();

  // Environment 0 production, 1 pre-release. Loads the cache file from
  // `cache_dir` (which ends in "/", or is empty). Only the first call acts.
  bool Init(int environment, const std::string& cache_dir);
  // Starts the one request of the process (later calls do nothing). With
  // `wait` and no cache loaded, waits for the answer up to `timeout_ms`.
  bool Fetch(const CloudConfigRequestParams& params,
             bool detach,
             int32_t timeout_ms,
             bool wait);

  bool GetBool(const std::string& module, const std::string& key, bool def);
  int32_t GetInt(const std::string& module,
                 const std::string& key,
                 int32_t def);
  bool GetDeviceConfigBool(const std::string& key, bool def);
  int32_t GetDeviceConfigInt(const std::string& key, int32_t def);
  // "sdk_config" with the key prefix + "_" + key.
  bool GetSdkConfigBool(const std::string& prefix,
                        const std::string& key,
                        bool def);

  // The URL requests go to; empty when no endpoint is configured.
  std::string url() const;
  bool cache_loaded() const;

  // Tests: forget everything (endpoints, document, the once-per-process
  // request), so one process can play several process lifetimes. Waits for
  // a worker still running.
  static void ResetForTesting();

 private:
  struct Document;
  struct State;

  CloudConfigManager();
  ~CloudConfigManager() = delete;

  // Parses `text` and, when it is an accepted document, puts it in force
  // (and writes the cache when asked). A rejected text leaves the document
  // in force untouched.
  bool Parse(const std::string& text, bool write_cache);
  void WriteCache(const std::string& text);
  static void RunWorker(CloudConfigManager* self,
                        std::string known_text,
                        std::string url,
                        CloudConfigRequestParams params,
                        std::shared_ptr<State> state);
  template <typename T, typename Read>
  T Get(const std::string& module,
        const std::string& key,
        T def,
        int json_type,
        Read read);

  mutable std::mutex mutex_;
  bool is_inited_ = false;              // guarded by mutex_
  bool wait_for_result_ = false;        // guarded by mutex_
  bool cache_loaded_ = false;           // guarded by mutex_
  std::string url_;                     // guarded by mutex_
  std::string cache_dir_;               // guarded by mutex_
  std::shared_ptr<Document> document_;  // guarded by mutex_
  std::string current_text_;            // guarded by mutex_
  CloudConfigRequestParams params_;     // guarded by mutex_
  std::shared_ptr<State> worker_;       // guarded by mutex_
};

}  // namespace avcore

#endif  // CORE_CLOUD_CONFIG_H_
