// The header-extension types that Kolt signaling names, which of them belong
// to audio and which to video streams (type 1, transport-wide congestion
// control, serves both), and their URIs. These numbers are signaling's own:
// the RTP stack numbers its extensions differently.
#ifndef NETSDK_SIGNALING_RTP_EXTENSION_TYPES_H_
#define NETSDK_SIGNALING_RTP_EXTENSION_TYPES_H_

#include <cstdint>

namespace zephnet {

enum KoltRtpExtensionType : int32_t {
  kKoltExtTransportCc = 1,
  kKoltExtAudioLevel = 4,
  kKoltExtAbsSendTime = 5,
  kKoltExtPictureId = 7,
  kKoltExtAudioRankingLevel = 9,
  kKoltExtUnnamed10 = 10,  // a video type without a URI
};

// The URI of a Kolt extension type; null for 10 and unknown types.
const char* KoltRtpExtensionUri(int32_t type);

// 1, 4 or 9.
bool IsAudioExtensionType(int32_t type);
// 1, 5, 7 or 10.
bool IsVideoExtensionType(int32_t type);

}  // namespace zephnet

#endif  // NETSDK_SIGNALING_RTP_EXTENSION_TYPES_H_
