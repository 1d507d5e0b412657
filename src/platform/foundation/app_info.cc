/*
 * Holds the host application's bundle record behind a mutex and its active flag in an atomic.
 * Reading the record copies what the host set, then fills an empty folder or executable name from
 * /proc/self/exe.
 */
#include "platform/foundation/app_info.h"

#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

namespace platform {
namespace {

// Allocated once and not freed, so that it stays usable while static objects are destroyed at
// exit.
std::mutex& BundleMutex() {
  static std::mutex* const m = new std::mutex();
  return *m;
}

std::optional<MainBundle>& HostBundle() {
  static auto* const bundle = new std::optional<MainBundle>();
  return *bundle;
}

std::atomic<bool> g_active{true};

// Splits at the last slash: "/opt/app/viewer" gives path "/opt/app" and name "viewer". When the
// executable path is unknown, both stay empty.
void FillDefaults(MainBundle* bundle) {
  const std::string exe = ExecutablePath();
  const size_t slash = exe.rfind('/');
  if (bundle->path.empty())
    bundle->path = slash == std::string::npos ? "" : exe.substr(0, slash);
  if (bundle->executable_name.empty())
    bundle->executable_name =
        slash == std::string::npos ? exe : exe.substr(slash + 1);
}

}  // namespace

MainBundle GetMainBundle() {
  MainBundle bundle;
  {
    std::lock_guard<std::mutex> lock(BundleMutex());
    if (HostBundle())
      bundle = *HostBundle();
  }
  // Works on the local copy after the lock is released, so the stored record keeps its empty
  // fields.
  FillDefaults(&bundle);
  return bundle;
}

void SetMainBundle(MainBundle bundle) {
  std::lock_guard<std::mutex> lock(BundleMutex());
  HostBundle() = std::move(bundle);
}

void ResetMainBundleForTesting() {
  std::lock_guard<std::mutex> lock(BundleMutex());
  HostBundle().reset();
}

std::string ExecutablePath() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf));
  // readlink fills the whole buffer when the path is cut: refuse it rather
  // than hand out a path that names something else.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof(buf))
    return std::string();
  return std::string(buf, static_cast<size_t>(n));
}

bool IsApplicationActive() {
  return g_active.load(std::memory_order_relaxed);
}

void SetApplicationActive(bool active) {
  g_active.store(active, std::memory_order_relaxed);
}

}  // namespace platform
