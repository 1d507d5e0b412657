// What the host says about itself: the kernel's hardware machine name
// (sysctl "hw.machine" on the mobile OS; uname's machine here, "x86_64" on
// a PC), the kernel's release and build texts and the operating-system
// version.
#ifndef PLATFORM_FOUNDATION_DEVICE_INFO_H_
#define PLATFORM_FOUNDATION_DEVICE_INFO_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// sysctlbyname for the names this system reads: "hw.machine",
// "kern.osrelease" and "kern.osversion" (uname's version text, the kernel
// build). With `oldp` null, stores the size needed (terminating
// zero included) in *oldlenp. Returns 0, or -1 with errno: ENOENT for
// another name, ENOMEM when *oldlenp is too small, EPERM when asked to set.
int sysctlbyname(const char* name,
                 void* oldp,
                 size_t* oldlenp,
                 const void* newp,
                 size_t newlen);

// The system version as the device reports it: here the kernel release up
// to its first character that is neither a digit nor a dot ("6.1.0" for
// "6.1.0-18-amd64").
std::string UIDeviceSystemVersion();

// The machine's model and maker as its firmware names them (DMI
// product_name and sys_vendor); empty when unreadable.
std::string UIDeviceModelName();
std::string UIDeviceMakerName();

// The operating system's name: NAME of /etc/os-release ("Debian GNU/Linux"),
// else the kernel's name from uname ("Linux").
std::string UIDeviceSystemName();

// The value of `key` in /etc/os-release (/usr/lib/os-release when the first
// is missing), quotes removed; empty when absent.
std::string OsReleaseValue(const std::string& key);

// Installed memory in bytes (physical pages × page size); 0 when unknown.
int64_t PhysicalMemoryBytes();

// Tests only: the version UIDeviceSystemVersion reports (nothing: the real
// one again).
void SetSystemVersionForTesting(std::optional<std::string> version);

}  // namespace platform

#endif  // PLATFORM_FOUNDATION_DEVICE_INFO_H_
