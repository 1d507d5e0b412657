// Facts about the host and the process that the mobile OS hands out through
// sysctl, host_info and the process information: the kernel's record of a
// process (parent, short name, start time, whether a debugger traces it),
// the operating-system version as numbers, the processor type of the build,
// and random bytes.
#ifndef PLATFORM_FOUNDATION_HOST_FACTS_H_
#define PLATFORM_FOUNDATION_HOST_FACTS_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace platform {

// The kernel's record of one process (sysctl KERN_PROC_PID on the mobile OS;
// /proc here).
struct ProcessRecord {
  pid_t pid = 0;
  pid_t parent_pid = 0;
  // The kernel's short name (at most 15 bytes), zero-terminated; raw bytes,
  // not checked as UTF-8.
  char comm[16] = {};
  // Start time since the Unix epoch, at the kernel's tick resolution.
  int64_t start_seconds = 0;
  int64_t start_microseconds = 0;
  // A debugger (or any tracer) is attached.
  bool traced = false;
};

// Fills `record` for process `pid` from /proc/<pid>/stat, /proc/<pid>/comm,
// /proc/<pid>/status and the boot time in /proc/stat. Returns 0, or an
// errno value (ENOENT when there is no such process) with `record` zeroed.
int ReadProcessRecord(pid_t pid, ProcessRecord* record);

// The operating-system version as numbers, read from the leading
// "major.minor.patch" of the kernel release ("6.1.0-18-amd64" → 6, 1, 0);
// missing parts are 0.
struct OperatingSystemVersion {
  int major = 0;
  int minor = 0;
  int patch = 0;
};
OperatingSystemVersion ProcessInfoOperatingSystemVersion();

// Processor types in the mobile OS's numbering (host_info's cpu_type).
inline constexpr int kCpuArchAbi64 = 0x01000000;
inline constexpr int kCpuTypeX86 = 7;
inline constexpr int kCpuTypeArm = 12;
inline constexpr int kCpuTypePowerPC = 18;
inline constexpr int kCpuTypeX86_64 = kCpuTypeX86 | kCpuArchAbi64;
inline constexpr int kCpuTypeArm64 = kCpuTypeArm | kCpuArchAbi64;

// The processor type this code was built for (-1 for one not listed).
int HostCpuType();

// The architecture word of this build as crash reports name it: "x86_64",
// "arm64", "i386", "armv7", or "unknown".
const char* HostArchitectureName();

// Fills `out` with random bytes from the kernel (getrandom), falling back to
// a mix of time and ids when the kernel refuses. Async-signal-safe.
void GetRandomBytes(void* out, size_t size);

}  // namespace platform

#endif  // PLATFORM_FOUNDATION_HOST_FACTS_H_
