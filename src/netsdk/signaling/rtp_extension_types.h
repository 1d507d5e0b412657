// Which signaling header-extension types belong to audio and which to video
// streams. Type 1 (transport-wide congestion control) serves both.
#ifndef NETSDK_SIGNALING_RTP_EXTENSION_TYPES_H_
#define NETSDK_SIGNALING_RTP_EXTENSION_TYPES_H_

#include <cstdint>

namespace zephnet {

// 1, 4 or 9.
bool IsAudioExtensionType(int32_t type);
// 1, 5, 7 or 10.
bool IsVideoExtensionType(int32_t type);

}  // namespace zephnet

#endif  // NETSDK_SIGNALING_RTP_EXTENSION_TYPES_H_
