/*
 * Answers which signaling extension types belong to audio or video and maps a type to the URI
 * constant of the RTP stack. The lookups are independent of each other, so a type can belong to a
 * media kind and still have no URI.
 */
#include "netsdk/signaling/rtp_extension_types.h"

#include <set>

#include "rqse/rtp_rtcp/rtp_extension_uris.h"

namespace zephnet {

namespace {

// Built once, on first use; read-only afterwards.
const std::set<int32_t>& AudioTypes() {
  // Never deleted, so no destructor runs at exit and late callers can still use it.
  static const std::set<int32_t>* const types = new std::set<int32_t>{1, 4, 9};
  return *types;
}

const std::set<int32_t>& VideoTypes() {
  static const std::set<int32_t>* const types =
      new std::set<int32_t>{1, 5, 7, 10};
  return *types;
}

}  // namespace

const char* KoltRtpExtensionUri(int32_t type) {
  switch (type) {
    case kKoltExtTransportCc:
      return webrtc_qos::kTransportSequenceNumberUri;
    case kKoltExtAudioLevel:
      return webrtc_qos::kAudioLevelUri;
    case kKoltExtAbsSendTime:
      return webrtc_qos::kAbsSendTimeUri;
    case kKoltExtPictureId:
      return webrtc_qos::kPictureIdUri;
    case kKoltExtAudioRankingLevel:
      return webrtc_qos::kAudioRankingLevelUri;
    default:
      return nullptr;
  }
}

bool IsAudioExtensionType(int32_t type) {
  return AudioTypes().count(type) != 0;
}

bool IsVideoExtensionType(int32_t type) {
  return VideoTypes().count(type) != 0;
}

}  // namespace zephnet
