// Facts about the process and the device for the pusher's reports and for
// applications: CPU and memory use, identifiers, model, system version,
// clock and address.
#ifndef API_PUSHER_TAVO_LIVE_PUSHER_HARDWARE_INFO_H_
#define API_PUSHER_TAVO_LIVE_PUSHER_HARDWARE_INFO_H_

#include <string>

#include "api/tavo_export.h"

class TAVO_EXPORT TavoLivePusherHardwareInfo {
 public:
  // The main bundle's "CFBundleDisplayName", or "".
  static std::string getAPPName();
  // Percent of one core the whole process used since the last reading
  // (may exceed 100); 0 when it cannot be read.
  static float getCurrentCPU();
  // Resident memory in MiB; 0 when it cannot be read.
  static float getCurrentMemoryUsed();
  // A new random UUID, upper-case canonical text.
  static std::string generateUUID();
  // This installation's vendor id: a UUID made once and kept in the
  // application data folder.
  static std::string getDeviceId();
  // The hardware machine name ("x86_64" on a PC).
  static std::string deviceString();
  static std::string getDeviceModel();
  // "pad" for a model naming a tablet, else "phone".
  static std::string getTerminalType();
  static std::string getSystemVersion();
  // The main bundle's identifier, or "".
  static std::string getBundleId();
  // Unix time in ms as decimal text.
  static std::string getTimeStamp();
  // The IPv4 address of "en0", else "en2", else of the first interface
  // that is up and not loopback; "0.0.0.0" when there is none.
  static std::string getIPAddress();
};

#endif  // API_PUSHER_TAVO_LIVE_PUSHER_HARDWARE_INFO_H_
