// The hardware model the code runs on, as a small code from a fixed table of
// machine names, its display name, and the operating-system version. On a
// desktop host the machine name is the processor architecture, so the
// answer is one of the simulator entries ("x86_64" is 50) or 0.
#ifndef BASE_SDK_RTC_DEVICE_H_
#define BASE_SDK_RTC_DEVICE_H_

#include <string>

class RTCDevice {
 public:
  // The code of the running hardware; 0 when the machine name is not in the
  // table or cannot be read.
  static long deviceType();
  // "Unknown" for codes without a name of their own.
  static std::string stringForDeviceType(long device_type);
  // The leading number of the system version ("12.4.1" gives 12.4).
  static double currentDeviceSystemVersion();
  static bool isIOS9OrLater();
  static bool isIOS11OrLater();

  // The table lookup behind deviceType.
  static long deviceTypeForMachine(const std::string& machine);
};

#endif  // BASE_SDK_RTC_DEVICE_H_
