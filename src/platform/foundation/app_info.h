// What the mobile OS knows about the host application: its main bundle
// (identifier, information dictionary, folder, executable) and whether it is
// active. A desktop process has no bundle, so the host may fill the record;
// by default the bundle is the executable's folder.
#ifndef PLATFORM_FOUNDATION_APP_INFO_H_
#define PLATFORM_FOUNDATION_APP_INFO_H_

#include <map>
#include <optional>
#include <string>

namespace platform {

struct MainBundle {
  // The bundle identifier; none by default.
  std::optional<std::string> identifier;
  // The information dictionary ("CFBundleShortVersionString",
  // "CFBundleVersion", ...); empty by default.
  std::map<std::string, std::string> info;
  // The bundle's folder: by default the folder of the executable.
  std::string path;
  // The executable's file name inside `path` (the "CFBundleExecutable"
  // value): by default the file name of /proc/self/exe.
  std::string executable_name;
};

// The record the host set, else the defaults above.
MainBundle GetMainBundle();

// Replaces the record (the host application's facts). Empty `path` or
// `executable_name` keep their defaults.
void SetMainBundle(MainBundle bundle);

// Tests only: back to the defaults.
void ResetMainBundleForTesting();

// The running executable's absolute path (/proc/self/exe), "" when the
// kernel does not tell.
std::string ExecutablePath();

// The application state: active unless the host says otherwise.
bool IsApplicationActive();
void SetApplicationActive(bool active);

}  // namespace platform

#endif  // PLATFORM_FOUNDATION_APP_INFO_H_
