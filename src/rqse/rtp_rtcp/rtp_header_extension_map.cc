/*
 * Keeps a two-way lookup between RTP header extension types and the numeric ids that stand for
 * them in packets. Both public registration paths, by URI and by type, end in Register, which
 * checks the id and fills the two arrays. Deregister clears both entries, and ExtensionBlockSize
 * counts just the registered types.
 */
#include "rqse/rtp_rtcp/rtp_header_extension_map.h"

#include <cstring>

#include "base/rtc_base/logging.h"

namespace webrtc_qos {

// Zero-filled types_ must read as kRtpExtensionNone, or Register would refuse ids as already in
// use.
RtpHeaderExtensionMap::RtpHeaderExtensionMap() : types_{}, ids_{} {}

RtpHeaderExtensionMap RtpHeaderExtensionMap::CreateFromExtensions(
    const std::vector<std::pair<std::string, int>>& extensions) {
  RtpHeaderExtensionMap map;
  // Results are ignored, so a rejected entry is skipped, and on an id clash the earlier entry
  // wins.
  for (const auto& [uri, id] : extensions)
    map.RegisterByUri(id, uri);
  return map;
}

bool RtpHeaderExtensionMap::RegisterByUri(int id, const std::string& uri) {
  for (int type = kRtpExtensionTransmissionTimeOffset;
       type < kRtpExtensionNumberOfExtensions; ++type) {
    if (uri == RtpExtensionUri(type))
      return Register(id, type, RtpExtensionUri(type));
  }
  RTC_LOG(LS_WARNING) << "<RQSE> Unknown extension uri:'" << uri
                      << "', id: " << id << ".";
  return false;
}

bool RtpHeaderExtensionMap::RegisterByType(int id, int type) {
  const char* uri = RtpExtensionUri(type);
  if (!uri)
    return false;
  RTC_LOG(LS_VERBOSE) << "<RQSE> RtpHeaderExtensionMap::RegisterByType "
                      << " id " << id << " type " << type << " uri " << uri;
  return Register(id, type, uri);
}

bool RtpHeaderExtensionMap::Register(int id, int type, const char* uri) {
  const uint8_t id8 = static_cast<uint8_t>(id);
  // Unsigned wraparound rejects 0 (it becomes 255) along with 16 and up, leaving 1 to 15.
  if (static_cast<uint8_t>(id8 - 1) >= 15) {
    RTC_LOG(LS_WARNING) << "<RQSE> Failed to register extension uri:'" << uri
                        << "' with invalid id:" << int{id8} << ".";
    return false;
  }
  // Must precede the in-use check, which would otherwise report a harmless repeat as a conflict.
  if (types_[id8] == type) {
    RTC_LOG(LS_VERBOSE) << "<RQSE> Reregistering extension uri:'" << uri
                        << "', id:" << int{id8};
    return true;
  }
  if (types_[id8] != kRtpExtensionNone) {
    RTC_LOG(LS_WARNING) << "<RQSE> Failed to register extension uri:'" << uri
                        << "', id:" << int{id8}
                        << ". Id already in use by extension type "
                        << types_[id8];
    return false;
  }
  types_[id8] = type;
  ids_[type] = id8;
  return true;
}

int32_t RtpHeaderExtensionMap::Deregister(int type) {
  if (IsRegistered(type)) {
    // Runs before ids_ is reset, since that id is the index.
    types_[ids_[type]] = kRtpExtensionNone;
    ids_[type] = 0;
  }
  return 0;
}

size_t RtpHeaderExtensionMap::ExtensionBlockSize(
    const std::vector<ExtensionSize>& extensions) const {
  size_t sum = 0;
  for (const ExtensionSize& e : extensions) {
    if (IsRegistered(e.type))
      sum += e.value_size + 1;
  }
  if (sum == 0)
    return 0;
  // Adds a 4-byte block header and rounds up to whole 32-bit words: values of 3 and 1 bytes give
  // sum 6, then 13 / 4 * 4 = 12.
  return (sum + 4 + 3) / 4 * 4;
}

}  // namespace webrtc_qos
