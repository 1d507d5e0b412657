#ifndef RQSE_RTP_RTCP_RTP_HEADER_EXTENSION_MAP_H_
#define RQSE_RTP_RTCP_RTP_HEADER_EXTENSION_MAP_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "rqse/rtp_rtcp/rtp_header_extensions.h"

namespace webrtc_qos {

// Which one-byte extension id (1 to 15) carries which type, for one stream
// direction. Copied by value.
class RtpHeaderExtensionMap {
 public:
  struct ExtensionSize {
    RTPExtensionType type;
    uint8_t value_size;
  };

  RtpHeaderExtensionMap();

  // Registers each (URI, id) in order; failures are logged and skipped.
  static RtpHeaderExtensionMap CreateFromExtensions(
      const std::vector<std::pair<std::string, int>>& extensions);

  // The URI must match one of the table exactly (same length and bytes).
  bool RegisterByUri(int id, const std::string& uri);
  bool RegisterByType(int id, int type);
  // Returns 0 whether or not the type was registered.
  int32_t Deregister(int type);

  // Type under an id (0 to 15), none for an unused one.
  RTPExtensionType TypeOfId(int id) const {
    return id >= 0 && id <= 15 ? static_cast<RTPExtensionType>(types_[id])
                               : kRtpExtensionNone;
  }
  // Id of a type (0 to 13), 0 for an unregistered one.
  uint8_t IdOfType(int type) const {
    return type >= 0 && type < kRtpExtensionNumberOfExtensions ? ids_[type] : 0;
  }
  bool IsRegistered(int type) const { return IdOfType(type) != 0; }

  // Bytes that the extension block of a packet carrying these extensions
  // takes (only the registered ones count): header room the sender keeps.
  size_t ExtensionBlockSize(const std::vector<ExtensionSize>& extensions) const;

 private:
  bool Register(int id, int type, const char* uri);

  int32_t types_[16];
  uint8_t ids_[kRtpExtensionNumberOfExtensions];
};

}  // namespace webrtc_qos

#endif  // RQSE_RTP_RTCP_RTP_HEADER_EXTENSION_MAP_H_
