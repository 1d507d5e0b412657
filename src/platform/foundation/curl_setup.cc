#include "platform/foundation/curl_setup.h"

#include <curl/curl.h>

#include <mutex>

namespace platform {

namespace {

std::mutex& CaMutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}

// Never destroyed: transfers may still read it while the process exits.
std::string& CaFileLocked() {
  static std::string* path = new std::string;
  return *path;
}

}  // namespace

void EnsureCurlInitialized() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void SetTlsCaFile(const std::string& path) {
  std::lock_guard<std::mutex> lock(CaMutex());
  CaFileLocked() = path;
}

std::string TlsCaFile() {
  std::lock_guard<std::mutex> lock(CaMutex());
  return CaFileLocked();
}

}  // namespace platform
