#ifndef RQSE_RTP_RTCP_RTP_UTILITY_H_
#define RQSE_RTP_RTCP_RTP_UTILITY_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "rqse/common_types.h"
#include "rqse/rtp_rtcp/rtp_header_extension_map.h"

namespace webrtc_qos {

// The extension type of a URI from a stream's configuration: exact and
// case-sensitive; 0 for an unknown one. The stream-id URIs and the media
// extension data are known only to the extension map.
RTPExtensionType StringToRtpExtensionType(const std::string& uri);

// The first `length` characters equal ignoring ASCII case.
bool StringCompare(const char* a, const char* b, size_t length);

// Rounded up to a multiple of 4.
inline size_t Word32Align(size_t size) {
  return (size + 3) & ~static_cast<size_t>(3);
}

namespace RtpUtility {

// Reads an RTP packet straight into the legacy header record, with the
// one-byte header extensions that the map registers.
class RtpHeaderParser {
 public:
  // `mode` sizes the picture-id extension (8 bytes in the extended mode).
  RtpHeaderParser(const uint8_t* packet, size_t length, int mode);
  ~RtpHeaderParser() = default;

  bool Parse(RTPHeader* header, const RtpHeaderExtensionMap* map) const;

 private:
  void ParseOneByteExtensions(RTPHeader* header,
                              const RtpHeaderExtensionMap& map,
                              const uint8_t* begin,
                              const uint8_t* end) const;

  const uint8_t* const begin_;
  const uint8_t* const end_;
  const int mode_;
};

}  // namespace RtpUtility

// The fixed header of an RS-FEC packet.
class RsFecHeaderParser {
 public:
  // False for a missing argument, fewer than 8 bytes, or fewer than 54 with
  // the long-mask flag (0x40 of byte 5).
  static bool Parse(const uint8_t* begin,
                    const uint8_t* end,
                    RsFecExtension* header);
};

}  // namespace webrtc_qos

#endif  // RQSE_RTP_RTCP_RTP_UTILITY_H_
