/*
 * Answers questions about the host from uname, sysconf, the DMI files under /sys and the
 * os-release file. One answer can be replaced: UIDeviceSystemVersion looks at the override under
 * its mutex before it asks sysctlbyname for the kernel release. The rest keep no state and read
 * their source afresh on each call. A failed lookup shows as an empty string or 0, except in
 * sysctlbyname, which returns -1 with errno set.
 */
#include "platform/foundation/device_info.h"

#include <errno.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <mutex>

namespace platform {
namespace {

// Allocated once and never freed, like the override below, so both stay usable by code that still
// runs while static objects are destroyed at exit.
std::mutex& VersionMutex() {
  static std::mutex* const m = new std::mutex();
  return *m;
}

std::optional<std::string>& VersionOverride() {
  static std::optional<std::string>* const v = new std::optional<std::string>();
  return *v;
}

}  // namespace

int sysctlbyname(const char* name,
                 void* oldp,
                 size_t* oldlenp,
                 const void* newp,
                 size_t newlen) {
  if (!name || !oldlenp) {
    errno = EINVAL;
    return -1;
  }
  if (newp || newlen) {
    errno = EPERM;
    return -1;
  }
  struct utsname uts;
  if (uname(&uts) != 0)
    return -1;
  const char* value;
  if (std::strcmp(name, "hw.machine") == 0) {
    value = uts.machine;
  } else if (std::strcmp(name, "kern.osrelease") == 0) {
    value = uts.release;
  } else if (std::strcmp(name, "kern.osversion") == 0) {
    value = uts.version;
  } else {
    errno = ENOENT;
    return -1;
  }
  // The size counts the terminating zero: "x86_64" needs 7 bytes, and a buffer of 6 gets ENOMEM
  // with nothing copied and *oldlenp unchanged.
  const size_t needed = std::strlen(value) + 1;
  if (!oldp) {
    *oldlenp = needed;
    return 0;
  }
  if (*oldlenp < needed) {
    errno = ENOMEM;
    return -1;
  }
  std::memcpy(oldp, value, needed);
  *oldlenp = needed;
  return 0;
}

std::string UIDeviceSystemVersion() {
  {
    std::lock_guard<std::mutex> lock(VersionMutex());
    if (VersionOverride())
      return *VersionOverride();
  }
  char release[256];
  size_t size = sizeof(release);
  if (sysctlbyname("kern.osrelease", release, &size, nullptr, 0) != 0)
    return "";
  std::string version;
  for (const char* p = release; *p && ((*p >= '0' && *p <= '9') || *p == '.');
       ++p) {
    version += *p;
  }
  return version;
}

void SetSystemVersionForTesting(std::optional<std::string> version) {
  std::lock_guard<std::mutex> lock(VersionMutex());
  VersionOverride() = std::move(version);
}

namespace {

std::string DeviceInfoFirstLineOf(const char* path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\r'))
    line.pop_back();
  return line;
}

}  // namespace

std::string UIDeviceModelName() {
  return DeviceInfoFirstLineOf("/sys/class/dmi/id/product_name");
}

std::string UIDeviceMakerName() {
  return DeviceInfoFirstLineOf("/sys/class/dmi/id/sys_vendor");
}

std::string OsReleaseValue(const std::string& key) {
  std::ifstream in("/etc/os-release");
  if (!in)
    in.open("/usr/lib/os-release");
  std::string line;
  const std::string prefix = key + "=";
  while (std::getline(in, line)) {
    // rfind from position 0 matches only at the start of the line, so the key NAME does not pick
    // up PRETTY_NAME=; the first match wins.
    if (line.rfind(prefix, 0) != 0)
      continue;
    std::string value = line.substr(prefix.size());
    // The length check keeps a lone quote from counting as both ends of a pair.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    return value;
  }
  return "";
}

std::string UIDeviceSystemName() {
  std::string name = OsReleaseValue("NAME");
  if (!name.empty())
    return name;
  struct utsname uts;
  return uname(&uts) == 0 ? std::string(uts.sysname) : std::string();
}

int64_t PhysicalMemoryBytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0)
    return 0;
  // Widened before multiplying, so the product does not overflow where long has 32 bits.
  return static_cast<int64_t>(pages) * page_size;
}

}  // namespace platform
