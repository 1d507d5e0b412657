// Facts about the device, the operating system, the host application and the
// process for crash report headers and file names. Each function returns a
// value in every case: a fact that cannot be read gives "" or 0.
//
// Crash handlers do not call these: the capture gathers what a report needs
// into CrashHostFacts when it is installed (some of these read files, take
// locks or allocate), and reads that record at the crash.
#ifndef CRASH_TAVO_CRASH_DARWIN_UTILS_H_
#define CRASH_TAVO_CRASH_DARWIN_UTILS_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace avbase {
namespace crash {

// The user-defaults key of the generated crash device identifier.
inline constexpr char kCrashDeviceIdKey[] = "TAVO_CRASH_DEVICEID";

// A new random UUID, upper-case hexadecimal with dashes (36 characters).
std::string CreateUuidString();
// The same into `out` (37 bytes with the terminator). Async-signal-safe.
void CreateUuidString(char out[37]);

// The crash device identifier, computed once per process: the stored
// "TAVO_CRASH_DEVICEID" value, or a new UUID stored there when that is
// missing, not a string or empty ("no device id" when even that fails).
// This platform has no vendor identifier, so the stored value is the
// identifier.
std::string GetCrashDeviceId();
// Tests only: forget the computed identifier.
void ResetCrashDeviceIdForTesting();

std::string GetHardwareModel();         // uname's machine
std::string CpuTypeName(int cpu_type);  // the name table
std::string GetCpuTypeName();           // CpuTypeName of this build's processor
std::string GetOsName();                // "Linux"
std::string GetOsVersion();             // "%d.%d.%d" of the kernel release
std::string GetOsBuild();               // the kernel's version text
// "%s %s (%s)" of name, version and build; "%s %s" without a build.
std::string GetOsDescription();

std::string GetBundleIdentifier();
// "CFBundleShortVersionString", else "CFBundleVersion".
std::string GetAppShortVersion();
std::string GetAppBundleVersion();  // "CFBundleVersion"
std::string GetBundlePath();
std::string GetExecutablePath();  // bundle path joined with the executable
bool IsAppActive();

// The process record, read once on first use.
struct ProcessRecord {
  int32_t pid = 0;
  int32_t parentPid = 0;
  std::string name;  // the kernel's short name as UTF-8; "" when unusable
  uint64_t startMicros = 0;
};
const ProcessRecord& GetProcessRecord();
// The record of `pid`, read now (what GetProcessRecord does once).
ProcessRecord ReadProcessRecordOf(int32_t pid);

int32_t GetParentPid();
std::string GetProcessNameAndPid();  // "%s [%d]", at most 63 bytes
uint64_t GetLaunchTimeMicros();

// The longest prefix of the kernel's 16-byte short name that is valid UTF-8
// (a leading byte-order mark accepted and dropped), stopping at a zero byte.
std::string DecodeShortProcessName(const char (&comm)[16]);

// Date patterns as the platform's date formatter reads them: y (calendar
// year; "Y" is read as "y", since the week-based year puts the last days of
// December into the next year), M, d, H, h, m, s, S (fraction digits), Z
// ("+0800"), text in single quotes; other characters are copied. Local time.
std::string FormatLaunchTime(const std::string& format);
std::string FormatNow(const std::string& format);
// `micros` since the epoch formatted into `out` (always terminated). Returns
// the length. Reads the time zone the process already loaded; takes no
// allocation.
size_t FormatLocalTime(int64_t micros,
                       const char* format,
                       char* out,
                       size_t size);

// The part of `text` from `position` of at most `count` characters; "" when
// `position` is at or past the end.
std::string SafeSubstr(const std::string& text, size_t position, size_t count);
// Replaces every `from` byte among the first `length` with `to`; true when
// any was replaced.
bool ReplaceChar(char* buffer, size_t length, char from, char to);

// Everything a report header needs from this unit, gathered while no crash
// is in progress.
struct CrashHostFacts {
  std::string deviceId;
  std::string hardwareModel;
  std::string processNameAndPid;
  std::string executablePath;
  std::string bundleIdentifier;
  std::string bundlePath;
  std::string appShortVersion;
  std::string appBundleVersion;
  std::string cpuTypeName;
  std::string osDescription;
  int32_t parentPid = 0;
  uint64_t launchMicros = 0;
  bool traced = false;
};
CrashHostFacts CollectCrashHostFacts();

}  // namespace crash
}  // namespace avbase

#endif  // CRASH_TAVO_CRASH_DARWIN_UTILS_H_
