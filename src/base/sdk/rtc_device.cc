/*
 * Maps the system's machine name to a numeric code and a code to a display name, by linear search
 * through two constant tables. deviceType reads the name and hands it to deviceTypeForMachine;
 * callers pass the resulting code to stringForDeviceType themselves. The version checks are
 * independent of the tables and parse the version string anew on each call.
 */
#include "base/sdk/rtc_device.h"

#include <charconv>
#include <memory>

#include "platform/foundation/device_info.h"

namespace {

struct Model {
  const char* identifier;
  long code;
};

// Names may share a code (iPad4,7 to iPad4,9 are all 43), and codes do not follow row order:
// iPad6,11 is 36. The codes are the link to kNames and are returned to callers, so a new row must
// not renumber old ones.
constexpr Model kModels[] = {
    {"iPhone1,1", 1},  {"iPhone1,2", 2},  {"iPhone2,1", 3},  {"iPhone3,1", 4},
    {"iPhone3,3", 5},  {"iPhone4,1", 6},  {"iPhone5,1", 7},  {"iPhone5,2", 8},
    {"iPhone5,3", 9},  {"iPhone5,4", 10}, {"iPhone6,1", 11}, {"iPhone6,2", 12},
    {"iPhone7,1", 13}, {"iPhone7,2", 14}, {"iPhone8,1", 15}, {"iPhone8,2", 16},
    {"iPod1,1", 17},   {"iPod2,1", 18},   {"iPod3,1", 19},   {"iPod4,1", 20},
    {"iPod5,1", 21},   {"iPad1,1", 22},   {"iPad2,1", 23},   {"iPad2,2", 24},
    {"iPad2,3", 25},   {"iPad2,4", 26},   {"iPad2,5", 27},   {"iPad2,6", 28},
    {"iPad2,7", 29},   {"iPad3,1", 30},   {"iPad3,2", 31},   {"iPad3,3", 32},
    {"iPad3,4", 33},   {"iPad3,5", 34},   {"iPad3,6", 35},   {"iPad4,1", 38},
    {"iPad4,2", 39},   {"iPad4,4", 40},   {"iPad4,5", 41},   {"iPad4,6", 42},
    {"iPad4,7", 43},   {"iPad4,8", 43},   {"iPad4,9", 43},   {"iPad5,1", 44},
    {"iPad5,2", 44},   {"iPad6,3", 45},   {"iPad6,4", 45},   {"iPad6,7", 46},
    {"iPad6,8", 46},   {"iPad6,11", 36},  {"iPad6,12", 36},  {"iPad7,1", 47},
    {"iPad7,2", 47},   {"iPad7,3", 48},   {"iPad7,4", 48},   {"iPad7,5", 37},
    {"iPad7,6", 37},   {"i386", 49},      {"x86_64", 50},
};
// Adding or losing a row fails the build until the count is changed too.
static_assert(sizeof(kModels) / sizeof(kModels[0]) == 59);

struct Name {
  long code;
  const char* name;
};

// Codes 36, 37 and 42 to 48 have no row, so stringForDeviceType answers "Unknown" although kModels
// assigns them.
constexpr Name kNames[] = {
    {1, "iPhone 1G"},
    {2, "iPhone 3G"},
    {3, "iPhone 3GS"},
    {4, "iPhone 4"},
    {5, "iPhone 4 Verizon"},
    {6, "iPhone 4S"},
    {7, "iPhone 5 (GSM)"},
    {8, "iPhone 5 (GSM+CDMA)"},
    {9, "iPhone 5C (GSM)"},
    {10, "iPhone 5C (GSM+CDMA)"},
    {11, "iPhone 5S (GSM)"},
    {12, "iPhone 5S (GSM+CDMA)"},
    {13, "iPhone 6 Plus"},
    {14, "iPhone 6"},
    {15, "iPhone 6S"},
    {16, "iPhone 6S Plus"},
    {17, "iPod Touch 1G"},
    {18, "iPod Touch 2G"},
    {19, "iPod Touch 3G"},
    {20, "iPod Touch 4G"},
    {21, "iPod Touch 5G"},
    {22, "iPad"},
    {23, "iPad 2 (WiFi)"},
    {24, "iPad 2 (GSM)"},
    {25, "iPad 2 (CDMA)"},
    {26, "iPad 2 (WiFi) 2"},
    {27, "iPad Mini (WiFi)"},
    {28, "iPad Mini (GSM)"},
    {29, "iPad Mini (GSM+CDMA)"},
    {30, "iPad 3 (WiFi)"},
    {31, "iPad 3 (GSM+CDMA)"},
    {32, "iPad 3 (GSM)"},
    {33, "iPad 4 (WiFi)"},
    {34, "iPad 4 (GSM)"},
    {35, "iPad 4 (GSM+CDMA)"},
    {38, "iPad Air (WiFi)"},
    {39, "iPad Air (Cellular)"},
    {40, "iPad Mini 2G (Wifi)"},
    {41, "iPad Mini 2G (Cellular)"},
    {49, "i386 Simulator"},
    {50, "x86_64 Simulator"},
};

}  // namespace

// The whole name must match, including case; a model missing from the table gives 0, which no row
// uses.
long RTCDevice::deviceTypeForMachine(const std::string& machine) {
  for (const Model& m : kModels) {
    if (machine == m.identifier)
      return m.code;
  }
  return 0;
}

long RTCDevice::deviceType() {
  size_t size = 0;
  // With a null buffer the call only reports the size needed. A size of 0 is refused because the
  // terminator is later written at size - 1.
  if (platform::sysctlbyname("hw.machine", nullptr, &size, nullptr, 0) != 0 ||
      size == 0) {
    return 0;
  }
  std::unique_ptr<char[]> machine(new char[size]);
  if (platform::sysctlbyname("hw.machine", machine.get(), &size, nullptr, 0) !=
      0) {
    return 0;
  }
  // The name might not be terminated if it changed between the two calls.
  machine[size - 1] = '\0';
  return deviceTypeForMachine(machine.get());
}

std::string RTCDevice::stringForDeviceType(long device_type) {
  for (const Name& n : kNames) {
    if (n.code == device_type)
      return n.name;
  }
  return "Unknown";
}

double RTCDevice::currentDeviceSystemVersion() {
  // Read like a number: "12.4.1" stops at the second dot. from_chars does
  // not depend on the locale's decimal separator.
  const std::string version = platform::UIDeviceSystemVersion();
  // Stays 0 when the text does not begin with a number, since from_chars then leaves it untouched;
  // both version checks are false in that case.
  double value = 0;
  std::from_chars(version.data(), version.data() + version.size(), value);
  return value;
}

bool RTCDevice::isIOS9OrLater() {
  // Compares the parsed decimal, where "12.10" would read as 12.1. That does no harm for
  // whole-number limits: 8.4 fails and 9.0 passes.
  return currentDeviceSystemVersion() >= 9.0;
}

bool RTCDevice::isIOS11OrLater() {
  return currentDeviceSystemVersion() >= 11.0;
}
