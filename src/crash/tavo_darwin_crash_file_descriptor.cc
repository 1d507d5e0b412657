/*
 * Builds the name of a crash report from the SDK identity and the local crash time, and reads the
 * time back from such a name. MakeName copies fields into fixed stack buffers, shortens them to
 * fit the length limit, joins them and then replaces characters unfit for a path. ParseName takes
 * a finished name instead. Both clear the cached full path, which GetFullPath rebuilds on demand.
 */
#include "crash/tavo_darwin_crash_file_descriptor.h"

#include <string.h>
#include <time.h>

#include <cstdio>

#include "crash/tavo_crash_capture_impl.h"
#include "crash/tavo_crash_log.h"
#include "crash/tavo_crash_types.h"

namespace avbase {
namespace crash {
namespace {

// Counts the closing NUL, so a field holds at most 511 characters.
constexpr size_t kFieldBytes = 512;

// One sanitised field of the name: '_' would shift the fields a reader
// counts, '/' and NUL would leave the crash directory or cut the path.
struct Field {
  char text[kFieldBytes];
  size_t length = 0;

  // Copies by length, so an embedded NUL does not end the value early. Each '_' becomes '-', which
  // keeps the length: "a_b" turns into "a-b". However many were replaced, one warning is logged
  // per call.
  void Take(const std::string& value, const char* label) {
    length = value.size() < kFieldBytes ? value.size() : kFieldBytes - 1;
    memcpy(text, value.data(), length);
    text[length] = '\0';
    bool underscore = false;
    for (size_t i = 0; i < length; ++i) {
      if (text[i] == '_') {
        text[i] = '-';
        underscore = true;
      }
    }
    if (underscore)
      CrashLog(4, "Param(%s) include inValid char: crashSplit(%s)", label, "_");
  }
};

// Works by length because a NUL is one of the characters it has to find.
void ReplaceSpecial(char* name, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    if (name[i] == ' ' || name[i] == '/' || name[i] == '\0')
      name[i] = '-';
  }
}

// Clips the text to the room left and advances by the clipped length, so the position never passes
// the capacity and the subtraction cannot wrap.
void Append(char* out,
            size_t* at,
            size_t capacity,
            const char* text,
            size_t length) {
  if (*at + length > capacity)
    length = capacity - *at;
  memcpy(out + *at, text, length);
  *at += length;
}

}  // namespace

CrashFileDescriptor::CrashFileDescriptor(std::string directory)
    : directory_(std::move(directory)) {
  // Room for any name MakeName makes, so that a crash handler does not
  // allocate.
  fileName_.reserve(kMaxFileNameBytes + 1);
  // The directory, one separator and the longest name fit, with one byte to spare.
  fullPath_.reserve(directory_.size() + kMaxFileNameBytes + 2);
}

CrashFileDescriptor::~CrashFileDescriptor() = default;

bool CrashFileDescriptor::ParseName(const std::string& name) {
  // The name is kept even when no time can be read from it; the result tells only whether the
  // parse worked.
  fileName_ = name;
  fullPath_.clear();
  return parseCrashTime(this, name, "_", 4);
}

void CrashFileDescriptor::MakeName(int64_t crash_time,
                                   const CrashDumpInfoProvider& provider) {
  crashTime_ = crash_time;
  const time_t t = static_cast<time_t>(crash_time);
  struct tm tm = {};
  localtime_r(&t, &tm);
  const CrashSDKInfo& info = provider.GetSDKInfo();

  // The upload version as getUploadVersion would make it, without storing
  // it into the provider's record.
  Field upload, build_time, uid, sub_ver;
  if (!info.uploadVersion.empty()) {
    upload.Take(info.uploadVersion, "sdkInfo.getUploadVersion()");
  } else {
    // Joins "1.6.0" and "Lumora" to "1.6.0-Lumora"; without a build type the dash is left out as
    // well.
    char joined[kFieldBytes];
    snprintf(joined, sizeof(joined), "%s%s%s", info.sdkVersion.c_str(),
             info.sdkBuildType.empty() ? "" : "-", info.sdkBuildType.c_str());
    upload.Take(joined, "sdkInfo.getUploadVersion()");
  }
  build_time.Take(info.sdkBuildTime, "sdkInfo.sdkBuildTime");
  uid.Take(info.uid, "sdkInfo.uid");
  sub_ver.Take(info.sdkSubVer, "sdkInfo.sdkSubVer");

  char stamp[64];
  const int stamp_length = snprintf(
      stamp, sizeof(stamp), "%4d%02d%02d%02d%02d%02d", tm.tm_year + 1900,
      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);

  // Over-long names are cut field by field, the uid first, so that the time
  // stamp (field 4) and the ".crash" ending always survive.
  size_t app_length =
      info.appId.size() < kFieldBytes ? info.appId.size() : kFieldBytes - 1;
  // The parts that are never cut: four underscores, the 14 digits of the stamp, "_0_" and
  // ".crash", 27 bytes in all. That leaves 228 of 255 for the five other fields.
  const size_t fixed = 4 + static_cast<size_t>(stamp_length) + 3 + 6;
  // The order here is the order of sacrifice, from the uid to the app id.
  size_t* cuttable[] = {&uid.length, &sub_ver.length, &build_time.length,
                        &upload.length, &app_length};
  size_t total = fixed;
  for (size_t* length : cuttable)
    total += *length;
  for (size_t* length : cuttable) {
    if (total <= kMaxFileNameBytes)
      break;
    // Takes the whole excess from this field, or all of the field if that is not enough. With a
    // total of 486 and a 400-byte uid, the excess of 231 leaves 169 bytes of uid and the loop
    // stops at the next field.
    const size_t cut = total - kMaxFileNameBytes < *length
                           ? total - kMaxFileNameBytes
                           : *length;
    *length -= cut;
    total -= cut;
  }

  char name[kMaxFileNameBytes + 1] = {};
  size_t at = 0;
  Append(name, &at, kMaxFileNameBytes, info.appId.data(), app_length);
  Append(name, &at, kMaxFileNameBytes, "_", 1);
  Append(name, &at, kMaxFileNameBytes, upload.text, upload.length);
  Append(name, &at, kMaxFileNameBytes, "_", 1);
  Append(name, &at, kMaxFileNameBytes, build_time.text, build_time.length);
  Append(name, &at, kMaxFileNameBytes, "_", 1);
  Append(name, &at, kMaxFileNameBytes, uid.text, uid.length);
  Append(name, &at, kMaxFileNameBytes, "_", 1);
  Append(name, &at, kMaxFileNameBytes, stamp,
         static_cast<size_t>(stamp_length));
  Append(name, &at, kMaxFileNameBytes, "_0_", 3);
  Append(name, &at, kMaxFileNameBytes, sub_ver.text, sub_ver.length);
  Append(name, &at, kMaxFileNameBytes, ".crash", 6);
  // Runs on the joined name, so it also covers the app id, which is copied straight from the
  // provider's record.
  ReplaceSpecial(name, at);
  fileName_.assign(name, at);
  // Without this, GetFullPath would go on returning the path of the previous name.
  fullPath_.clear();
}

std::string CrashFileDescriptor::PathSeparator() const {
  return "/";
}

// The reference points at the cached member, so its text changes once a new name is made or parsed
// and the path is requested again.
const std::string& CrashFileDescriptor::GetFullPath() {
  if (fullPath_.empty() && !fileName_.empty()) {
    fullPath_.append(directory_);
    fullPath_.append(PathSeparator());
    fullPath_.append(fileName_);
  }
  return fullPath_;
}

}  // namespace crash
}  // namespace avbase
