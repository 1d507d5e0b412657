#include "api/pusher/tavo_live_pusher_hardware_info.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <random>

#include "api/pusher/tavo_live_assist_tools.h"
#include "api/pusher/tavo_process_figures.h"
#include "base/rtc_base/time_utils.h"
#include "platform/foundation/app_info.h"
#include "platform/foundation/device_info.h"
#include "platform/foundation/user_dirs.h"

namespace {

// Created on first use and never deleted, so calls made during static destruction at exit still
// find a live object.
TavoProcessFigures& Figures() {
  static auto* figures = new TavoProcessFigures();
  return *figures;
}

// Accepts only the form generateUUID prints: 36 characters, dashes at 8, 13, 18 and 23, uppercase
// hex elsewhere. A lowercase id is rejected, so changing the case of one function without the
// other would make getDeviceId discard stored ids.
bool IsUuid(const std::string& text) {
  if (text.size() != 36)
    return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-')
        return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string TavoLivePusherHardwareInfo::getAPPName() {
  const auto bundle = platform::GetMainBundle();
  const auto it = bundle.info.find("CFBundleDisplayName");
  return it == bundle.info.end() ? std::string() : it->second;
}

float TavoLivePusherHardwareInfo::getCurrentCPU() {
  return Figures().CpuPercent(rtc::TimeMicros());
}

float TavoLivePusherHardwareInfo::getCurrentMemoryUsed() {
  // KiB to MiB: 204800 KiB gives 200.0.
  return static_cast<float>(Figures().ResidentKiB()) / 1024.0f;
}

std::string TavoLivePusherHardwareInfo::generateUUID() {
  static std::mutex mutex;
  static std::mt19937_64 random{std::random_device{}()};
  uint8_t b[16];
  {
    // The engine is shared by all threads and is not thread-safe; the byte array is local, so
    // formatting needs no lock.
    std::lock_guard<std::mutex> lock(mutex);
    for (int i = 0; i < 16; i += 8) {
      const uint64_t v = random();
      for (int j = 0; j < 8; ++j)
        b[i + j] = static_cast<uint8_t>(v >> (8 * j));
    }
  }
  // The masks keep the random low bits and fix the high ones: 0xA7 becomes 0x47 here, and 0xFF
  // becomes 0xBF in byte 8.
  b[6] = (b[6] & 0x0f) | 0x40;  // version 4
  b[8] = (b[8] & 0x3f) | 0x80;  // RFC 4122 variant
  // 32 hex digits, 4 dashes and the terminating null.
  char text[37];
  snprintf(text, sizeof(text),
           "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-"
           "%02X%02X%02X%02X%02X%02X",
           b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10],
           b[11], b[12], b[13], b[14], b[15]);
  return text;
}

std::string TavoLivePusherHardwareInfo::getDeviceId() {
  static std::mutex mutex;
  // Held across both read and creation, so two threads on a first run cannot each make a different
  // id.
  std::lock_guard<std::mutex> lock(mutex);
  const std::string data = platform::UserDocumentsDir();
  // With no folder to store it in, the id is new on every call.
  if (data.empty())
    return generateUUID();
  const std::string dir = data + "TavoLivePush";
  const std::string file = dir + "/vendor_id";
  {
    std::ifstream in(file);
    std::string id;
    // Extraction stops at the trailing newline. A missing, empty or malformed file falls through
    // and a new id is made.
    if (in >> id && IsUuid(id))
      return id;
  }
  const std::string id = generateUUID();
  // The id follows the user across streams: the folder is closed to others
  // (also one made earlier by another caller, or under a lax umask) and the
  // file is 0600. Written aside and renamed, so a reader never sees half an
  // id; a write that fails leaves the stored file as it was.
  if (!platform::MakeOwnPrivateDir(dir))
    return id;
  // The pid keeps two processes from writing to the same temporary file.
  const std::string tmp = file + ".tmp" + std::to_string(getpid());
  const int fd = platform::OpenPrivateFile(tmp, O_TRUNC);
  if (fd < 0)
    return id;
  const std::string line = id + "\n";
  // A short write counts as failure, and fsync comes before the rename so the final name does not
  // point to data that has not been flushed.
  const bool written = write(fd, line.data(), line.size()) ==
                           static_cast<ssize_t>(line.size()) &&
                       fsync(fd) == 0;
  // close comes first so the descriptor is released even after a failed write; rename runs only if
  // everything before it succeeded. On failure the caller still gets the id, but it is not stored.
  if (close(fd) != 0 || !written || rename(tmp.c_str(), file.c_str()) != 0)
    unlink(tmp.c_str());
  return id;
}

std::string TavoLivePusherHardwareInfo::deviceString() {
  char machine[256] = {};
  size_t size = sizeof(machine);
  if (platform::sysctlbyname("hw.machine", machine, &size, nullptr, 0) != 0)
    return std::string();
  return machine;
}

std::string TavoLivePusherHardwareInfo::getDeviceModel() {
  return deviceString();
}

std::string TavoLivePusherHardwareInfo::getTerminalType() {
  const std::string model = getDeviceModel();
  if (model.find("iPhone") != std::string::npos)
    return "phone";
  if (model.find("iPad") != std::string::npos)
    return "pad";
  // Any other model, including an empty string from a failed lookup, counts as a phone.
  return "phone";
}

std::string TavoLivePusherHardwareInfo::getSystemVersion() {
  return platform::UIDeviceSystemVersion();
}

std::string TavoLivePusherHardwareInfo::getBundleId() {
  return platform::GetMainBundle().identifier.value_or(std::string());
}

std::string TavoLivePusherHardwareInfo::getTimeStamp() {
  char text[32];
  snprintf(text, sizeof(text), "%lld",
           static_cast<long long>(TavoLiveAssistTools::getCurrentTime()));
  return text;
}

std::string TavoLivePusherHardwareInfo::getIPAddress() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0)
    return "0.0.0.0";
  std::map<std::string, std::string> addresses;
  std::string first_other;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // ifa_addr can be null for an interface without an address, so it is tested before the family
    // is read.
    if (!a->ifa_addr || !(a->ifa_flags & IFF_UP) ||
        a->ifa_addr->sa_family != AF_INET) {
      continue;
    }
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    if (!inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text)))
      continue;
    // A later IPv4 address on the same interface replaces the earlier one here, while first_other
    // keeps the first non-loopback address found.
    addresses[std::string(a->ifa_name) + "/ipv4"] = text;
    if (first_other.empty() && !(a->ifa_flags & IFF_LOOPBACK))
      first_other = text;
  }
  freeifaddrs(list);
  // en0 wins over en2, whatever order the system listed them in; other interfaces serve only as a
  // fallback.
  for (const char* key : {"en0/ipv4", "en2/ipv4"}) {
    const auto it = addresses.find(key);
    if (it != addresses.end())
      return it->second;
  }
  return first_other.empty() ? "0.0.0.0" : first_other;
}
