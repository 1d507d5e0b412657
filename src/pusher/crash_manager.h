// The pusher's crash manager: installs the crash reporter once, when a
// crash upload address is set or the cloud configuration enables it (a
// cloud configuration that disables it wins), describes this build to it and
// reports three usage events ("sdkCrashInstalled", "sdkCrashCaptured",
// "sdkLastExitWithCrash"). SDKCommonConfig is the process-wide map of SDK
// settings read at initialisation (the crash report address among them).
//
//   auto manager = std::make_shared<avcore::CrashManager>();
//   manager->Init();   // the engine's InitWithConfig, once per engine
//   manager.reset();   // the engine's UnInit: uninstalls
#ifndef PUSHER_CRASH_MANAGER_H_
#define PUSHER_CRASH_MANAGER_H_

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace avbase {
namespace crash {
class CrashSDK;
class CrashSDKProxy;
struct CrashDescInfo;
}  // namespace crash
}  // namespace avbase

namespace avcore {

inline constexpr char kCrashAppName[] = "tavo-livepusher-ios";
inline constexpr char kCrashSdkVersion[] = "4.4.8";
inline constexpr char kCrashSdkType[] = "none";
inline constexpr char kCrashFilterModule[] = "TavoLivePusher";

class CrashManager {
 public:
  using Params = std::map<std::string, std::string>;

  // Uses the process's reporter.
  CrashManager();
  // Uses `reporter` (tests give each case a reporter of its own).
  explicit CrashManager(std::shared_ptr<avbase::crash::CrashSDK> reporter);
  virtual ~CrashManager();

  CrashManager(const CrashManager&) = delete;
  CrashManager& operator=(const CrashManager&) = delete;

  void Init();

  bool installed() const;
  Params crash_params() const;
  // The handler while installed, else null.
  std::shared_ptr<avbase::crash::CrashSDKProxy> handler() const;

  // "tavo-livepusher-ios", with "-dev" for snapshot versions.
  static std::string AppName(const std::string& sdk_version);
  // The eight report entries of a crash description ("crash_stack_info"
  // holding the JSON text of the stack summary).
  static Params CrashReportItems(const avbase::crash::CrashDescInfo& crash);

 private:
  // What the crash callback reads, fixed at Init; shared with the callback
  // so that it never touches the manager itself.
  struct CrashContext {
    Params crash_params;
    std::string build_info_json;
  };
  static void OnCrash(const CrashContext& context,
                      const avbase::crash::CrashDescInfo& crash);

  mutable std::mutex mutex_;
  std::shared_ptr<avbase::crash::CrashSDK> reporter_;
  std::shared_ptr<avbase::crash::CrashSDKProxy> handler_;  // guarded
  Params crash_params_;                                    // guarded
};

class SDKCommonConfig {
 public:
  using Map = std::map<std::string, std::string>;

  // Created when the library is loaded; null only if that allocation
  // failed.
  static SDKCommonConfig* Instance();

  // Nothing in the SDK writes the map: the application layer (or a test)
  // does, before the engine starts.
  void Set(const std::string& key, const std::string& value);
  void SetAll(const Map& values);

  std::string sdcard_file_path() const;  // "sdcard_file_path"
  std::string package_name() const;      // "package_name"
  // Where crash reports are sent ("crash_upload_url"); empty: nowhere.
  std::string crash_upload_url() const;

 private:
  std::string Get(const char* key) const;

  mutable std::mutex mutex_;
  Map values_;
};

}  // namespace avcore

#endif  // PUSHER_CRASH_MANAGER_H_
