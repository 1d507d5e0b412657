/*
 * Gathers the facts about device, application and process that describe a crash, and formats times
 * into buffers of fixed size. CollectCrashHostFacts calls the getters and returns their results as
 * one struct, so that they are at hand before a crash happens. The device id and this process's
 * record are kept after the first read, the id under a mutex. FormatLocalTime does the time
 * formatting through Out, and FormatLaunchTime and FormatNow wrap it for callers that want a
 * string.
 */
#include "crash/tavo_crash_darwin_utils.h"

#include <string.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <variant>

#include "base/rtc_base/time_utils.h"
#include "crash/tavo_crash_log.h"
#include "platform/foundation/app_info.h"
#include "platform/foundation/device_info.h"
#include "platform/foundation/host_facts.h"
#include "platform/foundation/user_defaults.h"

namespace avbase {
namespace crash {
namespace {

std::mutex& DeviceIdMutex() {
  // Allocated once and never destroyed, so threads still running while the process exits can go on
  // using it.
  static std::mutex* const m = new std::mutex();
  return *m;
}

std::string& DeviceIdCache() {
  static auto* const id = new std::string();
  return *id;
}

std::string SysctlString(const char* name) {
  size_t size = 0;
  // The first call passes no buffer and only learns the size; the second fetches the value.
  if (platform::sysctlbyname(name, nullptr, &size, nullptr, 0) != 0 ||
      size == 0) {
    return std::string();
  }
  std::string value(size, '\0');
  if (platform::sysctlbyname(name, value.data(), &size, nullptr, 0) != 0)
    return std::string();
  // The size may count the terminating NUL, so the string is cut at the first one: seven bytes
  // holding "x86_64" become six characters.
  value.resize(strnlen(value.data(), size));
  return value;
}

std::string InfoValue(const platform::MainBundle& bundle, const char* key) {
  auto it = bundle.info.find(key);
  return it == bundle.info.end() ? std::string() : it->second;
}

// Appends to a fixed buffer, always keeping it terminated.
struct Out {
  char* data;
  size_t size;
  size_t length = 0;

  void Char(char c) {
    // One byte is kept for the terminator: with size 4, three characters are stored and later ones
    // are dropped. The size must be at least 1, because the terminator is written even when
    // nothing fits.
    if (length + 1 < size)
      data[length++] = c;
    data[length] = '\0';
  }
  void Number(long value, int min_digits) {
    char digits[24];
    int n = 0;
    bool negative = value < 0;
    // Negated as unsigned, since the smallest long has no positive counterpart.
    unsigned long v = negative ? -static_cast<unsigned long>(value) : value;
    // Digits are collected lowest first and written out backwards: 7 with min_digits 2 is stored
    // as '7', '0' and comes out as "07". The do-while gives zero its one digit, and padding stops
    // at 20 so that digits cannot overflow.
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v > 0);
    while (n < min_digits && n < 20)
      digits[n++] = '0';
    if (negative)
      Char('-');
    while (n > 0)
      Char(digits[--n]);
  }
};

}  // namespace

void CreateUuidString(char out[37]) {
  unsigned char bytes[16];
  platform::GetRandomBytes(bytes, sizeof(bytes));
  bytes[6] = (bytes[6] & 0x0F) | 0x40;  // version 4
  bytes[8] = (bytes[8] & 0x3F) | 0x80;  // RFC 4122 variant
  static const char kHex[] = "0123456789ABCDEF";
  int o = 0;
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12. The 32 digits, 4 dashes and
    // terminator fill all 37 bytes of out.
    if (i == 4 || i == 6 || i == 8 || i == 10)
      out[o++] = '-';
    out[o++] = kHex[bytes[i] >> 4];
    out[o++] = kHex[bytes[i] & 0x0F];
  }
  out[o] = '\0';
}

std::string CreateUuidString() {
  char text[37];
  CreateUuidString(text);
  return text;
}

std::string GetCrashDeviceId() {
  // Held for the whole lookup, so two first callers cannot each create and store a different id.
  std::lock_guard<std::mutex> lock(DeviceIdMutex());
  std::string& id = DeviceIdCache();
  if (!id.empty())
    return id;
  auto& defaults = platform::UserDefaults::Standard();
  auto stored = defaults.ObjectForKey(kCrashDeviceIdKey);
  // A stored value of another type gives null here and is replaced like a missing one.
  const std::string* text =
      stored ? std::get_if<std::string>(&*stored) : nullptr;
  if (text && !text->empty()) {
    id = *text;
  } else {
    id = CreateUuidString();
    // Written back so that the next start can find the same id.
    defaults.SetObject(kCrashDeviceIdKey, id);
    defaults.Synchronize();
  }
  if (id.empty())
    id = "no device id";
  return id;
}

void ResetCrashDeviceIdForTesting() {
  std::lock_guard<std::mutex> lock(DeviceIdMutex());
  // Only the cached copy goes; the stored id stays, and the next GetCrashDeviceId looks it up
  // again.
  DeviceIdCache().clear();
}

std::string GetHardwareModel() {
  return SysctlString("hw.machine");
}

std::string CpuTypeName(int cpu_type) {
  switch (cpu_type) {
    case platform::kCpuTypeX86:
      return "X86";
    case platform::kCpuTypeArm:
      return "ARM";
    case platform::kCpuTypePowerPC:
      return "PPC";
    case platform::kCpuTypeX86_64:
      return "X86-64";
    case platform::kCpuTypeArm64:
      return "ARM-64";
    default:
      return "unSupport";
  }
}

std::string GetCpuTypeName() {
  return CpuTypeName(platform::HostCpuType());
}

std::string GetOsName() {
  return "Linux";
}

std::string GetOsVersion() {
  const platform::OperatingSystemVersion v =
      platform::ProcessInfoOperatingSystemVersion();
  char text[48];
  snprintf(text, sizeof(text), "%d.%d.%d", v.major, v.minor, v.patch);
  return text;
}

std::string GetOsBuild() {
  return SysctlString("kern.osversion");
}

std::string GetOsDescription() {
  const std::string build = GetOsBuild();
  std::string text = GetOsName() + " " + GetOsVersion();
  if (!build.empty())
    text += " (" + build + ")";
  return text;
}

std::string GetBundleIdentifier() {
  return platform::GetMainBundle().identifier.value_or("");
}

std::string GetAppShortVersion() {
  const platform::MainBundle bundle = platform::GetMainBundle();
  // The presence of the key decides, not its content: an empty short version is returned as it is.
  if (bundle.info.count("CFBundleShortVersionString"))
    return InfoValue(bundle, "CFBundleShortVersionString");
  return InfoValue(bundle, "CFBundleVersion");
}

std::string GetAppBundleVersion() {
  return InfoValue(platform::GetMainBundle(), "CFBundleVersion");
}

std::string GetBundlePath() {
  return platform::GetMainBundle().path;
}

std::string GetExecutablePath() {
  const platform::MainBundle bundle = platform::GetMainBundle();
  // Joins with one slash between the parts; without a path the bare name is returned, not "/name".
  if (bundle.path.empty())
    return bundle.executable_name;
  if (bundle.path.back() == '/')
    return bundle.path + bundle.executable_name;
  return bundle.path + "/" + bundle.executable_name;
}

bool IsAppActive() {
  return platform::IsApplicationActive();
}

// Returns the longest valid UTF-8 start of a 16-byte name that may have no terminator. Decoding
// stops at the first bad or cut-off character and keeps what came before.
std::string DecodeShortProcessName(const char (&comm)[16]) {
  size_t start = 0;
  // A leading UTF-8 byte order mark is skipped and does not become part of the name.
  if (static_cast<unsigned char>(comm[0]) == 0xEF &&
      static_cast<unsigned char>(comm[1]) == 0xBB &&
      static_cast<unsigned char>(comm[2]) == 0xBF) {
    start = 3;
  }
  size_t end = start;
  while (end < 16 && comm[end] != '\0') {
    const unsigned char lead = static_cast<unsigned char>(comm[end]);
    // The lead byte gives the length. 0xC0 and 0xC1 could only begin overlong forms, bytes above
    // 0xF4 lie beyond Unicode's range, and a stray continuation byte matches no case; all of these
    // end the name.
    size_t length;
    if (lead < 0x80)
      length = 1;
    else if ((lead & 0xE0) == 0xC0 && lead >= 0xC2)
      length = 2;
    else if ((lead & 0xF0) == 0xE0)
      length = 3;
    else if ((lead & 0xF8) == 0xF0 && lead <= 0xF4)
      length = 4;
    else
      break;
    // Also keeps the check below inside the array: a three-byte character starting at index 14
    // would need index 16.
    if (end + length > 16)
      break;
    bool valid = true;
    for (size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(comm[end + k]) & 0xC0) != 0x80)
        valid = false;
    }
    if (!valid)
      break;
    end += length;
  }
  return std::string(comm + start, end - start);
}

ProcessRecord ReadProcessRecordOf(int32_t pid) {
  ProcessRecord record;
  record.pid = pid;
  platform::ProcessRecord kernel;
  const int error = platform::ReadProcessRecord(pid, &kernel);
  if (error != 0) {
    CrashLog(1, "Unexpected sysctl error %d: %s", error, strerror(error));
    // After a failed read only pid has been filled in; the other fields keep their defaults.
    return record;
  }
  record.name = DecodeShortProcessName(kernel.comm);
  if (record.name.empty())
    CrashLog(4, "Failed to decode p_comm for pid=%d as UTF-8!", pid);
  record.parentPid = kernel.parent_pid;
  // Widened before the multiplication so that it is done in 64 bits: 3 seconds and 250
  // microseconds give 3000250.
  record.startMicros = static_cast<uint64_t>(kernel.start_seconds) * 1000000u +
                       static_cast<uint64_t>(kernel.start_microseconds);
  return record;
}

const ProcessRecord& GetProcessRecord() {
  // Read at the first call and kept, so a child forked later still sees its parent's record.
  static const ProcessRecord record =
      ReadProcessRecordOf(static_cast<int32_t>(getpid()));
  return record;
}

int32_t GetParentPid() {
  return GetProcessRecord().parentPid;
}

std::string GetProcessNameAndPid() {
  char text[64];
  snprintf(text, sizeof(text), "%s [%d]", GetProcessRecord().name.c_str(),
           GetProcessRecord().pid);
  return text;
}

uint64_t GetLaunchTimeMicros() {
  return GetProcessRecord().startMicros;
}

// Runs of a pattern letter become date fields, quoted text is copied and other characters stand
// for themselves: "yyyy-MM-dd" gives "2024-01-02". Output that does not fit is cut, and the result
// is the length actually stored. It is 0 for a zero size or when localtime_r fails.
size_t FormatLocalTime(int64_t micros,
                       const char* format,
                       char* out,
                       size_t size) {
  Out o{out, size};
  if (size == 0)
    return 0;
  out[0] = '\0';
  int64_t seconds = micros / 1000000;
  int64_t fraction = micros % 1000000;
  // Division rounds towards zero, so times before 1970 leave a negative fraction. For -1
  // microsecond, 0 and -1 become second -1 and fraction 999999.
  if (fraction < 0) {
    fraction += 1000000;
    --seconds;
  }
  const time_t t = static_cast<time_t>(seconds);
  struct tm tm;
  if (!localtime_r(&t, &tm))
    return 0;
  for (const char* p = format; *p;) {
    const char c = *p;
    if (c == '\'') {
      ++p;
      if (*p == '\'') {  // '' is a quote
        o.Char('\'');
        ++p;
        continue;
      }
      // Letters inside quotes are copied without being read as fields; a quote left open runs to
      // the end of the format.
      while (*p && *p != '\'')
        o.Char(*p++);
      if (*p)
        ++p;
      continue;
    }
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) {
      o.Char(c);
      ++p;
      continue;
    }
    // The length of the run picks the width, as in "M" for 1 and "MM" for 01.
    int n = 0;
    while (p[n] == c)
      ++n;
    p += n;
    switch (c) {
      case 'y':
      case 'Y':
        // Only "yy" shortens the year, 2024 to 24; other lengths print it whole, padded with zeros
        // to n digits.
        if (n == 2)
          o.Number((tm.tm_year + 1900) % 100, 2);
        else
          o.Number(tm.tm_year + 1900, n);
        break;
      case 'M':
        o.Number(tm.tm_mon + 1, n >= 2 ? 2 : 1);
        break;
      case 'd':
        o.Number(tm.tm_mday, n >= 2 ? 2 : 1);
        break;
      case 'H':
        o.Number(tm.tm_hour, n >= 2 ? 2 : 1);
        break;
      case 'h':
        // Hours 0 and 12 both show as 12, and 13 shows as 1.
        o.Number(tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12, n >= 2 ? 2 : 1);
        break;
      case 'm':
        o.Number(tm.tm_min, n >= 2 ? 2 : 1);
        break;
      case 's':
        o.Number(tm.tm_sec, n >= 2 ? 2 : 1);
        break;
      case 'S': {
        // The first n digits of the fraction of a second.
        long digits = static_cast<long>(fraction);
        // For a fraction of 1234 microseconds, "SSS" divides three times to get 1 and pads it to
        // "001". Beyond six letters there is no finer value, so zeros follow.
        int shown = n < 6 ? n : 6;
        for (int k = 6; k > shown; --k)
          digits /= 10;
        o.Number(digits, shown);
        for (int k = 6; k < n; ++k)
          o.Char('0');
        break;
      }
      case 'Z': {
        // Seconds east of UTC, written as sign, hours and minutes. The sign is taken off first so
        // the divisions work on a positive number: -12600 gives "-0330".
        long offset = tm.tm_gmtoff;
        o.Char(offset < 0 ? '-' : '+');
        if (offset < 0)
          offset = -offset;
        o.Number(offset / 3600, 2);
        o.Number(offset % 3600 / 60, 2);
        break;
      }
      default:
        // A letter with no meaning here is copied as often as it occurred.
        for (int k = 0; k < n; ++k)
          o.Char(c);
        break;
    }
  }
  return o.length;
}

std::string FormatLaunchTime(const std::string& format) {
  char text[256];
  const uint64_t start = GetLaunchTimeMicros();
  // Whole seconds, as the platform's date from a time interval of seconds.
  FormatLocalTime(static_cast<int64_t>(start / 1000000 * 1000000),
                  format.c_str(), text, sizeof(text));
  return text;
}

std::string FormatNow(const std::string& format) {
  char text[256];
  FormatLocalTime(rtc::TimeUTCMicros(), format.c_str(), text, sizeof(text));
  return text;
}

std::string SafeSubstr(const std::string& text, size_t position, size_t count) {
  // std::string::substr throws when the position lies past the end; this returns an empty string
  // instead. A count that is too large is cut by substr itself.
  if (position >= text.size())
    return std::string();
  return text.substr(position, count);
}

bool ReplaceChar(char* buffer, size_t length, char from, char to) {
  bool replaced = false;
  // Goes by length alone, so it neither stops at a NUL nor needs one.
  for (size_t i = 0; i < length; ++i) {
    if (buffer[i] == from) {
      buffer[i] = to;
      replaced = true;
    }
  }
  return replaced;
}

CrashHostFacts CollectCrashHostFacts() {
  // Load the time zone now: the first localtime_r reads zone files and
  // allocates, which must not happen first inside a crash handler.
  tzset();
  char ignored[64];
  FormatLocalTime(rtc::TimeUTCMicros(), "y", ignored, sizeof(ignored));

  CrashHostFacts facts;
  facts.deviceId = GetCrashDeviceId();
  facts.hardwareModel = GetHardwareModel();
  facts.processNameAndPid = GetProcessNameAndPid();
  facts.executablePath = GetExecutablePath();
  facts.bundleIdentifier = GetBundleIdentifier();
  facts.bundlePath = GetBundlePath();
  facts.appShortVersion = GetAppShortVersion();
  facts.appBundleVersion = GetAppBundleVersion();
  facts.cpuTypeName = GetCpuTypeName();
  facts.osDescription = GetOsDescription();
  facts.parentPid = GetParentPid();
  facts.launchMicros = GetLaunchTimeMicros();
  platform::ProcessRecord kernel;
  // Asked of the kernel again, as ReadProcessRecordOf does not copy this flag. A failed read
  // counts as not traced, and a tracer that attaches later is not noticed.
  facts.traced =
      platform::ReadProcessRecord(getpid(), &kernel) == 0 && kernel.traced;
  return facts;
}

}  // namespace crash
}  // namespace avbase
