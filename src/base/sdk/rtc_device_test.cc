/*
 * Tests the model tables, the lookup of the running host and the parsing of the version string.
 * The version test overrides a process-wide setting and takes the override away before its last
 * check.
 */
#include "base/sdk/rtc_device.h"

#include <sys/utsname.h>

#include "gtest/gtest.h"
#include "platform/foundation/device_info.h"

namespace {

TEST(RTCDeviceTest, ModelTable) {
  const struct {
    const char* machine;
    long code;
    const char* name;
  } kCases[] = {
      {"iPhone7,2", 14, "iPhone 6"},
      {"iPhone7,1", 13, "iPhone 6 Plus"},
      {"iPhone1,1", 1, "iPhone 1G"},
      {"iPad4,7", 43, "Unknown"},
      {"iPad4,8", 43, "Unknown"},
      {"iPad4,9", 43, "Unknown"},
      {"iPad6,11", 36, "Unknown"},
      {"iPad4,4", 40, "iPad Mini 2G (Wifi)"},
      {"i386", 49, "i386 Simulator"},
      {"x86_64", 50, "x86_64 Simulator"},
      {"iPhone12,1", 0, "Unknown"},
      {"aarch64", 0, "Unknown"},
      {"", 0, "Unknown"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.machine);
    EXPECT_EQ(c.code, RTCDevice::deviceTypeForMachine(c.machine));
    // Feeds the expected code into the second table, so each row covers both lookups; 43 is a
    // valid code that still reads "Unknown".
    EXPECT_EQ(c.name, RTCDevice::stringForDeviceType(c.code));
  }
  // -3 and 51 lie just outside the codes in use, 1 to 50, on either side.
  EXPECT_EQ("Unknown", RTCDevice::stringForDeviceType(-3));
  EXPECT_EQ("Unknown", RTCDevice::stringForDeviceType(51));
}

// The running host is looked up by its machine name, as the device would
// be: a PC reports its architecture.
TEST(RTCDeviceTest, HostMachineMapsThroughTheTable) {
  struct utsname uts;
  ASSERT_EQ(0, uname(&uts));
  // The name comes from uname here and from sysctlbyname inside deviceType, so this also shows
  // that the two agree.
  EXPECT_EQ(RTCDevice::deviceTypeForMachine(uts.machine),
            RTCDevice::deviceType());
  // Hosts of another architecture get only the comparison above.
  if (std::string(uts.machine) == "x86_64") {
    EXPECT_EQ(50, RTCDevice::deviceType());
    EXPECT_EQ("x86_64 Simulator",
              RTCDevice::stringForDeviceType(RTCDevice::deviceType()));
  }
}

TEST(RTCDeviceTest, SystemVersionChecks) {
  const struct {
    const char* version;
    double number;
    bool nine, eleven;
  } kCases[] = {
      {"9.0", 9.0, true, false},  {"12.4.1", 12.4, true, true},
      {"8.4", 8.4, false, false}, {"11", 11.0, true, true},
      {"", 0.0, false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.version);
    platform::SetSystemVersionForTesting(c.version);
    EXPECT_DOUBLE_EQ(c.number, RTCDevice::currentDeviceSystemVersion());
    EXPECT_EQ(c.nine, RTCDevice::isIOS9OrLater());
    EXPECT_EQ(c.eleven, RTCDevice::isIOS11OrLater());
  }
  // Drops the override, so the next read is the host's own version and later tests are unaffected.
  platform::SetSystemVersionForTesting(std::nullopt);
  EXPECT_GT(RTCDevice::currentDeviceSystemVersion(), 0.0)
      << "the kernel release of this machine";
}

}  // namespace
