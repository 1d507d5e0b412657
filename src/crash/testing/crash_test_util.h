// Test doubles of the crash capture's peers: a provider with settable
// identity, filter modules and business information, and a recorder of the
// crash module's log lines.
#ifndef CRASH_TESTING_CRASH_TEST_UTIL_H_
#define CRASH_TESTING_CRASH_TEST_UTIL_H_

#include <stdlib.h>
#include <time.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "crash/tavo_crash_log.h"
#include "crash/tavo_crash_types.h"

namespace avbase {
namespace crash {
namespace test {

class FakeProvider : public CrashDumpInfoProvider {
 public:
  FakeProvider() {
    info.appId = "vantelqora-ios";
    info.sdkVersion = "1.6.0";
    info.sdkSubVer = "live_pusher,marlo,rtc";
    info.sdkBuildId = "27322523";
    info.sdkBuildTime = "221202105939";
    info.sdkBuildType = "Lumora";
    info.appPkgName = "com.example.app";
    info.appVersion = "3.1";
    info.uid = "device-1";
  }

  const CrashSDKInfo& GetSDKInfo() const override { return info; }
  const std::string& GetCrashDir() const override { return dir; }
  std::pmr::vector<std::pmr::string> GetFilterModules(
      std::pmr::memory_resource* memory) const override {
    std::pmr::vector<std::pmr::string> list(memory);
    for (const std::string& f : filters)
      list.emplace_back(f);
    return list;
  }
  std::pmr::map<std::pmr::string, std::pmr::string> GetBusinessInfo(
      std::pmr::memory_resource* memory) const override {
    std::pmr::map<std::pmr::string, std::pmr::string> map(memory);
    for (const auto& [k, v] : business)
      map.emplace(k, v);
    return map;
  }
  std::string GetLaunchTime() const override { return ""; }

  CrashSDKInfo info;
  std::string dir;
  std::vector<std::string> filters = {"TavoLivePusher"};
  std::map<std::string, std::string> business;
};

// Records the crash module's log lines while it exists.
class CrashLogRecorder {
 public:
  CrashLogRecorder() { CrashLogger::Instance().SetSink(&Sink, this); }
  ~CrashLogRecorder() { CrashLogger::Instance().SetSink(nullptr, nullptr); }

  int Count(const std::string& text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const std::string& line : lines_)
      n += line.find(text) != std::string::npos;
    return n;
  }
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  static void Sink(void* self, int32_t level, const char*, const char* text) {
    auto* recorder = static_cast<CrashLogRecorder*>(self);
    std::lock_guard<std::mutex> lock(recorder->mutex_);
    recorder->lines_.push_back(std::to_string(level) + " " + text);
  }

  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Sets the process's time zone for the object's life (POSIX rules, so no
// zone files are needed).
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = getenv("TZ"))
      previous_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (previous_)
      setenv("TZ", previous_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> previous_;
};

}  // namespace test
}  // namespace crash
}  // namespace avbase

#endif  // CRASH_TESTING_CRASH_TEST_UTIL_H_
